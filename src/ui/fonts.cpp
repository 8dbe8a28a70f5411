/*
 * Maps font families to chains of faces and bakes the glyphs in use into one ImFontAtlas texture.
 * Painting records needs: font() notes sizes in wanted_, cover() notes characters in glyphs_, and
 * both set missed_ when something is not baked yet. bake() then compares these with the last
 * build, rebuilds the whole atlas if they differ, and raises generation_ on success. A rebuild
 * destroys the old fonts, so an ImFont pointer from font() holds only until then.
 */
#include "ui/fonts.hpp"

#include <imgui_freetype.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/utf8.hpp"
#include "ui/embedded_fonts.hpp"

namespace hm_ui::fonts {
namespace {

// Defined without files, which makes build() use the drawing layer's built-in font.
constexpr std::string_view default_face = "ProggyClean";

// Always baked: Latin with its first extension, general punctuation (dashes, quotes, the
// ellipsis), the euro and trade marks, the minus sign and the replacement character, which most
// release texts and system errors are written in. Anything else is baked when text holds it.
constexpr ImWchar base_ranges[] = {
    0x0020, 0x017F, 0x2010, 0x205E, 0x20AC, 0x20AC, 0x2122,
    0x2122, 0x2212, 0x2212, 0xFFFD, 0xFFFD, 0,
};

// The characters the drawing layer can bake: ImWchar is 16 bits wide.
constexpr char32_t last_bakeable = 0xFFFF;
// One bit for each character: 65536 / 64 = 1024 words.
constexpr std::size_t glyph_words = (last_bakeable + 1) / 64;

bool in_base(char32_t c) {
  // The table holds pairs of inclusive bounds and ends at 0; a single character is a pair with
  // equal ends.
  for (const ImWchar* range = base_ranges; range[0] != 0; range += 2) {
    if (c >= range[0] && c <= range[1]) return true;
  }
  return false;
}

// An empty vector stands for no characters. `c` must not exceed last_bakeable, or the index runs
// past the words. U+0418, which is 1048, is bit 24 of word 16.
bool test(const std::vector<std::uint64_t>& bits, char32_t c) {
  return !bits.empty() && (bits[c / 64] >> (c % 64) & 1) != 0;
}

// The next character of `text` at `i`, moving `i` past it; nothing (and one byte on) for a byte
// that starts no well-formed UTF-8 sequence.
std::optional<char32_t> next_character(std::string_view text, std::size_t& i) {
  const auto decoded = hm_core::decode_utf8(text, i);
  if (!decoded) return ++i, std::nullopt;
  i += decoded->second;
  return decoded->first;
}

// Only a view: the data must outlive every FontSet that bakes from it, as the embedded arrays do.
std::span<const unsigned char> bytes(const unsigned char* data, std::size_t size) {
  return {data, size};
}

}  // namespace

FontDefinitions default_definitions() {
  FontDefinitions defs;
  defs.faces.emplace(std::string(default_face), FaceData{});
  defs.families.emplace("proportional", std::vector<std::string>{std::string(default_face)});
  defs.families.emplace("monospace", std::vector<std::string>{std::string(default_face)});
  return defs;
}

// Order in a chain is priority. "text" becomes Inter, then ProggyClean; "display" becomes Sofia
// Sans Condensed, Inter, ProggyClean. The two Sofia files form one face and are merged when baked.
FontDefinitions definitions() {
  FontDefinitions defs = default_definitions();
  defs.faces.insert_or_assign("Inter",
                              FaceData{.files = {bytes(embedded::inter, embedded::inter_size)}});
  defs.faces.insert_or_assign(
      "Sofia Sans Condensed",
      FaceData{.files = {bytes(embedded::sofia_sans_condensed_latin,
                               embedded::sofia_sans_condensed_latin_size),
                         bytes(embedded::sofia_sans_condensed_latin_ext,
                               embedded::sofia_sans_condensed_latin_ext_size)}});

  std::vector<std::string> proportional;
  if (auto found = defs.families.find("proportional"); found != defs.families.end()) {
    proportional = found->second;
  }
  const std::vector<std::string> text_first{"Inter"};
  const std::vector<std::string> display_first{"Sofia Sans Condensed", "Inter"};
  defs.families.insert_or_assign("text", fallback_chain(text_first, proportional));
  defs.families.insert_or_assign("display", fallback_chain(display_first, proportional));
  return defs;
}

// Joins the lists and keeps the first place of a repeated name: A, B followed by B, C gives A, B,
// C.
std::vector<std::string> fallback_chain(std::span<const std::string> first,
                                        std::span<const std::string> rest) {
  std::vector<std::string> chain;
  chain.reserve(first.size() + rest.size());
  for (const auto* names : {&first, &rest}) {
    for (const std::string& name : *names) {
      if (std::find(chain.begin(), chain.end(), name) == chain.end()) chain.push_back(name);
    }
  }
  return chain;
}

hm_core::Result<FontSet> FontSet::create(FontDefinitions definitions) {
  FontSet set(std::move(definitions));
  for (const auto& [family, faces] : set.definitions_.families) {
    // Asking for a size is what puts a family into the next bake, so this gives the first build
    // something to do.
    if (!faces.empty()) set.font(family, 13.0f);
  }
  set.bake();
  // Only a successful build raises the generation, so 0 means that the build failed.
  if (set.generation_ == 0) {
    return hm_core::fail(hm_core::Error("the drawing layer could not read the font data")
                             .context("building the launcher's fonts"));
  }
  return set;
}

FontSet::FontSet(FontDefinitions definitions)
    : definitions_(std::move(definitions)), atlas_(std::make_unique<ImFontAtlas>()) {}
// The atlas lives on the heap and keeps its address in a move, so the font pointers in baked_
// remain valid.
FontSet::FontSet(FontSet&&) noexcept = default;
FontSet& FontSet::operator=(FontSet&&) noexcept = default;
FontSet::~FontSet() = default;

int FontSet::baked_size(float pixels) {
  if (!(pixels >= 1.0f)) return 1;  // also NaN
  // Capped before rounding, so a huge or infinite size cannot overflow the integer. 28.12 becomes
  // 28.
  return static_cast<int>(std::lround(std::min(pixels, static_cast<float>(max_pixels))));
}

const ImFont* FontSet::font(std::string_view family, float pixels) {
  const auto known = definitions_.families.find(family);
  if (known == definitions_.families.end() || known->second.empty()) return nullptr;
  Key key{std::string(family), baked_size(pixels)};
  if (auto found = baked_.find(key); found != baked_.end()) {
    // Sizes already baked are noted as well: bake() keeps only what was asked for since the last
    // one.
    wanted_.insert(std::move(key));
    return found->second;
  }
  missed_ = true;
  // Until the next bake the nearest baked size of the family stands in, scaled.
  const ImFont* nearest = nullptr;
  int distance = 0;
  for (const auto& [baked_key, baked_font] : baked_) {
    if (baked_key.first != family) continue;
    const int d = std::abs(baked_key.second - key.second);
    // On a tie the first size met stays. If the family has no baked size at all, the result is
    // null.
    if (nearest == nullptr || d < distance) {
      nearest = baked_font;
      distance = d;
    }
  }
  wanted_.insert(std::move(key));
  return nearest;
}

void FontSet::cover(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = next_character(text, i);
    // Skips what cannot be baked, control characters, and what is already baked or noted, so
    // missed_ is set only for a new character.
    if (!c || *c > last_bakeable || *c < 0x20 || in_base(*c) || test(glyphs_, *c)) continue;
    if (glyphs_.empty()) glyphs_.assign(glyph_words, 0);
    glyphs_[*c / 64] |= std::uint64_t{1} << (*c % 64);
    missed_ = true;
  }
}

// Looks at the last build, not at glyphs_, so a character just covered is still reported as
// missing. True means it was requested, not that a face has a glyph for it.
bool FontSet::baked(char32_t c) const {
  return c <= last_bakeable && (in_base(c) || test(baked_glyphs_, c));
}

void FontSet::bake() {
  missed_ = false;
  // Equal sizes, with every wanted key baked, mean equal sets; a size no longer wanted therefore
  // also causes a rebuild.
  bool same = wanted_.size() == baked_.size() && glyphs_ == baked_glyphs_;
  for (auto it = wanted_.begin(); same && it != wanted_.end(); ++it) same = baked_.contains(*it);
  // Until one build has succeeded there is no texture, so equal sets are no reason to skip.
  if (same && generation_ != 0) {
    wanted_.clear();
    return;
  }
  if (build()) ++generation_;
  wanted_.clear();
}

bool FontSet::build() {
  ImFontAtlas& atlas = *atlas_;
  // Frees the fonts, so the pointers in baked_ have to go with them.
  atlas.Clear();
  baked_.clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  atlas.Flags |= ImFontAtlasFlags_NoMouseCursors;
  // Every draw command names this one texture; the renderer binds the current atlas image.
  atlas.TexID = reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(1));

  // The base ranges and every character covered, merged into ranges by the drawing layer.
  ImFontGlyphRangesBuilder ranges;
  ranges.AddRanges(base_ranges);
  for (std::size_t word = 0; word < glyphs_.size(); ++word) {
    // Visits the set bits from the lowest up: countr_zero gives the position, and bits & (bits -
    // 1) clears it. Binary 1010 yields 1, then 3.
    for (std::uint64_t bits = glyphs_[word]; bits != 0; bits &= bits - 1) {
      ranges.AddChar(
          static_cast<ImWchar>(word * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
    }
  }
  ImVector<ImWchar> built;
  ranges.BuildRanges(&built);
  // Kept in a member because the atlas stores only a pointer to the ranges and reads them in
  // Build().
  ranges_.assign(built.begin(), built.end());
  baked_glyphs_ = glyphs_;

  for (const auto& [family, pixels] : wanted_) {
    // The lookup needs no check: font() adds a key only after finding its family.
    const auto& faces = definitions_.families.find(family)->second;
    ImFont* font = nullptr;
    for (const std::string& face_name : faces) {
      const auto face = definitions_.faces.find(face_name);
      if (face == definitions_.faces.end()) continue;
      ImFontConfig config;
      // The atlas must not free this data, which is static storage.
      config.FontDataOwnedByAtlas = false;
      // The first source creates the font; later ones merge into it and fill only the characters
      // still missing, which makes the chain a fallback.
      config.MergeMode = font != nullptr;
      config.SizePixels = static_cast<float>(pixels) * face->second.scale;
      config.GlyphOffset.y = face->second.y_offset * static_cast<float>(pixels);
      config.GlyphRanges = ranges_.data();
      std::snprintf(config.Name, sizeof config.Name, "%s %dpx", face_name.c_str(), pixels);
      if (face->second.files.empty()) {
        ImFont* added = atlas.AddFontDefault(&config);
        if (font == nullptr) font = added;
        continue;
      }
      for (const auto file : face->second.files) {
        config.FontData = const_cast<unsigned char*>(file.data());
        config.FontDataSize = static_cast<int>(file.size());
        ImFont* added = atlas.AddFont(&config);
        if (font == nullptr) font = added;
        config.MergeMode = true;
      }
    }
    // A family whose faces are all unknown gets no entry, so font() keeps returning null for it.
    if (font != nullptr) baked_.emplace(Key{family, pixels}, font);
  }
  if (!atlas.Build()) {
    // Drops everything half built, so no pointer into a failed atlas remains and the next bake()
    // tries again.
    atlas.Clear();
    baked_.clear();
    baked_glyphs_.clear();
    return false;
  }
  return true;
}

// One byte of coverage a pixel, row by row. The view points into the atlas and ends with the next
// rebuild; it is empty when there is no image.
std::span<const unsigned char> FontSet::pixels() const {
  const ImFontAtlas& atlas = *atlas_;
  if (atlas.TexPixelsAlpha8 == nullptr) return {};
  return {atlas.TexPixelsAlpha8,
          static_cast<std::size_t>(atlas.TexWidth) * static_cast<std::size_t>(atlas.TexHeight)};
}

int FontSet::width() const { return atlas_->TexWidth; }
int FontSet::height() const { return atlas_->TexHeight; }

}  // namespace hm_ui::fonts
