/*
 * Builds the origin's keys and reads them back, with the same folder prefixes and suffixes on both
 * sides so that the two stay in step. The readers first match the fixed text around a key, then
 * hand the rest to the parser of its type, and a failure at either stage gives nullopt. Signature
 * keys are the exception in shape: they extend another document's key instead of having a folder.
 */
#include "wire/origin_keys.hpp"

#include <fmt/format.h>

namespace hm_wire {
namespace {

constexpr std::string_view kDocument = ".json";
constexpr std::string_view kSignature = ".sig";
constexpr std::size_t kDigits = 64;

// "{prefix}{first}/{second}.json" split into its two names; nullopt for any other shape.
std::optional<std::pair<std::string_view, std::string_view>> two_names(std::string_view key,
                                                                       std::string_view prefix) {
  // Both cuts below need the prefix and ".json" not to overlap; they cannot, as the prefixes
  // passed in end in '/' and ".json" holds none.
  if (!key.starts_with(prefix) || !key.ends_with(kDocument)) return std::nullopt;
  key.remove_prefix(prefix.size());
  key.remove_suffix(kDocument.size());
  // Splits at the first slash: "channel/test/macos-arm64.json" gives "test" and "macos-arm64". A
  // further slash stays in the second name, for its parser to judge.
  const std::size_t slash = key.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::pair(key.substr(0, slash), key.substr(slash + 1));
}

}  // namespace

std::string pointer_key(Channel channel, hm_core::Platform platform) {
  return fmt::format("{}{}/{}{}", kPointers, to_string(channel), hm_core::to_string(platform),
                     kDocument);
}

std::string manifest_key(hm_core::Platform platform, const hm_core::Version& version) {
  return fmt::format("{}{}/{}{}", kManifests, hm_core::to_string(platform), version.to_string(),
                     kDocument);
}

std::string blob_key(const Digest& digest) { return fmt::format("{}{}", kBlobs, digest); }

std::string chunk_index_key(const Digest& blob) { return fmt::format("{}{}", kChunkIndexes, blob); }

std::string download_key(const BootstrapName& name) {
  return fmt::format("{}{}", kDownloads, name.str());
}

std::string signature_key(std::string_view document, const Digest& digest) {
  return fmt::format("{}.{}{}", document, digest, kSignature);
}

bool is_signature(std::string_view key) { return key.ends_with(kSignature); }

std::optional<std::pair<Channel, hm_core::Platform>> pointer_of(std::string_view key) {
  const auto names = two_names(key, kPointers);
  if (!names) return std::nullopt;
  auto channel = parse_channel(names->first);
  auto platform = hm_core::parse_platform(names->second);
  if (!channel || !platform) return std::nullopt;
  return std::pair(*channel, *platform);
}

std::optional<std::pair<hm_core::Platform, hm_core::Version>> manifest_of(std::string_view key) {
  const auto names = two_names(key, kManifests);
  if (!names) return std::nullopt;
  auto platform = hm_core::parse_platform(names->first);
  auto version = hm_core::Version::parse(names->second);
  if (!platform || !version) return std::nullopt;
  return std::pair(*platform, *version);
}

std::optional<Digest> blob_of(std::string_view key) {
  if (!key.starts_with(kBlobs)) return std::nullopt;
  auto digest = Digest::parse(key.substr(kBlobs.size()));
  if (!digest) return std::nullopt;
  return *digest;
}

std::optional<Digest> chunk_index_of(std::string_view key) {
  if (!key.starts_with(kChunkIndexes)) return std::nullopt;
  auto digest = Digest::parse(key.substr(kChunkIndexes.size()));
  if (!digest) return std::nullopt;
  return *digest;
}

std::optional<BootstrapName> download_of(std::string_view key) {
  if (!key.starts_with(kDownloads)) return std::nullopt;
  auto name = BootstrapName::parse(key.substr(kDownloads.size()));
  if (!name) return std::nullopt;
  return std::move(*name);
}

// The result is a view into `key`, so it lasts only as long as the caller's text.
std::optional<std::string_view> signed_document_of(std::string_view key) {
  // The least length is 70: one character of document, the dot, 64 digits and ".sig". Without this
  // test, size() - kDigits below could wrap around on a short key.
  if (!key.ends_with(kSignature) || key.size() < kDigits + 2 + kSignature.size()) {
    return std::nullopt;
  }
  key.remove_suffix(kSignature.size());
  if (!Digest::parse(key.substr(key.size() - kDigits))) return std::nullopt;
  key.remove_suffix(kDigits);
  if (!key.ends_with('.')) return std::nullopt;
  key.remove_suffix(1);
  return key;
}

// A key of the digest form passes here too and yields "{document}.{digest}", so a caller that
// tells the forms apart has to try signed_document_of first.
std::optional<std::string_view> first_form_signed_of(std::string_view key) {
  if (!key.ends_with(kSignature)) return std::nullopt;
  key.remove_suffix(kSignature.size());
  return key;
}

}  // namespace hm_wire
