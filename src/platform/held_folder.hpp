// Status reads for surveys that look at many files and must not read any twice: a folder held
// open, and the size of one regular file. Each read goes through the file service (`files()`),
// one call per file and no allocation when the file is there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/files.hpp"

namespace hm_platform {

// The length of the regular file at `path`, symbolic links followed; nullopt when the path is
// anything else or its status cannot be read. Safe on any thread.
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path);

// A folder held open, so that the paths below it are looked up from it rather than from the
// file system's root each time: a survey of many files walks only their own components.
class HeldFolder {
 public:
  // The folder at `path` (symbolic links followed), or nullopt when it cannot be opened.
  static std::optional<HeldFolder> open(const std::filesystem::path& path);

  // The folder at `relative` (a relative path in native form) below this one, or nullopt when
  // it cannot be opened.
  std::optional<HeldFolder> open(const char* relative) const;

  // regular_file_size of `relative` (a relative path in native form) below this folder. Safe on
  // any thread.
  std::optional<std::uint64_t> regular_file_size(const char* relative) const;

 private:
  HeldFolder(FileService& service, Folder folder)
      : service_(&service), folder_(std::move(folder)) {}

  FileService* service_;  // the one that opened the folder, asked for everything below it
  Folder folder_;
};

}  // namespace hm_platform
