/*
 * Exercises unpack_zip on real files. Most cases build a small archive inside a temporary folder,
 * unpack it into the subfolder "into", and then check both the returned error and what is on disk.
 * One test looks at what a good archive leaves behind; the others expect refusals and compare the
 * error text, so a change of wording in the unpacker has to be matched here. Refusals that concern
 * escaping are run beside a sibling folder whose contents must stay as they were, and those
 * decided by stated sizes must leave the target empty.
 */
#include "platform/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace hm_platform {
namespace {

namespace fs = std::filesystem;
using hm_testing::read_file;
using hm_testing::TempDir;
using hm_testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Entry = hm_testing::ZipEntry;
using hm_testing::write_zip;

// Uses lstat, so a symbolic link reports itself and not its target. The result holds the file type
// as well as the permission bits, which is why callers compare with values such as S_IFREG | 0755.
// A failed lstat marks the test as failed but lets it go on.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode;
}

TEST(UnpackZip, KeepsFilesFoldersLinksAndModes) {
  TempDir dir;
  const fs::path zip = dir / "bundle.zip";
  // Only the top folder and Sealed have folder entries. Contents, MacOS, Versions and the rest
  // appear just as parts of longer names, so the unpacker has to create such parents itself.
  write_zip(zip,
            {
                {"Hollowmere.app/", AE_IFDIR, 0755},
                {"Hollowmere.app/Contents/MacOS/hollowmere-launcher", AE_IFREG, 0755,
                 "#!/bin/sh\necho new\n"},
                {"Hollowmere.app/Contents/Info.plist", AE_IFREG, 0644, "<plist/>"},
                {"Hollowmere.app/Contents/Frameworks/F/Versions/A/F", AE_IFREG, 0755, "f"},
                {"Hollowmere.app/Contents/Frameworks/F/Versions/Current", AE_IFLNK, 0777, "A"},
                {"Hollowmere.app/Contents/Frameworks/F/F", AE_IFLNK, 0777, "Versions/Current/F"},
                // A folder that may not be written to, filled before its mode is set.
                {"Hollowmere.app/Contents/Sealed/", AE_IFDIR, 0555},
                {"Hollowmere.app/Contents/Sealed/data", AE_IFREG, 0444, "sealed"},
                // Set-id bits never come through.
                {"Hollowmere.app/Contents/MacOS/helper", AE_IFREG, 04755, "h"},
            });
  fs::create_directory(dir / "into");
  auto unpacked = unpack_zip(zip, dir / "into");
  // Stops here on failure, since the checks below read files that would not exist.
  ASSERT_TRUE(unpacked) << unpacked.error().to_string();

  const fs::path app = dir / "into" / "Hollowmere.app";
  EXPECT_EQ(read_file(app / "Contents/MacOS/hollowmere-launcher"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(mode_of(app / "Contents/MacOS/hollowmere-launcher"), S_IFREG | 0755);
  EXPECT_EQ(mode_of(app / "Contents/Info.plist"), S_IFREG | 0644);
  // The entry states 04755. Comparing the whole mode, not just the low nine bits, is what shows
  // the set-id bit is gone.
  EXPECT_EQ(mode_of(app / "Contents/MacOS/helper"), S_IFREG | 0755);
  EXPECT_EQ(fs::read_symlink(app / "Contents/Frameworks/F/Versions/Current"), "A");
  // Follows two links: F/F leads to Versions/Current/F, and Current leads to A, so the bytes read
  // are those of Versions/A/F.
  EXPECT_EQ(read_file(app / "Contents/Frameworks/F/F"), "f");
  EXPECT_EQ(mode_of(app / "Contents/Sealed"), S_IFDIR | 0555);
  EXPECT_EQ(read_file(app / "Contents/Sealed/data"), "sealed");
  fs::permissions(app / "Contents/Sealed", fs::perms::owner_all);  // so the folder can go
}

TEST(UnpackZip, RefusesHostileEntriesAndWritesNothingOutside) {
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    // The text expected after "unpacking <archive>: ", compared in full.
    std::string reason;
  };
  TempDir dir;
  // A sibling of "into", so "Hollowmere.app/../../outside/evil" would land exactly here: the first
  // ".." returns to "into", the second to the temporary folder.
  const std::string outside = (dir / "outside").string();
  const std::string absolute = outside + "/absolute";
  const Case cases[] = {
      {"climbing out",
       {{"Hollowmere.app/../../outside/evil", AE_IFREG, 0644, "x"}},
       "\"Hollowmere.app/../../outside/evil\" climbs out of the folder it is unpacked into"},
      {"an absolute name",
       {{absolute, AE_IFREG, 0644, "x"}},
       "\"" + absolute + "\" is an absolute path"},
      {"a link out by climbing",
       {{"Hollowmere.app/", AE_IFDIR, 0755},
        {"Hollowmere.app/out", AE_IFLNK, 0777, "../../outside"}},
       "\"Hollowmere.app/out\" is a symbolic link to \"../../outside\", outside the folder it is "
       "unpacked into"},
      // Each link alone stays inside by its names, but "here" leads back to its own folder, so
      // "back" climbs two levels past the top.
      {"a link climbing back through another link",
       {{"Hollowmere.app/here", AE_IFLNK, 0777, "."},
        {"Hollowmere.app/back", AE_IFLNK, 0777, "here/here/here/../../.."}},
       "\"Hollowmere.app/back\" is a symbolic link to \"here/here/here/../../..\", outside the "
       "folder it is unpacked into"},
      {"a link to an absolute path",
       {{"out", AE_IFLNK, 0777, outside}},
       "\"out\" is a symbolic link to \"" + outside + "\", outside the folder it is unpacked into"},
      {"a write through a link made earlier",
       {{"Hollowmere.app/here", AE_IFLNK, 0777, "."},
        {"Hollowmere.app/here/evil", AE_IFREG, 0644, "x"}},
       "\"Hollowmere.app/here/evil\" goes through the symbolic link \"Hollowmere.app/here\""},
      {"a character device",
       {{"Hollowmere.app/tty", AE_IFREG, 0644, "", S_IFCHR}},
       "\"Hollowmere.app/tty\" is a device, fifo or socket, which a bundle never holds"},
      {"a block device",
       {{"Hollowmere.app/disk", AE_IFREG, 0644, "", S_IFBLK}},
       "\"Hollowmere.app/disk\" is a device, fifo or socket, which a bundle never holds"},
      {"more bytes than allowed",
       {{"Hollowmere.app/a", AE_IFREG, 0644, std::string(3000, 'a')},
        {"Hollowmere.app/b", AE_IFREG, 0644, std::string(3000, 'b')}},
       "the archive's entries add up to 6000 bytes, more than the 5000 bytes it may unpack to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both folders are rebuilt for each case, because a refused archive may leave earlier entries
    // in "into".
    fs::remove_all(dir / "outside");
    fs::remove_all(dir / "into");
    fs::create_directories(dir / "outside");
    // A known file makes an overwrite or a deletion show up, as well as an addition.
    write_file(dir / "outside" / "keep", "keep");
    fs::create_directory(dir / "into");
    const fs::path zip = dir / "hostile.zip";
    write_zip(zip, c.entries);

    // The limit matters only to the last case, where 3000 + 3000 passes 5000. The other cases hold
    // a few bytes at most and so reach the check they are meant for.
    auto unpacked = unpack_zip(zip, dir / "into", UnpackLimits{.total_bytes = 5000});
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().to_string(), "unpacking " + zip.string() + ": " + c.reason);
    std::vector<fs::path> left;
    for (const auto& e : fs::recursive_directory_iterator(dir / "outside")) left.push_back(e);
    EXPECT_THAT(left, ::testing::ElementsAre(dir / "outside" / "keep"));
    EXPECT_EQ(read_file(dir / "outside" / "keep"), "keep");
  }
}

// A few bytes of archive that would write megabytes: refused on the sizes its entries state,
// before anything is written, when they pass the limit or the room there is.
TEST(UnpackZip, AnArchiveTooLargeForItsPlaceIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  const fs::path zip = dir / "bomb.zip";
  // The stated sizes are 8 << 20 = 8388608 and 1000, together 8389608; the folder adds nothing to
  // the sum but counts as an entry.
  write_zip(zip, {{"a/", AE_IFDIR, 0755},
                  {"a/zeros", AE_IFREG, 0644, std::string(8 << 20, '\0')},
                  {"a/more", AE_IFREG, 0644, std::string(1000, '\0')}});
  // Guards the premise: the zeros must really have been compressed, to under 1 MiB for more than 8
  // MiB of content.
  ASSERT_LT(fs::file_size(zip), 1u << 20);
  const fs::path into = dir / "into";
  const struct {
    const char* what;
    // Fields a case leaves out keep their defaults, so each case trips one check. The room case is
    // short by just the 1000 bytes of the second file.
    UnpackLimits limits;
    std::string reason;
  } cases[] = {
      {"beyond the limit",
       {.total_bytes = 1 << 20},
       "the archive's entries add up to 8389608 bytes, more than the 1048576 bytes it may unpack "
       "to"},
      {"beyond the room",
       {.room = 8 << 20},
       "the archive's entries add up to 8389608 bytes, and " + into.string() +
           " has only 8388608 bytes free"},
      {"too many entries", {.entries = 2}, "the archive holds more than 2 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(into);
    fs::create_directory(into);
    auto unpacked = unpack_zip(zip, into, c.limits);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().to_string(), "unpacking " + zip.string() + ": " + c.reason);
    // Shows the refusal came before the first write, not partway through.
    EXPECT_TRUE(fs::is_empty(into));
  }
  // Exactly as much as the limit and the room is fine.
  fs::remove_all(into);
  fs::create_directory(into);
  // Both bounds equal the sum, so this fails if either comparison turns from "more than" into "at
  // least".
  auto fits = unpack_zip(zip, into, {.total_bytes = 8389608, .room = 8389608});
  ASSERT_TRUE(fits) << fits.error().to_string();
  EXPECT_EQ(fs::file_size(into / "a/zeros"), 8u << 20);
}

TEST(UnpackZip, NamesTheArchiveWhenItCannotBeRead) {
  TempDir dir;
  write_file(dir / "not.zip", "this is no zip archive at all");
  fs::create_directory(dir / "into");
  // Two different failures, a file with the wrong content and a path where no file exists, must be
  // reported in the same shape.
  for (const fs::path& zip : {dir / "not.zip", dir / "missing.zip"}) {
    auto unpacked = unpack_zip(zip, dir / "into");
    ASSERT_FALSE(unpacked);
    EXPECT_THAT(unpacked.error().to_string(), StartsWith("unpacking " + zip.string() + ": "));
    // Two links in the chain: the "unpacking" context and one reason beneath it. The wording of
    // the reason is left open.
    EXPECT_EQ(unpacked.error().chain().size(), 2u);
  }
  EXPECT_TRUE(fs::is_empty(dir / "into"));
}

}  // namespace
}  // namespace hm_platform
