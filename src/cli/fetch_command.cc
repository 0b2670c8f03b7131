#include "cli/fetch_command.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/exit_code.h"
#include "base/mirror_rule.h"
#include "base/option_word.h"
#include "base/sha256.h"
#include "base/text.h"
#include "catalog/catalog.h"
#include "catalog/session.h"
#include "cli/commands.h"
#include "cli/progress_display.h"
#include "console/console.h"
#include "console/interrupt.h"
#include "console/standard_output.h"
#include "fetch/fetch_image.h"
#include "store/image_dir.h"
#include "store/image_lock.h"
#include "store/install.h"
#include "store/last_used.h"
#include "store/partial_file.h"
#include "store/settings.h"
#include "store/state_paths.h"

namespace {

// The message of a fetch cancelled before it had the image directory to itself.
const char* const kStoppedWhileWaiting = "cancelled while waiting for the image directory";

IndexEntry custom_entry(const std::string& url, const std::string& sha256) {
  IndexEntry entry;
  entry.id = kCustomId;
  entry.label = "Custom image";
  entry.url = url;
  entry.sha256 = sha256;
  // Tells a digest from the command line apart from none at all, so the entry does not rely on an
  // empty sha256 alone.
  entry.sha256_given = !sha256.empty();
  return entry;
}

// Searches the index itself, not the catalog rows, so it also finds an image that build_catalog
// left out.
bool is_listed(const ImageIndex& index, const std::string& id) {
  for (const IndexEntry& entry : index.images) {
    if (entry.id == id) return true;
  }
  return false;
}

// After an interrupt: what the next fetch resumes from, and the exit code of the signal. A fetch
// stopped while it waited for another launcher kept nothing: the partial file is the other's.
ExitCode report_interrupt(const Session& session, const std::string& id,
                          const FetchResult& result) {
  // The bytes a resume keeps, as its "resuming with" line will name them: a download in
  // segments keeps its whole segments, not the file's apparent size.
  const uint64_t kept = partial_bytes_in_place(ImageDir(session.state_dir, id));
  if (result.message == kStoppedWhileWaiting)
    print_message("interrupted while waiting for another launcher to finish downloading " + id);
  else if (kept > 0)
    print_message("interrupted; " + format_size(kept) + " kept for the next fetch of " + id);
  else
    print_message("interrupted");
  return interrupted_exit_code(interrupt_signal());
}

// A wait for another launcher that an interrupt ended: nothing of the download is this one's.
ExitCode report_stopped_wait(const Session& session, const std::string& id) {
  FetchResult stopped;
  stopped.code = FetchCode::cancelled;
  stopped.message = kStoppedWhileWaiting;
  return report_interrupt(session, id, stopped);
}

enum class Settled { committed, not_committed, interrupted };

// Whether the install of `id` is committed once no other launcher holds its directory: one
// that is downloading, updating or removing it is waited for, with the waiting message, so
// that an image is never named while its base may be about to be replaced.
Settled settle_image(const std::filesystem::path& state_dir, const std::string& id) {
  const ImageDir dir(state_dir, id);
  {
    ImageDirLock probe;
    if (try_lock_image_dir(dir.dir, probe))
      return dir.inspect().install_complete() ? Settled::committed : Settled::not_committed;
  }
  FetchProgress progress;
  ProgressDisplay display;
  display.tty = isatty(2) == 1;
  display.id = id;
  InterruptScope interrupts;
  bool committed = false;
  auto work = [&] {
    ImageDirLock lock;
    if (!try_lock_image_dir(dir.dir, lock)) {
      progress.waiting_for_lock.store(true);
      const bool locked = lock_image_dir(dir.dir, lock, progress.cancel);
      progress.waiting_for_lock.store(false);
      if (!locked) return;
    }
    committed = dir.inspect().install_complete();
  };
  std::string error;
  if (!run_with_progress(progress, display, work, error)) {
    // No thread to wait on: asked again without waiting.
    return dir.inspect().install_complete() ? Settled::committed : Settled::not_committed;
  }
  if (interrupt_signal() != 0) return Settled::interrupted;
  return committed ? Settled::committed : Settled::not_committed;
}

void report_reset(const FetchResult& result) {
  if (result.delta) print_notice("updated by delta: fetched " + format_size(result.fetched_bytes));
  if (result.saved_state_reset) print_notice("system image changed; saved state was reset");
}

// The installed "custom" image already holds the digest given for another URL: nothing to
// download, and "meta.json" now names the URL it was asked for by. False, with `error` empty,
// when it holds other bytes.
bool adopt_installed_digest(const Session& session, const std::string& url,
                            const std::string& sha256, std::string& error) {
  const ImageDir dir(session.state_dir, kCustomId);
  const std::string shown = without_credentials(url);
  if (!record_image_url(dir, custom_entry(shown, sha256), sha256, error)) return false;
  print_notice("custom: already downloaded with this SHA-256; its URL is now " + shown);
  return true;
}

ExitCode fetch_url(Session& session, const std::string& url, const std::string& sha256,
                   bool update) {
  // A given digest must also match what is installed, or the image is fetched again.
  const auto installed_matches = [&] {
    return custom_image_matches(session, url) &&
           (sha256.empty() || ImageDir(session.state_dir, kCustomId).inspect().checksum == sha256);
  };
  if (!update && installed_matches()) {
    const Settled settled = settle_image(session.state_dir, kCustomId);
    if (settled == Settled::interrupted) return report_stopped_wait(session, kCustomId);
    if (settled == Settled::committed && installed_matches())
      return announce_choice(session, kCustomId);
  }
  std::string error;
  if (!sha256.empty() && adopt_installed_digest(session, url, sha256, error))
    return announce_choice(session, kCustomId);
  if (!error.empty()) {
    print_message(error);
    return ExitCode::error;
  }
  print_notice("downloading " + without_credentials(url));
  FetchResult result = fetch_with_progress(session, custom_entry(url, sha256));
  if (interrupt_signal() != 0) return report_interrupt(session, kCustomId, result);
  if (result.code == FetchCode::done) {
    report_reset(result);
    return announce_choice(session, kCustomId);
  }
  // An image of another digest than the one given is not what the user asked for.
  bool matches = custom_image_matches(session, url) && sha256.empty();
  print_message(result.message);
  if (matches && result.code == FetchCode::network_error) {
    print_message("keeping the image already downloaded");
    return announce_choice(session, kCustomId);
  }
  return fetch_code_to_exit(result.code);
}

// Why no row was found for `id` (empty: the preferred image). An image that only an index past
// its expiry offers is refused for that, with the network's exit code, not as unknown.
ExitCode report_no_row(const Session& session, const std::string& id, const std::string& refusal) {
  const bool offered = id.empty() ? !session.index.images.empty() : is_listed(session.index, id);
  if (!refusal.empty() && offered) {
    print_message(refusal);
    return ExitCode::network;
  }
  print_message(id.empty() ? std::string("no image available")
                           : "no such image: " + id + " (see --list)");
  return ExitCode::image_unavailable;
}

// An installed image the user named or used last is named without the network, once no other
// launcher is changing it; nullopt when the catalog must decide.
std::optional<ExitCode> name_known_image(const Session& session, const std::string& id) {
  const std::string known = id.empty() ? read_settings(session.state_dir).last_id : id;
  // Without its checksum file an install was cut short: the catalog path completes it.
  if (known.empty() || !ImageDir(session.state_dir, known).inspect().install_complete())
    return std::nullopt;
  const Settled settled = settle_image(session.state_dir, known);
  if (settled == Settled::interrupted) return report_stopped_wait(session, known);
  if (settled == Settled::committed) return announce_choice(session, known);
  return std::nullopt;
}

// Without a fresh index nothing is known of an update: the installed image is still named, once
// no other launcher is changing it. `installed` turns false when that launcher took it away.
std::optional<ExitCode> report_index_offline(const Session& session, const std::string& id,
                                             bool update, bool& installed) {
  if (update && installed) {
    const Settled settled = settle_image(session.state_dir, id);
    if (settled == Settled::interrupted) return report_stopped_wait(session, id);
    if (settled == Settled::committed) {
      print_message("could not check for an update: " + session.index_error);
      return announce_choice(session, id);
    }
    installed = false;
  }
  print_message("cannot fetch the image index: " + session.index_error);
  return std::nullopt;
}

// What the row of an image already on disk comes to without a download; nullopt when it is to
// be downloaded.
std::optional<ExitCode> settle_row(const Session& session, const CatalogRow& row, bool update,
                                   bool installed, const std::string& refusal) {
  const std::string& id = row.entry.id;
  if (installed && (!update || row.status != RowStatus::update_available || !refusal.empty())) {
    const Settled settled = settle_image(session.state_dir, id);
    if (settled == Settled::interrupted) return report_stopped_wait(session, id);
    installed = settled == Settled::committed;
  }
  // A directory that no index publishes and whose install is not committed names nothing to
  // download (its "meta.json" may not even hold a URL).
  if (!installed && !is_listed(session.index, id) &&
      (row.status != RowStatus::not_downloaded ||
       ImageDir(session.state_dir, id).inspect().installed)) {
    print_message("no such image: " + id + " (see --list)");
    return ExitCode::image_unavailable;
  }
  if (installed && (!update || row.status != RowStatus::update_available)) {
    if (update) print_notice("image is up to date");
    return announce_choice(session, id);
  }
  if (!refusal.empty()) {
    print_message(refusal);
    if (installed) return announce_choice(session, id);
    return ExitCode::network;
  }
  if (row.entry.url.empty()) {
    print_message("no such image: " + id + " (see --list)");
    return ExitCode::image_unavailable;
  }
  return std::nullopt;
}

// Downloads the image of `row` and names it; a failed update names the image it kept.
ExitCode download_row(Session& session, const CatalogRow& row) {
  const std::string& id = row.entry.id;
  print_notice("downloading " + row.entry.label + " (" + without_credentials(row.entry.url) + ")");
  FetchResult result = fetch_with_progress(session, row.entry);
  if (interrupt_signal() != 0) return report_interrupt(session, id, result);
  if (result.code == FetchCode::done) {
    report_reset(result);
    return announce_choice(session, id);
  }
  print_message(result.message);
  // Looked at again: a failed update may have had to give up the image it was replacing.
  if (row.status != RowStatus::not_downloaded &&
      settle_image(session.state_dir, id) == Settled::committed) {
    print_message("keeping the image already downloaded");
    return announce_choice(session, id);
  }
  return fetch_code_to_exit(result.code);
}

ExitCode fetch_from_catalog(Session& session, const std::string& id, bool update) {
  if (!update) {
    if (const std::optional<ExitCode> named = name_known_image(session, id)) return *named;
  }
  session.refresh_index();
  const std::vector<CatalogRow> rows = build_catalog(session);
  const int pos = id.empty() ? preferred_row(session, rows) : find_row_by_id(rows, id);
  bool installed = pos >= 0 && rows[pos].status != RowStatus::not_downloaded;
  if (!session.index_online) {
    const std::string offline_id = pos >= 0 ? rows[pos].entry.id : id;
    if (const std::optional<ExitCode> named =
            report_index_offline(session, offline_id, update, installed))
      return *named;
  }
  // A stale index may offer an image with a known hole; an installed one is still the user's.
  const std::string refusal = download_refusal(session);
  if (pos < 0) return report_no_row(session, id, refusal);
  const CatalogRow& row = rows[pos];
  if (const std::optional<ExitCode> settled = settle_row(session, row, update, installed, refusal))
    return *settled;
  return download_row(session, row);
}

}  // namespace

ExitCode cmd_fetch(Session& session, const std::vector<std::string>& args) {
  std::string id;
  std::string url;
  std::string sha256;
  bool has_sha256 = false;
  bool update = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    std::string value;
    const OptionValue url_value = take_option_value(args, i, "--url", value);
    const OptionValue digest_value = url_value == OptionValue::no_match
                                         ? take_option_value(args, i, "--sha256", value)
                                         : OptionValue::no_match;
    if (url_value == OptionValue::missing || digest_value == OptionValue::missing) {
      // "--url=" is as much a missing value as "--url" at the end.
      print_message("fetch: unknown option " + word.substr(0, word.find('=')));
      return ExitCode::usage;
    } else if (url_value == OptionValue::given) {
      url = value;
    } else if (digest_value == OptionValue::given) {
      has_sha256 = true;
      sha256 = lowercase_digest(value);
      if (sha256.empty()) {
        print_message("fetch: --sha256 needs 64 hexadecimal digits");
        return ExitCode::usage;
      }
    } else if (word == "--update") {
      update = true;
    } else if (word == "--auto") {
      id.clear();
    } else if (word.empty() || word[0] == '-') {
      print_message("fetch: unknown option " + word);
      return ExitCode::usage;
    } else {
      id = word;
    }
  }
  if (has_sha256 && url.empty()) {
    print_message("fetch: --sha256 needs --url");
    return ExitCode::usage;
  }
  if (!url.empty()) return fetch_url(session, url, sha256, update);
  return fetch_from_catalog(session, id, update);
}

FetchResult fetch_with_progress(const Session& session, const IndexEntry& entry, FetchMode mode) {
  FetchResult result;
  FetchProgress progress;
  ProgressDisplay display;
  display.tty = isatty(2) == 1;
  display.id = entry.id;
  display.label = entry.label;
  InterruptScope interrupts;
  std::string error;
  auto work = [&] { result = fetch_image(session.state_dir, entry, progress, session.http, mode); };
  if (!run_with_progress(progress, display, work, error)) {
    result.code = FetchCode::failed;
    result.message = "cannot start the download: " + error;
    return result;
  }
  // Waited for, and stopped before a byte of its own: the partial file is the other launcher's.
  if (result.code == FetchCode::cancelled && display.said_waiting &&
      progress.phase.load() == FetchPhase::checking)
    result.message = kStoppedWhileWaiting;
  // Each notice was shown as it happened; one that was never posted is shown now.
  if (!result.notice.empty() && display.said_notices == 0) print_notice(result.notice);
  if (!result.warning.empty()) print_message("warning: " + result.warning);
  return result;
}

// Both records are written before the line is printed, so they stay even when the output is lost
// and the result is an error.
ExitCode announce_choice(const Session& session, const std::string& id) {
  // Only an aid to prune: a record that cannot be written is not reported.
  note_last_used(ImageDir(session.state_dir, id), static_cast<int64_t>(std::time(nullptr)));
  // A URL image is named by its URL each time, so it never becomes the remembered choice.
  if (id != kCustomId) remember_choice(session.state_dir, id);
  // The wrapper boots nothing without this line, so losing it is no success; the entry point
  // says why.
  return print_choice(id, nullptr) ? ExitCode::ok : ExitCode::error;
}

// The completeness and has_meta tests come before the URL is read. Two URLs that differ only in
// their credentials count as the same image.
bool custom_image_matches(const Session& session, const std::string& url) {
  const ImageDirState custom = ImageDir(session.state_dir, kCustomId).inspect(true);
  // The record keeps the URL without its credentials.
  return custom.install_complete() && custom.has_meta &&
         custom.meta.url == without_credentials(url);
}

const Command kFetchCommand = {
    "fetch",
    "make sure an image is downloaded\n"
    "download an image of known SHA-256",
    "fetch [ID|--auto|--url URL] [--update]\n"
    "fetch --url URL --sha256 HEX",
    "Usage: wrenhollow-emulator-launcher [options] fetch [ID|--auto] [--update]\n"
    "       wrenhollow-emulator-launcher fetch --url URL [--sha256 HEX] [--update]\n"
    "\n"
    "Make sure an image is downloaded and verified.\n"
    "\n"
    "  ID                  image to fetch (default: the one chosen last, else\n"
    "                      --default-id, else the index's latest_release, else\n"
    "                      the first image listed)\n"
    "  --auto              choose the image automatically\n"
    "  --url URL           download the image at URL as the image \"custom\"\n"
    "  --sha256 HEX        SHA-256 of the --url image; no URL.sha256 document is read\n"
    "  --update            download a newer version when the index has one\n"
    "\n"
    "Prints \"id=<image id>\" on standard output on success, progress on standard\n"
    "error.\n"
    "Exit codes: 0 ok, 1 error, 2 usage, 3 image unavailable, 4 network, 5 checksum,\n"
    "6 disk space, 130 and 143 interrupted (the partial download is kept).\n",
    cmd_fetch,
};
