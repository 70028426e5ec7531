// Downloads: GetFile in one stream to a file or a stream, or in parallel byte ranges
// written at their offsets of the target file.
//
// The target is only touched once the server has answered the request with content: a
// refused request, and a 200 answer that is the service's own failure document instead of
// the file, leave it as it was. An existing file is never written in place: the bytes go
// to a hidden file beside it, which takes its place only when the download is complete,
// so a failed, cut or cancelled download leaves the local copy whole. A new file is
// written in place (the drive reads its part file while it fills); a download that fails
// leaves it cut to the bytes received without a gap from its start: never a file of the
// full size with zeros where data is missing.
#include "client/ascii_text.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_transfers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace http = platform::http;
namespace fs = std::filesystem;

constexpr std::size_t kFileBlock = 524288;
constexpr std::size_t kStreamBlock = 65536;
// The service's answer documents are a few hundred bytes; an XML body larger than this
// is content whatever it holds.
constexpr std::size_t kAnswerLimit = 65536;

const char* const kIncomplete = "The download did not complete.";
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

// Where a download's bytes go: a new file in place, an existing one through a hidden file
// beside it that replaces it only at Finish. Whatever is not finished is dropped (a side
// file) or cut (a new file) by Fail, or removed by Cancel and the destructor.
class DownloadTarget {
 public:
  explicit DownloadTarget(std::string path) : path_(std::move(path)) {}
  DownloadTarget(const DownloadTarget&) = delete;
  DownloadTarget& operator=(const DownloadTarget&) = delete;
  ~DownloadTarget() { Cancel(); }

  // The descriptor to write to; -1 with *error (an answer document) on failure.
  int Open(std::string* error) {
    // A new file, the common case, in one call.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) return fd_;
    if (errno == ENOENT) {  // its folder is missing
      fd_ = create_target(path_, error);
      return fd_;
    }
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      fd_ = create_target(path_, error);
      return fd_;
    }
    // Through a link the new content replaces the file the link names, as a write would.
    std::error_code ec;
    fs::path final = fs::canonical(path_, ec);
    if (ec) final = path_;
    std::string side = (final.parent_path() / ("." + final.filename().string() + ".download-XXXXXX")).string();
    fd_ = ::mkostemp(side.data(), O_CLOEXEC);
    if (fd_ < 0) {
      *error = TTarvik::ErrorDocument("error", SystemErrorText(errno));
      return -1;
    }
    side_ = std::move(side);
    final_ = final.string();
    // The copy keeps its permissions, made writable: the file's attributes become normal.
    ::fchmod(fd_, (st.st_mode & 07777) | S_IWUSR);
    return fd_;
  }

  // A failed download: a side file goes; a new file keeps its first Keep bytes.
  void Fail(std::int64_t Keep) {
    if (fd_ < 0) return;
    if (side_.empty()) {
      ::ftruncate(fd_, off_t(Keep));
      ::close(std::exchange(fd_, -1));
    } else {
      Cancel();
    }
  }

  // Nothing of the download stays.
  void Cancel() {
    if (fd_ < 0) return;
    ::close(std::exchange(fd_, -1));
    ::unlink(side_.empty() ? path_.c_str() : side_.c_str());
    side_.clear();
  }

  // A complete download of Size bytes: trimmed, closed and, from a side file, renamed into
  // place. False with errno when any step failed; a side file is then removed.
  bool Finish(std::int64_t Size) {
    if (fd_ < 0) return false;
    const bool trimmed = ::ftruncate(fd_, off_t(Size)) == 0;
    int error = trimmed ? 0 : errno;
    if (::close(std::exchange(fd_, -1)) != 0 && error == 0) error = errno;
    if (error == 0 && !side_.empty() && ::rename(side_.c_str(), final_.c_str()) != 0) error = errno;
    if (!side_.empty()) {
      if (error != 0) ::unlink(side_.c_str());
      side_.clear();
    }
    errno = error;
    return error == 0;
  }

 private:
  std::string path_;
  std::string side_, final_;  // the hidden file and the file it replaces
  int fd_ = -1;
};

// A 200 answer whose Content-Type names XML may be the service's own answer document in
// place of the file; any other type is the file's content.
bool labelled_xml(const http::Request& request) {
  std::string type = request.header("Content-Type").value_or("");
  type = ascii::lower(ascii::trim(type.substr(0, type.find(';'))));
  return type == "text/xml" || type == "application/xml" ||
         (type.size() > 4 && type.compare(type.size() - 4, 4, "+xml") == 0);
}

// Reads the start of an answer labelled XML ahead of the target: when the whole body fits
// and is the service's failure document, that document is the answer and *answer holds it.
// Otherwise *held holds the bytes read, the first of the content. False on a failed read
// (*answer then holds its error document, or nothing when cancelled).
bool read_ahead(http::Request& request, bool cancelled, std::string* held, std::string* answer) {
  held->clear();
  answer->clear();
  if (!labelled_xml(request)) return true;
  held->resize(kAnswerLimit);
  std::size_t got = 0;
  const bool ok = request.read(held->data(), held->size(), got);
  held->resize(got);
  if (!ok) {
    if (!cancelled) *answer = TTarvik::ErrorDocument("error", request.error().text);
    return false;
  }
  // A short read is the end of the body.
  if (got < kAnswerLimit && IsFailureAnswer(*held, "GetFile")) *answer = std::move(*held);
  return true;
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
      // The service's own failure document in place of the range says what went wrong.
      std::string held, answer;
      if (!ranged && request->status() == 200 && read_ahead(*request, Cancelled, &held, &answer) &&
          !answer.empty())
        failure = std::move(answer);
      else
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

  DownloadTarget target(FFileName);
  std::string error;
  const int fd = target.Open(&error);
  if (fd < 0) {
    FXMLResponseStream.Assign(error);
    return;
  }
  if (!PreallocateFile(fd, size)) {
    FXMLResponseStream.Assign(ErrorDocument("error", SystemErrorText(errno)));
    target.Cancel();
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
    target.Cancel();
    return;
  }
  // Parts that stopped because the program ends leave the file incomplete.
  if (!shared.errorOccured && std::count(shared.completed.begin(), shared.completed.end(), 0) > 0) {
    shared.failure = ErrorDocument("error", kIncomplete);
    shared.errorOccured = true;
  }
  if (shared.errorOccured) {
    target.Fail(contiguous());
    FXMLResponseStream.Assign(shared.failure);
    return;
  }
  if (!target.Finish(size)) {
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
  FTransferStartTime = TransferTickCount();

  // An answer labelled XML is looked at before the target is touched.
  std::string held, answer;
  if (!read_ahead(*request, Cancelled, &held, &answer) || !answer.empty()) {
    if (!answer.empty()) FXMLResponseStream.Assign(answer);
    return;
  }

  DownloadTarget target(FFileName);
  std::string error;
  const int fd = target.Open(&error);
  if (fd < 0) {
    FXMLResponseStream.Assign(error);
    return;
  }
  if (!LockSession()->IsDriveProgram && FFileSize > kPreallocateAbove)
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (!PreallocateFile(fd, FFileSize)) {
    FXMLResponseStream.Assign(ErrorDocument("error", SystemErrorText(errno)));
    target.Cancel();
    return;
  }

  const bool skipSingle = skips_single_byte(FFileName);
  std::vector<char> block(kFileBlock);
  std::int64_t written = 0;
  bool failed = false, complete = false;
  for (bool first = true;; first = false) {
    std::size_t got = 0;
    const char* data = block.data();
    if (first && !held.empty()) {
      data = held.data();
      got = held.size();
    } else if (!request->read(block.data(), block.size(), got)) {
      if (!Cancelled) FXMLResponseStream.Assign(ErrorDocument("error", request->error().text));
      failed = true;
      break;
    }
    if (got == 0) {
      complete = true;
      break;
    }
    if (!(got == 1 && FDoneSize == 0 && skipSingle)) {
      if (!write_all_at(fd, data, got, written)) {
        FXMLResponseStream.Assign(ErrorDocument("error", write_error_text(errno)));
        failed = true;
        break;
      }
      written += std::int64_t(got);
    }
    FDoneSize += std::int64_t(got);
    store_progress(CompletedSize, FDoneSize);
    if (LockSession()->DownloadByteRate > 0) LimitByteRate(ttDownload);
    if (Cancelled || Terminating()) break;
  }
  if (Cancelled) {
    target.Cancel();
    return;
  }
  // The file holds what arrived, no reserved tail of zeros; only a whole body replaces
  // an existing file, and a body the program's end broke off is no download.
  if (!failed && !complete) {
    FXMLResponseStream.Assign(ErrorDocument("error", kIncomplete));
    failed = true;
  }
  if (failed) target.Fail(written);
  else if (!target.Finish(written))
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
    std::string held, answer;
    if (!read_ahead(*request, Cancelled, &held, &answer) || !answer.empty()) {
      if (!answer.empty()) FXMLResponseStream.Assign(answer);
      return;
    }
    const bool skipSingle = skips_single_byte(FFileName);
    std::vector<char> block(kStreamBlock);
    for (bool first = true;; first = false) {
      std::size_t got = 0;
      const char* data = block.data();
      if (first && !held.empty()) {
        data = held.data();
        got = held.size();
      } else if (!request->read(block.data(), block.size(), got)) {
        if (!Cancelled) FXMLResponseStream.Assign(ErrorDocument("error", request->error().text));
        return;
      }
      if (got == 0) break;
      if (!(got == 1 && FDoneSize == 0 && skipSingle)) {
        target->write(data, std::streamsize(got));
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
