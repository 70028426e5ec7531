/*
 * Creates one temporary folder per process, whose path root() keeps for UsePrivateHome and
 * remove_root to share. UsePrivateHome points the home, XDG, runtime and machine variables at
 * owner-only folders below it and registers its removal at exit. IsUtf8 decodes each multi-byte
 * sequence and rejects malformed ones.
 */
#include "fuzz/fuzz_support.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace fuzz {

namespace {

std::string& root() {
  static std::string r;
  return r;
}

void remove_root() {
  std::error_code ec;
  if (!root().empty()) std::filesystem::remove_all(root(), ec);
}

}  // namespace

void UsePrivateHome() {
  // Later calls return here, so the first folder stays in use and remove_root is registered only
  // once.
  if (!root().empty()) return;
  char tmpl[] = "/tmp/velmo-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  root() = tmpl;
  const std::pair<const char*, const char*> dirs[] = {
      {"HOME", "/home"},          {"XDG_CONFIG_HOME", "/home/.config"},
      {"XDG_CACHE_HOME", "/home/.cache"}, {"XDG_DATA_HOME", "/home/.local/share"},
      {"XDG_RUNTIME_DIR", "/run"}, {"VELMO_MACHINE_DIR", "/machine"},
  };
  for (auto [var, sub] : dirs) {
    const std::string dir = root() + sub;
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    ::setenv(var, dir.c_str(), 1);
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::atexit(remove_root);
}

bool IsUtf8(std::string_view Text) {
  std::size_t i = 0;
  while (i < Text.size()) {
    const auto c = static_cast<unsigned char>(Text[i]);
    std::size_t more = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) more = 1, code = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) more = 2, code = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) more = 3, code = c & 0x07;
    else return false;
    // A lead byte needs `more` bytes after it: for "\xE2\x82", i=0 and more=2, so 2-0 <= 2 rejects
    // the cut-off sequence.
    if (Text.size() - i <= more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto n = static_cast<unsigned char>(Text[i + k]);
      if ((n & 0xC0) != 0x80) return false;
      code = (code << 6) | (n & 0x3F);
    }
    // Overlong two-byte forms never get here because lead bytes start at 0xC2. E0 80 80 decodes to
    // 0, which is below 0x800, so it is rejected.
    if ((more == 2 && code < 0x800) || (more == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += more + 1;
  }
  return true;
}

}  // namespace fuzz
