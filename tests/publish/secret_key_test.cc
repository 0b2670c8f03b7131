/*
 * Builds minisign secret key files byte by byte with libsodium and checks that the loader accepts
 * the good ones and names what is wrong with the others. Accepted keys go full circle: key_file
 * hands back the public half, sign_with_key signs a body, and verify_signature checks it with that
 * public half. sodium_init has to come before key_file, which draws random bytes and keys.
 */
#include "publish/secret_key.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A key file as minisign writes it: unencrypted (key derivation name zero, checksum zero) or
// encrypted under `password` with scrypt at its lowest cost.
std::string key_file(const std::string* password, MinisignKey& pub,
                     unsigned char* corrupt_at = nullptr) {
  // The 158 bytes are a 54-byte header and a 104-byte secret part. The header holds three two-byte
  // names, a 32-byte salt at 6 and two 8-byte limits at 38 and 46; the part holds the key id (8),
  // the secret key (64) and the checksum (32).
  std::vector<unsigned char> raw(158, 0);
  std::memcpy(&raw[0], "Ed", 2);
  std::memcpy(&raw[4], "B2", 2);
  unsigned char* part = &raw[54];
  randombytes_buf(part, 8);
  unsigned char pk[32];
  crypto_sign_keypair(pk, part + 8);
  std::memcpy(pub.key_id.data(), part, 8);
  std::memcpy(pub.public_key.data(), pk, 32);
  if (password != nullptr) {
    std::memcpy(&raw[2], "Sc", 2);
    randombytes_buf(&raw[6], 32);
    const uint64_t ops = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_MIN;
    const uint64_t mem = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_MIN;
    // Shifting byte by byte stores the limits in little-endian order whatever the host's own order
    // is.
    for (int i = 0; i < 8; ++i) raw[38 + i] = (unsigned char)(ops >> (8 * i));
    for (int i = 0; i < 8; ++i) raw[46 + i] = (unsigned char)(mem >> (8 * i));
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, 32);
    // The checksum covers the algorithm name, key id and secret key in plain form, so it has to be
    // computed before the part is encrypted.
    crypto_generichash_update(&st, &raw[0], 2);
    crypto_generichash_update(&st, part, 72);
    crypto_generichash_final(&st, part + 72, 32);
    unsigned char stream[104];
    EXPECT_EQ(0, crypto_pwhash_scryptsalsa208sha256(stream, sizeof stream, password->data(),
                                                    password->size(), &raw[6], ops, mem));
    // The checksum is encrypted along with the key, so a wrong password shows as a checksum that
    // does not match.
    for (int i = 0; i < 104; ++i) part[i] ^= stream[i];
  }
  // Byte 20 of the part is byte 12 of the secret key, in its seed half; the public half stored
  // after it stays unchanged. The pointer serves as a switch and is not written through.
  if (corrupt_at != nullptr) part[20] ^= 1;
  // The encoded length includes the terminating zero, which the resize below cuts off again.
  std::string b64(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(&b64[0], b64.size(), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(std::strlen(b64.c_str()));
  return "untrusted comment: minisign encrypted secret key\n" + b64 + "\n";
}

PasswordSource giving(const std::string& password, int* asked) {
  return [password, asked](std::string& out, std::string&) {
    ++*asked;
    out = password;
    return true;
  };
}

TEST(SecretKey, UnencryptedAndEncryptedKeysSignWhatTheLauncherVerifies) {
  ASSERT_GE(sodium_init(), 0);
  const std::string password = "pass phrase";
  // The null pointer stands for the unencrypted key, for which the password source must not be
  // called at all.
  for (const std::string* with : {static_cast<const std::string*>(nullptr), &password}) {
    MinisignKey pub;
    const std::string text = key_file(with, pub);
    int asked = 0;
    SecretKey key;
    std::string error;
    ASSERT_TRUE(load_secret_key(text, giving(password, &asked), key, error)) << error;
    EXPECT_EQ(with ? 1 : 0, asked);
    EXPECT_EQ(pub.key_id, key.public_key.key_id);
    EXPECT_EQ(pub.public_key, key.public_key.public_key);
    const std::string body = "{\"images\": []}\n";
    const std::string signature = sign_with_key(key, body, "timestamp:1700000000\tfile:index.json");
    SignatureRules rules;
    rules.now = 1700000000;
    const SignatureCheck check = verify_signature(body, signature, {pub}, rules);
    EXPECT_TRUE(check.ok) << check.error;
    EXPECT_EQ(1700000000, check.timestamp);
    // One added space must be enough to break the signature.
    EXPECT_FALSE(verify_signature(body + " ", signature, {pub}, rules).ok);
  }
}

TEST(SecretKey, WrongPasswordDamageAndOtherTextsAreRefused) {
  ASSERT_GE(sodium_init(), 0);
  const std::string password = "right";
  MinisignKey pub;
  int asked = 0;
  SecretKey key;
  std::string error;
  EXPECT_FALSE(load_secret_key(key_file(&password, pub), giving("wrong", &asked), key, error));
  EXPECT_EQ("wrong password for the secret key", error);
  unsigned char mark = 0;
  EXPECT_FALSE(load_secret_key(key_file(nullptr, pub, &mark), giving("", &asked), key, error));
  EXPECT_EQ("the secret key is damaged", error);
  // Four base64 characters decode to three bytes, far short of a key's 158.
  for (const char* text :
       {"", "untrusted comment: x\n", "untrusted comment: x\nAAAA\n", "RWQ=\n"}) {
    EXPECT_FALSE(load_secret_key(text, giving("", &asked), key, error)) << text;
    EXPECT_EQ("not a minisign secret key", error);
  }
}

}  // namespace
