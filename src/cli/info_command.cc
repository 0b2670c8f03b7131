#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/exit_code.h"
#include "base/mirror_rule.h"
#include "base/text.h"
#include "base/utc_time.h"
#include "catalog/catalog.h"
#include "catalog/index_trust.h"
#include "catalog/session.h"
#include "cli/commands.h"
#include "console/console.h"
#include "store/image_dir.h"
#include "store/state_paths.h"

namespace {

using Json = nlohmann::json;

struct SavedFile {
  std::string name;
  uint64_t size = 0;
};

// Everything known of one image: its catalog row, what its directory holds, and the index.
struct ImageInfo {
  CatalogRow row;
  ImageDirState dir;
  std::string path;  // of an installed image, else empty
  std::vector<SavedFile> saved;
  // The entry of the index in use, when it lists the image; not the row's, which for an image
  // only on disk comes from its "meta.json".
  bool published = false;
  IndexEntry published_entry;
  bool index_signed = false;
  bool index_fresh = false;  // fetched in this run, and not past its expiry
  std::string index_expires;
};

std::vector<SavedFile> saved_files(const ImageDir& dir) {
  std::vector<SavedFile> files;
  for (size_t i = 0; i < dir.saved_state.size(); ++i) {
    struct stat st;
    if (::stat(dir.saved_state[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back(SavedFile{kSavedStateNames[i], static_cast<uint64_t>(st.st_size)});
  }
  return files;
}

// The row of `id` in the catalog; an image directory that has no row (a download not yet
// installed, of an image the index no longer lists) still counts when a partial download is
// there. False when `id` names nothing.
bool find_image(const Session& session, const std::string& id, CatalogRow& row) {
  const std::vector<CatalogRow> rows = build_catalog(session);
  const int pos = find_row_by_id(rows, id);
  if (pos >= 0) {
    row = rows[static_cast<size_t>(pos)];
    return true;
  }
  if (!is_valid_image_id(id)) return false;
  const ImageDirState state = ImageDir(session.state_dir, id).inspect(true);
  if (state.partial_size == 0) return false;
  row.entry.id = id;
  row.status = RowStatus::no_longer_published;
  row.partial_bytes = state.partial_size;
  return true;
}

ImageInfo gather(const Session& session, const CatalogRow& row) {
  ImageInfo info;
  info.row = row;
  const ImageDir dir(session.state_dir, row.entry.id);
  info.dir = dir.inspect(true);
  if (row.install_complete) info.path = dir.image.string();
  info.saved = saved_files(dir);
  for (const IndexEntry& e : session.index.images) {
    info.index_signed |= e.from_signed_index;
    if (e.id == row.entry.id && !info.published) {
      info.published = true;
      info.published_entry = e;
    }
  }
  info.index_fresh = session.index_online && session.index_expired_on.empty();
  info.index_expires = session.index.expires;
  return info;
}

Json text_or_null(const std::string& text) { return text.empty() ? Json() : Json(text); }

Json info_json(const ImageInfo& info) {
  const IndexEntry& e = info.row.entry;
  const bool installed = info.row.install_complete;
  Json saved = Json::array();
  for (const SavedFile& f : info.saved) saved.push_back({{"name", f.name}, {"size", f.size}});
  return Json{
      {"channel", text_or_null(e.channel)},
      {"id", e.id},
      {"index_expires", text_or_null(info.index_expires)},
      {"index_fresh", info.index_fresh},
      {"index_signed", info.index_signed},
      {"installed_sha256", installed ? text_or_null(info.dir.checksum) : Json()},
      {"installed_version",
       installed && info.row.has_installed_version ? Json(info.row.installed_version) : Json()},
      {"label", text_or_null(e.label)},
      {"last_used",
       installed && info.row.last_used != 0 ? Json(utc_time_text(info.row.last_used)) : Json()},
      {"partial_size", info.row.partial_bytes},
      {"path", text_or_null(info.path)},
      {"published_sha256", text_or_null(info.published_entry.sha256)},
      {"published_size",
       info.published && info.published_entry.size != 0 ? Json(info.published_entry.size) : Json()},
      {"saved_state", saved},
      {"status", status_text(info.row.status)},
      {"url", text_or_null(without_credentials(e.url))},
      {"version", text_or_null(e.version)},
  };
}

std::string size_text(uint64_t n) { return format_size(n) + " (" + std::to_string(n) + " bytes)"; }

std::string saved_text(const std::vector<SavedFile>& files) {
  std::string text;
  for (const SavedFile& f : files)
    text += (text.empty() ? "" : ", ") + f.name + " (" + format_size(f.size) + ")";
  return text.empty() ? "none" : text;
}

std::string index_text(const ImageInfo& info) {
  std::string text = info.index_signed ? "signed" : "not signed";
  text += info.index_fresh ? ", fetched now" : ", not fetched now";
  if (!info.index_expires.empty()) text += ", expires " + info.index_expires;
  return text;
}

void print_field(const char* name, const std::string& value) {
  std::printf("%-19s %s\n", name, printable_text(value.empty() ? "-" : value).c_str());
}

void print_info(const ImageInfo& info) {
  const IndexEntry& e = info.row.entry;
  const bool installed = info.row.install_complete;
  print_field("Label:", e.label);
  print_field("Id:", e.id);
  print_field("Status:", status_text(info.row.status));
  print_field("Version:", e.version);
  print_field("Channel:", e.channel);
  print_field("URL:", without_credentials(e.url));
  const IndexEntry& published = info.published_entry;
  print_field("Published size:", published.size != 0 ? size_text(published.size) : "");
  print_field("Published SHA-256:", published.sha256);
  print_field("Installed version:", installed ? info.row.installed_version : "");
  print_field("Installed SHA-256:", installed ? info.dir.checksum : "");
  print_field("Path:", info.path);
  print_field("Saved state:", saved_text(info.saved));
  print_field("Partial download:",
              info.row.partial_bytes == 0 ? "none" : size_text(info.row.partial_bytes));
  print_field("Last used:",
              installed && info.row.last_used != 0 ? utc_time_text(info.row.last_used) : "never");
  print_field("Index:", index_text(info));
}

}  // namespace

ExitCode cmd_info(Session& session, const std::vector<std::string>& args) {
  std::string id;
  bool json = false;
  for (const std::string& arg : args) {
    if (arg == "--json") {
      json = true;
    } else if (!arg.empty() && arg[0] != '-' && id.empty()) {
      id = arg;
    } else {
      print_message("info: unknown option " + printable_text(arg));
      return ExitCode::usage;
    }
  }
  if (id.empty()) {
    print_message("info: expected an image id");
    return ExitCode::usage;
  }
  session.refresh_index();
  if (!session.index_online) print_message("cannot fetch the image index: " + session.index_error);
  CatalogRow row;
  if (!find_image(session, id, row)) {
    print_message("no such image: " + printable_text(id));
    return ExitCode::image_unavailable;
  }
  const ImageInfo info = gather(session, row);
  if (json) {
    const std::string text =
        info_json(info).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
  } else {
    print_info(info);
  }
  return ExitCode::ok;
}

const Command kInfoCommand = {
    "info",
    "show everything known of one image",
    "info ID [--json]",
    "Usage: wrenhollow-emulator-launcher [options] info ID [--json]\n"
    "\n"
    "Show everything known of one image: its label, id, status, version, channel\n"
    "and URL; the size and SHA-256 the index publishes; the installed version and\n"
    "SHA-256 and the image's path; its saved state (each file and its size); the\n"
    "bytes of an unfinished download; when it was last used; whether the index\n"
    "is signed, fetched now and when it expires.\n"
    "\n"
    "  ID                  image to describe\n"
    "  --json              print one JSON object instead of the lines\n"
    "\n"
    "Prints on standard output. Exit codes: 0 ok, 2 usage, 3 no such image.\n",
    cmd_info,
};
