#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "catalog/catalog.h"
#include "catalog/session.h"
#include "cli/commands.h"
#include "cli/usage.h"
#include "console/console.h"

namespace {

void print_table_line(const std::string& id, const std::string& status, const std::string& version,
                      const std::string& size) {
  std::printf("%-22s %-20s %-30s %9s\n", printable_text(id).c_str(), status.c_str(),
              printable_text(version).c_str(), size.c_str());
}

void print_table(const std::vector<CatalogRow>& rows) {
  print_table_line("ID", "STATUS", "VERSION", "SIZE");
  for (const CatalogRow& row : rows) {
    const IndexEntry& e = row.entry;
    print_table_line(e.id, status_text(row.status), e.version.empty() ? "-" : e.version,
                     e.size == 0 ? "-" : format_size(e.size));
  }
}

void print_json(const std::vector<CatalogRow>& rows) {
  nlohmann::json array = nlohmann::json::array();
  for (const CatalogRow& row : rows) {
    const IndexEntry& e = row.entry;
    nlohmann::json item = nlohmann::json::object();
    item["channel"] = e.channel;
    item["downloaded"] = row.status != RowStatus::not_downloaded;
    item["has_state"] = row.has_state;
    item["id"] = e.id;
    item["label"] = e.label;
    item["size"] = e.size;
    item["status"] = status_text(row.status);
    item["url"] = e.url;
    item["version"] = e.version;
    array.push_back(std::move(item));
  }
  // Texts from meta.json or the index may hold bytes that are not UTF-8; they become U+FFFD.
  std::string text = array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

int cmd_list(Session& session, const std::vector<std::string>& args) {
  bool json = false;
  bool offline = false;
  for (const std::string& arg : args) {
    if (arg == "--json") {
      json = true;
    } else if (arg == "--offline") {
      offline = true;
    } else {
      print_message("list: unknown option " + arg);
      return static_cast<int>(ExitCode::usage);
    }
  }

  if (offline) {
    session.load_cached_index();
  } else {
    session.refresh_index();
    if (!session.index_online)
      print_message("cannot fetch the image index: " + session.index_error);
  }

  const std::vector<CatalogRow> rows = build_catalog(session);
  if (json) {
    print_json(rows);
  } else if (rows.empty()) {
    print_message(session.index_online ? "no images published"
                                       : "offline and no images downloaded");
  } else {
    print_table(rows);
  }
  return static_cast<int>(ExitCode::ok);
}
