/*
 * Numbers the changes made through a file service and tells a hook each one's number and name
 * before forwarding it, so a hook that throws or ends the process leaves that change undone.
 * Writes are counted by 1 MiB pieces instead of by call, from byte totals kept for each handle
 * under a mutex. Those totals begin at `open` or `create_at` and end at `close`, which is itself
 * no step, nor is opening for reading.
 */
#include "support/step_files.hpp"

namespace hm_testing {

namespace fs = std::filesystem;
using hm_core::Result;

// Numbers start at 1 and are distinct across threads. The hook is called with `mutex_` free, so
// several threads may be in it at once, and a later number can arrive first.
void StepFiles::step(std::string_view call) {
  const long now = steps_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (hook_) hook_(now, call);
}

// Opening for writing creates or truncates: a change of its own.
Result<hm_platform::File> StepFiles::open(const fs::path& path, hm_platform::OpenMode mode) {
  if (mode != hm_platform::OpenMode::read) step("open");
  auto file = ForwardingFileService::open(path, mode);
  if (file) {
    std::lock_guard lock(mutex_);
    // A handle's number can return for another file, so the total is set back to zero here.
    written_[file->handle()] = 0;
  }
  return file;
}
// Adds `size` to the handle's total and tells whether these bytes include the first of a piece.
// With 1048570 bytes before, 10 more reach into the second piece and count; 6 more only fill the
// first, and the next non-empty write counts instead. A single write of 3 MiB is one step, not
// three.
bool StepFiles::begins_piece(int handle, std::size_t size) {
  constexpr std::uint64_t kPiece = 1 << 20;
  std::lock_guard lock(mutex_);
  std::uint64_t& before = written_[handle];
  const std::uint64_t after = before + size;
  // Whether a piece's first byte is among these: (before, after] holds a multiple of kPiece,
  // or this is the file's first byte.
  const bool begins = size > 0 && (before % kPiece == 0 || before / kPiece != (after - 1) / kPiece);
  // The total moves on before the write is forwarded, so bytes of a write that then fails stay
  // counted.
  before = after;
  return begins;
}
Result<void> StepFiles::write(int handle, std::string_view bytes) {
  if (begins_piece(handle, bytes.size())) step("write");
  return ForwardingFileService::write(handle, bytes);
}
// Counted by the bytes given to the file, wherever they land, as writes at the end are.
Result<void> StepFiles::write_at(int handle, std::string_view bytes, std::uint64_t offset) {
  if (begins_piece(handle, bytes.size())) step("write_at");
  return ForwardingFileService::write_at(handle, bytes, offset);
}
Result<void> StepFiles::set_size(int handle, std::uint64_t size) {
  step("set_size");
  return ForwardingFileService::set_size(handle, size);
}
Result<hm_platform::RangeCopy> StepFiles::clone_range(int from, std::uint64_t from_offset, int to,
                                                      std::uint64_t to_offset,
                                                      std::uint64_t length) {
  // One step however long the range is, and its bytes are not added to the total of `to`.
  step("clone_range");
  return ForwardingFileService::clone_range(from, from_offset, to, to_offset, length);
}
Result<void> StepFiles::close(int handle) {
  {
    std::lock_guard lock(mutex_);
    // Erased before the real close: once closed, the number may go to a file another thread opens,
    // and a late erase would drop that file's total.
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
  // The step is taken before the outcome is known, so a removal that fails has used up a number
  // too.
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
  // The calls relative to a folder give names of their own, so a hook can tell them from those
  // that take a whole path.
  step("make_folder_at");
  return ForwardingFileService::make_folder_at(folder, name, mode);
}
Result<hm_platform::File> StepFiles::create_at(int folder, const char* name, std::uint32_t mode) {
  step("create_at");
  auto file = ForwardingFileService::create_at(folder, name, mode);
  if (file) {
    std::lock_guard lock(mutex_);
    // As in `open`, a zero total makes the first non-empty write a step, after the one for the
    // creation.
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
