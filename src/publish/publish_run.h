#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "base/minisign.h"
#include "publish/image_sums.h"
#include "publish/publish_cache.h"
#include "publish/publish_options.h"
#include "publish/secret_key.h"
#include "publish/site_index.h"

// One image of a publish: where it is, whether it must be read, and what it yields.
struct ImageWork {
  SiteImage image;
  std::string path;
  FileStamp stamp;
  bool unchanged = false;  // the cache holds its sums: the image is not read
  int fd = -1;             // open for reading when it is to be read
  ImageSums sums;          // `size`, `sha256` and `sha1` always; block sums once read
};

// Everything one run decides before it writes a byte; every refusal is found while filling it.
struct PublishRun {
  PublishOptions options;
  std::string site;  // the site directory, as given
  std::string old_body;
  SiteIndex index;
  PublishCache cache;
  std::vector<ImageWork> images;
  std::unique_ptr<SecretKey> key;
  MinisignKey verify_key;  // the ".pub" beside the key, else the key's own public half
  std::string verify_key_name;
  bool has_expires = false;
  int64_t expires = 0;
  int64_t now = 0;
  ~PublishRun();
};

// The steps, in order; each false with `error` set, nothing written before write_site.
bool load_site(PublishRun& run, std::string& error);
bool check_images(PublishRun& run, std::string& error);
bool check_expiry(PublishRun& run, std::string& error);
bool load_key(PublishRun& run, std::string& error);

// The new "index.json", with every image's fields filled in.
std::string index_body(PublishRun& run);

// The signature of `body`, later than the one it replaces and checked with the public key.
bool sign_body(const PublishRun& run, const std::string& body, std::string& signature,
               int64_t& timestamp, std::string& error);

// Writes the images' documents and control files, then the index and its signature, then the
// cache. False with `error` at the first step that failed.
bool write_site(PublishRun& run, const std::string& body, const std::string& signature,
                std::string& error);
