/*
 * Tests build_catalog, which merges a session's index with the image directories on disk into a
 * list of rows, and the helpers that pick a row, remember the pick and name a status. The catalog
 * tests share one pattern: a temporary state directory, install and write_test_file to lay out
 * images, session_with to put an index straight into a Session, then checks on the rows. Published
 * rows come in index order with local-only ones after them by id; whether the session is online
 * decides which appear and with what status.
 */
#include "catalog/catalog.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/session.h"
#include "store/image_meta.h"
#include "store/state_paths.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

const std::string kDigest(64, 'a');
const std::string kOtherDigest(64, 'b');

// `checksum_file` null: no checksum file at all.
void install(const fs::path& state, const std::string& id, const char* checksum_file,
             const std::string& image = "qcow2 bytes") {
  write_test_file(base_image_path(state, id), image);
  // Without this file, or with one that names no digest, the image is on disk but its install is
  // incomplete.
  if (checksum_file) write_test_file(checksum_path(state, id), checksum_file);
}

// Size 42 differs from the 11 bytes install writes by default, so a test can tell a published
// entry from one read off the disk.
IndexEntry published(const std::string& id, const std::string& sha256 = "") {
  return IndexEntry{id, "stable", "Label " + id, "1.0", "http://h/" + id, sha256, 42};
}

Session session_with(const fs::path& state, std::vector<IndexEntry> images, bool online,
                     const std::string& fallback_url = "") {
  Session session(state, "", HttpOptions());
  session.fallback_url = fallback_url;
  session.app_version = "3.2.1";
  session.index.images = std::move(images);
  session.index_online = online;
  return session;
}

// 0 if stat fails. A file replaced by rename gets another inode, which is how the RememberChoice
// test notices a rewrite with the same content.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> ids_of(const std::vector<CatalogRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.entry.id);
  return ids;
}

std::vector<RowStatus> statuses_of(const std::vector<CatalogRow>& rows) {
  std::vector<RowStatus> statuses;
  for (const auto& r : rows) statuses.push_back(r.status);
  return statuses;
}

TEST(Catalog, InstalledPublishedStatus) {
  // These strings are named because the table keeps their c_str() pointers; as temporaries they
  // would be gone before the loop runs.
  const std::string checksum_line = kDigest + "  base.qcow2\n";
  const std::string crlf_padded = "\r\n  " + kDigest + "\r\n";
  const std::string shorter = kDigest.substr(1) + "  base.qcow2\n";
  const std::string other_line = kOtherDigest + "  base.qcow2\n";
  const struct {
    const char* name;
    std::string sha256;
    const char* checksum_file;
    // The status expected online. The first token of the checksum file is compared with the
    // published digest; with none published there is nothing to compare, and a digest on disk is
    // enough for downloaded.
    RowStatus online_status;
  } cases[] = {
      {"same digest", kDigest, checksum_line.c_str(), RowStatus::downloaded},
      {"same first token", kDigest, crlf_padded.c_str(), RowStatus::downloaded},
      {"different digest", kDigest, other_line.c_str(), RowStatus::update_available},
      // Cut short before its checksum file landed, or a file that names no digest: not an
      // image to boot, online or not.
      {"digest one byte short", kDigest, shorter.c_str(), RowStatus::not_downloaded},
      {"blank checksum file", kDigest, " \n", RowStatus::not_downloaded},
      {"no checksum file", kDigest, nullptr, RowStatus::not_downloaded},
      {"unpublished digest", "", other_line.c_str(), RowStatus::downloaded},
      {"unpublished digest, no file", "", nullptr, RowStatus::not_downloaded},
  };
  for (const auto& c : cases) {
    for (const bool online : {true, false}) {
      ScopedTempDir state;
      install(state.path(), "a", c.checksum_file);
      const auto rows =
          build_catalog(session_with(state.path(), {published("a", c.sha256)}, online));
      ASSERT_EQ(1u, rows.size()) << c.name;
      const bool committed = c.online_status != RowStatus::not_downloaded;
      // Offline, a committed image shows as downloaded, so "different digest" is update_available
      // online and downloaded offline. An image without a usable checksum file stays
      // not_downloaded in both, yet still has its row.
      EXPECT_EQ(online || !committed ? c.online_status : RowStatus::downloaded, rows[0].status)
          << c.name << (online ? " online" : " offline");
      EXPECT_EQ("Label a", rows[0].entry.label);
      EXPECT_EQ(c.sha256, rows[0].entry.sha256) << "a published row keeps the published entry";
      EXPECT_EQ(42u, rows[0].entry.size);
      // Complete only with a digest in the checksum file, whatever the index says.
      EXPECT_EQ(committed, rows[0].install_complete) << c.name;
    }
  }
}

TEST(Catalog, OfflineShowsOnlyInstalledPublishedImages) {
  ScopedTempDir state;
  install(state.path(), "a", kDigest.c_str());
  // A directory without a regular base.qcow2 is not an installed image.
  fs::create_directories(base_image_path(state.path(), "c"));
  // The order b, c, a is neither sorted nor grouped by status, so the online result shows that
  // published rows keep the index order.
  const std::vector<IndexEntry> index = {published("b"), published("c"), published("a")};

  // b has no directory, and c has a directory where its image file should be, so only a remains.
  const auto offline = build_catalog(session_with(state.path(), index, false));
  EXPECT_EQ((std::vector<std::string>{"a"}), ids_of(offline));
  EXPECT_EQ((std::vector<RowStatus>{RowStatus::downloaded}), statuses_of(offline));

  const auto online = build_catalog(session_with(state.path(), index, true));
  EXPECT_EQ((std::vector<std::string>{"b", "c", "a"}), ids_of(online));
  EXPECT_EQ((std::vector<RowStatus>{RowStatus::not_downloaded, RowStatus::not_downloaded,
                                    RowStatus::downloaded}),
            statuses_of(online));
}

TEST(Catalog, SavedStateAndPartialDownloads) {
  ScopedTempDir state;
  const fs::path s = state.path();
  install(s, "disk", nullptr);
  // Files beside the image are not all saved state: disk.qcow2 and uboot-env.img set has_state
  // even when empty, image-id does not.
  write_test_file(image_dir(s, "disk") / "disk.qcow2", "");
  install(s, "env", nullptr);
  write_test_file(image_dir(s, "env") / "uboot-env.img", "");
  install(s, "marker", nullptr);
  write_test_file(image_dir(s, "marker") / "image-id", "marker\n");
  write_test_file(image_dir(s, "partial") / "base.qcow2.part", std::string(1000, 'p'));
  // gone is neither published nor installed; a partial download alone gives no row, so the check
  // below expects four ids.
  write_test_file(image_dir(s, "gone") / "base.qcow2.part", std::string(10, 'p'));

  const auto rows = build_catalog(session_with(
      s, {published("disk"), published("env"), published("marker"), published("partial")}, true));
  ASSERT_EQ((std::vector<std::string>{"disk", "env", "marker", "partial"}), ids_of(rows));
  EXPECT_TRUE(rows[0].has_state);
  EXPECT_TRUE(rows[1].has_state);
  EXPECT_FALSE(rows[2].has_state);
  EXPECT_FALSE(rows[3].has_state);
  EXPECT_EQ(RowStatus::not_downloaded, rows[3].status);
  EXPECT_EQ(1000u, rows[3].partial_bytes);
  EXPECT_EQ(0u, rows[0].partial_bytes);
}

TEST(Catalog, LocalOnlyRowsFollowPublishedRowsInByteOrder) {
  ScopedTempDir state;
  const fs::path s = state.path();
  // Installed out of order and with one capital: byte order puts Alpha before legacy because A
  // (65) is less than l (108).
  for (const char* id : {"zeta", "pub", "old", "legacy", "Alpha"}) install(s, id, kDigest.c_str());
  const std::vector<IndexEntry> index = {published("pub2"), published("pub")};

  const auto online = build_catalog(session_with(s, index, true));
  EXPECT_EQ((std::vector<std::string>{"pub2", "pub", "Alpha", "legacy", "old", "zeta"}),
            ids_of(online));
  EXPECT_EQ(
      (std::vector<RowStatus>{RowStatus::not_downloaded, RowStatus::downloaded,
                              RowStatus::no_longer_published, RowStatus::no_longer_published,
                              RowStatus::no_longer_published, RowStatus::no_longer_published}),
      statuses_of(online));

  // Offline, pub2 drops out because it is not installed, and local-only images read downloaded;
  // the same images are no_longer_published only when the index is online.
  const auto offline = build_catalog(session_with(s, index, false));
  EXPECT_EQ((std::vector<std::string>{"pub", "Alpha", "legacy", "old", "zeta"}), ids_of(offline));
  for (const auto& row : offline) EXPECT_EQ(RowStatus::downloaded, row.status) << row.entry.id;

  // A session whose index was never loaded lists what is on disk.
  const auto unloaded = build_catalog(session_with(s, {}, false, "http://h/fallback"));
  // pub now sorts among the local-only rows, as no index entry claims it. The fallback URL adds no
  // row because images are installed.
  EXPECT_EQ((std::vector<std::string>{"Alpha", "legacy", "old", "pub", "zeta"}), ids_of(unloaded));
}

TEST(Catalog, LocalOnlyEntryComesFromTheImageDirectory) {
  ScopedTempDir state;
  const fs::path s = state.path();
  // The id legacy gets a fixed label in place of "Named", while channel, version and URL still
  // come from the meta file. The size is 7, the length of the image file, not the 5 in the meta
  // file.
  install(s, "legacy", (kDigest + "  base.qcow2\n").c_str(), "1234567");
  write_image_meta_file(meta_path(s, "legacy"),
                        ImageMeta{"legacy", "beta", "Named", "0.9", "http://h/l", "", 5});
  // The leading newline and the trailing x show that the digest is the first token of the file.
  // The size must be the 300 bytes on disk, not 999999.
  install(s, "kept", ("\n" + kOtherDigest + " x\n").c_str(), std::string(300, 'k'));
  write_image_meta_file(meta_path(s, "kept"),
                        ImageMeta{"kept", "beta", "Kept Label", "2.0", "http://h/k", "", 999999});
  install(s, "bare", nullptr, "");
  // An empty label in the meta file falls back to the id, while the channel is still used.
  install(s, "nolabel", nullptr);
  write_image_meta_file(meta_path(s, "nolabel"), ImageMeta{"nolabel", "dev", "", "", "", "", 0});
  install(s, "badmeta", nullptr);
  // Text after the JSON object makes the whole meta file unusable: the row gets its id as the
  // label, not x.
  write_test_file(meta_path(s, "badmeta"), "{\"label\": \"x\"} trailing");
  // A local-only row reports 0 partial bytes even with a partial file beside its image.
  write_test_file(image_dir(s, "kept") / "base.qcow2.part", "partial");
  write_test_file(image_dir(s, "bare") / "disk.qcow2", "");

  const auto rows = build_catalog(session_with(s, {}, true));
  ASSERT_EQ((std::vector<std::string>{"badmeta", "bare", "kept", "legacy", "nolabel"}),
            ids_of(rows));
  const struct {
    const char* label;
    const char* channel;
    const char* version;
    const char* url;
    std::string sha256;
    uint64_t size;
    bool has_state;
  } expected[] = {
      {"badmeta", "", "", "", "", 11, false},
      {"bare", "", "", "", "", 0, true},
      {"Kept Label", "beta", "2.0", "http://h/k", kOtherDigest, 300, false},
      {"Previously downloaded", "beta", "0.9", "http://h/l", kDigest, 7, false},
      {"nolabel", "dev", "", "", "", 11, false},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const CatalogRow& row = rows[i];
    const auto& e = expected[i];
    EXPECT_EQ(e.label, row.entry.label) << row.entry.id;
    EXPECT_EQ(e.channel, row.entry.channel) << row.entry.id;
    EXPECT_EQ(e.version, row.entry.version) << row.entry.id;
    EXPECT_EQ(e.url, row.entry.url) << row.entry.id;
    EXPECT_EQ(e.sha256, row.entry.sha256) << row.entry.id;
    EXPECT_EQ(e.size, row.entry.size) << row.entry.id;
    EXPECT_EQ(e.has_state, row.has_state) << row.entry.id;
    EXPECT_EQ(0u, row.partial_bytes) << row.entry.id;
  }
}

TEST(Catalog, FallbackRowOnlyInAnEmptyOfflineCatalog) {
  const struct {
    const char* name;
    bool online;
    const char* fallback_url;
    bool installed;
    bool published;
    // The fallback row needs three things at once: an offline session, a fallback URL and no other
    // row. A published image that is not installed gives no row offline, so it does not prevent
    // the fallback.
    std::vector<std::string> ids;
  } cases[] = {
      {"offline, nothing", false, "http://h/fallback.qcow2", false, false, {"legacy"}},
      {"offline, published only", false, "http://h/fallback.qcow2", false, true, {"legacy"}},
      {"offline, no fallback url", false, "", false, false, {}},
      {"offline, image installed", false, "http://h/fallback.qcow2", true, false, {"mine"}},
      {"online, empty index", true, "http://h/fallback.qcow2", false, false, {}},
  };
  for (const auto& c : cases) {
    ScopedTempDir state;
    if (c.installed) install(state.path(), "mine", nullptr);
    std::vector<IndexEntry> index;
    if (c.published) index.push_back(published("pub"));
    const auto rows = build_catalog(session_with(state.path(), index, c.online, c.fallback_url));
    ASSERT_EQ(c.ids, ids_of(rows)) << c.name;
    if (c.ids != std::vector<std::string>{"legacy"}) continue;
    const CatalogRow& row = rows[0];
    EXPECT_EQ("", row.entry.channel);
    EXPECT_EQ("Default image", row.entry.label);
    EXPECT_EQ("3.2.1", row.entry.version);
    EXPECT_EQ(c.fallback_url, row.entry.url);
    EXPECT_EQ("", row.entry.sha256);
    EXPECT_EQ(0u, row.entry.size);
    EXPECT_EQ(RowStatus::not_downloaded, row.status);
    EXPECT_FALSE(row.has_state);
    EXPECT_EQ(0u, row.partial_bytes);
  }
}

TEST(FindRow, CandidatesBeforeRows) {
  std::vector<CatalogRow> abc(3);
  abc[0].entry.id = "a";
  abc[1].entry.id = "b";
  abc[2].entry.id = "c";
  // The first row keeps an empty id. An empty candidate is skipped, not matched to it: "", "", "b"
  // gives 1.
  std::vector<CatalogRow> with_empty_id(2);
  with_empty_id[1].entry.id = "b";
  const struct {
    const std::vector<CatalogRow>* rows;
    const char* first;
    const char* second;
    const char* third;
    // Candidates are tried in order and the first one found wins, whatever its place in the rows:
    // "c", "a", "b" gives 2, not 0. If none is found the result is 0, the first row; without rows
    // it is -1.
    int position;
  } cases[] = {
      {&abc, "", "c", "a", 2},         {&abc, "x", "y", "z", 0}, {&abc, "c", "a", "b", 2},
      {&abc, "x", "", "b", 1},         {&abc, "A", "", "", 0},   {&with_empty_id, "", "", "b", 1},
      {&with_empty_id, "", "", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.position, find_row(*c.rows, c.first, c.second, c.third))
        << c.first << "," << c.second << "," << c.third;
  }
  EXPECT_EQ(-1, find_row({}, "a", "b", "c"));
  EXPECT_EQ(-1, find_row({}, "", "", ""));
}

// The settings file is written as the user left it: null means there is none.
TEST(PreferredRow, LastChoiceThenDefaultIdThenLatestReleaseThenFirstRow) {
  const struct {
    const char* settings;
    const char* default_id;
    const char* latest;
    std::vector<std::string> ids;
    // In the first case last_id=c wins over default a and latest b, giving 2. An id that matches
    // no row is passed over, and matching is case-sensitive, so last_id=B falls through to 0.
    int position;
  } cases[] = {
      {"last_id=c\n", "a", "b", {"a", "b", "c"}, 2},
      {"last_id=gone\n", "b", "c", {"a", "b", "c"}, 1},
      {nullptr, "", "c", {"a", "b", "c"}, 2},
      {"ssh_port=22\n", "x", "b", {"a", "b", "c"}, 1},
      {"last_id=x\n", "y", "z", {"a", "b", "c"}, 0},
      {nullptr, "", "", {"a", "b", "c"}, 0},
      {"last_id=B\n", "", "", {"a", "b", "c"}, 0},
      {"last_id=a\n", "a", "a", {}, -1},
  };
  for (const auto& c : cases) {
    ScopedTempDir tmp;
    if (c.settings) write_test_file(tmp.path() / "settings", c.settings);
    Session session = session_with(tmp.path(), {}, true);
    session.default_id = c.default_id;
    session.index.latest_release = c.latest;
    std::vector<CatalogRow> rows(c.ids.size());
    for (size_t i = 0; i < rows.size(); ++i) rows[i].entry.id = c.ids[i];
    EXPECT_EQ(c.position, preferred_row(session, rows))
        << (c.settings ? c.settings : "no settings") << c.default_id << "," << c.latest;
  }
}

TEST(RememberChoice, KeepsTheOtherFieldAndWritesOnlyAChange) {
  ScopedTempDir tmp;
  const fs::path settings = tmp.path() / "settings";
  remember_choice(tmp.path(), "a");
  EXPECT_EQ("last_id=a\n", read_test_file(settings));
  remember_choice(tmp.path(), "b", "2200");
  EXPECT_EQ("last_id=b\nssh_port=2200\n", read_test_file(settings));
  // Leaving out the port keeps the saved one instead of clearing it, so 2200 survives the change
  // of id.
  remember_choice(tmp.path(), "c");
  EXPECT_EQ("last_id=c\nssh_port=2200\n", read_test_file(settings));
  // A choice that changes nothing leaves the file alone: a rewrite would rename a new one in.
  const ino_t before = inode_of(settings);
  remember_choice(tmp.path(), "c", "2200");
  remember_choice(tmp.path(), "c");
  EXPECT_EQ(before, inode_of(settings));
  EXPECT_EQ("last_id=c\nssh_port=2200\n", read_test_file(settings));
}

TEST(StatusText, KnownValuesAndOthers) {
  const struct {
    // Plain integers pin the numeric values of RowStatus, so reordering its members fails here. A
    // value outside the four gives an empty string, not null.
    int value;
    const char* text;
  } cases[] = {{0, "Not downloaded"},
               {1, "Downloaded"},
               {2, "Update available"},
               {3, "No longer published"},
               {4, ""},
               {7, ""},
               {-1, ""}};
  for (const auto& c : cases) {
    EXPECT_STREQ(c.text, status_text(static_cast<RowStatus>(c.value))) << c.value;
  }
}

}  // namespace

// Several inspection batches, with directories that hold no image between installed ones: each
// row must still get its own directory's state.
TEST(Catalog, LongCatalogKeepsEachRowsOwnState) {
  // Just over the scan's window of 4,096 directories ahead of the reader, in ids and in
  // directories on disk, so that the window wraps and every thread of the pool takes chunks.
  constexpr int kPublished = 3000;  // a directory for two in three of them
  constexpr int kLocal = 2500;      // each with its directory
  ScopedTempDir tmp;
  const fs::path state = tmp.path() / "state";
  std::vector<IndexEntry> images;
  for (int i = 0; i < kPublished; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "p%05d", i);
    images.push_back(published(id, kDigest));
    // For i = 6 there is an image with the other digest and a partial file of 7 bytes:
    // update_available with partial_bytes 7. For i = 9 there is only a partial file of 3 bytes:
    // not_downloaded.
    if (i % 2 == 0) install(state, id, (i % 4 == 0 ? kDigest : kOtherDigest).c_str());
    if (i % 3 == 0) write_test_file(partial_path(state, id), std::string(i % 7 + 1, 'x'));
  }
  for (int i = 0; i < kLocal; ++i) {
    char id[16];
    // Five padded digits make byte order equal to numeric order, which the position checks below
    // rely on.
    std::snprintf(id, sizeof id, "q%05d", i);
    if (i % 5 != 0)
      install(state, id, kDigest.c_str(), std::string(i % 9 + 1, 'y'));
    else
      write_test_file(partial_path(state, id), "only a partial download");
  }
  const std::vector<CatalogRow> rows = build_catalog(session_with(state, std::move(images), true));
  // 3000 published rows plus 2000 local ones, as one local id in five has no image and gives no
  // row. Asserted first because the loops index rows by position.
  ASSERT_EQ(size_t{kPublished} + kLocal * 4 / 5, rows.size());
  for (int i = 0; i < kPublished; ++i) {
    const CatalogRow& r = rows[i];
    const RowStatus want = i % 2 != 0   ? RowStatus::not_downloaded
                           : i % 4 == 0 ? RowStatus::downloaded
                                        : RowStatus::update_available;
    EXPECT_EQ(want, r.status) << r.entry.id;
    EXPECT_EQ(i % 3 == 0 ? uint64_t(i % 7 + 1) : 0u, r.partial_bytes) << r.entry.id;
  }
  for (int n = 0, i = 0; i < kLocal; ++i) {
    if (i % 5 == 0) continue;
    // n counts rows while i counts ids: i = 1 is rows[3000] and i = 6 is rows[3004], as 0 and 5
    // have no row. Sizes repeat only after 9 ids, so a row given its neighbour's state fails here.
    const CatalogRow& r = rows[kPublished + n++];
    char id[16];
    std::snprintf(id, sizeof id, "q%05d", i);
    EXPECT_EQ(id, r.entry.id);
    EXPECT_EQ(uint64_t(i % 9 + 1), r.entry.size) << id;
    EXPECT_EQ(RowStatus::no_longer_published, r.status) << id;
  }
}
