/*
 * Finds the public keys that a launcher executable trusts in a record embedded in its bytes, and
 * builds such a record. A record is a mark, a little-endian key count, the keys end to end and a
 * checksum over count and keys. read_launcher_keys maps the file, tries keys_at on the occurrences
 * of the mark and copies the keys into a Trust; launcher_keys_record writes the same layout, so
 * the two must change together.
 */
#include "wire/launcher_keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "wire/digest.hpp"
#include "wire/launcher_keys_record.hpp"

namespace hm_wire {
namespace {

namespace fs = std::filesystem;
using hm_core::fail;
namespace record = launcher_keys;

const std::string_view kMarkText(reinterpret_cast<const char*>(record::kMark.data()),
                                 record::kMark.size());

// The record's keys when the bytes at `at` are one whole record whose checksum holds.
std::optional<std::string_view> keys_at(std::string_view bytes, std::size_t at) {
  // The caller found the whole mark at `at`, so count_at is at most the size and the subtraction
  // below cannot wrap.
  const std::size_t count_at = at + record::kMark.size();
  if (bytes.size() - count_at < record::kCountSize) return std::nullopt;
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < record::kCountSize; ++i) {
    count |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[count_at + i])) << (8 * i);
  }
  // Bounds the count before it is multiplied into a size.
  if (count > record::kMostKeys) return std::nullopt;
  const std::size_t keys_at = count_at + record::kCountSize;
  const std::size_t keys_size = count * record::kKeySize;
  if (bytes.size() - keys_at < keys_size + record::kChecksumSize) return std::nullopt;
  const Digest checksum = Digest::of_bytes(bytes.substr(count_at, record::kCountSize + keys_size));
  if (std::memcmp(checksum.bytes().data(), bytes.data() + keys_at + keys_size,
                  record::kChecksumSize) != 0) {
    return std::nullopt;
  }
  return bytes.substr(keys_at, keys_size);
}

}  // namespace

hm_core::Result<Trust> read_launcher_keys(const fs::path& executable) {
  const std::string reading = fmt::format("reading {}", executable.native());
  auto file = hm_platform::files().open(executable, hm_platform::OpenMode::read);
  if (!file) return fail(std::move(file.error()).context(reading));
  auto status = file->status();
  if (!status) return fail(std::move(status.error()).context(reading));
  if (status->kind != hm_platform::Kind::regular) {
    return fail(fmt::format("{} is not a file", executable.native()));
  }
  auto mapped = file->map();
  if (!mapped) return fail(std::move(mapped.error()).context(reading));
  const std::string_view bytes = mapped->bytes();

  std::optional<std::string_view> found;
  for (std::size_t at = bytes.find(kMarkText); at != std::string_view::npos;
       at = bytes.find(kMarkText, at + 1)) {
    const auto keys = keys_at(bytes, at);
    // A mark without a whole record behind it is passed over, not treated as an error.
    if (!keys) continue;
    if (!found) {
      found = keys;
    } else if (*keys != *found) {
      return fail(fmt::format("{} holds two records of the keys it trusts, and they differ",
                              executable.native()));
    }
  }
  // With no record found the Trust is empty and the call still succeeds. `found` points into the
  // mapping, so the keys are copied out while `mapped` is alive.
  std::vector<PublicKey> trusted;
  if (found) {
    for (std::size_t at = 0; at < found->size(); at += record::kKeySize) {
      PublicKey::Bytes key{};
      std::memcpy(key.data(), found->data() + at, key.size());
      trusted.emplace_back(key);
    }
  }
  return Trust(std::move(trusted));
}

std::string launcher_keys_record(const Trust& trust) {
  std::string bytes(kMarkText);
  const auto count = static_cast<std::uint32_t>(trust.keys().size());
  for (std::size_t i = 0; i < record::kCountSize; ++i) {
    // Lowest byte first, as keys_at reads it: a count of 258 gives 2, then 1.
    bytes.push_back(static_cast<char>(count >> (8 * i)));
  }
  for (const PublicKey& key : trust.keys()) {
    bytes.append(reinterpret_cast<const char*>(key.bytes().data()), key.bytes().size());
  }
  // Taken before the checksum itself is appended, and from behind the mark, which it does not
  // cover.
  const Digest checksum = Digest::of_bytes(std::string_view(bytes).substr(record::kMark.size()));
  bytes.append(reinterpret_cast<const char*>(checksum.bytes().data()), checksum.bytes().size());
  return bytes;
}

}  // namespace hm_wire
