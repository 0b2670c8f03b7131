// gui/ui
