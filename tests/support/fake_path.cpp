/*
 * Puts small shell scripts under chosen names in one folder, makes that folder the whole PATH, and
 * reads back what a script recorded when it ran. Each script leaves its arguments and environment
 * in files beside itself, every entry ended by a NUL, so spaces and newlines in a value survive
 * the trip. PATH belongs to the whole process, so objects whose lives overlap must end in the
 * reverse order of their making.
 */
#include "support/fake_path.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace hm_testing {

FakePath::FakePath(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  // With no PATH set, saved_ stays empty and the destructor unsets the variable again; a PATH set
  // to an empty text is restored as such.
  if (const char* path = std::getenv("PATH")) saved_ = path;
  ::setenv("PATH", folder_.c_str(), 1);
}

FakePath::~FakePath() {
  if (saved_) {
    ::setenv("PATH", saved_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

void FakePath::add(std::string_view name, int status, std::string_view error_output) {
  const auto program = folder_ / name;
  const auto record = folder_ / (std::string(name) + ".arguments");
  // The error output goes through a file, so no quoting of it is needed here.
  write_file(folder_ / (std::string(name) + ".stderr"), error_output);
  // env and cat are given by full path because PATH holds only this folder. A run without
  // arguments still creates the record, so arguments_of gives an empty list, not none.
  write_file(program, "#!/bin/sh\nfor a; do printf '%s\\0' \"$a\"; done > '" + record.string() +
                          "'\n/usr/bin/env -0 > '" + record.string() + ".environment'" +
                          "\n/bin/cat '" + (folder_ / (std::string(name) + ".stderr")).string() +
                          "' >&2\nexit " + std::to_string(status) + "\n");
  std::filesystem::permissions(program, std::filesystem::perms(0755));
}

std::optional<std::string> FakePath::variable_of(std::string_view name,
                                                 std::string_view variable) const {
  const auto record = folder_ / (std::string(name) + ".arguments.environment");
  if (!std::filesystem::exists(record)) return std::nullopt;
  const std::string bytes = read_file(record);
  // The "=" ends the name: looking for HOME takes "HOME=/a" and passes over "HOMEPAGE=/b".
  const std::string prefix = std::string(variable) + "=";
  std::size_t begin = 0;
  for (std::size_t end; (end = bytes.find('\0', begin)) != std::string::npos; begin = end + 1) {
    const std::string entry = bytes.substr(begin, end - begin);
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> FakePath::arguments_of(std::string_view name) const {
  const auto record = folder_ / (std::string(name) + ".arguments");
  if (!std::filesystem::exists(record)) return std::nullopt;
  const std::string bytes = read_file(record);
  std::vector<std::string> arguments;
  std::size_t begin = 0;
  for (std::size_t end; (end = bytes.find('\0', begin)) != std::string::npos; begin = end + 1) {
    arguments.push_back(bytes.substr(begin, end - begin));
  }
  return arguments;
}

}  // namespace hm_testing
