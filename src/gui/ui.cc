/*
 * Keeps the window's rows, selection and SSH port setting in step, and ends the window with the
 * chosen image. rebuild_rows replaces `rows` and marks `view` stale; update_view makes the view
 * anew from the filter and sort settings. The selection is held by image id, with `selected_index`
 * as a shortcut that is checked before use, because a rebuild may move rows. end_with_choice
 * checks the image and its lock before it records and prints the choice and sets `quit`.
 */
#include "gui/ui.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "catalog/session.h"
#include "console/console.h"
#include "console/standard_output.h"
#include "store/image_dir.h"
#include "store/image_lock.h"
#include "store/last_used.h"

namespace {

// Parses a port field like strtol does; false when outside 1..65535.
bool parse_port(const char* text, long& port) {
  // Reading stops at the first character that is no digit: "22x" gives 22, while an empty text
  // gives 0 and is refused.
  port = std::strtol(text, nullptr, 10);
  return port >= 1 && port <= 65535;
}

void keep_or_choose_selection(Ui& ui) {
  ui.selected_index = find_row_by_id(ui.rows, ui.selected_id);
  if (ui.selected_index >= 0) return;
  int k = preferred_row(ui.session, ui.rows);
  ui.selected_id = k >= 0 ? ui.rows[k].entry.id : "";
  // May be -1, with an empty id, when there is no row to prefer.
  ui.selected_index = k;
  ui.scroll_to_selected = true;
}

int selected_position(const Ui& ui) {
  int i = ui.selected_index;
  // The kept index counts only while it is in range and still names the selected id; otherwise the
  // id is searched for.
  if (i >= 0 && i < static_cast<int>(ui.rows.size()) && ui.rows[i].entry.id == ui.selected_id) {
    return i;
  }
  return find_row_by_id(ui.rows, ui.selected_id);
}

}  // namespace

const CatalogRow* selected_row(const Ui& ui) {
  // An up-to-date but empty view shows no row, so none counts as selected; a stale view proves
  // nothing either way.
  if (!ui.view_stale && ui.view.empty()) return nullptr;
  int i = selected_position(ui);
  return i >= 0 ? &ui.rows[i] : nullptr;
}

void select_row(Ui& ui, int i) {
  // `i` is an index into `ui.rows`, not a position in `ui.view`, and must be in range.
  ui.selected_id = ui.rows[i].entry.id;
  ui.selected_index = i;
  ui.scroll_to_selected = true;
}

int selected_view_position(const Ui& ui) {
  int i = selected_position(ui);
  auto at = std::find(ui.view.begin(), ui.view.end(), i);
  return i < 0 || at == ui.view.end() ? -1 : static_cast<int>(at - ui.view.begin());
}

void move_selection(Ui& ui, int delta) {
  // Rows rebuilt earlier in this frame (a boot of an image gone meanwhile) make the view anew.
  if (ui.view_stale) update_view(ui);
  if (ui.view.empty()) return;
  int n = static_cast<int>(ui.view.size());
  // A selection outside the view counts as position 0. With 10 rows, a delta of 5 from position 8
  // stops at 9.
  int i = std::clamp(std::max(0, selected_view_position(ui)) + delta, 0, n - 1);
  select_row(ui, ui.view[i]);
}

void update_view(Ui& ui) {
  ui.view = make_row_view(ui.rows, ui.filter_text, ui.sort_key, ui.sort_descending);
  ui.view_stale = false;
  // When the filter hides the selected row, the first shown row takes over. An empty view leaves
  // the selected id alone, so it can come back with a wider filter.
  if (!ui.view.empty() && selected_view_position(ui) < 0) select_row(ui, ui.view[0]);
}

bool is_being_downloaded(const Ui& ui, const CatalogRow& row) {
  return ui.task == TaskKind::fetching && ui.task_id == row.entry.id;
}

void apply_port_setting(Ui& ui, const std::string& text) {
  if (text == "off") {
    ui.ssh_enabled = false;
    return;
  }
  if (text.empty()) return;
  long port = 0;
  if (parse_port(text.c_str(), port)) {
    // Reached only with a port in range; other text leaves the field as it was.
    std::snprintf(ui.ssh_port_text, sizeof(ui.ssh_port_text), "%ld", port);
  }
}

void Ui::rebuild_rows() {
  rows = build_catalog(session);
  // The indices in `view` belong to the old rows; used before update_view, they could name another
  // image or run past the end.
  view_stale = true;
  widths_stale = true;
  keep_or_choose_selection(*this);
}

bool chosen_port_text(Ui& ui, std::string& port_text) {
  if (!ui.ssh_enabled) {
    port_text = "off";
    return true;
  }
  long port = 0;
  if (!parse_port(ui.ssh_port_text, port)) {
    ui.status_message = "The SSH port must be between 1 and 65535.";
    ui.status_is_error = true;
    return false;
  }
  // Written from the parsed number, so " 022" becomes "22".
  port_text = std::to_string(port);
  return true;
}

void end_with_choice(Ui& ui, const std::string& id, const std::string& port_text) {
  // Another launcher process may have removed it since the rows were built.
  if (!ImageDir(ui.session.state_dir, id).inspect().install_complete()) {
    ui.rebuild_rows();
    ui.status_message = "This image is no longer on disk; the list has been updated.";
    ui.status_is_error = true;
    return;
  }
  {
    // A holder (another launcher, or a download of this window) may be about to replace it.
    ImageDirLock probe;
    // Fails before anything is recorded, so the remembered choice stays as it was.
    if (!try_lock_image_dir(ImageDir(ui.session.state_dir, id).dir, probe)) {
      ui.status_message = "This image is being downloaded or changed; choose it when that is done.";
      ui.status_is_error = true;
      return;
    }
  }
  remember_choice(ui.session.state_dir, id, port_text);
  note_last_used(ImageDir(ui.session.state_dir, id), static_cast<int64_t>(std::time(nullptr)));
  // The wrapper boots nothing without these lines: keep the window open and say so.
  if (!print_choice(id, &port_text)) {
    forget_standard_output_failure();
    ui.status_message = "The choice could not be written to standard output.";
    ui.status_is_error = true;
    return;
  }
  // Reached only once the choice has been printed.
  ui.exit_code = ExitCode::ok;
  ui.quit = true;
}
