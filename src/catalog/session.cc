#include "catalog/session.h"

#include <utility>

#include "base/files.h"
#include "catalog/index_parser.h"
#include "store/layout.h"
#include "store/state_paths.h"

Session::Session(std::filesystem::path state_dir, std::string index_url, HttpOptions http)
    : state_dir(std::move(state_dir)), index_url(std::move(index_url)), http(std::move(http)) {}

void Session::load_cached_index() {
  index_online = false;
  index = ImageIndex();
  std::string text;
  if (!read_file(index_cache_path(state_dir), text, kIndexSizeLimit)) return;
  // An unusable cache simply leaves the index empty.
  std::string ignored;
  parse_index(text, index, ignored);
  drop_file_image_urls(index_url, index);
}

void Session::refresh_index() { apply_index(fetch_index(index_url, http)); }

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
