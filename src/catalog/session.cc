#include "catalog/session.h"

#include <unistd.h>

#include <utility>

#include "catalog/index_cache.h"
#include "catalog/index_trust.h"
#include "catalog/index_urls.h"
#include "store/layout.h"
#include "store/state_paths.h"

Session::Session(std::filesystem::path state_dir, std::string index_url, HttpOptions http)
    : state_dir(std::move(state_dir)), index_url(std::move(index_url)), http(std::move(http)) {
  // The command's transfers to one host, index to image, go over one connection.
  if (this->http.connection_share == nullptr) this->http.connection_share = make_connection_share();
}

void Session::load_cached_index() {
  index_online = false;
  index = ImageIndex();
  index_expired_on.clear();
  const CachedIndexFile file = open_index_cache(state_dir);
  if (file.fd < 0) return;
  // An unusable cache, or one whose signature no longer verifies, leaves the index empty.
  TrustedIndex cached = read_index(file.fd, file.signature, nullptr, trust_keys);
  ::close(file.fd);
  if (!cached.ok) return;
  index = std::move(cached.index);
  index_expired_on = std::move(cached.expired_on);
  resolve_index_urls(index_url, index);
}

IndexFetch Session::download_index() const {
  return fetch_index(index_url, http, trust_keys, state_dir);
}

void Session::refresh_index() { apply_index(download_index()); }

void Session::apply_index(IndexFetch fetched) {
  const bool authentic = fetched.ok || !fetched.expired_on.empty();
  if (authentic && fetched.is_signed &&
      is_rollback(fetched.signed_at, read_cached_signature(state_dir), trust_keys)) {
    fetched.ok = false;
    fetched.expired_on.clear();
    fetched.error = "index is older than the one already seen";
    fetched.distrusted = true;
  }
  index_distrusted = !fetched.ok && fetched.distrusted;
  if (!fetched.ok) {
    index_error = std::move(fetched.error);
    if (fetched.expired_on.empty()) {
      load_cached_index();
      return;
    }
    // The publisher's latest word, past its expiry: shown as an expired cache is, nothing
    // downloaded on it, and the cache left as it was.
    index_online = false;
    index = std::move(fetched.index);
    index_expired_on = std::move(fetched.expired_on);
    return;
  }
  index = std::move(fetched.index);
  index_online = true;
  index_expired_on.clear();
  index_error.clear();
  // Keeping the online index matters more than the cache; the next offline run finds the
  // older copy.
  keep_index_cache(state_dir, fetched.body, fetched.signature, fetched.body_hash);
  adopt_legacy_image(state_dir, index.images);
}
