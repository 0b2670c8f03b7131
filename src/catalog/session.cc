#include "catalog/session.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/files.h"
#include "catalog/index_parser.h"
#include "store/layout.h"
#include "store/state_paths.h"

namespace {

constexpr long kIndexTimeoutSeconds = 20;

}  // namespace

Session::Session(Options opts) : options(std::move(opts)), state_dir(options.state_dir) {
  http.ca_bundle = options.ca_bundle;
  http.user_agent = "wrenhollow-emulator-launcher/" + options.app_version;
  http.mirrors = options.mirrors;
}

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

void Session::load_cached_index() {
  index_online = false;
  index = ImageIndex();
  std::string text;
  if (!read_file(index_cache_path(state_dir), text, kIndexSizeLimit)) return;
  // An unusable cache simply leaves the index empty.
  std::string ignored;
  parse_index(text, index, ignored);
  drop_file_image_urls(options.index_url, index);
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

void Session::refresh_index() { apply_index(fetch_index(options.index_url, http)); }

void Session::apply_index(IndexFetch fetched) {
  if (!fetched.ok) {
    index_error = std::move(fetched.error);
    load_cached_index();
    return;
  }
  index = std::move(fetched.index);
  index_online = true;
  index_error.clear();
  // Keeping the online index matters more than the cache; the next offline run finds the
  // older copy.
  const std::filesystem::path cache = index_cache_path(state_dir);
  if (!file_holds(cache, fetched.body)) write_file_atomic(cache, fetched.body);
  adopt_legacy_image(state_dir, index.images);
}
