#pragma once

struct Ui;

// Enter or keypad Enter went down this frame (or repeats while held, with `repeat`).
bool enter_pressed(bool repeat);

// The modal dialog that confirms a deletion, a discard or an update, and performs it.
void draw_confirm_dialog(Ui& ui);
