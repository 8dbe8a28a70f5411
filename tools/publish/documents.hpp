// An origin's documents as the publishing tool reads and writes them through a store: channel
// pointers, release manifests, and the objects a release needs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "store.hpp"
#include "update/manifest.hpp"

namespace hm_publish {

// The channel's pointer for `platform`, or nullopt when the origin has none. Fails naming the
// object over the request's or the document's error.
hm_core::Result<std::optional<hm_update::ChannelPointer>> read_pointer(const Store& store,
                                                                       hm_update::Channel channel,
                                                                       hm_core::Platform platform);

// The manifest of a release, or nullopt when the origin has none. Fails naming the object over
// the request's or the document's error, or when the document is another release's.
hm_core::Result<std::optional<hm_update::Release>> read_release(const Store& store,
                                                                hm_core::Platform platform,
                                                                const hm_core::Version& version);

// Writes the manifest, then reads it back: it must read as `release`.
hm_core::Result<void> write_release(Store& store, const hm_update::Release& release);

// The pointer that points `channel` at `release`.
hm_update::ChannelPointer pointer_to(const hm_update::Release& release, hm_update::Channel channel);

// Writes the pointer over the one there, then reads it back: it must read as `pointer`. Warns
// when the channel moves back to an older version.
hm_core::Result<void> write_pointer(Store& store, const hm_update::ChannelPointer& pointer);

// Every object a player may fetch for `release`: the blob of each distinct file content, of the
// launcher and of the bootstrap archive, and the archive's download, in key order.
std::vector<Needed> needed_by(const hm_update::Release& release);

}  // namespace hm_publish
