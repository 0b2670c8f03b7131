// Hashes one large file with sha256_file (the run-time chosen path) against `openssl dgst
// -sha256`, and with the portable path alone against coreutils `sha256sum`, in one run.
// Usage: sha256_bench [size_mib=1024] [directory=$TMPDIR or /tmp] [repeats=3]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/sha256.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 1 << 20;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds of this process plus its waited-for children, which is steadier than wall time
// on a busy machine.
double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    total += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// The same chunked loop as sha256_file, but every block goes through the portable path.
std::string portable_file_digest(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  Sha256 h;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  // Counts the bytes of the whole file, since the SHA-256 padding ends with the message length.
  uint64_t total = 0;
  size_t got = 0;
  uint8_t tail[128] = {};
  size_t tail_len = 0;
  while ((got = std::fread(buffer.get(), 1, kChunk, f)) > 0) {
    total += got;
    sha256_blocks_portable(h.state, buffer.get(), got / 64);
    // The chunk size is a multiple of 64, so a full chunk leaves nothing over. What a short one
    // leaves is kept for the padded final blocks.
    tail_len = got % 64;
    std::memcpy(tail, buffer.get() + got - tail_len, tail_len);
    if (tail_len) break;  // only the last chunk can be short
  }
  std::fclose(f);
  // Clears what lies behind the remainder, so the padding between the 0x80 marker and the length
  // is zero.
  std::memset(tail + tail_len, 0, sizeof tail - tail_len);
  tail[tail_len] = 0x80;
  // The marker and the 8-byte length need 9 bytes. A remainder of 55 just fills one block, while
  // 56 needs a second.
  const size_t blocks = tail_len < 56 ? 1 : 2;
  // Stores the length in bits, big-endian, in the last 8 bytes of the final block. For a 3-byte
  // file that is 24, so tail[63] becomes 0x18 and the seven bytes before it stay zero.
  for (int i = 0; i < 8; ++i) tail[blocks * 64 - 1 - i] = uint8_t((total * 8) >> (8 * i));
  sha256_blocks_portable(h.state, tail, blocks);
  char hex[65];
  // Each call writes 8 digits and a terminator that the next call overwrites. The last terminator
  // lands in hex[64], which is why the array has 65 bytes.
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 8 * i, 9, "%08x", h.state[i]);
  return std::string(hex, 64);
}

// Runs `command`, returning the first word it printed.
std::string run_first_word(const std::string& command) {
  // popen goes through the shell, so commands may use redirections, and paths in them must be
  // quoted.
  std::FILE* p = popen(command.c_str(), "r");
  if (!p) return "";
  char line[512] = {};
  const bool ok = std::fgets(line, sizeof line, p) != nullptr;
  // Waits for the command, which is what adds its CPU time to RUSAGE_CHILDREN before measure_once
  // takes its second reading.
  pclose(p);
  if (!ok) return "";
  std::string s(line);
  // Cuts "<digest>  <path>" down to the digest. Without any blank, find_first_of returns npos and
  // the whole line is kept.
  return s.substr(0, s.find_first_of(" \t\n"));
}

// The two minimums are kept separately and may come from different rounds. The digest is that of
// the latest run.
struct Timing {
  double best = 1e30;
  double best_cpu = 1e30;
  std::string digest;
};

// Reads both clocks around the call. For the external tools the figures therefore include starting
// the shell and the program.
void measure_once(Timing& t, const std::function<std::string()>& run) {
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  t.digest = run();
  t.best = std::min(t.best, seconds_since(start));
  t.best_cpu = std::min(t.best_cpu, cpu_seconds() - cpu_start);
}

bool write_test_file(const fs::path& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> chunk(kChunk / 8);
  // Any non-zero start will do; from zero the xorshift below would produce only zeros.
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  // A full chunk is generated each time and the write is cut to what is missing: for 1.5 MiB the
  // second write takes 512 KiB. A failed stream ends the loop early.
  for (uint64_t written = 0; written < size && out; written += kChunk) {
    for (auto& w : chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    out.write(reinterpret_cast<const char*>(chunk.data()),
              std::streamsize(std::min<uint64_t>(kChunk, size - written)));
  }
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path(tmp && *tmp ? tmp : "/tmp");
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  // Without a round the times would stay at 1e30 and the digests empty, so zero is refused along
  // with an empty file.
  if (size_mib == 0 || repeats <= 0) {
    std::fprintf(stderr, "usage: sha256_bench [size_mib] [directory] [repeats]\n");
    return 2;
  }

  std::string dir_template = (base / "sha256-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so afterwards the template string holds the real
  // directory name.
  if (!mkdtemp(dir_template.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = dir_template;
  const fs::path file = dir / "data.bin";
  const uint64_t size = size_mib * kChunk;
  if (!write_test_file(file, size)) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 1;
  }
  const std::string quoted = "'" + file.string() + "'";
  // One untimed pass so that every contender reads from the page cache.
  run_first_word("cat " + quoted + " >/dev/null; echo warm");

  std::printf("file: %llu MiB, best of %d runs, SHA extensions %s\n",
              static_cast<unsigned long long>(size_mib), repeats,
              sha256_shani_available() ? "available" : "not available");

  // Rounds alternate between the contenders so that a busy moment hurts them alike.
  Timing ours, openssl, portable, coreutils;
  for (int i = 0; i < repeats; ++i) {
    measure_once(ours, [&] {
      std::string hex;
      // A failed hash becomes an empty digest, which the comparison at the end turns into a
      // failure.
      return sha256_file(file, hex) ? hex : std::string();
    });
    measure_once(openssl, [&] { return run_first_word("openssl dgst -sha256 -r " + quoted); });
    measure_once(portable, [&] { return portable_file_digest(file); });
    measure_once(coreutils, [&] { return run_first_word("sha256sum " + quoted); });
  }

  const double mib = double(size_mib);
  auto row = [&](const char* name, const Timing& t) {
    std::printf("  %-22s wall %7.3f s %8.1f MiB/s   cpu %7.3f s %8.1f MiB/s  %s\n", name, t.best,
                mib / t.best, t.best_cpu, mib / t.best_cpu, t.digest.c_str());
  };
  row("sha256_file", ours);
  row("openssl dgst -sha256", openssl);
  row("portable path", portable);
  row("sha256sum", coreutils);
  // The other tool's time is divided by ours, so above 1 means ours is faster: 2.0 s against 1.6 s
  // prints 1.25x.
  std::printf(
      "ratio sha256_file / openssl: wall %.2fx, cpu %.2fx (goal >= 0.90x with SHA extensions)\n",
      openssl.best / ours.best, openssl.best_cpu / ours.best_cpu);
  std::printf("ratio portable / sha256sum:  wall %.2fx, cpu %.2fx (goal >= 1.00x)\n",
              coreutils.best / portable.best, coreutils.best_cpu / portable.best_cpu);

  // The test for an empty digest is needed because four failed runs would otherwise agree with
  // each other.
  const bool agree = !ours.digest.empty() && ours.digest == openssl.digest &&
                     ours.digest == portable.digest && ours.digest == coreutils.digest;
  std::printf("digests %s\n", agree ? "agree" : "DIFFER");

  std::error_code ec;
  fs::remove_all(dir, ec);
  // Only the digests decide the exit status; the speed goals are just printed.
  return agree ? 0 : 1;
}
