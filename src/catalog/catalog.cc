#include "catalog/catalog.h"

#include <unistd.h>

#include <string_view>
#include <system_error>
#include <unordered_set>

#include "catalog/session.h"
#include "store/image_meta.h"
#include "store/image_queries.h"
#include "store/local_images.h"
#include "store/state_paths.h"

namespace {

void visit_published_rows(const std::vector<IndexEntry>& images, int images_fd, bool online,
                          const CatalogVisitor& visit) {
  CatalogRow row;
  for (const IndexEntry& entry : images) {
    ImageDirState dir = inspect_image_dir(images_fd, entry.id, true);
    // Offline, only what can be booted without the network is shown.
    if (!dir.installed && !online) continue;
    if (!dir.installed) {
      row.status = RowStatus::not_downloaded;
    } else if (online && !entry.sha256.empty() && entry.sha256 != dir.checksum) {
      row.status = RowStatus::update_available;
    } else {
      row.status = RowStatus::downloaded;
    }
    row.entry = entry;
    row.has_state = dir.has_saved_state;
    row.partial_bytes = dir.partial_size;
    row.has_installed_version = dir.installed && dir.has_meta;
    row.installed_version = std::move(dir.meta.version);
    visit(row);
  }
}

void fill_local_only_row(int images_fd, const std::string& id, bool online, CatalogRow& row) {
  ImageDirState dir = inspect_image_dir(images_fd, id, true);
  ImageMeta& meta = dir.meta;
  row.entry = IndexEntry();
  row.entry.id = id;
  row.entry.channel = std::move(meta.channel);
  if (id == kLegacyId) {
    row.entry.label = "Previously downloaded";
  } else {
    row.entry.label = meta.label.empty() ? id : std::move(meta.label);
  }
  row.has_installed_version = dir.has_meta;
  row.installed_version = meta.version;
  row.entry.version = std::move(meta.version);
  row.entry.url = std::move(meta.url);
  row.entry.sha256 = std::move(dir.checksum);
  row.entry.size = dir.base_size;
  row.status = online ? RowStatus::no_longer_published : RowStatus::downloaded;
  row.has_state = dir.has_saved_state;
  row.partial_bytes = 0;
}

}  // namespace

void visit_local_images(const std::vector<IndexEntry>& images,
                        const std::filesystem::path& state_dir, bool online,
                        const CatalogVisitor& visit) {
  const int images_fd = open_images_dir(state_dir);
  visit_published_rows(images, images_fd, online, visit);

  // Built once so that thousands of local ids do not each scan the whole index.
  std::unordered_set<std::string_view> published;
  published.reserve(images.size());
  for (const IndexEntry& entry : images) published.insert(entry.id);

  CatalogRow row;
  for (const std::string& id : list_local_image_ids(state_dir)) {
    if (published.count(id) != 0) continue;
    fill_local_only_row(images_fd, id, online, row);
    visit(row);
  }
  if (images_fd >= 0) ::close(images_fd);
}

std::vector<CatalogRow> scan_local_images(const std::vector<IndexEntry>& images,
                                          const std::filesystem::path& state_dir, bool online) {
  std::vector<CatalogRow> rows;
  visit_local_images(images, state_dir, online,
                     [&](const CatalogRow& row) { rows.push_back(row); });
  return rows;
}

void visit_catalog(const Session& session, const CatalogVisitor& visit) {
  bool any = false;
  visit_local_images(session.index.images, session.state_dir, session.index_online,
                     [&](const CatalogRow& row) {
                       any = true;
                       visit(row);
                     });
  if (!session.index_online && !any && !session.options.fallback_url.empty()) {
    CatalogRow row;
    row.entry.id = kLegacyId;
    row.entry.label = "Default image";
    row.entry.version = session.options.app_version;
    row.entry.url = session.options.fallback_url;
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
  if (id.empty()) return -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].entry.id == id) return static_cast<int>(i);
  }
  return -1;
}

int find_row(const std::vector<CatalogRow>& rows, const std::string& first,
             const std::string& second, const std::string& third) {
  for (const std::string* candidate : {&first, &second, &third}) {
    const int i = find_row_by_id(rows, *candidate);
    if (i >= 0) return i;
  }
  return rows.empty() ? -1 : 0;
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
