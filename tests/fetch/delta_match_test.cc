#include "fetch/delta_match.h"
#include "fetch/delta_assemble.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>

#include "fetch/zsync_test_files.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kCluster = 64 << 10;
// 64 clusters.
constexpr size_t kTargetSize = 4u << 20;

// Owns the descriptor and closes it at the end of the scope; fd is -1 if open failed. A copy would
// close the same descriptor twice, which is why run_delta keeps these behind unique_ptr.
struct Fd {
  int fd = -1;
  explicit Fd(const fs::path& path, int flags = O_RDONLY) : fd(open(path.c_str(), flags, 0600)) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// `bytes` with the clusters in `changed` replaced by other bytes.
std::string with_changed_clusters(std::string bytes, std::initializer_list<size_t> changed) {
  // The replacement has the same length, so all other clusters keep their offsets.
  for (size_t k : changed) bytes.replace(k * kCluster, kCluster, test_bytes(kCluster, 1000 + k));
  return bytes;
}

uint64_t total_length(const std::vector<ByteRange>& ranges) {
  uint64_t n = 0;
  for (const ByteRange& r : ranges) n += r.length;
  return n;
}

// Fills the ranges from `target` as a download would.
void fetch_ranges(const fs::path& file, const std::string& target,
                  const std::vector<ByteRange>& ranges) {
  // Opened without O_TRUNC or O_CREAT: the file must exist, and the blocks already copied into it
  // must survive.
  Fd out(file, O_WRONLY);
  ASSERT_GE(out.fd, 0);
  for (const ByteRange& r : ranges) {
    // Checked before the write, which would otherwise read past the end of target.
    ASSERT_LE(r.offset + r.length, target.size());
    ASSERT_EQ(ssize_t(r.length),
              pwrite(out.fd, target.data() + r.offset, r.length, off_t(r.offset)));
  }
}

// Writes the blocks `plan` takes from the seeds into `target` as the delta update does, and
// sets `missing` to the ranges still to fetch. A seed that is the target file itself counts
// only where a block already sits at its own place; a longer target is cut to the length.
bool write_matched(const ZsyncControl& control, const DeltaPlan& plan,
                   const std::vector<int>& seed_fds, int target_fd, uint64_t gap,
                   std::vector<ByteRange>& missing, std::string& error) {
  struct stat target {};
  if (fstat(target_fd, &target) != 0) return false;
  std::vector<bool> is_target;
  for (int fd : seed_fds) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    is_target.push_back(st.st_dev == target.st_dev && st.st_ino == target.st_ino);
  }
  missing = delta_ranges_to_fetch(control, plan, is_target, gap);
  PartialFile file;
  file.fd = dup(target_fd);
  std::atomic<uint64_t> copied{0};
  std::atomic<bool> stop{false};
  int write_errno = 0;
  if (!copy_seed_blocks(control, plan, seed_fds, is_target, file, copied, stop, stop, error,
                        write_errno))
    return false;
  return uint64_t(target.st_size) <= control.length ||
         ftruncate(target_fd, off_t(control.length)) == 0;
}

struct Delta {
  ZsyncControl control;
  DeltaPlan plan;
  std::vector<ByteRange> missing;
};

// Publishes `target`, scans `seeds` and writes the matched blocks into `out`.
void run_delta(const ScopedTempDir& dir, const std::string& target,
               const std::vector<fs::path>& seeds, const fs::path& out, Delta& d,
               unsigned block_size = 0) {
  write_test_file(dir.path() / "published.img", target);
  const std::string text =
      make_zsync_control(dir.path() / "published.img", "http://x/i", block_size);
  ASSERT_FALSE(text.empty());
  std::string error;
  ASSERT_TRUE(parse_zsync_control(text, d.control, error)) << error;
  std::vector<std::unique_ptr<Fd>> opened;
  std::vector<int> fds;
  for (const fs::path& seed : seeds) {
    opened.push_back(std::make_unique<Fd>(seed));
    ASSERT_GE(opened.back()->fd, 0) << seed;
    fds.push_back(opened.back()->fd);
  }
  ASSERT_TRUE(plan_delta(d.control, fds, d.plan, error)) << error;
  Fd target_fd(out, O_RDWR | O_CREAT);
  ASSERT_GE(target_fd.fd, 0);
  ASSERT_TRUE(write_matched(d.control, d.plan, fds, target_fd.fd, 0, d.missing, error)) << error;
}

constexpr size_t kSliceBlock = 4096;

std::string bytes_at(const std::string& s, uint64_t offset, size_t n) {
  std::string out = offset < s.size() ? s.substr(offset, n) : std::string();
  out.resize(n, '\0');  // past the end a seed reads zeros, as the scan pads it
  return out;
}

// A seed of 96 MiB cut into slices finds every block a scan in one piece finds, and each
// source it names holds the block's bytes.
TEST(DeltaSlices, FindWhatOneScanFinds) {
  if (!zsyncmake_available()) GTEST_SKIP() << "zsyncmake is not installed";
  ScopedTempDir dir;
  const std::string target = test_bytes(96u << 20, 7);
  // The seed: shifted by 1000 bytes after 40 MiB, so that runs cross the slices unaligned,
  // with a few changed stretches.
  std::string seed = target.substr(0, 40u << 20) + test_bytes(1000, 8) + target.substr(40u << 20);
  for (size_t at : {size_t(3) << 20, size_t(47) << 20, size_t(64) << 20, size_t(90) << 20})
    seed.replace(at, 3 * kSliceBlock, test_bytes(3 * kSliceBlock, at));
  write_test_file(dir.path() / "target", target);
  write_test_file(dir.path() / "seed", seed);
  ZsyncControl control;
  std::string error;
  ASSERT_TRUE(parse_zsync_control(make_zsync_control(dir.path() / "target", "t", kSliceBlock),
                                  control, error))
      << error;
  const int fd = open((dir.path() / "seed").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  DeltaPlan whole, sliced;
  ASSERT_TRUE(plan_delta(control, {fd}, whole, error)) << error;
  ASSERT_TRUE(plan_delta_in_slices(control, {fd}, sliced, error, 3)) << error;
  close(fd);

  EXPECT_EQ(whole.matched_blocks, sliced.matched_blocks);
  EXPECT_GT(sliced.matched_blocks, control.blocks * 9 / 10);
  uint64_t counted = 0;
  for (uint64_t id = 0; id < control.blocks; ++id) {
    EXPECT_EQ(whole.source[id] == kDeltaMissing, sliced.source[id] == kDeltaMissing) << id;
    if (sliced.source[id] == kDeltaMissing) continue;
    ++counted;
    ASSERT_EQ(0u, delta_seed_of(sliced.source[id]));
    ASSERT_EQ(bytes_at(target, id * kSliceBlock, kSliceBlock),
              bytes_at(seed, delta_offset_of(sliced.source[id]), kSliceBlock))
        << id;
  }
  EXPECT_EQ(counted, sliced.matched_blocks);
}

}  // namespace

TEST(DeltaMatch, UpdateFetchesOnlyTheChangedClusters) {
  if (!zsyncmake_available()) GTEST_SKIP() << "zsyncmake is not installed";
  const struct {
    const char* name;
    unsigned block_size;
  } cases[] = {{"zsyncmake's choice", 0}, {"4 KiB blocks", 4096}, {"64 KiB blocks", 65536}};
  for (const auto& c : cases) {
    ScopedTempDir dir;
    const std::string target = test_bytes(kTargetSize, 1);
    // 3 of 64 clusters (5%) differ in the old image.
    write_test_file(dir.path() / "old.img", with_changed_clusters(target, {3, 30, 63}));
    Delta d;
    run_delta(dir, target, {dir.path() / "old.img"}, dir.path() / "new.part", d, c.block_size);
    if (HasFatalFailure()) return;
    EXPECT_EQ(d.missing, delta_ranges_to_fetch(d.control, d.plan, {false}, 0)) << c.name;
    const uint64_t missing = total_length(d.missing);
    EXPECT_GE(missing, 3 * kCluster) << c.name;
    EXPECT_LE(missing, 3 * kCluster + 6 * d.control.block_size) << c.name;
    fetch_ranges(dir.path() / "new.part", target, d.missing);
    EXPECT_TRUE(read_test_file(dir.path() / "new.part") == target) << c.name;
  }
}

TEST(DeltaMatch, FindsBlocksMovedByAnInsertion) {
  if (!zsyncmake_available()) GTEST_SKIP() << "zsyncmake is not installed";
  ScopedTempDir dir;
  const std::string target = test_bytes(kTargetSize + 1234, 2);  // a short last block
  // The old image has 777 extra bytes at 1 MiB and lacks 5000 bytes at 3 MiB.
  std::string old = target;
  // The later position is edited first; inserting at 1 MiB beforehand would move the hole away
  // from the target's 3 MiB.
  old.erase(3u << 20, 5000);
  old.insert(1u << 20, test_bytes(777, 3));
  write_test_file(dir.path() / "old.img", old);
  Delta d;
  run_delta(dir, target, {dir.path() / "old.img"}, dir.path() / "new.part", d);
  if (HasFatalFailure()) return;
  const uint64_t missing = total_length(d.missing);
  // The 5000 erased bytes must be fetched. The inserted bytes cost no data, only the blocks they
  // break, so six blocks cover both places.
  EXPECT_LE(missing, 5000 + 6 * d.control.block_size);
  EXPECT_GE(missing, 5000u);
  fetch_ranges(dir.path() / "new.part", target, d.missing);
  EXPECT_TRUE(read_test_file(dir.path() / "new.part") == target);
}

TEST(DeltaMatch, LargeBlocksKeepPartOfTheFirstSum) {
  if (!zsyncmake_available()) GTEST_SKIP() << "zsyncmake is not installed";
  ScopedTempDir dir;
  const std::string target = test_bytes(16u << 20, 10);
  std::string old = target;
  // 5 MiB is a block boundary for 1 MiB blocks, so no target block is split, but all later ones
  // lie 1000 bytes off in the seed. At most two of the 16 blocks may be missing.
  old.insert(5u << 20, test_bytes(1000, 11));
  write_test_file(dir.path() / "old.img", old);
  Delta d;
  run_delta(dir, target, {dir.path() / "old.img"}, dir.path() / "new.part", d, 1u << 20);
  if (HasFatalFailure()) return;
  ASSERT_GE(d.control.rsum_bytes, 3u);  // the stored sums include bytes of a
  EXPECT_LE(total_length(d.missing), 2u << 20);
  fetch_ranges(dir.path() / "new.part", target, d.missing);
  EXPECT_TRUE(read_test_file(dir.path() / "new.part") == target);
}

TEST(DeltaMatch, OneSeedBlockFillsEveryEqualTargetBlock) {
  if (!zsyncmake_available()) GTEST_SKIP() << "zsyncmake is not installed";
  ScopedTempDir dir;
  const std::string target =
      test_bytes(1 << 20, 4) + std::string(2 << 20, '\0') + test_bytes(1 << 20, 5);
  // The seed has only 16 KiB of zeros for the 2 MiB in the target, so a found block must be copied
  // to every place that wants it.
  write_test_file(dir.path() / "old.img", test_bytes(1 << 20, 4) + std::string(16384, '\0'));
  Delta d;
  run_delta(dir, target, {dir.path() / "old.img"}, dir.path() / "new.part", d);
  if (HasFatalFailure()) return;
  // The last 1 MiB and the block where zeros meet it are all that is missing.
  EXPECT_LE(total_length(d.missing), (1u << 20) + 2 * d.control.block_size);
  fetch_ranges(dir.path() / "new.part", target, d.missing);
  EXPECT_TRUE(read_test_file(dir.path() / "new.part") == target);
}

TEST(DeltaMatch, ResumesIntoThePartialWithTheOldImageAsSecondSeed) {
  if (!zsyncmake_available()) GTEST_SKIP() << "zsyncmake is not installed";
  ScopedTempDir dir;
  const std::string target = test_bytes(kTargetSize, 6);
  // The partial below covers clusters 0 to 39, so it supplies cluster 2, which the old image has
  // wrong. The old image supplies the rest except 40 and 50.
  write_test_file(dir.path() / "old.img", with_changed_clusters(target, {2, 40, 50}));
  // An earlier run wrote the first 2.5 MiB; the partial is the target file again.
  write_test_file(dir.path() / "new.part", target.substr(0, (5u << 20) / 2));
  Delta d;
  // new.part is both the first seed and the output, as in a resumed download.
  run_delta(dir, target, {dir.path() / "new.part", dir.path() / "old.img"}, dir.path() / "new.part",
            d);
  if (HasFatalFailure()) return;
  const uint64_t missing = total_length(d.missing);
  EXPECT_GE(missing, 2 * kCluster);  // clusters 40 and 50 lie past what was written
  EXPECT_LE(missing, 2 * kCluster + 4 * d.control.block_size);
  fetch_ranges(dir.path() / "new.part", target, d.missing);
  EXPECT_TRUE(read_test_file(dir.path() / "new.part") == target);
}

TEST(DeltaMatch, TargetBytesOutOfPlaceInTheTargetFileAreFetched) {
  if (!zsyncmake_available()) GTEST_SKIP() << "zsyncmake is not installed";
  ScopedTempDir dir;
  const std::string target = test_bytes(1 << 20, 8);
  // Copying inside the file could destroy a later source, so shifted bytes are not reused.
  write_test_file(dir.path() / "new.part", std::string(100, 'x') + target + std::string(5000, 'y'));
  Delta d;
  run_delta(dir, target, {dir.path() / "new.part"}, dir.path() / "new.part", d);
  if (HasFatalFailure()) return;
  // The scan finds every block 100 bytes out of place, yet the write step hands them all back as
  // missing. matched_blocks therefore does not say how much was saved.
  EXPECT_EQ(d.control.blocks, d.plan.matched_blocks);
  EXPECT_EQ(target.size(), total_length(d.missing));
  EXPECT_EQ(target.size(), fs::file_size(dir.path() / "new.part"));  // cut to Length
  fetch_ranges(dir.path() / "new.part", target, d.missing);
  EXPECT_TRUE(read_test_file(dir.path() / "new.part") == target);
}

TEST(DeltaMatch, ASingleBlockImageMatchesAlone) {
  if (!zsyncmake_available()) GTEST_SKIP() << "zsyncmake is not installed";
  ScopedTempDir dir;
  const std::string target = test_bytes(1000, 12);
  // The image starts at byte 3000 of the seed and ends with it.
  write_test_file(dir.path() / "old.img", test_bytes(3000, 13) + target);
  Delta d;
  run_delta(dir, target, {dir.path() / "old.img"}, dir.path() / "new.part", d);
  if (HasFatalFailure()) return;
  // With a single block there is no following block that could be required to match as well.
  EXPECT_EQ(1u, d.control.seq_matches);
  EXPECT_EQ(1u, d.plan.matched_blocks);
  EXPECT_TRUE(d.missing.empty());
  EXPECT_TRUE(read_test_file(dir.path() / "new.part") == target);
}

// Every window of the seed meets the same long chain of blocks that never confirm.
TEST(DeltaMatch, HostileChecksumsCannotMakeTheScanEndless) {
  ScopedTempDir dir;
  ZsyncControl c;
  c.block_size = 512;
  c.seq_matches = 1;
  c.rsum_bytes = 2;
  c.checksum_bytes = 3;
  c.blocks = 200000;
  c.length = c.blocks * c.block_size;
  c.rsums.assign(c.blocks, 0);  // the sums of a window of zeros
  // These never equal the checksum of a zero block, so each candidate is compared and then
  // refused.
  c.checksums.assign(c.blocks * c.checksum_bytes, 0xff);
  // About 67 million window positions, each with 200000 candidates, would take some 10^13
  // comparisons without a limit.
  write_test_file(dir.path() / "zeros.img", std::string(64u << 20, '\0'));
  Fd seed(dir.path() / "zeros.img");
  DeltaPlan plan;
  std::string error;
  // Giving up on a seed is not an error: the call succeeds with no matches and counts the seed in
  // seeds_cut_short.
  ASSERT_TRUE(plan_delta(c, {seed.fd}, plan, error)) << error;
  EXPECT_EQ(0u, plan.matched_blocks);
  EXPECT_EQ(1u, plan.seeds_cut_short);
}

TEST(DeltaMatch, CancelStopsTheScan) {
  if (!zsyncmake_available()) GTEST_SKIP() << "zsyncmake is not installed";
  ScopedTempDir dir;
  const std::string target = test_bytes(1 << 20, 9);
  ZsyncControl c;
  std::string error;
  ASSERT_TRUE(publish_with_control(dir.path() / "published.img", target, c, error)) << error;
  Fd seed(dir.path() / "published.img");
  std::atomic<bool> cancel{true};
  std::atomic<uint64_t> scanned{0};
  DeltaPlan plan;
  plan.matched_blocks = 42;
  EXPECT_FALSE(plan_delta(c, {seed.fd}, plan, error, {&scanned, &cancel}));
  EXPECT_EQ("cancelled", error);
  EXPECT_EQ(42u, plan.matched_blocks);
  cancel = false;
  ASSERT_TRUE(plan_delta(c, {seed.fd}, plan, error, {&scanned, &cancel})) << error;
  EXPECT_EQ(c.blocks, plan.matched_blocks);
  EXPECT_EQ(target.size(), scanned.load());
}
