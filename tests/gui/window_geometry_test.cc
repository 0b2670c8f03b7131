/*
 * Checks the start position, size and minimum size of the window for a scale and a usable screen
 * area.
 */
#include "gui/window_geometry.h"

#include <gtest/gtest.h>
#include <vector>

// At scale 1.5 the window is 990 by 660. On the area starting at 1920 its x is 1920 + (2560 - 990)
// / 2 = 2705. At scale 4 even the minimum size is cut to the area.
TEST(WindowGeometry, NeverLargerThanTheUsableAreaAndCentredInIt) {
  const struct {
    float scale;
    int x, y, w, h;  // the usable area
    WindowGeometry want;
  } cases[] = {
      {1.0f, 0, 0, 1280, 800, {310, 180, 660, 440, 520, 320}},
      {2.0f, 0, 0, 1280, 800, {0, 0, 1280, 800, 1040, 640}},
      {4.0f, 0, 0, 1280, 800, {0, 0, 1280, 800, 1280, 800}},
      // A panel along the top: the window stays below it.
      {2.0f, 0, 32, 1280, 768, {0, 32, 1280, 768, 1040, 640}},
      {1.5f, 1920, 0, 2560, 1440, {2705, 390, 990, 660, 780, 480}},
  };
  for (const auto& c : cases) {
    WindowGeometry g = fit_window(c.scale, c.x, c.y, c.w, c.h);
    EXPECT_EQ((std::vector<int>{c.want.x, c.want.y, c.want.width, c.want.height, c.want.min_width,
                                c.want.min_height}),
              (std::vector<int>{g.x, g.y, g.width, g.height, g.min_width, g.min_height}))
        << c.scale << " in " << c.w << "x" << c.h;
  }
}
