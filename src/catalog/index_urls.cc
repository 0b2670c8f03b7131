#include "catalog/index_urls.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "base/url_reference.h"

namespace {

// Blanks and control bytes around a URL are not part of it, as a browser reads it.
std::string without_surrounding_blanks(const std::string& url) {
  size_t begin = 0;
  size_t end = url.size();
  while (begin < end && static_cast<unsigned char>(url[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(url[end - 1]) <= 0x20) --end;
  return url.substr(begin, end - begin);
}

// A remote index must never make the launcher read local files or speak other protocols.
bool scheme_allowed(const std::string& url, bool local_index) {
  const std::string scheme = url_scheme(url);
  return scheme == "http" || scheme == "https" || (local_index && scheme == "file");
}

}  // namespace

bool is_file_url(const std::string& url) {
  static const char kScheme[] = "file:";
  size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  if (url.size() - start < sizeof(kScheme) - 1) return false;
  for (size_t i = 0; i + 1 < sizeof(kScheme); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[start + i]);
    if (std::tolower(c) != kScheme[i]) return false;
  }
  return true;
}

void resolve_index_urls(const std::string& index_url, ImageIndex& index) {
  const bool local = is_file_url(index_url);
  const std::string base = without_surrounding_blanks(index_url);
  auto& images = index.images;
  for (IndexEntry& entry : images) {
    entry.url = resolve_url(base, without_surrounding_blanks(entry.url));
    if (!scheme_allowed(entry.url, local)) {
      entry.url.clear();
      continue;
    }
    if (entry.zsync.empty()) continue;
    // A relative one stays so: it is found beside the image on a mirror as at the origin.
    entry.zsync = without_surrounding_blanks(entry.zsync);
    const std::string zsync = resolve_url(entry.url, entry.zsync);
    if (!scheme_allowed(zsync, local)) {
      entry.zsync_refused = "the control file URL " +
                            printable_text(zsync.empty() ? entry.zsync : zsync) +
                            (local ? " is not http, https or file" : " is not http or https");
      entry.zsync.clear();
    }
  }
  images.erase(std::remove_if(images.begin(), images.end(),
                              [](const IndexEntry& entry) { return entry.url.empty(); }),
               images.end());
  const bool latest_kept = std::any_of(images.begin(), images.end(), [&](const IndexEntry& entry) {
    return entry.id == index.latest_release;
  });
  if (!latest_kept) index.latest_release.clear();
}
