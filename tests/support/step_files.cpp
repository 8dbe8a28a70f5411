/*
 * Puts a numbered checkpoint in front of calls that change files. An override calls `step`, which
 * advances one shared counter and runs the hook, and then forwards to the base service, so a call
 * that goes on to fail has still been counted. `open` and `create_at` start a byte count for the
 * handle they get, `write` uses it to decide whether it is a step, and `close` drops it. The mutex
 * guards only those counts and is released before the hook runs.
 */
#include "support/step_files.hpp"

namespace hm_testing {

namespace fs = std::filesystem;
using hm_core::Result;

void StepFiles::step(std::string_view call) {
  // `fetch_add` returns the old value, so the first change is number 1. Threads never share a
  // number, but their hooks may run out of numeric order.
  const long now = steps_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (hook_) hook_(now, call);
}

// Opening for writing creates or truncates: a change of its own.
Result<hm_platform::File> StepFiles::open(const fs::path& path, hm_platform::OpenMode mode) {
  if (mode != hm_platform::OpenMode::read) step("open");
  auto file = ForwardingFileService::open(path, mode);
  if (file) {
    std::lock_guard lock(mutex_);
    // A new file can get the handle number of a closed one, so its count must start from zero
    // again.
    written_[file->handle()] = 0;
  }
  return file;
}
Result<void> StepFiles::write(int handle, std::string_view bytes) {
  constexpr std::uint64_t kPiece = 1 << 20;
  bool begins_piece = false;
  {
    std::lock_guard lock(mutex_);
    std::uint64_t& before = written_[handle];
    // With `before` at 1,048,000, 1,000 bytes give `after` 1,049,000: the quotients are 0 and 1,
    // so the write is a step. From 1,000 to 2,000 both are 0 and it is not.
    const std::uint64_t after = before + bytes.size();
    // Whether a piece's first byte is among these: (before, after] holds a multiple of kPiece,
    // or this is the file's first byte.
    begins_piece =
        !bytes.empty() && (before % kPiece == 0 || before / kPiece != (after - 1) / kPiece);
    before = after;
  }
  if (begins_piece) step("write");
  return ForwardingFileService::write(handle, bytes);
}
Result<void> StepFiles::close(int handle) {
  {
    std::lock_guard lock(mutex_);
    // Erased before the real close: once that returns, another thread may open a file under the
    // same number, and a later erase would drop its count.
    written_.erase(handle);
  }
  return ForwardingFileService::close(handle);
}
Result<void> StepFiles::sync(int handle) {
  step("sync");
  return ForwardingFileService::sync(handle);
}
Result<void> StepFiles::rename(const fs::path& from, const fs::path& to) {
  step("rename");
  return ForwardingFileService::rename(from, to);
}
Result<void> StepFiles::exchange(const fs::path& first, const fs::path& second) {
  step("exchange");
  return ForwardingFileService::exchange(first, second);
}
Result<bool> StepFiles::remove_file(const fs::path& path) {
  step("remove_file");
  return ForwardingFileService::remove_file(path);
}
Result<void> StepFiles::remove_folder(const fs::path& path) {
  step("remove_folder");
  return ForwardingFileService::remove_folder(path);
}
Result<bool> StepFiles::make_folder(const fs::path& path) {
  step("make_folder");
  return ForwardingFileService::make_folder(path);
}
Result<void> StepFiles::set_mode(const fs::path& path, std::uint32_t mode) {
  step("set_mode");
  return ForwardingFileService::set_mode(path, mode);
}
Result<void> StepFiles::make_link(const fs::path& target, const fs::path& path) {
  step("make_link");
  return ForwardingFileService::make_link(target, path);
}
Result<void> StepFiles::copy_file(const fs::path& from, const fs::path& to) {
  step("copy_file");
  return ForwardingFileService::copy_file(from, to);
}
Result<bool> StepFiles::make_folder_at(int folder, const char* name, std::uint32_t mode) {
  step("make_folder_at");
  return ForwardingFileService::make_folder_at(folder, name, mode);
}
Result<hm_platform::File> StepFiles::create_at(int folder, const char* name, std::uint32_t mode) {
  step("create_at");
  auto file = ForwardingFileService::create_at(folder, name, mode);
  if (file) {
    std::lock_guard lock(mutex_);
    written_[file->handle()] = 0;
  }
  return file;
}
Result<bool> StepFiles::remove_file_at(int folder, const char* name) {
  step("remove_file_at");
  return ForwardingFileService::remove_file_at(folder, name);
}
Result<void> StepFiles::set_mode_at(int folder, const char* name, std::uint32_t mode) {
  step("set_mode_at");
  return ForwardingFileService::set_mode_at(folder, name, mode);
}
Result<void> StepFiles::make_link_at(const fs::path& target, int folder, const char* name) {
  step("make_link_at");
  return ForwardingFileService::make_link_at(target, folder, name);
}
Result<void> StepFiles::set_file_mode(int handle, std::uint32_t mode) {
  step("set_file_mode");
  return ForwardingFileService::set_file_mode(handle, mode);
}

}  // namespace hm_testing
