/*
 * Runs a publish from command line to exit status. Options are parsed first, then the site, the
 * images, the expiry and the key are checked, then changed images are hashed, and the index is
 * built and signed in memory. Only then does write_site touch the site, which is what lets the
 * earlier failures say that nothing was written. A dry run stops after the checks and prints what
 * would be done. The steps share one PublishRun, filled in as they go.
 */
#include "publish/publish_command.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/text.h"
#include "base/utc_time.h"
#include "console/console.h"
#include "console/interrupt.h"
#include "publish/publish_run.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
// Hashing shorter than this shows no progress.
constexpr auto kQuietHashing = std::chrono::seconds(1);

bool print_line(const std::string& line) {
  const std::string text = line + "\n";
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

void show_progress(const ImageWork& work, uint64_t done, int& decile) {
  const uint64_t total = work.stamp.size;
  // An empty image counts as complete, which also avoids a division by zero.
  const uint64_t percent = total == 0 ? 100 : done * 100 / total;
  const std::string line = "hashing " + printable_text(work.image.id) + " " +
                           std::to_string(percent) + "%  " + format_size(done) + " / " +
                           format_size(total);
  if (isatty(STDERR_FILENO)) {
    std::string shown = "\r" + message_line(line);
    shown.pop_back();  // the line is rewritten in place, so it ends without a newline
    std::fputs((shown + "\033[K").c_str(), stderr);
  } else if (int(percent / 10) > decile) {
    decile = int(percent / 10);
    print_notice(line);
  }
}

// Reads one image on a thread of its own while this one shows the progress of a long read.
bool hash_one(ImageWork& work, bool zsync, std::string& error) {
  std::atomic<uint64_t> done{0};
  std::atomic<bool> cancel{false};
  std::atomic<bool> finished{false};
  bool ok = false;
  std::string failure;
  // The worker fills `ok`, `failure` and work.sums, which this thread reads only after join; while
  // both run they share just the three atomics.
  std::thread worker([&] {
    ok = hash_image(work.fd, work.stamp.size, zsync, work.sums, failure, &done, &cancel);
    finished.store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  bool shown = false;
  int decile = -1;
  while (!finished.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // pace of the progress line
    // This only asks the worker to stop; the loop goes on until it has finished, because it still
    // uses the locals captured here.
    if (interrupt_signal() != 0) cancel.store(true);
    if (std::chrono::steady_clock::now() - started < kQuietHashing || finished.load()) continue;
    show_progress(work, done.load(), decile);
    shown = true;
  }
  worker.join();
  if (shown && isatty(STDERR_FILENO)) std::fputs("\r\033[K", stderr);
  struct stat st {};
  // The stamp was taken when the file was opened. If it differs now, the sums may mix old and new
  // content, and the cache would record them under a stamp that does not describe them.
  if (ok && (fstat(work.fd, &st) != 0 || !(stamp_of(st) == work.stamp))) {
    ok = false;
    failure = "it changed while it was read";
  }
  if (!ok) error = work.image.id + ": cannot read " + work.path + ": " + failure;
  return ok;
}

std::string image_line(const ImageWork& work, bool dry_run) {
  if (work.unchanged) return printable_text(work.image.id) + ": unchanged";
  return printable_text(work.image.id) + ": " + format_size(work.stamp.size) +
         (dry_run ? ", to be hashed" : ", hashed");
}

std::string index_line(const PublishRun& run, bool dry_run) {
  // A dry run given a key file never loads the key, so the option stands in for run.key here.
  std::string line =
      run.key || (dry_run && !run.options.key_file.empty())
          ? (dry_run ? "would sign index.json" : "signed index.json")
          : (dry_run ? "would write index.json, unsigned" : "wrote index.json, unsigned");
  line += run.has_expires ? ", expires " + utc_time_text(run.expires) : ", no expiry";
  return line;
}

// Adds "nothing written", so it may be called only before write_site has started.
int refuse(const std::string& error) {
  print_message(error + "; nothing written");
  return kExitRefused;
}

int publish(PublishRun& run) {
  std::string error;
  if (!load_site(run, error) || !check_images(run, error) || !check_expiry(run, error))
    return refuse(error);
  // A dry run decrypts no key, but still refuses to leave a signed index unsigned.
  if (run.options.dry_run && run.options.key_file.empty() && !load_key(run, error))
    return refuse(error);
  if (run.options.dry_run) {
    for (const ImageWork& work : run.images) print_line(image_line(work, true));
    return print_line(index_line(run, true)) ? kExitOk : kExitRefused;
  }
  if (!load_key(run, error)) return refuse(error);
  InterruptScope interrupt_scope;
  for (ImageWork& work : run.images) {
    if (!work.unchanged && !hash_one(work, run.options.zsync, error)) {
      // A cancelled read fails like a bad one; the recorded signal tells them apart and picks the
      // exit code.
      const int signal = interrupt_signal();
      if (signal == 0) return refuse(error);
      print_message("interrupted; nothing written");
      return static_cast<int>(interrupted_exit_code(signal));
    }
  }
  const std::string body = index_body(run);
  std::string signature;
  int64_t timestamp = 0;
  // Signing comes before the first write, so a key that fails its check leaves the site as it was.
  if (run.key && !sign_body(run, body, signature, timestamp, error)) return refuse(error);
  if (!write_site(run, body, signature, error)) {
    print_message(error);
    return kExitRefused;
  }
  bool printed = true;
  // print_line stands on the left of && so that the remaining lines are still tried after one
  // fails.
  for (const ImageWork& work : run.images) printed = print_line(image_line(work, false)) && printed;
  printed = print_line(index_line(run, false)) && printed;
  // Buffered output may fail only when flushed. The site is already written by then, yet the
  // status still reports the failure.
  if (std::fflush(stdout) != 0 || !printed) {
    print_message("cannot write to standard output");
    return kExitRefused;
  }
  return kExitOk;
}

}  // namespace

int run_publish(int argc, char** argv) {
  PublishRun run;
  std::string error;
  // Usage errors come before --help and --version: "--help --bogus" is refused with status 2.
  if (!parse_publish_options(argc, argv, run.options, error)) {
    print_message(error);
    std::fputs(publish_usage().c_str(), stderr);
    return kExitUsage;
  }
  if (run.options.help) {
    std::fputs(publish_usage().c_str(), stdout);
    return kExitOk;
  }
  if (run.options.version) {
    std::puts(WRENHOLLOW_PUBLISH_VERSION);
    return kExitOk;
  }
  run.site = run.options.site_dir;
  return publish(run);
}
