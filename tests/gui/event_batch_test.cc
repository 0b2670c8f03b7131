/*
 * Checks how a batch of SDL events is split between the coming frame and the next one. Events
 * built by hand go through hold_for_next_frame in order: false lets the frame see the event, true
 * keeps it back. The next begin_batch returns the held events, which then go through the same
 * check again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "gui/event_batch.h"

namespace {

// `modifiers` is the state the event itself carries, so the release of Ctrl comes with KMOD_NONE.
SDL_Event key(Uint32 type, SDL_Scancode code, Uint16 modifiers) {
  SDL_Event e{};
  e.type = type;
  e.key.keysym.scancode = code;
  e.key.keysym.mod = modifiers;
  return e;
}

SDL_Event text(const char* typed) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  std::snprintf(e.text.text, sizeof(e.text.text), "%s", typed);
  return e;
}

// How many events of `events`, taken as one batch, the coming frame sees.
size_t seen_in_one_batch(EventBatch& batch, const std::vector<SDL_Event>& events) {
  // Events held from an earlier batch are returned here and not counted.
  begin_batch(batch);
  size_t seen = 0;
  for (const SDL_Event& e : events) {
    if (!hold_for_next_frame(batch, e)) ++seen;
  }
  return seen;
}

}  // namespace

TEST(EventBatch, AFrameSeesEachKeyAndItsModifiersAsTheyWere) {
  const SDL_Scancode ctrl = SDL_SCANCODE_LCTRL, f = SDL_SCANCODE_F, z = SDL_SCANCODE_Z;
  // In the first case the release of Ctrl changes the modifiers after F went down, so it is held,
  // and so are the two events behind it: 2 of 5 are seen. Num Lock in the last case holds nothing
  // back.
  const struct {
    const char* what;
    std::vector<SDL_Event> events;
    size_t seen;
  } cases[] = {
      {"Ctrl+F let go at once: the frame sees Ctrl and F down",
       {key(SDL_KEYDOWN, ctrl, KMOD_LCTRL), key(SDL_KEYDOWN, f, KMOD_LCTRL),
        key(SDL_KEYUP, ctrl, KMOD_NONE), key(SDL_KEYUP, f, KMOD_NONE), text("z")},
       2},
      {"F released in its batch", {key(SDL_KEYDOWN, z, 0), text("z"), key(SDL_KEYUP, z, 0)}, 2},
      {"Ctrl pressed after a key", {key(SDL_KEYDOWN, z, 0), key(SDL_KEYDOWN, ctrl, KMOD_LCTRL)}, 1},
      {"typing without modifiers",
       {key(SDL_KEYDOWN, z, 0), text("z"), key(SDL_KEYDOWN, f, KMOD_NUM), text("f")},
       4},
  };
  for (const auto& c : cases) {
    EventBatch batch;
    EXPECT_EQ(c.seen, seen_in_one_batch(batch, c.events)) << c.what;
  }
}

TEST(EventBatch, HeldEventsComeFirstInTheNextFrame) {
  EventBatch batch;
  const SDL_Scancode ctrl = SDL_SCANCODE_LCTRL, f = SDL_SCANCODE_F;
  // Ctrl was pressed in an earlier frame; F comes and Ctrl goes in this one.
  seen_in_one_batch(batch, {key(SDL_KEYDOWN, ctrl, KMOD_LCTRL)});
  EXPECT_EQ(1u, seen_in_one_batch(batch,
                                  {key(SDL_KEYDOWN, f, KMOD_LCTRL), key(SDL_KEYUP, ctrl, KMOD_NONE),
                                   key(SDL_KEYUP, f, KMOD_NONE)}));
  // The held release has not touched the state yet, so the frame still has Ctrl down with F.
  EXPECT_EQ(KMOD_LCTRL, batch.modifiers);
  std::vector<SDL_Event> earlier = begin_batch(batch);
  ASSERT_EQ(2u, earlier.size());
  // The change of modifiers now comes first in its batch, so nothing is held a second time.
  for (const SDL_Event& e : earlier) EXPECT_FALSE(hold_for_next_frame(batch, e));
  EXPECT_EQ(KMOD_NONE, batch.modifiers);
}
