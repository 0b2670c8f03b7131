/*
 * Turns the publish cache into text and back, one line an image under a header line. The reader
 * and the writer share the order of ten tab-separated fields: the image's size, mtime and inode,
 * its SHA-256 and SHA-1, the control file's three stamp fields, its URL, and the path. A change to
 * that order must be made in both, and needs a new header so that older text is dropped whole.
 */
#include "publish/publish_cache.h"

#include <sstream>
#include <vector>

namespace {

constexpr const char* kHeader = "wrenhollow-publish-cache 1";

bool split_tabs(const std::string& line, std::vector<std::string>& fields, size_t count) {
  fields.clear();
  size_t begin = 0;
  // The path comes last and takes the rest of the line.
  while (fields.size() + 1 < count) {
    // A line with fewer than count - 1 tabs fails; empty fields pass and are left to the caller.
    const size_t tab = line.find('\t', begin);
    if (tab == std::string::npos) return false;
    fields.push_back(line.substr(begin, tab - begin));
    begin = tab + 1;
  }
  fields.push_back(line.substr(begin));
  return true;
}

bool parse_number(const std::string& text, uint64_t& value) {
  // The largest uint64_t has 20 digits. On failure `value` may already hold part of the number, so
  // callers drop it.
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint64_t(c - '0');
  }
  return true;
}

bool parse_stamp(const std::string& size, const std::string& mtime, const std::string& inode,
                 FileStamp& stamp) {
  uint64_t m = 0;
  return parse_number(size, stamp.size) && parse_number(mtime, m) &&
         parse_number(inode, stamp.inode) && (stamp.mtime_ns = int64_t(m), true);
}

std::string stamp_fields(const FileStamp& s) {
  return std::to_string(s.size) + "\t" + std::to_string(s.mtime_ns) + "\t" +
         std::to_string(s.inode);
}

}  // namespace

FileStamp stamp_of(const struct stat& st) {
  FileStamp s;
  s.size = uint64_t(st.st_size);
  s.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.inode = uint64_t(st.st_ino);
  return s;
}

PublishCache parse_publish_cache(const std::string& text) {
  PublishCache cache;
  std::istringstream in(text);
  std::string line;
  // An unknown header gives an empty cache, which makes the publisher read the images again.
  if (!std::getline(in, line) || line != kHeader) return cache;
  std::vector<std::string> f;
  while (std::getline(in, line)) {
    CachedImage c;
    if (!split_tabs(line, f, 10) || !parse_stamp(f[0], f[1], f[2], c.image) ||
        !parse_stamp(f[5], f[6], f[7], c.control) || f[3].size() != 64 || f[4].size() != 40 ||
        f[9].empty())
      continue;
    c.sha256 = f[3];
    c.sha1 = f[4];
    c.control_url = f[8];
    // When a path appears twice, the later line wins.
    cache[f[9]] = c;
  }
  return cache;
}

std::string publish_cache_text(const PublishCache& cache) {
  std::string out = std::string(kHeader) + "\n";
  for (const auto& [path, c] : cache) {
    // A name the line format cannot hold is simply read again next time.
    if (path.find_first_of("\t\n") != std::string::npos ||
        c.control_url.find_first_of("\t\n") != std::string::npos)
      continue;
    out += stamp_fields(c.image) + "\t" + c.sha256 + "\t" + c.sha1 + "\t" +
           stamp_fields(c.control) + "\t" + c.control_url + "\t" + path + "\n";
  }
  return out;
}
