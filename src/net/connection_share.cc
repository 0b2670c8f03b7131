#include "net/connection_share.h"

#include <curl/curl.h>

#include <mutex>

#include "net/http.h"

struct ConnectionShare {
  CURLSH* share = nullptr;
  // One lock per kind of data, as libcurl asks; indexed by curl_lock_data.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex turn;  // held by the one lease using the share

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

}  // namespace

std::shared_ptr<ConnectionShare> make_connection_share() {
  init_http();
  auto shared = std::make_shared<ConnectionShare>();
  shared->share = curl_share_init();
  if (shared->share == nullptr) return nullptr;
  CURLSH* s = shared->share;
  bool ok = curl_share_setopt(s, CURLSHOPT_USERDATA, shared.get()) == CURLSHE_OK &&
            curl_share_setopt(s, CURLSHOPT_LOCKFUNC, lock_data) == CURLSHE_OK &&
            curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, unlock_data) == CURLSHE_OK;
  for (curl_lock_data data :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
    ok = ok && curl_share_setopt(s, CURLSHOPT_SHARE, data) == CURLSHE_OK;
  return ok ? shared : nullptr;
}

ShareLease::ShareLease(const std::shared_ptr<ConnectionShare>& share) {
  if (share != nullptr && share->turn.try_lock()) held = share;
}

ShareLease::~ShareLease() {
  if (held != nullptr) held->turn.unlock();
}

void* ShareLease::handle() const { return held != nullptr ? held->share : nullptr; }
