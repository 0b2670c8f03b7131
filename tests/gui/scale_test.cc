/*
 * Checks how the interface scale is chosen from the user's text and the display's own scale, and
 * how that display scale is worked out from a DPI value.
 */
#include <gtest/gtest.h>

#include "gui/scale.h"

// A user factor from 0.5 to 4 is taken as it is. Otherwise the display's scale counts, held
// between 1 and 3: 0.8 becomes 1 and 3.5 becomes 3.
TEST(InterfaceScale, UserFactorInRangeElseClampedDisplayScale) {
  const struct {
    const char* text;
    float display;
    float scale;
  } cases[] = {
      {"2", 1.0f, 2.0f},          {"0.5", 1.0f, 0.5f},   {"4.0", 1.0f, 4.0f},
      {"1.25x", 2.0f, 1.25f},      // strtod stops at the first character it cannot use
      {"4.00000001", 1.0f, 4.0f},  // in range once held in single precision
      {"0.4", 1.5f, 1.5f},        {"5", 1.5f, 1.5f},     {"abc", 2.0f, 2.0f},
      {"nan", 2.0f, 2.0f},        {"", 2.0f, 2.0f},      {nullptr, 0.8f, 1.0f},
      {nullptr, 3.5f, 3.0f},      {nullptr, 2.5f, 2.5f},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(c.scale, choose_scale(c.text, c.display))
        << (c.text ? c.text : "(unset)") << " on a display of " << c.display;
  }
}

TEST(InterfaceScale, ContentScaleOfADisplay) {
  EXPECT_FLOAT_EQ(2.0f, content_scale_for_dpi("x11", true, 192.0f));
  EXPECT_FLOAT_EQ(1.0f, content_scale_for_dpi("x11", true, 96.0f));
  EXPECT_FLOAT_EQ(1.0f, content_scale_for_dpi("x11", true, 80.0f));
  EXPECT_FLOAT_EQ(1.0f, content_scale_for_dpi("x11", false, 0.0f));
  EXPECT_FLOAT_EQ(1.0f, content_scale_for_dpi("wayland", true, 192.0f));
  // With no driver name the DPI still counts: 144 / 96 = 1.5.
  EXPECT_FLOAT_EQ(1.5f, content_scale_for_dpi(nullptr, true, 144.0f));
  // To the nearest quarter.
  EXPECT_FLOAT_EQ(1.0f, content_scale_for_dpi("x11", true, 100.0f));
  // 130 / 96 is 1.35, nearer to 1.25 than to 1.5.
  EXPECT_FLOAT_EQ(1.25f, content_scale_for_dpi("x11", true, 130.0f));
  EXPECT_FLOAT_EQ(3.0f, content_scale_for_dpi("x11", true, 290.0f));
}
