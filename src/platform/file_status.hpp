// One status read of a path, for surveys that look at many files and must not read any twice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace hm_platform {

// The length of the regular file at `path`, symbolic links followed; nullopt when the path is
// anything else or its status cannot be read. One system call; safe on any thread.
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path);

// Has the system back every whole page of `memory` now, in one go, rather than one fault per page
// as it is first written: for a large buffer about to be filled, on machines where a fault is
// dear. Only a hint; a system that cannot do it leaves the memory as it was.
void fill_in_pages(char* memory, std::size_t size);

// A folder held open, so that the paths below it are looked up from it rather than from the
// file system's root each time: a survey of many files walks only their own components.
class HeldFolder {
 public:
  // The folder at `path` (symbolic links followed), or nullopt when it cannot be opened.
  static std::optional<HeldFolder> open(const std::filesystem::path& path);

  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  // The folder at `relative` (a relative path in native form) below this one, or nullopt when
  // it cannot be opened.
  std::optional<HeldFolder> open(const char* relative) const;

  // regular_file_size of `relative` (a relative path in native form) below this folder. Safe on
  // any thread.
  std::optional<std::uint64_t> regular_file_size(const char* relative) const;

 private:
  explicit HeldFolder(int handle) : handle_(handle) {}
  int handle_ = -1;
};

}  // namespace hm_platform
