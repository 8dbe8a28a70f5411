// Errors are values. An Error carries a chain of messages, outermost first: each caller that
// passes a failure up puts what it was doing in front ("reading install.json", "opening ...").
// Wherever an error is shown whole, the chain is joined by ": ".
#pragma once

#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace hm_core {

class Error {
 public:
  explicit Error(std::string message) : chain_{std::move(message)} {}

  // This error wrapped in an outer message that says what the caller was doing.
  [[nodiscard]] Error context(std::string outer) &&;
  [[nodiscard]] Error context(std::string outer) const&;

  // The outermost message alone.
  const std::string& message() const { return chain_.front(); }
  // Every message, outermost first.
  std::span<const std::string> chain() const { return chain_; }
  // The chain joined by ": ".
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;  // outermost first; never empty
};

template <class T>
using Result = std::expected<T, Error>;

// `return fail("...")` from a function returning Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// libstdc++ 12's std::expected has no monadic members; callers pass a failure up with context as
//   if (!r) return fail(std::move(r.error()).context(fmt::format("reading {}", path)));

// The one boundary where a system failure becomes an Error: `context` over the system's reason.
Error system_error(std::string context, int errnum);
Error system_error(std::string context, const std::error_code& code);

}  // namespace hm_core
