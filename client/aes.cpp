/*
 * Turns an installation's defaults file into its plain INI text, protects stored secrets, and
 * reads and writes a reversible XOR-scrambled form. DecryptString strips a byte-order mark and
 * blanks and base64-decodes the text; DecryptStream takes already-decoded bytes from a stream.
 * Both then go through DecryptBytes, which runs AES in ECB mode through OpenSSL. ProtectText seals
 * text with the platform data protection and base64-encodes it, and LoadCrypt32 keeps one
 * process-wide flag that records a successful probe. UnprotectText picks UnscrambleText or
 * unsealing from the value's first character.
 */
#include "client/aes.h"

#include "client/qxutils.h"
#include "platform/data_protection.h"

#include <openssl/evp.h>

#include <QRandomGenerator>
#include <QString>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace {

// The suite's built-in defaults passphrase; VELMO_DEFAULTS_PASSPHRASE overrides it.
constexpr char BuiltInDefaultsPassphrase[] = "@+~qwkzp~(*)Bnm42^(^)vxtrmq";

// The cipher text must be a whole number of 16-byte blocks, and the 8-byte length prefix comes
// before it.
constexpr std::size_t BlockSize = 16;
constexpr std::size_t LengthFieldSize = 8;

// A value outside the three enumerators gives 0 here and nullptr from Cipher, and DecryptBytes
// then fails on the null cipher.
std::size_t KeyBytes(TKeySize KeySize) {
  switch (KeySize) {
    case ks128: return 16;
    case ks192: return 24;
    case ks256: return 32;
  }
  return 0;
}

const EVP_CIPHER* Cipher(TKeySize KeySize) {
  switch (KeySize) {
    case ks128: return EVP_aes_128_ecb();
    case ks192: return EVP_aes_192_ecb();
    case ks256: return EVP_aes_256_ecb();
  }
  return nullptr;
}

// Strict UTF-8 check: lead bytes C0, C1 and F5 and above are refused, and overlong forms,
// surrogates and codes above 10FFFF are refused after decoding. Example: E2 82 AC builds 0x02,
// then 0x82, then 0x20AC, which is at least 0x800 and passes.
bool IsUtf8(std::string_view Text) {
  std::size_t i = 0;
  while (i < Text.size()) {
    const auto c = static_cast<unsigned char>(Text[i]);
    std::size_t more = 0;
    std::uint32_t code = 0;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { more = 1; code = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { more = 2; code = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { more = 3; code = c & 0x07; }
    else return false;
    // The last continuation byte sits at i + more and must be inside the text. A 3-byte lead at
    // index 0 of a 2-byte text gives 0 + 2 >= 2, so the text is refused.
    if (i + more >= Text.size()) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto n = static_cast<unsigned char>(Text[i + k]);
      if ((n & 0xC0) != 0x80) return false;
      code = (code << 6) | (n & 0x3F);
    }
    // An F4 lead can still decode above 10FFFF (F4 90 ...), so the upper bound is checked here.
    if ((more == 2 && code < 0x800) || (more == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += more + 1;
  }
  return true;
}

// Length field and cipher text to plain text; false on any fault of the layout.
bool DecryptBytes(const std::vector<std::uint8_t>& Data, std::string_view Key, TKeySize KeySize,
                  std::string& Plain) {
  Plain.clear();
  const EVP_CIPHER* cipher = Cipher(KeySize);
  if (!cipher || Data.size() < LengthFieldSize) return false;
  std::uint64_t raw = 0;
  // The length is little-endian: byte 0 is the lowest.
  for (std::size_t k = 0; k < LengthFieldSize; ++k) raw |= std::uint64_t(Data[k]) << (8 * k);
  const auto length = static_cast<std::int64_t>(raw);
  const std::size_t cipherSize = Data.size() - LengthFieldSize;
  // Because length never exceeds cipherSize, the resize below only shortens. Example: a length of
  // 5 with 16 cipher bytes decrypts 16 bytes and keeps 5.
  if (length < 0 || cipherSize % BlockSize != 0 ||
      static_cast<std::uint64_t>(length) > cipherSize)
    return false;

  // The passphrase bytes fill the key from its start. A longer passphrase is cut off, and a
  // shorter one leaves the rest of the key zero.
  std::vector<unsigned char> key(KeyBytes(KeySize), 0);
  for (std::size_t k = 0; k < key.size() && k < Key.size(); ++k)
    key[k] = static_cast<unsigned char>(Key[k]);

  std::string out(cipherSize, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int done = 0;
  int last = 0;
  // Padding is off because the plain text is zero-padded rather than padded by OpenSSL, so the
  // final call adds no bytes. ECB takes no IV.
  const bool ok =
      EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &done,
                        Data.data() + LengthFieldSize, static_cast<int>(cipherSize)) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + done, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // The key copy is wiped whether or not decryption succeeded.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok || static_cast<std::size_t>(done + last) != cipherSize) return false;
  out.resize(static_cast<std::size_t>(length));
  // On any failure Plain stays empty, because it was cleared at the start.
  if (!IsUtf8(out)) return false;
  Plain = std::move(out);
  return true;
}

// The fixed texts of the scrambled form; readers never compare them.
constexpr std::u16string_view ScrambleFiller = u"Vlm";
constexpr std::u16string_view ScrambleMarker = u"Trk";

// The scrambled form starts with 32 + the filler's length: " " to "*" for fillers of up
// to 10 characters, none of which base64 ever starts with.
bool IsScrambledForm(const std::string& Text) {
  // ScrambleText's first character is 32 + 3, which is '#', inside this range.
  return !Text.empty() && Text[0] >= ' ' && Text[0] <= '*';
}

}  // namespace

std::string DefaultsPassphrase() {
  // An empty variable counts as unset and falls back to the built-in passphrase.
  if (const char* value = std::getenv("VELMO_DEFAULTS_PASSPHRASE"); value && *value) return value;
  return BuiltInDefaultsPassphrase;
}

std::string DecryptString(std::string_view Text, std::string_view Passphrase, TKeySize KeySize) {
  try {
    // The byte-order mark is removed before the blanks, so a mark that follows leading blanks
    // stays and base64 decoding then fails.
    if (Text.substr(0, 3) == "\xEF\xBB\xBF") Text.remove_prefix(3);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!Text.empty() && blank(Text.front())) Text.remove_prefix(1);
    while (!Text.empty() && blank(Text.back())) Text.remove_suffix(1);
    std::vector<std::uint8_t> data;
    if (Text.empty() || !Base64DecodeBytes(Text, data)) return {};
    std::string plain;
    if (!DecryptBytes(data, Passphrase, KeySize, plain)) return {};
    return plain;
  } catch (...) {
    return {};
  }
}

std::unique_ptr<std::stringstream> DecryptStream(std::istream& Stream, std::string_view Key,
                                                 TKeySize KeySize) {
  try {
    // The stream is read as raw bytes with no base64 decoding, so it must already hold the decoded
    // form.
    std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(Stream),
                                   std::istreambuf_iterator<char>()};
    std::string plain;
    if (!DecryptBytes(data, Key, KeySize, plain)) return nullptr;
    return std::make_unique<std::stringstream>(std::move(plain),
                                               std::ios::in | std::ios::out | std::ios::binary);
  } catch (...) {
    return nullptr;
  }
}

bool LoadCrypt32() {
  // Only success is cached. A failed probe leaves the flag false, so the next call probes again.
  static std::atomic<bool> available{false};
  if (available.load()) return true;
  // Sealing an empty text reads the key or creates it; nothing else can fail.
  if (platform::data_protection::protect(std::string_view()).has_value()) available = true;
  return available.load();
}

std::string ProtectText(const std::string& Text) {
  // An empty input and a failure both give an empty result.
  if (Text.empty() || !LoadCrypt32()) return {};
  const auto blob = platform::data_protection::protect(Text);
  if (!blob) return {};
  return Base64EncodeBytes(blob->data(), blob->size());
}

std::string UnprotectText(const std::string& Text) {
  if (Text.empty()) return {};
  if (IsScrambledForm(Text)) return UnscrambleText(Text);
  std::vector<std::uint8_t> bytes;
  if (!Base64DecodeBytes(Text, bytes)) return {};
  const auto plain = platform::data_protection::unprotect(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return plain.value_or(std::string());
}

std::string ScrambleText(const std::string& Text) {
  try {
    const QString text = QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
    // The upper bound is exclusive, so the key is 1 to 14 and never 0, and every unit really
    // changes.
    const char16_t key = static_cast<char16_t>(QRandomGenerator::system()->bounded(1, 15));
    QString out;
    out.reserve(4 + 3 + 3 + text.size());
    out += QChar(char16_t(32 + ScrambleFiller.size()));
    out += QChar(char16_t(32 + ScrambleMarker.size()));
    // The length counts UTF-16 units. Example: 250 units store 32 + 50.
    out += QChar(char16_t(32 + text.size() % 200));
    out += QChar(char16_t(32 + key));
    for (char16_t c : ScrambleFiller) out += QChar(c);
    // The filler is stored plain and only the marker is XORed.
    for (char16_t c : ScrambleMarker) out += QChar(char16_t(c ^ key));
    for (QChar c : text) out += QChar(char16_t(c.unicode() ^ key));
    const QByteArray utf8 = out.toUtf8();
    return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
  } catch (...) {
    return {};
  }
}

std::string UnscrambleText(const std::string& Text) {
  try {
    const QString s = QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
    if (s.size() < 4) return {};
    const int filler = s[0].unicode() - 32;
    const int marker = s[1].unicode() - 32;
    const int key = s[3].unicode() - 32;
    // A header character below 32 makes its value negative. Example: '#', '#', any, '%' gives
    // filler 3, marker 3 and key 5, so the text starts at 10.
    if (filler < 0 || marker < 0 || key < 0) return {};
    const qsizetype start = 4 + qsizetype(filler) + qsizetype(marker);
    // start equal to the size is allowed and yields an empty text.
    if (start > s.size()) return {};
    // The stored length (s[2]) wraps at 200; the rest of the text is the text.
    QString out;
    out.reserve(s.size() - start);
    // XORing with the same key again restores each unit.
    for (qsizetype i = start; i < s.size(); ++i) out += QChar(char16_t(s[i].unicode() ^ key));
    const QByteArray utf8 = out.toUtf8();
    return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
  } catch (...) {
    return {};
  }
}
