// The screen's sense of motion: one easing curve shared by every animation.
#pragma once

namespace hm_ui::theme {

// The cubic Bezier timing curve through (0.2, 0.8) and (0.2, 1.0) at time `x` (clamped to
// [0, 1]): rises quickly and settles softly. ease_out(0) = 0, ease_out(1) = 1. Pure.
float ease_out(float x);

}  // namespace hm_ui::theme
