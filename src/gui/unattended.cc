#include "gui/unattended.h"

#include <cstdio>
#include <cstdlib>

#include "gui/ui.h"

namespace {

SDL_Keycode key_for_name(const std::string& name) {
  const struct {
    const char* name;
    SDL_Keycode key;
  } keys[] = {
      {"up", SDLK_UP},         {"down", SDLK_DOWN},     {"enter", SDLK_RETURN},
      {"delete", SDLK_DELETE}, {"escape", SDLK_ESCAPE}, {"f5", SDLK_F5},
  };
  for (const auto& k : keys) {
    if (name == k.name) return k.key;
  }
  return SDLK_UNKNOWN;
}

// Written plainly: like the screenshot, the file is for whoever drives the run, not state.
void save_frame_text(const std::string& text, const char* screenshot_path) {
  const std::string path = std::string(screenshot_path) + ".txt";
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
}

void push_key(SDL_Window* window, SDL_Keycode key, bool down) {
  SDL_Event event;
  SDL_zero(event);
  event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  event.key.windowID = SDL_GetWindowID(window);
  event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  event.key.keysym.sym = key;
  event.key.keysym.scancode = SDL_GetScancodeFromKey(key);
  SDL_PushEvent(&event);
}

}  // namespace

std::vector<SDL_Keycode> parse_smoke_keys(const std::string& names) {
  std::vector<SDL_Keycode> keys;
  size_t start = 0;
  // "up,,f5" gives "up", "" and "f5"; the empty name is unknown and dropped, and `start` then
  // becomes 7, past the size of 6, which ends the loop.
  while (start <= names.size()) {
    size_t comma = names.find(',', start);
    if (comma == std::string::npos) comma = names.size();
    SDL_Keycode key = key_for_name(names.substr(start, comma - start));
    if (key != SDLK_UNKNOWN) keys.push_back(key);
    start = comma + 1;
  }
  return keys;
}

UnattendedScript read_unattended_script() {
  UnattendedScript script;
  const char* smoke = std::getenv("WRENHOLLOW_LAUNCHER_SMOKE");
  if (smoke) script.countdown = std::strtol(smoke, nullptr, 10);
  if (script.countdown <= 0) {
    script.countdown = 0;
    return script;
  }
  script.capture_text = std::getenv("WRENHOLLOW_LAUNCHER_SCREENSHOT") != nullptr;
  const char* keys = std::getenv("WRENHOLLOW_LAUNCHER_SMOKE_KEYS");
  if (keys) script.keys = parse_smoke_keys(keys);
  return script;
}

static void save_last_frame(const UnattendedScript& script, SDL_Renderer* renderer) {
  if (const char* path = std::getenv("WRENHOLLOW_LAUNCHER_SCREENSHOT")) {
    if (save_screenshot(renderer, path)) save_frame_text(script.frame_text, path);
  }
}

void unattended_step(UnattendedScript& script, Ui& ui, SDL_Window* window, SDL_Renderer* renderer) {
  // A run that a key or a boot ends keeps its last frame too.
  if (ui.quit) {
    save_last_frame(script, renderer);
    return;
  }
  if (ui.task != TaskKind::idle) return;
  if (script.delay > 0) {
    --script.delay;
    return;
  }
  if (script.next_key < script.keys.size()) {
    SDL_Keycode key = script.keys[script.next_key++];
    push_key(window, key, true);
    push_key(window, key, false);
    script.delay = 5;
    return;
  }
  if (--script.countdown > 0) return;
  save_last_frame(script, renderer);
  ui.quit = true;
}

bool save_screenshot(SDL_Renderer* renderer, const char* path) {
  int w = 0, h = 0;
  if (SDL_GetRendererOutputSize(renderer, &w, &h) != 0) return false;
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
  if (!surface) return false;
  bool saved = false;
  if (SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, surface->pixels,
                           surface->pitch) == 0) {
    SDL_RWops* file = SDL_RWFromFile(path, "wb");
    // The final 1 makes SDL close `file` whether or not the save succeeds, so it must not be
    // closed again here.
    saved = file && SDL_SaveBMP_RW(surface, file, 1) == 0;
  }
  SDL_FreeSurface(surface);
  return saved;
}
