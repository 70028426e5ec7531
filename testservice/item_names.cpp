/*
 * Decides whether two item names match by comparing upper-case keys. A name that is well-formed
 * UTF-8 is decoded one code point at a time: each point is upper-cased (ASCII by hand, the rest
 * through the C.UTF-8 locale) and then encoded again. Any malformed sequence makes the key the raw
 * bytes behind a 0xFF marker. The marker keeps such keys apart from decoded ones.
 */
#include "testservice/item_names.h"

#include <locale.h>
#include <wctype.h>

namespace testservice {

namespace {

// The character classes of C.UTF-8: every Unicode letter's simple upper case.
locale_t unicode_ctype() {
  // Created on first use and kept for the process; if C.UTF-8 cannot be loaded the value is null,
  // and non-ASCII code points then stay unchanged.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return locale;
}

// The key of a name that is not well-formed UTF-8: its bytes as they are (ASCII
// upper-cased) after 0xFF, which UTF-8 never holds.
std::string byte_key(const std::string& name) {
  std::string key(1, char(0xFF));
  for (char c : name) key.push_back((c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c);
  return key;
}

// The upper-case key of a name.
std::string upper_key(const std::string& name) {
  std::string key;
  const locale_t locale = unicode_ctype();
  auto ascii_upper = [&] { return byte_key(name); };
  size_t i = 0;
  while (i < name.size()) {
    const unsigned char lead = static_cast<unsigned char>(name[i]);
    int extra;
    char32_t cp, least;
    if (lead < 0x80) extra = 0, cp = lead, least = 0;
    else if ((lead & 0xE0) == 0xC0) extra = 1, cp = lead & 0x1F, least = 0x80;
    else if ((lead & 0xF0) == 0xE0) extra = 2, cp = lead & 0x0F, least = 0x800;
    else if ((lead & 0xF8) == 0xF0) extra = 3, cp = lead & 0x07, least = 0x10000;
    else return ascii_upper();
    // The lead byte needs extra continuation bytes after it; a name that ends sooner is malformed.
    if (name.size() - i <= size_t(extra)) return ascii_upper();
    for (int k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(name[i + k]);
      if ((next & 0xC0) != 0x80) return ascii_upper();
      cp = (cp << 6) | (next & 0x3F);
    }
    // Rejects overlong forms (C0 80 spells 0, below least 0x80), values past 0x10FFFF and
    // surrogates, so each code point has one spelling.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return ascii_upper();
    i += size_t(extra) + 1;
    if (cp < 0x80) {
      if (cp >= 'a' && cp <= 'z') cp -= 'a' - 'A';
    } else if (locale) {
      cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale));
    }
    // The upper case may lie in another range than its input, so the width is chosen anew.
    if (cp < 0x80) {
      key += char(cp);
    } else if (cp < 0x800) {
      key += char(0xC0 | (cp >> 6));
      key += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      key += char(0xE0 | (cp >> 12));
      key += char(0x80 | ((cp >> 6) & 0x3F));
      key += char(0x80 | (cp & 0x3F));
    } else {
      key += char(0xF0 | (cp >> 18));
      key += char(0x80 | ((cp >> 12) & 0x3F));
      key += char(0x80 | ((cp >> 6) & 0x3F));
      key += char(0x80 | (cp & 0x3F));
    }
  }
  return key;
}

}  // namespace

bool same_item_name(const std::string& a, const std::string& b) {
  // Equal bytes match without building either key.
  if (a == b) return true;
  return upper_key(a) == upper_key(b);
}

}  // namespace testservice
