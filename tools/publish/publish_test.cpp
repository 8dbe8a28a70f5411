/*
 * Tests publishing end to end against a folder origin in a temporary directory, then hashing, name
 * limits and argument parsing on their own. The fixture lays out a small build and a launcher
 * bundle, `options()` points publish at them, and the tests compare the figures publish returns
 * with what lies on disk, read back through the wire types, the digest and libarchive. One test
 * swaps the process's file service for one that fails a chosen call while publish runs. Error
 * messages and listings are compared as exact text, so a change to a message, an object's path or
 * the fixture's contents has to be made here too.
 */
#include "publish.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <optional>

#include "command_line.hpp"
#include "platform/files.hpp"
#include "platform/pending_file.hpp"
#include "platform/this_process.hpp"
#include "store.hpp"
#include "support/log_capture.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"
#include "wire/chunk_index.hpp"
#include "wire/digest.hpp"

namespace hm_publish {
namespace {

namespace fs = std::filesystem;
using hm_testing::LogCapture;
using hm_testing::LogRecord;
using hm_testing::read_file;
using ::testing::ElementsAre;
using Level = hm_core::log::Level;
using hm_platform::files;
using hm_testing::TempDir;
using hm_testing::write_file;
using hm_wire::Digest;

// A fixture step through the file service; its failure is the fixture's, not the tool's.
template <class T>
void must(const hm_core::Result<T>& done) {
  // ADD_FAILURE marks the test failed without returning from it, so this works in helpers and
  // lambdas, but the steps after a failed one still run.
  if (!done) ADD_FAILURE() << done.error().to_string();
}

// Records a failure and gives 0 when the status cannot be read, so the caller's comparison still
// runs.
std::uint64_t size_of(const fs::path& path) {
  const auto status = files().status(path);
  if (!status) ADD_FAILURE() << status.error().to_string();
  return status ? status->size : 0;
}

// What a zip archive holds: name -> (mode, contents or link target).
std::map<std::string, std::pair<unsigned, std::string>> unzip(const fs::path& zip) {
  // Keyed by the name in the archive, so the order of entries is not checked, and of two entries
  // with one name the later would replace the earlier.
  std::map<std::string, std::pair<unsigned, std::string>> entries;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, zip.c_str(), 1 << 16) != ARCHIVE_OK) {
    ADD_FAILURE() << archive_error_string(a);
    archive_read_free(a);
    return entries;
  }
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    std::string contents;
    // A link's target is kept in the entry's header and not in its data, so it is read from there.
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      contents = archive_entry_symlink(entry);
    } else {
      char buffer[4096];
      // The data comes in pieces of up to 4,096 bytes; 0 marks the end of the entry, and an empty
      // file adds nothing.
      for (la_ssize_t n; (n = archive_read_data(a, buffer, sizeof buffer)) > 0;) {
        contents.append(buffer, static_cast<std::size_t>(n));
      }
    }
    entries[archive_entry_pathname(entry)] = {archive_entry_mode(entry), contents};
  }
  archive_read_free(a);
  return entries;
}

// Gives the path of each file and folder below `folder`, relative to it and with forward slashes.
// The names are sorted so that a comparison does not depend on the order the disk lists them in. A
// failed listing is recorded and gives an empty list.
std::vector<std::string> names_under(const fs::path& folder) {
  std::vector<std::string> names;
  auto entries = hm_platform::list_tree(folder);
  if (!entries) ADD_FAILURE() << entries.error().to_string();
  for (const auto& entry : entries.value_or(std::vector<hm_platform::TreeEntry>{})) {
    names.push_back(entry.path.lexically_relative(folder).generic_string());
  }
  std::ranges::sort(names);
  return names;
}

// The folders each test publishes from and to. `dir` has to stay the first member, because the
// paths after it are built from it in the order of declaration. Only `build` and `app` are filled
// in; `out` is left for publish to make, which lets a test tell a publish that was refused early
// from one that began writing.
class Publish : public ::testing::Test {
 protected:
  TempDir dir;
  const fs::path build = dir / "build";
  const fs::path out = dir / "origin";
  const fs::path app = dir / "bundles" / "Hollowmere.app";
  const std::string launcher = "#!/bin/sh\necho the launcher\n";

  // Six files with five distinct contents: a.pak and b.pak share theirs, and one file is empty.
  // The test of refused builds also calls this itself, to lay the trees out again after removing
  // them.
  void SetUp() override {
    write_file(build / "Game/hollowmere", "#!/bin/sh\necho the game\n");
    write_file(build / "Game/Data/a.pak", "shared contents");
    write_file(build / "Game/Data/b.pak", "shared contents");
    write_file(build / "Game/Data/c.pak", "other contents");
    write_file(build / "Game/empty", "");
    write_file(build / "readme.txt", "read me");
    // A release lists files only, so this empty folder must leave no trace in the manifest.
    must(files().make_folders(build / "Game/Unused folder"));

    write_file(app / "Contents/MacOS/hollowmere-launcher", launcher);
    // The mode matters twice: publish refuses a bundle with no executable file at this path, and
    // the zip has to carry 0755 on to the player.
    must(files().set_mode(app / "Contents/MacOS/hollowmere-launcher", 0755));
    write_file(app / "Contents/Info.plist", "<plist/>");
    // A relative link, so that the zip can be checked for holding the link itself and not a copy
    // of the folder it leads to.
    must(files().make_link("MacOS", app / "Contents/Current"));
  }

  // Options that publish the fixture under `version`, which must parse, as the result is
  // dereferenced unchecked. Members not named here keep their defaults, so there are no signing
  // keys and the documents are unsigned. The channel and platform are fixed and not those of the
  // running machine, which keeps the expected paths the same everywhere.
  Options options(std::string_view version = "2026.09.18.1") const {
    return Options{.build = build,
                   .game = *hm_wire::RelativePath::parse("Game/hollowmere"),
                   .version = *hm_core::Version::parse(version),
                   .out = out,
                   .channel = hm_wire::Channel::Test,
                   .platform = hm_core::Platform::MacosArm64,
                   .launcher = app,
                   .commit = "4f2a9c1"};
  }
  // Has to agree with the channel and platform set in `options()`.
  fs::path pointer_path() const { return out / "channel/test/macos-arm64.json"; }
};

// Follows one publish through its whole result: the release it returns, the objects in the origin,
// the two documents parsed back from disk, and the contents of the zipped bundle.
TEST_F(Publish, WritesEveryContentOnceAndPointsTheChannelAtIt) {
  auto published = publish(options());
  ASSERT_TRUE(published) << published.error().to_string();
  const auto& release = published->release;

  std::vector<std::string> paths;
  for (const auto& file : release.files) paths.push_back(file.path.str());
  // The order is that of the paths' bytes, where "G" comes before "r" and "D" before "e". Other
  // tests rely on it when they pick a file by its index.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"Game/Data/a.pak", "Game/Data/b.pak", "Game/Data/c.pak",
                                      "Game/empty", "Game/hollowmere", "readme.txt"}));
  // Counts each file, even where two share a blob: 15 + 15 + 14 + 0 + 24 + 7 = 75 bytes here,
  // though the distinct contents come to 60. The pointer's `total_bytes` is held to this sum
  // further down.
  std::uint64_t total = 0;
  for (const auto& file : release.files) {
    EXPECT_EQ(file.sha256, *Digest::of_file(file.path.to_native(build))) << file.path.str();
    EXPECT_EQ(file.size, size_of(file.path.to_native(build))) << file.path.str();
    total += file.size;
  }
  EXPECT_EQ(release.commit, "4f2a9c1");
  EXPECT_EQ(release.launcher,
            (hm_wire::LauncherEntry{Digest::of_bytes(launcher), launcher.size()}));
  EXPECT_EQ(release.bootstrap.name.str(), "Hollowmere-2026.09.18.1-macos-arm64.zip");

  // Each distinct content once, named by its digest: five game contents, the launcher, the zip.
  std::vector<std::string> blobs = names_under(out / "blob");
  EXPECT_EQ(blobs.size(), 7u);
  EXPECT_EQ(published->blobs_written, 7u);
  // Hashes each blob afresh, so a blob stored under another content's name would show.
  for (const auto& name : blobs) {
    EXPECT_EQ(Digest::of_file(out / "blob" / name)->to_string(), name);
  }
  // The whole origin, folders included, so a stray object or a leftover temporary fails the
  // comparison. There is no "chunks" folder because each blob here is far below the 256 KiB (256
  // << 10 = 262,144 bytes) from which `kIndexing` asks for an index.
  EXPECT_EQ(
      names_under(out),
      (std::vector<std::string>{
          "blob", "blob/" + blobs[0], "blob/" + blobs[1], "blob/" + blobs[2], "blob/" + blobs[3],
          "blob/" + blobs[4], "blob/" + blobs[5], "blob/" + blobs[6], "channel", "channel/test",
          "channel/test/macos-arm64.json", "download",
          "download/Hollowmere-2026.09.18.1-macos-arm64.zip",
          // Where the tools' locks go; the publish's own is gone once it is done.
          "locks", "release", "release/macos-arm64", "release/macos-arm64/2026.09.18.1.json"}));

  // The documents read back as what was published.
  auto manifest =
      hm_wire::Release::from_json(read_file(out / "release/macos-arm64/2026.09.18.1.json"));
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  // Equality with the release held in memory shows that writing and parsing the manifest loses no
  // field that the comparison covers.
  EXPECT_EQ(*manifest, release);
  auto pointer = hm_wire::ChannelPointer::from_json(read_file(pointer_path()));
  ASSERT_TRUE(pointer) << pointer.error().to_string();
  EXPECT_EQ(*pointer, published->pointer);
  EXPECT_EQ(pointer->version, release.version);
  EXPECT_EQ(pointer->total_bytes, total);
  EXPECT_EQ(pointer->bootstrap, release.bootstrap);
  EXPECT_EQ(pointer->published, release.published);

  // The bootstrap is the bundle under its installed name, modes and links kept.
  const fs::path zip = out / "download" / release.bootstrap.name.str();
  // The archive is stored twice, under its readable name for people and under its digest as a
  // blob, and the two must be the same bytes.
  EXPECT_EQ(read_file(zip), read_file(out / "blob" / release.bootstrap.sha256.to_string()));
  EXPECT_EQ(*Digest::of_file(zip), release.bootstrap.sha256);
  EXPECT_EQ(size_of(zip), release.bootstrap.size);
  auto entries = unzip(zip);
  ASSERT_TRUE(entries.contains("Hollowmere.app/Contents/MacOS/hollowmere-launcher"));
  // archive_entry_mode gives the file type together with the permission bits, so the expected
  // value needs S_IFREG here and S_IFLNK for the link below.
  EXPECT_EQ(entries["Hollowmere.app/Contents/MacOS/hollowmere-launcher"],
            std::pair(static_cast<unsigned>(S_IFREG | 0755), launcher));
  EXPECT_EQ(entries["Hollowmere.app/Contents/Current"],
            std::pair(static_cast<unsigned>(S_IFLNK | 0777), std::string("MacOS")));
  EXPECT_EQ(entries["Hollowmere.app/Contents/Info.plist"].second, "<plist/>");
}

// Publishing the same version with the same contents is allowed. It leaves correct blobs alone and
// replaces one whose contents no longer match its name.
TEST_F(Publish, PublishingAgainKeepsCorrectBlobsAndMendsWrongOnes) {
  auto first = publish(options());
  ASSERT_TRUE(first) << first.error().to_string();
  const fs::path zip = out / "download" / first->release.bootstrap.name.str();
  EXPECT_EQ(read_file(zip), read_file(out / "blob" / first->release.bootstrap.sha256.to_string()));

  auto again = publish(options());
  ASSERT_TRUE(again) << again.error().to_string();
  // The zip is made anew on each publish, so 0 also depends on zipping the same bundle to the same
  // bytes. Anything in the archive that varied from run to run would give it a new digest and a
  // new blob.
  EXPECT_EQ(again->blobs_written, 0u);
  EXPECT_EQ(again->release, first->release);  // same archive bytes, same time of publishing

  // Index 2 is Game/Data/c.pak in path order. No other file has its contents, so exactly one blob
  // is damaged.
  const fs::path damaged = out / "blob" / first->release.files[2].sha256.to_string();
  write_file(damaged, "not what it should be");
  auto mended = publish(options());
  ASSERT_TRUE(mended) << mended.error().to_string();
  // Only the damaged blob is written; the other six are found correct and kept.
  EXPECT_EQ(mended->blobs_written, 1u);
  EXPECT_EQ(read_file(damaged), "other contents");
}

// Publishes a version, changes both the build and the bundle, and expects the same version to be
// refused with the origin untouched, then the next version to go through.
TEST_F(Publish, APublishedVersionNeverChanges) {
  ASSERT_TRUE(publish(options()));
  const std::string pointer_before = read_file(pointer_path());
  const std::string manifest = (out / "release/macos-arm64/2026.09.18.1.json").native();

  // Taken after the first publish and compared after the refused one. New blobs or a new download
  // written before the manifest was checked would show up in it.
  const auto origin_before = hm_testing::snapshot(out);

  write_file(build / "Game/Data/c.pak", "changed contents");
  write_file(app / "Contents/Info.plist", "<plist>changed</plist>");  // another bootstrap too
  auto changed = publish(options());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().to_string(),
            manifest +
                " is published already with other contents, and a published release never changes");
  EXPECT_EQ(read_file(pointer_path()), pointer_before);
  // Nothing anyone can fetch changed: not the download, not a blob, and no temporary is left.
  EXPECT_EQ(hm_testing::snapshot(out), origin_before);

  // The build is still the changed one and only the version differs, so the refusal belongs to the
  // version and the refused publish left nothing behind that blocks the next.
  auto next = publish(options("2026.09.18.2"));
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(hm_wire::ChannelPointer::from_json(read_file(pointer_path()))->version.to_string(),
            "2026.09.18.2");
}

// A build a release cannot be made of fails before anything is written to the origin.
TEST_F(Publish, ABuildThatCannotBeReleasedIsRefusedNamingThePath) {
  // `arrange` changes the trees on disk and `adjust` changes the options. Either may be left
  // empty, which the loop tests before calling, since calling an empty std::function throws.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<void(Options&)> adjust;
    std::string error;
  };
  // The expected messages are put together while the table is built, before any case has run, so
  // they can use paths but nothing that an `arrange` step produces.
  const std::string b = build.native();
  const std::vector<Case> cases = {
      {"a symbolic link",
       [&] { must(files().make_link("hollowmere", build / "Game/link")); },
       {},
       b + "/Game/link is a symbolic link, and a release holds only regular files"},
      {"a pipe",
       [&] { ASSERT_EQ(::mkfifo((build / "Game/pipe").c_str(), 0644), 0); },
       {},
       b + "/Game/pipe is not a regular file, and a release holds only regular files"},
      {"a name no manifest can hold",
       [&] { write_file(build / "Game/a:b", "x"); },
       {},
       b + "/Game/a:b cannot be named in a manifest: \"Game/a:b\" is no path inside the install: "
           "it holds a colon, which names a drive or a stream on Windows"},
      {"a path the launcher keeps",
       [&] { write_file(build / "logs/old.log", "x"); },
       {},
       b + "/logs/old.log would be installed at logs/old.log, which the launcher keeps for itself"},
      {"the install record's name",
       [&] { write_file(build / "install.json", "{}"); },
       {},
       b + "/install.json would be installed at install.json, which the launcher keeps for "
           "itself"},
      {"the install record's name in another case",
       [&] { write_file(build / "Install.json", "{}"); },
       {},
       b + "/Install.json would be installed at Install.json, which the launcher keeps for "
           "itself"},
      {"names that differ only by case",
       [&] {
         // SetUp has already made a.pak, so only A.pak is a new name. The message names A.pak
         // first because "A" (0x41) sorts before "a" (0x61).
         write_file(build / "Game/Data/A.pak", "x");
         write_file(build / "Game/Data/a.pak", "y");
       },
       {},
       b + "/Game/Data/A.pak and " + b +
           "/Game/Data/a.pak would be one file on a disk that "
           "ignores case and Unicode normalisation, as macOS's does"},
      {"names that differ only by normalisation",
       [&] {
         // Written first but named second in the message, which follows the order of the paths'
         // bytes: after "caf" the decomposed spelling has "e" (0x65) and the precomposed one 0xC3.
         write_file(build / "caf\xC3\xA9", "x");   // precomposed
         write_file(build / "cafe\xCC\x81", "y");  // decomposed
       },
       {},
       b + "/cafe\xCC\x81 and " + b +
           "/caf\xC3\xA9 would be one file on a disk that ignores "
           "case and Unicode normalisation, as macOS's does"},
      {"a path too long to install",
       [&] {
         fs::path deep = build;
         // Four names of 200 bytes, each followed by a slash, and the final "x" make 4 * 201 + 1 =
         // 805 bytes. Each name stays under 255, so it is the limit of 767 on the path that is
         // met, and not the one on names.
         for (int i = 0; i < 4; ++i) deep /= std::string(200, 'd');
         write_file(deep / "x", "x");
       },
       {},
       [&] {
         // Builds the same path as text. It starts with a slash because it is appended straight to
         // the build folder's path.
         std::string at;
         for (int i = 0; i < 4; ++i) at += "/" + std::string(200, 'd');
         return b + at +
                "/x would be installed at a path 805 bytes long, and a release's paths "
                "may be at most 767 so that they fit under any data root";
       }()},
      {"a game that is not among the files",
       {},
       [](Options& o) { o.game = *hm_wire::RelativePath::parse("Game/Hollowmere"); },
       "the macos-arm64 release 2026.09.18.1: the game is Game/Hollowmere and no file of the "
       "release is at that path"},
      {"an origin inside the build",
       {},
       [&](Options& o) { o.out = build / "origin"; },
       b + "/origin lies inside " + b + ", so the release would hold itself"},
      {"an origin inside the build through a link",
       [&] { must(files().make_link(build, dir / "build-link")); },
       [&](Options& o) { o.out = dir / "build-link/deeper/../origin"; },
       (dir / "build-link/deeper/../origin").native() + " lies inside " + b +
           ", so the release would hold itself"},
      {"a bundle without the launcher",
       [&] { must(files().remove_file(app / "Contents/MacOS/hollowmere-launcher")); },
       {},
       app.native() + " is no launcher bundle: it has no executable file at "
                      "Contents/MacOS/hollowmere-launcher"},
  };
  // Each case starts from fresh trees, as what one case adds or removes would otherwise decide the
  // outcome of the next. The temporary directory itself lasts for the whole loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    must(files().remove_tree(build));
    must(files().remove_tree(app));
    // Has to come before `arrange`, which adds to the trees or takes away from them.
    SetUp();
    if (c.arrange) c.arrange();
    Options o = options();
    if (c.adjust) c.adjust(o);

    auto published = publish(o);

    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().to_string(), c.error);
    // Asks for the origin of the adjusted options, since some cases move it. Only "not found"
    // counts; another error from status would not show that nothing was written.
    const auto origin = files().status(o.out);
    EXPECT_TRUE(!origin && hm_platform::is_not_found(origin.error()));
  }
}

// Fails one kind of call at one path with `code`; every other call goes to the disk.
class FailingFiles : public hm_platform::ForwardingFileService {
 public:
  // The kinds of call that can be made to fail. The first three are matched by path; a write knows
  // only its handle, so for `write` the handle is noted when the path is opened.
  enum class Call { status, list, resolve, write };
  FailingFiles(Call call, fs::path path, int code)
      : ForwardingFileService(hm_platform::system_files()),
        call_(call),
        path_(std::move(path)),
        code_(code) {}

  // Paths are compared as spelled, without looking at the disk, so a case must give the path in
  // the very form the tool uses.
  hm_core::Result<hm_platform::Status> status(const fs::path& path) override {
    if (call_ == Call::status && path == path_) return hm_core::fail(hm_core::system_error(code_));
    return ForwardingFileService::status(path);
  }
  hm_core::Result<fs::path> resolve(const fs::path& path) override {
    if (call_ == Call::resolve && path == path_) return hm_core::fail(hm_core::system_error(code_));
    return ForwardingFileService::resolve(path);
  }
  hm_core::Result<std::vector<hm_platform::FolderEntry>> list(const fs::path& folder) override {
    if (call_ == Call::list && folder == path_) return hm_core::fail(hm_core::system_error(code_));
    return ForwardingFileService::list(folder);
  }
  hm_core::Result<hm_platform::File> open(const fs::path& path,
                                          hm_platform::OpenMode mode) override {
    // The file really is opened, and it is the writing that fails, as on a disk that fills up
    // after a file is created.
    auto file = ForwardingFileService::open(path, mode);
    if (file && call_ == Call::write && path == path_) failing_ = file->handle();
    return file;
  }
  hm_core::Result<void> write(int handle, std::string_view bytes) override {
    if (handle == failing_) return hm_core::fail(hm_core::system_error(code_));
    return ForwardingFileService::write(handle, bytes);
  }
  hm_core::Result<void> close(int handle) override {
    // Forgotten before the real close: once that has returned, another thread could be given the
    // same number, and its writes would fail in place of this file's.
    if (handle == failing_) failing_ = -1;  // the number may be given to another file next
    return ForwardingFileService::close(handle);
  }

 private:
  Call call_;
  fs::path path_;
  int code_;
  // Atomic because publish works on several threads, which may open, write and close files at the
  // same time. It starts at -1, which is no open file's handle.
  std::atomic<int> failing_{-1};
};

// Whatever the tool reads or writes goes through the file service, and a failure there stops it
// with the path and the reason, never a wrong figure or a skipped check; the channel is not moved.
TEST_F(Publish, AFailureToReadOrWriteStopsItNamingThePath) {
  using Call = FailingFiles::Call;
  const std::string b = build.native();
  // The bootstrap archive is zipped into a scratch file of the process's own.
  const auto temporary = hm_platform::environment("TMPDIR");
  // Must match the scratch name the tool makes from the process id and the archive's name, or the
  // write case would fail no call at all. An empty TMPDIR counts as unset, and both fall back to
  // /tmp.
  const fs::path part = fs::path(temporary && !temporary->empty() ? *temporary : "/tmp") /
                        ("hollowmere-publish-" + std::to_string(hm_platform::process_id()) +
                         "-Hollowmere-2026.09.18.1-macos-arm64.zip");
  // A failure while zipping is reported with this in front of the step that failed, so the two
  // cases about the bundle share it.
  const std::string zipping = "zipping " + app.native() + " into " + part.native() + ": ";
  const struct {
    const char* name;
    Call call;
    fs::path path;
    int code;
    std::string error;
  } cases[] = {
      {"the size of a build file", Call::status, build / "Game/Data/c.pak", EIO,
       "reading " + b + "/Game/Data/c.pak: Input/output error"},
      {"a folder of the build", Call::list, build / "Game/Data", EACCES,
       "listing " + b + "/Game/Data: Permission denied"},
      {"where the build really is", Call::resolve, build, EACCES,
       "reading " + b + ": Permission denied"},
      {"a folder of the launcher bundle", Call::list, app / "Contents", EACCES,
       zipping + "listing " + app.native() + "/Contents: Permission denied"},
      {"the bootstrap archive on a full disk", Call::write, part, ENOSPC,
       zipping + "writing " + part.native() + ": No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may get as far as writing blobs before it stops, and those must not be taken for the
    // next case's.
    must(files().remove_tree(out));
    FailingFiles failing(c.call, c.path, c.code);
    // The failing service is in place only while this lambda runs, so that the checks below read
    // the origin from the real disk. `failing` is declared outside it and so outlives `scoped`.
    const auto published = [&] {
      hm_platform::ScopedFileService scoped(failing);
      return publish(options());
    }();
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().to_string(), c.error);
    if (!files().status(out)) continue;  // stopped before the origin was made
    for (const auto& name : names_under(out)) {
      // Blobs may remain from a publish that stopped part way, but there must be neither a channel
      // folder nor a temporary.
      EXPECT_FALSE(name.starts_with("channel") || name.ends_with(".part")) << name;
    }
  }
}

// The limits at their edges. A name over 255 bytes cannot be made on the disks these tests run
// on, so the paths are given as a build would list them.
// A large file's chunks are cut on a thread of its own beside its whole hash, from its eighth
// MiB on, the pieces passing through a few buffers: the digest and the chunks must be those of
// the bytes, whatever the size, around the switch and past the buffers' turn.
TEST(HashingAFile, GivesTheDigestAndChunksOfItsBytesWhateverItsSize) {
  TempDir dir;
  constexpr std::size_t kMiB = 1 << 20;
  struct Case {
    std::size_t size;
    std::uint64_t at_most;  // Store::hash stops once past it
  };
  // The sizes are nothing, less than a piece, one byte either side of the 8 MiB switch and the
  // switch itself, and 13 MiB and a bit, which runs well past it. The last case takes that size
  // again with a limit that also lies past the switch.
  for (const Case& c :
       {Case{0, Store::kWhole}, Case{100, Store::kWhole}, Case{8 * kMiB - 1, Store::kWhole},
        Case{8 * kMiB, Store::kWhole}, Case{8 * kMiB + 1, Store::kWhole},
        Case{13 * kMiB + 777, Store::kWhole}, Case{13 * kMiB + 777, 10 * kMiB + 5}}) {
    // The second argument varies with the size, 607, 608 and 609 around 8 MiB, while the same size
    // gives the same number on each run.
    const std::string bytes = hm_testing::bytes_of(c.size, static_cast<unsigned>(c.size % 1000));
    write_file(dir / "blob/file", bytes);
    // With a limit, hashing covers one byte more than it, enough to tell that the file is too
    // long: at 10 MiB + 5 that is 10,485,766 bytes of 13,632,265. substr stops at the end of the
    // string when fewer are left.
    const std::string_view read = std::string_view(bytes).substr(0, c.at_most + 1);
    hm_wire::Sha256 sha;
    sha.update(read);
    hm_wire::Chunking expected(kIndexing.chunker);
    // Fed in a single call, while the code under test feeds it piece by piece. Equal chunks show
    // that the cuts do not depend on where the pieces end.
    expected.update(read);
    const auto expected_chunks = expected.finish();

    hm_wire::Chunking chunking(kIndexing.chunker);
    std::uint64_t reported = 0;
    std::optional<Content> content;
    if (c.at_most == Store::kWhole) {
      // The callback is given the bytes done since its last call and not a running total, so the
      // sum of its arguments must come to the file's size.
      auto hashed = hash_file(
          dir / "blob/file", [&](std::uint64_t n) { reported += n; }, &chunking);
      ASSERT_TRUE(hashed) << hashed.error().to_string();
      content = *hashed;
      EXPECT_EQ(reported, c.size) << c.size;
    } else {
      // The limit belongs to the store's own hash, so this case goes through a store rooted at
      // `dir`, where "blob/file" is the object's name.
      auto hashed = folder_store(dir.path())->hash("blob/file", c.at_most, &chunking);
      ASSERT_TRUE(hashed) << hashed.error().to_string();
      content = *hashed;
    }
    ASSERT_TRUE(content) << c.size;
    EXPECT_EQ(content->digest, sha.finish()) << c.size;
    EXPECT_EQ(content->size, read.size()) << c.size;
    EXPECT_TRUE(chunking.finish() == expected_chunks) << c.size;  // thousands of entries
  }
}

// Calls `check_installable` directly with made-up paths. Nothing is read from disk, so the build
// folder need not exist and names can be longer than a disk would take.
TEST(InstallableNames, AreRefusedPastTheTargetsLimitsNamingTheFile) {
  const fs::path build = "/builds/hollowmere";
  // The paths must parse, even the one with a name of 256 bytes, so the length limits tested here
  // are the check's and not the path type's.
  const auto path = [](std::string text) { return *hm_wire::RelativePath::parse(text); };
  const std::string name_255(255, 'n');
  const std::string name_256(256, 'n');
  // 767 bytes in all: three components of 255 and two slashes.
  const std::string longest = name_255 + "/" + name_255 + "/" + name_255;
  // 768 bytes, no name over 255.
  const std::string too_long = name_255 + "/" + name_255 + "/" + std::string(254, 'n') + "/x";
  // The pairs sit one byte apart: 3 * 255 + 2 = 767 is accepted, and 255 + 1 + 255 + 1 + 254 + 2 =
  // 768 is refused. In the last case the message names the files in the order given, without
  // sorting them.
  const struct {
    const char* name;
    std::vector<hm_wire::RelativePath> paths;
    std::string error;  // empty: accepted
  } cases[] = {
      {"a name of 255 bytes, a path of 767", {path("Game/" + name_255), path(longest)}, ""},
      {"a name of 256 bytes",
       {path("Game/" + name_256 + "/levels.pak")},
       "/builds/hollowmere/Game/" + name_256 +
           "/levels.pak has a name of 256 bytes, and no disk it installs on takes one longer "
           "than 255"},
      {"a name of 256 bytes at the end",
       {path(name_256)},
       "/builds/hollowmere/" + name_256 +
           " has a name of 256 bytes, and no disk it installs on takes one longer than 255"},
      {"a path of 768 bytes",
       {path(too_long)},
       "/builds/hollowmere/" + too_long +
           " would be installed at a path 768 bytes long, and a release's paths may be at most "
           "767 so that they fit under any data root"},
      {"two spellings of one name",
       {path("Game/Levels.pak"), path("Game/LEVELS.PAK")},
       "/builds/hollowmere/Game/Levels.pak and /builds/hollowmere/Game/LEVELS.PAK would be one "
       "file on a disk that ignores case and Unicode normalisation, as macOS's does"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_installable(build, c.paths);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().to_string(), c.error);
    }
  }
}

TEST_F(Publish, WarnsOfExecutablesAndOfAChannelMovedBack) {
  // The game is made executable as well and must bring no warning, because the launcher makes that
  // one file runnable itself.
  must(files().set_mode(build / "Game/hollowmere", 0755));
  write_file(build / "Game/tool", "#!/bin/sh\n");
  must(files().set_mode(build / "Game/tool", 0755));
  {
    // Lives only for the first publish, so its warning is not among the records of the second.
    // ElementsAre asks for exactly the records listed, so one warning more would fail too.
    LogCapture log;
    ASSERT_TRUE(publish(options("2026.09.18.2")));
    EXPECT_THAT(
        log.records(),
        ElementsAre(LogRecord{Level::warn, "hm_publish",
                              build.native() + "/Game/tool is executable, but a release carries no "
                                               "file modes: it is installed not runnable, and only "
                                               "the game is made runnable"}));
  }
  // Without this the second publish would warn of the tool again, next to the warning about the
  // channel.
  must(files().remove_file(build / "Game/tool"));
  LogCapture log;
  // Moving a channel back to an older version succeeds and only warns.
  auto older = publish(options("2026.09.18.1"));
  ASSERT_TRUE(older) << older.error().to_string();
  EXPECT_THAT(log.records(),
              ElementsAre(LogRecord{Level::warn, "hm_publish",
                                    "the test channel pointed at 2026.09.18.2 and now points at "
                                    "the older 2026.09.18.1"}));
}

// An option's value may itself look like a request for help. In "--commit --help" the second word
// is the commit, so the search has to step over values as the parser does.
TEST(PublishArguments, HelpIsAskedForOnlyWhereAnOptionIsExpected) {
  const std::vector<std::pair<std::vector<std::string_view>, bool>> cases = {
      {{"--help"}, true},
      {{"--build", "b", "-h"}, true},
      {{"--commit", "--help", "--build", "b"}, false},
      {{"--build", "--help"}, false},
      {{"--commit=--help"}, false},
  };
  for (const auto& [arguments, help] : cases) {
    EXPECT_EQ(asks_for_help(arguments), help) << arguments.size();
  }
  // The parser must agree with the search above, or a commit named "--help" would get past one and
  // fail in the other.
  auto parsed = parse_arguments(std::vector<std::string_view>{"--build", "b", "--game", "g",
                                                              "--version", "2026.09.18.1", "--out",
                                                              "o", "--commit", "--help"});
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->commit, "--help");
  for (const char* text : {"stable, test", "macos-arm64", "windows-x64", "Exit status: 0"}) {
    EXPECT_THAT(usage(), ::testing::HasSubstr(text));
  }
}

TEST(PublishArguments, AreReadOrRefusedByName) {
  // Takes a vector by value so that the calls below can pass a plain braced list.
  auto parse = [](std::vector<std::string_view> arguments) { return parse_arguments(arguments); };
  // Mixes the two ways to give a value, "--name value" and "--name=value".
  auto full = parse({"--build", "b", "--game", "Game/hollowmere", "--version=2026.09.18.1", "--out",
                     "o", "--channel", "test", "--platform", "windows-x64", "--launcher", "L.app",
                     "--commit", "abc"});
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->build, "b");
  EXPECT_EQ(full->game.str(), "Game/hollowmere");
  EXPECT_EQ(full->version.to_string(), "2026.09.18.1");
  EXPECT_EQ(full->out, "o");
  EXPECT_EQ(full->channel, hm_wire::Channel::Test);
  EXPECT_EQ(full->platform, hm_core::Platform::WindowsX64);
  EXPECT_EQ(full->launcher, fs::path("L.app"));
  EXPECT_EQ(full->commit, "abc");

  // Only what must be given; the other members have to come out as the defaults of `Options`.
  auto least = parse({"--build", "b", "--game", "g", "--version", "2026.09.18.1", "--out", "o"});
  ASSERT_TRUE(least) << least.error().to_string();
  EXPECT_EQ(least->channel, hm_wire::Channel::Stable);
  EXPECT_EQ(least->platform, hm_core::build_platform());
  EXPECT_EQ(least->launcher, std::nullopt);

  // Some of these lack required options as well. The expected text fixes which complaint wins: an
  // unknown option, a missing value or a repeated option is named before anything that was left
  // out. "--build a" and "--build=b" count as the same option given twice.
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> refused = {
      {{"--build", "b", "--game", "g", "--version", "2026.09.18.1"},
       "--out or --to is missing: name the origin folder or the s3:// bucket"},
      {{"--build", "b", "--bogus", "x"}, "\"--bogus\" is not an option of hollowmere-publish"},
      {{"--build"}, "--build needs a value"},
      {{"--build", "a", "--build=b"}, "--build is given twice"},
      {{"--build", "b", "--game", "g", "--version", "2026.9.18.1", "--out", "o"},
       "--version: \"2026.9.18.1\" names no month: \"9\" is not 2 digits"},
      {{"--build", "b", "--game", "/g", "--version", "2026.09.18.1", "--out", "o"},
       "--game: \"/g\" is no path inside the install: it is absolute"},
      {{"--build", "b", "--game", "g", "--version", "2026.09.18.1", "--out", "o", "--channel",
        "beta"},
       "--channel: \"beta\" is no channel: they are stable and test"},
  };
  for (const auto& [arguments, error] : refused) {
    auto parsed = parse(arguments);
    ASSERT_FALSE(parsed) << error;
    EXPECT_EQ(parsed.error().to_string(), error);
  }
}

}  // namespace
}  // namespace hm_publish
