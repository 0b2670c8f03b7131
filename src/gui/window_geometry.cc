#include "gui/window_geometry.h"

#include <algorithm>

WindowGeometry fit_window(float s, int area_x, int area_y, int area_width, int area_height) {
  WindowGeometry g;
  g.width = std::max(1, std::min(static_cast<int>(660 * s), area_width));
  g.height = std::max(1, std::min(static_cast<int>(440 * s), area_height));
  g.min_width = std::min(static_cast<int>(520 * s), g.width);
  g.min_height = std::min(static_cast<int>(320 * s), g.height);
  g.x = area_x + (area_width - g.width) / 2;
  g.y = area_y + (area_height - g.height) / 2;
  return g;
}
