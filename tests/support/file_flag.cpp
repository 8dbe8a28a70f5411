/*
 * Runs chattr to set a flag on a path and take it off, going by its exit status.
 */
#include "support/file_flag.hpp"

#include <gtest/gtest.h>

#include "support/run_program.hpp"

namespace hm_testing {

FileFlag::FileFlag(std::filesystem::path path, char flag) : path_(std::move(path)), flag_(flag) {
  const auto done = run_program("/usr/bin/chattr", {std::string("+") + flag_, path_.native()});
  on_ = done.status == 0;
  if (!on_) refusal_ = done.err.empty() ? "chattr failed" : done.err;
}

void FileFlag::clear() {
  if (!on_) return;
  const auto done = run_program("/usr/bin/chattr", {std::string("-") + flag_, path_.native()});
  EXPECT_EQ(done.status, 0) << "chattr -" << flag_ << " " << path_.native() << ": " << done.err;
  // Stays on after a failure, so the destructor's call tries again; after a success that call
  // returns at once.
  on_ = done.status != 0;
}

}  // namespace hm_testing
