/*
 * Hashes secrets with PBKDF2-HMAC-SHA256 under a random salt and makes random tokens, all rendered
 * as lower-case hex through to_hex. hash_secret stores the salt in front of the derived key, and
 * secret_matches splits it off again to re-derive and compare.
 */
#include "testservice/secret_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace testservice {

namespace {

// Enough to keep a copied data folder from giving the passwords away, small enough for
// tests that sign in hundreds of times.
constexpr int kIterations = 2000;

std::string to_hex(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    // Each byte gives two digits, high nibble first, so the output is twice the input length.
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string derive(std::string_view secret, std::string_view salt) {
  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC(secret.data(), int(secret.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                        kIterations, EVP_sha256(), sizeof key, key) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return to_hex(key, sizeof key);
}

}  // namespace

std::string random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  return to_hex(bytes, sizeof bytes);
}

std::string hash_secret(std::string_view secret) {
  std::string salt = random_token();
  // The salt is the 32-digit hex text itself, used as salt bytes as is. The result is 32 digits, a
  // dollar sign, then 64 digits.
  return salt + "$" + derive(secret, salt);
}

bool secret_matches(std::string_view secret, std::string_view salted_hash) {
  size_t dollar = salted_hash.find('$');
  if (dollar == std::string_view::npos) return false;
  std::string expected = derive(secret, salted_hash.substr(0, dollar));
  std::string_view stored = salted_hash.substr(dollar + 1);
  return stored.size() == expected.size() &&
         CRYPTO_memcmp(stored.data(), expected.data(), expected.size()) == 0;
}

std::string token_digest(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Unsalted, so a token always gives the same digest and can serve as a lookup key.
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return to_hex(digest, sizeof digest);
}

}  // namespace testservice
