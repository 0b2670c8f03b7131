#pragma once

// The horizontal DPI of display 0 as SDL reports it or, when SDL has none under X11, as the X
// server does: its "Xft.dpi" resource, else the screen's width in pixels over its width in
// millimetres. False when neither is known.
bool display_dpi(float& hdpi);
