/*
 * Runs index refreshes and image downloads on one background thread at a time and brings their
 * outcome back to the window. A worker fills `fetched_index` or `result`, sets `task_done` and
 * pushes an SDL event; finish_task joins it before those plain records are read. `ui.progress` is
 * different: its values are loaded atomically while the download runs. The start functions reset
 * the shared state before the thread exists. boot ends the window with an image, or starts a
 * download whose success calls boot again.
 */
#include "gui/tasks.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <SDL.h>

#include "base/text.h"
#include "catalog/catalog.h"
#include "catalog/session.h"
#include "console/console.h"
#include "fetch/delta_update.h"
#include "fetch/fetch_image.h"
#include "fetch/retry_policy.h"
#include "gui/ui.h"

namespace {

// The event carries only its type; the outcome lies in `ui`. SDL_PushEvent may be called from a
// thread other than the window's.
void push_wake_event(const Ui& ui) {
  SDL_Event event;
  SDL_zero(event);
  event.type = ui.wake_event;
  SDL_PushEvent(&event);
}

void refresh_thread(Ui* ui) {
  ui->fetched_index = ui->session.download_index();
  // Set after the outcome is written, so whoever sees the flag finds the outcome complete.
  ui->task_done.exchange(true);
  push_wake_event(*ui);
}

// `entry` is the thread's own copy, so rebuilding `ui.rows` during the download does not touch it.
void fetch_thread(Ui* ui, IndexEntry entry) {
  ui->result = fetch_image(ui->session.state_dir, entry, ui->progress, ui->session.http);
  ui->task_done.exchange(true);
  push_wake_event(*ui);
}

// "mirror ... origin" as "Mirror ... origin.", to follow the status line's own sentence.
std::string as_sentence(std::string text) {
  if (text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text + ".";
}

// A second task while one runs would overwrite the records the first one still uses.
void check_no_worker(const Ui& ui) {
  // Assigning to a std::thread that is still joinable would call std::terminate, with no such
  // message.
  if (ui.worker.joinable()) {
    print_message("internal error: background task still running");
    std::abort();
  }
}

std::string done_text(const Ui& ui) {
  const std::string& label = ui.task_label;
  // Tested first: the loss of saved changes matters more than how the update was fetched.
  if (ui.result.saved_state_reset)
    return "Updated " + label + "; its saved changes were discarded.";
  if (ui.result.delta) {
    return "Updated " + label + " by delta, fetching " + format_size(ui.result.fetched_bytes) + ".";
  }
  return "Downloaded " + label + ".";
}

void finish_fetch(Ui& ui) {
  // Must come before boot: in the old rows a new image still counts as not downloaded, and boot
  // would start the download again.
  ui.rebuild_rows();
  switch (ui.result.code) {
    case FetchCode::done:
      ui.status_message = done_text(ui);
      ui.status_is_error = false;
      // boot may set an error of its own, such as a bad port; the notices below are then left out.
      if (ui.boot_after_fetch) boot(ui, ui.task_id);
      break;
    case FetchCode::cancelled:
      ui.status_message =
          "Download of " + ui.task_label + " cancelled. It will resume where it stopped.";
      ui.status_is_error = false;
      break;
    default:
      ui.status_message = "Could not download " + ui.task_label + ": " + ui.result.message + ".";
      ui.status_is_error = true;
      break;
  }
  // The mirror fallback is worth knowing, but never hides an error.
  if (!ui.status_is_error && !ui.result.notice.empty())
    ui.status_message += " " + as_sentence(ui.result.notice);
  if (!ui.status_is_error && !ui.result.warning.empty())
    ui.status_message += " " + as_sentence(ui.result.warning);
}

std::string download_line(const Ui& ui) {
  const FetchProgress& p = ui.progress;
  const std::string& label = ui.task_label;
  // The tests run from the most pressing news to the plainest, and the first that holds decides
  // the line: the lock, a retry, a delta fallback, a delta plan, then the phase.
  if (p.waiting_for_lock.load()) {
    return "Waiting for another launcher to finish downloading " + label + ".";
  }
  int attempt = 0;
  const std::string retry = retry_notice_of(p, attempt);
  if (attempt != 0) return label + ": " + retry + ".";
  const auto fallback = static_cast<DeltaFallback>(p.delta_fallback.load());
  if (fallback != DeltaFallback::none) return label + ": " + delta_fallback_text(fallback) + ".";
  if (p.delta_planned.load()) {
    return delta_plan_text(label, p.delta_reused.load(), p.delta_fetching.load(),
                           p.delta_image_size.load());
  }
  switch (p.phase.load()) {
    case FetchPhase::downloading:
      if (p.resumed_from.load() > 0) {
        return "Downloading " + label + ", resumed at " + format_size(p.resumed_from.load()) +
               "...";
      }
      return "Downloading " + label + "...";
    case FetchPhase::verifying:
      return "Verifying " + label + "...";
    default:
      return "Connecting to download " + label + "...";
  }
}

}  // namespace

void start_refresh(Ui& ui) {
  ui.task = TaskKind::refreshing;
  // Cleared before the thread starts; done later, it could wipe out the signal of a worker that
  // finished at once.
  ui.task_done.exchange(false);
  check_no_worker(ui);
  try {
    ui.worker = std::thread(refresh_thread, &ui);
  } catch (const std::system_error&) {
    // No thread, no refresh: the window goes on with the cached index, shown as offline.
    ui.task = TaskKind::idle;
    ui.refreshed = true;
  }
}

void start_fetch(Ui& ui, const CatalogRow& row, bool boot_after_download) {
  if (ui.task != TaskKind::idle) return;
  const std::string refusal = download_refusal(ui.session);
  if (!refusal.empty()) {
    ui.status_message = as_sentence(refusal);
    ui.status_is_error = true;
    return;
  }
  ui.task = TaskKind::fetching;
  ui.task_id = row.entry.id;
  ui.task_label = row.entry.label.empty() ? row.entry.id : row.entry.label;
  // Drops the samples of an earlier download, which would distort the new rate.
  ui.rate = TransferRate();
  ui.boot_after_fetch = boot_after_download;
  ui.task_done.exchange(false);
  ui.progress.phase.exchange(FetchPhase::checking);
  ui.progress.downloaded.exchange(0);
  // The catalog's size is the total to begin with; while it is 0, progress_bar_text shows bytes
  // without a percentage.
  ui.progress.total.exchange(row.entry.size);
  ui.progress.cancel.exchange(false);
  ui.progress.retry_attempt.exchange(0);
  ui.progress.waiting_for_lock.exchange(false);
  ui.progress.resumed_from.exchange(0);
  // download_line reads the delta byte counts only when this flag is set, so clearing it hides
  // those of an earlier download.
  ui.progress.delta_planned.exchange(false);
  ui.progress.delta_fallback.exchange(0);
  ui.status_message.clear();
  ui.status_is_error = false;
  check_no_worker(ui);
  try {
    ui.worker = std::thread(fetch_thread, &ui, row.entry);
  } catch (const std::system_error& e) {
    // Back to idle, or each later start_fetch would return at its first line.
    ui.task = TaskKind::idle;
    ui.status_message = std::string("cannot start the download: ") + e.what();
    ui.status_is_error = true;
  }
}

void finish_task(Ui& ui) {
  // Comes first: once the thread has ended, its records can be read and replaced without a race.
  ui.worker.join();
  TaskKind finished = ui.task;
  // Idle before the outcome is handled, because start_fetch, which boot may call, does nothing
  // otherwise.
  ui.task = TaskKind::idle;
  if (finished == TaskKind::refreshing) {
    // Applied here: writing the cache and adopting the legacy image are the frame thread's.
    ui.session.apply_index(std::move(ui.fetched_index));
    // Puts a fresh value in place of the one moved from, ready for the next refresh.
    ui.fetched_index = IndexFetch();
    ui.refreshed = true;
    ui.rebuild_rows();
    // A refused index is not just "offline": the line says why the cache is shown instead.
    if (ui.session.index_distrusted) {
      ui.status_message = "The image list was refused: " + ui.session.index_error + ".";
      ui.status_is_error = true;
    }
    return;
  }
  if (finished == TaskKind::fetching) finish_fetch(ui);
}

void boot(Ui& ui, const std::string& id) {
  int i = find_row_by_id(ui.rows, id);
  if (i < 0) return;
  std::string port_text;
  // Checked before the download as well, so a bad port is reported at once and not after a long
  // wait.
  if (!chosen_port_text(ui, port_text)) return;
  // Only an image that is not downloaded is fetched first; one with an update available goes on as
  // it is.
  if (ui.rows[i].status == RowStatus::not_downloaded) {
    start_fetch(ui, ui.rows[i], true);
    return;
  }
  end_with_choice(ui, id, port_text);
}

// For 999 of 1000 bytes reused the text says 99%; a size of 0 gives 0% instead of a division by
// zero.
std::string delta_plan_text(const std::string& label, uint64_t reused, uint64_t fetching,
                            uint64_t size) {
  // Rounded down, so that a single missing byte never shows as 100% reused.
  const uint64_t percent =
      size == 0 ? 0 : static_cast<uint64_t>(static_cast<long double>(reused) * 100 / size);
  return "Updating " + label + " by delta: " + std::to_string(percent) + "% reused, fetching " +
         format_size(fetching);
}

std::string status_line_text(const Ui& ui) {
  if (ui.task != TaskKind::fetching) return ui.status_message;
  // A message set during the download (a deletion of another image) is newer news.
  const std::string line = download_line(ui);
  return ui.status_message.empty() ? line : line + " " + ui.status_message;
}
