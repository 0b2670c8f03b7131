#include "cli/fetch_command.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"
#include "catalog/catalog.h"
#include "catalog/session.h"
#include "cli/commands.h"
#include "cli/usage.h"
#include "console/console.h"
#include "fetch/fetch_image.h"
#include "store/image_meta.h"
#include "store/image_queries.h"
#include "store/settings.h"
#include "store/state_paths.h"

namespace {

void sleep_fully(long milliseconds) {
  timespec want{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  timespec left{};
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

IndexEntry custom_entry(const std::string& url) {
  IndexEntry entry;
  entry.id = kCustomId;
  entry.label = "Custom image";
  entry.url = url;
  return entry;
}

void report_reset(const FetchResult& result) {
  if (result.saved_state_reset) print_message("system image changed; saved state was reset");
}

int fetch_url(Session& session, const std::string& url, bool update) {
  if (!update && custom_image_matches(session, url)) {
    return announce_choice(session, kCustomId);
  }
  print_message("downloading " + url);
  FetchResult result = fetch_with_progress(session, custom_entry(url));
  if (result.code == FetchCode::done) {
    report_reset(result);
    return announce_choice(session, kCustomId);
  }
  bool matches = custom_image_matches(session, url);
  print_message(result.message);
  if (matches && result.code == FetchCode::network_error) {
    print_message("keeping the image already downloaded");
    return announce_choice(session, kCustomId);
  }
  return fetch_code_to_exit(result.code);
}

int fetch_from_catalog(Session& session, std::string id, bool update) {
  LauncherSettings settings = read_settings(session.state_dir);
  if (!update) {
    const std::string& known = id.empty() ? settings.last_id : id;
    if (!known.empty() && image_exists(session.state_dir, known)) {
      return announce_choice(session, known);
    }
  }

  session.refresh_index();
  if (!session.index_online) print_message("cannot fetch the image index: " + session.index_error);
  // The refresh may have given the remembered "legacy" image its published id.
  settings = read_settings(session.state_dir);
  std::vector<CatalogRow> rows = build_catalog(session);

  int pos = -1;
  if (!id.empty()) {
    pos = find_row_by_id(rows, id);
    if (pos < 0) {
      print_message("no such image: " + id + " (see --list)");
      return static_cast<int>(ExitCode::image_unavailable);
    }
  } else {
    pos =
        find_row(rows, settings.last_id, session.options.default_id, session.index.latest_release);
    if (pos < 0) {
      print_message("no image available");
      return static_cast<int>(ExitCode::image_unavailable);
    }
  }

  const CatalogRow& row = rows[pos];
  id = row.entry.id;
  if (row.status != RowStatus::not_downloaded) {
    if (!update || row.status != RowStatus::update_available) {
      if (update) print_message("image is up to date");
      return announce_choice(session, id);
    }
  }

  print_message("downloading " + row.entry.label + " (" + row.entry.url + ")");
  FetchResult result = fetch_with_progress(session, row.entry);
  if (result.code == FetchCode::done) {
    report_reset(result);
    return announce_choice(session, id);
  }
  print_message(result.message);
  if (row.status != RowStatus::not_downloaded) {
    print_message("keeping the image already downloaded");
    return announce_choice(session, id);
  }
  return fetch_code_to_exit(result.code);
}

}  // namespace

int cmd_fetch(Session& session, const std::vector<std::string>& args) {
  std::string id;
  std::string url;
  bool update = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--update") {
      update = true;
    } else if (word == "--auto") {
      id.clear();
    } else if (word == "--url" && i + 1 < args.size()) {
      url = args[++i];
    } else if (word.empty() || word[0] == '-') {
      print_message("fetch: unknown option " + word);
      return static_cast<int>(ExitCode::usage);
    } else {
      id = word;
    }
  }
  if (!url.empty()) return fetch_url(session, url, update);
  return fetch_from_catalog(session, id, update);
}

FetchResult fetch_with_progress(const Session& session, const IndexEntry& entry) {
  FetchResult result;
  FetchProgress progress;
  std::atomic<bool> finished{false};
  std::thread worker;
  try {
    worker = std::thread([&] {
      result = fetch_image(session.state_dir, entry, progress, session.http);
      finished.exchange(true);
    });
  } catch (const std::system_error& e) {
    return FetchResult{FetchCode::failed, std::string("cannot start the download: ") + e.what()};
  }

  ProgressDisplay display;
  display.tty = isatty(2) == 1;
  for (;;) {
    if (finished.load()) {
      worker.join();
      if (display.printed) std::fputc('\n', stderr);
      return result;
    }
    sleep_fully(200);
    const FetchPhase phase = progress.phase.load();
    const uint64_t downloaded = progress.downloaded.load();
    const uint64_t total = progress.total.load();
    const std::string text = progress_report(display, phase, downloaded, total);
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

std::string progress_report(ProgressDisplay& display, FetchPhase phase, uint64_t downloaded,
                            uint64_t total) {
  if (phase != FetchPhase::downloading && phase != FetchPhase::verifying) return std::string();
  const char* label = phase == FetchPhase::downloading ? "Downloading" : "Verifying";
  const uint64_t percent = total == 0 ? 0 : downloaded * 100 / total;
  const int64_t decile = static_cast<int64_t>(percent / 10);
  char text[128];
  if (display.tty) {
    const std::string done_text = format_size(downloaded);
    const std::string total_text = total == 0 ? "?" : format_size(total);
    std::snprintf(text, sizeof text, "\r%s %3" PRIu64 "%%  %s / %s   ", label, percent,
                  done_text.c_str(), total_text.c_str());
    display.printed = true;
    display.last_phase = phase;
    return text;
  }
  if (phase == display.last_phase && decile == display.last_decile) return std::string();
  std::snprintf(text, sizeof text, "%s %" PRIu64 "%%\n", label, percent);
  display.last_decile = decile;
  display.last_phase = phase;
  return text;
}

int announce_choice(const Session& session, const std::string& id) {
  LauncherSettings settings = read_settings(session.state_dir);
  if (id != kCustomId && id != settings.last_id) {
    settings.last_id = id;
    save_settings(session.state_dir, settings);
  }
  std::printf("id=%s\n", id.c_str());
  // The wrapper boots nothing without this line, so losing it is no success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    print_message("cannot write the image id to standard output");
    return static_cast<int>(ExitCode::error);
  }
  return static_cast<int>(ExitCode::ok);
}

bool custom_image_matches(const Session& session, const std::string& url) {
  if (!image_exists(session.state_dir, kCustomId)) return false;
  ImageMeta meta;
  if (!read_image_meta(session.state_dir, kCustomId, meta)) return false;
  return meta.url == url;
}
