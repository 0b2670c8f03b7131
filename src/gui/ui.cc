#include "gui/ui.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "catalog/session.h"
#include "store/image_dir.h"
#include "store/image_removal.h"
#include "store/last_used.h"
#include "store/settings.h"
#include "store/state_paths.h"

namespace {

// Parses a port field like strtol does; false when outside 1..65535.
bool parse_port(const char* text, long& port) {
  port = std::strtol(text, nullptr, 10);
  return port >= 1 && port <= 65535;
}

// Keeps the selected row when it is still there; otherwise prefers the image chosen last, then
// "--default-id", then `latest_release`, then the first row.
void keep_or_choose_selection(Ui& ui) {
  if (find_row_by_id(ui.rows, ui.selected_id) >= 0) return;
  LauncherSettings settings = read_settings(ui.session.state_dir);
  int k =
      find_row(ui.rows, settings.last_id, ui.session.default_id, ui.session.index.latest_release);
  ui.selected_id = k >= 0 ? ui.rows[k].entry.id : "";
  ui.scroll_to_selected = true;
}

}  // namespace

const CatalogRow* selected_row(const Ui& ui) {
  int i = find_row_by_id(ui.rows, ui.selected_id);
  return i >= 0 ? &ui.rows[i] : nullptr;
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
    std::snprintf(ui.ssh_port_text, sizeof(ui.ssh_port_text), "%ld", port);
  }
}

void Ui::rebuild_rows() {
  rows = build_catalog(session);
  keep_or_choose_selection(*this);
}

void Ui::boot(const std::string& id) {
  int i = find_row_by_id(rows, id);
  if (i < 0) return;
  std::string port_text = "off";
  if (ssh_enabled) {
    long port = 0;
    if (!parse_port(ssh_port_text, port)) {
      status_message = "The SSH port must be between 1 and 65535.";
      status_is_error = true;
      return;
    }
    port_text = std::to_string(port);
  }
  if (rows[i].status == RowStatus::not_downloaded) {
    start_fetch(rows[i], true);
    return;
  }
  // Another launcher process may have removed it since the rows were built.
  if (!ImageDir(session.state_dir, id).inspect().installed) {
    rebuild_rows();
    status_message = "This image is no longer on disk; the list has been updated.";
    status_is_error = true;
    return;
  }
  LauncherSettings settings = read_settings(session.state_dir);
  settings.last_id = id;
  settings.ssh_port = port_text;
  save_settings(session.state_dir, settings);  // losing the remembered choice is harmless
  note_last_used(ImageDir(session.state_dir, id), static_cast<int64_t>(std::time(nullptr)));
  std::printf("id=%s\nssh_port=%s\n", id.c_str(), port_text.c_str());
  // The wrapper boots nothing without these lines: keep the window open and say so.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::clearerr(stdout);
    status_message = "The choice could not be written to standard output.";
    status_is_error = true;
    return;
  }
  exit_code = ExitCode::ok;
  quit = true;
}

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
