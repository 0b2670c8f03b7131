#include <cstdio>
#include <filesystem>
#include <string>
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
  std::printf("%-22s %-20s %-30s %9s\n", printable_text(id).c_str(), status.c_str(),
              printable_text(version).c_str(), size.c_str());
}

void print_table_row(const CatalogRow& row) {
  const IndexEntry& e = row.entry;
  print_table_line(e.id, status_text(row.status), e.version.empty() ? "-" : e.version,
                   e.size == 0 ? "-" : format_size(e.size));
}

// One object of the array, laid out as the library's two-space dump lays it out; keys in
// byte order.
std::string json_row(const std::filesystem::path& state_dir, const CatalogRow& row) {
  const IndexEntry& e = row.entry;
  const bool downloaded = row.status != RowStatus::not_downloaded;
  std::string path = "null";
  std::string installed_version = "null";
  if (downloaded) {
    path = json_text(base_image_path(state_dir, e.id).string());
    if (row.has_installed_version) installed_version = json_text(row.installed_version);
  }
  const std::string last_used =
      downloaded && row.last_used != 0 ? json_text(utc_time_text(row.last_used)) : "null";
  return json_object({
      {"channel", json_text(e.channel)},
      {"downloaded", downloaded ? "true" : "false"},
      {"fetched_bytes", std::to_string(downloaded ? row.fetched_bytes : 0)},
      {"has_state", row.has_state ? "true" : "false"},
      {"id", json_text(e.id)},
      {"installed_version", installed_version},
      {"label", json_text(e.label)},
      {"last_used", last_used},
      {"partial_size", std::to_string(row.partial_bytes)},
      {"path", path},
      {"signed", e.from_signed_index ? "true" : "false"},
      {"size", std::to_string(e.size)},
      {"status", json_text(status_text(row.status))},
      {"url", json_text(without_credentials(e.url))},
      {"version", json_text(e.version)},
  });
}

// Written row by row, so the output is never held whole.
void print_json(const Session& session) {
  JsonArrayPrinter array;
  visit_catalog(session,
                [&](const CatalogRow& row) { array.add(json_row(session.state_dir, row)); });
  array.finish();
}

// False when there was no row to print.
bool print_table(const Session& session) {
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

  if (offline) {
    session.load_cached_index();
  } else {
    session.refresh_index();
    if (!session.index_online)
      print_message("cannot fetch the image index: " + session.index_error);
  }
  const std::string refusal = download_refusal(session);
  if (!refusal.empty() && session.index_error != expired_index_message(session.index_expired_on))
    print_message(expired_index_message(session.index_expired_on));

  if (json) {
    print_json(session);
  } else if (!print_table(session)) {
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
