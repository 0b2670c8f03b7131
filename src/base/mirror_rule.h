#pragma once

#include <string>
#include <vector>

// An image URL that begins with `from` is downloaded from `to` followed by the rest of it.
struct MirrorRule {
  std::string from;
  std::string to;
};

// Parses "FROM=TO"; false with `error` set when "=" is missing or a side is not an http(s) URL.
bool parse_mirror_rule(const std::string& text, MirrorRule& rule, std::string& error);

// Parses rules separated by whitespace, appending them to `rules`; stops at the first bad one.
bool parse_mirror_rules(const std::string& text, std::vector<MirrorRule>& rules,
                        std::string& error);

// Where to download `url` from under the first rule that matches it; empty when none does.
std::string mirror_url(const std::vector<MirrorRule>& rules, const std::string& url);

// `url` without the "user:password@" of its authority, fit to be printed; a password holding an
// unencoded "/" is hidden too.
std::string without_credentials(const std::string& url);

// True when either side of `rule` carries a user name or password.
bool has_credentials(const MirrorRule& rule);
