#include "update/layout.hpp"

#include <fmt/format.h>

#include <string>

#include "platform/access.hpp"
#include "platform/this_process.hpp"
#include "wire/name_fold.hpp"

namespace hm_update {
namespace {

constexpr const char* kProduct = "Hollowmere";

hm_core::Result<std::filesystem::path> home() {
  auto value = hm_platform::home_folder();
  if (!value) {
    return hm_core::fail(
        fmt::format("{} is not set, so there is nowhere this user's install goes", "HOME"));
  }
  return std::move(*value);
}

}  // namespace

hm_core::Result<InstallLayout> InstallLayout::standard() { return standard("/Applications"); }

hm_core::Result<InstallLayout> InstallLayout::standard(
    const std::filesystem::path& system_applications) {
  // Needed even when the bundle goes to the system folder, because the data root is under the home
  // folder in both cases.
  auto home_folder = home();
  if (!home_folder) return hm_core::fail(std::move(home_folder.error()));
  const auto data_parent = *home_folder / "Library" / "Application Support";
  if (hm_platform::may_write(system_applications)) return bundled(system_applications, data_parent);
  home_folder = home();
  if (!home_folder) return hm_core::fail(std::move(home_folder.error()));
  return bundled(*home_folder / "Applications", data_parent);
}

InstallLayout InstallLayout::bundled(const std::filesystem::path& applications,
                                     const std::filesystem::path& data_parent) {
  const auto bundle = applications / fmt::format("{}.app", kProduct);
  return InstallLayout{
      .executable = bundle / "Contents" / "MacOS" / "hollowmere-launcher",
      .root = data_parent / kProduct,
      .bundle = bundle,
  };
}

std::filesystem::path InstallLayout::superseded() const {
  // Appended to the string because operator/ would make ".old" a child of the bundle instead of
  // its sibling.
  return std::filesystem::path(application().native() + ".old");
}

std::vector<std::filesystem::path> InstallLayout::reserved() const {
  std::vector<std::filesystem::path> paths{staging(), install_record(), pending_record(), logs()};
  for (auto launcher : {application(), superseded()}) {
    if (is_within_as_written(launcher, root)) paths.push_back(std::move(launcher));
  }
  return paths;
}

bool InstallLayout::owns(const RelativePath& path) const {
  // Compared as the disk compares names: on a case-insensitive volume "Install.json" or
  // "LOGS/a.log" is the launcher's own file under another spelling.
  const std::string name = hm_wire::fold_name(path.str());
  for (const auto& reserved_path : reserved()) {
    std::string place;
    auto at = reserved_path.begin();
    for (const auto& component : root) {
      if (component.empty()) continue;
      ++at;
    }
    for (; at != reserved_path.end(); ++at) {
      if (at->empty()) continue;
      if (!place.empty()) place += '/';
      place += at->native();
    }
    if (place.empty()) continue;
    const std::string key = hm_wire::fold_name(place);
    if (name == key || (name.starts_with(key) && name[key.size()] == '/')) return true;
  }
  return false;
}

bool is_within_as_written(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto at = path.begin();
  for (const auto& component : base) {
    if (component.empty()) continue;  // a trailing separator ends the base, it adds nothing
    if (at == path.end() || *at != component) return false;
    ++at;
  }
  return true;
}

}  // namespace hm_update
