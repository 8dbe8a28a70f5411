// The figure texts of the launcher's screen: counts, byte sizes, rates and remaining times.
#pragma once

#include <cstdint>
#include <string>

namespace hm_window::format {

// Decimal digits with "," between groups of three: 1234567 gives "1,234,567".
std::string count(std::uint64_t n);

// Decimal units of 1000: "0 B", "999 B", "1.5 kB", "15 MB", "4.4 GB". One decimal below 10 of a
// unit larger than a byte, none otherwise (999 999 999 bytes give "1000 MB").
std::string size(std::uint64_t bytes);

// `size` of a rate in bytes per second, as "{}/s". NaN and negative rates count as 0; the rate
// is truncated to whole bytes, saturating.
std::string rate(double bytes_per_second);

// A remaining time: "59 sec", "1 min", "59 min", "1 hr", "1 hr 30 min". NaN and infinities
// count as 0, negatives as 0; seconds are rounded half away from zero, minutes to the nearest.
std::string duration(double seconds);

}  // namespace hm_window::format
