#pragma once

#include <cstddef>
#include <string>
#include <vector>

// "--name=value" split at its first "=": true with both parts (the value may be empty) when
// `word` is a long option written with "="; false for any other word.
bool split_option_word(const std::string& word, std::string& name, std::string& value);

enum class OptionValue {
  no_match,  // args[i] is not the option
  given,     // `value` holds it; `i` is at the last word used
  missing,   // the option ends the line, or is written "NAME=" with nothing after it
};

// Matches args[i] against the option `name` that takes a value, written "NAME VALUE" or
// "NAME=VALUE". The two-word form takes the next word whatever it is, as it always did.
OptionValue take_option_value(const std::vector<std::string>& args, size_t& i,
                              const std::string& name, std::string& value);
