#include "ui/theme.hpp"

#include <algorithm>
#include <cmath>

namespace hm_ui::theme {

float ease_out(float x) {
  // NaN counts as the start of the curve, so a broken clock never leaves the screen invisible
  // half-way through a formula.
  if (!(x >= 0.0f)) x = 0.0f;
  x = std::min(x, 1.0f);

  // X(t) has control abscissae 0.2 and 0.2; solve X(t) = x by Newton-Raphson from t = x.
  constexpr float tiny = 1.0f / (1 << 23);
  float t = x;
  for (int step = 0; step < 4; ++step) {
    const float u = 1.0f - t;
    const float slope = 0.6f * u * u + 2.4f * t * t;
    if (std::fabs(slope) < tiny) break;
    const float at = 3.0f * u * u * t * 0.2f + 3.0f * u * t * t * 0.2f + t * t * t;
    t = std::clamp(t - (at - x) / slope, 0.0f, 1.0f);
  }
  const float u = 1.0f - t;
  return t * t * t + 3.0f * u * t * t + 3.0f * u * u * t * 0.8f;
}

}  // namespace hm_ui::theme
