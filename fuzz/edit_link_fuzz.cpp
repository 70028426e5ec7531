// The "velmo:" links that a browser hands to the edit handler. A link that is taken must
// hold only what the handler can safely use.
#include "edit/edit_link.h"
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

bool has_control(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  const TEditLink link = ParseEditLink(text);
  if (!link.Error.empty()) return 0;
  FUZZ_CHECK(Size <= kMaxEditLinkLength);
  FUZZ_CHECK(link.Address.empty() || link.Address.rfind("http://", 0) == 0 ||
             link.Address.rfind("https://", 0) == 0);
  FUZZ_CHECK(!has_control(link.Address));
  FUZZ_CHECK(std::all_of(link.FileId.begin(), link.FileId.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  }));
  FUZZ_CHECK(!has_control(link.UserName) && !has_control(link.Token));
  return 0;
}
