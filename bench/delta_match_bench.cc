// Scans seeds with plan_delta against a control file made by the real zsyncmake, and hashes the
// same seeds with sha256_file in the same run; prints the throughput of each and their ratio.
// Seeds: the old image (5% of its 64 KiB clusters differ from the target) and an unrelated file
// (nothing matches, so only the rolling checksum runs). Files stay in the page cache.
// Usage: delta_match_bench [size_mib=1024] [directory=$TMPDIR or /tmp] [block_size=4096]
// [repeats=3]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/sha256.h"
#include "fetch/delta_match.h"
#include "fetch/zsync_control.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr size_t kCluster = 64 << 10;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Xorshift step that updates the state in place and returns it. The state must never be zero,
// since zero maps to itself and would yield an endless run of zeros.
uint64_t next_random(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// Writes `mib` MiB of pseudo-random bytes; clusters picked by `changed_every` (0: none) take
// bytes from `alternate_seed` instead, as an update would change them.
bool write_image(const fs::path& path, size_t mib, uint64_t seed, size_t changed_every,
                 uint64_t alternate_seed) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // Holds one chunk as 64-bit words: 131072 words, filled 16 clusters at a time before each write.
  std::vector<uint64_t> buf(kChunk / 8);
  uint64_t s = seed, t = alternate_seed;
  size_t cluster = 0;
  for (size_t i = 0; i < mib; ++i) {
    for (size_t c = 0; c < kChunk / kCluster; ++c, ++cluster) {
      // With changed_every 20 this picks clusters 10, 30, 50 and so on, one in 20, which is 5%.
      // Zero short-circuits before the modulo, so there is no division by zero.
      const bool changed = changed_every && cluster % changed_every == changed_every / 2;
      for (size_t k = 0; k < kCluster / 8; ++k) {
        // The main stream is advanced even when the cluster takes its bytes from the alternate
        // one. Without that draw, the clusters after a changed one would be shifted against the
        // target and nothing behind it would match at the same place.
        const uint64_t v = next_random(s);
        buf[c * kCluster / 8 + k] = changed ? next_random(t) : v;
      }
    }
    if (std::fwrite(buf.data(), 1, kChunk, f) != kChunk) {
      std::fclose(f);
      return false;
    }
  }
  // Closing flushes what stdio still buffers, so a disk that fills up at the very end is reported
  // here.
  return std::fclose(f) == 0;
}

// Reads in 64 KiB pieces until nothing more comes. A file that cannot be opened gives the same
// empty string as an empty file.
std::string read_all(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  std::string out;
  char buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The times start far above any real run, so the first std::min replaces them. The match count is
// simply that of the latest repeat.
struct Figures {
  double scan = 1e30, sha = 1e30;
  uint64_t matched = 0;
};

// Hashes and then scans the same seed in each repeat, so both figures come from similar
// conditions, and keeps the smallest time of each. The hash opens the file by path, while the scan
// is handed the one descriptor kept open over the repeats.
bool measure(const ZsyncControl& control, const fs::path& seed, int repeats, Figures& out) {
  const int fd = open(seed.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  for (int r = 0; r < repeats; ++r) {
    auto start = std::chrono::steady_clock::now();
    std::string hex;
    if (!sha256_file(seed, hex)) return false;
    out.sha = std::min(out.sha, seconds_since(start));
    start = std::chrono::steady_clock::now();
    DeltaPlan plan;
    std::string error;
    if (!plan_delta(control, {fd}, plan, error)) {
      std::fprintf(stderr, "scan failed: %s\n", error.c_str());
      return false;
    }
    out.scan = std::min(out.scan, seconds_since(start));
    out.matched = plan.matched_blocks;
  }
  close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path(tmp && *tmp ? tmp : "/tmp");
  const unsigned block_size = argc > 3 ? unsigned(std::strtoul(argv[3], nullptr, 10)) : 4096;
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 3;
  // A missing tool is a skip, not a failure, hence the zero exit status.
  if (access("/usr/bin/zsyncmake", X_OK) != 0) {
    std::printf("skipped: /usr/bin/zsyncmake is not installed\n");
    return 0;
  }
  // The process id keeps the files of concurrent runs apart.
  const fs::path dir = base / ("delta_match_bench." + std::to_string(getpid()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path target = dir / "new.img", old = dir / "old.img", other = dir / "other.img";
  // Stays 1 unless the last branch of the chain below is reached, so every failed step only prints
  // its reason and falls through to the clean-up.
  int rc = 1;
  ZsyncControl control;
  std::string error;
  Figures f_old, f_other;
  const std::string make = "/usr/bin/zsyncmake -b " + std::to_string(block_size) +
                           " -u new.img -o '" + (dir / "new.img.zsync").string() + "' '" +
                           target.string() + "'";
  // The target and the old image share seed 1, so their unchanged clusters are identical; seed 99
  // fills the changed ones. The third image starts from seed 7 and takes no part of that stream.
  if (!write_image(target, mib, 1, 0, 0) || !write_image(old, mib, 1, 20, 99) ||
      !write_image(other, mib, 7, 0, 0)) {
    std::fprintf(stderr, "cannot write the test images in %s\n", dir.c_str());
  } else if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "zsyncmake failed\n");
  } else if (!parse_zsync_control(read_all(dir / "new.img.zsync"), control, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
  } else if (measure(control, old, repeats, f_old) && measure(control, other, repeats, f_other)) {
    // Decimal megabytes, as the rates are printed in MB/s: 1024 MiB is about 1073.7 MB.
    const double mb = double(mib) * 1048576.0 / 1e6;
    std::printf("seed %zu MiB, block size %u, Hash-Lengths %u,%u,%u, sha256 path %s\n", mib,
                block_size, control.seq_matches, control.rsum_bytes, control.checksum_bytes,
                sha256_shani_available() ? "SHA-NI" : "portable");
    std::printf("old image (5%% of clusters changed): matched %llu of %llu blocks\n",
                (unsigned long long)f_old.matched, (unsigned long long)control.blocks);
    // Both passes read the same bytes, so the throughput ratio is the inverse ratio of the times:
    // 2 s of hashing against 1 s of scanning prints 2.00.
    std::printf("  scan %.0f MB/s, sha256 %.0f MB/s, scan/sha256 throughput ratio %.2f\n",
                mb / f_old.scan, mb / f_old.sha, f_old.sha / f_old.scan);
    std::printf("unrelated file (rolling checksum only): matched %llu blocks\n",
                (unsigned long long)f_other.matched);
    std::printf("  scan %.0f MB/s, sha256 %.0f MB/s, scan/sha256 throughput ratio %.2f\n",
                mb / f_other.scan, mb / f_other.sha, f_other.sha / f_other.scan);
    // Linux reports ru_maxrss in KiB, hence the division by 1024. RUSAGE_SELF leaves out the
    // zsyncmake child.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("peak resident memory %ld MiB\n", u.ru_maxrss / 1024);
    rc = 0;
  }
  fs::remove_all(dir, ec);
  return rc;
}
