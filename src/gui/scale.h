#pragma once

// The content scale a display of `hdpi` dots per inch asks for, `hdpi` / 96 to the nearest
// quarter; 1 under Wayland (which scales by itself), without a DPI (`has_dpi` false) and below 96.
float content_scale_for_dpi(const char* video_driver, bool has_dpi, float hdpi);

// The interface scale: `scale_text` read with strtod when it lies in 0.5..4, otherwise the
// display's content scale kept within 1..3. `scale_text` may be null.
float choose_scale(const char* scale_text, float display_scale);
