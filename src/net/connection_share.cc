#include "net/connection_share.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

struct ConnectionShare {
  // Made by the first lease, so that a command without a transfer never initialises libcurl.
  CURLSH* share = nullptr;
  bool unavailable = false;  // libcurl could not make it: every transfer connects afresh
  // One lock per kind of data, as libcurl asks; indexed by curl_lock_data.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  // Set by the one lease using the share. A flag, not a mutex: a thread holding a lease may ask
  // for another (a document while its range connection lives), which then goes without.
  std::atomic<bool> taken{false};
  std::mutex origins_lock;
  std::vector<std::string> given_bundle_origins;

  ConnectionShare() = default;
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;
  // Every lease, and so every easy handle using the share, is gone by now.
  ~ConnectionShare() { curl_share_cleanup(share); }
};

namespace {

void lock_data(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ConnectionShare*>(user)->locks[data].lock();
}

void unlock_data(CURL*, curl_lock_data data, void* user) {
  static_cast<ConnectionShare*>(user)->locks[data].unlock();
}

bool make_curl_share(ConnectionShare& shared) {
  CURLSH* s = curl_share_init();
  if (s == nullptr) return false;
  bool ok = curl_share_setopt(s, CURLSHOPT_USERDATA, &shared) == CURLSHE_OK &&
            curl_share_setopt(s, CURLSHOPT_LOCKFUNC, lock_data) == CURLSHE_OK &&
            curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, unlock_data) == CURLSHE_OK;
  for (curl_lock_data data :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
    ok = ok && curl_share_setopt(s, CURLSHOPT_SHARE, data) == CURLSHE_OK;
  if (!ok) {
    curl_share_cleanup(s);
    return false;
  }
  shared.share = s;
  return true;
}

}  // namespace

std::shared_ptr<ConnectionShare> make_connection_share() {
  return std::make_shared<ConnectionShare>();
}

ShareLease::ShareLease(const std::shared_ptr<ConnectionShare>& share) {
  if (share == nullptr || share->taken.exchange(true, std::memory_order_acquire)) return;
  held = share;
  if (held->share == nullptr && !held->unavailable) held->unavailable = !make_curl_share(*held);
}

ShareLease::~ShareLease() {
  if (held != nullptr) held->taken.store(false, std::memory_order_release);
}

void* ShareLease::handle() const { return held != nullptr ? held->share : nullptr; }

std::string url_origin(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  return url.substr(0, url.find_first_of("/?#", scheme_end + 3));
}

bool needs_given_bundle(const std::shared_ptr<ConnectionShare>& share, const std::string& origin) {
  if (share == nullptr) return false;
  std::lock_guard<std::mutex> lock(share->origins_lock);
  const std::vector<std::string>& known = share->given_bundle_origins;
  return std::find(known.begin(), known.end(), origin) != known.end();
}

void note_given_bundle(const std::shared_ptr<ConnectionShare>& share, const std::string& origin) {
  if (share == nullptr || needs_given_bundle(share, origin)) return;
  std::lock_guard<std::mutex> lock(share->origins_lock);
  share->given_bundle_origins.push_back(origin);
}
