/*
 * Converts between bytes and base64 text. Encoding packs each 3 bytes into 24 bits and writes four
 * 6-bit alphabet characters, padding a short last group with "=". Decoding drops CR and LF first,
 * then reverses this four characters at a time, checking characters and padding as it goes.
 */
#include "testservice/mime_base64.h"

#include <array>

namespace testservice {

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet; -1 marks any character outside it.
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes, bool mime_lines) {
  std::string out;
  // Room for the groups, one spare group and the CR LF pairs; a low estimate would only cost a
  // reallocation.
  out.reserve(bytes.size() / 3 * 4 + 8 + bytes.size() / 38);
  size_t line = 0;
  auto put = [&](char c) {
    // The break goes before the 77th character rather than after the 76th, so the text never ends
    // in CR LF.
    if (mime_lines && line == 76) {
      out += "\r\n";
      line = 0;
    }
    out += c;
    ++line;
  };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                 (unsigned char)bytes[i + 2];
    put(kAlphabet[v >> 18 & 63]);
    put(kAlphabet[v >> 12 & 63]);
    put(kAlphabet[v >> 6 & 63]);
    put(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and "==", two give three and "=". E.g. "M" (0x4D) makes
  // v 0x4D0000 and yields "TQ==".
  if (rest > 0) {
    unsigned v = (unsigned char)bytes[i] << 16;
    if (rest == 2) v |= (unsigned char)bytes[i + 1] << 8;
    put(kAlphabet[v >> 18 & 63]);
    put(kAlphabet[v >> 12 & 63]);
    put(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    put('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    std::array<int, 4> v{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only at the end of the last group, and at most two.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      // A data character after "=" in the same group, as in "AB=C", is refused.
      if (pad > 0) return std::nullopt;
      v[k] = value_of(c);
      if (v[k] < 0) return std::nullopt;
    }
    unsigned bits = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out += char(bits >> 16 & 255);
    // Each "=" drops one of the group's three bytes.
    if (pad < 2) out += char(bits >> 8 & 255);
    if (pad < 1) out += char(bits & 255);
  }
  return out;
}

}  // namespace testservice
