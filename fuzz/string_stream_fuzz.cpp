// The string-sequence stream of the drive messages: every payload reader over the bytes,
// and the stream read as a run of strings, each of which must come back unchanged through
// the writer. The bytes themselves, taken as one text (UTF-8 or not), must survive the
// writer and the reader too.
#include "client/drive_messages.h"
#include "fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

template <typename F>
void quietly(F&& Read) {
  try {
    Read();
  } catch (const EStringSequenceError&) {
  }
}

std::string read_back(const std::string& Encoded) {
  TStringSequenceReader r(Encoded);
  std::string s = r.ReadString();
  FUZZ_CHECK(r.AtEnd());
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string_view bytes(reinterpret_cast<const char*>(Data), Size);

  quietly([&] { ReadUploadRequest(bytes); });
  quietly([&] { ReadUploadReport(bytes); });
  quietly([&] { ReadNotifyMessage(bytes); });
  quietly([&] { ReadFileEditRequest(bytes); });
  FUZZ_CHECK(fuzz::IsUtf8(ReadVersioningNotice(bytes)));

  TStringSequenceReader r(bytes);
  try {
    while (!r.AtEnd()) {
      const std::size_t at = r.Position();
      const std::uint8_t tag = r.PeekByte();
      if (tag == kSeqListBegin || tag == kSeqListEnd) {
        r.ReadByte();
        continue;
      }
      const std::string s = r.ReadString();
      FUZZ_CHECK(r.Position() > at);
      // Only a UTF-16 value carries bytes outside UTF-8 (its kept bytes, U+DC80..U+DCFF).
      if (tag != kSeqTagUtf16) FUZZ_CHECK(fuzz::IsUtf8(s));
      FUZZ_CHECK(read_back(EncodeSequenceString(s)) == s);
      // UTF-8 values that are well-formed are kept byte for byte.
      if (tag == kSeqTagUtf8) {
        const std::string_view raw = bytes.substr(at + 5, r.Position() - at - 5);
        if (fuzz::IsUtf8(raw)) FUZZ_CHECK(s == raw);
      }
    }
  } catch (const EStringSequenceError& e) {
    FUZZ_CHECK(e.Offset() <= Size);
  }

  // Any bytes, UTF-8 or not (a Linux file name), come back as they went.
  const std::string text(bytes);
  FUZZ_CHECK(read_back(EncodeSequenceString(text)) == text);
  return 0;
}
