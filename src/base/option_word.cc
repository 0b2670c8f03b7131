/*
 * Recognises a long option that carries a value: take_option_value tries the two-word form first,
 * then leaves the one-word form to split_option_word.
 */
#include "base/option_word.h"

bool split_option_word(const std::string& word, std::string& name, std::string& value) {
  if (word.size() < 3 || word.compare(0, 2, "--") != 0) return false;
  const size_t eq = word.find('=');
  // Refuses "--=x", which names no option; the name handed back keeps its dashes, so the caller
  // compares it with "--name" as it stands.
  if (eq == std::string::npos || eq == 2) return false;
  name = word.substr(0, eq);
  value = word.substr(eq + 1);
  return true;
}

OptionValue take_option_value(const std::vector<std::string>& args, size_t& i,
                              const std::string& name, std::string& value) {
  const std::string& word = args[i];
  if (word == name) {
    if (i + 1 == args.size()) return OptionValue::missing;
    value = args[++i];
    return OptionValue::given;
  }
  std::string written;
  std::string rest;
  if (!split_option_word(word, written, rest) || written != name) return OptionValue::no_match;
  if (rest.empty()) return OptionValue::missing;
  value = rest;
  return OptionValue::given;
}
