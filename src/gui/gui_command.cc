// gui/gui_command
