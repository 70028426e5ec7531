// The saved upload queue as the upload program reads it back at its start. A queue read
// to its end must be written and read again to the same entries.
#include "fuzz/fuzz_support.h"
#include "uploader/upload_cache.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UsePrivateHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string bytes(reinterpret_cast<const char*>(Data), Size);
  TUploadCache cache;
  const TUploadCacheLoad load = cache.Deserialize(bytes);
  FUZZ_CHECK(load.Exists && load.Readable);
  FUZZ_CHECK(load.Complete == load.Error.empty());
  FUZZ_CHECK(load.ErrorOffset <= Size);
  for (std::size_t i = 0; i < cache.Entries().size(); ++i)
    for (std::size_t j = i + 1; j < cache.Entries().size() && j < i + 8; ++j)
      FUZZ_CHECK(cache.Entries()[i].first != cache.Entries()[j].first);

  if (load.Complete && !cache.Empty()) {
    TUploadCache again;
    const TUploadCacheLoad second = again.Deserialize(cache.Serialize());
    FUZZ_CHECK(second.Complete);
    FUZZ_CHECK(again.Entries() == cache.Entries());
  }
  return 0;
}
