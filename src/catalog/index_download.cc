#include "catalog/index_download.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/blake2b.h"
#include "catalog/index_parser.h"
#include "catalog/index_trust.h"
#include "catalog/index_urls.h"
#include "net/timeouts.h"
#include "store/state_paths.h"

namespace {

// Closes the descriptor it holds when it goes.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The index body on its way to a temporary file, hashed as it arrives.
struct BodyWriter {
  int fd = -1;
  bool hash = false;
  int write_error = 0;  // the errno of a failed write; 0 while none failed
  Blake2bStream stream;

  bool write(const char* data, size_t size) {
    if (hash) blake2b_update(stream, std::string_view(data, size));
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = n < 0 ? errno : ENOSPC;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void restart() {
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) write_error = errno;
    blake2b_start(stream);
  }
};

// Far above a signature file, so that an oversized one reads as malformed, and low enough that
// an endless one costs no memory to speak of.
constexpr uint64_t kSignatureTransferLimit = uint64_t{1} << 20;

// The body from its first byte into the writer's file; false with `error` set.
bool fetch_body(const std::string& index_url, const HttpOptions& http, BodyWriter& writer,
                const std::filesystem::path& path, std::string& error) {
  writer.restart();
  BodySink sink;
  sink.write = [&writer](const char* data, size_t size) { return writer.write(data, size); };
  sink.restart = [&writer] { writer.restart(); };
  const HttpResult result =
      http_get_pieces(index_url, sink, http, kIndexTimeoutSeconds, kIndexSizeLimit);
  if (writer.write_error != 0) {
    error = "cannot write " + path.string() + ": " + std::strerror(writer.write_error);
    return false;
  }
  if (!result.succeeded) error = result.message;
  return result.succeeded;
}

// The signature from the origin; mirrors serve images only.
bool fetch_signature(const std::string& index_url, const HttpOptions& http, std::string& text,
                     std::string& error) {
  const std::string url = index_url + ".minisig";
  text.clear();
  const HttpResult r = http_get(url, text, http, kIndexTimeoutSeconds, kSignatureTransferLimit);
  if (r.succeeded) return true;
  error = "index signature is not valid: cannot fetch " + url + ": " + r.message;
  return false;
}

// Fetches the body and, with keys, its signature, and reads them; a pair that does not verify is
// asked for once more. False, with `fetched` saying why, when a transfer failed.
bool fetch_pair(const std::string& index_url, const HttpOptions& http,
                const std::vector<MinisignKey>& keys, const std::filesystem::path& path,
                BodyWriter& writer, IndexFetch& fetched, TrustedIndex& read) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!fetch_body(index_url, http, writer, path, fetched.error)) return false;
    fetched.body_hash = blake2b_finish(writer.stream);
    if (!keys.empty() && !fetch_signature(index_url, http, fetched.signature, fetched.error)) {
      fetched.distrusted = true;
      return false;
    }
    read = read_index(writer.fd, fetched.signature, &fetched.body_hash, keys);
    // The body of one publish and the signature of the next are a race, not a forgery.
    if (!read.signature_refused) break;
  }
  return true;
}

}  // namespace

IndexFetch fetch_index(const std::string& index_url, const HttpOptions& http,
                       const std::vector<MinisignKey>& keys,
                       const std::filesystem::path& state_dir) {
  IndexFetch fetched;
  if (index_url.empty()) {
    fetched.error = "no index URL configured";
    return fetched;
  }
  const std::filesystem::path path = index_download_path(state_dir);
  // A temporary left by a dead process of the same id, or a link planted in its place, goes
  // first; the exclusive create then never writes through a link.
  ::unlink(path.c_str());
  OpenFile file;
  file.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file.fd < 0) {
    fetched.error = "cannot write " + path.string() + ": " + std::strerror(errno);
    return fetched;
  }
  fetched.body = TemporaryFile(path);

  BodyWriter writer;
  writer.fd = file.fd;
  writer.hash = !keys.empty();
  TrustedIndex read;
  if (!fetch_pair(index_url, http, keys, path, writer, fetched, read)) return fetched;
  if (!read.ok) {
    fetched.error = std::move(read.error);
    fetched.distrusted = !keys.empty();
    return fetched;
  }
  fetched.index = std::move(read.index);
  fetched.is_signed = read.is_signed;
  fetched.signed_at = read.signed_at;
  resolve_index_urls(index_url, fetched.index);
  // A fresh index already past its expiry is no refresh, whatever else it says.
  if (!read.expired_on.empty()) {
    fetched.error = expired_index_message(read.expired_on);
    fetched.expired_on = std::move(read.expired_on);
    fetched.distrusted = true;
    return fetched;
  }
  fetched.ok = true;
  return fetched;
}
