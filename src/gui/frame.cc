/*
 * Builds the window's contents from top to bottom each frame and turns clicks and keys into
 * changes of the shared `Ui`. draw_frame fixes the order: a stale view is updated first, the
 * filter and the table may name an image to boot, then come the buttons, the port row, the status
 * line, the dialog and the shortcuts. `ui.task` decides much of what is enabled, and a question is
 * only recorded in `ui`, for the dialog to ask.
 */
#include "gui/frame.h"

#include <algorithm>
#include <string>

#include <SDL.h>
#include <imgui.h>

#include "base/text.h"
#include "catalog/session.h"
#include "gui/colors.h"
#include "gui/confirm_dialog.h"
#include "gui/filter_field.h"
#include "gui/image_table.h"
#include "gui/keys.h"
#include "gui/tasks.h"
#include "gui/ui.h"

namespace {

bool task_running(const Ui& ui) { return ui.task != TaskKind::idle; }

float button_width(const char* label) {
  return ImGui::CalcTextSize(label).x + 2.0f * ImGui::GetStyle().FramePadding.x;
}

// As wide as the widest of the labels it may show, so that it never moves the buttons after it.
bool steady_button(const char* label, const char* other, const char* third = "") {
  // A missing third label measures as bare padding, so it never sets the width.
  float width = std::max({button_width(label), button_width(other), button_width(third)});
  return ImGui::Button(label, ImVec2(width, 0.0f));
}

// Continues the current line with a button whose right edge meets the content region's.
void same_line_right_aligned(const char* label) {
  // SameLine counts its offset from the window's left edge, as the content region's maximum does:
  // with a maximum of 800 and a button 60 wide, the button starts at 740.
  ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - button_width(label));
}

// Keeps the row's id, not a pointer to it, since `rows` may be rebuilt before the answer. From
// here on `ui.confirm` also switches off Ctrl+F and the window's shortcuts.
void ask_confirmation(Ui& ui, ConfirmKind kind, const CatalogRow& row) {
  ui.confirm = kind;
  ui.confirm_id = row.entry.id;
  ui.open_confirm = true;
}

// The leftover of a stopped download can be deleted too: a row that is not_downloaded qualifies
// with 4096 partial bytes, but not with 0.
bool may_delete(const Ui& ui, const CatalogRow& row) {
  return !is_being_downloaded(ui, row) &&
         (row.status != RowStatus::not_downloaded || row.partial_bytes > 0);
}

void draw_title_line(Ui& ui) {
  ImGui::AlignTextToFramePadding();
  ImGui::Text("Wrenhollow Emulator %s", ui.session.app_version.c_str());
  same_line_right_aligned("Refresh");
  ImGui::BeginDisabled(task_running(ui));
  if (ImGui::Button("Refresh") && !task_running(ui)) start_refresh(ui);
  ImGui::EndDisabled();
}

// The order of the tests matters: until `refreshed` is set, a list that is not online gets the
// neutral line instead of a warning.
void draw_header(const Ui& ui) {
  if (ui.task == TaskKind::refreshing) {
    ImGui::TextColored(kMuted, "Checking for published images...");
  } else if (ui.session.index_online || !ui.refreshed) {
    ImGui::TextColored(kMuted, "Choose a system image to boot. Enter boots the selected one.");
  } else if (ui.session.index_distrusted) {
    ImGui::TextColored(kWarning, "The image list was refused. Showing the images known before.");
  } else {
    ImGui::TextColored(kWarning,
                       "Offline: the image list could not be fetched. Showing downloaded images.");
  }
}

// The status line's height as it wraps at the window's width; one line when it is empty, so
// that the table keeps its size.
float status_line_height(const Ui& ui) {
  // Must measure the same text at the same wrap width as draw_status_line, or the room kept would
  // not fit what is drawn.
  const std::string text = status_line_text(ui);
  const float wrap = ImGui::GetContentRegionAvail().x;
  const float lines = text.empty() ? ImGui::GetTextLineHeight()
                                   : ImGui::CalcTextSize(text.c_str(), nullptr, false, wrap).y;
  return std::max(lines, ImGui::GetTextLineHeight());
}

// Room for the table above the button row, the SSH row and the status line.
float table_height(float status_height) {
  const ImGuiStyle& style = ImGui::GetStyle();
  float frame = ImGui::GetFrameHeightWithSpacing();
  float available = ImGui::GetContentRegionAvail().y;
  // Each of the two rows brings its own spacing; the third gap belongs to the status line. With
  // rows of 32, a status of 15 and spacing of 7, 400 available leave 400 - 86 = 314. In a very low
  // window the table keeps three rows' height, and the lines below it run past the edge.
  return std::max(3.0f * frame, available - (2.0f * frame + status_height + style.ItemSpacing.y));
}

void draw_empty_box(const Ui& ui, float height) {
  ImGui::BeginChild("empty", ImVec2(0.0f, height), true);
  if (ui.session.index_online) {
    ImGui::TextWrapped("No images have been published yet.");
  } else if (ui.session.index_distrusted) {
    ImGui::TextWrapped("No images are downloaded, and the image list was refused: %s.",
                       ui.session.index_error.c_str());
  } else {
    ImGui::TextWrapped(
        "No images are downloaded, and the image list could not be fetched. Check the network "
        "connection and press Refresh.");
  }
  // ImGui wants EndChild after every BeginChild, whatever that returned.
  ImGui::EndChild();
}

// Cancelling only raises a flag for the worker. The button keeps its cancel label until `ui.task`
// changes, and another click just raises the flag again.
void draw_fetch_button(Ui& ui, bool has_row, const CatalogRow& r) {
  if (ui.task == TaskKind::fetching) {
    if (steady_button("Cancel download", "Download", "Update")) ui.progress.cancel.exchange(true);
    return;
  }
  bool update = has_row && r.status == RowStatus::update_available;
  // A running download has returned above, so task_running stands for another task here, such as a
  // refresh.
  bool off = !has_row || r.status == RowStatus::downloaded ||
             r.status == RowStatus::no_longer_published || task_running(ui);
  ImGui::BeginDisabled(off);
  if (steady_button(update ? "Update" : "Download", "Cancel download", "Update") && !off) {
    // `has_state` is also what enables "Discard changes"; an update of such a row asks first,
    // while any other fetch starts at once.
    if (update && r.has_state) {
      ask_confirmation(ui, ConfirmKind::update_image, r);
    } else {
      start_fetch(ui, r, false);
    }
  }
  ImGui::EndDisabled();
}

void draw_action_buttons(Ui& ui) {
  // Copied, because a click may rebuild or reorder `rows`.
  const CatalogRow* selected = selected_row(ui);
  bool has_row = selected != nullptr;
  CatalogRow r = has_row ? *selected : CatalogRow();
  // Read once for the boot button. draw_fetch_button looks at `ui.task` afresh, so it already
  // reflects a task started by a click on boot.
  bool busy = task_running(ui);

  const char* boot_label =
      has_row && r.status == RowStatus::not_downloaded ? "Download & boot" : "Boot";
  ImGui::BeginDisabled(!has_row || busy);
  if (steady_button(boot_label, "Download & boot") && has_row && !busy) boot(ui, r.entry.id);
  ImGui::EndDisabled();
  ImGui::SameLine();
  draw_fetch_button(ui, has_row, r);
  ImGui::SameLine();

  // This and the delete button depend on the row, not on `busy`, so they stay usable while a
  // different image is downloaded.
  bool no_discard = !has_row || !r.has_state || is_being_downloaded(ui, r);
  ImGui::BeginDisabled(no_discard);
  if (ImGui::Button("Discard changes") && !no_discard) {
    ask_confirmation(ui, ConfirmKind::discard_changes, r);
  }
  ImGui::EndDisabled();
  ImGui::SameLine();

  bool no_delete = !has_row || !may_delete(ui, r);
  ImGui::BeginDisabled(no_delete);
  if (ImGui::Button("Delete") && !no_delete) ask_confirmation(ui, ConfirmKind::delete_image, r);
  ImGui::EndDisabled();

  same_line_right_aligned("Quit");
  if (ImGui::Button("Quit")) ui.quit = true;
}

// True while the port is being edited, and in the frame whose key ended the editing.
bool draw_ssh_row(Ui& ui) {
  ImGui::Checkbox("SSH to the guest on localhost port", &ui.ssh_enabled);
  ImGui::SameLine();
  ImGui::BeginDisabled(!ui.ssh_enabled);
  // Six digits wide, one more than the longest port number, 65535, needs.
  ImGui::SetNextItemWidth(button_width("000000"));
  ImGui::InputText("##ssh_port", ui.ssh_port_text, sizeof(ui.ssh_port_text),
                   ImGuiInputTextFlags_CharsDecimal);
  // Both calls ask about the last item submitted, so no other widget may come between them and the
  // InputText.
  bool editing = ImGui::IsItemActive() || ImGui::IsItemDeactivated();
  ImGui::EndDisabled();
  return editing;
}

void draw_status_line(const Ui& ui) {
  const std::string text = status_line_text(ui);
  if (text.empty()) return;
  ImGui::PushStyleColor(ImGuiCol_Text, ui.status_is_error ? kError : kMuted);
  // The text goes through "%s" because a percent sign in it would otherwise be read as a format.
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
}

void handle_shortcuts(Ui& ui) {
  const CatalogRow* selected = selected_row(ui);
  bool has_row = selected != nullptr;
  CatalogRow r = has_row ? *selected : CatalogRow();
  int n = static_cast<int>(ui.view.size());
  // The moves accept key repeat, so holding an arrow keeps going; the actions below pass false and
  // run once per press.
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_UpArrow), true)) move_selection(ui, -1);
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_DownArrow), true)) move_selection(ui, 1);
  // A step of the whole view's length is enough from any row: with 20 rows, Home asks for -20.
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Home), true)) move_selection(ui, -n);
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_End), true)) move_selection(ui, n);
  if (enter_pressed(false) && has_row && !task_running(ui)) boot(ui, r.entry.id);
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Delete), false) && has_row &&
      may_delete(ui, r)) {
    ask_confirmation(ui, ConfirmKind::delete_image, r);
  }
  if (ImGui::IsKeyPressed(SDL_SCANCODE_F5, false) && !task_running(ui)) start_refresh(ui);
  // A filter is emptied first, so that one more Escape closes the window.
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false) && !clear_filter(ui)) {
    ui.quit = true;
  }
}

}  // namespace

void draw_frame(Ui& ui) {
  if (ui.view_stale) update_view(ui);
  draw_title_line(ui);
  draw_header(ui);
  // Booting may end the window, so a boot asked for by the filter or a row waits for the end.
  std::string boot_id;
  // `editing` is carried down to the shortcuts. draw_ssh_row comes first in the `||` that adds to
  // it, since a true value before it would skip drawing the port row.
  bool editing = draw_filter_field(ui, boot_id);
  float height = table_height(status_line_height(ui));
  // During a refresh an empty list gets the table, because it is not yet known whether there is
  // anything to show.
  if (ui.rows.empty() && ui.task != TaskKind::refreshing) {
    draw_empty_box(ui, height);
  } else {
    draw_image_table(ui, height, boot_id);
  }
  // The table has finished with `rows` by now, so a boot that changes them cannot disturb its
  // drawing.
  if (!boot_id.empty()) boot(ui, boot_id);
  draw_action_buttons(ui);
  // A key that ended the editing of a field was that field's: Escape there closes nothing.
  editing = draw_ssh_row(ui) || editing || ImGui::GetIO().WantTextInput;
  draw_status_line(ui);
  // Taken before the dialog runs: the key that answers it may set `ui.confirm` back to none, and
  // the same key press would then count as a shortcut too, so that Escape would also close the
  // window.
  ConfirmKind k0 = ui.confirm;
  draw_confirm_dialog(ui);
  if (k0 == ConfirmKind::none && !editing) handle_shortcuts(ui);
  draw_hovered_row_tooltip(ui);
}
