#include "gui/tasks.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <SDL.h>
#include <imgui.h>

#include "base/text.h"
#include "catalog/session.h"
#include "fetch/fetch_image.h"
#include "fetch/retry_policy.h"
#include "gui/ui.h"

namespace {

void push_wake_event(const Ui& ui) {
  SDL_Event event;
  SDL_zero(event);
  event.type = ui.wake_event;
  SDL_PushEvent(&event);
}

void refresh_thread(Ui* ui) {
  ui->fetched_index = fetch_index(ui->session.index_url, ui->session.http);
  ui->task_done.exchange(true);
  push_wake_event(*ui);
}

void fetch_thread(Ui* ui, IndexEntry entry) {
  FetchResult r = fetch_image(ui->session.state_dir, entry, ui->progress, ui->session.http);
  ui->result.code = r.code;
  ui->result.message = std::move(r.message);
  ui->result.saved_state_reset = r.saved_state_reset;
  ui->result.notice = std::move(r.notice);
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
  if (ui.worker.joinable()) {
    std::fprintf(stderr, "wrenhollow-emulator: internal error: background task still running\n");
    std::abort();
  }
}

}  // namespace

void Ui::start_refresh() {
  task = TaskKind::refreshing;
  task_done.exchange(false);
  check_no_worker(*this);
  try {
    worker = std::thread(refresh_thread, this);
  } catch (const std::system_error&) {
    // No thread, no refresh: the window goes on with the cached index, shown as offline.
    task = TaskKind::idle;
    refreshed = true;
  }
}

void Ui::start_fetch(const CatalogRow& row, bool boot_after_download) {
  if (task != TaskKind::idle) return;
  task = TaskKind::fetching;
  task_id = row.entry.id;
  boot_after_fetch = boot_after_download;
  task_done.exchange(false);
  progress.phase.exchange(FetchPhase::checking);
  progress.downloaded.exchange(0);
  progress.total.exchange(row.entry.size);
  progress.cancel.exchange(false);
  progress.retry_attempt.exchange(0);
  status_message.clear();
  status_is_error = false;
  check_no_worker(*this);
  try {
    worker = std::thread(fetch_thread, this, row.entry);
  } catch (const std::system_error& e) {
    task = TaskKind::idle;
    status_message = std::string("cannot start the download: ") + e.what();
    status_is_error = true;
  }
}

void finish_task(Ui& ui) {
  ui.worker.join();
  TaskKind finished = ui.task;
  ui.task = TaskKind::idle;
  if (finished == TaskKind::refreshing) {
    // Applied here: writing the cache and adopting the legacy image are the frame thread's.
    ui.session.apply_index(std::move(ui.fetched_index));
    ui.fetched_index = IndexFetch();
    ui.refreshed = true;
    ui.rebuild_rows();
    return;
  }
  if (finished != TaskKind::fetching) return;
  ui.rebuild_rows();
  switch (ui.result.code) {
    case FetchCode::done:
      ui.status_message = ui.result.saved_state_reset
                              ? "Image updated; its saved changes were discarded."
                              : "Download complete.";
      ui.status_is_error = false;
      if (ui.boot_after_fetch) ui.boot(ui.task_id);
      break;
    case FetchCode::cancelled:
      ui.status_message = "Download cancelled. It will resume where it stopped.";
      ui.status_is_error = false;
      break;
    default:
      ui.status_message = ui.result.message;
      ui.status_is_error = true;
      break;
  }
  // The mirror fallback is worth knowing, but never hides an error.
  if (!ui.status_is_error && !ui.result.notice.empty())
    ui.status_message += " " + as_sentence(ui.result.notice);
}

float progress_bar_text(FetchPhase phase, uint64_t downloaded, uint64_t total, char* text,
                        size_t size) {
  float fraction = 0.0f;
  if (total > 0) {
    fraction = static_cast<float>(static_cast<double>(downloaded) / static_cast<double>(total));
  }
  int percent = static_cast<int>(100.0f * fraction);
  if (phase == FetchPhase::verifying) {
    std::snprintf(text, size, "Verifying %d%%", percent);
  } else if (phase == FetchPhase::downloading && total > 0) {
    std::snprintf(text, size, "%d%%  %s / %s", percent, format_size(downloaded).c_str(),
                  format_size(total).c_str());
  } else if (phase == FetchPhase::downloading) {
    std::snprintf(text, size, "%s", format_size(downloaded).c_str());
  } else {
    std::snprintf(text, size, "Connecting...");
  }
  return fraction;
}

void draw_progress_bar(Ui& ui) {
  uint64_t d = ui.progress.downloaded.load();
  uint64_t t = ui.progress.total.load();
  FetchPhase p = ui.progress.phase.load();
  char text[64];
  float fraction = progress_bar_text(p, d, t, text, sizeof(text));
  // As high as a text row, so that the rows below do not move while the download runs.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, 0.0f));
  ImGui::ProgressBar(fraction, ImVec2(-FLT_MIN, 0.0f), text);
  ImGui::PopStyleVar();
}

std::string status_line_text(const Ui& ui) {
  if (ui.task != TaskKind::fetching) return ui.status_message;
  int attempt = 0;
  const std::string retry = retry_notice_of(ui.progress, attempt);
  return attempt == 0 ? ui.status_message : as_sentence(retry);
}
