/*
 * Prints the image catalog as a table or as a JSON array. cmd_list loads the index, from the cache
 * or the network, and reports what is wrong with it before any row is printed. Both printers then
 * take rows one at a time from visit_catalog: print_table formats each at once, while print_json
 * appends to the buffer of a JsonWriter, which is flushed whenever it has grown large and once
 * more at the end.
 */
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exit_code.h"
#include "base/mirror_rule.h"
#include "base/text.h"
#include "base/utc_time.h"
#include "catalog/catalog.h"
#include "catalog/index_trust.h"
#include "catalog/session.h"
#include "cli/commands.h"
#include "cli/json_output.h"
#include "console/console.h"
#include "store/state_paths.h"

namespace {

void print_table_line(const std::string& id, const std::string& status, const std::string& version,
                      const std::string& size) {
  // The widths pad but do not cut: an id of 25 characters is printed whole and shifts the rest of
  // its line. Texts that can come from the index go through printable_text so they cannot break
  // the line.
  std::printf("%-22s %-20s %-30s %9s\n", printable_text(id).c_str(), status.c_str(),
              printable_text(version).c_str(), size.c_str());
}

void print_table_row(const CatalogRow& row) {
  const IndexEntry& e = row.entry;
  // A missing version and a size of 0 are both shown as "-".
  print_table_line(e.id, status_text(row.status), e.version.empty() ? "-" : e.version,
                   e.size == 0 ? "-" : format_size(e.size));
}

// Printable ASCII other than the two characters JSON escapes is written as it stands.
bool plain_json_text(const std::string& text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// Plain text is appended straight to the buffer; only text that needs escaping pays for a
// temporary string from json_text.
void append_json_text(std::string& out, const std::string& text) {
  if (!plain_json_text(text)) {
    out += json_text(text);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// Begins with the comma that ends the member before, so it cannot write the first key of an
// object; append_json_row writes "channel" itself.
void append_member(std::string& out, const char* key) {
  out += ",\n    \"";
  out += key;
  out += "\": ";
}

void append_number(std::string& out, uint64_t n) {
  // The largest 64-bit value has 20 digits, so with the final null it needs 21 of the 24 bytes.
  char digits[24];
  out += std::string_view(digits, std::snprintf(digits, sizeof digits, "%" PRIu64, n));
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

// The document row by row into one buffer, written out a large piece at a time.
struct JsonWriter {
  std::string images_prefix;  // "<state>/images/", the start of every image path
  // Scratch space for one row's path, kept here so that its storage can be reused from row to row.
  std::string path;
  std::string out;
  bool first = true;

  void flush() {
    std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
  }
};

constexpr size_t kJsonPiece = size_t{64} << 10;

// One object of the array, laid out as json_object lays it out; keys in byte order.
void append_json_row(JsonWriter& w, const CatalogRow& row) {
  std::string& out = w.out;
  const IndexEntry& e = row.entry;
  const bool downloaded = row.status != RowStatus::not_downloaded;
  // The first row opens the array, and each later one starts with the comma after the row before
  // it. No row has to know whether it is the last.
  out += w.first ? "[\n  {\n    \"channel\": " : ",\n  {\n    \"channel\": ";
  w.first = false;
  append_json_text(out, e.channel);
  append_member(out, "downloaded");
  append_bool(out, downloaded);
  append_member(out, "fetched_bytes");
  // Without an installed image these members get fixed values: 0 here, and null for the installed
  // version, last use and path.
  append_number(out, downloaded ? row.fetched_bytes : 0);
  append_member(out, "has_state");
  append_bool(out, row.has_state);
  append_member(out, "id");
  append_json_text(out, e.id);
  append_member(out, "installed_version");
  if (downloaded && row.has_installed_version) {
    append_json_text(out, row.installed_version);
  } else {
    out += "null";
  }
  append_member(out, "label");
  append_json_text(out, e.label);
  append_member(out, "last_used");
  // A time of 0 stands for no recorded use and becomes null, not a date in 1970.
  if (downloaded && row.last_used != 0) {
    append_json_text(out, utc_time_text(row.last_used));
  } else {
    out += "null";
  }
  append_member(out, "partial_size");
  append_number(out, row.partial_bytes);
  append_member(out, "path");
  if (downloaded) {
    w.path.assign(w.images_prefix);
    w.path += e.id;
    w.path += '/';
    w.path += kBaseImageName;
    append_json_text(out, w.path);
  } else {
    out += "null";
  }
  append_member(out, "signed");
  append_bool(out, e.from_signed_index);
  append_member(out, "size");
  append_number(out, e.size);
  append_member(out, "status");
  append_json_text(out, status_text(row.status));
  append_member(out, "url");
  append_json_text(out, without_credentials(e.url));
  append_member(out, "version");
  append_json_text(out, e.version);
  out += "\n  }";
  // Tested only after a complete row, so the buffer can pass 65536 bytes by the length of one row.
  if (out.size() >= kJsonPiece) w.flush();
}

// Written row by row, so the output is never held whole.
void print_json(const Session& session) {
  JsonWriter w;
  w.images_prefix = images_dir(session.state_dir).string() + "/";
  // The extra 4096 bytes leave room for the row that crosses the limit, so the buffer seldom has
  // to grow.
  w.out.reserve(kJsonPiece + 4096);
  visit_catalog(session, [&](const CatalogRow& row) { append_json_row(w, row); });
  // If `first` is still true, no row opened the array, and the whole document is "[]". The last
  // flush writes whatever stayed below the limit.
  w.out += w.first ? "[]\n" : "\n]\n";
  w.flush();
}

// False when there was no row to print.
bool print_table(const Session& session) {
  // The heading waits for the first row, so an empty catalog prints nothing here and the caller
  // can show a message instead.
  bool any = false;
  visit_catalog(session, [&](const CatalogRow& row) {
    if (!any) print_table_line("ID", "STATUS", "VERSION", "SIZE");
    any = true;
    print_table_row(row);
  });
  return any;
}

}  // namespace

ExitCode cmd_list(Session& session, const std::vector<std::string>& args) {
  bool json = false;
  bool offline = false;
  for (const std::string& arg : args) {
    if (arg == "--json") {
      json = true;
    } else if (arg == "--offline") {
      offline = true;
    } else {
      print_message("list: unknown option " + arg);
      return ExitCode::usage;
    }
  }

  // Both ways fill the same session, so the code below does not depend on where the index came
  // from.
  if (offline) {
    session.load_cached_index();
  } else {
    session.refresh_index();
    if (!session.index_online)
      print_message("cannot fetch the image index: " + session.index_error);
  }
  const std::string refusal = download_refusal(session);
  // When the refresh failed because the index has expired, index_error already holds this text;
  // the comparison keeps it from being printed twice.
  if (!refusal.empty() && session.index_error != expired_index_message(session.index_expired_on))
    print_message(expired_index_message(session.index_expired_on));

  if (json) {
    print_json(session);
  } else if (!print_table(session)) {
    // An empty table is no failure: the message tells an empty index from a missing one, and the
    // exit code stays ok. JSON output prints "[]" without a message.
    print_message(session.index_online ? "no images published"
                                       : "offline and no images downloaded");
  }
  return ExitCode::ok;
}

const Command kListCommand = {
    "list",
    "show images and their status",
    "list [--json] [--offline]",
    "Usage: wrenhollow-emulator-launcher [options] list [--json] [--offline]\n"
    "\n"
    "Show the published and installed images and their status.\n"
    "\n"
    "  --json              print JSON instead of a table\n"
    "  --offline           use the cached index; no network access\n"
    "\n"
    "Prints the table or the JSON document on standard output.\n",
    cmd_list,
};
