#pragma once

#include <bitset>
#include <vector>

#include <SDL.h>

// Dear ImGui samples key and modifier state once per frame, so a key released in the batch in
// which it was pressed would never be seen, nor a key pressed with Ctrl when Ctrl is let go in
// the same batch; such an event and everything after it wait for the next frame.
struct EventBatch {
  std::vector<SDL_Event> held;
  std::bitset<SDL_NUM_SCANCODES> pressed;
  // Ctrl, Shift, Alt and the system key as the coming frame sees them.
  Uint16 modifiers = 0;
  bool holding = false;
};

// Starts the batch of a new frame, which holds every event for a later one with `hold_all`;
// returns the events held for it, which come first.
std::vector<SDL_Event> begin_batch(EventBatch& batch, bool hold_all = false);

// Whether `event` waits for a later frame (it is then kept in `batch.held`); otherwise the
// batch counts it as seen by the coming frame.
bool hold_for_next_frame(EventBatch& batch, const SDL_Event& event);
