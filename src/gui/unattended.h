#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <SDL.h>

struct Ui;

// The scripted run that WRENHOLLOW_LAUNCHER_SMOKE asks for: key presses, then idle frames.
struct UnattendedScript {
  long countdown = 0;  // idle frames left; 0 or less means an interactive run
  std::vector<SDL_Keycode> keys;
  size_t next_key = 0;
  int delay = 0;
  // With a screenshot asked for, the texts of each frame, the last one written beside it.
  bool capture_text = false;
  std::string frame_text;
};

// Reads the script from the environment; `countdown` stays 0 for an interactive run.
UnattendedScript read_unattended_script();

// Comma-separated key names: up, down, enter, delete, escape, f5; others are dropped.
std::vector<SDL_Keycode> parse_smoke_keys(const std::string& names);

// One step per frame, after the frame was rendered and before it is presented. The last frame,
// whether the countdown, a key or a boot ended the run, goes to WRENHOLLOW_LAUNCHER_SCREENSHOT
// and its texts to the same path with ".txt" added.
void unattended_step(UnattendedScript& script, Ui& ui, SDL_Window* window, SDL_Renderer* renderer);

// Writes the renderer's current contents to a BMP file; false (no message) on any failure.
bool save_screenshot(SDL_Renderer* renderer, const char* path);
