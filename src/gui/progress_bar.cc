#include "gui/progress_bar.h"

#include <cstdio>
#include <string>

#include <imgui.h>

#include "base/text.h"
#include "gui/ui.h"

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

// The status line while another launcher holds the image: the bar alone would only say
// "Connecting..." for as long as that download takes.
static void show_lock_wait(Ui& ui, bool waiting) {
  const std::string text = "Waiting for another launcher to finish downloading " + ui.task_id + ".";
  if (waiting) {
    ui.status_message = text;
    ui.status_is_error = false;
  } else if (ui.status_message == text) {
    ui.status_message.clear();
  }
}

void draw_progress_bar(Ui& ui) {
  uint64_t d = ui.progress.downloaded.load();
  uint64_t t = ui.progress.total.load();
  FetchPhase p = ui.progress.phase.load();
  const bool waiting = ui.progress.waiting_for_lock.load();
  show_lock_wait(ui, waiting);
  char text[64];
  float fraction = progress_bar_text(p, d, t, text, sizeof(text));
  if (waiting) std::snprintf(text, sizeof(text), "Waiting...");
  // As high as a text row, so that the rows below do not move while the download runs.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, 0.0f));
  ImGui::ProgressBar(fraction, ImVec2(-FLT_MIN, 0.0f), text);
  ImGui::PopStyleVar();
}
