#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/minisign.h"

// A minisign secret key, decrypted, in memory that libsodium guards (never swapped, wiped when
// the key goes); only sign_index reads the secret.
class SecretKey {
 public:
  SecretKey();
  ~SecretKey();
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  MinisignKey public_key;  // the public half, as the ".pub" beside it holds it
  unsigned char* secret() const { return secret_; }

 private:
  unsigned char* secret_;  // libsodium's 64-byte Ed25519 secret key
};

// Asks for the password of an encrypted key; false with `error` when there is none to be had.
using PasswordSource = std::function<bool(std::string& password, std::string& error)>;

// Reads a minisign secret key file's text: unencrypted, or encrypted with a password derived by
// scrypt, which `password` is asked for only then. False with `error` when the text is not such
// a key, the password is wrong or the key's checksum does not hold.
bool load_secret_key(const std::string& text, const PasswordSource& password, SecretKey& key,
                     std::string& error);

// A ".minisig" file for `body` in minisign's hashed form: its BLAKE2b-512 signed, then the
// signature and `trusted_comment` signed together.
std::string sign_with_key(const SecretKey& key, std::string_view body,
                          const std::string& trusted_comment);
