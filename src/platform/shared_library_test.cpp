/*
 * Binds symbols from the C library and from a library that does not exist, checking that success
 * sets the pointer and that either failure names its cause and sets none. The expected messages
 * hold the loader's own wording.
 */
#include "platform/shared_library.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace hm_platform::shared_library {
namespace {

TEST(SharedLibrary, BindsEverySymbolOrNone) {
  using Getpid = decltype(&::getpid);
  Getpid first = nullptr, second = nullptr;
  const Symbol found[] = {{"getpid", reinterpret_cast<void**>(&first)}};
  ASSERT_TRUE(bind("libc.so.6", found));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first(), ::getpid());

  // Both entries write to the same pointer, so it would show a write for the symbol that exists as
  // well as for the one that does not.
  const Symbol one_missing[] = {{"getpid", reinterpret_cast<void**>(&second)},
                                {"hm_no_such_function", reinterpret_cast<void**>(&second)}};
  auto bound = bind("libc.so.6", one_missing);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().to_string(), "libc.so.6 has no hm_no_such_function");
  EXPECT_EQ(second, nullptr) << "no pointer is set when a symbol is missing";
}

TEST(SharedLibrary, AMissingLibraryIsNamedWithTheLoadersReason) {
  void* untouched = nullptr;
  // The symbol's name does not matter here, because loading fails before it could be looked up.
  const Symbol symbols[] = {{"anything", &untouched}};
  auto bound = bind("libhm-absent.so.0", symbols);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().to_string(),
            "libhm-absent.so.0 could not be loaded: libhm-absent.so.0: cannot open shared object "
            "file: No such file or directory");
  EXPECT_EQ(untouched, nullptr);
}

}  // namespace
}  // namespace hm_platform::shared_library
