#pragma once

// Enter or keypad Enter went down this frame (or repeats while held, with `repeat`).
bool enter_pressed(bool repeat);
