/*
 * Grows an error's message chain as a failure is passed up, and starts that chain from an errno or
 * a std::error_code.
 */
#include "core/error.hpp"

#include <cstring>

namespace hm_core {

Error Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

// Wraps a copy, so the original error keeps its chain.
Error Error::context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

std::string Error::to_string() const {
  std::string joined;
  for (const auto& message : chain_) {
    if (!joined.empty()) joined += ": ";
    joined += message;
  }
  return joined;
}

Error system_error(int errnum) {
  // strerror_r (GNU form): strerror may share one buffer between threads for unknown codes.
  char buffer[128];
  // The GNU form may leave `buffer` untouched and return a static string, so only the returned
  // pointer is used.
  return Error(::strerror_r(errnum, buffer, sizeof buffer), errnum);
}

Error system_error(std::string context, int errnum) {
  return system_error(errnum).context(std::move(context));
}

Error system_error(std::string context, const std::error_code& code) {
  const bool posix =
      code.category() == std::generic_category() || code.category() == std::system_category();
  // Numbers from other categories are not errno values, so they are kept as 0.
  return Error(code.message(), posix ? code.value() : 0).context(std::move(context));
}

}  // namespace hm_core
