#include "net/connection_share.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>

struct ConnectionShare {
  // Made by the first lease, so that a command without a transfer never initialises libcurl.
  CURLSH* share = nullptr;
  bool unavailable = false;  // libcurl could not make it: every transfer connects afresh
  // One lock per kind of data, as libcurl asks; indexed by curl_lock_data.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  // Set by the one lease using the share. A flag, not a mutex: a thread holding a lease may ask
  // for another (a document while its range connection lives), which then goes without.
  std::atomic<bool> taken{false};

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
