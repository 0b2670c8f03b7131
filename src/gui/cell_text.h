#pragma once

#include <string>

// `text` as it fits in `width` pixels of the current font: whole when it fits, otherwise its
// longest prefix that leaves room for "..." followed by "...". Never cuts inside a UTF-8
// character.
std::string fit_text(const std::string& text, float width);

// Draws `text` cut to the rest of the current cell's width, without reading "##" as an id.
void draw_cell_text(const std::string& text);
