// Names as a case-insensitive, normalisation-insensitive disk sees them. macOS volumes are
// case-insensitive by default and compare names after Unicode normalisation, so "Levels.pak" and
// "levels.pak", or "é" written precomposed and decomposed, are one entry there. Every comparison
// of install names that must hold on such a disk goes through `fold_name`.
#pragma once

#include <string>
#include <string_view>

namespace hm_wire {

// The key two names share exactly when such a disk takes them for one: the UTF-8 text in
// canonical decomposition (NFD), case folded (Unicode full case folding), and decomposed again
// (folding can leave composed forms). "/" and every ASCII character other than letters are kept
// as they are. Text that is not valid UTF-8 is returned unchanged.
std::string fold_name(std::string_view utf8);

}  // namespace hm_wire
