/*
 * Merges the index with the image directories on disk into catalog rows, published entries first
 * and local-only images after them, and picks the row to preselect. One scan inspects the
 * directories in the order of a list of ids, and both passes take its results in that same order,
 * so the takes must match the list one for one. Rows go to a visitor as they are made;
 * `build_catalog` collects them, and the lookups work on that collection.
 */
#include "catalog/catalog.h"

#include "catalog/index_trust.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "catalog/id_set.h"
#include "catalog/session.h"
#include "store/image_dir.h"
#include "store/image_dir_scan.h"
#include "store/settings.h"
#include "store/state_paths.h"

namespace {

// Spends `dir`, whose version is moved out. The caller reuses `row` for entry after entry, so each
// field has to be assigned here, or a value of the previous image would show through.
void fill_published_row(const IndexEntry& entry, ImageDirState& dir, bool online, CatalogRow& row) {
  // An install cut short before its checksum file landed is not downloaded: fetch redoes it.
  if (!dir.install_complete()) {
    row.status = RowStatus::not_downloaded;
  } else if (online && !entry.sha256.empty() && entry.sha256 != dir.checksum) {
    // The checksum decides, not the version text. Offline, or when the entry has no checksum, an
    // installed image counts as current.
    row.status = RowStatus::update_available;
  } else {
    row.status = RowStatus::downloaded;
  }
  row.entry = entry;
  row.has_state = dir.has_saved_state;
  row.partial_bytes = dir.partial_size;
  row.install_complete = dir.install_complete();
  row.has_installed_version = dir.install_complete() && dir.has_meta;
  row.installed_version = std::move(dir.meta.version);
  row.fetched_bytes = row.has_installed_version ? dir.meta.fetched_bytes : 0;
  row.last_used = dir.last_used;
}

// Names without a directory are not inspected at all: nothing of theirs is on disk.
void visit_published_rows(const std::vector<IndexEntry>& images, const IdSet& on_disk,
                          ImageDirScan& scan, bool online, const CatalogVisitor& visit) {
  CatalogRow row;
  for (const IndexEntry& entry : images) {
    ImageDirState absent;
    // Takes a result exactly when `visit_local_images` listed this id, and before the offline
    // check below can skip the row. Skipping the take as well would give each later row the state
    // of another image.
    ImageDirState& dir = contains_id(on_disk, entry.id) ? next_image_dir_state(scan) : absent;
    // Offline, only what can be booted without the network is shown.
    if (!dir.installed && !online) continue;
    fill_published_row(entry, dir, online, row);
    visit(row);
  }
}

// Builds the entry from what the directory itself records, since the index has none. Like its
// published counterpart it moves strings out of `dir` and sets every field of the reused row.
void fill_local_only_row(const std::string& id, ImageDirState& dir, bool online, CatalogRow& row) {
  ImageMeta& meta = dir.meta;
  const bool complete = dir.install_complete();
  row.entry = IndexEntry();
  row.entry.id = id;
  row.install_complete = complete;
  row.entry.channel = std::move(meta.channel);
  if (id == kLegacyId) {
    row.entry.label = "Previously downloaded";
  } else {
    row.entry.label = meta.label.empty() ? id : std::move(meta.label);
  }
  row.has_installed_version = complete && dir.has_meta;
  // Copied, not moved, because `row.entry.version` takes the same string two lines below.
  row.installed_version = meta.version;
  row.fetched_bytes = meta.fetched_bytes;
  row.entry.version = std::move(meta.version);
  row.entry.url = std::move(meta.url);
  row.entry.sha256 = std::move(dir.checksum);
  row.entry.size = dir.base_size;
  // Offline there is no telling whether an image was withdrawn, so it shows as downloaded.
  row.status = online ? RowStatus::no_longer_published : RowStatus::downloaded;
  // Listed, so that it can be removed, but never as an image to boot.
  if (!complete) row.status = RowStatus::not_downloaded;
  row.has_state = dir.has_saved_state;
  row.partial_bytes = 0;
  row.last_used = dir.last_used;
}

}  // namespace

void visit_local_images(const std::vector<IndexEntry>& images,
                        const std::filesystem::path& state_dir, bool online,
                        const CatalogVisitor& visit) {
  const int images_fd = open_images_dir(state_dir);
  // One listing serves both passes; whether a directory holds an image is learnt by inspecting it.
  const std::vector<std::string> names = list_image_dir_names(state_dir);
  // Both sets hold views into `names` and `images`, so neither vector may change while they are in
  // use.
  IdSet on_disk;
  reserve_ids(on_disk, names.size());
  for (const std::string& name : names) insert_id(on_disk, name);
  // Built once so that thousands of local ids do not each scan the whole index.
  IdSet published;
  reserve_ids(published, images.size());
  for (const IndexEntry& entry : images) {
    // An empty view marks a free slot in the set, so an empty id cannot be stored.
    if (!entry.id.empty()) insert_id(published, entry.id);
  }

  // One scan, one pool of threads, for the published directories and then the others.
  std::vector<const std::string*> ids;
  for (const IndexEntry& entry : images) {
    // An id that the index lists twice is pushed twice, and the published pass also takes two
    // results for it, so the order holds.
    if (contains_id(on_disk, entry.id)) ids.push_back(&entry.id);
  }
  // Marks where the local-only ids begin. With a, b and c published and b and x on disk, `ids` is
  // b, x and this is 1.
  const size_t published_on_disk = ids.size();
  for (const std::string& name : names) {
    if (!contains_id(published, name)) ids.push_back(&name);
  }
  {
    // This scope ends the scan before `images_fd` is closed below.
    ImageDirScan scan;
    // A published row shows the version "meta.json" records only for a committed install.
    start_image_dir_scan(scan, images_fd, ids, ImageDirMeta::when_complete, published_on_disk,
                         ImageDirMeta::when_installed);
    visit_published_rows(images, on_disk, scan, online, visit);
    CatalogRow row;
    for (size_t i = published_on_disk; i < ids.size(); ++i) {
      // Taken before the check, so that a directory without an image still uses up its result.
      ImageDirState& dir = next_image_dir_state(scan);
      if (!dir.installed) continue;
      fill_local_only_row(*ids[i], dir, online, row);
      visit(row);
    }
  }
  if (images_fd >= 0) ::close(images_fd);
}

void visit_catalog(const Session& session, const CatalogVisitor& visit) {
  bool any = false;
  visit_local_images(session.index.images, session.state_dir, session.index_online,
                     [&](const CatalogRow& row) {
                       any = true;
                       visit(row);
                     });
  // The fallback stands in only when offline with nothing to show: a single local row is enough to
  // suppress it.
  if (!session.index_online && !any && !session.fallback_url.empty()) {
    CatalogRow row;
    row.entry.id = kLegacyId;
    row.entry.label = "Default image";
    row.entry.version = session.app_version;
    row.entry.url = session.fallback_url;
    row.status = RowStatus::not_downloaded;
    visit(row);
  }
}

std::vector<CatalogRow> build_catalog(const Session& session) {
  std::vector<CatalogRow> rows;
  visit_catalog(session, [&](const CatalogRow& row) { rows.push_back(row); });
  return rows;
}

int find_row_by_id(const std::vector<CatalogRow>& rows, const std::string& id) {
  // Without this, an unset candidate would match a row whose own id is empty.
  if (id.empty()) return -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].entry.id == id) return static_cast<int>(i);
  }
  return -1;
}

int find_row(const std::vector<CatalogRow>& rows, const std::string& first,
             const std::string& second, const std::string& third) {
  // Priority goes by candidate, not by row position: a match for `first` in row 5 beats one for
  // `second` in row 0.
  for (const std::string* candidate : {&first, &second, &third}) {
    const int i = find_row_by_id(rows, *candidate);
    if (i >= 0) return i;
  }
  return rows.empty() ? -1 : 0;
}

int preferred_row(const Session& session, const std::vector<CatalogRow>& rows) {
  const LauncherSettings settings = read_settings(session.state_dir);
  return find_row(rows, settings.last_id, session.default_id, session.index.latest_release);
}

void remember_choice(const std::filesystem::path& state_dir, const std::string& id,
                     const std::string& ssh_port) {
  // Reads the stored settings first, so that saving keeps the fields not changed here.
  LauncherSettings settings = read_settings(state_dir);
  // An empty port means "leave as is": it neither counts as a change nor clears the stored one.
  if (settings.last_id == id && (ssh_port.empty() || settings.ssh_port == ssh_port)) return;
  settings.last_id = id;
  if (!ssh_port.empty()) settings.ssh_port = ssh_port;
  save_settings(state_dir, settings);
}

const char* status_text(RowStatus status) {
  switch (status) {
    case RowStatus::not_downloaded:
      return "Not downloaded";
    case RowStatus::downloaded:
      return "Downloaded";
    case RowStatus::update_available:
      return "Update available";
    case RowStatus::no_longer_published:
      return "No longer published";
  }
  return "";
}

std::string download_refusal(const Session& session) {
  if (session.index_expired_on.empty()) return std::string();
  return expired_index_message(session.index_expired_on) + "; not downloading from it";
}
