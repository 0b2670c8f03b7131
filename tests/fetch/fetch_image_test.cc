#include "fetch/fetch_image.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "store/image_dir.h"
#include "store/state_paths.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/test_server.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A failed read is not reported here; the caller's comparison with the expected bytes has to catch
// it.
std::string slurp(const fs::path& path) {
  std::string s;
  read_file(path, s);
  return s;
}

// A file inside a directory that takes the place of the temporary file through which
// `target` is written by this process, so that the write fails.
fs::path atomic_write_blocker(const fs::path& target) {
  fs::path tmp = target;
  // The name carries the process id, so the blocker works only for a fetch run by the process that
  // created it. For process 42 and "base.qcow2.sha256" the path is
  // "base.qcow2.sha256.tmp42/blocker".
  tmp += ".tmp" + std::to_string(getpid());
  return tmp / "blocker";
}

// The link itself is examined, not what it points to, so a dangling link still counts as present.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A published image "img" (served as /img with /img.sha256 beside it) and an empty state dir.
class ImageDownload : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so tmp, root and state are ready
  // when make_root runs for the server.
  ImageDownload() : root(tmp.path() / "www"), state(tmp.path() / "state"), server(make_root()) {}

  fs::path make_root() {
    // Writing a file creates the directory, which therefore exists before the server is given its
    // path.
    write_test_file(tmp.path() / "www" / ".keep", "");
    return tmp.path() / "www";
  }

  void SetUp() override { ASSERT_TRUE(server.running()); }

  // The fetch looks for the checksum at the image's URL plus ".sha256", so both files must share
  // the name.
  void publish(const std::string& bytes, const std::string& name = "img") {
    write_test_file(root / name, bytes);
    write_test_file(root / (name + ".sha256"), digest_of(bytes) + "  " + name + "\n");
  }

  // Digest and size describe `bytes`, whatever `path` serves. Tests use that gap to make the
  // server disagree with the index or to route the request through a fault.
  IndexEntry entry_for(const std::string& bytes, const std::string& path = "/img") {
    IndexEntry e;
    e.id = "alpha";
    e.channel = "stable";
    e.label = "Alpha";
    e.version = "1.0";
    e.url = server.url(path);
    e.sha256 = digest_of(bytes);
    e.size = bytes.size();
    return e;
  }

  FetchResult fetch(const IndexEntry& e) { return fetch_image(state, e, progress, http); }

  fs::path dir() const { return image_dir(state, "alpha"); }
  fs::path part() const { return dir() / "base.qcow2.part"; }
  // Holds the digest the partial file is meant to reach. Without a match the partial bytes cannot
  // be resumed.
  fs::path record() const { return dir() / "base.qcow2.part.meta"; }

  std::vector<std::pair<std::string, std::string>> requests() const {
    return server.paths_and_ranges();
  }

  // Image and checksum file together make an installed image; the meta file is not needed for
  // that.
  void install_old(const std::string& bytes) {
    write_test_file(base_image_path(state, "alpha"), bytes);
    write_test_file(checksum_path(state, "alpha"), digest_of(bytes) + "  base.qcow2\n");
  }

  // Must stay the first member: it is built before the paths derived from it and destroyed last,
  // after the server that reads from it.
  ScopedTempDir tmp;
  fs::path root;
  fs::path state;
  TestServer server;
  FetchProgress progress;
  HttpOptions http;
};

using Requests = std::vector<std::pair<std::string, std::string>>;

TEST_F(ImageDownload, FreshInstallWritesImageChecksumAndMeta) {
  std::string bytes = test_bytes(300000, 1);
  publish(bytes);
  FetchResult r = fetch(entry_for(bytes));
  ASSERT_EQ(FetchCode::done, r.code) << r.message;
  EXPECT_EQ("", r.message);
  EXPECT_FALSE(r.saved_state_reset);
  EXPECT_EQ(bytes, slurp(base_image_path(state, "alpha")));
  EXPECT_EQ(digest_of(bytes) + "  base.qcow2\n", slurp(checksum_path(state, "alpha")));
  EXPECT_FALSE(present(part()));
  EXPECT_FALSE(present(record()));
  // The counters end on the verification, which starts them afresh at the file's size.
  EXPECT_EQ(FetchPhase::verifying, progress.phase.load());
  EXPECT_EQ(bytes.size(), progress.downloaded.load());
  EXPECT_EQ(bytes.size(), progress.total.load());

  json meta = json::parse(slurp(meta_path(state, "alpha")), nullptr, false, false);
  ASSERT_TRUE(meta.is_object());
  EXPECT_EQ("alpha", meta["id"]);
  EXPECT_EQ("stable", meta["channel"]);
  EXPECT_EQ("Alpha", meta["label"]);
  EXPECT_EQ("1.0", meta["version"]);
  EXPECT_EQ(server.url("/img"), meta["url"]);
  EXPECT_EQ(bytes.size(), meta["size"].get<uint64_t>());
  // Only the length is checked, because the value depends on the clock.
  EXPECT_EQ(20u, meta["downloaded_at"].get<std::string>().size());

  // The checksum document comes first, since it decides whether the image has to be transferred.
  // The empty strings mean that no range was asked for.
  EXPECT_EQ((Requests{{"/img.sha256", ""}, {"/img", ""}}), requests());
}

TEST_F(ImageDownload, UpToDateImageIsLeftAloneWithOnlyTheChecksumFetched) {
  std::string bytes = test_bytes(1000, 2);
  publish(bytes);
  install_old(bytes);
  // A leftover without a record. It must survive, which shows that the fetch returned before
  // touching partial files.
  write_test_file(part(), "stale");
  FetchResult r = fetch(entry_for(bytes));
  EXPECT_EQ(FetchCode::done, r.code);
  EXPECT_FALSE(r.saved_state_reset);
  EXPECT_EQ("stale", slurp(part()));
  EXPECT_EQ((Requests{{"/img.sha256", ""}}), requests());
}

// One case per failure the download can report; each checks the message and what stays on disk.
TEST_F(ImageDownload, FailureTable) {
  std::string bytes = test_bytes(5000, 3);
  publish(bytes);
  const std::string sha = digest_of(bytes);
  // "/other" serves different bytes under the checksum document of "img".
  write_test_file(root / "other", test_bytes(5000, 99));
  // The transfer of "/other" therefore succeeds and only the digest check can reject it.
  write_test_file(root / "other.sha256", sha + "\n");
  const fs::path d = dir();
  const fs::path base = base_image_path(state, "alpha");
  auto starts_with = [](const std::string& s, const std::string& prefix) {
    // The strict comparison demands text after the prefix, so a message that lacks its reason
    // fails.
    return s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
  };

  struct Case {
    const char* name;
    // Runs after the state directory was wiped and may change the entry, the disk or the progress
    // object.
    std::function<void(IndexEntry&)> prepare;
    FetchCode code;
    std::function<void(const FetchResult&, const IndexEntry&)> check;
  };
  const Case cases[] = {
      {"invalid id", [](IndexEntry& e) { e.id = "a/b"; }, FetchCode::failed,
       [&](const FetchResult& r, const IndexEntry&) {
         EXPECT_EQ("invalid image id", r.message);
         // The id is checked before anything else: phase and total still hold what the loop set,
         // and the server saw no request.
         EXPECT_EQ(FetchPhase::idle, progress.phase.load());
         EXPECT_EQ(0u, progress.total.load());
         EXPECT_TRUE(requests().empty());
       }},
      {"no usable checksum",
       [&](IndexEntry& e) {
         e.url = server.url("/f/status=404/img");
         // With the index's digest cleared there is nothing to fall back on when the checksum
         // request fails.
         e.sha256.clear();
       },
       FetchCode::network_error,
       [&](const FetchResult& r, const IndexEntry& e) {
         EXPECT_TRUE(starts_with(r.message, "cannot fetch " + e.url + ".sha256: ")) << r.message;
       }},
      {"cancel before starting", [&](IndexEntry&) { progress.cancel = true; }, FetchCode::cancelled,
       [&](const FetchResult& r, const IndexEntry&) {
         EXPECT_EQ("cancelled", r.message);
         // A cancel set beforehand is noticed before the image directory is created.
         EXPECT_FALSE(present(d));
       }},
      {"image directory cannot be created",
       [&](IndexEntry&) { write_test_file(state / "images", "x"); }, FetchCode::failed,
       [&](const FetchResult& r, const IndexEntry&) {
         // A regular file stands where the parent directory belongs, so the creation fails. The
         // reason after the prefix comes from the system and is not compared.
         EXPECT_TRUE(starts_with(r.message, "cannot create " + d.string() + ": ")) << r.message;
       }},
      {"record cannot be written",
       [&](IndexEntry&) { write_test_file(atomic_write_blocker(d / "base.qcow2.part.meta"), "x"); },
       FetchCode::failed,
       [&](const FetchResult& r, const IndexEntry&) {
         // The blocker's directory already occupies the temporary name, hence EEXIST.
         EXPECT_EQ(
             "cannot write " + (d / "base.qcow2.part.meta").string() + ": " + std::strerror(EEXIST),
             r.message);
       }},
      {"transfer failed before a byte",
       [&](IndexEntry& e) { e.url = server.url("/f/status=500/img"); }, FetchCode::network_error,
       [&](const FetchResult& r, const IndexEntry&) {
         EXPECT_TRUE(starts_with(r.message, "download failed: ")) << r.message;
         // No byte arrived, so not even an empty image directory is left behind.
         EXPECT_FALSE(present(d));
       }},
      {"transfer cut after some bytes",
       [&](IndexEntry& e) { e.url = server.url("/f/drop=1000/img"); }, FetchCode::network_error,
       [&](const FetchResult& r, const IndexEntry&) {
         EXPECT_TRUE(starts_with(r.message, "download failed: ")) << r.message;
         // The record and the first 1000 bytes stay together, which is what a later run needs in
         // order to resume.
         EXPECT_EQ(sha + "\n", slurp(record()));
         EXPECT_EQ(bytes.substr(0, 1000), slurp(part()));
       }},
      {"digest differs", [&](IndexEntry& e) { e.url = server.url("/other"); },
       FetchCode::checksum_mismatch,
       [&](const FetchResult& r, const IndexEntry&) {
         EXPECT_EQ("checksum mismatch for the downloaded image: expected " + sha + ", got " +
                       digest_of(slurp(root / "other")),
                   r.message);
         // Keeping bytes with a wrong digest would make the next run find a complete partial file
         // and fail again. The directory goes too, as nothing else is in it.
         EXPECT_FALSE(present(part()));
         EXPECT_FALSE(present(record()));
         EXPECT_FALSE(present(d));
       }},
      {"saved state cannot be deleted",
       [&](IndexEntry&) {
         install_old("old");
         // A directory with a file in it stands in for the overlay disk, so deleting it as a plain
         // file fails.
         write_test_file(d / "disk.qcow2" / "blocker", "x");
       },
       FetchCode::failed,
       [&](const FetchResult& r, const IndexEntry&) {
         // Found only once the new bytes are in place: the old image cannot be kept, and the
         // new one is not committed beside saved state made on the old one.
         EXPECT_TRUE(starts_with(r.message, "cannot delete " + (d / "disk.qcow2").string() + ": "))
             << r.message;
         EXPECT_NE(std::string::npos, r.message.find("fetch it again")) << r.message;
         // The new bytes already sit under the final name here, so it is the incomplete install
         // state that makes a later run fetch again.
         EXPECT_EQ(bytes, slurp(base));
         EXPECT_FALSE(ImageDir(state, "alpha").inspect().install_complete());
       }},
      {"rename fails", [&](IndexEntry&) { write_test_file(base / "blocker", "x"); },
       FetchCode::failed,
       [&](const FetchResult& r, const IndexEntry&) {
         // A non-empty directory holds the image's final name and a file cannot be renamed over
         // it. The verified partial file and its record stay for another attempt.
         EXPECT_TRUE(starts_with(r.message, "cannot install the image: ")) << r.message;
         EXPECT_EQ(bytes, slurp(part()));
         EXPECT_EQ(sha + "\n", slurp(record()));
       }},
      {"checksum file cannot be written",
       [&](IndexEntry&) { write_test_file(atomic_write_blocker(d / "base.qcow2.sha256"), "x"); },
       FetchCode::failed,
       [&](const FetchResult& r, const IndexEntry&) {
         // Found before anything is renamed: the partial file stays for the next attempt.
         EXPECT_EQ(
             "cannot write " + (d / "base.qcow2.sha256").string() + ": " + std::strerror(EEXIST),
             r.message);
         EXPECT_EQ(bytes, slurp(part()));
         EXPECT_FALSE(present(base));
         EXPECT_EQ("", ImageDir(state, "alpha").inspect().checksum);
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each case starts from an empty state directory, so an obstacle left by one case cannot reach
    // the next.
    fs::remove_all(state, ec);
    server.clear_requests();
    // The cancel case leaves this flag set, and every later case would end as cancelled.
    progress.cancel = false;
    progress.phase = FetchPhase::idle;
    progress.total = 0;
    IndexEntry e = entry_for(bytes);
    // Must follow the wipe and the resets above, or they would undo the obstacle or the cancel it
    // sets up.
    c.prepare(e);
    FetchResult r = fetch(e);
    EXPECT_EQ(c.code, r.code) << r.message;
    // Holds even for the case in which deleting the saved state was tried and failed.
    EXPECT_FALSE(r.saved_state_reset);
    c.check(r, e);
  }
}

TEST_F(ImageDownload, UnreadablePartialFileFailsWithCannotRead) {
  std::string bytes = test_bytes(5000, 4);
  publish(bytes);
  // The partial file is complete, so no transfer is needed and reading it for the digest is the
  // step that fails.
  write_test_file(part(), bytes);
  write_test_file(record(), digest_of(bytes) + "\n");
  fs::permissions(part(), fs::perms::none);
  // Returns a bool instead of asserting, because a failed assertion inside the forked child would
  // not reach the parent's test result.
  auto check = [&] {
    FetchResult r = fetch(entry_for(bytes));
    return r.code == FetchCode::failed && r.message == "cannot read " + part().string();
  };
  if (geteuid() != 0) {
    EXPECT_TRUE(check());
  } else {
    // Root reads files whatever their mode, so the run happens in a child without privileges;
    // nothing on this path needs to write.
    for (const fs::path& p : {tmp.path(), state, images_dir(state), dir()})
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group goes first: once the user id is given up, the process may no longer change its
      // group.
      bool ok = setgid(65534) == 0 && setuid(65534) == 0 && check();
      // Leaves without running destructors or exit handlers, so the child does not delete the
      // temporary directory the parent still uses.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // A child killed by a signal has no exit status, so both conditions are needed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A read error says nothing about the content, so both files are kept, unlike after a checksum
  // mismatch.
  EXPECT_EQ(bytes.size(), fs::file_size(part()));
  EXPECT_TRUE(present(record()));
}

TEST_F(ImageDownload, ResumesAMatchingPartialWithARangeRequest) {
  std::string bytes = test_bytes(400000, 5);
  publish(bytes);
  write_test_file(part(), bytes.substr(0, 150000));
  write_test_file(record(), digest_of(bytes) + "\n");
  FetchResult r = fetch(entry_for(bytes));
  ASSERT_EQ(FetchCode::done, r.code) << r.message;
  EXPECT_EQ(bytes, slurp(base_image_path(state, "alpha")));
  // The range starts at the partial file's size: bytes 0 to 149999 are on disk, so 150000 is the
  // first one missing.
  EXPECT_EQ((Requests{{"/img.sha256", ""}, {"/img", "bytes=150000-"}}), requests());
}

TEST_F(ImageDownload, StaleRecordStartsAfresh) {
  std::string bytes = test_bytes(200000, 6);
  publish(bytes);
  // These bytes do not belong to the image. Had the fetch appended to them, the digest check would
  // have failed.
  write_test_file(part(), test_bytes(100000, 7));
  write_test_file(record(), digest_of("something else") + "\n");
  FetchResult r = fetch(entry_for(bytes));
  ASSERT_EQ(FetchCode::done, r.code) << r.message;
  EXPECT_EQ(bytes, slurp(base_image_path(state, "alpha")));
  // The empty range shows that the old partial file was dropped, not continued.
  EXPECT_EQ((Requests{{"/img.sha256", ""}, {"/img", ""}}), requests());
}

TEST_F(ImageDownload, CompletePartialIsVerifiedWithoutTransfer) {
  std::string bytes = test_bytes(200000, 8);
  publish(bytes);
  write_test_file(part(), bytes);
  write_test_file(record(), digest_of(bytes) + "\n");
  FetchResult r = fetch(entry_for(bytes));
  ASSERT_EQ(FetchCode::done, r.code) << r.message;
  EXPECT_EQ(bytes, slurp(base_image_path(state, "alpha")));
  // The partial file's size equals the entry's, so the image itself is not requested at all.
  EXPECT_EQ((Requests{{"/img.sha256", ""}}), requests());
}

TEST_F(ImageDownload, IgnoredRangeRestartsFromTheBeginning) {
  std::string bytes = test_bytes(300000, 9);
  publish(bytes);
  write_test_file(part(), bytes.substr(0, 100000));
  write_test_file(record(), digest_of(bytes) + "\n");
  FetchResult r = fetch(entry_for(bytes, "/f/norange/img"));
  ASSERT_EQ(FetchCode::done, r.code) << r.message;
  EXPECT_EQ(bytes, slurp(base_image_path(state, "alpha")));
  Requests seen = requests();
  // The checksum, the attempt to resume at 100000, and a plain request. When the range is not
  // honoured, the body starts at byte 0 and must not be appended to the partial file.
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ("bytes=100000-", seen[1].second);
  EXPECT_EQ("", seen[2].second);
}

TEST_F(ImageDownload, RangeNotSatisfiableOnResumeGoesToVerification) {
  std::string bytes = test_bytes(100000, 10);
  publish(bytes);
  write_test_file(part(), bytes);
  write_test_file(record(), digest_of(bytes) + "\n");
  IndexEntry e = entry_for(bytes);
  e.size = 0;  // unknown size: the partial file cannot prove itself complete
  FetchResult r = fetch(e);
  ASSERT_EQ(FetchCode::done, r.code) << r.message;
  EXPECT_EQ(bytes, slurp(base_image_path(state, "alpha")));
  // Asking for bytes from 100000 of a 100000-byte file cannot be satisfied. The fetch takes that
  // as a sign of completeness and lets the digest decide, without a second image request.
  EXPECT_EQ((Requests{{"/img.sha256", ""}, {"/img", "bytes=100000-"}}), requests());
}

TEST_F(ImageDownload, ChecksumMismatchDeletesBothFilesAndNextRunStartsFromZero) {
  std::string bytes = test_bytes(100000, 11);
  std::string wrong = test_bytes(100000, 12);
  // The served bytes have the expected length but another digest, so no size check can catch them
  // first.
  write_test_file(root / "img", wrong);
  write_test_file(root / "img.sha256", digest_of(bytes) + "\n");
  FetchResult r = fetch(entry_for(bytes));
  EXPECT_EQ(FetchCode::checksum_mismatch, r.code);
  EXPECT_EQ("checksum mismatch for the downloaded image: expected " + digest_of(bytes) + ", got " +
                digest_of(wrong),
            r.message);
  EXPECT_FALSE(present(part()));
  EXPECT_FALSE(present(record()));
  EXPECT_FALSE(ImageDir(state, "alpha").inspect().installed);

  publish(bytes);
  server.clear_requests();
  r = fetch(entry_for(bytes));
  ASSERT_EQ(FetchCode::done, r.code) << r.message;
  // No range in the second run: nothing of the rejected bytes was reused.
  EXPECT_EQ((Requests{{"/img.sha256", ""}, {"/img", ""}}), requests());
}

// The need is what is still missing plus the margin; a resumed partial file (sparse here, so
// that its size shows in the message) counts as already on disk.
TEST_F(ImageDownload, NotEnoughSpaceNamesNeededAndFreeBytes) {
  std::string bytes = test_bytes(1000, 13);
  publish(bytes);
  const uint64_t size = uint64_t{1} << 60;
  const uint64_t cases[] = {0, uint64_t{1} << 40};
  for (uint64_t on_disk : cases) {
    SCOPED_TRACE(on_disk);
    std::error_code ec;
    fs::remove_all(state, ec);
    server.clear_requests();
    if (on_disk != 0) {
      write_test_file(part(), "");
      fs::resize_file(part(), on_disk, ec);
      if (ec) {
        ADD_FAILURE() << "cannot make a sparse file: " << ec.message();
        continue;
      }
      write_test_file(record(), digest_of(bytes) + "\n");
    }
    IndexEntry e = entry_for(bytes);
    e.size = size;
    auto free_now = [&] {
      struct statvfs v;
      fs::create_directories(dir());
      statvfs(dir().c_str(), &v);
      return format_size(static_cast<uint64_t>(v.f_bavail) * v.f_frsize);
    };
    std::string before = free_now();
    FetchResult r = fetch(e);
    std::string after = free_now();
    EXPECT_EQ(FetchCode::no_space, r.code);
    std::string head =
        "not enough disk space: needs " + format_size(size - on_disk) + " plus a 64 MiB margin, ";
    std::string tail = " free in " + state.string();
    EXPECT_TRUE(r.message == head + before + tail || r.message == head + after + tail) << r.message;
    EXPECT_EQ(digest_of(bytes) + "\n", slurp(record()));
    EXPECT_EQ(on_disk, ImageDir(state, "alpha").inspect().partial_size);
    EXPECT_EQ((Requests{{"/img.sha256", ""}}), requests());
  }
}

// Either the overlay disk or the boot-loader environment is saved state; "image-id" alone is not.
TEST_F(ImageDownload, ReplacingAnImageResetsItsSavedState) {
  const struct {
    std::vector<const char*> files;
    bool reset;
  } cases[] = {
      {{"disk.qcow2", "uboot-env.img", "image-id"}, true},
      {{"disk.qcow2"}, true},
      {{"uboot-env.img"}, true},
      {{"image-id"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.size() == 0 ? "none" : c.files[0]);
    std::error_code ec;
    fs::remove_all(state, ec);
    // An installed image with another digest is what makes this fetch a replacement; without it
    // saved state would be left alone.
    install_old("old image");
    write_test_file(meta_path(state, "alpha"), "{}");
    for (const char* name : c.files) write_test_file(dir() / name, name);
    std::string bytes = test_bytes(50000, 14);
    publish(bytes);
    FetchResult r = fetch(entry_for(bytes));
    ASSERT_EQ(FetchCode::done, r.code) << r.message;
    // "image-id" is deleted below as well, but its removal alone is not reported as a reset.
    EXPECT_EQ(c.reset, r.saved_state_reset);
    EXPECT_FALSE(present(dir() / "disk.qcow2"));
    EXPECT_FALSE(present(dir() / "uboot-env.img"));
    EXPECT_FALSE(present(dir() / "image-id"));
    EXPECT_EQ(bytes, slurp(base_image_path(state, "alpha")));
    EXPECT_EQ(digest_of(bytes), ImageDir(state, "alpha").inspect().checksum);
  }
}

TEST_F(ImageDownload, FirstInstallKeepsAStraySavedState) {
  std::string bytes = test_bytes(20000, 15);
  publish(bytes);
  // There is no base image beside it, so nothing is being replaced and the file is neither deleted
  // nor reported.
  write_test_file(dir() / "disk.qcow2", "stray");
  FetchResult r = fetch(entry_for(bytes));
  ASSERT_EQ(FetchCode::done, r.code) << r.message;
  EXPECT_FALSE(r.saved_state_reset);
  EXPECT_EQ("stray", slurp(dir() / "disk.qcow2"));
}

// The index's size describes another file: the download is neither cut at it nor refused for
// want of the space it would need.
TEST_F(ImageDownload, ChecksumDocumentThatDisagreesWinsAndDropsSizeAndVersion) {
  std::string bytes = test_bytes(80000, 16);
  publish(bytes);
  const uint64_t sizes[] = {10, uint64_t{1} << 60};
  for (uint64_t size : sizes) {
    SCOPED_TRACE(size);
    std::error_code ec;
    fs::remove_all(state, ec);
    // The entry carries the digest of ten unrelated bytes, while the checksum document names the
    // published image.
    IndexEntry e = entry_for(test_bytes(10, 17));
    e.size = size;
    FetchResult r = fetch(e);
    ASSERT_EQ(FetchCode::done, r.code) << r.message;
    EXPECT_EQ(bytes, slurp(base_image_path(state, "alpha")));
    EXPECT_EQ(digest_of(bytes), ImageDir(state, "alpha").inspect().checksum);
    json meta = json::parse(slurp(meta_path(state, "alpha")), nullptr, false, false);
    // The version belonged to the file the index described, so it is emptied, and the size is that
    // of the bytes actually received.
    EXPECT_EQ("", meta["version"]);
    EXPECT_EQ(bytes.size(), meta["size"].get<uint64_t>());
  }
}

TEST_F(ImageDownload, UnusableChecksumDocuments) {
  std::string bytes = test_bytes(30000, 18);
  const std::string sha = digest_of(bytes);
  write_test_file(root / "img", bytes);
  const struct {
    const char* name;
    std::string document;
    const char* path;
  } cases[] = {
      {"not hex", sha.substr(0, 63) + "g  img\n", "/img"},
      {"short", sha.substr(0, 63) + "  img\n", "/img"},
      {"empty", "", "/img"},
      {"binary", std::string("\x00\xff\x01", 3) + test_bytes(200, 19), "/img"},
      {"huge", sha + "\n", "/f/endless/img"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_test_file(root / "img.sha256", c.document);
    std::error_code ec;
    fs::remove_all(state, ec);

    // Without a usable digest in the index there is nothing to verify against.
    IndexEntry e = entry_for(bytes, c.path);
    e.sha256.clear();
    FetchResult r = fetch(e);
    EXPECT_EQ(FetchCode::network_error, r.code);
    std::string prefix = "cannot fetch " + e.url + ".sha256: ";
    if (std::string(c.name) == "huge") {
      EXPECT_EQ(0u, r.message.find(prefix)) << r.message;
      EXPECT_GT(r.message.size(), prefix.size());
    } else {
      EXPECT_EQ(prefix, r.message);
    }
    EXPECT_FALSE(present(dir()));

    // With one, the index's digest is used; an endless image is cut at the expected size.
    r = fetch(entry_for(bytes, c.path));
    if (std::string(c.name) == "huge") {
      EXPECT_EQ(FetchCode::network_error, r.code);
      EXPECT_EQ(0u, r.message.find("download failed: ")) << r.message;
      EXPECT_LE(fs::file_size(part(), ec), bytes.size());
    } else {
      EXPECT_EQ(FetchCode::done, r.code) << r.message;
      EXPECT_EQ(sha, ImageDir(state, "alpha").inspect().checksum);
    }
  }
}

// As hashing tools of several platforms print it: the same digest, kept in lower case.
TEST_F(ImageDownload, AnUpperCaseChecksumDocumentIsTheSameDigest) {
  std::string bytes = test_bytes(30000, 21);
  const std::string sha = digest_of(bytes);
  write_test_file(root / "img", bytes);
  std::string upper = sha;
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  write_test_file(root / "img.sha256", upper + " *img\r\n");
  IndexEntry e = entry_for(bytes, "/img");
  e.sha256.clear();
  FetchResult r = fetch(e);
  EXPECT_EQ(FetchCode::done, r.code) << r.message;
  EXPECT_EQ(sha, ImageDir(state, "alpha").inspect().checksum);
  EXPECT_EQ(sha + "  base.qcow2\n", slurp(ImageDir(state, "alpha").checksum));
}

TEST_F(ImageDownload, ServerSendingMoreThanTheSizeFailsTheTransfer) {
  std::string bytes = test_bytes(40000, 20);
  publish(bytes);
  // The entry's size is 40000, and that is the limit the received bytes are held to.
  FetchResult r = fetch(entry_for(bytes, "/f/nolength,extra=100000/img"));
  EXPECT_EQ(FetchCode::network_error, r.code);
  EXPECT_EQ(0u, r.message.find("download failed: ")) << r.message;
  std::error_code ec;
  // The cut happens while receiving: the surplus never reaches the partial file.
  EXPECT_LE(fs::file_size(part(), ec), bytes.size());
  EXPECT_FALSE(ImageDir(state, "alpha").inspect().installed);
}

TEST_F(ImageDownload, CancelWhileVerifyingKeepsBothFiles) {
  // 8 MiB makes the verification last long enough for the watcher to have a chance.
  std::string bytes = test_bytes(8 << 20, 21);
  publish(bytes);
  // A complete partial file skips the transfer, so the run goes straight to the phase the watcher
  // waits for.
  write_test_file(part(), bytes);
  write_test_file(record(), digest_of(bytes) + "\n");
  // Hashing is fast, so the watcher may lose the race; a finished run is undone and retried.
  FetchResult r;
  for (int attempt = 0; attempt < 5; ++attempt) {
    progress.cancel = false;
    // Left at verifying by an earlier attempt, the phase would make the watcher cancel at once,
    // before the new verification.
    progress.phase = FetchPhase::idle;
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
      // Spins without sleeping, because the phase may last only milliseconds. `stop` ends the loop
      // if the fetch returns before the phase was seen.
      while (!stop.load() && progress.phase.load() != FetchPhase::verifying) {
      }
      progress.cancel = true;
    });
    r = fetch(entry_for(bytes));
    stop = true;
    watcher.join();
    if (r.code != FetchCode::done) break;
    std::error_code ec;
    // Puts the image back as a complete partial file. The checksum file has to go and the record
    // has to return, or the next attempt would not reach the verification in the same way.
    fs::rename(base_image_path(state, "alpha"), part(), ec);
    fs::remove(checksum_path(state, "alpha"), ec);
    write_test_file(record(), digest_of(bytes) + "\n");
  }
  ASSERT_EQ(FetchCode::cancelled, r.code) << r.message;
  EXPECT_EQ("cancelled", r.message);
  EXPECT_EQ(bytes.size(), fs::file_size(part()));
  EXPECT_EQ(digest_of(bytes) + "\n", slurp(record()));
  EXPECT_FALSE(ImageDir(state, "alpha").inspect().installed);

  // The watcher sets the flag on every attempt, so it must be cleared before the fetch that is
  // meant to succeed.
  progress.cancel = false;
  server.clear_requests();
  r = fetch(entry_for(bytes));
  ASSERT_EQ(FetchCode::done, r.code) << r.message;
  // The kept partial file only needs verifying, so the cancelled run cost no second transfer.
  EXPECT_EQ((Requests{{"/img.sha256", ""}}), requests());
}

TEST_F(ImageDownload, WaitsForAnotherLauncherAndFindsTheImageInstalled) {
  std::string bytes = test_bytes(10000, 22);
  publish(bytes);
  fs::create_directories(dir());
  int fd = open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A flock lock belongs to the open file description, so this one blocks the fetch although both
  // run in the same process.
  ASSERT_EQ(0, flock(fd, LOCK_EX));

  std::atomic<bool> finished{false};
  FetchResult r;
  std::thread worker([&] {
    r = fetch(entry_for(bytes));
    finished = true;
  });
  // EXPECT and not ASSERT: an early return would destroy a thread that was not joined, which ends
  // the whole program.
  EXPECT_TRUE(wait_until([&] { return progress.waiting_for_lock.load(); }));
  EXPECT_FALSE(finished.load());
  // The other launcher finishes its install, then lets go.
  install_old(bytes);
  // Closing the only descriptor of this description releases the lock and lets the worker go on.
  close(fd);
  worker.join();
  EXPECT_EQ(FetchCode::done, r.code) << r.message;
  // The installed image is looked at again once the lock is held. A check made only before the
  // wait would have led to a needless download.
  EXPECT_EQ((Requests{{"/img.sha256", ""}}), requests());
}

TEST_F(ImageDownload, CancelWhileWaitingForTheLock) {
  std::string bytes = test_bytes(10000, 23);
  publish(bytes);
  fs::create_directories(dir());
  int fd = open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, flock(fd, LOCK_EX));
  FetchResult r;
  std::thread worker([&] { r = fetch(entry_for(bytes)); });
  EXPECT_TRUE(wait_until([&] { return progress.waiting_for_lock.load(); }));
  // The lock is still held here, so the worker can return only by noticing the cancel.
  progress.cancel = true;
  worker.join();
  // Comes after the join; released earlier, the lock might be taken by the worker instead.
  close(fd);
  EXPECT_EQ(FetchCode::cancelled, r.code);
  EXPECT_EQ("cancelled", r.message);
  // The record is written only under the lock, which this fetch never got.
  EXPECT_FALSE(present(record()));
}

}  // namespace

namespace {

// Each request of `got` after the first resumes exactly where the one before it ended.
std::vector<std::string> ranges_of(const Requests& got, const std::string& path) {
  std::vector<std::string> ranges;
  for (const auto& [p, range] : got) {
    // Leaves out the checksum request. A request without a range is kept as an empty string, so
    // the size of the result is the number of attempts.
    if (p == path) ranges.push_back(range);
  }
  return ranges;
}

}  // namespace

TEST_F(ImageDownload, DroppedTransfersResumeFromWhatWasWrittenAndHashed) {
  std::string bytes = test_bytes(2500000, 20);
  publish(bytes);
  http.retries = 3;
  // Retries follow at once, so the test does not sit through the waits.
  http.retry_first_wait_ms = 0;
  const std::string path = "/f/drop=1000000,times=2/img";
  FetchResult r = fetch(entry_for(bytes, path));
  ASSERT_EQ(FetchCode::done, r.code) << r.message;
  std::string installed;
  ASSERT_TRUE(read_file(base_image_path(state, "alpha"), installed, bytes.size()));
  // Compared through a bool so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(bytes == installed);
  // Two transfers break off after 1000000 bytes each and the third brings the last 500000. The
  // digest covers all three parts, so a gap or an overlap would have failed the fetch.
  EXPECT_EQ((std::vector<std::string>{"", "bytes=1000000-", "bytes=2000000-"}),
            ranges_of(requests(), path));
  // Attempts are counted from 1 and include the first: three of the four allowed (one plus three
  // retries) were used.
  EXPECT_EQ(3, progress.retry_attempt.load());
  EXPECT_EQ(4, progress.retry_attempts.load());
  EXPECT_EQ(static_cast<int32_t>(TransferFailure::reset), progress.retry_failure.load());
}

TEST_F(ImageDownload, RetriesEndAtTheirCountWithThePartialFileKept) {
  std::string bytes = test_bytes(500000, 21);
  publish(bytes);
  http.retries = 2;
  http.retry_first_wait_ms = 0;
  const std::string path = "/f/drop=100000/img";
  FetchResult r = fetch(entry_for(bytes, path));
  EXPECT_EQ(FetchCode::network_error, r.code);
  const std::string tail = " (after 3 attempts)";
  // min keeps the start position from wrapping below zero when the message is shorter than the
  // tail.
  EXPECT_EQ(tail, r.message.substr(r.message.size() - std::min(r.message.size(), tail.size())));
  EXPECT_EQ((std::vector<std::string>{"", "bytes=100000-", "bytes=200000-"}),
            ranges_of(requests(), path));
  // Three attempts of 100000 bytes each add up, and giving up does not discard them.
  EXPECT_TRUE(slurp(part()) == bytes.substr(0, 300000));
}

TEST_F(ImageDownload, ACancelDuringTheWaitEndsTheFetch) {
  std::string bytes = test_bytes(1000, 22);
  publish(bytes);
  http.retries = 3;
  // The server asks for a wait of 600 seconds, far longer than the test should take, so only the
  // cancel can end it early.
  const std::string path = "/f/status=503,retry-after=600/img";
  std::thread canceller([&] {
    while (progress.retry_attempt.load() == 0) std::this_thread::yield();
    // A nonzero attempt number shows that the first request has failed and a retry is pending.
    progress.cancel = true;
  });
  FetchResult r = fetch(entry_for(bytes, path));
  canceller.join();
  EXPECT_EQ(FetchCode::cancelled, r.code);
  // The cancel cut the wait short, and the pending retry was never sent.
  EXPECT_EQ(1u, ranges_of(requests(), path).size());
}
