/*
 * Asks Dear ImGui about both Enter keys as if they were one.
 */
#include "gui/keys.h"

#include <imgui.h>

bool enter_pressed(bool repeat) {
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), repeat) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), repeat);
}
