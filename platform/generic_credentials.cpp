/*
 * Stores a user name and password per target as a value under kKey in the current user's registry.
 * The pair is joined with a NUL, sealed by data_protection::protect and kept as lowercase hex, and
 * read_generic undoes those steps in reverse order. A value that fails any step reads as nullopt.
 */
#include "generic_credentials.h"

#include "data_protection.h"
#include "registry.h"

namespace platform::credentials {
namespace {

constexpr const char* kKey = "Software\\Tarvik\\Credentials";

std::string to_hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> from_hex(const std::string& text) {
  // Accepts only the lowercase digits that to_hex writes, so "a7" gives the byte 0xa7. An odd
  // length or any other character gives nullopt.
  if (text.size() % 2) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

bool write_generic(const std::string& target, const GenericCredential& credential) {
  // A NUL in the user name would end the name early when read_generic splits at the first NUL, so
  // it is refused. The password may contain NULs.
  if (target.empty() || credential.user.find('\0') != std::string::npos) return false;
  auto sealed = data_protection::protect(credential.user + std::string(1, '\0') + credential.password);
  if (!sealed) return false;
  Registry reg(Registry::CurrentUser);
  return reg.open_key(kKey, true) && reg.write_string(target, to_hex(*sealed));
}

std::optional<GenericCredential> read_generic(const std::string& target) {
  Registry reg(Registry::CurrentUser);
  if (target.empty() || !reg.open_key_read_only(kKey)) return std::nullopt;
  auto text = reg.read_string(target);
  if (!text) return std::nullopt;
  auto sealed = from_hex(*text);
  if (!sealed) return std::nullopt;
  auto plain = data_protection::unprotect(*sealed);
  if (!plain) return std::nullopt;
  const size_t split = plain->find('\0');
  if (split == std::string::npos) return std::nullopt;
  return GenericCredential{plain->substr(0, split), plain->substr(split + 1)};
}

bool delete_generic(const std::string& target) {
  Registry reg(Registry::CurrentUser);
  return reg.open_key(kKey, false) && reg.delete_value(target);
}

}  // namespace platform::credentials
