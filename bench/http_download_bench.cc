// Downloads one URL with http_download and with the curl program, alternately, and prints the
// best time of each, their ratio and this process's peak memory. bench/http_download.sh serves
// a 1 GiB file from a local nginx and runs it.
// Usage: http_download_bench URL DEST [repeats=3]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "net/http.h"
#include "net/transfer_progress.h"
#include "store/partial_file.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Starts curl directly, without a shell, so the URL and the path need no quoting and "*" reaches
// curl as it stands. With -f an HTTP error gives a non-zero exit, which is returned as false.
bool run_curl(const std::string& url, const std::string& dest) {
  std::vector<std::string> argv = {"curl", "-s", "-f", "--noproxy", "*", "-o", dest, url};
  std::vector<char*> args;
  // The pointers lead into the strings of argv, which must stay unchanged until the spawn is done.
  // The list has to end with a null pointer.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return false;
  // A curl killed by a signal has no exit status and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// User plus system time, as a running total, so callers take the difference of two readings.
// RUSAGE_CHILDREN covers only children already waited for, which run_curl sees to before it
// returns.
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// An error gives 0, the same as an empty file.
uint64_t file_size(const std::string& path) {
  std::error_code ec;
  uint64_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: http_download_bench URL DEST [repeats=3]\n");
    return 2;
  }
  std::string url = argv[1];
  std::string dest = argv[2];
  // At least one round must run, or the sizes and best times printed at the end would be their
  // starting values.
  int repeats = argc > 3 ? std::max(1, atoi(argv[3])) : 3;
  init_http();
  HttpOptions http;

  double best_curl = 1e30;
  double best_ours = 1e30;
  double cpu_curl = 1e30;
  double cpu_ours = 1e30;
  uint64_t size = 0;
  for (int i = 0; i < repeats; ++i) {
    std::error_code ec;
    // Removed before each of the two downloads, so both create a new file instead of one
    // overwriting the other's.
    fs::remove(dest, ec);
    double cpu_start = cpu_seconds(RUSAGE_CHILDREN);
    auto start = std::chrono::steady_clock::now();
    if (!run_curl(url, dest)) {
      fprintf(stderr, "curl failed\n");
      return 1;
    }
    best_curl = std::min(best_curl, seconds_since(start));
    cpu_curl = std::min(cpu_curl, cpu_seconds(RUSAGE_CHILDREN) - cpu_start);
    // What curl wrote is the reference for the size check after the other download.
    size = file_size(dest);

    fs::remove(dest, ec);
    std::atomic<uint64_t> downloaded{0};
    TransferProgress progress{&downloaded, nullptr, nullptr};
    cpu_start = cpu_seconds(RUSAGE_SELF);
    start = std::chrono::steady_clock::now();
    // The partial file as a fetch writes it, write-behind included.
    PartialFile file;
    file.fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    DownloadSink sink;
    // The sink refers to the partial file by reference, so that file has to outlive the
    // http_download call.
    sink.append = [&file](const char* data, size_t n, int& error) {
      return append_partial_file(file, data, n, error);
    };
    HttpResult result = http_download(url, sink, 0, progress, http);
    // Closed before the clock is read, so the work done at closing counts in the measured time.
    close_partial_file(file);
    double took = seconds_since(start);
    cpu_ours = std::min(cpu_ours, cpu_seconds(RUSAGE_SELF) - cpu_start);
    if (!result.succeeded) {
      fprintf(stderr, "http_download failed: %s\n", result.message.c_str());
      return 1;
    }
    if (file_size(dest) != size) {
      fprintf(stderr, "size differs: curl %llu, http_download %llu\n",
              static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(file_size(dest)));
      return 1;
    }
    best_ours = std::min(best_ours, took);
  }
  std::error_code ec;
  fs::remove(dest, ec);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  double mib = static_cast<double>(size) / (1 << 20);
  // Time against time, so below 1 means http_download was faster: 1.05 s against 1.00 s gives
  // 1.050 and meets the goal.
  double ratio = best_ours / best_curl;
  // Converts KiB to MiB. The curl children are not part of RUSAGE_SELF.
  double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024;
  printf("file: %.0f MiB, best of %d\n", mib, repeats);
  printf("curl -o:        %.3f s (%.0f MiB/s), cpu %.3f s\n", best_curl, mib / best_curl, cpu_curl);
  printf("http_download:  %.3f s (%.0f MiB/s), cpu %.3f s\n", best_ours, mib / best_ours, cpu_ours);
  printf("ratio: %.3f (goal <= 1.10) %s; cpu ratio %.3f\n", ratio, ratio <= 1.10 ? "ok" : "MISSED",
         cpu_ours / cpu_curl);
  printf("peak memory: %.1f MiB (goal < 32 MiB) %s\n", peak_mib, peak_mib < 32 ? "ok" : "MISSED");
  // A missed goal is only printed; the exit status is non-zero just for bad usage, a failed
  // download or differing sizes.
  return 0;
}
