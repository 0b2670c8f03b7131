#pragma once

#include <memory>
#include <string>

// Connections, resolved names and TLS sessions that the transfers of one command reuse, so
// that the index, its signature, the checksum document and the image from one host travel over
// one connection. libcurl matches a kept connection to a request by host, port, proxy and TLS
// settings (the CA bundle among them), so a request never takes one made under other settings.
struct ConnectionShare;

// A new, empty share; libcurl's part is made by the first lease, and when libcurl cannot make
// it every transfer connects afresh.
std::shared_ptr<ConnectionShare> make_connection_share();

// "scheme://authority" of `url`: what a server's certificate is checked against, redirects aside.
std::string url_origin(const std::string& url);

// Whether only the user's CA bundle verified the server at `origin` earlier in this command;
// false without a share.
bool needs_given_bundle(const std::shared_ptr<ConnectionShare>& share, const std::string& origin);
void note_given_bundle(const std::shared_ptr<ConnectionShare>& share, const std::string& origin);

// One transfer's turn at a share. libcurl does not support kept connections being shared by
// transfers running on several threads at once, so one holder at a time uses the share and a
// transfer that finds it taken connects afresh rather than waiting. The easy handle that was
// given `handle()` must be cleaned up, or detached, before the lease goes. Taken after
// init_http().
struct ShareLease {
  explicit ShareLease(const std::shared_ptr<ConnectionShare>& share);
  ShareLease(const ShareLease&) = delete;
  ShareLease& operator=(const ShareLease&) = delete;
  ~ShareLease();
  // The CURLSH* to set as CURLOPT_SHARE, or null when this transfer goes without.
  void* handle() const;

  std::shared_ptr<ConnectionShare> held;
};
