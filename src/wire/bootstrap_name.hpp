// The file name under which a release's bootstrap download is served: 1 to 64 ASCII letters,
// digits, dots, underscores and dashes, starting with a letter or a digit, kept as written.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace hm_wire {

class BootstrapName {
 public:
  static constexpr std::size_t kMaxSize = 64;

  // Fails with "{} is no bootstrap name: it is served as a filename, so it starts with a letter
  // or a digit and holds up to 64 of them, dots, underscores and dashes".
  static hm_core::Result<BootstrapName> parse(std::string_view text);

  const std::string& str() const { return text_; }

  friend bool operator==(const BootstrapName&, const BootstrapName&) = default;
  friend std::strong_ordering operator<=>(const BootstrapName&, const BootstrapName&) = default;

 private:
  explicit BootstrapName(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

}  // namespace hm_wire

template <>
struct fmt::formatter<hm_wire::BootstrapName> : fmt::formatter<std::string_view> {
  auto format(const hm_wire::BootstrapName& name, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(name.str(), ctx);
  }
};
