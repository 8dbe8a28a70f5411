// Font files compiled into the program by the build (see cmake/hm_embed.cmake).
#pragma once

#include <cstddef>

namespace hm_ui::embedded {

extern const unsigned char inter[];
extern const std::size_t inter_size;
extern const unsigned char sofia_sans_condensed_latin[];
extern const std::size_t sofia_sans_condensed_latin_size;
extern const unsigned char sofia_sans_condensed_latin_ext[];
extern const std::size_t sofia_sans_condensed_latin_ext_size;

}  // namespace hm_ui::embedded
