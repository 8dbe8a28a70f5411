// The record a launcher that trusts keys keeps of the signed pointers it has taken:
// "signatures.json" in the data root, the highest serial taken from each origin, channel and
// platform, so that a pointer signed before it (an older one served again) is refused.
//
//   {
//     "schema": 1,
//     "serials": [
//       {
//         "origin": "https://releases.example",
//         "channel": "stable",
//         "platform": "macos-arm64",
//         "serial": 17
//       }
//     ]
//   }
//
// Written whole through hm_platform::PendingFile, while the install's lock is held. A player who
// deletes it loses nothing but this memory: the next pointer is taken as the first, and the expiry
// of pointers bounds how old one served again can be.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/platform.hpp"
#include "update/layout.hpp"
#include "wire/channel.hpp"
#include "wire/signature.hpp"
#include "wire/timestamp.hpp"

namespace hm_update {

// What travels with the origin, as the engine names it.
using hm_wire::Channel;
using hm_wire::Statement;
using hm_wire::Timestamp;

class SerialRecord {
 public:
  struct Entry {
    std::string origin;
    Channel channel;
    hm_core::Platform platform;
    std::uint64_t serial;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // The record in the data root; empty when there is none. Fails with "reading {}" over the
  // reason when the file cannot be read or is not such a record (schema 1; entries with an
  // origin, a channel, a platform and a serial of at least 1, no two for one origin, channel and
  // platform).
  static hm_core::Result<SerialRecord> read(const InstallLayout& layout);
  static hm_core::Result<SerialRecord> parse(std::string_view text);

  // The highest serial taken from the origin for the channel and platform, if any.
  std::optional<std::uint64_t> highest(std::string_view origin, Channel channel,
                                       hm_core::Platform platform) const;
  // Remembers `serial` as the highest, unless a higher one is remembered already. Whether the
  // record changed.
  bool take(std::string_view origin, Channel channel, hm_core::Platform platform,
            std::uint64_t serial);

  // The record's text, two-space pretty JSON.
  std::string to_json() const;
  // Replaces "signatures.json" with this record through a temporary file beside it.
  hm_core::Result<void> write(const InstallLayout& layout) const;

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Whether a pointer whose signature states `statement` may be taken at `now` by a launcher that
// has taken serial `highest` before from the same origin, channel and platform: not past its
// expiry, and not below that serial (an equal one is the same pointer read again). Fails with
// "{shown}'s signature expired at {time}" or "{shown} is signed with serial {n}, below serial {m}
// already taken from this origin: an older pointer is being served again", `shown` naming the
// pointer.
hm_core::Result<void> admit_pointer(const Statement& statement, std::string_view shown,
                                    std::optional<std::uint64_t> highest, const Timestamp& now);

}  // namespace hm_update
