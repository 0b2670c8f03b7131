/*
 * Turns a transfer's progress into the text and fill of the bar in the status cell.
 * draw_progress_bar reads the counters shared with the download thread, builds the base text, adds
 * speed and time left where the rate allows, and shows the longest candidate that fits. Its calls
 * are also what feeds `ui.rate` with samples.
 */
#include "gui/progress_bar.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <imgui.h>

#include "base/text.h"
#include "gui/colors.h"
#include "gui/transfer_rate.h"
#include "gui/ui.h"

float progress_bar_text(FetchPhase phase, uint64_t downloaded, uint64_t total, char* text,
                        size_t size) {
  float fraction = 0.0f;
  // An unknown total leaves the fraction at 0 and avoids a division by zero.
  if (total > 0) {
    fraction = static_cast<float>(static_cast<double>(downloaded) / static_cast<double>(total));
  }
  // Cut, not rounded: 999 of 1000 bytes shows as 99%.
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

std::vector<std::string> progress_text_choices(const char* base, FetchPhase phase,
                                               uint64_t downloaded, uint64_t total, double rate) {
  std::vector<std::string> choices;
  // A rate below 1 would print as zero and make the time left meaningless.
  if (phase == FetchPhase::downloading && rate >= 1.0) {
    const std::string speed =
        std::string(base) + "  " + format_size(static_cast<uint64_t>(rate)) + "/s";
    // Keeps the unsigned subtraction from wrapping when the total is 0 or already passed. With
    // 10,000,000 bytes left at 2,000,000 a second, 5 s are left.
    if (total > downloaded) {
      const std::string left =
          time_left_text(static_cast<uint64_t>(static_cast<double>(total - downloaded) / rate));
      if (!left.empty()) choices.push_back(speed + "  " + left);
    }
    choices.push_back(speed);
  }
  // Added in every case and last, so the list is never empty and its back() is the shortest text.
  choices.push_back(base);
  return choices;
}

void draw_progress_bar(Ui& ui) {
  uint64_t d = ui.progress.downloaded.load();
  uint64_t t = ui.progress.total.load();
  FetchPhase p = ui.progress.phase.load();
  char base[64];
  float fraction = progress_bar_text(p, d, t, base, sizeof(base));
  // Replaces the text alone; the fraction keeps its value.
  if (ui.progress.waiting_for_lock.load()) std::snprintf(base, sizeof(base), "Waiting...");
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // Sampling in this phase alone keeps the counts of other phases out of the rate.
  const double rate = p == FetchPhase::downloading ? sample_rate(ui.rate, now, d) : 0.0;
  // The longest text that fits the cell, the percentage and bytes always.
  const float room = ImGui::GetContentRegionAvail().x - 2.0f * ImGui::GetStyle().FramePadding.x;
  std::vector<std::string> choices = progress_text_choices(base, p, d, t, rate);
  // Stays the choice when nothing fits, even if it is too wide itself.
  const std::string* shown = &choices.back();
  for (const std::string& c : choices) {
    if (ImGui::CalcTextSize(c.c_str()).x <= room) {
      shown = &c;
      break;
    }
  }
  // As high as a text row, so that the rows below do not move while the download runs.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, 0.0f));
  ImGui::PushStyleColor(ImGuiCol_PlotHistogram, kProgressFill);
  // A width of -FLT_MIN reaches to the cell's right edge; a height of 0 means the font size plus
  // the vertical padding, which is 0 here.
  ImGui::ProgressBar(fraction, ImVec2(-FLT_MIN, 0.0f), shown->c_str());
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
}
