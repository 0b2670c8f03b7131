#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>

// What a file looked like when it was last read: an image whose record still matches is not
// read again.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;
  bool operator==(const FileStamp& o) const {
    return size == o.size && mtime_ns == o.mtime_ns && inode == o.inode;
  }
};

FileStamp stamp_of(const struct stat& st);

// One image as the last publish left it.
struct CachedImage {
  FileStamp image;
  std::string sha256;
  std::string sha1;
  FileStamp control;        // the control file written for it; size 0 when none
  std::string control_url;  // the "URL:" line it was written with
};

// By the image's path below the site directory.
using PublishCache = std::map<std::string, CachedImage>;

// The cache's name in the site directory; a hidden file, of no use to a client.
inline constexpr const char* kPublishCacheName = ".wrenhollow-publish-cache";

// Reads the cache text; what does not parse is left out (and so read again).
PublishCache parse_publish_cache(const std::string& text);
std::string publish_cache_text(const PublishCache& cache);
