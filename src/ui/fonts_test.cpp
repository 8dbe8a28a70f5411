#include "ui/fonts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "ui/embedded_fonts.hpp"

namespace hm_ui::fonts {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> names(std::initializer_list<const char*> list) {
  return {list.begin(), list.end()};
}

TEST(FallbackChain, KeepsEachNameWhereItFirstOccurs) {
  struct Case {
    std::vector<std::string> first, rest, chain;
  };
  const Case cases[] = {
      {names({"Inter"}), names({"ProggyClean"}), names({"Inter", "ProggyClean"})},
      {names({"Inter"}), names({"Inter", "Emoji"}), names({"Inter", "Emoji"})},
      {names({"Sofia Sans Condensed", "Inter"}), names({"ProggyClean", "Inter"}),
       names({"Sofia Sans Condensed", "Inter", "ProggyClean"})},
      {names({"A", "A"}), names({}), names({"A"})},
      {names({}), names({"B", "C", "B"}), names({"B", "C"})},
      {names({}), names({}), names({})},
  };
  for (const Case& c : cases) EXPECT_EQ(fallback_chain(c.first, c.rest), c.chain);
}

TEST(Definitions, AddTheCarriedFacesAndTwoFamiliesEndingInTheDefaults) {
  const FontDefinitions defs = definitions();
  EXPECT_THAT(defs.families.at("text"), ElementsAre("Inter", "ProggyClean"));
  EXPECT_THAT(defs.families.at("display"),
              ElementsAre("Sofia Sans Condensed", "Inter", "ProggyClean"));
  // The drawing layer's own families stay as they were.
  EXPECT_EQ(defs.families.at("proportional"), default_definitions().families.at("proportional"));
  EXPECT_EQ(defs.families.at("monospace"), default_definitions().families.at("monospace"));

  const FaceData& inter = defs.faces.at("Inter");
  ASSERT_EQ(inter.files.size(), 1u);
  EXPECT_EQ(inter.files[0].size(), embedded::inter_size);
  EXPECT_EQ(std::memcmp(inter.files[0].data(), "\x00\x01\x00\x00", 4), 0);  // TrueType
  EXPECT_EQ(inter.scale, 1.0f);
  EXPECT_EQ(inter.y_offset, 0.0f);

  const FaceData& sofia = defs.faces.at("Sofia Sans Condensed");
  ASSERT_EQ(sofia.files.size(), 2u);  // latin, then latin-ext
  for (const auto file : sofia.files) EXPECT_EQ(std::memcmp(file.data(), "wOFF", 4), 0);
  EXPECT_TRUE(defs.faces.at("ProggyClean").files.empty());
}

class FontSetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto created = FontSet::create(definitions());
    ASSERT_TRUE(created) << created.error().to_string();
    set_ = new FontSet(std::move(*created));
  }
  static void TearDownTestSuite() { delete set_; }
  static FontSet* set_;
};
FontSet* FontSetTest::set_ = nullptr;

TEST_F(FontSetTest, BakesASizeOnceAskedAndStandsInUntilThen) {
  FontSet& set = *set_;
  set.font("display", 30.0f);
  set.bake();
  const std::uint64_t before = set.generation();
  const ImFont* stand_in = set.font("display", 57.6f);
  ASSERT_NE(stand_in, nullptr);  // the nearest baked size stands in
  EXPECT_EQ(stand_in->FontSize, 30.0f);
  EXPECT_TRUE(set.needs_bake());

  set.bake();
  EXPECT_FALSE(set.needs_bake());
  EXPECT_GT(set.generation(), before);
  const ImFont* baked = set.font("display", 57.6f);
  ASSERT_NE(baked, nullptr);
  EXPECT_EQ(baked->FontSize, 58.0f);
  EXPECT_FALSE(set.needs_bake());
  EXPECT_EQ(set.pixels().size(), static_cast<std::size_t>(set.width()) * set.height());

  // A bake keeps only the sizes asked for since the one before.
  set.bake();
  set.font("text", 20.0f);
  set.bake();
  EXPECT_NE(set.font("text", 20.0f), nullptr);
  EXPECT_FALSE(set.needs_bake());
  set.font("display", 57.6f);
  EXPECT_TRUE(set.needs_bake());
  set.bake();
}

TEST_F(FontSetTest, LooksGlyphsUpAlongTheFamilyChain) {
  FontSet& set = *set_;
  set.font("text", 40.0f);
  set.font("display", 40.0f);
  set.bake();
  const ImFont* text = set.font("text", 40.0f);
  const ImFont* display = set.font("display", 40.0f);
  ASSERT_NE(text, nullptr);
  ASSERT_NE(display, nullptr);
  // Sofia Sans Condensed is narrower than Inter; the display family draws with it first.
  const ImFontGlyph* text_m = text->FindGlyphNoFallback('m');
  const ImFontGlyph* display_m = display->FindGlyphNoFallback('m');
  ASSERT_NE(text_m, nullptr);
  ASSERT_NE(display_m, nullptr);
  EXPECT_LT(display_m->AdvanceX, text_m->AdvanceX * 0.9f);
  // The figures line's separator, and a letter from the second Sofia subset.
  for (const ImWchar c : {ImWchar{0x00B7}, ImWchar{0x0141}, ImWchar{0x2014}}) {
    EXPECT_NE(display->FindGlyphNoFallback(c), nullptr) << c;
    EXPECT_NE(text->FindGlyphNoFallback(c), nullptr) << c;
  }
}

// A failure text naming a Romanian and a Russian folder with an arrow between them: none of it
// is in the base ranges, and Inter has all of it.
TEST_F(FontSetTest, BakesTheCharactersTextHoldsFromTheFirstFaceThatHasThem) {
  FontSet& set = *set_;
  set.font("text", 32.0f);
  set.font("display", 32.0f);
  set.bake();
  const std::u32string wanted = U"\u0219\u2192\u0418\u0433\u0440\u044b\u03a9";
  for (const char32_t c : wanted)
    EXPECT_FALSE(set.baked(c)) << std::hex << static_cast<std::uint32_t>(c);
  set.cover("Bucure\xc8\x99ti \xe2\x86\x92 \xd0\x98\xd0\xb3\xd1\x80\xd1\x8b \xce\xa9");
  EXPECT_TRUE(set.needs_bake());
  set.font("text", 32.0f);
  set.font("display", 32.0f);
  set.bake();
  EXPECT_FALSE(set.needs_bake());
  const ImFont* text = set.font("text", 32.0f);
  const ImFont* display = set.font("display", 32.0f);
  ASSERT_NE(text, nullptr);
  ASSERT_NE(display, nullptr);
  for (const char32_t c : wanted) {
    EXPECT_TRUE(set.baked(c)) << std::hex << static_cast<std::uint32_t>(c);
    const ImFontGlyph* in_text = text->FindGlyphNoFallback(static_cast<ImWchar>(c));
    const ImFontGlyph* in_display = display->FindGlyphNoFallback(static_cast<ImWchar>(c));
    ASSERT_NE(in_text, nullptr) << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_NE(in_display, nullptr) << std::hex << static_cast<std::uint32_t>(c);
    // Sofia Sans Condensed has no Cyrillic or Greek: the display family takes Inter's glyph.
    if (c >= 0x0370) {
      EXPECT_EQ(in_display->AdvanceX, in_text->AdvanceX)
          << std::hex << static_cast<std::uint32_t>(c);
    }
  }

  // Covered characters stay baked when a later bake has only other text to cover.
  set.font("text", 32.0f);
  set.bake();
  EXPECT_TRUE(set.baked(U'\u0418'));
  EXPECT_NE(set.font("text", 32.0f)->FindGlyphNoFallback(0x0418), nullptr);
}

// A character no face has (or the drawing layer cannot bake) is noted once: it must not make
// every frame bake the atlas again.
TEST_F(FontSetTest, TextNoFaceCanDrawAsksForOneBakeAtMost) {
  FontSet& set = *set_;
  set.font("text", 24.0f);
  set.bake();
  const std::string_view hostile[] = {
      "\xe4\xb8\x80",           // U+4E00: no face here has CJK
      "\xf0\x9f\x98\x80",       // U+1F600: beyond what the drawing layer bakes
      "\xff\xc3(\xed\xa0\x80",  // not UTF-8: a stray byte, a cut sequence, a surrogate
      "\x01\x1b",               // control characters
  };
  for (const std::string_view text : hostile) {
    set.cover(text);
    set.font("text", 24.0f);
    set.bake();
    set.cover(text);
    set.font("text", 24.0f);
    EXPECT_FALSE(set.needs_bake()) << text;
  }
  EXPECT_TRUE(set.baked(0x4E00));
  EXPECT_EQ(set.font("text", 24.0f)->FindGlyphNoFallback(0x4E00), nullptr);
  EXPECT_FALSE(set.baked(0x1F600));
}

TEST_F(FontSetTest, HasNoFontForAnUnknownFamily) {
  EXPECT_EQ(set_->font("serif", 20.0f), nullptr);
  EXPECT_EQ(FontSet::baked_size(0.2f), 1);
  EXPECT_EQ(FontSet::baked_size(27.5f), 28);
  EXPECT_EQ(FontSet::baked_size(4000.0f), FontSet::max_pixels);
}

TEST(FontSetCreate, RefusesFontDataTheDrawingLayerCannotRead) {
  static const unsigned char garbage[64] = {1, 2, 3, 4};
  FontDefinitions defs;
  defs.faces["Broken"] = FaceData{.files = {std::span<const unsigned char>(garbage)}};
  defs.families["text"] = {"Broken"};
  const auto set = FontSet::create(std::move(defs));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().to_string(),
            "building the launcher's fonts: the drawing layer could not read the font data");
}

}  // namespace
}  // namespace hm_ui::fonts
