// The writing side of the defaults file, as an installation's tool makes it, for tests:
// base64 of the little-endian length field and each zero-padded 16-byte block encrypted on
// its own with AES (256 bits unless told), the passphrase's bytes zero-padded to the key.
#pragma once

#include "client/qxutils.h"

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik_test {

// The file's bytes before base64: LengthField (little-endian, 8 bytes), then each
// zero-padded 16-byte block encrypted on its own with AES of KeyBits (128, 192 or 256),
// the passphrase's bytes cut or zero-padded to the key size. Tests of damaged files give
// a length field of their own.
inline std::vector<std::uint8_t> EncryptLayout(const std::string& Plain,
                                               const std::string& Passphrase, int KeyBits,
                                               std::int64_t LengthField) {
  std::vector<std::uint8_t> out(8);
  for (int k = 0; k < 8; ++k) out[k] = static_cast<std::uint8_t>(std::uint64_t(LengthField) >> (8 * k));
  std::vector<unsigned char> key(KeyBits / 8, 0);
  for (std::size_t k = 0; k < key.size() && k < Passphrase.size(); ++k) key[k] = Passphrase[k];
  const EVP_CIPHER* cipher = KeyBits == 128   ? EVP_aes_128_ecb()
                             : KeyBits == 192 ? EVP_aes_192_ecb()
                                              : EVP_aes_256_ecb();
  std::string padded = Plain;
  padded.resize((Plain.size() + 15) / 16 * 16, '\0');
  for (std::size_t block = 0; block < padded.size(); block += 16) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char sealed[32];
    int n = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, sealed, &n, reinterpret_cast<const unsigned char*>(padded.data()) + block, 16);
    EVP_CIPHER_CTX_free(ctx);
    out.insert(out.end(), sealed, sealed + 16);
  }
  return out;
}

// A whole defaults file with the true length, base64 as it is stored.
inline std::string EncryptDefaultsFile(const std::string& Plain, const std::string& Passphrase,
                                       int KeyBits = 256) {
  return Base64EncodeBytes(EncryptLayout(Plain, Passphrase, KeyBits, std::int64_t(Plain.size())));
}

// The passphrase every installation's file is made with unless it sets its own.
inline constexpr const char* kBuiltInDefaultsPassphrase = "@+~qwkzp~(*)Bnm42^(^)vxtrmq";

}  // namespace tarvik_test
