#include "catalog/index_download.h"

#include <algorithm>
#include <cctype>

#include "catalog/index_parser.h"
#include "net/timeouts.h"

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

void drop_file_image_urls(const std::string& index_url, ImageIndex& index) {
  if (is_file_url(index_url)) return;
  auto& images = index.images;
  images.erase(std::remove_if(images.begin(), images.end(),
                              [](const IndexEntry& entry) { return is_file_url(entry.url); }),
               images.end());
  const bool latest_kept = std::any_of(images.begin(), images.end(), [&](const IndexEntry& entry) {
    return entry.id == index.latest_release;
  });
  if (!latest_kept) index.latest_release.clear();
}

IndexFetch fetch_index(const std::string& index_url, const HttpOptions& http) {
  IndexFetch fetched;
  if (index_url.empty()) {
    fetched.error = "no index URL configured";
    return fetched;
  }
  const HttpResult result =
      http_get(index_url, fetched.body, http, kIndexTimeoutSeconds, kIndexSizeLimit);
  if (!result.succeeded) {
    fetched.error = result.message;
    return fetched;
  }
  if (!parse_index(fetched.body, fetched.index, fetched.error)) return fetched;
  drop_file_image_urls(index_url, fetched.index);
  fetched.ok = true;
  return fetched;
}
