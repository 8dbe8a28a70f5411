// The launcher's fonts: two faces carried inside the program ("Inter" and "Sofia Sans
// Condensed"), the drawing layer's own face as the last resort, and the two named families the
// screen draws with, "text" and "display".
//
// Dear ImGui bakes each font at one pixel size, for a list of characters, into a texture atlas.
// `FontSet` bakes every family at the sizes a frame asks for: a size not baked yet is noted, the
// frame is drawn with the nearest size that is baked, and `bake` then rebuilds the atlas with
// exactly the sizes in use, so the caller can draw the frame again with sharp text. Characters
// go the same way: Latin and common punctuation are always baked, and any other character a
// frame's text holds is noted by `cover` and baked from then on, from the first face of the
// family's chain that has it. So a Cyrillic path or an arrow in a failure text is drawn in Inter
// without baking all of Inter's glyphs up front.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace hm_ui::fonts {

// One face: the font files whose glyphs make it up (a face may be split into subsets, the first
// file that has a glyph wins) with the adjustments it is registered with. No files means the
// drawing layer's built-in face.
struct FaceData {
  std::vector<std::span<const unsigned char>> files;
  float scale = 1.0f;     // size multiplier
  float y_offset = 0.0f;  // vertical shift, as a fraction of the size

  friend bool operator==(const FaceData&, const FaceData&) = default;
};

struct FontDefinitions {
  std::map<std::string, FaceData, std::less<>> faces;
  // Family name -> face names, in the order glyphs are looked up.
  std::map<std::string, std::vector<std::string>, std::less<>> families;
};

// The drawing layer's own font definitions: its built-in face "ProggyClean" as the whole of the
// "proportional" and "monospace" families.
FontDefinitions default_definitions();

// The default definitions with "Inter" and "Sofia Sans Condensed" added and the families
// "text" (Inter first) and "display" (Sofia Sans Condensed, then Inter), each ending with the
// default proportional faces so that no glyph the defaults have is missing. The face data points
// into the program's own image; nothing is read from disk.
FontDefinitions definitions();

// `first` followed by `rest`, each name kept only where it first occurs.
std::vector<std::string> fallback_chain(std::span<const std::string> first,
                                        std::span<const std::string> rest);

// The atlas of baked fonts. Single-threaded: one per drawing context.
class FontSet {
 public:
  // Builds the set and bakes each family once at a small size to check the font data. Fails
  // with "building the launcher's fonts" when the drawing layer cannot read a face.
  static hm_core::Result<FontSet> create(FontDefinitions definitions);

  FontSet(FontSet&&) noexcept;
  FontSet& operator=(FontSet&&) noexcept;
  ~FontSet();

  // The family baked at `pixels` (rounded; at most `max_pixels`), or, until the next `bake`,
  // the baked size nearest to it; nullptr for an unknown or empty family or when the family is
  // baked at no size at all. Records the size as in use.
  const ImFont* font(std::string_view family, float pixels);
  // The size in whole pixels that `font` bakes a request for `pixels` at.
  static int baked_size(float pixels);
  static constexpr int max_pixels = 256;

  // Notes the characters of `text` (UTF-8; invalid bytes and characters beyond U+FFFF, which the
  // drawing layer cannot bake, are passed over) so that the next `bake` includes those not
  // baked yet. Characters once baked stay in the atlas.
  void cover(std::string_view text);
  // Whether a `font` call since the last `bake` asked for a size that is not baked, or `cover`
  // met a character that is not.
  bool needs_bake() const { return missed_; }
  // Rebuilds the atlas with the sizes asked for since the last bake, dropping sizes no longer
  // used, and with every character covered so far. Each bake makes a new atlas image (see
  // `generation`).
  void bake();
  // Whether `c` is among the characters the atlas is baked for (whether or not a face has it).
  bool baked(char32_t c) const;

  // The atlas image: one byte of coverage per pixel, row by row.
  const ImFontAtlas& atlas() const { return *atlas_; }
  std::span<const unsigned char> pixels() const;
  int width() const;
  int height() const;
  // Changes whenever the atlas image does.
  std::uint64_t generation() const { return generation_; }

 private:
  explicit FontSet(FontDefinitions definitions);
  bool build();  // bakes `wanted_`; false when the drawing layer fails

  using Key = std::pair<std::string, int>;  // family, pixels
  FontDefinitions definitions_;
  std::unique_ptr<ImFontAtlas> atlas_;
  std::map<Key, ImFont*, std::less<>> baked_;
  std::set<Key, std::less<>> wanted_;  // sizes asked for since the last bake
  std::vector<std::uint64_t> glyphs_;  // characters to bake beyond the base ranges, as bits
  std::vector<std::uint64_t> baked_glyphs_;
  std::vector<ImWchar> ranges_;  // what the atlas was built for; the atlas points at it
  bool missed_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace hm_ui::fonts
