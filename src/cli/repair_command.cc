#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/exit_code.h"
#include "base/sha256.h"
#include "base/text.h"
#include "catalog/session.h"
#include "cli/commands.h"
#include "cli/fetch_command.h"
#include "console/console.h"
#include "console/interrupt.h"
#include "fetch/download_plan.h"
#include "fetch/fetch_image.h"
#include "store/image_dir.h"
#include "store/image_lock.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;

namespace {

ExitCode refuse(const std::string& message, ExitCode code) {
  print_message(message);
  return code;
}

// The digest the server stands by for `entry` now: the signed index's, else its checksum
// document, as fetch reads it, else the index's; empty when none holds one.
std::string published_digest(const Session& session, const IndexEntry& entry) {
  // A signed index vouches for its digests only; a document beside the image would not be.
  if (entry.from_signed_index) return entry.sha256_given ? entry.sha256 : std::string();
  static const std::atomic<bool> never_cancelled{false};
  ExpectedImage want;
  std::string error;
  if (!learn_expected_image(entry, session.http, never_cancelled, want, error))
    return std::string();
  return want.digest;
}

// Where the bytes of `digest` come from for image `id`: the URL "meta.json" recorded for an
// image the index never publishes, else the index's entry. False, with `exit` set, when there
// is none or the index publishes other bytes now.
bool repair_source(Session& session, const std::string& id, const ImageDirState& state,
                   const std::string& digest, IndexEntry& entry, ExitCode& exit) {
  if (id == kCustomId || id == kLegacyId) {
    if (!state.has_meta || state.meta.url.empty()) {
      exit = refuse("cannot repair " + id + ": no URL was recorded for it",
                    ExitCode::image_unavailable);
      return false;
    }
    entry.id = id;
    entry.label = state.meta.label;
    entry.url = state.meta.url;
    entry.size = state.base_size;
  } else {
    session.refresh_index();
    if (!session.index_online)
      print_message("cannot fetch the image index: " + session.index_error);
    const IndexEntry* found = nullptr;
    for (const IndexEntry& e : session.index.images) {
      if (e.id == id) found = &e;
    }
    if (found == nullptr) {
      exit = refuse("cannot repair " + id + ": the index does not publish it",
                    ExitCode::image_unavailable);
      return false;
    }
    entry = *found;
    const std::string published = published_digest(session, entry);
    if (published.empty() && entry.from_signed_index) {
      exit = refuse("cannot repair " + id + ": the signed index gives no digest for it",
                    ExitCode::checksum);
      return false;
    }
    // A commit record that names no digest leaves only the server's word for the bytes.
    if (digest.empty() && published.empty()) {
      exit = refuse("cannot repair " + id + ": nothing names the digest of its bytes",
                    ExitCode::image_unavailable);
      return false;
    }
    if (!digest.empty() && !published.empty() && published != digest) {
      exit = refuse("cannot repair " + id +
                        ": the server publishes other bytes for it now; \"fetch --update " + id +
                        "\" installs them",
                    ExitCode::image_unavailable);
      return false;
    }
    if (!digest.empty() && entry.sha256 != digest) entry.size = 0;
    if (digest.empty()) entry.sha256 = published;
  }
  // Exactly the bytes the checksum file names, whatever a document says meanwhile.
  if (!digest.empty()) entry.sha256 = digest;
  if (entry.sha256.empty()) {
    exit = refuse("cannot repair " + id + ": nothing names the digest of its bytes",
                  ExitCode::image_unavailable);
    return false;
  }
  entry.sha256_given = true;
  return true;
}

}  // namespace

ExitCode cmd_repair(Session& session, const std::vector<std::string>& args) {
  if (args.size() != 1) return refuse("repair: expected one image id", ExitCode::usage);
  const std::string& id = args[0];
  if (id.empty() || id[0] == '-')
    return refuse("repair: unknown option " + printable_text(id), ExitCode::usage);
  const ImageDir dir(session.state_dir, id);
  const ImageDirState state = dir.inspect(true);
  std::error_code ec;
  if (!state.installed)
    return refuse("no such image: " + printable_text(id), ExitCode::image_unavailable);
  // Without a checksum file the install was cut short, which fetch completes; one that names
  // no digest is damage like any other, but nothing says which bytes the saved state was made
  // on, so the published bytes are installed as fetch installs them.
  const bool garbled = state.checksum.empty() &&
                       fs::symlink_status(dir.checksum, ec).type() != fs::file_type::not_found;
  if (state.checksum.empty() && !garbled)
    return refuse("cannot repair " + id + ": " + dir.checksum.string() +
                      " holds no SHA-256 digest; \"fetch " + id + "\" installs it again",
                  ExitCode::error);
  {
    // Asked before the network is: the download refuses a held directory again under its lock.
    ImageDirLock probe;
    if (!try_lock_image_dir(dir.dir, probe))
      return refuse("cannot repair " + id + ": another launcher is working on it", ExitCode::error);
  }

  IndexEntry entry;
  ExitCode exit = ExitCode::ok;
  if (!repair_source(session, id, state, state.checksum, entry, exit)) return exit;
  print_message("repairing " + id + " from " + entry.url);
  const FetchResult result =
      fetch_with_progress(session, entry, garbled ? FetchMode::install : FetchMode::repair);
  if (interrupt_signal() != 0) {
    print_message("interrupted");
    return interrupted_exit_code(interrupt_signal());
  }
  if (result.code != FetchCode::done) {
    print_message(result.message);
    return fetch_code_to_exit(result.code);
  }
  if (result.saved_state_reset) print_notice("system image changed; saved state was reset");
  std::printf("%s: repaired\n", id.c_str());
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    return refuse("cannot write to standard output", ExitCode::error);
  return ExitCode::ok;
}

const Command kRepairCommand = {
    "repair",
    "download a damaged image's bytes again",
    "repair ID",
    "Usage: wrenhollow-emulator-launcher [options] repair ID\n"
    "\n"
    "Download the installed version of an image again, the bytes its checksum file\n"
    "names, and install them over damaged ones. The saved state stays, since it was\n"
    "made on those very bytes. The bytes come from the index (refreshed, else the\n"
    "cached copy); those of \"custom\" and \"legacy\" from the URL they were\n"
    "downloaded from. Refused when the server publishes other bytes now: that is an\n"
    "update, which \"fetch --update ID\" installs.\n"
    "\n"
    "  ID                  installed image to repair\n"
    "\n"
    "Prints \"<id>: repaired\" on standard output. Exit codes: 0 repaired, 1 error,\n"
    "2 usage, 3 not installed or nothing to repair from, 4 network, 5 checksum,\n"
    "6 disk space.\n",
    cmd_repair,
};
