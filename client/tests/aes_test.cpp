/*
 * Checks DecryptString and DecryptStream against files built by the EncryptDefaultsFile and
 * EncryptLayout test helpers. It covers round trips at 128, 192 and 256 bits, a byte-order mark
 * and line breaks around the text, cutting the passphrase to the key size, and the environment
 * setting for the passphrase. Every damaged input must give an empty string, or a null stream.
 */
#include "client/aes.h"

#include "client/qxutils.h"
#include "client/tests/defaults_file_writer.h"


#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tarvik_test::EncryptDefaultsFile;
using tarvik_test::EncryptLayout;

// The sample uses CRLF lines and a comment line with multibyte UTF-8, so an exact round trip also
// covers non-ASCII bytes.
const std::string Ini =
    "[Default]\r\nEntity=Northwind\r\nLabel=Northwind Files\r\nEndpoint=https://files.example.org\r\n"
    "ForceEndpoint=1\r\nWikiURL=help.example.org/faq?a=b\r\n; größer ✓\r\n";

TEST(AES, DecryptsTheDefaultsFileForEachKeySize) {
  const std::string longPlain = Ini + std::string(3000, 'z');  // base64 in 76-character lines
  const struct {
    TKeySize size;
    int bits;
  } sizes[] = {{ks128, 128}, {ks192, 192}, {ks256, 256}};
  for (const auto& s : sizes)
    for (const std::string& plain : {std::string(), std::string("a"), std::string(16, 'b'),
                                     std::string(17, 'c'), Ini, longPlain}) {
      const std::string file = EncryptDefaultsFile(plain, DefaultsPassphrase(), s.bits);
      EXPECT_EQ(DecryptString(file, DefaultsPassphrase(), s.size), plain)
          << s.bits << " bits, " << plain.size() << " bytes";
    }
}

TEST(AES, FileTextWithByteOrderMarkAndLineBreaksDecrypts) {
  // A UTF-8 byte-order mark is put in front and a CRLF behind; decryption must skip both.
  const std::string file = "\xEF\xBB\xBF" + EncryptDefaultsFile(Ini + std::string(200, 'q'), DefaultsPassphrase()) + "\r\n";
  ASSERT_NE(file.find("\r\n"), file.size() - 2);  // line breaks inside, too
  EXPECT_EQ(DecryptString(file, DefaultsPassphrase(), ks256), Ini + std::string(200, 'q'));
}

TEST(AES, PassphraseIsCutToTheKeySize) {
  const std::string longPass = "0123456789abcdefghijklmnopqrstuvwxyzABCDEF";
  // The file is encrypted with only the first 16 characters, and decrypting with the longer
  // passphrase still succeeds at 128 bits. A 15-character passphrase gives an empty result.
  const std::string file = EncryptDefaultsFile(Ini, longPass.substr(0, 16), 128);
  EXPECT_EQ(DecryptString(file, longPass, ks128), Ini);
  EXPECT_EQ(DecryptString(file, longPass.substr(0, 15), ks128), "");
}

TEST(AES, DefaultsPassphraseComesFromTheSettingOrTheBuiltInValue) {
  // An unset or empty variable selects the built-in value, and a non-empty one is used as it
  // stands.
  unsetenv("VELMO_DEFAULTS_PASSPHRASE");
  // Existing defaults files are encrypted with the built-in passphrase.
  EXPECT_EQ(DefaultsPassphrase(), "@+~qwkzp~(*)Bnm42^(^)vxtrmq");
  setenv("VELMO_DEFAULTS_PASSPHRASE", "", 1);
  EXPECT_EQ(DefaultsPassphrase(), "@+~qwkzp~(*)Bnm42^(^)vxtrmq");
  setenv("VELMO_DEFAULTS_PASSPHRASE", "site passphrase", 1);
  EXPECT_EQ(DefaultsPassphrase(), "site passphrase");
  EXPECT_EQ(DecryptString(EncryptDefaultsFile(Ini, "site passphrase"), DefaultsPassphrase(), ks256), Ini);
}

TEST(AES, DamagedFilesGiveAnEmptyResult) {
  const std::string pass = DefaultsPassphrase();
  // EncryptLayout gives the raw bytes with a stated plain-text length. withLength builds the same
  // file with another stated length.
  const auto layout = EncryptLayout(Ini, pass, 256, std::int64_t(Ini.size()));
  const auto withLength = [&](std::int64_t Length) {
    return Base64EncodeBytes(EncryptLayout(Ini, pass, 256, Length));
  };
  auto truncated = layout;
  // Cutting 5 bytes ends the cipher text inside a block, and cutting 16 removes one whole block.
  truncated.resize(truncated.size() - 5);
  auto missingBlock = layout;
  missingBlock.resize(missingBlock.size() - 16);
  const std::vector<std::uint8_t> shortHeader(layout.begin(), layout.begin() + 5);

  const struct {
    const char* what;
    std::string file;
    std::string passphrase;
  } cases[] = {
      {"empty", "", pass},
      {"not base64", "@@not base64@@", pass},
      {"base64 with a stray character", Base64EncodeBytes(layout).insert(10, "!"), pass},
      {"negative length", withLength(-1), pass},
      {"length beyond the cipher text", withLength(std::int64_t(Ini.size()) + 16), pass},
      {"huge length", withLength(INT64_MAX), pass},
      {"cipher text cut inside a block", Base64EncodeBytes(truncated), pass},
      {"last block missing", Base64EncodeBytes(missingBlock), pass},
      {"shorter than the length field", Base64EncodeBytes(shortHeader), pass},
      {"wrong passphrase", Base64EncodeBytes(layout), "not the passphrase"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecryptString(c.file, c.passphrase, ks256), "") << c.what;
    std::vector<std::uint8_t> bytes;
    // Only inputs that decode as base64 are also fed raw to DecryptStream.
    if (Base64DecodeBytes(c.file, bytes)) {
      std::istringstream in(std::string(bytes.begin(), bytes.end()));
      EXPECT_EQ(DecryptStream(in, c.passphrase, ks256), nullptr) << c.what;
    }
  }
}

TEST(AES, DecryptStreamGivesTheTextAtItsStart) {
  const auto layout = EncryptLayout(Ini, "key", 192, std::int64_t(Ini.size()));
  std::istringstream in(std::string(layout.begin(), layout.end()));
  const auto plain = DecryptStream(in, "key", ks192);
  ASSERT_NE(plain, nullptr);
  // The returned stream is positioned at the start of the plain text. getline keeps the '\r'
  // because only '\n' splits lines.
  EXPECT_EQ(plain->tellg(), 0);
  std::string first;
  std::getline(*plain, first);
  EXPECT_EQ(first, "[Default]\r");
  EXPECT_EQ(plain->str(), Ini);
}

}  // namespace
