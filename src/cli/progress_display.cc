#include "cli/progress_display.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "console/console.h"
#include "console/interrupt.h"

namespace {

constexpr size_t kLineWidth = 79;
constexpr double kRateWindowSeconds = 5.0;
constexpr double kRateMinimumSpan = 0.4;

// Waits one display period of 200 ms, or less when the worker ends meanwhile.
void wait_for_worker(std::mutex& mutex, std::condition_variable& signal,
                     const std::atomic<bool>& finished) {
  std::unique_lock<std::mutex> hold(mutex);
  signal.wait_for(hold, std::chrono::milliseconds(200), [&] { return finished.load(); });
}

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Bytes per second over the samples of the last few seconds; 0 while too few are at hand.
double rate_of(ProgressDisplay& display, FetchPhase phase, uint64_t downloaded, double seconds) {
  auto& samples = display.samples;
  if (phase != display.last_phase || (!samples.empty() && downloaded < samples.back().bytes))
    samples.clear();
  samples.push_back({seconds, downloaded});
  while (samples.size() > 2 && seconds - samples[1].seconds >= kRateWindowSeconds)
    samples.pop_front();
  const double span = seconds - samples.front().seconds;
  if (span < kRateMinimumSpan) return 0;
  return static_cast<double>(downloaded - samples.front().bytes) / span;
}

std::string time_left(uint64_t seconds) {
  char text[32];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%" PRIu64 "s left", seconds);
  } else if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%" PRIu64 "m%02" PRIu64 "s left", seconds / 60, seconds % 60);
  } else if (seconds < 100 * 3600) {
    std::snprintf(text, sizeof text, "%" PRIu64 "h%02" PRIu64 "m left", seconds / 3600,
                  seconds / 60 % 60);
  } else {
    return std::string();
  }
  return text;
}

std::string terminal_line(const char* label, uint64_t percent, uint64_t downloaded, uint64_t total,
                          double rate) {
  char head[96];
  std::snprintf(head, sizeof head, "%s %3" PRIu64 "%%  %s / %s", label, percent,
                format_size(downloaded).c_str(), total == 0 ? "?" : format_size(total).c_str());
  std::string line = head;
  if (rate >= 1) {
    line += "   " + format_size(static_cast<uint64_t>(rate)) + "/s";
    if (total > downloaded) {
      const std::string left = time_left(static_cast<uint64_t>((total - downloaded) / rate));
      if (!left.empty()) line += "   " + left;
    }
  }
  // Padding wipes what a longer line before left behind.
  line.resize(kLineWidth, ' ');
  return "\r" + line;
}

void end_line(ProgressDisplay& display) {
  if (!display.printed) return;
  std::fputc('\n', stderr);
  display.printed = false;
}

void report_notices(FetchProgress& progress, ProgressDisplay& display) {
  if (!display.said_waiting && progress.waiting_for_lock.load()) {
    end_line(display);
    print_message("waiting for another launcher to finish downloading " + display.id);
    display.said_waiting = true;
  }
  const uint64_t resumed = progress.resumed_from.load();
  if (!display.said_resume && resumed > 0) {
    end_line(display);
    print_message("resuming at " + format_size(resumed));
    display.said_resume = true;
  }
}

}  // namespace

std::string progress_report(ProgressDisplay& display, FetchPhase phase, uint64_t downloaded,
                            uint64_t total, double seconds) {
  if (phase != FetchPhase::downloading && phase != FetchPhase::verifying) return std::string();
  const char* label = phase == FetchPhase::downloading ? "Downloading" : "Verifying";
  const uint64_t percent = total == 0 ? 0 : downloaded * 100 / total;
  const int64_t decile = static_cast<int64_t>(percent / 10);
  if (display.tty) {
    const double rate = rate_of(display, phase, downloaded, seconds);
    display.printed = true;
    display.last_phase = phase;
    return terminal_line(label, percent, downloaded, total, rate);
  }
  if (phase == display.last_phase && decile == display.last_decile) return std::string();
  char text[64];
  std::snprintf(text, sizeof text, "%s %" PRIu64 "%%\n", label, percent);
  display.last_decile = decile;
  display.last_phase = phase;
  return text;
}

bool run_with_progress(FetchProgress& progress, ProgressDisplay& display,
                       const std::function<void()>& work, std::string& error) {
  std::atomic<bool> finished{false};
  std::mutex finished_mutex;
  std::condition_variable finished_signal;
  std::thread worker;
  try {
    worker = std::thread([&] {
      work();
      std::lock_guard<std::mutex> hold(finished_mutex);
      finished.exchange(true);
      finished_signal.notify_one();
    });
  } catch (const std::system_error& e) {
    error = e.what();
    return false;
  }
  while (!finished.load()) {
    wait_for_worker(finished_mutex, finished_signal, finished);
    if (interrupt_signal() != 0) progress.cancel.store(true);
    report_notices(progress, display);
    const FetchPhase phase = progress.phase.load();
    const uint64_t downloaded = progress.downloaded.load();
    const uint64_t total = progress.total.load();
    const std::string text =
        progress_report(display, phase, downloaded, total, monotonic_seconds());
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  worker.join();
  end_line(display);
  return true;
}
