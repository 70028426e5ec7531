// Downloads: GetFile in one stream to a file or a stream, or in parallel byte ranges
// written at their offsets of the target file.
//
// The target file is only created once the server has answered the request with content,
// so a failed request leaves an existing file as it was. A download that fails after that
// leaves the file cut to the bytes received without a gap from its start: never a file of
// the full size with zeros where data is missing.
#include "client/tarvik_api.h"
#include "client/tarvik_api_transfers.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <ostream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace http = platform::http;
namespace fs = std::filesystem;

constexpr std::size_t kFileBlock = 524288;
constexpr std::size_t kStreamBlock = 65536;

const char* const kOkDocument =
    "<response><status>ok</status><statusmessage>Success</statusmessage></response>";

std::string lower_extension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

// An empty Office document comes as a single placeholder byte, which must not be stored.
bool skips_single_byte(const std::string& fileName) {
  const std::string ext = lower_extension(fileName);
  return ext == ".docx" || ext == ".pptx";
}

bool write_all_at(int fd, const char* data, std::size_t size, std::int64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= std::size_t(n);
    offset += n;
  }
  return true;
}

std::string write_error_text(int error) { return "Stream write error. " + SystemErrorText(error); }

void store_progress(std::int64_t* counter, std::int64_t value) {
  if (counter) std::atomic_ref<std::int64_t>(*counter).store(value, std::memory_order_relaxed);
}

// Creates the folder of path and the file itself, empty. -1 with *error set on failure.
int create_target(const std::string& path, std::string* error) {
  const fs::path parent = fs::path(path).parent_path();
  std::error_code ec;
  if (!parent.empty() && !fs::exists(parent, ec)) fs::create_directories(parent, ec);
  if (!parent.empty() && !fs::is_directory(parent, ec)) {
    *error = TTarvik::ErrorDocument("error", "Could not create the parent folder.");
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) *error = TTarvik::ErrorDocument("error", SystemErrorText(errno));
  return fd;
}

}  // namespace

void TTarvik::RequestDownloadMStream(const std::string& Path, bool AllowMultiStream,
                                     std::int64_t* CompletedSize) {
  FFileSize = 0;
  FDoneSize = 0;
  FXMLResponseStream.Clear();

  bool multi;
  std::int64_t parts, smallest;
  {
    auto s = LockSession();
    multi = s->IsDriveProgram ? (s->MultiStreamDownload && s->MultiStreamDownloadDrive)
                              : (AllowMultiStream && s->MultiStreamDownload);
    parts = s->MultiStreamDownloadCount;
    smallest = s->MultiStreamDownloadSize;
  }
  if (parts < 1) multi = false;  // no part would run

  if (multi) {
    std::optional<http::Request> head;
    if (!OpenAndSendRequest(Path, {}, false, "HEAD", head) || !head || Cancelled) return;
    FFileSize = GetContentLength(*head);
    std::string optimal = head->header("X-Range-Optimal").value_or("");
    multi = optimal == "1" && FFileSize >= smallest && FFileSize >= parts;  // no empty part
  }
  if (!multi) {
    RequestDownload(Path, CompletedSize);
    return;
  }

  const std::int64_t size = FFileSize;
  const std::int64_t partSize = size / parts;
  auto first_of = [&](std::int64_t k) { return k * partSize; };
  auto last_of = [&](std::int64_t k) { return k == parts - 1 ? size - 1 : (k + 1) * partSize - 1; };

  // Closure of the parts; every member below is touched under DownloadLock only.
  struct Shared {
    std::vector<char> completed;
    std::vector<std::int64_t> received;
    std::atomic<bool> errorOccured{false};
    std::string failure;  // the first failure's document
    std::vector<http::Request*> running;
  } shared;
  shared.completed.assign(std::size_t(parts), 0);
  shared.received.assign(std::size_t(parts), 0);

  // Bytes from the start of the file written without a gap.
  auto contiguous = [&]() {
    std::int64_t prefix = 0;
    for (std::int64_t k = 0; k < parts; ++k) {
      prefix += shared.received[std::size_t(k)];
      if (!shared.completed[std::size_t(k)]) break;
    }
    return prefix;
  };
  auto fail_part = [&](const std::string& document) {
    std::lock_guard lock(DownloadLock);
    if (!shared.errorOccured) shared.failure = document;
    shared.errorOccured = true;
    for (http::Request* r : shared.running) r->cancel();  // the others stop at once
  };

  // A part's request: only a 206 answer with exactly the range asked for is taken; a
  // server that ignores Range would otherwise write the whole file at the part's offset.
  auto open_part = [&](std::int64_t k, std::optional<http::Request>& request,
                       std::string& failure) {
    const std::int64_t first = first_of(k), last = last_of(k);
    TResponseStream answer;
    if (!OpenAndSendRequestTo(answer, Path,
                              "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last),
                              true, "GET", request) ||
        !request) {
      failure = answer.Text();
      if (failure.empty()) failure = ErrorDocument("error", "The request was cancelled.");
      return false;
    }
    std::int64_t f = -1, l = -1, total = -1;
    const bool ranged = request->status() == 206 &&
                        ParseContentRange(request->header("Content-Range").value_or(""), f, l, total) &&
                        f == first && l == last && (total < 0 || total == size);
    const std::int64_t length = request->content_length();
    if (!ranged || (length >= 0 && length != last - first + 1)) {
      failure = ErrorDocument("error", "The server did not send the range " + std::to_string(first) +
                                           "-" + std::to_string(last) + " of the file.");
      request.reset();
      return false;
    }
    return true;
  };

  // The first part's request is sent before the file is touched: a server that refuses
  // the download leaves the target as it was.
  std::optional<http::Request> firstRequest;
  {
    std::string failure;
    if (!open_part(0, firstRequest, failure)) {
      if (!Cancelled) FXMLResponseStream.Assign(failure);
      return;
    }
  }

  std::string error;
  const int fd = create_target(FFileName, &error);
  if (fd < 0) {
    FXMLResponseStream.Assign(error);
    return;
  }
  if (!PreallocateFile(fd, size)) {
    FXMLResponseStream.Assign(ErrorDocument("error", SystemErrorText(errno)));
    ::close(fd);
    ::unlink(FFileName.c_str());
    return;
  }
  FTransferStartTime = TransferTickCount();

  auto part = [&](std::int64_t k, std::optional<http::Request> request) {
    const std::int64_t first = first_of(k), last = last_of(k);
    std::string failure;
    if (!request && !open_part(k, request, failure)) {
      if (!Cancelled) fail_part(failure);
      return;
    }
    {
      std::lock_guard lock(DownloadLock);
      shared.running.push_back(&*request);
      if (shared.errorOccured) request->cancel();
    }
    std::vector<char> block(kFileBlock);
    std::int64_t position = first;
    for (;;) {
      // Never more than the range: the rest of the file belongs to other parts.
      const std::size_t want = std::size_t(std::min<std::int64_t>(kFileBlock, last + 1 - position));
      std::size_t got = 0;
      bool ok = want == 0 || request->read(block.data(), want, got);
      bool stop = false;
      {
        std::lock_guard lock(DownloadLock);
        if (!ok) {
          if (!shared.errorOccured && !Cancelled)
            shared.failure = ErrorDocument("error", request->error().text);
          shared.errorOccured = shared.errorOccured || !Cancelled;
          stop = true;
        } else if (got == 0) {
          if (position == last + 1) {
            shared.completed[std::size_t(k)] = 1;
          } else if (!shared.errorOccured) {
            shared.failure = ErrorDocument("error", "The server ended the range " +
                                                        std::to_string(first) + "-" +
                                                        std::to_string(last) + " early.");
            shared.errorOccured = true;
          }
          stop = true;
        } else if (!write_all_at(fd, block.data(), got, position)) {
          const int e = errno;
          if (!shared.errorOccured) shared.failure = ErrorDocument("error", write_error_text(e));
          shared.errorOccured = true;
          stop = true;
        } else {
          position += std::int64_t(got);
          FDoneSize += std::int64_t(got);
          shared.received[std::size_t(k)] += std::int64_t(got);
          if (position == last + 1) shared.completed[std::size_t(k)] = 1;
          store_progress(CompletedSize, contiguous());
          stop = position == last + 1;
        }
      }
      // No byte-rate limit inside a part: the limit holds one-stream transfers only.
      if (stop || shared.errorOccured || Cancelled || Terminating()) break;
    }
    std::lock_guard lock(DownloadLock);
    std::erase(shared.running, &*request);
  };

  // Each part starts a second after the one before it (the pause follows every start,
  // the last one's too): the service is not to see all connections open at once.
  std::vector<std::thread> threads;
  threads.reserve(std::size_t(parts));
  for (std::int64_t k = 0; k < parts; ++k) {
    if (k == 0) threads.emplace_back(part, 0, std::move(firstRequest));
    else threads.emplace_back(part, k, std::optional<http::Request>());
    Delay(1000);
  }
  for (std::thread& t : threads) t.join();

  if (Cancelled) {
    ::close(fd);
    ::unlink(FFileName.c_str());
    return;
  }
  if (shared.errorOccured) {
    ::ftruncate(fd, off_t(contiguous()));
    ::close(fd);
    FXMLResponseStream.Assign(shared.failure);
    return;
  }
  if (::close(fd) != 0) {
    FXMLResponseStream.Assign(ErrorDocument("error", write_error_text(errno)));
    return;
  }
  FXMLResponseStream.Assign(kOkDocument);
}

void TTarvik::RequestDownload(const std::string& Path, std::int64_t* CompletedSize) {
  FFileSize = 0;
  FDoneSize = 0;
  FXMLResponseStream.Clear();

  std::optional<http::Request> request;
  // A refused request (its error document is the answer) never touches the target file.
  if (!OpenAndSendRequest(Path, {}, true, "GET", request) || !request || Cancelled ||
      Terminating())
    return;
  FFileSize = GetContentLength(*request);

  std::string error;
  const int fd = create_target(FFileName, &error);
  if (fd < 0) {
    FXMLResponseStream.Assign(error);
    return;
  }
  if (!LockSession()->IsDriveProgram) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (!PreallocateFile(fd, FFileSize)) {
    FXMLResponseStream.Assign(ErrorDocument("error", SystemErrorText(errno)));
    ::close(fd);
    ::unlink(FFileName.c_str());
    return;
  }

  FTransferStartTime = TransferTickCount();
  const bool skipSingle = skips_single_byte(FFileName);
  std::vector<char> block(kFileBlock);
  std::int64_t written = 0;
  for (;;) {
    std::size_t got = 0;
    if (!request->read(block.data(), block.size(), got)) {
      if (!Cancelled) FXMLResponseStream.Assign(ErrorDocument("error", request->error().text));
      break;
    }
    if (got == 0) break;
    if (!(got == 1 && FDoneSize == 0 && skipSingle)) {
      if (!write_all_at(fd, block.data(), got, written)) {
        FXMLResponseStream.Assign(ErrorDocument("error", write_error_text(errno)));
        break;
      }
      written += std::int64_t(got);
    }
    FDoneSize += std::int64_t(got);
    store_progress(CompletedSize, FDoneSize);
    if (LockSession()->DownloadByteRate > 0) LimitByteRate(ttDownload);
    if (Cancelled || Terminating()) break;
  }
  // The file holds what arrived, no reserved tail of zeros.
  const bool trimmed = ::ftruncate(fd, off_t(written)) == 0;
  const int closed = ::close(fd);
  if (Cancelled) {
    ::unlink(FFileName.c_str());
    return;
  }
  if ((!trimmed || closed != 0) && FXMLResponseStream.Size() == 0)
    FXMLResponseStream.Assign(ErrorDocument("error", write_error_text(errno)));
  FXMLResponseStream.Write(kOkDocument);
}

void TTarvik::RequestDownloadToStream(const std::string& Path) {
  FFileSize = 0;
  FDoneSize = 0;
  FXMLResponseStream.Clear();
  std::ostream* target = DownStream();

  std::optional<http::Request> request;
  const bool sent = OpenAndSendRequest(Path, {}, true, "GET", request);
  if (sent && request && !Cancelled && !Terminating()) {
    FFileSize = GetContentLength(*request);
    FTransferStartTime = TransferTickCount();
    if (!target) {
      FXMLResponseStream.Assign(ErrorDocument("error", "No stream to download into."));
      return;
    }
    const bool skipSingle = skips_single_byte(FFileName);
    std::vector<char> block(kStreamBlock);
    for (;;) {
      std::size_t got = 0;
      if (!request->read(block.data(), block.size(), got)) {
        if (!Cancelled) FXMLResponseStream.Assign(ErrorDocument("error", request->error().text));
        return;
      }
      if (got == 0) break;
      if (!(got == 1 && FDoneSize == 0 && skipSingle)) {
        target->write(block.data(), std::streamsize(got));
        if (!*target) {
          FXMLResponseStream.Assign(ErrorDocument("error", "Stream write error."));
          return;
        }
      }
      FDoneSize += std::int64_t(got);
      if (LockSession()->DownloadByteRate > 0) LimitByteRate(ttDownload);
      if (Cancelled || Terminating()) break;
    }
  }
  if (Cancelled) return;
  FXMLResponseStream.Write(kOkDocument);
}
