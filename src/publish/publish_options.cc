/*
 * Parses the publisher's command line and the expiry time, and holds the usage text. Arguments are
 * taken from left to right: options with a value are looked up in value_of, flags are compared one
 * by one, and what remains is the site directory. The expiry is stored as text and parsed later by
 * parse_expiry, because a duration needs the run's clock.
 */
#include "publish/publish_options.h"

#include <cstring>

#include "base/option_word.h"
#include "base/utc_time.h"

namespace {

// The options that take a value, and where it goes.
std::string* value_of(PublishOptions& o, const std::string& name) {
  if (name == "--base-url") return &o.base_url;
  if (name == "--key") return &o.key_file;
  if (name == "--expires") return &o.expires;
  return nullptr;
}

}  // namespace

bool parse_publish_options(int argc, char** argv, PublishOptions& o, std::string& error) {
  bool zsync_given = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string name = arg;
    std::string value;
    const bool inline_value = split_option_word(arg, name, value);
    if (!inline_value) name = arg;
    if (std::string* target = value_of(o, name)) {
      // The next argument is taken whatever it looks like: "--key --dry-run" names a key file
      // called "--dry-run".
      if (!inline_value && i + 1 < argc) value = argv[++i];
      // Empty values are refused, both "--key=" and an empty next argument, because an empty field
      // means that the option was not given.
      if (value.empty()) {
        error = name + " needs a value";
        return false;
      }
      *target = value;
    } else if (inline_value) {
      // A flag takes no value, so "--dry-run=1" ends here.
      error = "unknown option " + name;
      return false;
    } else if (arg == "--zsync" || arg == "--no-zsync") {
      // zsync starts out true, so its value alone cannot show a conflict; without zsync_given a
      // lone --no-zsync would be refused. Repeating the same flag is allowed.
      if (zsync_given && o.zsync != (arg == "--zsync")) {
        error = "--zsync and --no-zsync exclude each other";
        return false;
      }
      zsync_given = true;
      o.zsync = arg == "--zsync";
    } else if (arg == "--dry-run") {
      o.dry_run = true;
    } else if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--version") {
      o.version = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    } else if (o.site_dir.empty()) {
      o.site_dir = arg;
    } else {
      error = "one SITE_DIR only";
      return false;
    }
  }
  if (o.site_dir.empty() && !o.help && !o.version) {
    error = "no SITE_DIR given";
    return false;
  }
  return true;
}

bool parse_expiry(const std::string& text, int64_t now, int64_t& expires, std::string& error) {
  int64_t seconds = 0;
  if (parse_utc_time(text, seconds)) {
    expires = seconds;
    return true;
  }
  static const struct {
    char unit;
    int64_t seconds;
  } kUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 7 * 86400}};
  // Set ahead of the checks so that each failure below can just return; the success path clears
  // it.
  error =
      "--expires takes a duration such as 30d, 12h or 2w, or a time such as "
      "2030-01-01T00:00:00Z: " +
      text;
  // At most 11 digits and a unit, so `count` cannot overflow.
  if (text.size() < 2 || text.size() > 12) return false;
  int64_t count = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    count = count * 10 + (text[i] - '0');
  }
  for (const auto& u : kUnits) {
    if (text.back() != u.unit) continue;
    // Dividing the limit instead of multiplying the count keeps the product at or below 2^40
    // seconds. "30d" passes and gives now + 30 * 86400 = now + 2592000.
    if (count > (int64_t{1} << 40) / u.seconds) return false;
    expires = now + count * u.seconds;
    error.clear();
    return true;
  }
  return false;
}

// The options and exit codes here are written by hand, so a change to the parser or to the exit
// constants needs one here too.
std::string publish_usage() {
  return "Usage: wrenhollow-emulator-publish SITE_DIR [options]\n"
         "\n"
         "Fills in the digests and sizes of the images SITE_DIR/index.json lists, writes\n"
         "their .sha256 documents and zsync control files, and signs the index.\n"
         "\n"
         "Options:\n"
         "  --base-url URL      write absolute URLs under URL (default: keep them relative)\n"
         "  --key FILE          minisign secret key that signs index.json (FILE.pub, or the\n"
         "                      .pub beside a .key, must match it)\n"
         "  --expires DURATION  set \"expires\": 30d, 12h, 2w from now, or an RFC 3339 time\n"
         "  --zsync             write zsync control files (the default)\n"
         "  --no-zsync          write none, and drop the entries' \"zsync\"\n"
         "  --dry-run           say what would change, change nothing\n"
         "  --help, --version\n"
         "\n"
         "An encrypted key's password is read from $WRENHOLLOW_PUBLISH_PASSWORD_FILE, else\n"
         "asked for on the terminal. Exit codes: 0 ok, 1 refused or failed, 2 usage,\n"
         "130 or 143 interrupted.\n";
}
