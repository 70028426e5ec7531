// The defaults file: the bytes as the file's content (byte-order marks, base64, length
// field, AES, INI), the bytes as the decoded layout, and the bytes as the INI text inside
// a well-made file, which must read as the same INI document read directly.
#include "client/aes.h"
#include "client/ini_file.h"
#include "client/tarvik_api_settings.h"
#include "client/qxutils.h"
#include "fuzz/fuzz_support.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace {

constexpr const char* kPassphrase = "@+~qwkzp~(*)Bnm42^(^)vxtrmq";

// A well-made defaults file of Plain with the built-in passphrase (ECB: the blocks are
// encrypted one by one, so one pass over the zero-padded text gives the same bytes).
std::string seal(const std::string& Plain) {
  std::string body(8, '\0');
  for (int k = 0; k < 8; ++k) body[k] = static_cast<char>(std::uint64_t(Plain.size()) >> (8 * k));
  unsigned char key[32] = {};
  for (std::size_t k = 0; k < sizeof key && kPassphrase[k]; ++k) key[k] = kPassphrase[k];
  std::string padded = Plain;
  padded.resize((Plain.size() + 15) / 16 * 16, '\0');
  std::string sealed(padded.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &n,
                    reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
  EVP_CIPHER_CTX_free(ctx);
  body += sealed;
  return Base64EncodeBytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
}

// Everything a reader of the document can ask, in one comparable text.
std::string dump(const TMemIniFile& Ini) {
  std::string out;
  for (const std::string& section : Ini.ReadSections()) {
    out += "[" + section + "]\n";
    for (const std::string& key : Ini.ReadSection(section)) {
      out += key + "=" + Ini.ReadString(section, key, "") + ";" +
             std::to_string(Ini.ReadInteger(section, key, -7)) + "\n";
      FUZZ_CHECK(Ini.ValueExists(section, key));
    }
    FUZZ_CHECK(Ini.SectionExists(section));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string bytes(reinterpret_cast<const char*>(Data), Size);

  TMemIniFile ini;
  if (LoadDefaultsText(bytes, ini)) dump(ini);
  else FUZZ_CHECK(ini.ReadSections().empty());
  DecryptString(bytes, "key", ks128);

  std::istringstream layout(bytes);
  if (auto plain = DecryptStream(layout, kPassphrase, ks256))
    FUZZ_CHECK(fuzz::IsUtf8(plain->str()));

  const TMemIniFile direct(bytes);
  const std::string expected = dump(direct);
  TMemIniFile sealed;
  const bool read = LoadDefaultsText(seal(bytes), sealed);
  // Any UTF-8 text comes back whole (an empty one is no file at all).
  if (!bytes.empty() && fuzz::IsUtf8(bytes)) {
    FUZZ_CHECK(read);
    FUZZ_CHECK(dump(sealed) == expected);
  }
  return 0;
}
