// Stand-in programs on a PATH of their own, for code that finds system tools by name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm_testing {

// While it lives, PATH is this folder alone; the old PATH comes back when it ends.
class FakePath {
 public:
  explicit FakePath(std::filesystem::path folder);
  ~FakePath();
  FakePath(const FakePath&) = delete;
  FakePath& operator=(const FakePath&) = delete;

  // A program `name` that records its arguments, then writes `error_output` to standard error
  // and exits with `status`.
  void add(std::string_view name, int status = 0, std::string_view error_output = "");
  // The arguments `name` was last run with, or none when it never ran.
  std::optional<std::vector<std::string>> arguments_of(std::string_view name) const;
  // The value of the variable `variable` in the environment `name` was last run with, or none
  // when it was not set there (or `name` never ran).
  std::optional<std::string> variable_of(std::string_view name, std::string_view variable) const;

 private:
  std::filesystem::path folder_;
  std::optional<std::string> saved_;
};

}  // namespace hm_testing
