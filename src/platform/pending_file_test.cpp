/*
 * Runs PendingFile against real files in temporary folders: a write, then a commit or a drop, then
 * a look at what the disk and the captured log hold. The single-path tests cover a committed file,
 * a reader open across the replacement, and files dropped without a commit. A table then makes the
 * write or the commit fail at different steps and checks the error text, the surviving old record
 * and the missing temporary. Clean-up happens in a destructor, so the tests close a scope before
 * they look for its effects.
 */
#include "platform/pending_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace hm_platform {
namespace {

namespace fs = std::filesystem;
using hm_testing::LogCapture;
using hm_testing::LogRecord;
using hm_testing::read_file;
using hm_testing::TempDir;
using hm_testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// GoogleTest builds a new fixture for each test, so an empty log here speaks for one test alone.
class PendingFileTest : public ::testing::Test {
 protected:
  std::vector<LogRecord> logged() const { return log_.records(); }

  TempDir dir_;
  LogCapture log_;
};

TEST_F(PendingFileTest, WritesBesideTheFinalFileAndCommitsIntoAFolderItCreates) {
  const auto final_path = dir_ / "data/Hollowmere/install.json";
  auto file = PendingFile::write(final_path, "new record");
  ASSERT_TRUE(file) << file.error().to_string();

  // The whole final name, extension included, comes before the process id.
  const auto temporary = file->temporary_path();
  EXPECT_EQ(temporary, fs::path(final_path.string() + "." + std::to_string(::getpid()) + ".part"));
  EXPECT_EQ(read_file(temporary), "new record");
  EXPECT_FALSE(fs::exists(final_path));

  // The commit takes its argument by value: the move marks `file` as committed, so its own
  // destructor later leaves the disk alone.
  auto committed = PendingFile::commit(std::move(*file));
  ASSERT_TRUE(committed) << committed.error().to_string();
  EXPECT_EQ(read_file(final_path), "new record");
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(PendingFileTest, CommitReplacesTheFileWhileAnOpenReaderKeepsTheOldContents) {
  const auto final_path = dir_ / "install.json";
  write_file(final_path, "old record");
  // Opened before the commit, so the stream stays on the old file; the rename only points the name
  // at another one.
  std::ifstream reader(final_path, std::ios::binary);

  auto file = PendingFile::write(final_path, "new record, longer than the old");
  ASSERT_TRUE(file);
  EXPECT_EQ(read_file(final_path), "old record");
  ASSERT_TRUE(PendingFile::commit(std::move(*file)));

  EXPECT_EQ(read_file(final_path), "new record, longer than the old");
  std::string seen;
  std::getline(reader, seen);
  EXPECT_EQ(seen, "old record");
  // One entry is left because the rename turned the temporary into the final file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(PendingFileTest, DroppingWithoutCommitRemovesTheTemporaryAndLeavesTheFinalFile) {
  const auto final_path = dir_ / "pending.json";
  write_file(final_path, "old");
  fs::path temporary;
  {
    auto file = PendingFile::write(final_path, "new");
    ASSERT_TRUE(file);
    // Copied now, because the move below takes the paths out of `file`.
    temporary = file->temporary_path();
    // Moving hands the clean-up over; the moved-from shell must not remove anything twice.
    PendingFile holder = std::move(*file);
    ASSERT_TRUE(fs::exists(temporary));
  }
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(read_file(final_path), "old");
  EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(PendingFileTest, ATemporarySomeoneElseRemovedIsDroppedSilently) {
  {
    auto file = PendingFile::write(dir_ / "install.json", "new");
    ASSERT_TRUE(file);
    // A file already gone counts as removed in the clean-up, which then returns before it reaches
    // the warning.
    fs::remove(file->temporary_path());
  }
  EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(PendingFileTest, ATemporaryThatCannotBeRemovedIsAWarningNotAFailure) {
  fs::path temporary;
  {
    auto file = PendingFile::write(dir_ / "install.json", "new");
    ASSERT_TRUE(file);
    temporary = file->temporary_path();
    // Something else put a folder with contents where the temporary file was.
    fs::remove(temporary);
    write_file(temporary / "inside", "x");
  }
  // The warning is logged by the destructor as the scope above closes, so the records are read
  // only after it.
  EXPECT_THAT(logged(),
              ElementsAre(LogRecord{
                  hm_core::log::Level::warn, "hm_core::pending_file",
                  temporary.string() + " was left behind by a write that failed: Is a directory"}));
}

// Makes every file write past `limit` bytes fail with EFBIG, as a full disk would part way.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered. The hard one stays, so the destructor can raise the soft limit
  // again without privileges.
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process; ignored, it lets the write return its error instead.
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_{};
};

TEST_F(PendingFileTest, AFailureLeavesTheOldFileWholeAndNoTemporaryBehind) {
  struct Arranged {
    std::string error;  // the whole chain expected
    fs::path kept;      // a file that must still hold the old record
  };
  struct Case {
    const char* name;
    std::string final_name;
    std::function<Arranged(const fs::path& final_path, const fs::path& temporary)> arrange;
    rlim_t size_limit;  // 0: none
    bool in_commit;     // whether the failure comes from the commit rather than the write
  };
  const std::string old_record = "old record";
  const Case cases[] = {
      {"the parent is a file", "blocker/install.json",
       [&](const fs::path& final_path, const fs::path&) {
         // The folders are made before any PendingFile exists, so this failure has no temporary to
         // clean up.
         write_file(final_path.parent_path(), old_record);
         return Arranged{"creating " + final_path.parent_path().string() + ": Not a directory",
                         final_path.parent_path()};
       },
       0, false},
      {"the disk fills part way", "install.json",
       [&](const fs::path& final_path, const fs::path& temporary) {
         // With 262144 bytes to write and a limit of 65536, the write fails part way, and the
         // early return destroys the PendingFile, which removes the partial temporary.
         write_file(final_path, old_record);
         return Arranged{"writing " + temporary.string() + ": File too large", final_path};
       },
       64 * 1024, false},
      {"a named pipe at the temporary name", "install.json",
       [&](const fs::path& final_path, const fs::path& temporary) {
         write_file(final_path, old_record);
         // The clean-up removes whatever file has the temporary name, so the pipe must be gone
         // afterwards too.
         EXPECT_EQ(::mkfifo(temporary.c_str(), 0666), 0);
         return Arranged{"writing " + temporary.string() + ": not a regular file", final_path};
       },
       0, false},
      {"a folder holds the final name", "install.json",
       [&](const fs::path& final_path, const fs::path& temporary) {
         // The write succeeds beside the folder; only the rename fails, and the commit's own
         // parameter then removes the temporary.
         write_file(final_path / "kept", old_record);
         return Arranged{"renaming " + temporary.string() + " into place: Is a directory",
                         final_path / "kept"};
       },
       0, true},
  };
  const std::string big(256 * 1024, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto final_path = dir / c.final_name;
    // The name depends only on the final path and the process id, so it is known before the write
    // and a case can put something there.
    const auto temporary = PendingFile::temporary_for(final_path);
    const auto arranged = c.arrange(final_path, temporary);

    std::optional<hm_core::Error> error;
    {
      std::optional<FileSizeLimit> limit;
      if (c.size_limit != 0) limit.emplace(c.size_limit);
      auto file = PendingFile::write(final_path, big);
      // Lifted straight after the write, so the limit touches neither the commit nor the checks.
      limit.reset();
      if (!c.in_commit) {
        ASSERT_FALSE(file);
        error = file.error();
      } else {
        ASSERT_TRUE(file) << file.error().to_string();
        auto committed = PendingFile::commit(std::move(*file));
        ASSERT_FALSE(committed);
        error = committed.error();
      }
    }
    EXPECT_EQ(error->to_string(), arranged.error);
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(read_file(arranged.kept), old_record);
  }
  EXPECT_THAT(logged(), IsEmpty());
}

}  // namespace
}  // namespace hm_platform
