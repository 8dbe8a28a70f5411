#include "core/error.hpp"

#include <cstring>

namespace hm_core {

Error Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

Error Error::context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

std::string Error::to_string() const {
  std::string joined;
  for (const auto& message : chain_) {
    if (!joined.empty()) joined += ": ";
    joined += message;
  }
  return joined;
}

Error system_error(std::string context, int errnum) {
  return Error(std::strerror(errnum)).context(std::move(context));
}

Error system_error(std::string context, const std::error_code& code) {
  return Error(code.message()).context(std::move(context));
}

}  // namespace hm_core
