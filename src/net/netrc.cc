/*
 * Turns netrc text into a list of credential blocks and picks the one that applies to a host.
 * parse_netrc moves a Tokens cursor over the text, fills one block at a time and checks it when
 * the next block or the end of the text closes it. Blocks gather in a local vector that reaches
 * the caller only once the whole text has parsed. find_netrc_machine later searches that list,
 * where an empty host marks the default block.
 */
#include "net/netrc.h"

#include <cctype>

namespace {

// Keeps a reference, so the text must outlive the cursor; pos only moves forward.
struct Tokens {
  const std::string& text;
  size_t pos = 0;

  void skip_space() {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  }

  // The next token, quotes and backslash escapes resolved; false at the end of the text.
  bool next(std::string& token) {
    skip_space();
    if (pos >= text.size()) return false;
    token.clear();
    // Backslashes are escapes only inside quotes: "a\"b c" gives a"b c, while an unquoted a\b
    // keeps its backslash. Without a closing quote the token runs to the end of the text, and ""
    // is a valid empty token.
    if (text[pos] == '"') {
      for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
        if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
        token += text[pos];
      }
      if (pos < text.size()) ++pos;
      return true;
    }
    while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos])))
      token += text[pos++];
    return true;
  }

  // A macro's body runs to the first empty line.
  void skip_macro() {
    const size_t end = text.find("\n\n", pos);
    pos = end == std::string::npos ? text.size() : end + 2;
  }
};

bool lower_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string block_name(const NetrcMachine& m) {
  return m.host.empty() ? std::string("the default block") : "machine " + m.host;
}

bool check_block(const NetrcMachine& m, std::string& error) {
  if (!m.login.empty() && m.password.empty()) {
    error = block_name(m) + " has a login but no password";
    return false;
  }
  if (m.login.empty() && !m.password.empty()) {
    error = block_name(m) + " has a password but no login";
    return false;
  }
  return true;
}

}  // namespace

bool parse_netrc(const std::string& text, std::vector<NetrcMachine>& machines, std::string& error) {
  std::vector<NetrcMachine> found;
  Tokens tokens{text};
  std::string word;
  bool open = false;
  NetrcMachine current;
  auto close_block = [&]() {
    if (!open) return true;
    if (!check_block(current, error)) return false;
    found.push_back(current);
    open = false;
    return true;
  };
  while (tokens.next(word)) {
    if (word == "machine" || word == "default") {
      if (!close_block()) return false;
      current = NetrcMachine();
      open = true;
      if (word == "machine" && !tokens.next(current.host)) {
        error = "\"machine\" without a host name";
        return false;
      }
    } else if (word == "login" || word == "password" || word == "account") {
      std::string value;
      if (!tokens.next(value)) {
        error = "\"" + word + "\" without a value";
        return false;
      }
      // The value has been consumed by now, so one that stands before the first block is dropped
      // instead of being read as a keyword.
      if (!open) continue;
      if (word == "login") current.login = value;
      if (word == "password") current.password = value;
    } else if (word == "macdef") {
      tokens.skip_macro();
    }
    // Anything else is a word this reader does not know; curl skips those too.
  }
  if (!close_block()) return false;
  machines = std::move(found);
  return true;
}

const NetrcMachine* find_netrc_machine(const std::vector<NetrcMachine>& machines,
                                       const std::string& host) {
  const NetrcMachine* fallback = nullptr;
  for (const NetrcMachine& m : machines) {
    if (m.host.empty()) {
      // The first default is only remembered, so a matching machine wins even when it comes later
      // in the list.
      if (fallback == nullptr) fallback = &m;
    } else if (lower_equal(m.host, host)) {
      return &m;
    }
  }
  return fallback;
}
