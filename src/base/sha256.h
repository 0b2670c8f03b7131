#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

struct Sha256 {
  uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint8_t block[64] = {};
  uint64_t block_len = 0;
  uint64_t total_len = 0;

  void update(const void* data, size_t n);
  // Compresses one 64-byte block into `state`.
  void transform(const uint8_t* block_data);
};

// Pads `h` and returns its 64 lowercase hex digits; `h` is spent afterwards.
std::string sha256_hex(Sha256& h);

// Hashes the file at `path` in 1 MiB chunks. `counter` grows by the bytes read; a set `cancel`
// stops after the current chunk. `hex` changes only on success; false for a file that is not a
// regular file (opened as open_regular_file opens it, so a FIFO never blocks).
bool sha256_file(const std::filesystem::path& path, std::string& hex,
                 std::atomic<uint64_t>* counter = nullptr,
                 const std::atomic<bool>* cancel = nullptr);

// True for exactly 64 characters of 0-9 and a-f.
bool is_usable_digest(const std::string& text);

// `text` in lower case when it is 64 hexadecimal digits of either case (as hashing tools of
// several platforms print them), else empty. Digests are stored and compared in lower case.
std::string lowercase_digest(const std::string& text);

// The digest a checksum document gives, "<hex digest>  <file name>" as sha256sum writes it: its
// first word through lowercase_digest, so empty when that is no digest.
std::string checksum_document_digest(const std::string& document);

// The two compression paths, exposed so that tests can compare them.
void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, size_t blocks);
void sha256_blocks_shani(uint32_t state[8], const uint8_t* data, size_t blocks);
bool sha256_shani_available();
