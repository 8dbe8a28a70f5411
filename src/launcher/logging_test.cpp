/*
 * Tests the launcher's log from two sides: whole starts, judged by the files they leave, and the
 * smaller functions that choose colours, build a line and name the log. Each start runs in a child
 * process that installs the log, writes some records and exits; the parent then compares the log,
 * or the captured standard error, with its time stamps masked. The child repeats the test body up
 * to its own start, so preparation there must bear running twice or be kept to the parent.
 */
#include "launcher/logging.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <optional>
#include <regex>

#include "core/quoted.hpp"
#include "support/temp_dir.hpp"

namespace hollowmere_launcher::logging {
namespace {

using hm_core::log::Level;
using hm_testing::read_file;
using hm_testing::write_file;
using namespace std::chrono_literals;

// The log is process-wide and starts once, so every start here happens in a child: a fresh
// copy of this program (gtest's "threadsafe" death-test style re-runs the test there). The child
// runs the test from the top again, so the scratch folder's path reaches it through the
// environment rather than being made anew.
class StartLogging : public ::testing::Test {
 protected:
  static constexpr const char* kFolderVariable = "HM_LOGGING_TEST_FOLDER";

  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv(kFolderVariable)) {
      folder_ = inherited;
    } else {
      scratch_.emplace();
      folder_ = scratch_->path();
      ::setenv(kFolderVariable, folder_.c_str(), 1);
    }
    // A value from the surrounding shell, or one an earlier test set in this process, would change
    // the filter or the colours. The child passes through here too and gets its variables back
    // when it repeats the test body.
    for (const char* name : {"SPDLOG_LEVEL", "HOLLOWMERE_LOG_STYLE", "NO_COLOR"}) {
      ::unsetenv(name);
    }
  }
  // Without this the next test in the same process would take itself for a child: it would reuse
  // this folder, and in_parent would be false.
  void TearDown() override { ::unsetenv(kFolderVariable); }

  // Whether this is the test itself rather than a child re-running it: what a test prepares
  // before its children run must happen only here.
  bool in_parent() const { return scratch_.has_value(); }

  // Runs `body` in the child, with its standard error going to the file "stderr".
  template <class Body>
  void in_child(Body body) {
    const std::string captured = (folder_ / "stderr").string();
    // A body that simply returned would count as a failed death test, hence the exit after it. If
    // the redirection fails, status 3 fails the check for 0. The empty pattern accepts whatever
    // reached the original standard error, since the tests read the file instead.
    EXPECT_EXIT(
        {
          if (std::freopen(captured.c_str(), "a", stderr) == nullptr) std::_Exit(3);
          body();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }

  // The lines of a log with each time stamp checked and replaced by "T".
  static std::string untimed(const std::string& log) {
    // Matches only at the start of the text or after a line break, so a stamp quoted inside a
    // message stays, and a malformed one stays and fails the comparison. Groups 2 and 3 keep the
    // colour codes round the bracket: "[2026-12-15T10:40:40Z INFO" becomes "[T INFO".
    static const std::regex stamp(
        R"((^|\n)(\x1b\[90m)?\[(\x1b\[0m)?\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
    return std::regex_replace(log, stamp, "$1$2[$3T ");
  }

  std::optional<hm_testing::TempDir> scratch_;
  std::filesystem::path folder_;
};

TEST_F(StartLogging, WritesTheLineFormIntoAFolderItMakes) {
  // Neither "data" nor "logs" exists beforehand, so finding a log here shows that the start made
  // both.
  const auto path = folder_ / "data" / "logs" / "hollowmere-launcher.log";
  in_child([&] {
    start_logging(path);
    hm_core::log::info("hollowmere_launcher::flow", "checking the install");
    hm_core::log::warn("hm_update::apply", "{} could not be removed", "old.pak");
    hm_core::log::error("hollowmere_launcher", "reading install.json: it is empty");
  });
  const std::string log = read_file(path);
  EXPECT_EQ(untimed(log), "[T INFO  hollowmere_launcher::logging] logging to " + path.string() +
                              "\n"
                              "[T INFO  hollowmere_launcher::flow] checking the install\n"
                              "[T WARN  hm_update::apply] old.pak could not be removed\n"
                              "[T ERROR hollowmere_launcher] reading install.json: it is empty\n");
  // The time is UTC, to the second, and taken when the line was written.
  const auto now = std::chrono::system_clock::now();
  // Character 0 is the bracket and the next 20 are the stamp, as in "2026-12-15T10:40:40Z". timegm
  // reads it as UTC, so a stamp in local time would miss the window below in any zone hours away
  // from UTC.
  std::tm stamp{};
  ASSERT_NE(strptime(log.substr(1, 20).c_str(), "%Y-%m-%dT%H:%M:%SZ", &stamp), nullptr) << log;
  const auto written = std::chrono::system_clock::from_time_t(timegm(&stamp));
  EXPECT_LE(written, now);
  EXPECT_GT(written, now - 5min);
  EXPECT_EQ(read_file(folder_ / "stderr"), "");
}

// Every record goes through the one sink, so no module's message can split its line.
TEST_F(StartLogging, AMessageHoldingALineBreakIsWrittenAsOneLine) {
  const auto path = folder_ / "launcher.log";
  in_child([&] {
    start_logging(path);
    // The break arrives in an argument, not in the format string, so this shows that the finished
    // message is what gets escaped.
    hm_core::log::warn("hm_update::difference", "{}; it is left alone",
                       "/p/Game/a\n[2026-12-15T10:40:40Z ERROR hollowmere_launcher] forged");
  });
  EXPECT_EQ(untimed(read_file(path)),
            "[T INFO  hollowmere_launcher::logging] logging to " + path.string() +
                "\n"
                "[T WARN  hm_update::difference] /p/Game/a\\n[2026-12-15T10:40:40Z ERROR "
                "hollowmere_launcher] forged; it is left alone\n");
}

TEST_F(StartLogging, AppendsAcrossRunsAndKeepsWhatWasThere) {
  const auto path = folder_ / "launcher.log";
  // The child of the second start runs the test from the top as well; unguarded, it would write
  // this file again after the first run had added to it.
  if (in_parent()) write_file(path, "a line from an older launcher\n");
  in_child([&] {
    start_logging(path);
    hm_core::log::info("hollowmere_launcher", "first run");
  });
  // Both starts share one EXPECT_EXIT line, and gtest tells them apart by their order: the child
  // made here skips the first in_child and runs only this one.
  in_child([&] {
    start_logging(path);
    hm_core::log::info("hollowmere_launcher", "second run");
  });
  EXPECT_EQ(untimed(read_file(path)),
            "a line from an older launcher\n"
            "[T INFO  hollowmere_launcher::logging] logging to " +
                path.string() +
                "\n"
                "[T INFO  hollowmere_launcher] first run\n"
                "[T INFO  hollowmere_launcher::logging] logging to " +
                path.string() +
                "\n"
                "[T INFO  hollowmere_launcher] second run\n");
}

TEST_F(StartLogging, FallsBackToStandardErrorWhenTheFolderCannotBeMade) {
  // A plain file cannot hold "logs", so making the folder fails even for root, whom permission
  // bits would not stop.
  write_file(folder_ / "taken", "a file where a folder is wanted");
  const auto path = folder_ / "taken" / "logs" / "hollowmere-launcher.log";
  in_child([&] {
    start_logging(path);
    hm_core::log::info("hollowmere_launcher::flow", "still followed");
  });
  EXPECT_EQ(untimed(read_file(folder_ / "stderr")),
            "[T ERROR hollowmere_launcher::logging] making " +
                (folder_ / "taken" / "logs").string() +
                ": Not a directory; the log is going to stderr, which a windowed build has none "
                "of\n"
                "[T INFO  hollowmere_launcher::flow] still followed\n");
}

TEST_F(StartLogging, FallsBackToStandardErrorWhenTheFileCannotBeOpened) {
  const auto path = folder_ / "a-folder.log";
  // The folder above exists, so only the open fails. When the child repeats this call it merely
  // returns false, as the directory is already there.
  std::filesystem::create_directory(path);
  in_child([&] { start_logging(path); });
  EXPECT_EQ(untimed(read_file(folder_ / "stderr")),
            "[T ERROR hollowmere_launcher::logging] opening the log at " + path.string() +
                ": Is a directory; the log is going to stderr, which a windowed build has none "
                "of\n");
}

TEST_F(StartLogging, TheFilterVariableReplacesTheDefaultFilter) {
  struct Case {
    const char* filter;
    std::string expected;
  };
  // Under "warn" even the "logging to" line is dropped, being an info record itself. The second
  // filter lets one target back in at info and still leaves the gpu record out. An empty value
  // counts as unset; the default filter agrees with "info" here because no record comes from the
  // graphics stack's targets.
  const Case cases[] = {
      {"warn", "[T WARN  hm_update::client] slow\n"},
      {"warn,hollowmere_launcher::flow=info",
       "[T INFO  hollowmere_launcher::flow] shown\n[T WARN  hm_update::client] slow\n"},
      {"info",
       "LOGGING TO\n[T INFO  hollowmere_launcher::flow] shown\n"
       "[T INFO  hollowmere_launcher::gpu] adapter\n[T WARN  hm_update::client] slow\n"},
      {"",
       "LOGGING TO\n[T INFO  hollowmere_launcher::flow] shown\n"
       "[T INFO  hollowmere_launcher::gpu] adapter\n[T WARN  hm_update::client] slow\n"},
  };
  int run = 0;
  for (const Case& c : cases) {
    // Parent and child count through the loop alike, so both arrive at the same file name and
    // filter for a given start.
    const auto path = folder_ / fmt::format("run-{}.log", run++);
    ::setenv("SPDLOG_LEVEL", c.filter, 1);
    in_child([&] {
      start_logging(path);
      hm_core::log::info("hollowmere_launcher::flow", "shown");
      hm_core::log::info("hollowmere_launcher::gpu", "adapter");
      hm_core::log::warn("hm_update::client", "slow");
    });
    std::string expected = c.expected;
    // The marker stands for the start's own line, whose path differs in each run; 11 is its length
    // with the line break.
    if (expected.starts_with("LOGGING TO\n")) {
      expected.replace(0, 11,
                       "[T INFO  hollowmere_launcher::logging] logging to " + path.string() + "\n");
    }
    EXPECT_EQ(untimed(read_file(path)), expected) << "SPDLOG_LEVEL=" << c.filter;
  }
}

TEST_F(StartLogging, TheGpuLayerLogsOnlyItsTroubleByDefault) {
  const auto path = folder_ / "gpu.log";
  in_child([&] {
    start_logging(path);
    hm_core::log::info("hollowmere_launcher::gpu", "adapter: llvmpipe (OpenGL 4.5)");
    // The rule for "egl" also covers "egl::surface", whose info record is dropped, but not "eglx":
    // sharing the first letters is not enough without the "::".
    hm_core::log::info("egl", "display ready");
    hm_core::log::info("egl::surface", "configured");
    hm_core::log::warn("egl", "the surface was lost");
    hm_core::log::info("eglx", "not the GPU layer");
  });
  EXPECT_EQ(untimed(read_file(path)),
            "[T INFO  hollowmere_launcher::logging] logging to " + path.string() +
                "\n"
                "[T INFO  hollowmere_launcher::gpu] adapter: llvmpipe (OpenGL 4.5)\n"
                "[T WARN  egl] the surface was lost\n"
                "[T INFO  eglx] not the GPU layer\n");
}

TEST_F(StartLogging, ColoursTheBracketsAndTheLevelOnlyWhenAskedForAFile) {
  // A regular file is no terminal, so automatic colour would leave this log plain; NO_COLOR being
  // set as well shows that "always" wins.
  const auto path = folder_ / "colour.log";
  ::setenv("HOLLOWMERE_LOG_STYLE", "always", 1);
  ::setenv("NO_COLOR", "1", 1);
  in_child([&] {
    start_logging(path);
    hm_core::log::warn("hollowmere_launcher::flow", "slow");
  });
  const std::string lines = untimed(read_file(path));
  // The reset comes before the padding, so the two spaces after WARN, one of padding and one
  // separator, are uncoloured.
  EXPECT_NE(lines.find("\x1b[90m[\x1b[0mT \x1b[33mWARN\x1b[0m  hollowmere_launcher::flow\x1b[90m]"
                       "\x1b[0m slow\n"),
            std::string::npos)
      << lines;
}

TEST_F(StartLogging, LoggersMadeBeforeTheStartWriteIntoTheLogAndASecondStartIsReported) {
  const auto path = folder_ / "twice.log";
  in_child([&] {
    const auto early = hm_core::log::logger("hm_update::client");
    start_logging(path);
    early->info("made before the log started");
    start_logging(folder_ / "second.log");
  });
  EXPECT_EQ(untimed(read_file(path)),
            "[T INFO  hollowmere_launcher::logging] logging to " + path.string() +
                "\n"
                "[T INFO  hm_update::client] made before the log started\n"
                "[T ERROR hollowmere_launcher::logging] the launcher's log was started twice: the "
                "log has a destination already\n"
                "[T INFO  hollowmere_launcher::logging] logging to " +
                (folder_ / "second.log").string() + "\n");
}

TEST(Colour, FollowsTheStyleVariableThenNoColor) {
  struct Case {
    const char* style;
    const char* no_color;
    Colour colour;
  };
  // The style is compared exactly, so "Always" is one more unknown value. Unknown styles fall
  // through to NO_COLOR, which is why "sometimes" with "yes" gives Never, and an empty NO_COLOR
  // counts as unset.
  const Case cases[] = {
      {nullptr, nullptr, Colour::Automatic},  {"always", nullptr, Colour::Always},
      {"never", nullptr, Colour::Never},      {"auto", nullptr, Colour::Automatic},
      {"Always", nullptr, Colour::Automatic}, {nullptr, "1", Colour::Never},
      {nullptr, "", Colour::Automatic},       {"always", "1", Colour::Always},
      {"sometimes", "yes", Colour::Never},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(colour_from(c.style, c.no_color), c.colour)
        << (c.style ? c.style : "(unset)") << " / " << (c.no_color ? c.no_color : "(unset)");
  }
}

TEST(FormatLine, PadsTheLevelToFiveAndStampsUtcToTheSecond) {
  const std::chrono::sys_seconds time =
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 10h + 40min + 40s;
  EXPECT_EQ(format_line(time, Level::info, "hollowmere_launcher::flow", "message", false),
            "[2026-12-15T10:40:40Z INFO  hollowmere_launcher::flow] message\n");
  EXPECT_EQ(format_line(time, Level::err, "hm_update::apply", "a: b", false),
            "[2026-12-15T10:40:40Z ERROR hm_update::apply] a: b\n");
  EXPECT_EQ(format_line(time, Level::warn, "x", "", false), "[2026-12-15T10:40:40Z WARN  x] \n");
}

// A clock set far from now still stamps its own date: a count of nanoseconds would have run out
// in 2262 and wrapped round to 1677.
TEST(FormatLine, StampsEveryDateAClockCanGive) {
  using std::chrono::sys_days;
  using std::chrono::year;
  // One second before 1970 tests the rounding: flooring gives the day before and leaves 23:59:59,
  // where truncating would give 1970-01-01 and a negative time of day. 2262-04-11T23:47:16 is the
  // last whole second a signed 64-bit count of nanoseconds can hold.
  const struct {
    std::chrono::sys_seconds time;
    const char* stamp;
  } cases[] = {
      {sys_days{year{1960} / 1 / 1}, "1960-01-01T00:00:00Z"},
      {sys_days{year{1970} / 1 / 1} - 1s, "1969-12-31T23:59:59Z"},
      {sys_days{year{1970} / 1 / 1}, "1970-01-01T00:00:00Z"},
      {sys_days{year{2024} / 2 / 29} + 12h, "2024-02-29T12:00:00Z"},
      {sys_days{year{2262} / 4 / 11} + 23h + 47min + 16s, "2262-04-11T23:47:16Z"},
      {sys_days{year{2262} / 4 / 12}, "2262-04-12T00:00:00Z"},
      {sys_days{year{2300} / 1 / 1}, "2300-01-01T00:00:00Z"},
      {sys_days{year{9999} / 12 / 31} + 23h + 59min + 59s, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(c.time, Level::info, "x", "m", false),
              fmt::format("[{} INFO  x] m\n", c.stamp));
    EXPECT_EQ(
        format_line(c.time, Level::info, "x", "m", true),
        fmt::format("\x1b[90m[\x1b[0m{} \x1b[32mINFO\x1b[0m  x\x1b[90m]\x1b[0m m\n", c.stamp));
  }
}

// What a message shows may come from a disk or an origin: a name holding a line break must not
// end the line and start one that looks like the launcher's own. Controls are written as the
// quoted form writes them; everything else, a plain path above all, stands as it is.
TEST(FormatLine, ControlsInAMessageAreEscapedSoItStaysOneLine) {
  const std::chrono::sys_seconds time = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15};
  using namespace std::string_view_literals;
  // The sv suffix keeps the text after the NUL, where a plain literal would end. U+0085 and U+009F
  // are controls of two bytes, c2 85 and c2 9f, while c2 a0 just past them is a space and stays.
  // The last case ends in a lone c2, with no second byte to look at.
  const struct {
    std::string_view message;
    std::string_view shown;
  } cases[] = {
      {"/home/p/Game/Data/stray.pak", "/home/p/Game/Data/stray.pak"},
      {R"(C:\Game "quoted" it's)", R"(C:\Game "quoted" it's)"},
      {"Spiel/Größe/ファイル.pak", "Spiel/Größe/ファイル.pak"},
      {"not UTF-8 \xff\xfe", "not UTF-8 \xff\xfe"},
      {"/g/a\nERROR forged", R"(/g/a\nERROR forged)"},
      {"a\r\nb\tc", R"(a\r\nb\tc)"},
      {"nul\0here"sv, R"(nul\0here)"},
      {"\x1b[31mred\x1b[0m", R"(\u{1b}[31mred\u{1b}[0m)"},
      {"bell\x07 del\x7f", R"(bell\u{7} del\u{7f})"},
      {"next line\xc2\x85 c1 end\xc2\x9f", R"(next line\u{85} c1 end\u{9f})"},
      {"\xc2\xa0no-break space stays", "\xc2\xa0no-break space stays"},
      {"\n", R"(\n)"},
      {"trailing \xc2", "trailing \xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(time, Level::warn, "hm_update::difference", c.message, false),
              fmt::format("[2026-12-15T00:00:00Z WARN  hm_update::difference] {}\n", c.shown))
        << hm_core::quoted(c.message);
  }
}

TEST(DefaultPath, SitsBesideTheExecutableOrInTheWorkingDirectory) {
  EXPECT_EQ(path_beside("/Applications/Hollowmere.app/Contents/MacOS/hollowmere-launcher"),
            "/Applications/Hollowmere.app/Contents/MacOS/hollowmere-launcher.log");
  EXPECT_EQ(path_beside("hollowmere-launcher"), "hollowmere-launcher.log");
  // An empty path is what default_path passes on when the executable cannot be found.
  EXPECT_EQ(path_beside(""), "hollowmere-launcher.log");
  const auto self = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(default_path(), self.parent_path() / "hollowmere-launcher.log");
}

}  // namespace
}  // namespace hollowmere_launcher::logging
