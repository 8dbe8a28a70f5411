/*
 * Checks the command line from outside: argument lists go in, and whole error messages, whole
 * CommandLine records or the whole usage text must come out. Most tests are tables of cases run
 * through one of two helpers, failure_of for lines that must be refused and line_of for lines that
 * must be read, so that a row is just arguments and an expected value. Messages are compared in
 * full because players see them, so rewording one means changing its row here. Each test builds
 * its own data, and only constants are shared, so tests may run in any order.
 */
#include "launcher/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollowmere_launcher {
namespace {

using hm_window::Stage;

using Args = std::vector<std::string>;

// Turns a success into the marker "(parsed)", which no row expects, so a wrongly accepted line
// shows up as an ordinary mismatch. A request for help counts as parsed too.
std::string failure_of(const Args& args) {
  auto parsed = parse_command_line(args);
  if (parsed) return "(parsed)";
  return parsed.error().to_string();
}

// Reports with ADD_FAILURE because the fatal ASSERT macros cannot be used in a function that
// returns a value. The default record returned after a failure may equal what a row expects, as it
// does for {"--"}; the recorded failure is what still fails the test then.
CommandLine line_of(const Args& args) {
  auto parsed = parse_command_line(args);
  if (!parsed) {
    ADD_FAILURE() << parsed.error().to_string();
    return {};
  }
  // std::get would throw on a HelpRequested, so the alternative is checked first.
  if (!std::holds_alternative<CommandLine>(*parsed)) {
    ADD_FAILURE() << "asked for help";
    return {};
  }
  return std::get<CommandLine>(*parsed);
}

// The tail shared by every refusal of a stage, whether it comes from --at, --demo or stage()
// itself. Names and order both count, and the last line of the usage text repeats them, so a new
// stage changes both places. Being a plain pointer, it needs a std::string on its left before +
// can join it to a literal.
constexpr const char* kStages =
    "the stages are checking, verifying, downloading, applying, updating-launcher, starting, "
    "failed";

// Flags match as whole text: a prefix, another case or "=true" makes an unknown flag. With two bad
// arguments the first is reported, and a bad value is refused even when an earlier use of the same
// flag was good. The last row expects a backslash and an "n", not a line break, so a quoted
// argument cannot split the message.
TEST(CommandLine, RejectsABadCommandLineWithItsWholeMessage) {
  struct Case {
    Args args;
    std::string error;
  };
  const Case cases[] = {
      {{"--frobnicate"}, R"(unknown flag "--frobnicate")"},
      {{"savegame.dat"}, R"(unknown flag "savegame.dat")"},
      {{"--verify=true"}, R"(unknown flag "--verify=true")"},
      {{"--Verify"}, R"(unknown flag "--Verify")"},
      {{"--ver"}, R"(unknown flag "--ver")"},
      {{""}, R"(unknown flag "")"},
      {{"--bogus", "--help"}, R"(unknown flag "--bogus")"},
      {{"--first", "--second"}, R"(unknown flag "--first")"},
      {{"--log"}, R"("--log" takes a value)"},
      {{"--verify", "--channel"}, R"("--channel" takes a value)"},
      {{"--screenshot"}, R"("--screenshot" takes a value)"},
      {{"--at"}, R"("--at" takes a value)"},
      {{"--origin"}, R"("--origin" takes a value)"},
      {{"--install-root"}, R"("--install-root" takes a value)"},
      {{"--origin", "ftp://releases.example"},
       R"("ftp://releases.example" is no origin: it is an http or https address)"},
      {{"--origin", "http:/"}, R"("http:/" is no origin: it is an http or https address)"},
      {{"--origin", "https:/"}, R"("https:/" is no origin: it is an http or https address)"},
      {{"--origin", "HTTP://releases.example"},
       R"("HTTP://releases.example" is no origin: it is an http or https address)"},
      {{"--origin", ""}, R"("" is no origin: it is an http or https address)"},
      {{"--at", "download"}, std::string(R"("download" is not a stage; )") + kStages},
      {{"--at", "Failed"}, std::string(R"("Failed" is not a stage; )") + kStages},
      {{"--demo", "paused"}, std::string(R"("paused" is not a stage; )") + kStages},
      {{"--demo", ""}, std::string(R"("" is not a stage; )") + kStages},
      {{"--channel", "beta"}, R"("beta" is no channel: they are stable and test)"},
      {{"--channel", "Stable"}, R"("Stable" is no channel: they are stable and test)"},
      {{"--channel", "test", "--channel", "nightly"},
       R"("nightly" is no channel: they are stable and test)"},
      {{"--unknown\n"}, R"(unknown flag "--unknown\n")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of(c.args), c.error) << testing::PrintToString(c.args);
  }
}

// The rows place the bad bytes as a flag's value, as a flag, after "--" and as the optional stage
// of --demo, where this error must win over "is not a stage". The bytes are a lead byte without
// its continuation, one that UTF-8 never uses, an overlong "/" and an encoded surrogate.
TEST(CommandLine, RefusesAnArgumentThatIsNotUtf8WhereverItStands) {
  struct Case {
    Args args;
    std::string error;
  };
  const Case cases[] = {
      {{"--log", "caf\xe9.log"}, R"(the argument "caf\x{e9}.log" is not UTF-8 text)"},
      {{"\xff"}, R"(the argument "\x{ff}" is not UTF-8 text)"},
      {{"--", "--fullscreen", "\xc0\xaf"}, R"(the argument "\x{c0}\x{af}" is not UTF-8 text)"},
      {{"--demo", "\xed\xa0\x80"}, R"(the argument "\x{ed}\x{a0}\x{80}" is not UTF-8 text)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of(c.args), c.error) << testing::PrintToString(c.args);
  }
}

// Help ends the reading: "--log" without its value and the byte \xff would both be errors if they
// were reached. The reverse order, "--bogus" before "--help", is an error in the first test.
TEST(CommandLine, AsksForHelpBeforeAnythingThatFollows) {
  const Args cases[] = {
      {"--help"}, {"-h"}, {"--help", "--bogus"}, {"--verify", "-h", "--log"}, {"--help", "\xff"},
  };
  for (const Args& args : cases) {
    auto parsed = parse_command_line(args);
    // Fatal, since the next line dereferences the result.
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(*parsed)) << testing::PrintToString(args);
  }
}

// Every field gets a value other than its default, so a flag stored in the wrong place or dropped
// breaks the comparison. Only the first "--" is consumed; the later one, the empty string and
// "--help" reach the game untouched.
TEST(CommandLine, ReadsEveryFlagIntoItsField) {
  const CommandLine line = line_of({"--channel",
                                    "test",
                                    "--verify",
                                    "--demo",
                                    "failed",
                                    "--screenshot",
                                    "shot.png",
                                    "--at",
                                    "updating-launcher",
                                    "--log",
                                    "-odd.log",
                                    "--origin",
                                    "https://origin.test/releases///",
                                    "--install-root",
                                    "/tmp/hm root",
                                    "--relaunched",
                                    "--placed",
                                    "--",
                                    "--help",
                                    "-w",
                                    "",
                                    "--"});
  // Designated initializers must keep the order in which CommandLine declares its fields.
  const CommandLine expected{
      .channel = hm_wire::Channel::Test,
      .verify = true,
      .demo = DemoChoice{Stage::Failed},
      .screenshot = "shot.png",
      .at = Stage::UpdatingLauncher,
      .log = "-odd.log",
      .origin = "https://origin.test/releases",
      .install_root = "/tmp/hm root",
      .relaunched = true,
      .placed = true,
      .game_arguments = {"--help", "-w", "", "--"},
  };
  EXPECT_EQ(line, expected);
}

// The first comparison alone would follow any change of defaults, so the stage and channel are
// also pinned by name.
TEST(CommandLine, DefaultsWhenNothingIsGiven) {
  EXPECT_EQ(line_of({}), CommandLine{});
  EXPECT_EQ(CommandLine{}.at, Stage::Downloading);
  EXPECT_EQ(CommandLine{}.channel, hm_wire::Channel::Stable);
}

TEST(CommandLine, EdgeCasesOfValuesAndTheDemo) {
  struct Case {
    const char* name;
    Args args;
    CommandLine expected;
  };
  const Case cases[] = {
      {"a value flag takes the next flag as its value", {"--log", "--verify"}, {.log = "--verify"}},
      {"--demo before a flag plays the script",
       {"--demo", "--verify"},
       {.verify = true, .demo = DemoChoice{}}},
      {"--demo last plays the script", {"--demo"}, {.demo = DemoChoice{}}},
      {"--demo holds a stage", {"--demo", "checking"}, {.demo = DemoChoice{Stage::Checking}}},
      {"the last of a repeated flag wins",
       {"--channel", "test", "--channel", "stable", "--at", "failed", "--at", "starting"},
       {.channel = hm_wire::Channel::Stable, .at = Stage::Starting}},
      {"a bare http origin loses its slashes", {"--origin", "http://"}, {.origin = "http:"}},
      {"an origin keeps its case and path",
       {"--origin", "http://Origin.Test:8080/a/b/"},
       {.origin = "http://Origin.Test:8080/a/b"}},
      {"a path is kept unchecked", {"--screenshot", ""}, {.screenshot = ""}},
      {"-- alone hands nothing over", {"--"}, {}},
      {"non-ASCII UTF-8 is accepted", {"--", "héllo ✓"}, {.game_arguments = {"héllo ✓"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(line_of(c.args), c.expected) << c.name;
  }
}

TEST(Stage, NamesTheStageOrListsThemAll) {
  EXPECT_EQ(stage("updating-launcher"), Stage::UpdatingLauncher);
  EXPECT_EQ(stage("failed"), Stage::Failed);
  // The trailing space matters: the text is matched untrimmed.
  const auto bad = stage("checking ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), std::string(R"("checking " is not a stage; )") + kStages);
}

// --placed is left out on purpose, as only launchers pass it. The literals are joined, so a line
// ends only at "\n", and the text has none at its end.
TEST(Usage, IsTheTextPrintedForHelpAndErrors) {
  const std::string expected =
      "usage: hollowmere-launcher [options] [-- <arguments for the game>]\n"
      "  --channel stable|test   which stream of releases to follow (default stable)\n"
      "  --verify                read and hash every file of the install and repair whatever "
      "does not\n"
      "                          match the release, even where the versions already agree\n"
      "  --demo [<stage>]        drive the screen with no network and no install behind it: a "
      "scripted\n"
      "                          check, download, apply and start, or hold one stage still by "
      "name\n"
      "  --screenshot <path>     render one frame into that PNG and exit, with no window\n"
      "  --at <stage>            which stage --screenshot renders (default downloading)\n"
      "  --log <path>            where the launcher's log is written (default: in the install's "
      "data root)\n"
      "  --origin <url>          read releases from this address rather than the one built in, "
      "for testing\n"
      "  --install-root <dir>    install into this directory rather than where this platform "
      "keeps one,\n"
      "                          laid out the same way inside it, for testing\n"
      "  --relaunched            set by a launcher that has just replaced itself and started "
      "this one, so\n"
      "                          that a run still finding the launcher out of date says so "
      "rather than\n"
      "                          replacing it a second time\n"
      "  --help                  print this\n"
      "  --                      everything after this is passed to the game\n"
      "stages: checking, verifying, downloading, applying, updating-launcher, starting, failed";
  EXPECT_EQ(usage(), expected);
}

}  // namespace
}  // namespace hollowmere_launcher
