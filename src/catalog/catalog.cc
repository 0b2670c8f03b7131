#include "catalog/catalog.h"

#include <string_view>
#include <system_error>
#include <unordered_set>

#include "base/files.h"
#include "catalog/session.h"
#include "store/image_meta.h"
#include "store/image_queries.h"
#include "store/local_images.h"
#include "store/state_paths.h"

namespace {

void append_published_rows(const std::vector<IndexEntry>& images,
                           const std::filesystem::path& state_dir, bool online,
                           std::vector<CatalogRow>& rows) {
  for (const IndexEntry& entry : images) {
    const bool installed = image_exists(state_dir, entry.id);
    // Offline, only what can be booted without the network is shown.
    if (!installed && !online) continue;
    CatalogRow row;
    if (!installed) {
      row.status = RowStatus::not_downloaded;
    } else if (online && !entry.sha256.empty() &&
               entry.sha256 != installed_checksum(state_dir, entry.id)) {
      row.status = RowStatus::update_available;
    } else {
      row.status = RowStatus::downloaded;
    }
    row.entry = entry;
    row.has_state = has_saved_state(state_dir, entry.id);
    row.partial_bytes = partial_size(state_dir, entry.id);
    rows.push_back(std::move(row));
  }
}

CatalogRow local_only_row(const std::filesystem::path& state_dir, const std::string& id,
                          bool online) {
  ImageMeta meta;
  read_image_meta(state_dir, id, meta);
  CatalogRow row;
  row.entry.id = id;
  row.entry.channel = meta.channel;
  if (id == kLegacyId) {
    row.entry.label = "Previously downloaded";
  } else {
    row.entry.label = meta.label.empty() ? id : meta.label;
  }
  row.entry.version = meta.version;
  row.entry.url = meta.url;
  row.entry.sha256 = installed_checksum(state_dir, id);
  row.entry.size = file_size_or_zero(base_image_path(state_dir, id));
  row.status = online ? RowStatus::no_longer_published : RowStatus::downloaded;
  row.has_state = has_saved_state(state_dir, id);
  row.partial_bytes = 0;
  return row;
}

}  // namespace

std::vector<CatalogRow> scan_local_images(const std::vector<IndexEntry>& images,
                                          const std::filesystem::path& state_dir, bool online) {
  std::vector<CatalogRow> rows;
  append_published_rows(images, state_dir, online, rows);

  // Built once so that thousands of local ids do not each scan the whole index.
  std::unordered_set<std::string_view> published;
  published.reserve(images.size());
  for (const IndexEntry& entry : images) published.insert(entry.id);

  for (const std::string& id : list_local_image_ids(state_dir)) {
    if (published.count(id) != 0) continue;
    rows.push_back(local_only_row(state_dir, id, online));
  }
  return rows;
}

std::vector<CatalogRow> build_catalog(const Session& session) {
  std::vector<CatalogRow> rows =
      scan_local_images(session.index.images, session.state_dir, session.index_online);
  if (!session.index_online && rows.empty() && !session.options.fallback_url.empty()) {
    CatalogRow row;
    row.entry.id = kLegacyId;
    row.entry.label = "Default image";
    row.entry.version = session.options.app_version;
    row.entry.url = session.options.fallback_url;
    row.status = RowStatus::not_downloaded;
    rows.push_back(std::move(row));
  }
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
