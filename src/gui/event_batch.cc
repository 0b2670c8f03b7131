#include "gui/event_batch.h"

namespace {

constexpr Uint16 kFrameModifiers = KMOD_CTRL | KMOD_SHIFT | KMOD_ALT | KMOD_GUI;

}  // namespace

std::vector<SDL_Event> begin_batch(EventBatch& batch, bool hold_all) {
  std::vector<SDL_Event> earlier;
  earlier.swap(batch.held);
  batch.pressed.reset();
  batch.holding = hold_all;
  return earlier;
}

bool hold_for_next_frame(EventBatch& batch, const SDL_Event& event) {
  const bool is_key = event.type == SDL_KEYDOWN || event.type == SDL_KEYUP;
  const size_t code = is_key ? static_cast<size_t>(event.key.keysym.scancode) : 0;
  // The modifiers an event carries are those of its moment; SDL's own state is that of the
  // last event taken from the display, which may be later in the batch.
  const Uint16 modifiers = is_key ? event.key.keysym.mod & kFrameModifiers : batch.modifiers;
  if (!batch.holding && is_key) {
    const bool released_here = event.type == SDL_KEYUP && batch.pressed.test(code);
    const bool modifiers_change_after_a_press = batch.pressed.any() && modifiers != batch.modifiers;
    batch.holding = released_here || modifiers_change_after_a_press;
  }
  if (batch.holding) {
    batch.held.push_back(event);
    return true;
  }
  if (event.type == SDL_KEYDOWN) batch.pressed.set(code);
  batch.modifiers = modifiers;
  return false;
}
