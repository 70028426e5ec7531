// Transfers run by the worker of ExecuteFunction: which routine a transfer function runs,
// the byte-rate limit, and the helpers the download and upload routines share.
#include "client/tarvik_api_transfers.h"

#include "client/tarvik_api.h"

#include <QCoreApplication>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Process-wide milliseconds added to the steady clock by TransferTickCount: the part of rate
// pauses that the clock shortened still counts as time passed. It only grows, and it is atomic
// because several workers may update it.
std::atomic<std::int64_t> skipped_transfer_time{0};

// The uploader's query fields come from the server: anything but bytes that are safe in
// a request target is percent-encoded, so a code cannot add fields or a path.
std::string encode_query_field(std::string_view Text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : Text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      // The high nibble comes first, then the low one: a space (0x20) becomes "%20" and a comma
      // "%2C", so the ",0," separators added later stay the only commas in the query.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::int64_t GetContentLength(const platform::http::Request& Request) {
  const auto value = Request.header("Content-Length");
  // A missing header, or a value of 1024 characters or more, gives 0, as does a value that is not
  // a plain number.
  if (!value || value->size() >= 1024) return 0;
  const std::int64_t n = ParseByteCount(*value);
  return n < 0 ? 0 : n;
}

// A file this small is written in a few blocks from its start: reserving its room first
// would cost a system call more than it saves.

bool PreallocateFile(int fd, std::int64_t Size) {
  // Sizes up to kPreallocateAbove need no reservation and count as success.
  if (Size <= kPreallocateAbove) return true;
  // FALLOC_FL_KEEP_SIZE reserves the blocks but leaves the file's length unchanged.
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(Size)) == 0) return true;
  // Where fallocate fails, the file is extended to its full length instead, so it then reports
  // Size bytes before any data is written.
  return ::ftruncate(fd, off_t(Size)) == 0;
}

std::int64_t TransferTickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() +
         skipped_transfer_time.load();
}

void AddSkippedTransferTime(std::int64_t Milliseconds) {
  if (Milliseconds > 0) skipped_transfer_time += Milliseconds;
}

std::int64_t ParseByteCount(std::string_view Text) {
  while (!Text.empty() && static_cast<unsigned char>(Text.front()) <= ' ') Text.remove_prefix(1);
  while (!Text.empty() && static_cast<unsigned char>(Text.back()) <= ' ') Text.remove_suffix(1);
  if (Text.empty()) return -1;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), v);
  // Trailing text ("12a"), a value too large for 64 bits, or a negative number ("-5") all give -1.
  if (ec != std::errc() || p != Text.data() + Text.size() || v < 0) return -1;
  return v;
}

bool ParseContentRange(std::string_view Text, std::int64_t& First, std::int64_t& Last,
                       std::int64_t& Total) {
  constexpr std::string_view prefix = "bytes ";
  if (Text.substr(0, prefix.size()) != prefix) return false;
  Text.remove_prefix(prefix.size());
  const size_t dash = Text.find('-');
  const size_t slash = Text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return false;
  First = ParseByteCount(Text.substr(0, dash));
  Last = ParseByteCount(Text.substr(dash + 1, slash - dash - 1));
  const std::string_view total = Text.substr(slash + 1);
  Total = total == "*" ? -1 : ParseByteCount(total);
  // The total must exceed the last byte, so "bytes 0-999/1000" passes and "bytes 0-1000/1000"
  // fails. First and Last are written even when the result is false.
  return First >= 0 && Last >= First && (total == "*" || Total > Last);
}

std::string EscapeFormFileName(std::string_view Name) {
  std::string out;
  for (char c : Name) {
    // Only quote, CR and LF are escaped, so the name cannot close the quoted filename or end the
    // header line; every other byte is copied as it is.
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

std::string MultipartPrefix(const std::string& Boundary, const std::string& FileName) {
  // The part header of the single form field "file_1"; the file's bytes follow it, and
  // MultipartSuffix closes the body.
  return "--" + Boundary + "\r\nContent-Disposition: form-data; name=\"file_1\"; filename=\"" +
         EscapeFormFileName(FileName) + "\"\r\n\r\n";
}

// The leading CR LF ends the file data before the closing boundary.
std::string MultipartSuffix(const std::string& Boundary) { return "\r\n--" + Boundary + "--\r\n"; }

std::string SystemErrorText(int Error) {
  char buffer[256];
  // Converting the result to std::string needs the form of strerror_r that returns the text as a
  // pointer, which need not point into buffer.
  return ::strerror_r(Error, buffer, sizeof buffer);
}

// ---- TTarvik ------------------------------------------------------------------------------

TTransferState& TTarvik::Transfer() { return FState->Transfer; }
// These references point into the shared FState, so values the calling thread sets are what the
// worker reads.
std::ostream*& TTarvik::DownStream() { return FState->Transfer.DownStream; }
TMStreamUpload& TTarvik::MStreamUpload() { return FState->Transfer.MStreamUpload; }

bool TTarvik::Terminating() const {
  // True only while a Qt application object exists and is closing down; without an application
  // object it is never true.
  return QCoreApplication::instance() != nullptr && QCoreApplication::closingDown();
}

void TTarvik::RunTransfer() {
  // The arguments are copied, so the run does not change if APIArgs is changed meanwhile, and
  // arg(i) gives an empty string past the end.
  const std::vector<std::string> args = APIArgs;
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  std::int64_t* completed = FState->CompletedSize;
  switch (APIFunc) {
    case ssGetFile: {
      // Only the first two arguments build the URL, and the third, when it is "1", sets the flag:
      // {a, b, "1"} gives the URL from {a, b} and true.
      std::vector<std::string> pathArgs(args.begin(), args.begin() + std::min<size_t>(2, args.size()));
      RequestDownloadMStream(BuildFunctionURL(APIFunctionName(ssGetFile), pathArgs), arg(2) == "1",
                             completed);
      break;
    }
    case ssGetFileToStream:
      RequestDownloadToStream(BuildFunctionURL(APIFunctionName(ssGetFile), args));
      break;
    case ssUploadFile:
    case ssUploadFileMStream: {
      // The offset is the server's "lastsavedbyte"; anything but a number starts over.
      const std::int64_t offset = ParseByteCount(arg(2));
      // An offset of "abc" gives -1 and is sent as "0"; "512" stays "512". Only the single-stream
      // upload also receives the offset text.
      const std::string offsetText = std::to_string(offset < 0 ? 0 : offset);
      const std::string path =
          "cgi-bin/uploader/uploader1.cgi?" + encode_query_field(arg(0)) + ",0," + offsetText;
      if (APIFunc == ssUploadFile) RequestUpload(path, arg(1), completed, offsetText);
      else RequestUploadMStream(path, arg(1), completed);
      break;
    }
    case ssUploadFileDirectly:
      UploadFileDirectly(arg(0), arg(1), arg(2), arg(3), arg(4), arg(5), completed);
      break;
    default:
      // Any other function gets an error document instead of a request.
      WriteErrorDocument("error", "This transfer is not available.");
  }
}

void TTarvik::RateWait(std::int64_t Milliseconds) {
  if (Milliseconds <= 0) return;
  const auto rule = std::chrono::milliseconds(Milliseconds);
  // With a rule of 500 ms and a pause length of 200 ms, 300 ms go to the skipped time and the loop
  // waits about 200 ms.
  const auto length = TarvikClock()->PauseLength(rule);
  AddSkippedTransferTime((rule - length).count());
  const auto start = std::chrono::steady_clock::now();
  // The wait ends early on cancel or shutdown, and otherwise runs in slices of at most 10 ms.
  while (!Cancelled && !Terminating()) {
    const auto remaining = length - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start);
    if (remaining < std::chrono::milliseconds(1)) break;
    // Processing events here lets a "TarvikSpeedLimit" reach a synchronous call.
    PumpMessages(std::min(remaining, std::chrono::milliseconds(10)),
                 [this] { return Cancelled.load(); });
  }
}

void TTarvik::LimitByteRate(TTransferType TransferType) {
  // LimitedByteRate is reset first, so it stays 0 when no limit applies.
  LimitedByteRate = 0;
  std::int64_t rate;
  {
    auto s = LockSession();
    // The rate is read under the session lock because the session values are shared.
    rate = TransferType == ttDownload ? s->DownloadByteRate : s->UploadByteRate;
  }
  if (rate == 0) return;
  LimitedByteRate = rate;
  // Computed in 32 bits as the setting always was: a rate above 2147483 wraps and then
  // does not limit.
  const std::int32_t bytesPerSecond =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(rate) * 1000u));
  if (bytesPerSecond <= 0) return;
  // Whole seconds are due, by integer division: with 250000 bytes done at 100000 bytes per second,
  // 2000 ms are due, and after 1500 ms elapsed the wait is 500 ms. The truncation lets a transfer
  // run up to a second ahead of the limit.
  const std::int64_t due = (FDoneSize / bytesPerSecond) * 1000;
  const std::int64_t elapsed = TransferTickCount() - FTransferStartTime;
  if (due > elapsed) RateWait(due - elapsed);
}
