/*
 * Lays out one frame of the image chooser from top to bottom and turns clicks and keys into
 * actions on the shared Ui. The drawing functions read the rows, the selected id and the current
 * task; actions start through boot, start_fetch or start_refresh, or, when they need consent,
 * through ask_confirmation, which leaves a request for the dialog. The selection is kept as an id
 * rather than an index, so it is looked up again wherever the row is needed. The dialog is drawn
 * after the buttons, and keyboard shortcuts come last, only when no request was pending before it.
 */
#include "gui/frame.h"

#include <algorithm>
#include <string>

#include <SDL.h>
#include <imgui.h>

#include "base/text.h"
#include "catalog/session.h"
#include "gui/cell_text.h"
#include "gui/confirm_dialog.h"
#include "gui/keys.h"
#include "gui/progress_bar.h"
#include "gui/tasks.h"
#include "gui/ui.h"

namespace {

const ImVec4 kMuted(0.62f, 0.62f, 0.66f, 1.0f);
const ImVec4 kWarning(1.0f, 0.78f, 0.35f, 1.0f);
const ImVec4 kError(1.0f, 0.45f, 0.40f, 1.0f);

bool task_running(const Ui& ui) { return ui.task != TaskKind::idle; }

float button_width(const char* label) {
  return ImGui::CalcTextSize(label).x + 2.0f * ImGui::GetStyle().FramePadding.x;
}

// Continues the current line with a button whose right edge meets the content region's.
void same_line_right_aligned(const char* label) {
  // SameLine takes an offset from the window's left edge: with a content edge at 800 and a button
  // 68 wide, the button starts at 732.
  ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - button_width(label));
}

// Leaves the request for draw_confirm_dialog. From a button it opens in the same frame; from a
// shortcut, which is handled after the dialog, in the next one.
void ask_confirmation(Ui& ui, ConfirmKind kind, const CatalogRow& row) {
  ui.confirm = kind;
  ui.confirm_id = row.entry.id;
  ui.open_confirm = true;
}

// A paused download can be deleted although its status is not_downloaded, because its partial
// bytes are still there to remove.
bool may_delete(const Ui& ui, const CatalogRow& row) {
  return !is_being_downloaded(ui, row) &&
         (row.status != RowStatus::not_downloaded || row.partial_bytes > 0);
}

void draw_title_line(Ui& ui) {
  ImGui::AlignTextToFramePadding();
  ImGui::Text("Wrenhollow Emulator %s", ui.session.app_version.c_str());
  same_line_right_aligned("Refresh");
  ImGui::BeginDisabled(task_running(ui));
  // The click may change the task, but EndDisabled follows unconditionally, so it always pairs
  // with the BeginDisabled above.
  if (ImGui::Button("Refresh") && !task_running(ui)) start_refresh(ui);
  ImGui::EndDisabled();
}

void draw_header(const Ui& ui) {
  if (ui.task == TaskKind::refreshing) {
    ImGui::TextColored(kMuted, "Checking for published images...");
  } else if (ui.session.index_online || !ui.refreshed) {
    ImGui::TextColored(kMuted, "Choose a system image to boot. Enter boots the selected one.");
  } else {
    ImGui::TextColored(kWarning,
                       "Offline: the image list could not be fetched. Showing downloaded images.");
  }
}

// Leaves room below the table for two rows of controls and a status line, but never goes under
// three rows. With a frame of 24, text of 17 and spacing of 4, 400 available gives 331, while 100
// would give 31 and is raised to 72.
float table_height() {
  const ImGuiStyle& style = ImGui::GetStyle();
  float frame = ImGui::GetFrameHeightWithSpacing();
  float text = ImGui::GetTextLineHeightWithSpacing();
  float available = ImGui::GetContentRegionAvail().y;
  return std::max(3.0f * frame, available - (2.0f * frame + text + style.ItemSpacing.y));
}

void draw_colored_cell_text(const ImVec4& color, const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, color);
  draw_cell_text(text);
  ImGui::PopStyleColor();
}

void draw_status_cell(Ui& ui, const CatalogRow& row) {
  if (is_being_downloaded(ui, row)) {
    draw_progress_bar(ui);
    return;
  }
  switch (row.status) {
    case RowStatus::update_available:
      draw_colored_cell_text(kWarning, status_text(row.status));
      break;
    case RowStatus::not_downloaded:
      if (row.partial_bytes > 0) {
        draw_colored_cell_text(kMuted, "Download paused (" + format_size(row.partial_bytes) + ")");
      } else {
        draw_colored_cell_text(kMuted, status_text(row.status));
      }
      break;
    case RowStatus::no_longer_published:
      draw_colored_cell_text(kMuted, status_text(row.status));
      break;
    default:
      draw_cell_text(row.has_state ? "Downloaded (changed)" : "Downloaded");
      break;
  }
}

void draw_row_tooltip(const CatalogRow& row) {
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(row.entry.label.c_str(), row.entry.label.c_str() + row.entry.label.size());
  ImGui::Text("id: %s", row.entry.id.c_str());
  ImGui::Text("version: %s", row.entry.version.empty() ? "-" : row.entry.version.c_str());
  ImGui::EndTooltip();
}

// The selectable has an id of its own and the label is drawn apart from it, so that a label
// containing "##" is shown whole.
void draw_image_cell(Ui& ui, const CatalogRow& row, std::string& boot_id) {
  // The "##row" id below is the same for every row; the image id pushed here keeps the rows apart.
  ImGui::PushID(row.entry.id.c_str());
  bool selected = row.entry.id == ui.selected_id;
  const ImGuiSelectableFlags select_flags = ImGuiSelectableFlags_SpanAllColumns |
                                            ImGuiSelectableFlags_AllowDoubleClick |
                                            ImGuiSelectableFlags_AllowItemOverlap;
  // The selectable spans all columns, so the cursor is brought back to this x to draw the label on
  // top of it.
  float x = ImGui::GetCursorPosX();
  if (ImGui::Selectable("##row", selected, select_flags)) {
    ui.selected_id = row.entry.id;
    // Only notes the id; the table boots it once it has ended.
    if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) && !task_running(ui)) {
      boot_id = row.entry.id;
    }
  }
  // Asked before the label is drawn, because IsItemHovered refers to the last item submitted.
  bool hovered = ImGui::IsItemHovered();
  // The flag is cleared only when the selected row is really drawn, so the clipper must be made to
  // include that row.
  if (selected && ui.scroll_to_selected) {
    ImGui::SetScrollHereY(0.5f);
    ui.scroll_to_selected = false;
  }
  ImGui::PopID();
  ImGui::SameLine();
  ImGui::SetCursorPosX(x);
  draw_cell_text(row.entry.label);
  if (hovered) draw_row_tooltip(row);
}

// The cells must come in the order in which draw_image_table sets up the columns.
void draw_row(Ui& ui, const CatalogRow& row, std::string& boot_id) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  draw_image_cell(ui, row, boot_id);
  ImGui::TableNextColumn();
  draw_cell_text(row.entry.version.empty() ? "-" : row.entry.version);
  ImGui::TableNextColumn();
  draw_cell_text(row.entry.size == 0 ? "-" : format_size(row.entry.size));
  ImGui::TableNextColumn();
  draw_status_cell(ui, row);
}

void draw_image_table(Ui& ui, float height) {
  const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH |
                                ImGuiTableFlags_BordersOuter | ImGuiTableFlags_ScrollY;
  // EndTable may be called only when BeginTable returned true.
  if (!ImGui::BeginTable("images", 4, flags, ImVec2(0.0f, height))) return;
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableSetupColumn("Image", ImGuiTableColumnFlags_WidthStretch, 1.1f);
  ImGui::TableSetupColumn("Version", ImGuiTableColumnFlags_WidthStretch, 1.3f);
  ImGui::TableSetupColumn("Size", ImGuiTableColumnFlags_WidthFixed,
                          ImGui::CalcTextSize("0000 MB").x);
  ImGui::TableSetupColumn("Status", ImGuiTableColumnFlags_WidthStretch, 1.2f);
  ImGui::TableHeadersRow();
  // Booting may end the window, so a double-click is acted on after the rows are drawn.
  std::string boot_id;
  // Only the visible rows are drawn; a row to be scrolled to is drawn wherever it is.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(ui.rows.size()));
  // Looked up before the loop, since drawing the row clears the flag. An id with no row gives -1
  // and forces nothing.
  int scroll_row = ui.scroll_to_selected ? find_row_by_id(ui.rows, ui.selected_id) : -1;
  if (scroll_row >= 0) clipper.ForceDisplayRangeByIndices(scroll_row, scroll_row + 1);
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      draw_row(ui, ui.rows[i], boot_id);
    }
  }
  ImGui::EndTable();
  if (!boot_id.empty()) boot(ui, boot_id);
}

void draw_empty_box(const Ui& ui, float height) {
  ImGui::BeginChild("empty", ImVec2(0.0f, height), true);
  // Only an index that was fetched can show that nothing is published; otherwise the text says the
  // list is missing.
  if (ui.session.index_online) {
    ImGui::TextWrapped("No images have been published yet.");
  } else {
    ImGui::TextWrapped(
        "No images are downloaded, and the image list could not be fetched. Check the network "
        "connection and press Refresh.");
  }
  ImGui::EndChild();
}

void draw_action_buttons(Ui& ui) {
  // Copied, because a click may rebuild or reorder `rows`.
  const CatalogRow* selected = selected_row(ui);
  bool has_row = selected != nullptr;
  CatalogRow r = has_row ? *selected : CatalogRow();
  bool busy = task_running(ui);

  const char* boot_label =
      has_row && r.status == RowStatus::not_downloaded ? "Download & boot" : "Boot";
  ImGui::BeginDisabled(!has_row || busy);
  if (ImGui::Button(boot_label) && has_row && !busy) boot(ui, r.entry.id);
  ImGui::EndDisabled();
  ImGui::SameLine();

  // Reads the task afresh rather than using `busy`, as the boot click above may have changed it.
  if (ui.task == TaskKind::fetching) {
    // Only raises the flag; the task stays as it is here, so the button remains until the fetch
    // has ended.
    if (ImGui::Button("Cancel download")) ui.progress.cancel.exchange(true);
  } else {
    bool update = has_row && r.status == RowStatus::update_available;
    // While no task runs, this leaves the button enabled for rows not downloaded, paused ones
    // included, and for rows with an update.
    bool off = !has_row || r.status == RowStatus::downloaded ||
               r.status == RowStatus::no_longer_published || busy;
    ImGui::BeginDisabled(off);
    if (ImGui::Button(update ? "Update" : "Download") && !off) {
      // Only an update over saved changes would lose something, so only that asks first.
      if (update && r.has_state) {
        ask_confirmation(ui, ConfirmKind::update_image, r);
      } else {
        start_fetch(ui, r, false);
      }
    }
    ImGui::EndDisabled();
  }
  ImGui::SameLine();

  // Another image's download does not block a discard; only one of this same row does.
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

void draw_ssh_row(Ui& ui) {
  ImGui::Checkbox("SSH to the guest on localhost port", &ui.ssh_enabled);
  ImGui::SameLine();
  ImGui::BeginDisabled(!ui.ssh_enabled);
  ImGui::SetNextItemWidth(button_width("000000"));
  // Edited in place: sizeof bounds what ImGui writes, so `ssh_port_text` must stay an array and
  // not become a pointer. The filter limits the characters, not the range of the number.
  ImGui::InputText("##ssh_port", ui.ssh_port_text, sizeof(ui.ssh_port_text),
                   ImGuiInputTextFlags_CharsDecimal);
  ImGui::EndDisabled();
}

void draw_status_line(const Ui& ui) {
  const std::string text = status_line_text(ui);
  if (text.empty()) return;
  ImGui::PushStyleColor(ImGuiCol_Text, ui.status_is_error ? kError : kMuted);
  // Passed as an argument, not as the format, so a "%" in an error message is shown as it is.
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
}

// `rows` must not be empty, or the clamp would have an upper bound of -1; handle_shortcuts checks
// that. A selection with no row counts as row 0.
void select_moved(Ui& ui, int delta) {
  int n = static_cast<int>(ui.rows.size());
  int i = std::max(0, find_row_by_id(ui.rows, ui.selected_id));
  i = std::clamp(i + delta, 0, n - 1);
  ui.selected_id = ui.rows[i].entry.id;
  ui.scroll_to_selected = true;
}

void handle_shortcuts(Ui& ui) {
  const CatalogRow* selected = selected_row(ui);
  bool has_row = selected != nullptr;
  // Taken before the arrow keys are handled, so Enter and Delete in the same frame act on the row
  // that was selected until then.
  CatalogRow r = has_row ? *selected : CatalogRow();
  if (!ui.rows.empty()) {
    int n = static_cast<int>(ui.rows.size());
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_UpArrow), true)) select_moved(ui, -1);
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_DownArrow), true)) select_moved(ui, 1);
    // A step of n overshoots either end and is clamped: with 5 rows and row 3 selected, Home gives
    // -2, so 0, and End gives 8, so 4.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Home), true)) select_moved(ui, -n);
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_End), true)) select_moved(ui, n);
  }
  if (enter_pressed(false) && has_row && !task_running(ui)) boot(ui, r.entry.id);
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Delete), false) && has_row &&
      may_delete(ui, r)) {
    ask_confirmation(ui, ConfirmKind::delete_image, r);
  }
  // Uses the SDL scancode directly, which relies on the SDL backend indexing its keys by scancode.
  if (ImGui::IsKeyPressed(SDL_SCANCODE_F5, false) && !task_running(ui)) start_refresh(ui);
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) ui.quit = true;
}

}  // namespace

void draw_frame(Ui& ui) {
  draw_title_line(ui);
  draw_header(ui);
  // Measured after the title and header are drawn, because it works from the height still left.
  float height = table_height();
  // During a refresh an empty list still shows the table, as it is too early to say that there are
  // no images.
  if (ui.rows.empty() && ui.task != TaskKind::refreshing) {
    draw_empty_box(ui, height);
  } else {
    draw_image_table(ui, height);
  }
  draw_action_buttons(ui);
  draw_ssh_row(ui);
  draw_status_line(ui);
  // Remembered before the dialog can clear it. Otherwise the Enter that confirms would also boot
  // the selected image, and the Escape that cancels would also quit.
  ConfirmKind k0 = ui.confirm;
  draw_confirm_dialog(ui);
  // While the port field has the keyboard, Delete, Enter and the arrows belong to it.
  if (k0 == ConfirmKind::none && !ImGui::GetIO().WantTextInput) handle_shortcuts(ui);
}
