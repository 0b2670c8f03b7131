#pragma once

struct Ui;

// Draws the window's contents for one frame, inside the full-window panel, and handles its
// dialog and keyboard shortcuts.
void draw_frame(Ui& ui);
