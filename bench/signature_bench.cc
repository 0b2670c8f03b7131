// Verifies the minisign signature of a generated index document (both forms) against parsing
// the same document with parse_index, in one run, and prints the best time of each and ratios:
// the whole check over a body at rest, and the check at the end of a transfer that streamed the
// BLAKE2b-512 of the body in 16 KiB pieces as libcurl hands them over (also timed). Then the path
// the launcher ships, read_index over the body in a file: a fresh download, whose hash was
// streamed, and a cache read, which hashes the file in pieces, each against the unsigned read.
// Usage: signature_bench [size_mib=30] [repeats=5]
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/blake2b.h"
#include "base/minisign.h"
#include "catalog/index_parser.h"
#include "catalog/index_trust.h"

namespace {

// What libcurl hands a write callback at most (CURL_MAX_WRITE_SIZE).
constexpr size_t kTransferPiece = 16384;

double best_seconds(int repeats, const std::function<bool()>& run) {
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) {
      std::fprintf(stderr, "a run failed\n");
      std::exit(1);
    }
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s < best) best = s;
  }
  return best;
}

// An index of about `size` bytes whose entries look like published ones, with an ignored
// "notes" text as real indexes carry, so that the entry count stays within the parser's limit.
std::string make_index(size_t size) {
  std::string text = "{\"latest_release\":\"img-000000\",\"images\":[";
  char entry[1024];
  const std::string notes(360, 'n');
  for (unsigned i = 0; text.size() < size; ++i) {
    std::snprintf(entry, sizeof entry,
                  "%s{\"id\":\"img-%06u\",\"channel\":\"stable\",\"label\":\"Image %u\","
                  "\"version\":\"2024.%u\",\"url\":\"https://images.example.org/img-%06u/"
                  "base.qcow2\",\"sha256\":\"%064x\",\"last_modified\":\"2024-05-01T12:00:00Z\","
                  "\"size\":%u,\"notes\":\"%s\"}\n",
                  i == 0 ? "" : ",", i, i, i, i, i, 1000000u + i, notes.c_str());
    text += entry;
  }
  return text + "]}\n";
}

std::string base64(const std::vector<unsigned char>& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// A ".minisig" file for `body` as minisign writes it, by a fresh key.
std::string sign(const std::string& body, bool hashed, MinisignKey& key) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  randombytes_buf(key.key_id.data(), key.key_id.size());
  std::copy(pk, pk + sizeof pk, key.public_key.begin());

  unsigned char sig[crypto_sign_BYTES];
  const auto* message = reinterpret_cast<const unsigned char*>(body.data());
  if (hashed) {
    unsigned char digest[64];
    crypto_generichash(digest, sizeof digest, message, body.size(), nullptr, 0);
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
  } else {
    crypto_sign_detached(sig, nullptr, message, body.size(), sk);
  }
  const std::string comment = "timestamp:1790000000\tfile:index.json";
  std::vector<unsigned char> global_input(sig, sig + sizeof sig);
  global_input.insert(global_input.end(), comment.begin(), comment.end());
  std::vector<unsigned char> global(crypto_sign_BYTES);
  crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), sk);

  std::vector<unsigned char> line = {'E', static_cast<unsigned char>(hashed ? 'D' : 'd')};
  line.insert(line.end(), key.key_id.begin(), key.key_id.end());
  line.insert(line.end(), sig, sig + sizeof sig);
  return "untrusted comment: signature from minisign secret key\n" + base64(line) +
         "\ntrusted comment: " + comment + "\n" + base64(global) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const long size_mib = argc > 1 ? std::atol(argv[1]) : 30;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  if (size_mib <= 0 || repeats <= 0 || sodium_init() < 0) {
    std::fprintf(stderr, "usage: signature_bench [size_mib] [repeats]\n");
    return 2;
  }
  const std::string body = make_index(static_cast<size_t>(size_mib) << 20);
  MinisignKey hashed_key;
  MinisignKey legacy_key;
  const std::string hashed_sig = sign(body, true, hashed_key);
  const std::string legacy_sig = sign(body, false, legacy_key);
  // An untrusted key first, as after a key rotation.
  MinisignKey old_key;
  randombytes_buf(old_key.key_id.data(), old_key.key_id.size());
  SignatureRules rules;
  rules.now = 1790003600;

  size_t entries = 0;
  const double parse = best_seconds(repeats, [&] {
    ImageIndex index;
    std::string error;
    const bool ok = parse_index(body, index, error);
    entries = index.images.size();
    return ok;
  });
  const double verify_hashed = best_seconds(repeats, [&] {
    return verify_signature(body, hashed_sig, {old_key, hashed_key}, rules).ok;
  });
  Blake2b512 streamed{};
  const double stream_hash = best_seconds(repeats, [&] {
    Blake2bStream stream;
    blake2b_start(stream);
    for (size_t at = 0; at < body.size(); at += kTransferPiece) {
      blake2b_update(stream, std::string_view(body).substr(at, kTransferPiece));
    }
    streamed = blake2b_finish(stream);
    return true;
  });
  const double verify_streamed = best_seconds(repeats, [&] {
    return verify_signature(body, hashed_sig, {old_key, hashed_key}, rules, &streamed).ok;
  });
  const double verify_legacy = best_seconds(repeats, [&] {
    return verify_signature(body, legacy_sig, {old_key, legacy_key}, rules).ok;
  });

  const double mib = double(body.size()) / (1 << 20);
  std::printf("index: %.1f MiB, %zu entries, best of %d runs\n", mib, entries, repeats);
  const auto row = [&](const char* name, double s) {
    std::printf("  %-30s %8.2f ms %8.1f MiB/s\n", name, s * 1e3, mib / s);
  };
  row("parse_index", parse);
  row("verify \"ED\" (BLAKE2b-512)", verify_hashed);
  row("verify \"Ed\" (legacy)", verify_legacy);
  row("hash streamed, 16 KiB pieces", stream_hash);
  std::printf("  %-30s %8.3f ms\n", "verify \"ED\", hash streamed", verify_streamed * 1e3);
  const double at_end = verify_streamed / parse;
  std::printf("ratio verify at the end of a streamed transfer / parse: %.3f%% (goal < 5%%) %s\n",
              at_end * 100, at_end < 0.05 ? "ok" : "MISSED");
  std::printf("ratio streamed hashing (during the transfer) / parse: %.2f%%\n",
              stream_hash / parse * 100);
  std::printf("ratio verify \"ED\" over a body at rest / parse: %.2f%%\n",
              verify_hashed / parse * 100);
  std::printf("ratio verify \"Ed\" (legacy, cannot stream) / parse: %.2f%%\n",
              verify_legacy / parse * 100);

  // The shipped path reads the body from the temporary the transfer wrote.
  char path[] = "/tmp/signature-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
    std::fprintf(stderr, "cannot write %s\n", path);
    return 1;
  }
  unlink(path);
  const std::vector<MinisignKey> keys = {old_key, hashed_key};
  // Interleaved, so that a change in the machine's load falls on all three alike.
  double read_unsigned = 1e30, read_fresh = 1e30, read_cache = 1e30;
  for (int i = 0; i < repeats; ++i) {
    read_unsigned =
        std::min(read_unsigned,
                 best_seconds(1, [&] { return read_index(fd, "", nullptr, {}, rules.now).ok; }));
    read_fresh = std::min(read_fresh, best_seconds(1, [&] {
                            return read_index(fd, hashed_sig, &streamed, keys, rules.now).ok;
                          }));
    read_cache = std::min(read_cache, best_seconds(1, [&] {
                            return read_index(fd, hashed_sig, nullptr, keys, rules.now).ok;
                          }));
  }
  close(fd);
  row("read_index, unsigned", read_unsigned);
  row("read_index, fresh \"ED\"", read_fresh);
  row("read_index, cached \"ED\"", read_cache);
  // read_index checks a download with the hash its transfer streamed: the check itself is the
  // "verify at the end" figure above; the difference of whole reads shows it, within the noise.
  const double shipped = (read_fresh - read_unsigned) / read_unsigned;
  std::printf(
      "ratio shipped path, download (read_index signed - unsigned) / unsigned: %.2f%% "
      "(goal < 5%%) %s\n",
      shipped * 100, shipped < 0.05 ? "ok" : "MISSED");
  std::printf("ratio shipped path, cache read (hashed from the file) / unsigned: %.2f%%\n",
              (read_cache - read_unsigned) / read_unsigned * 100);
  return 0;
}
