// Test contents that differ at every byte and from seed to seed, the same on every run: a range
// put at the wrong offset, or a blob taken for another, shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hm_testing {

inline std::string varied_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace hm_testing
