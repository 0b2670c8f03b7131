/*
 * Runs the confirmation popup from state kept in `ui`. A caller sets `confirm`, `confirm_id` and
 * `open_confirm`; the next call to draw_confirm_dialog opens the popup and measures the disk space
 * once. Later frames redraw it from that state until a button or key answers. Accepting runs the
 * action for the current kind, and either answer sets the kind back to `none` and closes the
 * popup.
 */
#include "gui/confirm_dialog.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <imgui.h>

#include "base/text.h"
#include "gui/colors.h"
#include "gui/keys.h"
#include "gui/tasks.h"
#include "gui/ui.h"
#include "store/image_dir.h"
#include "store/image_removal.h"

namespace {

// Disk space the file at `path` takes (its blocks, as sparse images use less than their size);
// 0 when it is not there.
uint64_t space_of(const std::filesystem::path& path) {
  struct stat st {};
  // lstat measures a symbolic link itself, not its target.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // st_blocks counts 512-byte units whatever the file system's own block size: 8 blocks are 4096
  // bytes.
  return static_cast<uint64_t>(st.st_blocks) * 512u;
}

// What the pending action frees: the image directory's files, or its saved state.
uint64_t space_freed(const Ui& ui) {
  const ImageDir dir(ui.session.state_dir, ui.confirm_id);
  uint64_t bytes = 0;
  if (ui.confirm == ConfirmKind::discard_changes) {
    for (const auto& path : dir.saved_state) bytes += space_of(path);
    return bytes;
  }
  std::error_code ec;
  // A missing directory sets `ec` at once and gives 0. An error while advancing ends the walk and
  // keeps the sum so far.
  for (std::filesystem::recursive_directory_iterator it(dir.dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file(ec)) bytes += space_of(it->path());
  }
  return bytes;
}

// Deletes or resets the image the dialog is about and updates `rows`.
void delete_confirmed_image(Ui& ui) {
  std::string error;
  bool removed = remove_image(ui.session.state_dir, ui.confirm_id, error);
  ui.status_message = removed ? "Image deleted." : error;
  ui.status_is_error = !removed;
  ui.rebuild_rows();
}

void discard_confirmed_changes(Ui& ui) {
  std::string error;
  bool reset = reset_image(ui.session.state_dir, ui.confirm_id, error);
  ui.status_message = reset ? "Saved changes discarded." : error;
  ui.status_is_error = !reset;
  ui.rebuild_rows();
}

// Reads `ui.confirm`, so the caller clears it only afterwards.
void perform_confirmed(Ui& ui) {
  switch (ui.confirm) {
    case ConfirmKind::delete_image:
      delete_confirmed_image(ui);
      break;
    case ConfirmKind::discard_changes:
      discard_confirmed_changes(ui);
      break;
    case ConfirmKind::update_image: {
      // Looked up by id at the moment of acting, as an index from an earlier frame may be stale;
      // when the row is gone nothing is fetched.
      int i = find_row_by_id(ui.rows, ui.confirm_id);
      if (i >= 0) {
        // A copy, so the fetch does not depend on an element of `ui.rows` staying in place.
        CatalogRow row = ui.rows[i];
        start_fetch(ui, row, false);
      }
      break;
    }
    case ConfirmKind::none:
      break;
  }
}

void draw_space_freed(const Ui& ui) {
  if (ui.confirm != ConfirmKind::delete_image && ui.confirm != ConfirmKind::discard_changes) return;
  ImGui::Text("This frees %s of disk space.", format_size(ui.confirm_space).c_str());
}

void draw_dialog_text(const Ui& ui, const CatalogRow* s, const char** action) {
  // Without a row the id stands in for the label. The pointer borrows from the row or `ui`, so it
  // serves this frame only.
  const char* name = s ? s->entry.label.c_str() : ui.confirm_id.c_str();
  switch (ui.confirm) {
    case ConfirmKind::discard_changes:
      ImGui::Text("Discard the changes made in \"%s\"?", name);
      ImGui::TextUnformatted("The image goes back to how it was downloaded.");
      *action = "Discard";
      break;
    case ConfirmKind::update_image:
      ImGui::Text("Update \"%s\"?", name);
      ImGui::TextUnformatted("The changes you made in this image will be discarded.");
      *action = "Update";
      break;
    case ConfirmKind::delete_image:
      ImGui::Text("Delete \"%s\"?", name);
      // Saved state is tested first because it decides what is lost. A missing row gets the
      // downloaded wording; only a row marked not_downloaded without state is called unfinished.
      if (s && s->has_state) {
        ImGui::TextUnformatted("The image and the changes you made in it will be removed.");
      } else if (!s || s->status != RowStatus::not_downloaded) {
        ImGui::TextUnformatted("The downloaded image will be removed.");
      } else {
        ImGui::TextUnformatted("The unfinished download will be removed.");
      }
      *action = "Delete";
      break;
    case ConfirmKind::none:
      *action = "OK";
      break;
  }
}

}  // namespace

void draw_confirm_dialog(Ui& ui) {
  // Done once per request: walking the image directory every frame would be slow, and the figure
  // stays steady while the dialog is open.
  if (ui.open_confirm) {
    ImGui::OpenPopup("Confirm");
    ui.open_confirm = false;
    ui.confirm_space = space_freed(ui);
  }
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImVec2 centre(viewport->Pos.x + viewport->Size.x * 0.5f,
                viewport->Pos.y + viewport->Size.y * 0.5f);
  // The pivot of one half puts the window's middle, not its corner, on the centre: 640, 360 in a
  // 1280 by 720 viewport at the origin.
  ImGui::SetNextWindowPos(centre, ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize |
                                 ImGuiWindowFlags_NoSavedSettings;
  // EndPopup may be called only when this returns true.
  if (!ImGui::BeginPopupModal("Confirm", nullptr, flags)) return;
  int i = find_row_by_id(ui.rows, ui.confirm_id);
  const CatalogRow* s = i >= 0 ? &ui.rows[i] : nullptr;
  const char* action = "OK";
  draw_dialog_text(ui, s, &action);
  draw_space_freed(ui);
  ImGui::Dummy(ImVec2(0.0f, ImGui::GetStyle().ItemSpacing.y));
  // What cannot be undone is marked by its colour.
  const bool destructive = ui.confirm != ConfirmKind::none;
  if (destructive) {
    ImGui::PushStyleColor(ImGuiCol_Button, kDestructive);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kDestructiveHovered);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, kDestructiveHovered);
  }
  bool confirmed = ImGui::Button(action);
  // Must match the three pushes; popping here leaves Cancel in the theme's colours.
  if (destructive) ImGui::PopStyleColor(3);
  ImGui::SameLine();
  bool cancelled = ImGui::Button("Cancel");
  confirmed = confirmed || enter_pressed(true);
  cancelled = cancelled || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), true);
  // Confirming wins when both answers arrive in one frame.
  if (confirmed) {
    // This can rebuild `ui.rows`, so `s` must not be used after it.
    perform_confirmed(ui);
    ui.confirm = ConfirmKind::none;
    ImGui::CloseCurrentPopup();
  } else if (cancelled) {
    ui.confirm = ConfirmKind::none;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}
