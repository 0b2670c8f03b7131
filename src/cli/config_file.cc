/*
 * Finds the launcher's two configuration files and lays their settings over an Options object the
 * caller has already filled. A file passes its ownership, mode, size and binary checks as a whole
 * before its text is split into lines, so a rejected file changes nothing. After that each line
 * stands alone: it either takes effect or leaves a warning. Nothing here prints or stops the run;
 * problems go into the caller's warning list. The order of calls sets precedence, since a later
 * file overrides an earlier one key by key.
 */
#include "cli/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <set>
#include <string>

#include "base/files.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace {

// A variable set to the empty string counts as unset, so the path functions go on to their next
// choice.
const char* env_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

constexpr const char kConfigDirName[] = "wrenhollow-emulator";

// `given` holds the options this text has already set, which tells a repeated key from one that
// must first displace values of an earlier source.
void apply_line(const std::string& line, const std::string& where, const OptionTable& table,
                Options& options, std::set<std::string>& given,
                std::vector<std::string>& warnings) {
  const std::string text = trim(line);
  if (text.empty() || text[0] == '#') return;
  // Only the first "=" splits the line, so "mirror = a=b" gives the key "mirror" and the value
  // "a=b".
  const size_t eq = text.find('=');
  if (eq == std::string::npos) {
    warnings.push_back(where + ": expected key = value");
    return;
  }
  const std::string key = trim(text.substr(0, eq));
  const std::string value = trim(text.substr(eq + 1));
  const OptionRow* row = nullptr;
  for (const OptionRow& candidate : table) {
    if (key == config_key(candidate)) row = &candidate;
  }
  if (row == nullptr) {
    warnings.push_back(where + ": unknown key " + printable_text(key));
    return;
  }
  const std::string name = row->name;
  // The clearing and setting happen on a copy. A refused value therefore leaves the earlier
  // source's value in place, and the name stays out of `given`, so a later good line for the same
  // key still clears first.
  Options changed = options;
  const bool first = given.count(name) == 0;
  if (first) clear_option(changed, name, table);
  std::string error;
  switch (set_option(changed, name, value, error, table)) {
    case OptionOutcome::set:
      if (first) given.insert(name);
      options = std::move(changed);
      return;
    case OptionOutcome::unknown:
      warnings.push_back(where + ": unknown key " + printable_text(key));
      return;
    case OptionOutcome::bad_value:
      warnings.push_back(where + ": " + error);
      return;
  }
}

}  // namespace

fs::path user_config_path() {
  if (const char* config = env_value("XDG_CONFIG_HOME"))
    return fs::path(config) / kConfigDirName / "config";
  if (const char* home = env_value("HOME"))
    return fs::path(home) / ".config" / kConfigDirName / "config";
  return fs::path();
}

fs::path system_config_path() {
  if (const char* path = env_value("WRENHOLLOW_EMULATOR_SYSTEM_CONFIG")) return fs::path(path);
  return fs::path("/etc") / kConfigDirName / "config";
}

void apply_config_text(const std::string& text, const std::string& origin, Options& options,
                       std::vector<std::string>& warnings, const OptionTable& table) {
  // Starts empty for each text: if the system file gives two mirrors and the user file one, only
  // the user's remains.
  std::set<std::string> given;
  size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++number;
    apply_line(text.substr(start, end - start), origin + ":" + std::to_string(number), table,
               options, given, warnings);
    // Steps over the newline. For "a\nb" `start` goes 0, 2, 4 and the loop ends, so a last line
    // without a newline is still applied.
    start = end + 1;
  }
}

namespace {

// Why a configuration file that another user could have written is not to be trusted, as ssh
// refuses such files; empty when it may be read. The system's file must belong to root, the
// user's to this user or root.
std::string untrusted_because(const struct stat& st, ConfigFileKind kind) {
  const uid_t me = ::geteuid();
  if (kind == ConfigFileKind::system && st.st_uid != 0)
    return "owned by uid " + std::to_string(st.st_uid) + ", not by root";
  if (kind == ConfigFileKind::user && st.st_uid != 0 && st.st_uid != me)
    return "owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
           std::to_string(me) + ") or root";
  if (st.st_mode & S_IWOTH) return "writable by every user";
  if (st.st_mode & S_IWGRP) return "writable by its group";
  return std::string();
}

}  // namespace

void apply_config_file(const fs::path& path, ConfigFileKind kind, Options& options,
                       std::vector<std::string>& warnings, const OptionTable& table) {
  if (path.empty()) return;
  const std::string name = printable_text(path.string());
  struct stat st;
  // A file that cannot even be looked at (missing, or behind a directory closed to this user)
  // is no file here.
  if (::stat(path.c_str(), &st) != 0) return;
  FileError error;
  const int fd = open_regular_file(path, error);
  if (fd < 0) {
    warnings.push_back(name + ": " +
                       (error.code == 0 ? error.reason : "cannot be read (" + error.reason + ")") +
                       ", ignored");
    return;
  }
  std::string text;
  std::string untrusted;
  // The opened descriptor is examined, not the path again, so the checks hold for the very file
  // that is read even if the path is replaced meanwhile. The order matters: a file refused by its
  // owner or mode is never read.
  const bool read = ::fstat(fd, &st) == 0 && (untrusted = untrusted_because(st, kind)).empty() &&
                    read_open_file(fd, text, kSmallFileLimit, error);
  ::close(fd);
  // Tested before `read`, which is false in this case too and would give the less exact message.
  if (!untrusted.empty()) {
    warnings.push_back(name + ": " + untrusted + ", ignored");
    return;
  }
  if (!read) {
    warnings.push_back(name + ": " + (error.code == EFBIG ? error.reason : "cannot be read") +
                       ", ignored");
    return;
  }
  if (text.find('\0') != std::string::npos) {
    warnings.push_back(name + ": binary data, ignored");
    return;
  }
  apply_config_text(text, name, options, warnings, table);
}
