#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/index_entry.h"

struct Session;

enum class RowStatus : int32_t {
  not_downloaded = 0,
  downloaded = 1,
  update_available = 2,
  no_longer_published = 3,
};

struct CatalogRow {
  IndexEntry entry;
  RowStatus status = RowStatus::not_downloaded;
  bool has_state = false;
  uint64_t partial_bytes = 0;
  // The image is there with its checksum file, which an install writes last.
  bool install_complete = false;
  // The version "meta.json" records for an installed image; empty when there is none.
  bool has_installed_version = false;
  std::string installed_version;
  // Bytes the installed image's download transferred, as "meta.json" records; 0 when unknown.
  uint64_t fetched_bytes = 0;
  // When fetch or the window last named the installed image, in seconds; 0 when never recorded.
  int64_t last_used = 0;
};

// Called with each row in catalog order; the row is only valid during the call.
using CatalogVisitor = std::function<void(const CatalogRow&)>;

// The catalog one row at a time, so that a long one need not be held whole.
void visit_catalog(const Session& session, const CatalogVisitor& visit);
void visit_local_images(const std::vector<IndexEntry>& images,
                        const std::filesystem::path& state_dir, bool online,
                        const CatalogVisitor& visit);

std::vector<CatalogRow> build_catalog(const Session& session);

// Position of the row of image `id`, or -1 (also for an empty `id`).
int find_row_by_id(const std::vector<CatalogRow>& rows, const std::string& id);

// Position of the first row named by the first non-empty matching candidate; else 0, or -1
// when there are no rows.
int find_row(const std::vector<CatalogRow>& rows, const std::string& first,
             const std::string& second, const std::string& third);

// The row to preselect when the user named none: the image chosen last (read from the settings
// now, so after a refresh that renamed it), then "--default-id", then the index's
// `latest_release`, then the first row. -1 when there are no rows.
int preferred_row(const Session& session, const std::vector<CatalogRow>& rows);

// Remembers `id` as the image chosen last and, when not empty, `ssh_port` as the port chosen
// with it. The settings file is written only when one of them changes; a failure to write is
// ignored, since losing the remembered choice is harmless.
void remember_choice(const std::filesystem::path& state_dir, const std::string& id,
                     const std::string& ssh_port = "");

// Never null; empty for values outside the enumeration.
const char* status_text(RowStatus status);

// Why nothing may be downloaded on the word of the session's index (a signed index past its
// expiry); empty when downloads may go ahead. Images already installed stay usable.
std::string download_refusal(const Session& session);
