/*
 * Turns the arguments of the prune command into one PruneRequest, has prune_images carry it out
 * and reports the result. Parsing finishes before anything else happens, so a usage error deletes
 * nothing. The request is then completed with what the command line cannot give: the published ids
 * when --unpublished asks for them, the last chosen image and the current time. The list of
 * removed items goes to standard output as text or JSON, while reasons, errors and the total go
 * out as messages.
 */
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/exit_code.h"
#include "base/option_word.h"
#include "base/text.h"
#include "catalog/session.h"
#include "cli/commands.h"
#include "cli/json_output.h"
#include "console/console.h"
#include "console/standard_output.h"
#include "store/last_used.h"
#include "store/prune.h"
#include "store/settings.h"
#include "store/state_paths.h"

namespace {

// More days than any clock holds would overflow the seconds.
constexpr int64_t kMaxDays = 1000000;

// The flag all_partials stays apart from the request because its effect depends on the selectors,
// which are known only after the last argument; parse_prune_args then folds it into
// request.partials.
struct PruneArgs {
  PruneRequest request;
  bool all_partials = false;
  bool json = false;
};

// Whole days, decimal digits only.
bool parse_days(const std::string& text, int64_t& seconds) {
  // Seven characters are enough for kMaxDays and keep the sum below far from overflow. Leading
  // zeros count towards them, so "00000030" is refused although "30" is accepted.
  if (text.empty() || text.size() > 7) return false;
  int64_t days = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    days = days * 10 + (c - '0');
  }
  if (days > kMaxDays) return false;
  seconds = days * kLastUsedDaySeconds;
  return true;
}

// Hands back the exit code so that a caller can print the message and set its result in one
// statement.
ExitCode usage(const std::string& message) {
  print_message("prune: " + message);
  return ExitCode::usage;
}

// False with `exit` set on a usage error.
bool parse_prune_args(const std::vector<std::string>& args, PruneArgs& out, ExitCode& exit) {
  PruneRequest& r = out.request;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    std::string days;
    const OptionValue unused_for = take_option_value(args, i, "--unused-for", days);
    if (unused_for != OptionValue::no_match) {
      int64_t seconds = 0;
      if (unused_for == OptionValue::missing || !parse_days(days, seconds)) {
        exit = usage(
            "--unused-for needs a whole number of days" +
            (unused_for == OptionValue::missing ? std::string() : ", not " + printable_text(days)));
        return false;
      }
      // A negative value means that the option was not given, since 0 days is a valid request.
      // Repeating it is fine when the seconds agree, as with "7" and "07".
      if (r.unused_for >= 0 && r.unused_for != seconds) {
        exit = usage("--unused-for given twice with different days");
        return false;
      }
      r.unused_for = seconds;
    } else if (word == "--dry-run") {
      r.dry_run = true;
    } else if (word == "--json") {
      out.json = true;
    } else if (word == "--all-partials") {
      out.all_partials = true;
    } else if (word == "--unpublished") {
      r.unpublished = true;
    } else if (word == "--with-saved-state") {
      r.with_saved_state = true;
    } else if (word.empty() || word[0] == '-') {
      // Tested before the image id, so that a mistyped option is reported as an option; the empty
      // check comes first because an empty word has no first character to look at.
      exit = usage("unknown option " + printable_text(word));
      return false;
    } else if (!is_valid_image_id(word)) {
      exit = usage("invalid image id " + printable_text(word));
      return false;
    } else {
      r.named.push_back(word);
    }
  }
  // Checked only after the loop because a selector may follow the ids: "ID --unpublished" is as
  // good as "--unpublished ID".
  if (!r.selects_images() && !r.named.empty()) {
    exit = usage("an image id needs --unpublished or --unused-for");
    return false;
  }
  if (!r.selects_images() && r.with_saved_state) {
    exit = usage("--with-saved-state needs --unpublished or --unused-for");
    return false;
  }
  // Without a selector, today's cleaning: the unfinished downloads only.
  r.partials = out.all_partials || !r.selects_images();
  return true;
}

// These words appear as "what" in the JSON output, so changing one changes what scripts read. The
// final return serves only a value outside the enumerators.
const char* kind_text(PruneKind kind) {
  switch (kind) {
    case PruneKind::partial:
      return "partial";
    case PruneKind::image:
      return "image";
    case PruneKind::temporary:
      return "temporary";
  }
  return "";
}

// Prints one record per removed item. The JSON objects look the same in a dry run; only the plain
// text marks it, with "would remove".
void print_pruned(const PruneResult& result, const PruneArgs& args) {
  JsonArrayPrinter array;
  for (const PrunedImage& image : result.pruned) {
    if (args.json) {
      const std::string bytes = std::to_string(image.bytes);
      const std::string what = json_text(kind_text(image.what));
      // The "path" key is present only for an item that has a path. The byte count goes in as a
      // bare number, while the strings pass through json_text to be quoted.
      array.add(image.path.empty()
                    ? json_object({{"bytes", bytes}, {"id", json_text(image.id)}, {"what", what}})
                    : json_object({{"bytes", bytes},
                                   {"id", json_text(image.id)},
                                   {"path", json_text(image.path)},
                                   {"what", what}}));
    } else {
      const std::string& name = image.path.empty() ? image.id : image.path;
      std::printf("%s%s %" PRIu64 "\n", args.request.dry_run ? "would remove " : "", name.c_str(),
                  image.bytes);
    }
  }
  if (args.json) array.finish();
  // Flushed here so that the list is out before cmd_prune prints the errors and the total as
  // messages.
  flush_standard_output();
}

}  // namespace

ExitCode cmd_prune(Session& session, const std::vector<std::string>& args) {
  PruneArgs parsed;
  ExitCode exit = ExitCode::ok;
  if (!parse_prune_args(args, parsed, exit)) return exit;
  PruneRequest& request = parsed.request;
  if (request.unpublished) {
    session.refresh_index();
    // A stale or empty index will not do: an image published since would look unpublished and be
    // picked for deletion. So the command ends here, before prune_images is called.
    if (!session.index_online) {
      print_message("cannot fetch the image index: " + session.index_error);
      print_message("prune: --unpublished needs the current index; nothing was deleted");
      return ExitCode::network;
    }
    for (const IndexEntry& entry : session.index.images) request.published.push_back(entry.id);
  }
  request.keep_id = read_settings(session.state_dir).last_id;
  // Taken once, so that the age of every image is measured against the same moment.
  request.now = static_cast<int64_t>(std::time(nullptr));

  // The request must be complete by now, as nothing before this call deletes. In a dry run the
  // result is reported by the same code below, with "would" in the wording.
  const PruneResult result = prune_images(session.state_dir, request);
  for (const std::string& id : result.busy)
    print_message("skipping " + id + ": another launcher is downloading it");
  for (const KeptImage& kept : result.kept)
    print_message("keeping " + kept.id + ": " + kept.reason);
  for (const std::string& path : result.temporaries)
    print_message((request.dry_run ? "would delete " : "deleted ") + path +
                  ": a temporary file of a launcher that is no longer running");
  print_pruned(result, parsed);
  for (const std::string& error : result.errors) print_message(error);
  uint64_t bytes = 0;
  // Adds up all the kinds in the list: unfinished downloads, images and temporary files.
  for (const PrunedImage& image : result.pruned) bytes += image.bytes;
  print_message((request.dry_run ? "would free " : "freed ") + format_size(bytes));
  // A single failed deletion makes the exit code an error, even though other items may have been
  // removed and are listed above.
  return result.errors.empty() ? ExitCode::ok : ExitCode::error;
}

// The initializers go by position: name, summary, synopsis, help text and handler. The help
// restates rules that parse_prune_args and cmd_prune carry out, such as the default without a
// selector and the exit codes, so a change there needs one here.
const Command kPruneCommand = {
    "prune",
    "delete unfinished downloads and unused images",
    "prune [SELECTOR...] [--with-saved-state] [--dry-run] [--json] [ID...]",
    "Usage: wrenhollow-emulator-launcher [options] prune [SELECTOR...]\n"
    "           [--with-saved-state] [--dry-run] [--json] [ID...]\n"
    "\n"
    "Delete what no launcher is working on and nothing boots any more: unfinished\n"
    "downloads, temporary files left by launchers that are no longer running and\n"
    "empty image directories, and installed images that the selectors pick. An\n"
    "image with saved state is kept unless --with-saved-state is given; the last\n"
    "chosen image is always kept.\n"
    "\n"
    "  --all-partials      unfinished downloads (the default without a selector)\n"
    "  --unpublished       installed images the index no longer publishes;\n"
    "                      \"custom\" and \"legacy\" only when named\n"
    "  --unused-for DAYS   installed images not used for DAYS days (counted from\n"
    "                      the install when no use was recorded)\n"
    "  --with-saved-state  remove picked images with saved state too\n"
    "  --dry-run           only print what would be deleted\n"
    "  --json              print a JSON array of {\"bytes\", \"id\", \"what\"}\n"
    "  ID                  look only at these images for --unpublished and\n"
    "                      --unused-for\n"
    "\n"
    "The two image selectors together take only images both pick. Prints\n"
    "\"<id> <bytes freed>\" per image on standard output (\"would remove <id>\n"
    "<bytes>\" with --dry-run), a temporary file inside an image that stays by its\n"
    "path (\"images/<id>/<name> <bytes>\"), and \"freed <size>\" last on standard\n"
    "error.\n"
    "Exit codes: 0 ok, 1 a deletion failed, 2 usage, 4 no index for --unpublished.\n",
    cmd_prune,
};
