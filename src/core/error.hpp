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
  // An error from the operating system: `message` is its reason, `system_code` its errno.
  Error(std::string message, int system_code)
      : chain_{std::move(message)}, system_code_(system_code) {}

  // This error wrapped in an outer message that says what the caller was doing.
  [[nodiscard]] Error context(std::string outer) &&;
  [[nodiscard]] Error context(std::string outer) const&;

  // The outermost message alone.
  const std::string& message() const { return chain_.front(); }
  // Every message, outermost first.
  std::span<const std::string> chain() const { return chain_; }
  // The chain joined by ": ".
  std::string to_string() const;

  // The errno of the system failure at the bottom of the chain; 0 when it did not come from one.
  // Kept through `context`, so a caller can tell "not found" from other failures without the text.
  int system_code() const { return system_code_; }

  // Errors are equal when they read the same.
  friend bool operator==(const Error& a, const Error& b) { return a.chain_ == b.chain_; }

 private:
  std::vector<std::string> chain_;  // outermost first; never empty
  int system_code_ = 0;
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

// The one boundary where a system failure becomes an Error: the system's reason for `errnum`, with
// the code kept as `system_code()`, alone or under `context`.
Error system_error(int errnum);
Error system_error(std::string context, int errnum);
Error system_error(std::string context, const std::error_code& code);

}  // namespace hm_core
