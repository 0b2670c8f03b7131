/*
 * Carries out the steps of a publish on a shared PublishRun. load_site reads the index and the
 * cache, check_images decides which images must be read and opens those, and check_expiry and
 * load_key settle the expiry and the signing key. Once the caller has hashed the opened images,
 * index_body and sign_body build the new index and its signature in memory, and write_site puts
 * everything on disk. The order matters: later steps use the stamps, sums, clock and key that
 * earlier ones left in the run.
 */
#include "publish/publish_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/disk_sync.h"
#include "base/files.h"
#include "base/text.h"
#include "base/url_reference.h"
#include "base/utc_time.h"
#include "catalog/index_parser.h"
#include "publish/password_prompt.h"

namespace fs = std::filesystem;

namespace {

std::string site_file(const PublishRun& run, const std::string& relative) {
  // `relative` must not be absolute, since joining an absolute path would drop run.site.
  return (fs::path(run.site) / relative).string();
}

std::string signature_path(const PublishRun& run) { return site_file(run, "index.json.minisig"); }

// The stamp of the control file, size 0 when there is none.
FileStamp control_stamp(const PublishRun& run, const SiteImage& image) {
  struct stat st {};
  if (::stat(site_file(run, image.relative + ".zsync").c_str(), &st) != 0) return FileStamp();
  return stamp_of(st);
}

// The cache vouches for the image, and, when control files are written, for its control file.
bool cache_holds(const PublishRun& run, ImageWork& work) {
  const auto found = run.cache.find(work.image.relative);
  // A change in size, mtime or inode is enough to have the image read again.
  if (found == run.cache.end() || !(found->second.image == work.stamp)) return false;
  const CachedImage& c = found->second;
  // The control file carries its URL, so a new URL needs a new control file, and that needs block
  // sums the cache does not keep: the image must be read again. Empty images get no control file,
  // so nothing is compared for them.
  if (run.options.zsync && work.stamp.size > 0 &&
      (c.control_url != work.image.control_url || c.control.size == 0 ||
       !(control_stamp(run, work.image) == c.control)))
    return false;
  // The block sums stay unset, so no control text can be made from a cached image.
  work.sums.size = work.stamp.size;
  work.sums.sha256 = c.sha256;
  work.sums.sha1 = c.sha1;
  return true;
}

bool open_image(ImageWork& work, std::string& error) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the regular-file test below
  // then refuses it.
  work.fd = ::open(work.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  if (work.fd < 0 || fstat(work.fd, &st) != 0) {
    error = "cannot read " + work.path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = work.path + " is not a regular file";
    return false;
  }
  // Replaces the stamp taken by path with that of the opened file, which is the one to be hashed,
  // even if the path was replaced in between.
  work.stamp = stamp_of(st);
  return true;
}

}  // namespace

// The run owns the descriptors. ImageWork closes nothing itself, so the vector can move its
// entries as it grows. One descriptor stays open for each image to be read until the run ends.
PublishRun::~PublishRun() {
  for (ImageWork& work : images) {
    if (work.fd >= 0) ::close(work.fd);
  }
}

bool load_site(PublishRun& run, std::string& error) {
  const std::string path = site_file(run, "index.json");
  if (!read_file(path, run.old_body, kIndexSizeLimit)) {
    error = "cannot read " + path;
    return false;
  }
  if (!run.options.base_url.empty()) {
    const UrlParts base = split_url(run.options.base_url);
    const std::string scheme = url_scheme(run.options.base_url);
    // Image paths go below this URL, which a query or a fragment at its end would prevent.
    if ((scheme != "http" && scheme != "https") || !base.has_authority || base.has_query ||
        base.has_fragment) {
      error = "--base-url must be an http or https URL: " + printable_text(run.options.base_url);
      return false;
    }
  }
  if (!read_site_index(run.old_body, run.options.base_url, run.index, error)) {
    error = path + ": " + error;
    return false;
  }
  // A missing or unreadable cache is no error: it stays empty and the images are read.
  std::string cache_text;
  if (read_file(site_file(run, kPublishCacheName), cache_text, uint64_t{64} << 20))
    run.cache = parse_publish_cache(cache_text);
  return true;
}

bool check_images(PublishRun& run, std::string& error) {
  for (const SiteImage& image : run.index.images) {
    ImageWork work;
    work.image = image;
    work.path = site_file(run, image.relative);
    struct stat st {};
    if (::stat(work.path.c_str(), &st) != 0) {
      error = image.id + ": cannot read " + work.path + ": " + std::strerror(errno);
      return false;
    }
    work.stamp = stamp_of(st);
    // A directory or device never counts as unchanged, so it reaches open_image and is refused
    // there.
    work.unchanged = S_ISREG(st.st_mode) && cache_holds(run, work);
    // An image the cache vouches for is not opened, so lost read permission would otherwise go
    // unnoticed.
    if (work.unchanged && ::access(work.path.c_str(), R_OK) != 0) {
      error = image.id + ": cannot read " + work.path + ": " + std::strerror(errno);
      return false;
    }
    // Stored before it is opened, so that the destructor closes the descriptor even when
    // open_image fails after the open. `work` is moved from here, hence back() below.
    run.images.push_back(std::move(work));
    if (!run.images.back().unchanged && !open_image(run.images.back(), error)) {
      error = image.id + ": " + error;
      return false;
    }
  }
  return true;
}

bool check_expiry(PublishRun& run, std::string& error) {
  // One clock reading serves both the expiry and the signature's timestamp.
  run.now = int64_t(std::time(nullptr));
  if (!run.options.expires.empty()) {
    if (!parse_expiry(run.options.expires, run.now, run.expires, error)) return false;
    run.has_expires = true;
  } else {
    // Without --expires the index keeps the expiry it has, which must still lie ahead; an index
    // without one stays without.
    const auto found = run.index.document.find("expires");
    if (found == run.index.document.end()) return true;
    if (!found->is_string() || !parse_utc_time(found->get<std::string>(), run.expires)) {
      error = "index.json has an \"expires\" that is not an RFC 3339 UTC time; give --expires";
      return false;
    }
    run.has_expires = true;
  }
  if (run.expires <= run.now) {
    error = "the expiry " + utc_time_text(run.expires) + " is in the past" +
            (run.options.expires.empty() ? "; give --expires" : "");
    return false;
  }
  return true;
}

bool load_key(PublishRun& run, std::string& error) {
  const std::string& key_file = run.options.key_file;
  if (key_file.empty()) {
    // Writing the index unsigned would leave the old signature beside a body it does not match.
    if (::access(signature_path(run).c_str(), F_OK) == 0) {
      error = "index.json is signed; give --key to sign it again";
      return false;
    }
    return true;
  }
  std::error_code ec;
  // Links are resolved first so that both paths compare in the same form. With the site at
  // /srv/site, a key in /srv/site/keys gives "keys" and one in the site itself gives ".", both
  // refused; /srv/keys gives "../keys" and passes.
  const fs::path key_dir = fs::weakly_canonical(fs::absolute(key_file, ec).parent_path(), ec);
  const fs::path site_dir = fs::weakly_canonical(run.site, ec);
  const auto rel = key_dir.lexically_relative(site_dir);
  if (!rel.empty() && *rel.begin() != "..") {
    error = key_file + " is inside the site, where the server would publish it";
    return false;
  }
  std::string text;
  if (!read_file(key_file, text, kSignatureFileLimit)) {
    error = "cannot read the secret key " + key_file;
    return false;
  }
  // A non-null key is what tells publish to sign.
  run.key = std::make_unique<SecretKey>();
  const bool loaded = load_secret_key(text, read_key_password, *run.key, error);
  std::memset(&text[0], 0, text.size());
  if (!loaded) {
    error = key_file + ": " + error;
    return false;
  }
  const bool dot_key = key_file.size() > 4 && key_file.compare(key_file.size() - 4, 4, ".key") == 0;
  // "site.key" pairs with "site.pub", and "minisign" with "minisign.pub".
  const std::string pub = (dot_key ? key_file.substr(0, key_file.size() - 4) : key_file) + ".pub";
  run.verify_key = run.key->public_key;
  run.verify_key_name = "the key's public half";
  std::string pub_text;
  // A missing public key file is accepted; the signature is then checked with the public half of
  // the secret key.
  if (!read_file(pub, pub_text, kSignatureFileLimit)) return true;
  MinisignKey beside;
  if (!parse_public_key(pub_text, beside, error)) {
    error = pub + ": " + error;
    return false;
  }
  // The id and the key must both match, or clients holding the .pub could not verify the new
  // index.
  if (beside.key_id != run.key->public_key.key_id ||
      beside.public_key != run.key->public_key.public_key) {
    error = key_file + " does not match the public key " + pub;
    return false;
  }
  run.verify_key = beside;
  run.verify_key_name = pub;
  return true;
}

std::string index_body(PublishRun& run) {
  nlohmann::ordered_json& doc = run.index.document;
  for (const ImageWork& work : run.images) {
    // `entry` is the image's position in the document, so fields not set here keep their values.
    nlohmann::ordered_json& entry = doc["images"][work.image.entry];
    entry["url"] = work.image.url;
    entry["sha256"] = work.sums.sha256;
    entry["size"] = work.sums.size;
    // The same condition decides in cache_holds and write_image_files. If they disagreed, the
    // index could name a control file that was never written.
    if (run.options.zsync && work.sums.size > 0) {
      entry["zsync"] = work.image.zsync;
    } else {
      entry.erase("zsync");
    }
  }
  if (run.has_expires) doc["expires"] = utc_time_text(run.expires);
  // Invalid UTF-8 is replaced in the output, where the default handler would throw.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

bool sign_body(const PublishRun& run, const std::string& body, std::string& signature,
               int64_t& timestamp, std::string& error) {
  // Starts from the run's clock and moves past the old signature if need be: with now 1000 and an
  // old timestamp of 1005 the new one is 1006. An old signature that is absent or does not parse
  // has no say.
  timestamp = run.now;
  std::string old;
  MinisignSignature parsed;
  std::string ignored;
  int64_t previous = 0;
  // The time of the pair being replaced, whichever key made it: the new one must be later.
  if (read_file(signature_path(run), old, kSignatureFileLimit) &&
      parse_signature(old, parsed, ignored) &&
      trusted_comment_timestamp(parsed.trusted_comment, previous, ignored) && previous >= timestamp)
    timestamp = previous + 1;
  signature =
      sign_with_key(*run.key, body, "timestamp:" + std::to_string(timestamp) + "\tfile:index.json");
  SignatureRules rules;
  // The check runs as of the signature's own timestamp, which can be ahead of the clock.
  rules.now = timestamp;
  // Verifying with the key from load_key catches a bad signature before it replaces a good one.
  const SignatureCheck check = verify_signature(body, signature, {run.verify_key}, rules);
  if (!check.ok) {
    error = "the new signature does not verify with " + run.verify_key_name + ": " + check.error;
    return false;
  }
  return true;
}

namespace {

bool write_or_fail(const std::string& path, const std::string& content, std::string& error) {
  FileError failure;
  if (write_file_atomic(path, content, failure)) return true;
  error = "cannot write " + path + ": " + failure.reason;
  return false;
}

// The image's ".sha256" document and control file, each written only when it differs.
bool write_image_files(PublishRun& run, ImageWork& work, std::string& error) {
  const std::string name = fs::path(work.image.relative).filename().string();
  // The line sha256sum reads: digest, two spaces, name. The name has no directory, so the check is
  // run from beside the image.
  const std::string checksum = work.sums.sha256 + "  " + name + "\n";
  if (!file_holds(work.path + ".sha256", checksum) &&
      !write_or_fail(work.path + ".sha256", checksum, error))
    return false;
  CachedImage cached;
  cached.image = work.stamp;
  cached.sha256 = work.sums.sha256;
  cached.sha1 = work.sums.sha1;
  // Without a control file `control` keeps size 0, so a later run with --zsync does not trust this
  // record and reads the image to make one.
  if (run.options.zsync && work.sums.size > 0) {
    // For an unchanged image cache_holds has already matched the control file on disk.
    if (!work.unchanged &&
        !write_or_fail(work.path + ".zsync",
                       zsync_control_text(work.sums, name, work.image.control_url), error))
      return false;
    // Taken after the write, so that it describes the file the next run will find.
    cached.control = control_stamp(run, work.image);
    cached.control_url = work.image.control_url;
  }
  run.cache[work.image.relative] = cached;
  return true;
}

// Both files of the pair are on disk under their temporary names before either is replaced.
bool write_signed_pair(PublishRun& run, const std::string& body, const std::string& signature,
                       std::string& error) {
  StagedFile index_file, signature_file;
  FileError failure;
  const std::string index_path = site_file(run, "index.json");
  // A failure while staging leaves the published pair in place, since neither name has been
  // replaced yet.
  if (!stage_file(index_path, body, index_file, failure)) {
    error = "cannot write " + index_path + ": " + failure.reason;
    return false;
  }
  if (!stage_file(signature_path(run), signature, signature_file, failure)) {
    discard_staged_file(index_file);
    error = "cannot write " + signature_path(run) + ": " + failure.reason;
    return false;
  }
  if (!land_staged_file(index_file, failure) || !land_staged_file(signature_file, failure)) {
    discard_staged_file(index_file);
    discard_staged_file(signature_file);
    error = "cannot replace index.json and its signature: " + failure.reason;
    return false;
  }
  std::string ignored;
  // The result is ignored because both files already have their final names.
  sync_directory(run.site, ignored);
  return true;
}

}  // namespace

bool write_site(PublishRun& run, const std::string& body, const std::string& signature,
                std::string& error) {
  PublishCache kept;
  // Emptied and then refilled from this run's images, so entries for images no longer listed drop
  // out.
  run.cache.swap(kept);
  // The index comes after the images' files, so a failure here leaves the old index in place.
  for (ImageWork& work : run.images) {
    if (!write_image_files(run, work, error)) return false;
  }
  // An empty signature means no key was loaded; sign_body never succeeds with an empty one.
  if (signature.empty()) {
    if (!write_or_fail(site_file(run, "index.json"), body, error)) return false;
  } else if (!write_signed_pair(run, body, signature, error)) {
    return false;
  }
  // A cache that cannot be written costs a read of every image next time, nothing more.
  write_file_atomic(site_file(run, kPublishCacheName), publish_cache_text(run.cache));
  return true;
}
