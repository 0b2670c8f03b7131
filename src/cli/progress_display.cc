/*
 * Runs a piece of work on a second thread while the calling thread polls its state about five
 * times a second and draws it on standard error. The worker reports through FetchProgress;
 * ProgressDisplay is touched here only by the calling thread and remembers what was already said,
 * so that polling the same state again does not repeat a notice. Each round passes on an
 * interrupt, prints new notices and then writes the progress text: one line rewritten in place on
 * a terminal, otherwise a message line per tenth. A last round of notices follows the join.
 */
#include "cli/progress_display.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "console/console.h"
#include "console/interrupt.h"
#include "fetch/delta_update.h"
#include "fetch/retry_policy.h"

namespace {

// Narrower than this, a terminal line is cut rather than squeezed further.
constexpr int kNarrowestLine = 10;
constexpr double kRateWindowSeconds = 5.0;
// Over a shorter span the quotient would jump about, so rate_of gives 0 and no rate is shown. At
// one sample per 200 ms that covers about the first two reports of a phase.
constexpr double kRateMinimumSpan = 0.4;

// Waits one display period of 200 ms, or less when the worker ends meanwhile.
void wait_for_worker(std::mutex& mutex, std::condition_variable& signal,
                     const std::atomic<bool>& finished) {
  // The predicate is tested under the mutex that the worker holds while setting the flag, so the
  // wake-up cannot slip in between the test and the sleep.
  std::unique_lock<std::mutex> hold(mutex);
  signal.wait_for(hold, std::chrono::milliseconds(200), [&] { return finished.load(); });
}

// Changes to the wall clock do not move this one, so the differences between samples stay
// meaningful.
double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Bytes per second over the samples of the last few seconds; 0 while too few are at hand.
double rate_of(ProgressDisplay& display, FetchPhase phase, uint64_t downloaded, double seconds) {
  auto& samples = display.samples;
  // A new phase or a count that fell back makes the old samples useless; kept, they would wrap the
  // unsigned subtraction below.
  if (phase != display.last_phase || (!samples.empty() && downloaded < samples.back().bytes))
    samples.clear();
  samples.push_back({seconds, downloaded});
  // The second sample decides, so the front goes only when the next one still reaches back the
  // full window. With samples at 0, 1 and 6 s and the time now 6, the one at 0 is dropped and the
  // span is 5.
  while (samples.size() > 2 && seconds - samples[1].seconds >= kRateWindowSeconds)
    samples.pop_front();
  const double span = seconds - samples.front().seconds;
  if (span < kRateMinimumSpan) return 0;
  return static_cast<double>(downloaded - samples.front().bytes) / span;
}

// Units are cut off, not rounded: 59 gives "59s left", 125 "2m05s left", 3725 "1h02m left". From
// 100 hours on the text is empty and the caller shows no time.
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

// The line fills all but the last column: writing the last one would wrap on some terminals.
std::string terminal_line(const char* label, uint64_t percent, uint64_t downloaded, uint64_t total,
                          double rate, int columns) {
  const size_t width = static_cast<size_t>(std::max(kNarrowestLine, columns) - 1);
  char head[96];
  std::snprintf(head, sizeof head, "%s %3" PRIu64 "%%  %s / %s", label, percent,
                format_size(downloaded).c_str(), total == 0 ? "?" : format_size(total).c_str());
  std::string line = head;
  std::string speed;
  std::string left;
  // This also keeps a zero rate out of the division below.
  if (rate >= 1) {
    speed = "   " + format_size(static_cast<uint64_t>(rate)) + "/s";
    // False for an unknown total of 0 too, where the subtraction would wrap.
    if (total > downloaded) {
      left = time_left(static_cast<uint64_t>((total - downloaded) / rate));
      if (!left.empty()) left = "   " + left;
    }
  }
  // The time left goes first, then the rate; the head is cut only when it alone is too wide.
  if (line.size() + speed.size() + left.size() <= width) {
    line += speed + left;
  } else if (line.size() + speed.size() <= width) {
    line += speed;
  }
  // Padding wipes what a longer line before left behind.
  line.resize(width, ' ');
  return "\r" + line;
}

// Called before a notice so that it starts on a fresh line; does nothing when no terminal line is
// open.
void end_line(ProgressDisplay& display) {
  if (!display.printed) return;
  std::fputc('\n', stderr);
  display.printed = false;
}

void report_notices(FetchProgress& progress, ProgressDisplay& display) {
  if (!display.said_waiting && progress.waiting_for_lock.load()) {
    end_line(display);
    print_notice("waiting for another launcher to finish downloading " + display.id);
    display.said_waiting = true;
  }
  const uint64_t resumed = progress.resumed_from.load();
  if (!display.said_resume && resumed > 0) {
    end_line(display);
    print_notice("resuming with " + format_size(resumed) + " in place");
    display.said_resume = true;
  }
  // Remembered by attempt number rather than by a flag, so that a later attempt gets its own
  // notice.
  int attempt = 0;
  const std::string retry = retry_notice_of(progress, attempt);
  if (attempt != display.said_retry) {
    end_line(display);
    print_notice(retry);
    display.said_retry = attempt;
  }
  // The count is loaded before the entries below it are read. With 3 posted and 1 shown, entries 1
  // and 2 are printed; one posted meanwhile waits for the next call.
  const int32_t posted = progress.notices_posted.load();
  for (; display.said_notices < posted; ++display.said_notices) {
    end_line(display);
    print_notice(progress.notices[display.said_notices]);
  }
  if (!display.said_delta && progress.delta_planned.load()) {
    end_line(display);
    const auto purpose = static_cast<DeltaPurpose>(progress.delta_purpose.load());
    print_notice(delta_plan_line(purpose, display.label, progress.delta_reused.load(),
                                 progress.delta_fetching.load(), progress.delta_image_size.load()));
    display.said_delta = true;
  }
  const auto fallback = static_cast<DeltaFallback>(progress.delta_fallback.load());
  if (!display.said_fallback && fallback != DeltaFallback::none) {
    end_line(display);
    print_message(delta_fallback_text(fallback));
    display.said_fallback = true;
  }
}

}  // namespace

std::string progress_report(ProgressDisplay& display, FetchPhase phase, uint64_t downloaded,
                            uint64_t total, double seconds) {
  if (phase != FetchPhase::downloading && phase != FetchPhase::verifying) return std::string();
  const char* label = phase == FetchPhase::downloading ? "Downloading" : "Verifying";
  // An unknown total counts as 0 percent, so line mode then prints a phase once. With 45 of 200
  // bytes the percent is 22 and the tenth 2; the next line comes at 60 bytes.
  const uint64_t percent = total == 0 ? 0 : downloaded * 100 / total;
  const int64_t decile = static_cast<int64_t>(percent / 10);
  if (display.tty) {
    // Must come before last_phase is updated, since rate_of compares against it to notice a new
    // phase.
    const double rate = rate_of(display, phase, downloaded, seconds);
    display.printed = true;
    display.last_phase = phase;
    return terminal_line(label, percent, downloaded, total, rate, display.columns);
  }
  if (phase == display.last_phase && decile == display.last_decile) return std::string();
  char figure[64];
  std::snprintf(figure, sizeof figure, "%s %" PRIu64 "%%", label, percent);
  const std::string text = message_line(display.id + ": " + figure);
  display.last_decile = decile;
  display.last_phase = phase;
  return text;
}

int terminal_columns(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  const char* columns = std::getenv("COLUMNS");
  if (columns != nullptr) {
    // Text without a leading number parses as 0 and falls through to 80; the upper bound keeps the
    // value well within int.
    const long n = std::strtol(columns, nullptr, 10);
    if (n > 0 && n < 10000) return static_cast<int>(n);
  }
  return 80;
}

bool run_with_progress(FetchProgress& progress, ProgressDisplay& display,
                       const std::function<void()>& work, std::string& error) {
  // These locals are shared with the worker by reference, so the function must not return before
  // the join.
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
    // An interrupt only asks the worker to stop; the loop goes on until the work has returned.
    if (interrupt_signal() != 0) progress.cancel.store(true);
    report_notices(progress, display);
    const FetchPhase phase = progress.phase.load();
    const uint64_t downloaded = progress.downloaded.load();
    const uint64_t total = progress.total.load();
    // Placed after the interrupt check and the notices, so that quiet mode skips only the progress
    // text.
    if (is_quiet()) continue;
    if (display.tty) display.columns = terminal_columns(2);
    const std::string text =
        progress_report(display, phase, downloaded, total, monotonic_seconds());
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  worker.join();
  // What the worker said after the last look, so that no notice waits for the result.
  report_notices(progress, display);
  end_line(display);
  return true;
}
