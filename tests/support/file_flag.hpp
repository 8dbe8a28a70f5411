// A file-system flag set on a path for a test ("chattr +i" immutable, "+a" append-only) and taken
// off again however the test ends: a leftover immutable entry would keep its scratch folder from
// being removed.
#pragma once

#include <filesystem>
#include <string>

namespace hm_testing {

class FileFlag {
 public:
  // Sets `flag` ('i' or 'a') on `path`. Whether it was set is `on()`; a file system (or a user)
  // that refuses it is no failure of the test, which should skip with `refusal()`.
  FileFlag(std::filesystem::path path, char flag);
  ~FileFlag() { clear(); }
  FileFlag(const FileFlag&) = delete;
  FileFlag& operator=(const FileFlag&) = delete;

  bool on() const { return on_; }
  // What chattr said when it would not set the flag.
  const std::string& refusal() const { return refusal_; }
  // Takes the flag off now (a test that goes on with the entry unlocked); a failure fails the
  // test.
  void clear();

 private:
  std::filesystem::path path_;
  char flag_;
  bool on_ = false;
  std::string refusal_;
};

}  // namespace hm_testing
