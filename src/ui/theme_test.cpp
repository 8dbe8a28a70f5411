#include "ui/theme.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace hm_ui::theme {
namespace {

// The curve solved independently: bisection on X(t) = x, then Y(t).
double exact(double x) {
  double lo = 0, hi = 1;
  for (int i = 0; i < 80; ++i) {
    const double t = (lo + hi) / 2;
    const double at = 0.6 * t * (1 - t) + t * t * t;
    (at < x ? lo : hi) = t;
  }
  const double t = (lo + hi) / 2;
  return t * t * t + 3 * (1 - t) * t * t + 3 * (1 - t) * (1 - t) * t * 0.8;
}

TEST(EaseOut, FollowsTheCurveAndHitsItsEnds) {
  EXPECT_EQ(ease_out(0.0f), 0.0f);
  EXPECT_FLOAT_EQ(ease_out(1.0f), 1.0f);
  for (const float x : {0.05f, 0.1f, 0.25f, 0.5f, 0.75f, 0.9f}) {
    EXPECT_NEAR(ease_out(x), exact(x), 2e-3) << "at " << x;
  }
  // Quick out of the blocks: most of the way there in the first quarter.
  EXPECT_GT(ease_out(0.25f), 0.6f);
}

TEST(EaseOut, RisesWithoutTurningBack) {
  float previous = 0.0f;
  for (int i = 1; i <= 1000; ++i) {
    const float y = ease_out(static_cast<float>(i) / 1000.0f);
    EXPECT_GE(y, previous) << "at " << i;
    previous = y;
  }
}

TEST(EaseOut, ClampsWhatLiesOutsideTheCurve) {
  EXPECT_EQ(ease_out(-3.0f), 0.0f);
  EXPECT_FLOAT_EQ(ease_out(7.0f), 1.0f);
  EXPECT_EQ(ease_out(std::numeric_limits<float>::quiet_NaN()), 0.0f);
  EXPECT_FLOAT_EQ(ease_out(std::numeric_limits<float>::infinity()), 1.0f);
}

}  // namespace
}  // namespace hm_ui::theme
