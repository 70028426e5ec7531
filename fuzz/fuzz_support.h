// What the fuzz targets share.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

// Gives the process a private home, XDG folders and machine folder below a new temporary
// folder (removed at exit), so a target never touches the real user's settings. Call it
// from LLVMFuzzerInitialize, before anything reads those folders.
void UsePrivateHome();

// Whether Text is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
bool IsUtf8(std::string_view Text);

// Stops the run as a crash when a reader broke one of its promises.
[[noreturn]] inline void Broken(const char* What) {
  std::fprintf(stderr, "broken promise: %s\n", What);
  std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) ::fuzz::Broken(#condition); \
  } while (0)
