// Where an origin keeps what it serves: every key the launcher asks for and the publishing tool
// writes, lists and prunes, written once for both. A key is relative to the origin's root; the
// launcher asks for "/" and the key.
//
//   channel/{channel}/{platform}.json        a channel's pointer
//   release/{platform}/{version}.json        a release's manifest
//   blob/{64 hex digits}                     a file's contents, by SHA-256
//   chunks/{64 hex digits}                   the chunk index of the blob of that SHA-256
//   download/{bootstrap archive name}        the bootstrap archive a new player downloads
//   {document}.{64 hex digits}.sig           a document's signature, by the document's SHA-256
//   {document}.sig                           a signature of the first form (read no more)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/platform.hpp"
#include "core/version.hpp"
#include "wire/bootstrap_name.hpp"
#include "wire/channel.hpp"
#include "wire/digest.hpp"

namespace hm_wire {

// The folders of the keys, for listing an origin.
inline constexpr std::string_view kPointers = "channel/";
inline constexpr std::string_view kManifests = "release/";
inline constexpr std::string_view kBlobs = "blob/";
inline constexpr std::string_view kChunkIndexes = "chunks/";
inline constexpr std::string_view kDownloads = "download/";

std::string pointer_key(Channel channel, hm_core::Platform platform);
std::string manifest_key(hm_core::Platform platform, const hm_core::Version& version);
std::string blob_key(const Digest& digest);
// The chunk index of the blob `blob`.
std::string chunk_index_key(const Digest& blob);
std::string download_key(const BootstrapName& name);
// The signature of the bytes `digest` of the document at `document`.
std::string signature_key(std::string_view document, const Digest& digest);

// Each key read back; nullopt for a key of any other shape.
std::optional<std::pair<Channel, hm_core::Platform>> pointer_of(std::string_view key);
std::optional<std::pair<hm_core::Platform, hm_core::Version>> manifest_of(std::string_view key);
std::optional<Digest> blob_of(std::string_view key);
// The blob a chunk index describes.
std::optional<Digest> chunk_index_of(std::string_view key);
std::optional<BootstrapName> download_of(std::string_view key);
// The document a signature names by its digest ("{document}.{64 hex digits}.sig").
std::optional<std::string_view> signed_document_of(std::string_view key);
// The document a signature of the first form names ("{document}.sig"), whatever the document.
std::optional<std::string_view> first_form_signed_of(std::string_view key);

// Whether the key is a pointer's, or of one (a pointer's signatures): what moves with a publish.
inline bool is_pointer(std::string_view key) { return key.starts_with(kPointers); }
// Whether the key is a signature's, of either form.
bool is_signature(std::string_view key);

}  // namespace hm_wire
