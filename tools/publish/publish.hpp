// Publishing a release: turns a build folder into the files a release origin serves.
//
//   {out}/blob/{digest}                        every distinct content, once
//   {out}/download/{bootstrap name}            the zipped launcher bundle, for people to download
//   {out}/release/{platform}/{version}.json    the release manifest
//   {out}/channel/{channel}/{platform}.json    the channel pointer, written last
//
// Blobs and documents are written beside their final names and renamed into place, and the
// pointer is moved last, so a server never offers a pointer whose manifest or blobs are missing
// or half written.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/platform.hpp"
#include "core/version.hpp"
#include "update/channel.hpp"
#include "update/manifest.hpp"
#include "update/relative_path.hpp"

namespace hm_publish {

struct Options {
  std::filesystem::path build;  // the folder whose regular files make the release
  hm_update::RelativePath game;
  hm_core::Version version;
  std::filesystem::path out;  // the origin's folder
  hm_update::Channel channel = hm_update::Channel::Stable;
  hm_core::Platform platform = hm_core::build_platform();
  // The Hollowmere.app folder; without it, the bundle laid out beside this program.
  std::optional<std::filesystem::path> launcher;
  std::string commit = "unknown";
  bool show_progress = false;  // progress lines on stderr while hashing and copying
};

// The usage text, with the channels, the platforms and the exit statuses, ending in a line feed.
std::string usage();

// Whether the arguments ask for the usage: "--help" or "-h" where an option is expected, never
// as the value of an option ("--commit --help" names a commit).
bool asks_for_help(std::span<const std::string_view> arguments);

// Reads the arguments that follow the program's name. Fails with a message naming the argument
// that is missing, unknown or not valid.
hm_core::Result<Options> parse_arguments(std::span<const std::string_view> arguments);

// Whether files of the build, at `paths` under it, can be installed on the target: no component
// over 255 bytes (APFS and HFS+ take no longer name), no path over 767 bytes (macOS refuses paths
// of 1,024 bytes, and this leaves 256 for any data root in front), and no two paths that a disk
// ignoring case and Unicode normalisation, as macOS's does by default, takes for one. Fails with a
// message naming the file (`build` joined with its path), or both files.
hm_core::Result<void> check_installable(const std::filesystem::path& build,
                                        std::span<const hm_update::RelativePath> paths);

struct Published {
  hm_update::Release release;
  hm_update::ChannelPointer pointer;
  std::size_t blobs_written = 0;  // blobs that were missing or wrong; correct ones are kept
};

// Publishes the build into the origin folder. Fails, naming the path, for a symbolic link or a
// special file in the build, a name a release cannot hold, a path the install keeps for the
// launcher, a game that is not among the files, a version already published with other
// contents, or any failure to read or write; the pointer is never moved then. Runs hashing and
// copying on the process-wide pool.
hm_core::Result<Published> publish(const Options& options);

// The Hollowmere.app folder the build lays out next to the running program.
hm_core::Result<std::filesystem::path> own_bundle();

}  // namespace hm_publish
