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
#include "gui/row_view.h"
#include "gui/transfer_rate.h"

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
  std::string task_label;  // the label of `task_id` when its download started
  bool boot_after_fetch = false;
  FetchProgress progress;
  TransferRate rate;
  FetchResult result;
  IndexFetch fetched_index;
  std::atomic<bool> task_done{false};
  uint32_t wake_event = 0;
  std::vector<CatalogRow> rows;
  // What the table shows: positions in `rows` that pass the filter, in the chosen order. Made
  // again by `update_view` when `view_stale`, never while drawing a frame's rows.
  std::vector<int> view;
  bool view_stale = true;
  char filter_text[128] = "";
  bool focus_filter = false;
  // Frames left in which input waits after Ctrl+F for the filter field to be active: the field
  // takes no typing in the frame it becomes active.
  int filter_focus_wait = 0;
  SortKey sort_key = SortKey::catalog;
  bool sort_descending = false;
  // Widths the columns' texts ask for, measured again when `widths_stale`; the Image column
  // width last set by the window, so that a width the user dragged stays until it changes.
  bool widths_stale = true;
  float label_width = 0.0f;
  float version_width = 0.0f;
  float status_width = 0.0f;
  float applied_label_width = 0.0f;
  int hovered_row = -1;  // its tooltip is drawn after the rest of the frame
  std::string selected_id;
  int selected_index = -1;  // where `selected_id` was last seen in `rows`; checked on use
  bool scroll_to_selected = false;
  bool refreshed = false;
  ConfirmKind confirm = ConfirmKind::none;
  std::string confirm_id;
  uint64_t confirm_space = 0;  // disk space the pending action frees, measured as it was asked
  bool open_confirm = false;
  std::string status_message;
  bool status_is_error = false;
  bool ssh_enabled = true;
  char ssh_port_text[8] = "2222";
  bool quit = false;
  ExitCode exit_code = ExitCode::window_closed;
};

// The selected row; null when there is none or the filter hides every row.
const CatalogRow* selected_row(const Ui& ui);
// Selects `rows[i]` and scrolls it into view.
void select_row(Ui& ui, int i);
// Makes `view` again from `rows`, the filter and the order; when the filter hides the selected
// row, the first row shown becomes the selected one.
void update_view(Ui& ui);
// Moves the selection by `delta` rows of `view`, kept within its first and last rows.
void move_selection(Ui& ui, int delta);
// Position of the selected row in `view`; -1 when it is not shown.
int selected_view_position(const Ui& ui);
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
