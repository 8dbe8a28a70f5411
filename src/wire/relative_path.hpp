// The path of a file inside the install, as release documents and records name it: UTF-8 text
// with "/" between components, kept exactly as written, and safe to join under the install's root
// on every platform (no absolute paths, no "." or "..", no backslashes, drives, control characters
// or names Windows would alter or reserve).
#pragma once

#include <fmt/format.h>

#include <compare>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace hm_wire {

class RelativePath {
 public:
  // Fails with "{} is no path inside the install: {}" (the quoted text, the first reason found;
  // text that is not UTF-8 is refused too, after the checks of single bytes).
  static hm_core::Result<RelativePath> parse(std::string_view text);
  // The path of the native file `path` below `root`, in "/" form. Fails with "{} is not under {}",
  // "{} is not a plain path under {}", "{} is not named in UTF-8" or "{} cannot be named in a
  // manifest" over the parse error (so `path` equal to `root` fails as an empty path).
  static hm_core::Result<RelativePath> from_native(const std::filesystem::path& root,
                                                   const std::filesystem::path& path);

  // `root` with each component appended with the native separator.
  std::filesystem::path to_native(const std::filesystem::path& root) const;

  // The text exactly as it was parsed.
  const std::string& str() const { return text_; }

  friend bool operator==(const RelativePath&, const RelativePath&) = default;
  // Plain byte-wise order of the texts, a proper prefix first.
  friend std::strong_ordering operator<=>(const RelativePath& a, const RelativePath& b) {
    const int c = std::string_view(a.text_).compare(b.text_);  // memcmp order: unsigned bytes
    return c < 0   ? std::strong_ordering::less
           : c > 0 ? std::strong_ordering::greater
                   : std::strong_ordering::equal;
  }

 private:
  explicit RelativePath(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

}  // namespace hm_wire

template <>
struct std::hash<hm_wire::RelativePath> {
  std::size_t operator()(const hm_wire::RelativePath& path) const noexcept {
    return std::hash<std::string>{}(path.str());
  }
};

// Paths are shown as plain text in messages.
template <>
struct fmt::formatter<hm_wire::RelativePath> : fmt::formatter<std::string_view> {
  auto format(const hm_wire::RelativePath& path, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(path.str(), ctx);
  }
};
