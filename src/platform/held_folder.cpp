/*
 * Answers sizes and opens folders through the file service, turning every failure into nullopt, so
 * callers cannot tell a missing file from an unreadable one.
 */
#include "platform/held_folder.hpp"

#include <utility>

namespace hm_platform {
namespace {

std::optional<std::uint64_t> size_of_regular(const hm_core::Result<Status>& status) {
  if (!status || status->kind != Kind::regular) return std::nullopt;
  return status->size;
}

}  // namespace

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  return size_of_regular(files().status_followed(path));
}

std::optional<HeldFolder> HeldFolder::open(const std::filesystem::path& path) {
  // Fetched once and kept in the result: the handle is later used with the service that issued it,
  // even if `files()` has changed since.
  FileService& service = files();
  auto folder = service.open_folder(path);
  if (!folder) return std::nullopt;
  return HeldFolder(service, std::move(*folder));
}

std::optional<HeldFolder> HeldFolder::open(const char* relative) const {
  auto folder = service_->open_folder_at(folder_.handle(), relative, Follow::yes);
  if (!folder) return std::nullopt;
  return HeldFolder(*service_, std::move(*folder));
}

std::optional<std::uint64_t> HeldFolder::regular_file_size(const char* relative) const {
  return size_of_regular(service_->status_at(folder_.handle(), relative, Follow::yes));
}

}  // namespace hm_platform
