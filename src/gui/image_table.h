#pragma once

#include <string>

struct Ui;

// The table of `ui.view` in a region `height` high: columns that fit their texts, sorting by a
// header click, the selection, and the progress of a download. A double-click sets `boot_id`.
void draw_image_table(Ui& ui, float height, std::string& boot_id);

// The tooltip of the row the pointer rests on, drawn once the rest of the frame is.
void draw_hovered_row_tooltip(Ui& ui);
