/*
 * Stores a fetched index with its signature in the state directory and reads them back. The new
 * body is first compared with the cached one and replaces it by rename only when they differ.
 * Until that rename succeeds, the temporary file stays with its owner, which deletes it.
 */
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
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat sa {
  }, sb{};
  // Unequal sizes settle the matter without reading, and a missing cache counts as different.
  bool same = fa >= 0 && fb >= 0 && ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 &&
              S_ISREG(sb.st_mode) && sa.st_size == sb.st_size;
  std::unique_ptr<char[]> pa(new char[kComparePiece]), pb(new char[kComparePiece]);
  while (same) {
    ssize_t na = 0, nb = 0;
    // The second read asks for just the bytes the first one got, which keeps the buffers aligned.
    // A shorter answer reads as different, which costs a rewrite but cannot pass off a changed
    // index as the same.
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

}  // namespace

bool keep_index_cache(const fs::path& state_dir, TemporaryFile& body,
                      const std::string& signature) {
  const fs::path sig_path = index_signature_path(state_dir);
  if (!signature.empty() && !file_holds(sig_path, signature) &&
      !write_file_atomic(sig_path, signature))
    return false;
  const fs::path cache = index_cache_path(state_dir);
  // The body is not released here, so its owner still deletes the duplicate.
  if (same_content(body.path(), cache)) return true;
  // Flushed only when it replaces the cache: an unchanged index costs no write.
  std::string error;
  if (!sync_file_data(body.path(), error)) return false;
  std::error_code ec;
  fs::rename(body.path(), cache, ec);
  if (ec) return false;
  // The file now lives under the cache's name, so the temporary path must no longer be unlinked.
  body.release();
  // A failure here returns false although the new cache is already in place.
  return sync_directory(state_dir, error);
}

int open_index_cache(const fs::path& state_dir) {
  // Non-blocking, so that a FIFO in its place cannot hold the open; regular files ignore it.
  const int fd = ::open(index_cache_path(state_dir).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  // Checks the open descriptor, not the path, so the file examined is the one that gets read.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_cached_signature(const fs::path& state_dir) {
  std::string text;
  if (!read_file(index_signature_path(state_dir), text, kSignatureFileLimit)) text.clear();
  return text;
}
