/*
 * Draws the filter line and keeps the view in step with its text. An edit reaches update_view
 * before the keys are looked at, so arrows and Enter work on the narrowed view. Enter only hands
 * back an id; the caller boots.
 */
#include "gui/filter_field.h"

#include <SDL.h>
#include <imgui.h>

#include "gui/keys.h"
#include "gui/ui.h"

bool clear_filter(Ui& ui) {
  if (ui.filter_text[0] == '\0') return false;
  ui.filter_text[0] = '\0';
  update_view(ui);
  return true;
}

bool draw_filter_field(Ui& ui, std::string& boot_id) {
  const ImGuiIO& io = ImGui::GetIO();
  if (ui.confirm == ConfirmKind::none && io.KeyCtrl && ImGui::IsKeyPressed(SDL_SCANCODE_F, false)) {
    ui.focus_filter = true;
    // While this is above zero, take_events holds new events back, so letters typed right after
    // Ctrl+F wait until the field is active. It runs out after three frames if the field never is.
    ui.filter_focus_wait = 3;
  }
  if (ui.focus_filter) {
    ImGui::SetKeyboardFocusHere();
    ui.focus_filter = false;
  }
  ImGui::SetNextItemWidth(-FLT_MIN);
  bool entered = ImGui::InputTextWithHint(
      "##filter", "Filter by name, id, version or channel (Ctrl+F)", ui.filter_text,
      sizeof(ui.filter_text), ImGuiInputTextFlags_EnterReturnsTrue);
  if (ImGui::IsItemEdited()) update_view(ui);
  const bool deactivated = ImGui::IsItemDeactivated();
  // InputText answers Escape by restoring the text from before the edit, so the filter has to be
  // emptied after it.
  if (deactivated && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) clear_filter(ui);
  const bool active = ImGui::IsItemActive();
  if (active) {
    ui.filter_focus_wait = 0;
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_UpArrow), true)) move_selection(ui, -1);
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_DownArrow), true)) move_selection(ui, 1);
  } else if (ui.filter_focus_wait > 0) {
    --ui.filter_focus_wait;
  }
  const CatalogRow* r = selected_row(ui);
  if (entered && r && ui.task == TaskKind::idle) boot_id = r->entry.id;
  return active || deactivated;
}
