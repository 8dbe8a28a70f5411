#include "launcher/alert.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "launcher/startup.hpp"
#include "support/fake_path.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace hollowmere_launcher::alert {
namespace {

using hm_core::log::Level;
using hm_testing::FakePath;
using hm_testing::LogCapture;
using hm_testing::LogRecord;
using hm_testing::TempDir;
using hm_window::ExitStatus;
using ::testing::ElementsAre;

constexpr const char* kTarget = "hollowmere_launcher::alert";

// In the 998-byte case the euro sign sits at indexes 998 to 1000, so the cut starts on its last
// byte, steps back over two continuation bytes and stops at the lead byte, 998. In the 997-byte
// case index 1000 is already the "t" of "tail", so nothing is given up.
TEST(AlertText, CutsTheMessageAtACharacterBoundaryBeforeNamingTheLog) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string what, message, shown;
  };
  const Case cases[] = {
      {"short", "reading x: gone", "reading x: gone"},
      {"exactly 1000 bytes", std::string(1000, 'a'), std::string(1000, 'a')},
      {"3000 bytes", std::string(3000, 'b'), std::string(1000, 'b')},
      // The euro sign takes bytes 999 to 1001: it goes whole.
      {"a character across byte 1000", std::string(998, 'c') + euro + "tail",
       std::string(998, 'c')},
      {"a character ending at byte 1000", std::string(997, 'd') + euro + "tail",
       std::string(997, 'd') + euro},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dialog_text(c.message, "/home/p/logs/hollowmere-launcher.log"),
              c.shown + "\n\nThe log is at /home/p/logs/hollowmere-launcher.log")
        << c.what;
  }
}

// Dropping carriage returns turns "\r\n" into one escaped line feed, while a lone "\r" vanishes
// and joins its neighbours, as in "twothree". Tabs, UTF-8 bytes and control characters pass
// through.
TEST(AlertText, AppleScriptStringEscapesQuotesBackslashesAndLineFeeds) {
  struct Case {
    std::string text, literal;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "\"C:\\\\dir\\\\\""},
      {"one\r\ntwo\rthree\n", "\"one\\ntwothree\\n\""},
      {"tab\there caf\xC3\xA9 \x01", "\"tab\there caf\xC3\xA9 \x01\""},
  };
  for (const auto& c : cases) EXPECT_EQ(applescript_string(c.text), c.literal) << c.text;
}

// The dialog gets the text without "\r", but the log record still shows "\r\n", because the text
// is logged before the carriage returns are taken out.
TEST(AlertShow, ShowsTheTextLiterallyWithoutCarriageReturns) {
  TempDir dir;
  FakePath path(dir / "bin");
  path.add("zenity");
  LogCapture log;
  show("copying \"a\\b\" failed\r\nsecond line", "/var/log/l.log");
  const std::string text = "copying \"a\\b\" failed\nsecond line\n\nThe log is at /var/log/l.log";
  EXPECT_EQ(path.arguments_of("zenity"),
            (std::vector<std::string>{"--error", "--no-markup", "--title=Hollowmere",
                                      "--ok-label=OK", "--text=" + text}));
  EXPECT_THAT(
      log.records(),
      ElementsAre(LogRecord{Level::info, kTarget,
                            "showing \"copying \\\"a\\\\b\\\" failed\\r\\nsecond line\\n\\nThe "
                            "log is at /var/log/l.log\" in a message box, there being no window "
                            "to draw it in"}));
}

TEST(AlertShow, ADialogThatCannotBeShownIsLoggedAndTheExitStatusStands) {
  struct Case {
    std::string what;
    int status;  // -1: no dialog program at all
    std::string error;
  };
  const Case cases[] = {
      {"no dialog program", -1,
       "showing a message box through zenity, kdialog or xmessage: No such file or directory"},
      {"a failing one", 3, "zenity exited with exit status: 3: cannot open display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FakePath path(dir / "bin");
    if (c.status >= 0) path.add("zenity", c.status, "  cannot open display\n");
    LogCapture log;
    EXPECT_EQ(finish(ExitStatus::alert(hm_core::Error("no room")), dir / "l.log"), 1);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], (LogRecord{Level::err, "hollowmere_launcher", "no room"}));
    EXPECT_EQ(records[1].target, kTarget);
    EXPECT_EQ(records[2], (LogRecord{Level::err, kTarget, c.error}));
  }
}

}  // namespace
}  // namespace hollowmere_launcher::alert
