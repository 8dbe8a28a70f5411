#include "platform/dialog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
       {"-title", "Hollowmere", "-buttons", "OK:0", "-default", "OK", "-center", text}},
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

}  // namespace
}  // namespace hm_platform
