/*
 * Checks how a comma-separated list of key names becomes SDL key codes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "gui/unattended.h"

TEST(SmokeKeys, NamesAreTakenExactlyAndUnknownOnesDropped) {
  // Case and blanks count: "Down", " enter" and "enter " are all dropped, and empty items add
  // nothing.
  const struct {
    const char* names;
    std::vector<SDL_Keycode> keys;
  } cases[] = {
      {"", {}},
      {"down,enter", {SDLK_DOWN, SDLK_RETURN}},
      {"up,down,enter,delete,escape,f5",
       {SDLK_UP, SDLK_DOWN, SDLK_RETURN, SDLK_DELETE, SDLK_ESCAPE, SDLK_F5}},
      {"Down, enter,,enter ,f6,escape", {SDLK_ESCAPE}},
      {",,up,", {SDLK_UP}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.keys, parse_smoke_keys(c.names)) << c.names;
}
