#pragma once

// Where the window opens and how small it may become.
struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// The window at scale `s` in the display's usable area (`area_x`, `area_y`, `area_width`,
// `area_height`): 660·s by 440·s, never larger than the area and centred in it; its minimum
// 520·s by 320·s, never larger than the window.
WindowGeometry fit_window(float s, int area_x, int area_y, int area_width, int area_height);
