#include "client/aes.h"

#include "client/qxutils.h"
#include "platform/data_protection.h"

#include <cstdint>
#include <vector>

std::string ProtectText(const std::string& Text) {
  if (Text.empty()) return {};
  const auto blob = platform::data_protection::protect(Text);
  if (!blob) return {};
  return Base64EncodeBytes(blob->data(), blob->size());
}

std::string UnprotectText(const std::string& Text) {
  if (Text.empty()) return {};
  std::vector<std::uint8_t> bytes;
  if (!Base64DecodeBytes(Text, bytes)) return {};
  const auto plain = platform::data_protection::unprotect(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return plain.value_or(std::string());
}
