// The launcher program's command line, run as a player would run it.
#include <gtest/gtest.h>

#include <string>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using hm_testing::run_program;

// Starts the built launcher as a separate process in each test and judges it by its exit status,
// its captured output and what it leaves on disk. The help and error tests compare whole streams
// with this one text, so any change to the launcher's wording, spacing or line breaks has to be
// made here too. The text carries no final newline; the tests add it where they build the expected
// output.
const std::string kUsage =
    "usage: hollowmere-launcher [options] [-- <arguments for the game>]\n"
    "  --channel stable|test   which stream of releases to follow (default stable)\n"
    "  --verify                read and hash every file of the install and repair whatever does "
    "not\n"
    "                          match the release, even where the versions already agree\n"
    "  --demo [<stage>]        drive the screen with no network and no install behind it: a "
    "scripted\n"
    "                          check, download, apply and start, or hold one stage still by name\n"
    "  --screenshot <path>     render one frame into that PNG and exit, with no window\n"
    "  --at <stage>            which stage --screenshot renders (default downloading)\n"
    "  --log <path>            where the launcher's log is written (default: in the install's "
    "data root)\n"
    "  --origin <url>          read releases from this address rather than the one built in, for "
    "testing\n"
    "  --install-root <dir>    install into this directory rather than where this platform keeps "
    "one,\n"
    "                          laid out the same way inside it, for testing\n"
    "  --relaunched            set by a launcher that has just replaced itself and started this "
    "one, so\n"
    "                          that a run still finding the launcher out of date says so rather "
    "than\n"
    "                          replacing it a second time\n"
    "  --help                  print this\n"
    "  --                      everything after this is passed to the game\n"
    "stages: checking, verifying, downloading, applying, updating-launcher, starting, failed";

TEST(LauncherCommandLine, HelpPrintsTheUsageOnStandardOutput) {
  // Arguments count in order: once --help is met, neither an unknown flag nor a byte that is not
  // UTF-8 after it turns the run into an error. The reverse order is among the failing cases of
  // the next test.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"-h"},
                                               {"--help", "--no-such-flag"},
                                               {"--verify", "--help", "\xff"}}) {
    const auto run = run_program(HM_LAUNCHER, args);
    EXPECT_EQ(run.status, 0) << testing::PrintToString(args);
    EXPECT_EQ(run.out, kUsage + "\n") << testing::PrintToString(args);
    EXPECT_EQ(run.err, "") << testing::PrintToString(args);
  }
}

TEST(LauncherCommandLine, ABadCommandLinePrintsTheErrorAndTheUsageOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The raw strings hold a literal backslash, because the launcher prints a bad byte as an escape:
  // byte 0xE9 comes out as the six characters \x{e9}. That byte opens a three-byte sequence but a
  // full stop follows, and 0xC3 opens a two-byte one with nothing after it. The last case shows
  // that arguments meant for the game are checked as well.
  const Case cases[] = {
      {{"--no-such-flag"}, R"(unknown flag "--no-such-flag")"},
      {{"--no-such-flag", "--help"}, R"(unknown flag "--no-such-flag")"},
      {{"--verify", "--log"}, R"("--log" takes a value)"},
      {{"--channel", "beta"}, R"("beta" is no channel: they are stable and test)"},
      {{"--log", "caf\xe9.log"}, R"(the argument "caf\x{e9}.log" is not UTF-8 text)"},
      {{"--", "\xc3"}, R"(the argument "\x{c3}" is not UTF-8 text)"},
  };
  for (const Case& c : cases) {
    const auto run = run_program(HM_LAUNCHER, c.args);
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_EQ(run.out, "") << c.error;
    EXPECT_EQ(run.err, c.error + "\n\n" + kUsage + "\n");
  }
}

TEST(LauncherCommandLine, ABadCommandLineWritesNoLog) {
  hm_testing::TempDir scratch;
  // The log's folder does not exist beforehand, so even creating it without writing the file would
  // show. --log comes before the bad flag, so its path has been given by the time the command line
  // is refused.
  const auto log = scratch / "logs" / "launcher.log";
  const auto run = run_program(HM_LAUNCHER, {"--log", log.string(), "--bogus"});
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(std::filesystem::exists(scratch / "logs"));
}

// The window's libraries (SDL2, GL, EGL and the X, Wayland and audio libraries they bring) are
// opened when a window or a screenshot needs them, libcurl (and its TLS, LDAP, RTMP and SSH
// libraries) when the first request is made, and libarchive when a new launcher is unpacked: the
// program itself names none, so the start maps none of them before main. The dynamic loader lists
// what the program needs at its start and exits before running it.
TEST(LauncherStart, MapsNoneOfTheLibrariesItOpensWhenNeeded) {
  const auto run = run_program(HM_LAUNCHER, {}, {"LD_TRACE_LOADED_OBJECTS=1"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_NE(run.out.find("libcrypto.so"), std::string::npos) << run.out;
  for (const char* library :
       {"libSDL2", "libOpenGL.so", "libEGL.so", "libGL.so", "libGLX", "libX11", "libwayland",
        "libasound", "libpulse", "libarchive", "libcurl", "libgnutls", "libldap", "librtmp",
        "libssh2", "libgssapi"}) {
    EXPECT_EQ(run.out.find(library), std::string::npos) << library << " in\n" << run.out;
  }
}

}  // namespace
