// System libraries opened when first needed rather than linked: a library the program links is
// loaded, with everything it brings, at every start, and most starts of an up-to-date game need
// neither the window's libraries nor the archive reader. A library is opened by its soname and
// its functions bound into pointers the caller declares, typed from the library's own header so
// that a signature cannot drift from the one called.
//
//   bind       open a library and bind a list of functions, all or none
//   LoadOnce   a load done once per process, its answer kept for every later caller
#pragma once

#include <mutex>
#include <optional>
#include <span>

#include "core/error.hpp"

namespace hm_platform::shared_library {

// One function to bind: its exported name and the pointer that receives it.
struct Symbol {
  const char* name;
  void** pointer;
};

// Opens `soname` (never closed again) and stores each symbol's address in its pointer, all or
// none: on a failure no pointer is changed. Fails with "{soname} could not be loaded: {the
// loader's reason}" or "{soname} has no {symbol}".
hm_core::Result<void> bind(const char* soname, std::span<const Symbol> symbols);

// Runs a load on the first call; every later call, from any thread, returns the first one's
// answer without trying again.
class LoadOnce {
 public:
  template <typename Load>
  hm_core::Result<void> get(Load load) {
    std::call_once(flag_, [&] {
      if (auto loaded = load(); !loaded) failure_ = std::move(loaded.error());
    });
    if (failure_) return hm_core::fail(*failure_);
    return {};
  }

 private:
  std::once_flag flag_;
  std::optional<hm_core::Error> failure_;
};

}  // namespace hm_platform::shared_library
