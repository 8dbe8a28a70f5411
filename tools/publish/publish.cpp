// Sections: the progress line, hashing files and storing blobs, the build's files and whether
// they can be installed, the manifest already published, the command line, and `publish`, which
// hashes the build, zips the launcher, stores the blobs, then writes the manifest and, last, the
// channel pointer.
#include "publish.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <execution>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bundle_zip.hpp"
#include "core/log.hpp"
#include "core/quoted.hpp"
#include "platform/files.hpp"
#include "platform/this_process.hpp"
#include "update/digest.hpp"
#include "update/layout.hpp"
#include "update/name_fold.hpp"
#include "update/pending_file.hpp"
#include "update/timestamp.hpp"

namespace hm_publish {
namespace {

namespace fs = std::filesystem;
using hm_core::Error;
using hm_core::fail;
using hm_core::Result;
using hm_platform::files;
using hm_update::Digest;
using hm_update::RelativePath;

constexpr std::string_view kTarget = "hm_publish";
constexpr std::size_t kPiece = 1 << 20;
// The longest name of one path component the target's file systems take (APFS, HFS+: 255 bytes).
constexpr std::size_t kLongestName = 255;
// macOS refuses paths of 1,024 bytes and more; this leaves 256 for the data root in front
// ("/Users/{name}/Library/Application Support/Hollowmere/" with a long user name).
constexpr std::size_t kLongestPath = 1023 - 256;

// The content of one file: what the manifest says of it.
struct Content {
  Digest digest;
  std::uint64_t size;
  friend bool operator==(const Content&, const Content&) = default;
};

// ---------------------------------------------------------------------------------------------
// The progress line

// A line on stderr about once a second while long work goes on: nothing for work that ends
// within the first second.
class ProgressLine {
 public:
  ProgressLine(bool show, std::string doing, std::uint64_t files, std::uint64_t bytes)
      : doing_(std::move(doing)), files_total_(files), bytes_total_(bytes) {
    if (show) thread_ = std::thread([this] { run(); });
  }
  ~ProgressLine() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void add_bytes(std::uint64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  void file_done() { files_.fetch_add(1, std::memory_order_relaxed); }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    bool printed = false;
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
      print();
      printed = true;
    }
    if (printed) print();
  }
  void print() const {
    std::fprintf(stderr, "hollowmere-publish: %s %llu of %llu files, %llu of %llu MiB\n",
                 doing_.c_str(), static_cast<unsigned long long>(files_.load()),
                 static_cast<unsigned long long>(files_total_),
                 static_cast<unsigned long long>(bytes_.load() >> 20),
                 static_cast<unsigned long long>(bytes_total_ >> 20));
  }

  std::string doing_;
  std::uint64_t files_total_;
  std::uint64_t bytes_total_;
  std::atomic<std::uint64_t> files_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Hashing files and storing blobs

// Streams a file through SHA-256 in 1 MiB pieces, writing each piece to `copy` when it is an
// open file. Fails with "reading {}" (the source) or "writing {}" (`copy_name`).
Result<Content> hash_file(const fs::path& path, ProgressLine* progress = nullptr,
                          hm_platform::File* copy = nullptr, const fs::path& copy_name = {}) {
  auto file = files().open(path, hm_platform::OpenMode::read);
  if (!file) {
    return fail(std::move(file.error()).context(fmt::format("opening {}", path.native())));
  }
  std::vector<char> buffer(kPiece);
  hm_update::Sha256 sha;
  std::uint64_t size = 0;
  for (;;) {
    auto got = file->read(buffer);
    if (!got) {
      return fail(std::move(got.error()).context(fmt::format("reading {}", path.native())));
    }
    if (*got == 0) return Content{sha.finish(), size};
    const std::string_view piece(buffer.data(), *got);
    sha.update(piece);
    size += piece.size();
    if (progress != nullptr) progress->add_bytes(piece.size());
    if (copy != nullptr) {
      if (auto wrote = copy->write(piece); !wrote) {
        return fail(
            std::move(wrote.error()).context(fmt::format("writing {}", copy_name.native())));
      }
    }
  }
}

fs::path part_name(const fs::path& final_path) {
  return hm_update::PendingFile::temporary_for(final_path);
}

// Makes blob/{digest} hold `content`, copied from `source`. A blob already there and correct is
// kept (false); otherwise the copy goes beside it, is checked and flushed, and is renamed over it.
Result<bool> ensure_blob(const fs::path& blobs, const fs::path& source, const Content& content,
                         ProgressLine& progress) {
  const fs::path target = blobs / content.digest.to_string();
  // Anything but a correct regular file there (a failure to look included) is written over.
  if (auto found = files().status(target); found && found->kind == hm_platform::Kind::regular) {
    if (auto there = hash_file(target); there && *there == content) {
      progress.file_done();
      progress.add_bytes(content.size);
      return false;
    }
  }
  const fs::path part = part_name(target);
  auto copy = files().open(part, hm_platform::OpenMode::create);
  if (!copy) {
    return fail(std::move(copy.error()).context(fmt::format("creating {}", part.native())));
  }
  auto copied = hash_file(source, &progress, &*copy, part);
  Result<void> flushed;
  if (copied) flushed = copy->sync();
  if (auto closed = copy->close(); !closed && flushed) flushed = std::move(closed);
  auto discard = [&](Error error) {
    (void)files().remove_file(part);
    return fail(std::move(error));
  };
  if (!copied) return discard(std::move(copied.error()));
  if (!flushed) {
    return discard(std::move(flushed.error()).context(fmt::format("writing {}", part.native())));
  }
  if (*copied != content) {
    return discard(Error(fmt::format("{} changed while it was being published", source.native())));
  }
  if (auto renamed = files().rename(part, target); !renamed) {
    return discard(
        std::move(renamed.error()).context(fmt::format("renaming {} into place", part.native())));
  }
  progress.file_done();
  return true;
}

struct Source {
  fs::path native;
  RelativePath path;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The build's files and whether they can be installed

Result<void> check_installable(const fs::path& build, std::span<const RelativePath> paths) {
  std::map<std::string, const RelativePath*> by_folded;
  for (const auto& path : paths) {
    const std::string& text = path.str();
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find('/', start), text.size());
      if (end - start > kLongestName) {
        return fail(
            fmt::format("{} has a name of {} bytes, and no disk it installs on takes one "
                        "longer than {}",
                        path.to_native(build).native(), end - start, kLongestName));
      }
      start = end + 1;
    }
    if (text.size() > kLongestPath) {
      return fail(
          fmt::format("{} would be installed at a path {} bytes long, and a release's "
                      "paths may be at most {} so that they fit under any data root",
                      path.to_native(build).native(), text.size(), kLongestPath));
    }
    const auto [other, added] = by_folded.emplace(hm_update::fold_name(text), &path);
    if (!added) {
      return fail(
          fmt::format("{} and {} would be one file on a disk that ignores case and "
                      "Unicode normalisation, as macOS's does",
                      other->second->to_native(build).native(), path.to_native(build).native()));
    }
  }
  return {};
}

namespace {

// Every regular file under `build`, sorted as a manifest lists them. Anything else, a name a
// release cannot hold, or a path the install keeps for the launcher is an error naming it.
Result<std::vector<Source>> sources_of(const fs::path& build) {
  const auto layout = hm_update::InstallLayout::bundled("/Applications", "/data");
  auto entries = hm_platform::list_tree(build);
  if (!entries) return fail(std::move(entries.error()));
  std::vector<Source> sources;
  for (const auto& [path, kind] : *entries) {
    if (kind == hm_platform::Kind::folder) continue;
    if (kind == hm_platform::Kind::link) {
      return fail(fmt::format("{} is a symbolic link, and a release holds only regular files",
                              path.native()));
    }
    if (kind != hm_platform::Kind::regular) {
      return fail(fmt::format("{} is not a regular file, and a release holds only regular files",
                              path.native()));
    }
    auto relative = RelativePath::from_native(build, path);
    if (!relative) return fail(std::move(relative.error()));
    if (layout.owns(*relative)) {
      return fail(fmt::format("{} would be installed at {}, which the launcher keeps for itself",
                              path.native(), relative->str()));
    }
    sources.push_back({path, std::move(*relative)});
  }
  std::ranges::sort(sources, {}, &Source::path);
  std::vector<RelativePath> paths;
  paths.reserve(sources.size());
  for (const auto& source : sources) paths.push_back(source.path);
  if (auto fits = check_installable(build, paths); !fits) return fail(std::move(fits.error()));
  return sources;
}

// `path` made absolute with every symbolic link in it resolved, as far as it exists; the rest,
// which does not exist, is added as written with "." and ".." taken lexically. Fails with "reading
// {}" over the reason when a part cannot be looked at.
Result<fs::path> resolved(const fs::path& path) {
  auto whole = hm_platform::absolute_path(path);
  if (!whole) return fail(std::move(whole.error()));
  auto real = files().resolve_weakly(*whole);
  if (!real)
    return fail(std::move(real.error()).context(fmt::format("reading {}", whole->native())));
  return std::move(*real);
}

// ---------------------------------------------------------------------------------------------
// The manifest already published

Result<std::string> read_text(const fs::path& path) {
  auto file = files().open(path, hm_platform::OpenMode::read);
  if (!file) {
    return fail(std::move(file.error()).context(fmt::format("opening {}", path.native())));
  }
  auto text = hm_platform::read_all(*file);
  if (!text) return fail(std::move(text.error()).context(fmt::format("reading {}", path.native())));
  return std::move(*text);
}

Result<void> make_folder(const fs::path& folder) {
  if (auto made = files().make_folders(folder); !made) {
    return fail(std::move(made.error()).context(fmt::format("creating {}", folder.native())));
  }
  return {};
}

// What two manifests of one version must agree on; the time of publishing may differ.
bool same_release(const hm_update::Release& a, const hm_update::Release& b) {
  return a.platform == b.platform && a.version == b.version && a.commit == b.commit &&
         a.launcher == b.launcher && a.bootstrap == b.bootstrap && a.game == b.game &&
         a.files == b.files;
}

// Fails when `manifest_path` holds a release of other contents; when it holds this one, takes
// its time of publishing so that publishing again changes nothing.
Result<void> check_not_published_otherwise(const fs::path& manifest_path,
                                           hm_update::Release& release) {
  const auto there = hm_platform::files().status(manifest_path);
  if (!there && hm_platform::is_not_found(there.error())) return {};
  auto existing_text = read_text(manifest_path);
  if (!existing_text) return fail(std::move(existing_text.error()));
  auto existing = hm_update::Release::from_json(*existing_text);
  if (existing && !same_release(*existing, release)) {
    return fail(fmt::format(
        "{} is published already with other contents, and a published release never changes",
        manifest_path.native()));
  }
  if (existing) release.published = existing->published;
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The command line

std::string usage() {
  return "usage: hollowmere-publish --build DIR --game REL --version V --out ORIGIN\n"
         "                          [--channel stable|test] [--platform P] [--launcher APP]\n"
         "                          [--commit TEXT]\n"
         "       hollowmere-publish --help\n"
         "\n"
         "Publishes every regular file under DIR as a release of version V into the origin\n"
         "folder ORIGIN, then points the channel (stable unless given) at it. REL is the game's\n"
         "executable inside DIR; APP is the Hollowmere.app bundle of the release's launcher\n"
         "(the bundle built beside this program unless given).\n"
         "\n"
         "Channels: stable, test. Platforms: macos-arm64 (the default), windows-x64.\n"
         "A release carries no file modes: only the game is made runnable when installed.\n"
         "\n"
         "Exit status: 0 when published, 1 when publishing failed (nothing public changed\n"
         "unless the message says so), 2 when the command line is not valid.\n";
}

bool asks_for_help(std::span<const std::string_view> arguments) {
  static constexpr std::array kTakesValue = {"--build",   "--game",     "--version",  "--out",
                                             "--channel", "--platform", "--launcher", "--commit"};
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--help" || argument == "-h") return true;
    // The next argument is this option's value, whatever it looks like.
    if (std::ranges::find(kTakesValue, argument) != kTakesValue.end()) ++i;
  }
  return false;
}

Result<Options> parse_arguments(std::span<const std::string_view> arguments) {
  std::map<std::string, std::string, std::less<>> values;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    std::string name;
    std::optional<std::string> value;
    if (const auto equals = argument.find('=');
        argument.starts_with("--") && equals != 0 && equals != std::string_view::npos) {
      name = argument.substr(0, equals);
      value = std::string(argument.substr(equals + 1));
    } else {
      name = argument;
    }
    static constexpr std::array kKnown = {"--build",   "--game",     "--version",  "--out",
                                          "--channel", "--platform", "--launcher", "--commit"};
    if (std::ranges::find(kKnown, name) == kKnown.end()) {
      return fail(fmt::format("{} is not an option of hollowmere-publish", hm_core::quoted(name)));
    }
    if (!value) {
      if (i + 1 == arguments.size()) return fail(fmt::format("{} needs a value", name));
      value = std::string(arguments[++i]);
    }
    if (!values.emplace(name, std::move(*value)).second) {
      return fail(fmt::format("{} is given twice", name));
    }
  }
  for (const char* required : {"--build", "--game", "--version", "--out"}) {
    if (!values.contains(required)) return fail(fmt::format("{} is missing", required));
  }

  auto game = hm_update::RelativePath::parse(values["--game"]);
  if (!game) return fail(std::move(game.error()).context("--game"));
  auto version = hm_core::Version::parse(values["--version"]);
  if (!version) return fail(std::move(version.error()).context("--version"));
  Options options{.build = values["--build"],
                  .game = std::move(*game),
                  .version = *version,
                  .out = values["--out"]};
  if (auto it = values.find("--channel"); it != values.end()) {
    auto channel = hm_update::parse_channel(it->second);
    if (!channel) return fail(std::move(channel.error()).context("--channel"));
    options.channel = *channel;
  }
  if (auto it = values.find("--platform"); it != values.end()) {
    auto platform = hm_core::parse_platform(it->second);
    if (!platform) return fail(std::move(platform.error()).context("--platform"));
    options.platform = *platform;
  }
  if (auto it = values.find("--launcher"); it != values.end()) options.launcher = it->second;
  if (auto it = values.find("--commit"); it != values.end()) options.commit = it->second;
  return options;
}

// ---------------------------------------------------------------------------------------------
// Publishing

Result<fs::path> own_bundle() {
  auto exe = hm_platform::current_exe();
  if (!exe) return fail(std::move(exe.error()));
  const auto layout = hm_update::InstallLayout::bundled(exe->parent_path(), "/data");
  return *layout.bundle;
}

Result<Published> publish(const Options& options) {
  if (auto build = files().status_followed(options.build);
      !build || build->kind != hm_platform::Kind::folder) {
    return fail(fmt::format("{} is not a folder", options.build.native()));
  }
  auto out_resolved = resolved(options.out);
  if (!out_resolved) return fail(std::move(out_resolved.error()));
  auto build_resolved = resolved(options.build);
  if (!build_resolved) return fail(std::move(build_resolved.error()));
  if (hm_update::is_within(*out_resolved, *build_resolved)) {
    return fail(fmt::format("{} lies inside {}, so the release would hold itself",
                            options.out.native(), options.build.native()));
  }

  // The build's files, by path, and their contents.
  auto sources = sources_of(options.build);
  if (!sources) return fail(std::move(sources.error()));
  std::uint64_t build_bytes = 0;
  for (const auto& source : *sources) {
    const auto status = files().status(source.native);
    if (!status) {
      return fail(status.error().context(fmt::format("reading {}", source.native.native())));
    }
    build_bytes += status->size;
    if (source.path != options.game && (status->mode & 0100) != 0) {
      hm_core::log::warn(kTarget,
                         "{} is executable, but a release carries no file modes: it is installed "
                         "not runnable, and only the game is made runnable",
                         source.native.native());
    }
  }
  std::vector<Result<Content>> hashed(sources->size(), fail("not hashed"));
  {
    ProgressLine progress(options.show_progress, "hashing", sources->size(), build_bytes);
    std::vector<std::size_t> order(sources->size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::for_each(std::execution::par, order.begin(), order.end(), [&](std::size_t i) {
      hashed[i] = hash_file((*sources)[i].native, &progress);
      progress.file_done();
    });
  }
  std::vector<hm_update::FileEntry> files;
  std::uint64_t total_bytes = 0;
  for (std::size_t i = 0; i < sources->size(); ++i) {
    if (!hashed[i]) return fail(std::move(hashed[i].error()));
    files.push_back({(*sources)[i].path, hashed[i]->digest, hashed[i]->size});
    total_bytes += hashed[i]->size;
  }

  // The launcher: its executable, and the whole bundle zipped as the bootstrap.
  fs::path app;
  if (options.launcher) {
    app = *options.launcher;
  } else {
    auto own = own_bundle();
    if (!own) return fail(std::move(own.error()).context("finding the launcher bundle"));
    app = std::move(*own);
  }
  const auto layout = hm_update::InstallLayout::bundled("/Applications", "/data");
  const fs::path inside = layout.executable.lexically_relative(*layout.bundle);
  const fs::path executable = app / inside;
  if (auto found = hm_platform::files().status(executable);
      !found || found->kind != hm_platform::Kind::regular) {
    return fail(fmt::format("{} is no launcher bundle: it has no executable file at {}",
                            app.native(), inside.native()));
  }
  auto launcher = hash_file(executable);
  if (!launcher) return fail(std::move(launcher.error()));
  auto bootstrap_name = hm_update::BootstrapName::parse(
      fmt::format("Hollowmere-{}-{}.zip", options.version, hm_core::to_string(options.platform)));
  if (!bootstrap_name) return fail(std::move(bootstrap_name.error()));
  // The archive's digest and size are known once it is written, below.
  hm_update::Bootstrap bootstrap{Digest(Digest::Bytes{}), 0, std::move(*bootstrap_name)};

  hm_update::Release release{
      .schema = hm_update::kSchema,
      .platform = options.platform,
      .version = options.version,
      .commit = options.commit,
      .published = hm_update::Timestamp(hm_update::Timestamp::now().seconds()),
      .launcher = {launcher->digest, launcher->size},
      .bootstrap = std::move(bootstrap),
      .game = options.game,
      .files = std::move(files),
  };
  // Nothing is written for a release that could not be read back.
  if (auto checked = hm_update::Release::check(release); !checked) {
    return fail(std::move(checked.error()));
  }

  const fs::path blobs = options.out / "blob";
  const fs::path downloads = options.out / "download";
  const fs::path manifest_path = options.out / "release" /
                                 std::string(hm_core::to_string(options.platform)) /
                                 (options.version.to_string() + ".json");
  const fs::path pointer_path = options.out / "channel" /
                                std::string(hm_update::to_string(options.channel)) /
                                (std::string(hm_core::to_string(options.platform)) + ".json");
  for (const auto& folder : {blobs, downloads}) {
    if (auto made = make_folder(folder); !made) return fail(std::move(made.error()));
  }

  // The bootstrap archive, as a blob and as a download.
  std::size_t blobs_written = 0;
  {
    const fs::path download = downloads / release.bootstrap.name.str();
    const fs::path part = part_name(download);
    auto discard = [&](Error error) {
      (void)hm_platform::files().remove_file(part);
      return fail(std::move(error));
    };
    if (auto zipped = zip_bundle(app, layout.bundle->filename().native(), part); !zipped) {
      return discard(std::move(zipped.error()));
    }
    auto zip = hash_file(part);
    if (!zip) return discard(std::move(zip.error()));
    release.bootstrap.sha256 = zip->digest;
    release.bootstrap.size = zip->size;
    // A version is published once; publishing the same contents again keeps it. Checked before
    // the download or any blob changes, so a refused publish changes nothing people can fetch.
    if (auto checked = check_not_published_otherwise(manifest_path, release); !checked) {
      return discard(std::move(checked.error()));
    }
    ProgressLine quiet(false, "", 1, zip->size);
    auto stored = ensure_blob(blobs, part, *zip, quiet);
    if (!stored) return discard(std::move(stored.error()));
    blobs_written += *stored;
    if (auto renamed = hm_platform::files().rename(part, download); !renamed) {
      return discard(
          std::move(renamed.error()).context(fmt::format("renaming {} into place", part.native())));
    }
  }

  // Every distinct content once, the launcher's executable among them.
  std::map<Digest, std::pair<fs::path, Content>> distinct;
  distinct.emplace(launcher->digest, std::pair{executable, *launcher});
  for (std::size_t i = 0; i < sources->size(); ++i) {
    distinct.emplace(release.files[i].sha256, std::pair{(*sources)[i].native, *hashed[i]});
  }
  {
    std::vector<std::pair<fs::path, Content>> work;
    std::uint64_t work_bytes = 0;
    for (auto& [digest, item] : distinct) {
      work.push_back(item);
      work_bytes += item.second.size;
    }
    std::vector<Result<bool>> stored(work.size(), false);
    ProgressLine progress(options.show_progress, "storing", work.size(), work_bytes);
    std::for_each(std::execution::par, work.begin(), work.end(), [&](const auto& item) {
      stored[static_cast<std::size_t>(&item - work.data())] =
          ensure_blob(blobs, item.first, item.second, progress);
    });
    for (auto& result : stored) {
      if (!result) return fail(std::move(result.error()));
      blobs_written += *result;
    }
  }

  // The manifest is written below over the one checked above.
  auto manifest_text = release.to_json();
  if (!manifest_text) return fail(std::move(manifest_text.error()));
  {
    auto pending = hm_update::PendingFile::write(manifest_path, *manifest_text);
    if (!pending) return fail(std::move(pending.error()));
    if (auto committed = hm_update::PendingFile::commit(std::move(*pending)); !committed) {
      return fail(std::move(committed.error()));
    }
  }
  auto written_text = read_text(manifest_path);
  if (!written_text) return fail(std::move(written_text.error()));
  auto read_back = hm_update::Release::from_json(*written_text);
  if (!read_back) {
    return fail(std::move(read_back.error())
                    .context(fmt::format("reading back {}", manifest_path.native())));
  }
  if (*read_back != release) {
    return fail(fmt::format("{} does not read back as the release it was written from",
                            manifest_path.native()));
  }

  // The pointer, last: written beside its place, read back, then renamed over the old one.
  hm_update::ChannelPointer pointer{
      .schema = hm_update::kSchema,
      .platform = options.platform,
      .channel = options.channel,
      .version = options.version,
      .published = release.published,
      .total_bytes = total_bytes,
      .bootstrap = release.bootstrap,
  };
  if (auto before = read_text(pointer_path)) {
    auto earlier = hm_update::ChannelPointer::from_json(*before);
    if (earlier && options.version < earlier->version) {
      hm_core::log::warn(kTarget, "the {} channel pointed at {} and now points at the older {}",
                         hm_update::to_string(options.channel), earlier->version, options.version);
    }
  }
  auto pending = hm_update::PendingFile::write(pointer_path, pointer.to_json());
  if (!pending) return fail(std::move(pending.error()));
  auto pointer_text = read_text(pending->temporary_path());
  if (!pointer_text) return fail(std::move(pointer_text.error()));
  auto pointer_back = hm_update::ChannelPointer::from_json(*pointer_text);
  if (!pointer_back) {
    return fail(std::move(pointer_back.error())
                    .context(fmt::format("reading back {}", pending->temporary_path().native())));
  }
  if (*pointer_back != pointer) {
    return fail(fmt::format("{} does not read back as the pointer it was written from",
                            pending->temporary_path().native()));
  }
  if (auto committed = hm_update::PendingFile::commit(std::move(*pending)); !committed) {
    return fail(std::move(committed.error()));
  }
  return Published{std::move(release), std::move(pointer), blobs_written};
}

}  // namespace hm_publish
