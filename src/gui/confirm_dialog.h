#pragma once

struct Ui;

// The modal dialog that confirms a deletion, a discard or an update, and performs it.
void draw_confirm_dialog(Ui& ui);
