#include "catalog/index_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "base/disk_sync.h"
#include "base/files.h"
#include "base/minisign.h"
#include "store/state_paths.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kComparePiece = size_t{64} << 10;

bool read_piece(int fd, char* buffer, size_t size, ssize_t& got) {
  do {
    // A signal can interrupt the read before any data arrives, which is retried; zero bytes means
    // end of file and counts as success.
    got = ::read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got >= 0;
}

// True when both regular files hold the same bytes; read in pieces, never whole.
bool same_content(const fs::path& a, const fs::path& b) {
  // The cached side may be anything a user left there; a FIFO must not hold up the refresh.
  FileError ignored;
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const int fb = open_regular_file(b, ignored);
  struct stat sa {
  }, sb{};
  bool same = fa >= 0 && fb >= 0 && ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 &&
              sa.st_size == sb.st_size;
  std::unique_ptr<char[]> pa(new char[kComparePiece]), pb(new char[kComparePiece]);
  while (same) {
    ssize_t na = 0, nb = 0;
    if (!read_piece(fa, pa.get(), kComparePiece, na) || !read_piece(fb, pb.get(), na, nb) ||
        na != nb) {
      same = false;
      break;
    }
    if (na == 0) break;
    same = std::memcmp(pa.get(), pb.get(), static_cast<size_t>(na)) == 0;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

// The file name of the body whose BLAKE2b-512 is `body_hash`, from its first 16 bytes.
std::string body_name(const Blake2b512& body_hash) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < 16; ++i) {
    hex += kDigits[body_hash[i] >> 4];
    hex += kDigits[body_hash[i] & 15];
  }
  return signed_index_body_name(hex);
}

// Flushes `body` and renames it to `target`, then flushes the directory.
bool land_body(const fs::path& state_dir, TemporaryFile& body, const fs::path& target) {
  std::string error;
  if (!sync_file_data(body.path(), error)) return false;
  std::error_code ec;
  fs::rename(body.path(), target, ec);
  if (ec) return false;
  body.release();
  return sync_directory(state_dir, error);
}

// Deletes the cache files other than `keep`: bodies no "signed-index" names any longer, and the
// files of the other form.
void remove_other_caches(const fs::path& state_dir, bool keep_signed, const std::string& keep) {
  std::error_code ec;
  if (keep_signed) {
    fs::remove(index_cache_path(state_dir), ec);
    fs::remove(index_signature_path(state_dir), ec);
  } else {
    fs::remove(signed_index_path(state_dir), ec);
  }
  fs::directory_iterator it(state_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code ignored;
    if (is_signed_index_body_name(name) && name != keep) fs::remove(it->path(), ignored);
  }
}

// The most a "signed-index" holds: a body's name on its own line, then a signature file.
constexpr uint64_t kSignedIndexLimit = kSignatureFileLimit + 128;

// The body "signed-index" names and the signature after it; false when it holds no such pair.
bool read_signed_index(const fs::path& state_dir, std::string& name, std::string& signature) {
  std::string text;
  if (!read_file(signed_index_path(state_dir), text, kSignedIndexLimit)) return false;
  const size_t end = text.find('\n');
  if (end == std::string::npos) return false;
  name = text.substr(0, end);
  signature = text.substr(end + 1);
  return is_signed_index_body_name(name);
}

bool has_signed_index(const fs::path& state_dir) {
  struct stat st {};
  return ::lstat(signed_index_path(state_dir).c_str(), &st) == 0 || errno != ENOENT;
}

// Opens `path` for reading when it is a regular file; -1 otherwise.
int open_regular(const fs::path& path, int extra_flags) {
  // Non-blocking, so that a FIFO in its place cannot hold the open; regular files ignore it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool keep_index_cache(const fs::path& state_dir, TemporaryFile& body, const std::string& signature,
                      const Blake2b512& body_hash) {
  if (signature.empty()) {
    const fs::path cache = index_cache_path(state_dir);
    // Flushed only when it replaces the cache: an unchanged index costs no write.
    if (!same_content(body.path(), cache) && !land_body(state_dir, body, cache)) return false;
    if (has_signed_index(state_dir)) remove_other_caches(state_dir, false, std::string());
    return true;
  }
  const std::string name = body_name(body_hash);
  const std::string pair = name + "\n" + signature;
  const fs::path pair_path = signed_index_path(state_dir);
  const fs::path target = state_dir / name;
  const bool body_in_place = same_content(body.path(), target);
  if (!body_in_place || !file_holds(pair_path, pair)) {
    // Under a name nothing reads yet, so the cache in place stands until the pair is switched.
    if (!body_in_place && !land_body(state_dir, body, target)) return false;
    if (!write_file_atomic(pair_path, pair)) return false;
  }
  // Also after a switch that a crash kept from deleting them.
  remove_other_caches(state_dir, true, name);
  return true;
}

CachedIndexFile open_index_cache(const fs::path& state_dir) {
  CachedIndexFile cached;
  if (!has_signed_index(state_dir)) {
    cached.fd = open_regular(index_cache_path(state_dir), 0);
    if (cached.fd >= 0 &&
        !read_file(index_signature_path(state_dir), cached.signature, kSignatureFileLimit))
      cached.signature.clear();
    return cached;
  }
  std::string name;
  if (read_signed_index(state_dir, name, cached.signature)) {
    cached.fd = open_regular(state_dir / name, O_NOFOLLOW);
  }
  if (cached.fd < 0) cached.signature.clear();
  return cached;
}

std::string read_cached_signature(const fs::path& state_dir) {
  std::string name, signature;
  if (has_signed_index(state_dir)) {
    if (!read_signed_index(state_dir, name, signature)) signature.clear();
    return signature;
  }
  if (!read_file(index_signature_path(state_dir), signature, kSignatureFileLimit))
    signature.clear();
  return signature;
}
