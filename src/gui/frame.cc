// gui/frame
