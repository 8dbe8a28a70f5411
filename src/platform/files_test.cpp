#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "support/file_flag.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/varied_bytes.hpp"

namespace hm_platform {
namespace {

namespace fs = std::filesystem;
using hm_core::Result;
using hm_testing::read_file;
using hm_testing::TempDir;
using hm_testing::write_file;

// Unwraps a result that should have succeeded. The error is read only when the check fails, since
// the streamed message is evaluated only then. A `Result<void>` has no value to move out, hence
// the compile-time branch.
template <class T>
T must(hm_core::Result<T> result) {
  EXPECT_TRUE(result.has_value()) << result.error().to_string();
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
std::uint32_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Files, WholeFilesRoundTripAndAppendKeepsWhatWasThere) {
  TempDir dir;
  auto& service = files();
  const std::string big(300'000, 'x');  // past the first guess of a file whose length is unknown
  // Zero bytes, a few, and many, each written over the one before: an empty file must read back as
  // an empty string and not as a failure.
  for (const std::string& bytes : {std::string(), std::string("one line\n"), big}) {
    must(service.write_file(dir / "file", bytes, Durability::synced));
    EXPECT_EQ(must(service.read_file(dir / "file")), bytes);
  }
  must(service.write_file(dir / "log", "first\n"));
  auto file = must(service.open(dir / "log", OpenMode::append));
  must(file.write("second\n"));
  // Closed by hand because `close` returns a result, which a destructor has no way to hand back.
  must(file.close());
  EXPECT_EQ(read_file(dir / "log"), "first\nsecond\n");
  must(service.write_file(dir / "log", "short"));  // create truncates
  // Five bytes over thirteen: without truncation the tail would survive and this would read
  // "short\nsecond\n".
  EXPECT_EQ(read_file(dir / "log"), "short");
}

// A part of a file read again at its offset, as a retried upload does, while the file's own
// position goes on where it was.
TEST(Files, ReadingAtAnOffsetLeavesThePositionAsItWas) {
  TempDir dir;
  must(files().write_file(dir / "file", "0123456789"));
  auto file = must(files().open(dir / "file", OpenMode::read));
  std::array<char, 4> buffer{};
  EXPECT_EQ(must(file.read(buffer)), 4u);
  // Three of the ten bytes lie at or after offset 7, so a four-byte buffer is filled only in part.
  // The count says how much of it is valid, which is why the next check looks at three bytes
  // alone.
  EXPECT_EQ(must(file.read_at(buffer, 7)), 3u);
  EXPECT_EQ(std::string(buffer.data(), 3), "789");
  EXPECT_EQ(must(file.read_at(buffer, 10)), 0u);  // at the end
  EXPECT_EQ(must(file.read_at(buffer, 99)), 0u);  // past it
  // The first read left the position at 4. Had any of the three `read_at` calls moved it, this
  // would not give "4567".
  EXPECT_EQ(must(file.read(buffer)), 4u);
  EXPECT_EQ(std::string(buffer.data(), 4), "4567");
}

// Each failure reads as the system's reason alone, and its code tells "not found" and
// "unsupported" apart from every other failure.
TEST(Files, FailuresAreTheSystemsReasonWithTheirCode) {
  TempDir dir;
  write_file(dir / "plain", "x");
  write_file(dir / "full" / "inside", "x");
  auto& service = files();
  struct Case {
    std::string what;
    std::function<hm_core::Result<void>()> call;
    std::string text;
    bool not_found;
  };
  const auto drop = [](auto result) -> hm_core::Result<void> {
    if (!result) return hm_core::fail(std::move(result.error()));
    return {};
  };
  const Case cases[] = {
      {"reading a missing file", [&] { return drop(service.read_file(dir / "missing")); },
       "No such file or directory", true},
      {"reading a folder", [&] { return drop(service.read_file(dir.path())); }, "Is a directory",
       false},
      {"appending to a folder", [&] { return drop(service.open(dir.path(), OpenMode::append)); },
       "Is a directory", false},
      {"creating in a missing folder",
       [&] { return service.write_file(dir / "missing" / "file", "x"); },
       "No such file or directory", true},
      {"making folders under a file", [&] { return service.make_folders(dir / "plain" / "a"); },
       "Not a directory", false},
      {"making a folder where a file is", [&] { return drop(service.make_folder(dir / "plain")); },
       "Not a directory", false},
      {"removing a full folder", [&] { return service.remove_folder(dir / "full"); },
       "Directory not empty", false},
      {"removing a folder as a file", [&] { return drop(service.remove_file(dir / "full")); },
       "Is a directory", false},
      {"status of a missing path", [&] { return drop(service.status(dir / "missing")); },
       "No such file or directory", true},
      {"renaming a missing file", [&] { return service.rename(dir / "missing", dir / "b"); },
       "No such file or directory", true},
      {"exchanging with a missing name",
       [&] { return service.exchange(dir / "plain", dir / "missing"); },
       "No such file or directory", true},
      {"copying a missing file", [&] { return service.copy_file(dir / "missing", dir / "b"); },
       "No such file or directory", true},
  };
  for (const auto& c : cases) {
    const auto result = c.call();
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().to_string(), c.text) << c.what;
    EXPECT_EQ(is_not_found(result.error().context("doing it")), c.not_found) << c.what;
    EXPECT_FALSE(is_unsupported(result.error())) << c.what;
  }
}

// A socket bound at `path`, open for as long as the value lives.
class BoundSocket {
 public:
  explicit BoundSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.native().size(), sizeof address.sun_path) << path;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
  }
  ~BoundSocket() { ::close(fd_); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

 private:
  int fd_;
};

// Only a regular file is opened: a named pipe (with or without a reader at its other end), a
// socket or a device at the name, or behind a link there, is refused at once in every mode, and
// left as it was. A regular file, through a link too, opens as before and blocks as files do.
TEST(Files, OnlyARegularFileIsOpenedAndNothingElseIsWaitedFor) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo((dir / "read pipe").c_str(), 0666), 0);
  // Something reading the second pipe, so that opening it for writing would succeed.
  const int reader = ::open((dir / "read pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  const BoundSocket socket(dir / "socket");
  fs::create_symlink(dir / "pipe", dir / "link to a pipe");
  fs::create_symlink("/dev/null", dir / "link to the null device");
  write_file(dir / "file", "contents");
  fs::create_symlink(dir / "file", dir / "link to a file");

  for (const OpenMode mode : {OpenMode::read, OpenMode::create, OpenMode::append}) {
    const int m = static_cast<int>(mode);
    for (const char* name :
         {"pipe", "read pipe", "socket", "link to a pipe", "link to the null device"}) {
      auto file = files().open(dir / name, mode);
      ASSERT_FALSE(file.has_value()) << name << " in mode " << m;
      EXPECT_EQ(file.error().to_string(), "not a regular file") << name << " in mode " << m;
      EXPECT_FALSE(is_not_found(file.error())) << name;
    }
    auto file = files().open(dir / "link to a file", mode);
    ASSERT_TRUE(file.has_value()) << file.error().to_string();
    const int status = ::fcntl(file->handle(), F_GETFL);
    EXPECT_EQ(status & O_NONBLOCK, 0) << "mode " << m;
    if (mode != OpenMode::read) must(file->write("contents"));
  }
  // Nothing was written into the pipe, and each special file is still what it was.
  std::array<char, 16> buffer{};
  EXPECT_EQ(::read(reader, buffer.data(), buffer.size()), 0);
  ::close(reader);
  for (const char* name : {"pipe", "read pipe"}) EXPECT_TRUE(fs::is_fifo(dir / name)) << name;
  EXPECT_TRUE(fs::is_socket(dir / "socket"));
  EXPECT_TRUE(fs::is_symlink(dir / "link to the null device"));
  EXPECT_EQ(read_file(dir / "file"), "contentscontents");  // created, then appended to
  // The calls composed on open say the same.
  auto whole = files().read_file(dir / "pipe");
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().to_string(), "not a regular file");
  auto written = files().write_file(dir / "link to a pipe", "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().to_string(), "not a regular file");
}

TEST(Files, UnsupportedIsTheCodesASwapAnswersWhereItCannotSwap) {
  // ENOTSUP and EOPNOTSUPP are one number on Linux, so the map keeps a single entry for the two;
  // both say true, so it does not matter which is dropped. EXDEV stays an ordinary failure, and so
  // does a code of 0.
  const std::map<int, bool> cases = {{EINVAL, true},  {ENOTSUP, true}, {EOPNOTSUPP, true},
                                     {ENOSYS, true},  {ENOENT, false}, {EXDEV, false},
                                     {EACCES, false}, {0, false}};
  for (const auto& [code, unsupported] : cases) {
    EXPECT_EQ(is_unsupported(hm_core::system_error("exchanging", code)), unsupported) << code;
  }
  EXPECT_FALSE(is_unsupported(hm_core::Error("a plain failure")));
  EXPECT_FALSE(is_not_found(hm_core::Error("No such file or directory")));  // text is not enough
}

TEST(Files, ExchangeSwapsTwoNamesInOneStep) {
  TempDir dir;
  write_file(dir / "a", "first");
  write_file(dir / "b" / "inside", "second");
  // One name is a file and the other a folder with something in it. A plain rename refuses to put
  // a file over a folder, so only a true exchange passes.
  must(files().exchange(dir / "a", dir / "b"));
  EXPECT_EQ(read_file(dir / "b"), "first");
  EXPECT_EQ(read_file(dir / "a" / "inside"), "second");
}

TEST(Files, WhatIsAlreadyGoneOrAlreadyThereIsNoFailure) {
  TempDir dir;
  auto& service = files();
  // False means there was nothing to remove, and the tree's count of 0 says the same. Callers can
  // therefore clean up without checking first.
  EXPECT_FALSE(must(service.remove_file(dir / "missing")));
  EXPECT_EQ(must(service.remove_tree(dir / "missing")), 0u);
  EXPECT_TRUE(must(service.make_folder(dir / "made")));
  EXPECT_FALSE(must(service.make_folder(dir / "made")));
  fs::create_directory_symlink(dir / "made", dir / "linked");
  EXPECT_FALSE(must(service.make_folder(dir / "linked")));  // a link to a folder is a folder
  // The empty last part gives the path a trailing slash, which must not count as one more folder
  // to make.
  must(service.make_folders(dir / "made" / "a" / "b" / ""));
  // Goes through the link, so "c" lands in "made/a", a folder that the line above has already
  // made.
  must(service.make_folders(dir / "linked" / "a" / "c"));
  EXPECT_TRUE(fs::is_directory(dir / "made" / "a" / "c"));
}

TEST(Files, StatusSaysWhatIsThereWithAndWithoutFollowing) {
  TempDir dir;
  write_file(dir / "file", "12345");
  ::chmod((dir / "file").c_str(), 0750);
  // The target is relative, so it is looked up from the folder the link is in, not from the
  // working directory.
  fs::create_symlink("file", dir / "link");
  auto& service = files();
  const auto own = must(service.status(dir / "link"));
  EXPECT_EQ(own.kind, Kind::link);
  const auto followed = must(service.status_followed(dir / "link"));
  EXPECT_EQ(followed.kind, Kind::regular);
  // Five is the length of the file's contents. The link's own size would be 4, the length of its
  // target "file", so this also shows which of the two was measured.
  EXPECT_EQ(followed.size, 5u);
  EXPECT_EQ(followed.mode, 0750u);
  must(service.set_mode(dir / "file", 0604));
  EXPECT_EQ(mode_of(dir / "file"), 0604u);
  EXPECT_EQ(must(service.status(dir.path())).kind, Kind::folder);
}

// The flags that keep an entry as it is are told apart, on files and folders alike, and each
// answer is what the system then does: a locked entry cannot be replaced or removed (root
// included), an immutable folder takes no new name and an append-only one gives none up.
TEST(Files, LockedSaysWhichFlagKeepsAnEntryAsItIs) {
  TempDir dir;
  write_file(dir / "probe", "");
  {
    hm_testing::FileFlag probe(dir / "probe", 'i');
    if (!probe.on())
      GTEST_SKIP() << "this file system or user takes no chattr +i: " << probe.refusal();
  }
  const struct {
    const char* name;
    bool folder;
    char flag;  // 0: none
    Locked expected;
  } cases[] = {
      {"a plain file", false, 0, Locked::no},
      {"an immutable file", false, 'i', Locked::immutable},
      {"an append-only file", false, 'a', Locked::append_only},
      {"a plain folder", true, 0, Locked::no},
      {"an immutable folder", true, 'i', Locked::immutable},
      {"an append-only folder", true, 'a', Locked::append_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path entry = dir / c.name;
    if (c.folder) {
      write_file(entry / "inside", "inside");
    } else {
      write_file(entry, "bytes");
    }
    write_file(dir / "new", "new");
    std::optional<hm_testing::FileFlag> flag;
    if (c.flag != 0) flag.emplace(entry, c.flag);
    EXPECT_EQ(must(files().locked(entry)), c.expected);

    const auto replaced = files().rename(dir / "new", c.folder ? entry / "inside" : entry);
    EXPECT_EQ(replaced.has_value(), c.expected == Locked::no);
    if (!replaced) {
      EXPECT_EQ(replaced.error().system_code(), EPERM);
    }
    if (c.folder) {
      write_file(dir / "new", "new");
      EXPECT_EQ(files().rename(dir / "new", entry / "added").has_value(),
                c.expected != Locked::immutable);
    }
  }
}

// A link is asked about itself, never what it points to; a pipe is answered without waiting
// for a writer; a missing entry fails as missing; a file system that keeps no flags (procfs,
// which does not say so with the status, so its entries are opened to ask) answers no.
TEST(Files, LockedNeverFollowsALinkNorWaitsOnAPipe) {
  TempDir dir;
  write_file(dir / "target", "bytes");
  hm_testing::FileFlag flag(dir / "target", 'i');
  if (!flag.on()) GTEST_SKIP() << "this file system or user takes no chattr +i: " << flag.refusal();
  fs::create_symlink("target", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);

  EXPECT_EQ(must(files().locked(dir / "target")), Locked::immutable);
  EXPECT_EQ(must(files().locked(dir / "link")), Locked::no);
  EXPECT_EQ(must(files().locked(dir / "pipe")), Locked::no);
  EXPECT_EQ(must(files().locked("/proc/self/status")), Locked::no);
  EXPECT_EQ(must(files().locked("/proc/sys")), Locked::no);
  const auto missing = files().locked(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
  EXPECT_EQ(missing.error().to_string(), "No such file or directory");
}

// A link where a copy lands is replaced, never written through: it could point anywhere,
// such as at a file outside the install.
TEST(Files, CopyingNeverWritesThroughALink) {
  TempDir dir;
  write_file(dir / "source", "new bytes");
  write_file(dir / "outside", "keep me");
  // One link leads to a file that exists and one to nothing. Writing through the first would
  // change "outside"; writing through the second would create "nowhere". Both are checked below.
  fs::create_symlink(dir / "outside", dir / "target");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  auto& service = files();
  must(service.copy_file(dir / "source", dir / "target"));
  must(service.copy_file(dir / "source", dir / "dangling"));
  EXPECT_EQ(read_file(dir / "outside"), "keep me");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  for (const char* name : {"target", "dangling"}) {
    EXPECT_FALSE(fs::is_symlink(dir / name)) << name;
    EXPECT_EQ(read_file(dir / name), "new bytes") << name;
  }
}

// A bundle copied into a place that holds an older one: links stay links, modes stay, stale
// files are replaced, links in the way are replaced rather than followed.
TEST(Files, CopyTreeKeepsLinksAndModesAndNeverWritesThroughALink) {
  TempDir dir;
  const fs::path from = dir / "Hollowmere.app";
  write_file(from / "Contents" / "MacOS" / "hollowmere-launcher", "program");
  ::chmod((from / "Contents" / "MacOS" / "hollowmere-launcher").c_str(), 0755);
  write_file(from / "Contents" / "Resources" / "secret", "read by the owner");
  ::chmod((from / "Contents" / "Resources" / "secret").c_str(), 0600);
  // A relative target and an absolute one that leads nowhere: each must arrive as the same text,
  // neither resolved nor rewritten for the new place.
  fs::create_symlink("MacOS/hollowmere-launcher", from / "Contents" / "current");
  fs::create_symlink("/nowhere/at/all", from / "Contents" / "dangling");
  // A copy that made folders only on the way to a file would miss this one.
  fs::create_directories(from / "Contents" / "Empty");
  ::chmod((from / "Contents" / "Resources").c_str(), 0555);  // read-only, copied all the same

  const fs::path to = dir / "copy";
  write_file(dir / "outside", "keep me");
  write_file(to / "Contents" / "stale", "old");
  fs::create_directories(to / "Contents" / "MacOS");
  // The copy must replace this link with a real file. Following it would put "program" into
  // "outside".
  fs::create_symlink(dir / "outside", to / "Contents" / "MacOS" / "hollowmere-launcher");
  fs::create_directories(to / "Contents" / "current");  // a folder where a link belongs

  must(files().copy_tree(from, to));
  EXPECT_EQ(read_file(dir / "outside"), "keep me");
  const fs::path program = to / "Contents" / "MacOS" / "hollowmere-launcher";
  EXPECT_FALSE(fs::is_symlink(program));
  EXPECT_EQ(read_file(program), "program");
  EXPECT_EQ(mode_of(program), 0755u);
  EXPECT_EQ(mode_of(to / "Contents" / "Resources" / "secret"), 0600u);
  // A folder's mode has to be set after its contents are in: an ordinary user cannot create
  // "secret" in a folder that is already 0555. Deleting entries needs write permission too, so
  // both folders go back to 0755 at the end.
  EXPECT_EQ(mode_of(to / "Contents" / "Resources"), 0555u);
  EXPECT_EQ(fs::read_symlink(to / "Contents" / "current"), "MacOS/hollowmere-launcher");
  EXPECT_EQ(fs::read_symlink(to / "Contents" / "dangling"), "/nowhere/at/all");
  EXPECT_TRUE(fs::is_directory(to / "Contents" / "Empty"));
  EXPECT_EQ(read_file(to / "Contents" / "stale"), "old");  // merged, as ditto does
  ::chmod((from / "Contents" / "Resources").c_str(), 0755);
  ::chmod((to / "Contents" / "Resources").c_str(), 0755);
}

TEST(Files, CopyTreeNamesWhereItFailed) {
  TempDir dir;
  write_file(dir / "from" / "a", "x");
  write_file(dir / "to", "a file where the folder goes, inside a folder that cannot be made");
  // "to" is a regular file, so nothing can be made below it and the system answers ENOTDIR. The
  // message names the source being copied, not the destination.
  const auto copied = files().copy_tree(dir / "from", dir / "to" / "deeper");
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().to_string(), "copying " + (dir / "from").string() + ": Not a directory");
  EXPECT_EQ(copied.error().system_code(), ENOTDIR);
}

TEST(Files, RemoveTreeRemovesLinksNotWhatTheyPointTo) {
  TempDir dir;
  write_file(dir / "kept" / "file", "keep me");
  write_file(dir / "tree" / "a" / "b" / "file", "x");
  fs::create_directory_symlink(dir / "kept", dir / "tree" / "a" / "to-kept");
  // The five are "tree", "a", "b", "file" and the link "to-kept". The link counts as one entry and
  // what lies behind it is not counted.
  EXPECT_EQ(must(files().remove_tree(dir / "tree")), 5u);
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(read_file(dir / "kept" / "file"), "keep me");
}

TEST(Files, ListTreeNamesEveryEntryInPathOrderWithoutFollowingLinks) {
  TempDir dir;
  write_file(dir / "tree" / "b" / "c", "x");
  write_file(dir / "tree" / "a-file", "x");
  write_file(dir / "elsewhere" / "not listed", "x");
  must(files().make_link(dir / "elsewhere", dir / "tree" / "b" / "link"));
  std::vector<std::pair<std::string, Kind>> found;
  // `must` returns the list by value, so the loop keeps it alive until it ends.
  for (const auto& entry : must(list_tree(dir / "tree"))) {
    found.emplace_back(entry.path.lexically_relative(dir / "tree").string(), entry.kind);
  }
  // "b/c" was created before "a-file", so this is not the order of creation. The root is left out,
  // and "not listed" stays out because the link to its folder is reported and not entered.
  EXPECT_EQ(found, (std::vector<std::pair<std::string, Kind>>{{"a-file", Kind::regular},
                                                              {"b", Kind::folder},
                                                              {"b/c", Kind::regular},
                                                              {"b/link", Kind::link}}));

  // A missing root is an error here, whereas `remove_tree` takes one as nothing to do.
  const auto missing = list_tree(dir / "tree" / "gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            "listing " + (dir / "tree" / "gone").string() + ": No such file or directory");
}

// A test's stand-in: counts the calls that change the disk and fails renames on request.
class Watching : public ForwardingFileService {
 public:
  using ForwardingFileService::ForwardingFileService;
  // Sees writes made on an open `File` as well as those inside `write_file`, since both reach the
  // service by handle. Counting comes before forwarding, so a write that fails is counted too.
  hm_core::Result<void> write(int handle, std::string_view bytes) override {
    ++writes;
    return ForwardingFileService::write(handle, bytes);
  }
  hm_core::Result<void> rename(const fs::path& from, const fs::path& to) override {
    // Answers before the disk is touched, as if the two paths were on different file systems.
    if (fail_renames) return hm_core::fail(hm_core::system_error(EXDEV));
    return ForwardingFileService::rename(from, to);
  }
  hm_core::Result<bool> remove_file(const fs::path& path) override {
    ++removals;
    return ForwardingFileService::remove_file(path);
  }
  int writes = 0;
  int removals = 0;
  bool fail_renames = false;
};

TEST(Files, ResolvingFollowsLinksAndAPathAboutToBeMadeResolvesAsFarAsItIsThere) {
  TempDir dir;
  // The temporary folder's own path may pass through links, so the expected paths are built from
  // its resolved form.
  const fs::path real = must(files().resolve(dir.path()));
  fs::create_directories(dir / "data/game");
  fs::create_directory_symlink(dir / "data", dir / "link");
  write_file(dir / "data/file", "x");
  struct Case {
    fs::path given;
    fs::path weakly;
  };
  // In the second row "link" becomes "data", "new" does not exist, and the rest is settled by the
  // text alone: "deeper/.." cancels out, leaving "data/new/more".
  const Case cases[] = {
      {dir / "link/game", real / "data/game"},
      {dir / "link/new/deeper/../more", real / "data/new/more"},
      {dir / "link/file/under", real / "data/file/under"},  // nothing can be under a file
      {dir / "missing", real / "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(must(files().resolve_weakly(c.given)), c.weakly);
  }
  EXPECT_EQ(must(files().resolve(dir / "link/game")), real / "data/game");
  // The strict form needs the whole path to exist, so it fails where `resolve_weakly` would have
  // answered.
  auto missing = files().resolve(dir / "link/new");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
}

TEST(Files, CallsRelativeToAFolderNeverFollowALinkAtTheName) {
  TempDir dir;
  fs::create_directory(dir / "inside");
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "inside/away");
  // Kept for comparison, so the check below holds whatever umask the test runs under.
  const std::uint32_t elsewhere_mode = mode_of(dir / "elsewhere");
  auto folder = must(files().open_folder(dir / "inside"));

  auto through = files().open_folder_at(folder.handle(), "away", Follow::no);
  ASSERT_FALSE(through);
  EXPECT_EQ(must(files().status_at(folder.handle(), "away", Follow::no)).kind, Kind::link);
  EXPECT_EQ(must(files().status_at(folder.handle(), "away", Follow::yes)).kind, Kind::folder);
  // A link at a new file's name is refused, not written through.
  auto created = files().create_at(folder.handle(), "away", 0600);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().to_string(), "File exists");
  // The link already occupies the name, so the answer is false and not a failure, as with
  // `make_folder`.
  EXPECT_FALSE(must(files().make_folder_at(folder.handle(), "away", 0700)));
  auto moded = files().set_mode_at(folder.handle(), "away", 0500);
  ASSERT_FALSE(moded);
  EXPECT_EQ(mode_of(dir / "elsewhere"), elsewhere_mode);

  // What is made is made there, and its file takes the mode given.
  EXPECT_TRUE(must(files().make_folder_at(folder.handle(), "made", 0700)));
  auto made = must(files().open_folder_at(folder.handle(), "made", Follow::no));
  auto file = must(files().create_at(made.handle(), "file", 0600));
  must(file.write("bytes"));
  // A mode given at creation is cut down by the umask; setting it on the open file gives exactly
  // 0644, and needs no second lookup of the name.
  must(file.set_mode(0644));
  must(file.close());
  // The target comes first and is stored as given; the folder's handle only says where the link
  // itself goes.
  must(files().make_link_at("file", made.handle(), "link"));
  EXPECT_EQ(read_file(dir / "inside/made/file"), "bytes");
  EXPECT_EQ(mode_of(dir / "inside/made/file"), 0644u);
  EXPECT_EQ(fs::read_symlink(dir / "inside/made/link"), "file");
  EXPECT_TRUE(must(files().remove_file_at(made.handle(), "link")));
  EXPECT_FALSE(must(files().remove_file_at(made.handle(), "link")));
  EXPECT_TRUE(fs::is_directory(dir / "elsewhere"));
}

// Opening to read relative to a folder: a link at the name is refused with the code that says
// so, a FIFO opens without waiting for a writer, and what is open answers for itself (its kind,
// mode and owner) without its name being looked up again.
TEST(Files, AFileOpenedInAFolderAnswersForItselfAndNeverThroughALink) {
  TempDir dir;
  write_file(dir / "key", "secret");
  must(files().set_mode(dir / "key", 0600));
  fs::create_symlink("key", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto folder = must(files().open_folder(dir.path()));

  auto linked = files().open_at(folder.handle(), "link", Follow::no);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(is_a_link(linked.error()));
  EXPECT_FALSE(is_a_link(files().open_at(folder.handle(), "missing", Follow::no).error()));
  auto followed = must(files().open_at(folder.handle(), "link", Follow::yes));
  EXPECT_EQ(must(read_all(followed)), "secret");

  auto file = must(files().open_at(folder.handle(), "key", Follow::no));
  fs::rename(dir / "key", dir / "moved");
  write_file(dir / "key", "another file, world-readable");
  const Status status = must(file.status());
  EXPECT_EQ(status.kind, Kind::regular);
  EXPECT_EQ(status.mode, 0600u);
  EXPECT_EQ(status.size, 6u);
  EXPECT_EQ(status.owner, static_cast<std::uint32_t>(::geteuid()));
  EXPECT_EQ(must(read_all(file)), "secret");

  auto fifo = must(files().open_at(folder.handle(), "fifo", Follow::no));
  EXPECT_EQ(must(fifo.status()).kind, Kind::other);
  EXPECT_EQ(must(files().status_at(folder.handle(), ".", Follow::yes)).mode, 0700u);
}

// A mapping shows the file's bytes without reading them, an empty file maps to nothing, and a
// mapping made through a forwarding service is unmapped through it.
TEST(Files, AMappedFileShowsItsBytesUntilTheMappingGoes) {
  TempDir dir;
  const std::string bytes = std::string(70'000, 'm') + "end";
  write_file(dir / "file", bytes);
  write_file(dir / "empty", "");
  struct Unmapping : ForwardingFileService {
    using ForwardingFileService::ForwardingFileService;
    void unmap(const char* data, std::size_t size) override {
      unmapped += size;
      ForwardingFileService::unmap(data, size);
    }
    std::size_t unmapped = 0;
  } unmapping(system_files());
  const ScopedFileService scope(unmapping);
  {
    auto file = must(files().open(dir / "file", OpenMode::read));
    Mapping mapped = must(file.map());
    must(file.close());  // the mapping outlives the file
    EXPECT_EQ(mapped.bytes(), bytes);
    Mapping moved = std::move(mapped);
    EXPECT_TRUE(mapped.bytes().empty());
    EXPECT_EQ(moved.bytes().substr(70'000), "end");
    EXPECT_EQ(unmapping.unmapped, 0u);
  }
  EXPECT_EQ(unmapping.unmapped, bytes.size());
  auto empty = must(files().open(dir / "empty", OpenMode::read));
  EXPECT_TRUE(must(empty.map()).bytes().empty());
}

// ---- part files: writing at offsets, sizes, ranges cloned or copied -------------------------

// What `to` holds after `length` bytes of `from` at `in` were put at `out`.
std::string put(std::string to, const std::string& from, std::size_t in, std::size_t out,
                std::size_t length) {
  if (to.size() < out + length) to.resize(out + length, '\0');
  to.replace(out, length, from, in, length);
  return to;
}

TEST(PartFiles, AFileOpenedToUpdateIsKeptAndWrittenAtOffsets) {
  TempDir dir;
  const fs::path part = dir / "blob.part";
  {
    auto file = must(files().open(part, OpenMode::update));  // made when missing
    must(file.write_at("tail", 10));
    must(file.write_at("head", 0));
    EXPECT_EQ(must(file.size()), 14u);
  }
  EXPECT_EQ(read_file(part), std::string("head") + std::string(6, '\0') + "tail");
  {
    auto file = must(files().open(part, OpenMode::update));  // never truncated
    EXPECT_EQ(must(file.size()), 14u);
    std::array<char, 4> got{};
    EXPECT_EQ(must(file.read_at(got, 10)), 4u);
    EXPECT_EQ(std::string_view(got.data(), 4), "tail");
    must(file.set_size(6));
    must(file.write("HE"));  // the position is still the start: write_at never moved it
    must(file.set_size(8));
    must(file.close());
  }
  EXPECT_EQ(read_file(part), std::string("HEad") + std::string(4, '\0'));
}

TEST(PartFiles, ARangeIsPutAtItsOffsetWhereverTheOffsetsSitInABlock) {
  TempDir dir;
  // Past the 1 MiB a copy goes through at once, and far from whole blocks at either end.
  const std::string source = hm_testing::varied_bytes(3 * 1024 * 1024 + 5000, 1);
  const std::string before = hm_testing::varied_bytes(40'000, 2);
  struct Case {
    std::string name;
    std::size_t in, out, length;
  };
  const std::vector<Case> cases = {
      {"offsets alike within a block", 3 * 4096 + 100, 5 * 4096 + 100, 2 * 1024 * 1024 + 7000},
      {"offsets unlike", 4096, 4097, 1024 * 1024 + 1},
      {"inside one block", 10, 20, 100},
      {"the whole file, past the end of the one it goes to", 0, 0, source.size()},
      {"to the end of the source, leaving a gap", 1000, 100'000, source.size() - 1000},
      {"nothing", 500, 500, 0},
  };
  // A second file system where there is one: no copy in the kernel between the two, so the
  // bytes go through the buffer.
  std::vector<fs::path> sources = {dir / "source"};
  if (::access("/dev/shm", W_OK) == 0)
    sources.push_back("/dev/shm/hm-files-test-" + std::to_string(::getpid()));
  for (const auto& from_path : sources) {
    write_file(from_path, source);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " from " + from_path.native());
      write_file(dir / "part", before);
      auto from = must(files().open(from_path, OpenMode::read));
      auto to = must(files().open(dir / "part", OpenMode::update));
      const RangeCopy done = must(clone_range(from, c.in, to, c.out, c.length));
      must(to.close());
      EXPECT_EQ(done.cloned + done.copied, c.length);
      EXPECT_EQ(read_file(dir / "part"), put(before, source, c.in, c.out, c.length));
    }
    if (from_path != dir / "source") fs::remove(from_path);
  }
  // Within one file, to a place the range does not overlap.
  write_file(dir / "one", source);
  auto one = must(files().open(dir / "one", OpenMode::update));
  must(clone_range(one, 0, one, source.size(), 2 * 4096 + 3));
  must(one.close());
  EXPECT_EQ(read_file(dir / "one"), source + source.substr(0, 2 * 4096 + 3));
}

TEST(PartFiles, ARangePastTheEndOfItsSourceWritesNothing) {
  TempDir dir;
  write_file(dir / "source", "0123456789");
  write_file(dir / "part", "kept");
  auto from = must(files().open(dir / "source", OpenMode::read));
  auto to = must(files().open(dir / "part", OpenMode::update));
  for (const auto& [in, length] : {std::pair{0, 11}, std::pair{11, 0}, std::pair{4, 7}}) {
    const auto cloned = clone_range(from, in, to, 2, length);
    ASSERT_FALSE(cloned.has_value());
    EXPECT_EQ(cloned.error().to_string(),
              "the range runs past the end of the file it is taken from");
  }
  must(to.close());
  EXPECT_EQ(read_file(dir / "part"), "kept");
}

// A service swapped in sees the part-file calls of files it opened: a crash test steps on them.
TEST(PartFiles, AForwardingServiceSeesEveryPartFileCall) {
  TempDir dir;
  struct Counting : ForwardingFileService {
    using ForwardingFileService::ForwardingFileService;
    Result<void> write_at(int handle, std::string_view bytes, std::uint64_t offset) override {
      calls.push_back("write_at");
      return ForwardingFileService::write_at(handle, bytes, offset);
    }
    Result<void> set_size(int handle, std::uint64_t size) override {
      calls.push_back("set_size");
      return ForwardingFileService::set_size(handle, size);
    }
    Result<RangeCopy> clone_range(int from, std::uint64_t in, int to, std::uint64_t out,
                                  std::uint64_t length) override {
      calls.push_back("clone_range");
      return ForwardingFileService::clone_range(from, in, to, out, length);
    }
    std::vector<std::string> calls;
  } counting(system_files());
  write_file(dir / "source", "bytes");
  auto from = must(system_files().open(dir / "source", OpenMode::read));
  const ScopedFileService scope(counting);
  auto to = must(files().open(dir / "part", OpenMode::update));
  must(to.set_size(5));
  must(clone_range(from, 0, to, 0, 5));
  must(to.write_at("B", 0));
  must(to.close());
  EXPECT_EQ(counting.calls, (std::vector<std::string>{"set_size", "clone_range", "write_at"}));
  EXPECT_EQ(read_file(dir / "part"), "Bytes");
}

// An XFS file system with reflink, on a loop device over a sparse file in the test's folder,
// mounted for the fixture's lifetime; `reason` says why there is none.
class ReflinkVolume {
 public:
  explicit ReflinkVolume(const fs::path& dir) : image_(dir / "xfs.img"), mount_(dir / "xfs") {
    if (::geteuid() != 0) {
      reason_ = "mounting a loop device takes root";
      return;
    }
    const fs::path mkfs =
        fs::exists("/usr/sbin/mkfs.xfs") ? "/usr/sbin/mkfs.xfs" : "/sbin/mkfs.xfs";
    if (!fs::exists(mkfs)) {
      reason_ = "mkfs.xfs is not installed (xfsprogs, which scripts/setup installs)";
      return;
    }
    {
      auto image = must(files().open(image_, OpenMode::update));
      must(image.set_size(std::uint64_t{512} << 20));
    }
    if (auto made = hm_testing::run_program(mkfs, {"-q", "-m", "reflink=1", image_.native()});
        made.status != 0) {
      reason_ = "mkfs.xfs -m reflink=1 failed: " + made.err;
      return;
    }
    fs::create_directory(mount_);
    if (auto mounted = hm_testing::run_program("/usr/bin/mount",
                                               {"-o", "loop", image_.native(), mount_.native()});
        mounted.status != 0) {
      reason_ = "mount -o loop failed (no loop device here?): " + mounted.err;
      return;
    }
    mounted_ = true;
  }
  ~ReflinkVolume() {
    if (mounted_) hm_testing::run_program("/usr/bin/umount", {mount_.native()});
  }
  ReflinkVolume(const ReflinkVolume&) = delete;
  ReflinkVolume& operator=(const ReflinkVolume&) = delete;

  const std::string& reason() const { return reason_; }
  const fs::path& path() const { return mount_; }
  std::uint64_t free_bytes() const {
    struct statvfs st {};
    EXPECT_EQ(::statvfs(mount_.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

 private:
  fs::path image_;
  fs::path mount_;
  bool mounted_ = false;
  std::string reason_;
};

TEST(PartFiles, OnAFileSystemThatClonesTheBlocksInsideTheRangeAreShared) {
  TempDir dir;
  ReflinkVolume volume(dir.path());
  if (!volume.reason().empty()) GTEST_SKIP() << volume.reason();
  constexpr std::size_t kBlock = 4096;
  const std::string source = hm_testing::varied_bytes(32 * 1024 * 1024, 3);
  write_file(volume.path() / "source", source);
  ::sync();
  struct Case {
    std::string name;
    std::size_t in, out, length;
    std::uint64_t cloned;
  };
  const std::vector<Case> cases = {
      {"whole blocks", 2 * kBlock, 5 * kBlock, 8 * kBlock, 8 * kBlock},
      {"a head and a tail around them", 2 * kBlock + 100, 7 * kBlock + 100, 6 * kBlock + 50,
       5 * kBlock},
      {"offsets unlike within a block", kBlock, kBlock + 1, 6 * kBlock, 0},
      {"less than a block", 10, 10, 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path part = volume.path() / "part";
    fs::remove(part);
    auto from = must(files().open(volume.path() / "source", OpenMode::read));
    auto to = must(files().open(part, OpenMode::update));
    const RangeCopy done = must(clone_range(from, c.in, to, c.out, c.length));
    must(to.close());
    EXPECT_EQ(done.cloned, c.cloned);
    EXPECT_EQ(done.copied, c.length - c.cloned);
    EXPECT_EQ(read_file(part), put("", source, c.in, c.out, c.length));
  }
  // Shared, not written again: the whole 32 MiB costs the volume next to nothing.
  const std::uint64_t free_before = volume.free_bytes();
  auto from = must(files().open(volume.path() / "source", OpenMode::read));
  auto to = must(files().open(volume.path() / "copy", OpenMode::update));
  EXPECT_EQ(must(clone_range(from, 0, to, 0, source.size())).cloned, source.size());
  must(to.sync());
  must(to.close());
  ::sync();
  EXPECT_LT(free_before - std::min(free_before, volume.free_bytes()), std::uint64_t{1} << 20);
  EXPECT_EQ(read_file(volume.path() / "copy"), source);
}

TEST(Files, AServiceSwappedInSeesEveryCallUntilItsScopeEnds) {
  TempDir dir;
  // Declared outside the block, so that it outlives the scope that installs it.
  Watching watching(system_files());
  {
    const ScopedFileService scope(watching);
    EXPECT_EQ(&files(), &watching);
    must(files().write_file(dir / "file", "bytes"));  // composed: the write still passes here
    auto file = must(files().open(dir / "file", OpenMode::append));
    must(file.write(" and more"));
    // One write from `write_file` and one from the file opened afterwards.
    EXPECT_EQ(watching.writes, 2);
    // Given a plain file, `remove_tree` takes it away through `remove_file`, so the count below
    // goes to 1.
    must(files().remove_tree(dir / "file"));
    EXPECT_EQ(watching.removals, 1);
    watching.fail_renames = true;
    // Neither name exists, so the real rename would say "No such file or directory". The other
    // message shows that the replacement answered.
    const auto renamed = files().rename(dir / "a", dir / "b");
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error().to_string(), "Invalid cross-device link");
  }
  EXPECT_EQ(&files(), &system_files());
}

}  // namespace
}  // namespace hm_platform
