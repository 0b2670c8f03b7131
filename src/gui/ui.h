#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/exit_code.h"
#include "catalog/catalog.h"
#include "catalog/session.h"
#include "fetch/fetch_progress.h"
#include "fetch/fetch_result.h"

enum class TaskKind : int32_t { idle = 0, refreshing = 1, fetching = 2 };

enum class ConfirmKind : int32_t {
  none = 0,
  delete_image = 1,
  discard_changes = 2,
  update_image = 3,
};

// The window's state; lives on the stack of the gui command. The background thread may write
// only `progress`, `result`, `fetched_index` and `task_done`, and reads `wake_event` and the
// session's read-only part; the download thread also writes its own image's directory. Rows,
// the index and every other state-directory write are the frame thread's.
struct Ui {
  explicit Ui(Session& s) : session(s) {}

  // Refreshes `rows` from the catalog and keeps or chooses the selection.
  void rebuild_rows();

  Session& session;
  std::thread worker;
  TaskKind task = TaskKind::idle;
  std::string task_id;
  bool boot_after_fetch = false;
  FetchProgress progress;
  FetchResult result;
  IndexFetch fetched_index;
  std::atomic<bool> task_done{false};
  uint32_t wake_event = 0;
  std::vector<CatalogRow> rows;
  std::string selected_id;
  bool scroll_to_selected = false;
  bool refreshed = false;
  ConfirmKind confirm = ConfirmKind::none;
  std::string confirm_id;
  bool open_confirm = false;
  std::string status_message;
  bool status_is_error = false;
  bool ssh_enabled = true;
  char ssh_port_text[8] = "2222";
  bool quit = false;
  ExitCode exit_code = ExitCode::window_closed;
};

const CatalogRow* selected_row(const Ui& ui);
bool is_being_downloaded(const Ui& ui, const CatalogRow& row);

// Applies a remembered or given port text to the SSH fields: "off", empty, or a port number.
void apply_port_setting(Ui& ui, const std::string& text);

// The port to print with a choice: "off", or the field's number in plain decimal. False, with
// the status line saying why, when the field holds no port.
bool chosen_port_text(Ui& ui, std::string& port_text);

// Ends the window with the installed image `id`: remembers and prints the choice and sets
// `quit`. Without the image on disk, or when the choice cannot be printed, the window stays
// open and the status line says why.
void end_with_choice(Ui& ui, const std::string& id, const std::string& port_text);
