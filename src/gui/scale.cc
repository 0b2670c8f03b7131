#include "gui/scale.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

float content_scale_for_dpi(const char* video_driver, bool has_dpi, float hdpi) {
  if (video_driver && std::strcmp(video_driver, "wayland") == 0) return 1.0f;
  if (!has_dpi || hdpi < 96.0f) return 1.0f;
  // In quarter steps: a screen that reports 100 DPI, as a virtual one does, gets no blurry 1.04.
  return std::round(hdpi / 96.0f * 4.0f) / 4.0f;
}

float choose_scale(const char* scale_text, float display_scale) {
  if (scale_text) {
    float v = static_cast<float>(std::strtod(scale_text, nullptr));
    // Text without a number reads as 0 and falls through.
    if (v >= 0.5f && v <= 4.0f) return v;
  }
  return std::clamp(display_scale, 1.0f, 3.0f);
}
