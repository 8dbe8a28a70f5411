// A file service for fault tests: counts every call that changes the file system and runs a
// hook just before each one (a crash test kills the process there, a fault test fails the call).
//
// Writes count once per 1 MiB piece of a file they begin: how a download's bytes arrive (and so
// how many writes carry them) differs from run to run, and a count that did too would put the
// same step at different places.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/files.hpp"

namespace hm_testing {

class StepFiles : public hm_platform::ForwardingFileService {
 public:
  // Called before the `step`th change (counting from 1) with the call's name; it may kill the
  // process, throw nothing, and return to let the call go ahead.
  using Hook = std::function<void(long step, std::string_view call)>;

  explicit StepFiles(Hook hook = {}, hm_platform::FileService& target = hm_platform::system_files())
      : ForwardingFileService(target), hook_(std::move(hook)) {}

  // The changes made (or about to be made) so far.
  long steps() const { return steps_.load(std::memory_order_relaxed); }

  hm_core::Result<void> write(int handle, std::string_view bytes) override;
  hm_core::Result<void> write_at(int handle, std::string_view bytes, std::uint64_t offset) override;
  hm_core::Result<void> set_size(int handle, std::uint64_t size) override;
  hm_core::Result<hm_platform::RangeCopy> clone_range(int from, std::uint64_t from_offset, int to,
                                                      std::uint64_t to_offset,
                                                      std::uint64_t length) override;
  hm_core::Result<void> close(int handle) override;
  hm_core::Result<void> sync(int handle) override;
  hm_core::Result<void> rename(const std::filesystem::path& from,
                               const std::filesystem::path& to) override;
  hm_core::Result<void> exchange(const std::filesystem::path& first,
                                 const std::filesystem::path& second) override;
  hm_core::Result<bool> remove_file(const std::filesystem::path& path) override;
  hm_core::Result<void> remove_folder(const std::filesystem::path& path) override;
  hm_core::Result<bool> make_folder(const std::filesystem::path& path) override;
  hm_core::Result<void> set_mode(const std::filesystem::path& path, std::uint32_t mode) override;
  hm_core::Result<void> make_link(const std::filesystem::path& target,
                                  const std::filesystem::path& path) override;
  hm_core::Result<void> copy_file(const std::filesystem::path& from,
                                  const std::filesystem::path& to) override;
  hm_core::Result<hm_platform::File> open(const std::filesystem::path& path,
                                          hm_platform::OpenMode mode) override;
  // The folder-relative changes (unpacking an archive makes its folders, files and links so).
  hm_core::Result<bool> make_folder_at(int folder, const char* name, std::uint32_t mode) override;
  hm_core::Result<hm_platform::File> create_at(int folder, const char* name,
                                               std::uint32_t mode) override;
  hm_core::Result<bool> remove_file_at(int folder, const char* name) override;
  hm_core::Result<void> set_mode_at(int folder, const char* name, std::uint32_t mode) override;
  hm_core::Result<void> make_link_at(const std::filesystem::path& target, int folder,
                                     const char* name) override;
  hm_core::Result<void> set_file_mode(int handle, std::uint32_t mode) override;

 private:
  void step(std::string_view call);
  // Counts `size` more bytes given to `handle`; true when they begin a 1 MiB piece.
  bool begins_piece(int handle, std::size_t size);

  Hook hook_;
  std::atomic<long> steps_{0};
  std::mutex mutex_;
  std::map<int, std::uint64_t> written_;  // bytes written so far, by open handle
};

}  // namespace hm_testing
