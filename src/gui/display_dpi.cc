/*
 * Finds the horizontal DPI of the first display, asking SDL first. If SDL has no positive value
 * and its driver is x11, a separate short-lived X connection is asked, where the user's font
 * setting goes before the size the screen reports.
 */
#include "gui/display_dpi.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include <SDL.h>

namespace {

// The few libX11 calls made, looked up in the library SDL already loaded for its driver.
struct Xlib {
  void* (*open_display)(const char*);
  int (*close_display)(void*);
  char* (*get_default)(void*, const char*, const char*);
  int (*default_screen)(void*);
  int (*display_width)(void*, int);
  int (*display_width_mm)(void*, int);
};

// False when a symbol is missing. The pointers hold only while `library` stays open.
bool load_xlib(void* library, Xlib& x) {
  x.open_display = reinterpret_cast<void* (*)(const char*)>(dlsym(library, "XOpenDisplay"));
  x.close_display = reinterpret_cast<int (*)(void*)>(dlsym(library, "XCloseDisplay"));
  x.get_default =
      reinterpret_cast<char* (*)(void*, const char*, const char*)>(dlsym(library, "XGetDefault"));
  x.default_screen = reinterpret_cast<int (*)(void*)>(dlsym(library, "XDefaultScreen"));
  x.display_width = reinterpret_cast<int (*)(void*, int)>(dlsym(library, "XDisplayWidth"));
  x.display_width_mm = reinterpret_cast<int (*)(void*, int)>(dlsym(library, "XDisplayWidthMM"));
  return x.open_display && x.close_display && x.get_default && x.default_screen &&
         x.display_width && x.display_width_mm;
}

bool x11_dpi(float& hdpi) {
  void* library = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
  if (!library) return false;
  Xlib x{};
  // A null name selects the display in the DISPLAY variable.
  void* display = load_xlib(library, x) ? x.open_display(nullptr) : nullptr;
  bool found = false;
  if (display) {
    // Xlib owns this string, so it is read before the display is closed.
    const char* resource = x.get_default(display, "Xft", "dpi");
    const int screen = x.default_screen(display);
    const int mm = x.display_width_mm(display, screen);
    // Text that is not a number parses as 0 and falls through to the screen's size.
    if (resource && std::strtod(resource, nullptr) > 0) {
      hdpi = static_cast<float>(std::strtod(resource, nullptr));
      found = true;
    } else if (mm > 0) {
      // Pixels per inch from millimetres: 1920 pixels over 508 mm give 96.
      hdpi = static_cast<float>(x.display_width(display, screen) * 25.4 / mm);
      found = true;
    }
    x.close_display(display);
  }
  dlclose(library);
  return found;
}

}  // namespace

bool display_dpi(float& hdpi) {
  // Success with a value of 0 counts as no answer.
  if (SDL_GetDisplayDPI(0, nullptr, &hdpi, nullptr) == 0 && hdpi > 0) return true;
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver && std::strcmp(driver, "x11") == 0 && x11_dpi(hdpi);
}
