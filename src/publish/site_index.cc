/*
 * Turns the text of a site's index into a list of images, each with its decoded path below the
 * site and the URLs to write for it. read_site_index walks the entries in order, and each passes
 * check_id before place_entry, which relies on a string "id" being there. place_entry strips a
 * matching base URL, lets site_path_of decide whether the rest names a file, then builds the URLs
 * from the still-escaped form. The first failure ends the whole read with one error.
 */
#include "publish/site_index.h"

#include <set>

#include "base/text.h"
#include "base/url_reference.h"
#include "store/state_paths.h"

using nlohmann::ordered_json;

namespace {

// Where the site's index would be, to resolve references against; any host would do.
constexpr const char* kSiteRoot = "http://site.invalid/site/";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; an escaped "/" or NUL, or a broken escape, is refused.
bool percent_decode(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must exist: at i = 0, "%41" has size 3 and passes, while "%4" has size 2 and is
    // refused.
    if (i + 2 >= in.size()) return false;
    const int hi = hex_value(in[i + 1]);
    const int lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    const char c = char(hi * 16 + lo);
    // A decoded "/" would add a directory level the URL does not show, and a NUL would cut the
    // path short in C calls.
    if (c == '/' || c == '\0') return false;
    out += c;
    // Steps over both digits, so decoded output is not decoded again: "%2541" gives "%41", not
    // "A".
    i += 2;
  }
  return true;
}

// Without a "/", rfind gives npos and npos + 1 wraps to 0, so the whole path comes back.
std::string last_segment(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Works before the id is checked: an entry with no string "id" is named by position, counted from
// 1.
std::string entry_name(const ordered_json& entry, size_t place) {
  const auto id = entry.find("id");
  if (id != entry.end() && id->is_string()) return printable_text(id->get<std::string>());
  return "entry " + std::to_string(place + 1);
}

// The entry's file and URLs, or false with `error`.
bool place_entry(const ordered_json& entry, size_t place, const std::string& base_url,
                 SiteImage& image, std::string& error) {
  const auto url_field = entry.find("url");
  const std::string name = entry_name(entry, place);
  if (url_field == entry.end() || !url_field->is_string() ||
      url_field->get<std::string>().empty()) {
    error = name + ": no \"url\"";
    return false;
  }
  const std::string url = url_field->get<std::string>();
  std::string reference = url;
  // The base ends in "/" here, so a base ending "/site/" does not match a URL under "/site2/".
  const bool under_base = !base_url.empty() && url.compare(0, base_url.size(), base_url) == 0;
  if (under_base) reference = url.substr(base_url.size());
  if (!site_path_of(reference, image.relative)) {
    error = name + ": " + printable_text(url) + " is not a file of the site" +
            (base_url.empty() ? " (an absolute URL needs --base-url)" : "");
    return false;
  }
  // site_path_of has already proved that the resolved URL starts with the root, so cutting off the
  // root's length is in range. Escapes stay, unlike in `image.relative`.
  const std::string encoded =
      resolve_url(kSiteRoot, reference).substr(std::string(kSiteRoot).size());
  image.entry = place;
  image.id = entry["id"].get<std::string>();
  if (base_url.empty()) {
    image.url = url;
    image.zsync = last_segment(encoded) + ".zsync";
    // For "a/b.img" this is "b.img", without the directory.
    image.control_url = last_segment(encoded);
  } else {
    image.url = base_url + encoded;
    image.zsync = image.url + ".zsync";
    image.control_url = image.url;
  }
  return true;
}

bool check_id(const ordered_json& entry, size_t place, std::set<std::string>& seen,
              std::string& error) {
  const auto id = entry.find("id");
  const std::string name = entry_name(entry, place);
  if (id == entry.end() || !id->is_string()) {
    error = name + ": no \"id\"";
    return false;
  }
  const std::string text = id->get<std::string>();
  if (!is_valid_image_id(text) || is_reserved_image_id(text)) {
    error = name +
            ": the launcher drops an entry with this id (1 to 64 of A-Z a-z 0-9 . _ + -, "
            "not starting with . or -, not legacy, custom or local)";
    return false;
  }
  if (!seen.insert(text).second) {
    error = name + ": two entries have this id";
    return false;
  }
  return true;
}

}  // namespace

bool site_path_of(const std::string& reference, std::string& relative) {
  const UrlParts parts = split_url(reference);
  if (!parts.scheme.empty() || parts.has_authority || parts.has_query || parts.has_fragment ||
      parts.path.empty() || parts.path[0] == '/')
    return false;
  const std::string root = kSiteRoot;
  // Resolving first exposes a climb: "../x" lands outside the root and fails the prefix test.
  const std::string resolved = resolve_url(root + "index.json", reference);
  if (resolved.compare(0, root.size(), root) != 0 || resolved.size() == root.size() ||
      resolved.back() == '/')
    return false;
  return percent_decode(resolved.substr(root.size()), relative);
}

bool read_site_index(const std::string& text, const std::string& base_url, SiteIndex& index,
                     std::string& error) {
  // With exceptions off, a syntax error yields a discarded value.
  ordered_json document = ordered_json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    error = "index.json is not a JSON object";
    return false;
  }
  const auto images = document.find("images");
  if (images == document.end() || !images->is_array()) {
    error = "index.json has no \"images\" list";
    return false;
  }
  std::string base = base_url;
  // An empty base stays empty, since that selects relative URLs in place_entry.
  if (!base.empty() && base.back() != '/') base += '/';
  SiteIndex out;
  std::set<std::string> seen;
  for (size_t i = 0; i < images->size(); ++i) {
    const ordered_json& entry = (*images)[i];
    if (!entry.is_object()) {
      error = "entry " + std::to_string(i + 1) + " is not an object";
      return false;
    }
    if (!check_id(entry, i, seen, error)) return false;
    SiteImage image;
    if (!place_entry(entry, i, base, image, error)) return false;
    out.images.push_back(std::move(image));
  }
  out.document = std::move(document);
  // Assigned only after every entry passed, so a failed read leaves the caller's `index`
  // untouched.
  index = std::move(out);
  return true;
}
