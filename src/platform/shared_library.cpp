#include "platform/shared_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace hm_platform::shared_library {
namespace {

// dlerror's text for the last failure, or `fallback` when it has none.
std::string loader_reason(const char* fallback) {
  const char* reason = dlerror();
  return reason != nullptr ? reason : fallback;
}

}  // namespace

hm_core::Result<void> bind(const char* soname, std::span<const Symbol> symbols) {
  // Local: callers reach these functions through their pointers alone, and nothing loaded later
  // should resolve against them by accident. Lazy: most of a library is never called.
  void* library = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) {
    return hm_core::fail(
        fmt::format("{} could not be loaded: {}", soname, loader_reason("no reason given")));
  }
  std::vector<void*> addresses;
  addresses.reserve(symbols.size());
  for (const Symbol& symbol : symbols) {
    void* address = dlsym(library, symbol.name);
    if (address == nullptr) {
      // An older or trimmed library the caller cannot work with. It stays open: closing it
      // would gain nothing, and another part of the process may already hold it.
      return hm_core::fail(fmt::format("{} has no {}", soname, symbol.name));
    }
    addresses.push_back(address);
  }
  for (std::size_t i = 0; i < symbols.size(); ++i) *symbols[i].pointer = addresses[i];
  return {};
}

}  // namespace hm_platform::shared_library
