/*
 * Exercises the install and pending records against real files in a temporary directory, comparing
 * whole texts and whole error messages. Two builders feed the tests: one gives record text to be
 * spoiled by a single replacement, the other a record in memory to be written, read back or given
 * other files. The combined read and survey is held to the answers of the separate read and sweep,
 * both when it succeeds and when it fails. The clean-up test uses real process ids, one ended and
 * one its own, because the temporary files are judged by the id in their names.
 */
#include "update/state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "core/build_settings.hpp"
#include "platform/pending_file.hpp"
#include "support/temp_dir.hpp"
#include "update/survey.hpp"

namespace hm_update {
namespace {

using hm_wire::Bootstrap;
using hm_wire::BootstrapName;
using hm_wire::Digest;

namespace fs = std::filesystem;
using hm_testing::read_file;
using hm_testing::TempDir;
using hm_testing::write_file;

// 64 copies of one hexadecimal letter have the form of a SHA-256 without being the digest of
// anything the tests write. The three differ, so a replacement aimed at one digest cannot hit
// another entry.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// A whole, valid record on one line, so that positions in messages are easy to follow.
std::string record_text() {
  // Error columns in the tests count from 1 along this line, so a change of even one space here
  // moves them. The opening part up to `"channel": ` takes 25 characters, which puts the channel's
  // value at column 26, and the whole line is 507 long.
  return R"({"schema": 1, "channel": "stable", "platform": "macos-arm64", )"
         R"("version": "2026.09.18.1", "installed": "2026-09-18T12:00:00Z", )"
         R"("game": "Game/hollowmere", "files": [)"
         R"({"path": "Game/Data/levels.pak", "sha256": ")" +
         kA + R"(", "size": 5}, )" + R"({"path": "Game/hollowmere", "sha256": ")" + kB +
         R"(", "size": 3}], )" + R"("launcher": {"sha256": ")" + kC + R"(", "size": 7}})";
}

// `text` with its first `from` replaced by `to`; the test fails when `from` is not there.
std::string edited(std::string text, std::string_view from, std::string_view to) {
  // Only the first match is replaced. `"size": 3}` therefore has to carry its closing brace and
  // digit to reach the second file's entry and not the first's, whose size is 5.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Replacing at npos would throw and hide the clearer failure just recorded, so the text is then
  // returned unchanged.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Unwraps a value the test cannot go on without. A failure ends the whole test program, since
// there is no T to return and an ASSERT macro works only in functions returning void.
template <class T>
T must(hm_core::Result<T> result) {
  if (!result) {
    ADD_FAILURE() << result.error().to_string();
    std::abort();
  }
  // The result is this function's own copy, so its value can be moved out.
  return std::move(*result);
}

// The game has to be the path of one of the files, here the second, or the record would be refused
// when read back. The fraction of a second in the time shows that the written form keeps it.
Installed sample_record() {
  return Installed{
      .schema = 1,
      .channel = Channel::Test,
      .platform = hm_core::Platform::MacosArm64,
      .version = must(hm_core::Version::parse("2026.09.18.2")),
      .installed = must(Timestamp::parse("2026-09-18T12:30:05.25Z")),
      .game = must(RelativePath::parse("Game/hollowmere")),
      .files = {{must(RelativePath::parse("Game/Data/levels.pak")), must(Digest::parse(kA)), 5},
                {must(RelativePath::parse("Game/hollowmere")), must(Digest::parse(kB)), 3}},
      .launcher = {must(Digest::parse(kC)), 7},
  };
}

// GoogleTest builds a new fixture for each test, so no test sees another's files. The members are
// initialised in the order declared, and each path is built from the one before, so that order
// must stay. The data root itself is not created here: tests that need it make it or let a write
// do so.
class StateTest : public ::testing::Test {
 protected:
  TempDir dir_;
  InstallLayout layout_ = InstallLayout::bundled(dir_.path(), dir_.path());
  fs::path record_ = layout_.root / "install.json";
  fs::path pending_ = layout_.root / "pending.json";
};

// The answer has two layers: the outer one says whether the reading worked, the inner one whether
// there is a record. A missing file is a success with an empty inside.
TEST_F(StateTest, NoRecordIsNoInstallNotAnError) {
  const auto record = Installed::read(layout_);
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_FALSE(record->has_value());
}

TEST_F(StateTest, ReadsARecordWhateverItsKeyOrderAndExtraKeys) {
  write_file(record_, record_text());
  const auto plain = Installed::read(layout_);
  ASSERT_TRUE(plain) << plain.error().to_string();
  ASSERT_TRUE(plain->has_value());
  EXPECT_EQ((*plain)->version.to_string(), "2026.09.18.1");
  EXPECT_EQ((*plain)->channel, Channel::Stable);
  EXPECT_EQ((*plain)->game.str(), "Game/hollowmere");
  ASSERT_EQ((*plain)->files.size(), 2u);
  EXPECT_EQ((*plain)->files[0].path.str(), "Game/Data/levels.pak");
  EXPECT_EQ((*plain)->files[1].size, 3u);
  EXPECT_EQ((*plain)->launcher.size, 7u);

  // Keys moved about, unknown keys of every kind, and the same instant in another offset and case.
  std::string text = edited(record_text(), R"({"schema": 1, )",
                            R"({"note": {"a": [1, {"b": null}]}, "extra": [true], )");
  // The schema taken from the front comes back here, after the files, so the reader cannot count
  // on meeting it first.
  text = edited(text, R"("launcher")", R"("schema": 1, "later": "x", "launcher")");
  // 14:00 at two hours ahead of UTC is 12:00 UTC, the instant in the plain text, so the two
  // records must compare equal although their texts differ.
  text = edited(text, "2026-09-18T12:00:00Z", "2026-09-18t14:00:00.000+02:00");
  write_file(record_, text);
  const auto shuffled = Installed::read(layout_);
  ASSERT_TRUE(shuffled) << shuffled.error().to_string();
  // The first star opens the result and the second the optional; the comparison then covers every
  // field of the record.
  EXPECT_EQ(**shuffled, **plain);
}

// The schema and game checks give messages that start with the path, while failures of parsing
// start with "reading". The column is where the offending thing starts: the size of the second
// file is at 401 and a repeated key at 127, where the key begins. A missing key is only known at
// the closing brace, which is at 507 - 21 = 486 once the 21 characters of the channel are gone.
TEST_F(StateTest, ABadRecordIsAnErrorThatNamesTheFile) {
  const std::string path = record_.string();
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"the game names no recorded file",
       edited(record_text(), R"("game": "Game/hollowmere")", R"("game": "Game/Hollowmere")"),
       path + ": the game is Game/Hollowmere and no file it records is at that path"},
      {"schema 0", edited(record_text(), R"("schema": 1)", R"("schema": 0)"),
       path + " is schema 0 and this launcher reads schema 1: no reader for the older one is kept"},
      {"schema 2", edited(record_text(), R"("schema": 1)", R"("schema": 2)"),
       path + " is schema 2 and this launcher reads schema 1: the launcher is older than the "
              "release, and the current one is at " HM_DOWNLOAD_PAGE "/macos-arm64"},
      {"a key twice", edited(record_text(), R"("game")", R"("version": "2026.09.18.1", "game")"),
       "reading " + path + ": duplicate field `version` at line 1 column 127"},
      {"a key missing", edited(record_text(), R"("channel": "stable", )", ""),
       "reading " + path + ": missing field `channel` at line 1 column 486"},
      {"a size as text", edited(record_text(), R"("size": 3})", R"("size": "3"})"),
       "reading " + path +
           ": invalid type: a string, expected an unsigned 64-bit integer at line 1 column 401"},
      {"a negative size", edited(record_text(), R"("size": 3})", R"("size": -3})"),
       "reading " + path +
           ": number out of range, expected an unsigned 64-bit integer at line 1 column 401"},
      {"a version with an unpadded month", edited(record_text(), "2026.09.18.1", "2026.9.18.1"),
       "reading " + path + ": \"2026.9.18.1\" names no month at line 1 column 74"},
      {"an unknown channel", edited(record_text(), "\"stable\"", "\"Stable\""),
       "reading " + path +
           ": \"Stable\" is no channel: they are stable and test at line 1 column 26"},
      {"an upper-case digest", edited(record_text(), kB, std::string(64, 'B')),
       "reading " + path + ": a SHA-256 is 64 lowercase hexadecimal digits, and \"" +
           std::string(64, 'B') + "\" is not one at line 1 column 325"},
      {"a path leaving the install", edited(record_text(), "Game/Data/levels.pak", "../levels.pak"),
       "reading " + path +
           ": \"../levels.pak\" is no path inside the install: it holds a `.` or `..` component "
           "at line 1 column 173"},
      {"a time without an offset", edited(record_text(), "12:00:00Z", "12:00:00"),
       "reading " + path +
           ": \"2026-09-18T12:00:00\" is no time stamp: it is an RFC 3339 date-time with a UTC "
           "offset, like 2026-09-18T12:00:00Z at line 1 column 103"},
      {"a second value after the record", record_text() + "\n{}",
       "reading " + path + ": trailing characters after the document at line 2 column 1"},
      {"not an object", "[]",
       "reading " + path + ": invalid type: an array, expected an object at line 1 column 1"},
      {"an empty file", "", "reading " + path + ": expected a value at line 1 column 1"},
      {"text that is not UTF-8",
       edited(record_text(), "Data",
              "D\xff"
              "ta"),
       "reading " + path + ": invalid UTF-8 in a string at line 1 column 180"},
  };
  // Each case overwrites the same file, so the path in the expected messages holds for them all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(record_, c.text);
    const auto record = Installed::read(layout_);
    ASSERT_FALSE(record) << c.text;
    EXPECT_EQ(record.error().to_string(), c.error);
  }
}

// A folder stands where the record belongs. It must not pass for a missing record, because an
// empty answer means that nothing is installed.
TEST_F(StateTest, ARecordThatCannotBeReadIsAnError) {
  fs::create_directories(record_);
  const auto record = Installed::read(layout_);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().to_string(), "reading " + record_.string() + ": Is a directory");
}

// The text is compared byte for byte, so a change in key order, indentation or a newline at the
// end fails here even if the record would still read back.
TEST_F(StateTest, WritesTheTwoSpacePrettyFormAndReadsItBackEqual) {
  const auto record = sample_record();
  ASSERT_TRUE(Installed::write(record, layout_));
  const std::string expected = R"({
  "schema": 1,
  "channel": "test",
  "platform": "macos-arm64",
  "version": "2026.09.18.2",
  "installed": "2026-09-18T12:30:05.25Z",
  "game": "Game/hollowmere",
  "files": [
    {
      "path": "Game/Data/levels.pak",
      "sha256": ")" + kA + R"(",
      "size": 5
    },
    {
      "path": "Game/hollowmere",
      "sha256": ")" + kB + R"(",
      "size": 3
    }
  ],
  "launcher": {
    "sha256": ")" + kC + R"(",
    "size": 7
  }
})";
  EXPECT_EQ(read_file(record_), expected);

  const auto back = Installed::read(layout_);
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_TRUE(back->has_value());
  // The equality takes in the time with its quarter second, the files in their order and both
  // digests and sizes.
  EXPECT_EQ(**back, record);
  // Only the record is left in the data root: no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(layout_.root), fs::directory_iterator()), 1);
}

TEST_F(StateTest, TheRecordOfAReleaseIsMadeNowAndReadsBack) {
  const auto sample = sample_record();
  const Bootstrap bootstrap{must(Digest::parse(kC)), 9,
                            must(BootstrapName::parse("Hollowmere.zip"))};
  const Release release{
      .schema = 1,
      .platform = hm_core::Platform::MacosArm64,
      .version = sample.version,
      .commit = "0a1b2c",
      .published = must(Timestamp::parse("2026-09-18T10:00:00Z")),
      .launcher = sample.launcher,
      .bootstrap = bootstrap,
      .game = sample.game,
      .files = sample.files,
  };
  // The time of the record cannot be known beforehand, so it is held between two readings of the
  // clock. The bounds are inclusive, as two readings close together may be equal.
  const auto before = Timestamp::now();
  // The release was published under another time and carries a bootstrap and a commit, for which
  // the record has no field; the channel comes from the caller, not from the release.
  const auto record = Installed::of(release, Channel::Stable);
  const auto after = Timestamp::now();
  EXPECT_EQ(record.schema, 1u);
  EXPECT_EQ(record.channel, Channel::Stable);
  EXPECT_EQ(record.version, release.version);
  EXPECT_EQ(record.files, release.files);
  EXPECT_EQ(record.launcher, release.launcher);
  EXPECT_LE(before, record.installed);
  EXPECT_LE(record.installed, after);

  ASSERT_TRUE(Installed::write(record, layout_));
  const auto back = Installed::read(layout_);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(**back, record);  // the instant survives to the nanosecond
}

TEST_F(StateTest, AFailedWriteLeavesTheOldRecordWhole) {
  ASSERT_TRUE(Installed::write(sample_record(), layout_));
  // Kept to show that the failed write changes no byte of the record.
  const auto old_text = read_file(record_);
  // Someone left a folder with contents where the temporary file goes: the rename cannot follow.
  auto record = sample_record();
  // Another version makes the new text differ from the old one, or the last comparison could not
  // tell a replaced record from an untouched one.
  record.version = must(hm_core::Version::parse("2026.09.19.1"));
  // The name comes from the writer's own function because it holds the process id and so differs
  // from run to run.
  const auto temporary = hm_platform::PendingFile::temporary_for(record_);
  write_file(temporary / "kept", "");
  const auto written = Installed::write(record, layout_);
  ASSERT_FALSE(written);
  // The message names the temporary file and not the record: the write stopped there, before
  // anything could take the record's place.
  EXPECT_EQ(written.error().to_string(), "writing " + temporary.string() + ": Is a directory");
  EXPECT_EQ(read_file(record_), old_text);
}

// The writer makes the data root when it is missing, so a plain file by that name fails at the
// step of creating the folder, before any record is written.
TEST_F(StateTest, AWriteIntoAnUnusableDataRootNamesTheFolder) {
  write_file(layout_.root, "a file where the data root belongs");
  const auto written = Pending::write(sample_record().version, layout_);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "creating " + layout_.root.string() + ": Not a directory");
}

// Follows the marker through its life: absent, written, found, cleared. Each answer is checked
// twice, first that the question could be answered at all and then what the answer was.
TEST_F(StateTest, ThePendingRecordMarksAnApplyInFlight) {
  auto in_flight = Pending::in_flight(layout_);
  ASSERT_TRUE(in_flight);
  EXPECT_FALSE(*in_flight);

  ASSERT_TRUE(Pending::write(sample_record().version, layout_));
  EXPECT_EQ(read_file(pending_), "{\n  \"version\": \"2026.09.18.2\"\n}");
  const auto parsed = Pending::parse(read_file(pending_));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version, sample_record().version);
  in_flight = Pending::in_flight(layout_);
  ASSERT_TRUE(in_flight);
  EXPECT_TRUE(*in_flight);

  ASSERT_TRUE(Pending::clear(layout_));
  EXPECT_FALSE(fs::exists(pending_));
  // Clearing asks for a state, not for a deletion, so a repeated call has to succeed.
  ASSERT_TRUE(Pending::clear(layout_)) << "clearing twice is no error";
  in_flight = Pending::in_flight(layout_);
  ASSERT_TRUE(in_flight);
  EXPECT_FALSE(*in_flight);
}

TEST_F(StateTest, APendingRecordThatCannotBeToldOrRemovedIsAnError) {
  // A link to itself cannot be followed; a folder with contents cannot be removed as a file.
  fs::create_directories(layout_.root);
  // The target is relative and is looked up in the link's own folder, so the link leads back to
  // itself. That is neither there nor missing, and has to be reported as an error instead of
  // false.
  fs::create_symlink("pending.json", pending_);
  const auto in_flight = Pending::in_flight(layout_);
  ASSERT_FALSE(in_flight);
  EXPECT_EQ(in_flight.error().to_string(),
            "looking for " + pending_.string() + ": Too many levels of symbolic links");

  // Removes the link itself without following it, which frees the name for the folder made next.
  fs::remove(pending_);
  write_file(pending_ / "inside", "");
  const auto cleared = Pending::clear(layout_);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().to_string(), "removing " + pending_.string() + ": Directory not empty");
}

// The two flags of a Found are, in order, whether a regular file is there and whether its size is
// the recorded one. Something that is no regular file gives false for both, even where the
// recorded size is 0.
TEST_F(StateTest, SweepSeesTypesAndSizesInTheRecordsOrder) {
  // Longer than any path the system can look up, in names it could each hold.
  std::string beyond_any_path;
  // 17 names of 250 letters with their slashes make 17 * 251 = 4267 characters, past the 4096 of
  // Linux and the 1024 of macOS, while 250 stays below the usual limit of 255 for one name. The
  // survey has to answer "not there" for it.
  for (int i = 0; i < 17; ++i) beyond_any_path += std::string(250, 'a' + i) + "/";
  beyond_any_path += "x.bin";
  const struct {
    std::string path;
    std::uint64_t size;
    std::function<void(const fs::path&)> arrange;
    Found found;
  } cases[] = {
      {"right.bin", 3, [](const fs::path& p) { write_file(p, "abc"); }, {true, true}},
      {"sub/short.bin", 4, [](const fs::path& p) { write_file(p, "abc"); }, {true, false}},
      {"missing.bin", 1, [](const fs::path&) {}, {false, false}},
      {"folder.bin", 0, [](const fs::path& p) { fs::create_directories(p); }, {false, false}},
      {"linked.bin",
       3,
       [](const fs::path& p) {
         // The target holds 3 bytes, while the link's own length would be that of the text
         // "target.bin", 10. The recorded size of 3 thus shows that links are followed before
         // measuring.
         write_file(p.parent_path() / "target.bin", "xyz");
         fs::create_symlink("target.bin", p);
       },
       {true, true}},
      {"dangling.bin",
       0,
       [](const fs::path& p) { fs::create_symlink("nowhere", p); },
       {false, false}},
      {"empty.bin", 0, [](const fs::path& p) { write_file(p, ""); }, {true, true}},
      {beyond_any_path, 0, [](const fs::path&) {}, {false, false}},
      {"under-a-file/x.bin",
       0,
       [](const fs::path& p) { write_file(p.parent_path(), ""); },
       {false, false}},
  };
  // The game keeps the sample's path, which is none of the files below. That does no harm, as the
  // record goes straight to the sweep and is not read from text.
  auto record = sample_record();
  record.files.clear();
  std::vector<Found> expected;
  fs::create_directories(layout_.root);
  // Disk, record and expectation grow in the same step, so one index means the same case in all of
  // them.
  for (const auto& c : cases) {
    const auto path = must(RelativePath::parse(c.path));
    c.arrange(path.to_native(layout_.root));
    // The digest matches none of the contents, yet files are expected to be found in order: the
    // survey goes by type and size and does not hash.
    record.files.push_back({path, must(Digest::parse(kA)), c.size});
    expected.push_back(c.found);
  }
  const auto found = Installed::sweep(record, layout_);
  // Has to stop the test when it fails, since the loop below indexes both lists by the same
  // number.
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i], expected[i]) << cases[i].path;
  }
}

// The start's survey: the record read while its files are swept beside the reading. Its answers
// are read's and sweep's, for records of one run, of many, and packed as tightly as JSON allows.
TEST_F(StateTest, ReadAndSweepAnswersAsReadThenSweep) {
  // The counts are chosen around how the entries are shared out: 513 is 512 + 1, leaving a single
  // entry over, and 2600 fills several such runs.
  const struct {
    const char* name;
    std::size_t files;
    bool compact;
  } cases[] = {
      {"one file", 1, false},
      {"a run and one more", 513, false},
      {"many runs in many folders", 2600, false},
      {"packed tight", 2600, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto layout = InstallLayout::bundled(dir.path(), dir.path());
    auto record = sample_record();
    record.files.clear();
    std::vector<Found> expected;
    for (std::size_t i = 0; i < c.files; ++i) {
      // Names as short as they come when packed, so the entries are as small as they can be.
      const auto text = c.compact ? fmt::format("{}/{}", i / 64, i % 64)
                                  : fmt::format("Data/level-{}/chunk-{}.pak", i % 7, i);
      const auto path = must(RelativePath::parse(text));
      // Sizes go 0, 1, 2 and round again, so empty files are among those surveyed.
      const std::uint64_t size = i % 3;
      // Every fifth file is missing and every seventh is of another size.
      if (i % 5 != 4) {
        fs::create_directories(path.to_native(layout.root).parent_path());
        // Entry 6 has a recorded size of 0 and gets 1 byte, so it is found with the wrong size.
        write_file(path.to_native(layout.root), std::string(i % 7 == 6 ? size + 1 : size, 'x'));
      }
      record.files.push_back({path, must(Digest::parse(kA)), size});
      // Being missing decides first: entry 34 falls under both rules (34 % 5 = 4 and 34 % 7 = 6)
      // and is false for both flags.
      expected.push_back({i % 5 != 4, i % 5 != 4 && i % 7 != 6});
    }
    // A record is refused unless its game is one of its files. Taking the last one means the check
    // can only be met once all entries are known.
    record.game = record.files.back().path;
    if (c.compact) {
      // Going through nlohmann::json drops the spaces and also sorts the keys, so here "files"
      // comes before "game", the other way round from the written form.
      write_file(layout.install_record(), nlohmann::json::parse(record.to_json()).dump());
    } else {
      ASSERT_TRUE(Installed::write(record, layout));
    }

    const auto swept = Installed::read_and_sweep(layout);
    ASSERT_TRUE(swept) << swept.error().to_string();
    ASSERT_TRUE(*swept) << c.name;
    EXPECT_EQ((*swept)->record, record) << c.name;
    EXPECT_EQ((*swept)->found, expected) << c.name;
    // The expected list could share a mistake with one survey; comparing with the plain sweep also
    // holds the two ways of surveying to each other.
    EXPECT_EQ((*swept)->found, Installed::sweep(record, layout)) << c.name;
  }
}

// Failing as read does, also when the failure comes while workers are sweeping the entries
// already read, or after the files when they have all been shared.
TEST_F(StateTest, ReadAndSweepFailsAsReadDoes) {
  auto none = Installed::read_and_sweep(layout_);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(*none);

  auto record = sample_record();
  record.files.clear();
  // None of these files is made on disk. The survey finds them missing, which must not turn into
  // an error or change the one the text gives.
  for (int i = 0; i < 3000; ++i) {
    const auto path = must(RelativePath::parse(fmt::format("Data/{}/{}.pak", i % 9, i)));
    record.files.push_back({path, must(Digest::parse(kA)), static_cast<std::uint64_t>(i)});
  }
  // Entry 2999 is "Data/2/2999.pak", as 2999 % 9 = 2; the pattern that spoils the game below
  // spells out that path.
  record.game = record.files[2999].path;
  ASSERT_TRUE(Installed::write(record, layout_));
  const auto text = read_file(record_);
  // The next to last entry, so nearly all the others have been read when the failure comes. The
  // text found is 12 characters long, which is the 12 skipped when it is replaced. Cutting off the
  // last 2 characters instead removes the newline and the record's closing brace, after everything
  // else has been read.
  const auto late_entry = text.rfind("\"size\": 2998");
  ASSERT_NE(late_entry, std::string::npos);
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"cut short", text.substr(0, text.size() - 2)},
      {"a bad entry late in the files",
       text.substr(0, late_entry) + "\"size\": \"two\"" + text.substr(late_entry + 12)},
      {"a game no file is at", std::regex_replace(text, std::regex("\"game\": \"Data/2/2999.pak\""),
                                                  "\"game\": \"Data/elsewhere\"")},
  };
  for (const auto& c : cases) {
    // A replacement that matched nothing would leave a valid record, and the case would test no
    // failure.
    ASSERT_NE(c.text, text) << c.what;
    write_file(record_, c.text);
    const auto read = Installed::read(layout_);
    const auto swept = Installed::read_and_sweep(layout_);
    ASSERT_FALSE(read) << c.what;
    ASSERT_FALSE(swept) << c.what;
    // The message is compared with that of the plain read and not with a fixed text, so the two
    // may change only together.
    EXPECT_EQ(swept.error().to_string(), read.error().to_string()) << c.what;
  }
}

// The id of a process that has ended and been reaped, so that no process has it now.
int ended_process() {
  const pid_t child = ::fork();
  // The child leaves by _exit, which skips the exit handlers and the flushing of buffers it
  // inherited from the test program.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The wait above comes first because an ended child keeps its id until it is reaped, and would
  // still look like a process that exists.
  return child;
}

// A launcher killed between writing a record and renaming it into place leaves the temporary
// file; a later start takes it away. Only names a record write makes, of processes that ended.
TEST_F(StateTest, TheNextStartTakesAwayRecordWritesAKilledLauncherLeft) {
  const int ended = ended_process();
  const int own = ::getpid();
  // Only the process id tells these from the first name in the list below, whose process is this
  // one.
  const std::vector<std::string> gone = {fmt::format("install.json.{}.part", ended),
                                         fmt::format("pending.json.{}.part", ended)};
  const std::vector<std::string> kept = {
      fmt::format("install.json.{}.part", own),     // this process is writing it
      "install.json.1.part",                        // a process that still runs
      "install.json.part",                          // no process id
      fmt::format("install.json.0{}.part", ended),  // not how an id is written
      fmt::format("saves.json.{}.part", ended),     // the game's, not a record's
      "install.json",
  };
  for (const auto& name : gone) write_file(layout_.root / name, "{");
  for (const auto& name : kept) write_file(layout_.root / name, "{");
  // One more digit after the id gives a name of the right form that is not in either list: with
  // 4321 it would be "pending.json.43212.part".
  fs::create_directories(layout_.root / fmt::format("pending.json.{}2.part", ended) / "inside");
  fs::create_directories(layout_.root / "Game");
  // The link points at a folder that exists, so it is not passed over merely for leading nowhere.
  fs::create_symlink(layout_.root / "Game",
                     layout_.root / fmt::format("install.json.{}1.part", ended));

  sweep_abandoned_record_writes(layout_);

  for (const auto& name : gone) EXPECT_FALSE(fs::exists(layout_.root / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(layout_.root / name)) << name;
  // A folder or a link by such a name is no record write: left as it is.
  EXPECT_TRUE(fs::exists(layout_.root / fmt::format("pending.json.{}2.part", ended) / "inside"));
  // Asks about the link itself; a plain test for existence would follow it and answer for the
  // "Game" folder.
  EXPECT_TRUE(fs::is_symlink(layout_.root / fmt::format("install.json.{}1.part", ended)));

  // A data root that is not there is nothing to do.
  const InstallLayout nowhere = InstallLayout::bundled(dir_ / "none", dir_ / "none");
  // There is no result to look at: the check is that the call returns without throwing, which
  // GoogleTest would report as a failure.
  sweep_abandoned_record_writes(nowhere);
}

}  // namespace
}  // namespace hm_update
