#pragma once

#include <string>

struct Ui;

// The filter line above the table. Ctrl+F puts the keyboard in it; each change narrows the
// view at once. While it is edited, Up and Down move the selection, Enter sets `boot_id` to the
// selected row shown (when no task runs) and Escape empties it and ends the editing. True while
// it is edited and in the frame whose key ended the editing.
bool draw_filter_field(Ui& ui, std::string& boot_id);

// Empties the filter; false, changing nothing, when it was empty already.
bool clear_filter(Ui& ui);
