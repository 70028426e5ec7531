// The temporary cache list: each entry must be one whole line of the text, split at the
// line's last "=".
#include "client/tarvik_api_settings.h"
#include "fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  std::size_t from = 0;
  for (const auto& [name, value] : ParseCacheList(text)) {
    FUZZ_CHECK(name.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(value.find_first_of("\r\n=") == std::string::npos);
    const std::string line = name + "=" + value;
    const std::size_t at = text.find(line, from);
    FUZZ_CHECK(at != std::string::npos);
    const std::size_t end = at + line.size();
    FUZZ_CHECK(end == text.size() || text[end] == '\r' || text[end] == '\n');
    from = end;
  }
  return 0;
}
