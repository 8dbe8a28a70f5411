#include "wire/name_fold.hpp"

#include <gtest/gtest.h>

namespace hm_wire {
namespace {

TEST(FoldName, NamesOneEntryOnACaseInsensitiveDiskFoldAlike) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Levels.pak", "levels.pak", true},
      {"Data/Maps/A.pak", "data/maps/a.pak", true},
      {"caf\xC3\xA9.txt", "cafe\xCC\x81.txt", true},  // é precomposed and decomposed
      {"CAF\xC3\x89.txt", "cafe\xCC\x81.txt", true},  // É against decomposed é
      {"\xC3\x85ngstr\xC3\xB6m",
       "\xE2\x84\xAB"
       "ngstro\xCC\x88m",
       true},  // Å and the Ångström sign
      {"Stra\xC3\x9F"
       "e",
       "STRASSE", true},  // ß folds to ss
      {"a.pak", "b.pak", false},
      {"a.pak", "a.pak ", false},
      {"e\xCC\x81", "e", false},  // an accent is not case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(fold_name(c.a) == fold_name(c.b), c.same);
  }
}

TEST(FoldName, KeepsSeparatorsAndLeavesTextThatIsNotUtf8Alone) {
  EXPECT_EQ(fold_name("Game/Data/LEVEL 1.pak"), "game/data/level 1.pak");
  EXPECT_EQ(fold_name("bad\xFF\xC3"), "bad\xFF\xC3");
}

}  // namespace
}  // namespace hm_wire
