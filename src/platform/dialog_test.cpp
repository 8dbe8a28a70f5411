#include "platform/dialog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "support/fake_path.hpp"
#include "support/temp_dir.hpp"

namespace hm_platform {
namespace {

using hm_testing::FakePath;
using hm_testing::TempDir;
using Arguments = std::vector<std::string>;

TEST(ErrorDialog, RunsTheFirstDialogProgramWithTheTextAsOneArgument) {
  // A text no shell or markup may touch.
  const std::string text = "-x \"quoted\" <b>&amp; $HOME `id`\\n\nThe log is at /a b/log";
  struct Case {
    std::vector<std::string> present;
    std::string runs;
    Arguments arguments;
  };
  const Case cases[] = {
      {{"zenity", "kdialog", "xmessage"},
       "zenity",
       {"--error", "--no-markup", "--title=Hollowmere", "--ok-label=OK", "--text=" + text}},
      {{"kdialog", "xmessage"}, "kdialog", {"--title", "Hollowmere", "--error", text}},
      {{"xmessage"},
       "xmessage",
       {"-xrm", "*international: true", "-title", "Hollowmere", "-buttons", "OK:0", "-default",
        "OK", "-center", text}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runs);
    TempDir dir;
    FakePath path(dir / "bin");
    for (const auto& name : c.present) path.add(name);
    auto shown = show_error_dialog("Hollowmere", text);
    ASSERT_TRUE(shown) << shown.error().to_string();
    for (const auto& name : c.present) {
      if (name == c.runs) {
        EXPECT_EQ(path.arguments_of(name), c.arguments);
      } else {
        EXPECT_EQ(path.arguments_of(name), std::nullopt) << name;
      }
    }
  }
}

TEST(ErrorDialog, SaysWhyNoDialogWasShown) {
  TempDir dir;
  FakePath path(dir / "bin");
  auto none = show_error_dialog("Hollowmere", "text");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "showing a message box through zenity, kdialog or xmessage: No such file or directory");

  path.add("xmessage", 1, "\n  Error: Can't open display: \n");
  auto failed = show_error_dialog("Hollowmere", "text");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "xmessage exited with exit status: 1: Error: Can't open display:");
}

// Sets (or, with none, unsets) environment variables for one test.
class ScopedVariables {
 public:
  ScopedVariables(std::initializer_list<std::pair<const char*, std::optional<std::string>>> set) {
    for (const auto& [name, value] : set) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// xmessage does not wrap; the others do, and get the text as it is.
TEST(ErrorDialog, OnlyXmessageGetsALongTextWrapped) {
  const std::string word(100, 'w');
  for (const std::string name : {"zenity", "kdialog", "xmessage"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    FakePath path(dir / "bin");
    path.add(name);
    ASSERT_TRUE(show_error_dialog("Hollowmere", "short line\n" + word));
    const auto arguments = path.arguments_of(name);
    ASSERT_TRUE(arguments.has_value());
    const std::string expected =
        "short line\n" +
        (name == "xmessage" ? word.substr(0, 60) + "\n" + word.substr(60) : word);
    EXPECT_EQ(arguments->back(), name == "zenity" ? "--text=" + expected : expected);
  }
}

TEST(WrapText, BreaksLongLinesAtSpacesOrByCharactersNeverInsideOne) {
  struct Case {
    std::string text;
    std::size_t columns;
    std::string wrapped;
  };
  const Case cases[] = {
      {"", 5, ""},
      {"fits", 4, "fits"},
      {"one two three", 8, "one two\nthree"},
      // A space just past a full line ends it.
      {"abcde fgh", 5, "abcde\nfgh"},
      // No space to break at: cut after the characters that fit.
      {"abcdefghij", 4, "abcd\nefgh\nij"},
      // Breaks already there are kept, and each line is wrapped on its own.
      {"ab cd\n\nef gh", 2, "ab\ncd\n\nef\ngh"},
      // Characters, not bytes: two- and three-byte sequences count one each.
      {"h\u00e9llo-\u00fc\u20ac", 6, "h\u00e9llo-\n\u00fc\u20ac"},
      {"\u20ac\u20ac\u20ac \u00e9\u00e9", 4, "\u20ac\u20ac\u20ac\n\u00e9\u00e9"},
      {"\U0001F600\U0001F600\U0001F600", 2, "\U0001F600\U0001F600\n\U0001F600"},
      // A leading space gives no break of its own.
      {" abcdef", 3, " ab\ncde\nf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wrap_text(c.text, c.columns), c.wrapped);
  }
}

// The dialog program reads its text in the locale's character set: it is given a UTF-8 one
// where the player's is not, and the player's is left alone where it is.
TEST(ErrorDialog, TheDialogProgramReadsUtf8) {
  using Variable = std::optional<std::string>;
  struct Case {
    Variable lc_all, lc_ctype, lang;
    Variable seen_lc_all, seen_lc_ctype;
  };
  const Case cases[] = {
      {{}, {}, {}, {}, "C.UTF-8"},
      {{}, {}, "C", {}, "C.UTF-8"},
      {{}, {}, "C.UTF-8", {}, {}},
      {"", "", "C.UTF-8", "", ""},
      {{}, "POSIX", "C.UTF-8", {}, "C.UTF-8"},
      {"C", {}, "C.UTF-8", "C.UTF-8", {}},
      {"C.utf8", "C", {}, "C.utf8", "C"},
      // Named UTF-8 but not installed: the C library would fall back to ASCII.
      {{}, {}, "xx_XX.UTF-8", {}, "C.UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector{c.lc_all, c.lc_ctype, c.lang}));
    ScopedVariables variables{{"LC_ALL", c.lc_all}, {"LC_CTYPE", c.lc_ctype}, {"LANG", c.lang}};
    TempDir dir;
    FakePath path(dir / "bin");
    path.add("xmessage");
    ASSERT_TRUE(show_error_dialog("Hollowmere", "h\u00e9llo-\u00fc\u20ac"));
    EXPECT_EQ(path.variable_of("xmessage", "LC_ALL"), c.seen_lc_all);
    EXPECT_EQ(path.variable_of("xmessage", "LC_CTYPE"), c.seen_lc_ctype);
    EXPECT_EQ(path.variable_of("xmessage", "LANG"), c.lang);
    EXPECT_EQ(path.arguments_of("xmessage")->back(), "h\u00e9llo-\u00fc\u20ac");
  }
}

// Closing the dialog through the window manager ends the dialog program with status 1; that is
// the player dismissing it, toolkit warnings or not. Anything else is a failure with its words.
TEST(ErrorDialog, ClosingItThroughTheWindowManagerIsADismissal) {
  struct Case {
    int status;
    std::string error_output;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {1, "", {}},
      {1, "Warning: Missing charsets in String to FontSet conversion\n", {}},
      {1, "Warning: one\nError: Can't open display: :9\n",
       "xmessage exited with exit status: 1: Warning: one\nError: Can't open display: :9"},
      {2, "", "xmessage exited with exit status: 2: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_output);
    TempDir dir;
    FakePath path(dir / "bin");
    path.add("xmessage", c.status, c.error_output);
    auto shown = show_error_dialog("Hollowmere", "text");
    if (c.failure) {
      ASSERT_FALSE(shown);
      EXPECT_EQ(shown.error().to_string(), *c.failure);
    } else {
      EXPECT_TRUE(shown) << shown.error().to_string();
    }
  }
}

}  // namespace
}  // namespace hm_platform
