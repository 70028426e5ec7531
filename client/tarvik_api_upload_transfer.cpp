// Upload transfers: the uploader's multipart POST in one stream or in parallel parts, and
// the direct upload to a storage host. Bodies are streamed with their length known in
// advance (never chunked, never the whole file in memory).
#include "client/qxutils.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_settings.h"
#include "client/tarvik_api_transfers.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace http = platform::http;

// Reads are made in blocks of this size, and every read loop below takes a read shorter than a
// full block as the end of the file.
constexpr std::size_t kBlock = 65536;
// This caps how much of an answer body is gathered and parsed: 1 << 20 bytes, that is 1 MiB.
constexpr std::size_t kMaxPartAnswer = 1 << 20;

// This success document is written when the parts of a multi-stream upload are all accepted, or
// when a direct upload gets status 200.
const char* const kOkDocument =
    "<response><status>ok</status><statusmessage>Success</statusmessage></response>";

// The relaxed atomic store lets another thread read the counter while the transfer writes it. A
// null counter means the caller asked for no progress.
void store_progress(std::int64_t* counter, std::int64_t value) {
  if (counter) std::atomic_ref<std::int64_t>(*counter).store(value, std::memory_order_relaxed);
}

// Only the last path element becomes the form's file name, so "/tmp/in/report.pdf" gives
// "report.pdf".
std::string file_name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Opens a file to send Length bytes of; the reading order is announced only where more
// than one read takes them.
int open_for_reading(const std::string& path, std::int64_t Length) {
  // O_CLOEXEC keeps the descriptor out of any child process. The result of the sequential hint is
  // ignored, since it only advises the kernel.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && Length > kPreallocateAbove) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

// Opens a file to send whole (st: what fstat says of it); -1 with errno when either failed.
int open_for_reading(const std::string& path, struct stat& st) {
  // fstat is called on the open descriptor rather than on the path, so the size describes the file
  // that is actually read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0) {
    // errno is saved across close so that the caller's SystemErrorText(errno) reports why fstat
    // failed, not what close did.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  // The threshold is compared with the whole file's size, even when a resume later sends only its
  // tail.
  if (st.st_size > kPreallocateAbove) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

// Up to size bytes from offset; fewer only at the file's end, where a file read short
// ends (one call tells it: a second would only hear the end again).
ssize_t read_at(int fd, char* buffer, std::size_t size, std::int64_t offset) {
  // Only EINTR is retried. Any other failure returns -1 with errno set, and end of file returns 0.
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, off_t(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

// An HTTP verb: a token of letters only.
bool valid_method(const std::string& method) {
  // Any non-letter is rejected, and so is any verb longer than 20 characters, so the verb cannot
  // carry spaces or line breaks into the request line.
  if (method.empty() || method.size() > 20) return false;
  for (char c : method)
    if (!(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z')) return false;
  return true;
}

// "name", "name:port", "[v6]" or "[v6]:port" of the direct-upload answer.
bool split_host(const std::string& text, std::uint16_t defaultPort, std::string& host,
                std::uint16_t& port) {
  // The outputs are written before any check, so on a false return host and port may hold partial
  // values.
  port = defaultPort;
  host = text;
  std::string portText;
  // In the bracketed form only ":port" may follow ']': "[::1]:8443" gives host "::1" and port
  // 8443, while "[::1]x" fails.
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      portText = text.substr(close + 2);
    }
  } else {
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
      // A second colon fails here, so an IPv6 address must come in brackets: "example.org:8080"
      // passes, "fe80::1" does not.
      if (text.find(':', colon + 1) != std::string::npos) return false;
      host = text.substr(0, colon);
      portText = text.substr(colon + 1);
    }
  }
  // An empty host fails, as from ":80" or "[]".
  if (host.empty()) return false;
  // Control bytes, space and DEL are rejected, and so are the characters that would change how the
  // URL is read: path separators, query, fragment and user-info marks.
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@')
      return false;
  // A trailing colon would leave portText empty and quietly keep the default port, so "host:" and
  // "[::1]:" fail here.
  if (!text.empty() && text.back() == ':') return false;
  if (!portText.empty()) {
    // Whatever ParseByteCount gives for the text must lie in 1..65535, so port 0 is refused.
    const std::int64_t n = ParseByteCount(portText);
    if (n <= 0 || n > 65535) return false;
    port = std::uint16_t(n);
  }
  return true;
}

// The uploader's own answer: an XML document whose root holds "status" or "success".
bool is_uploader_answer(const std::string& body) {
  // The size is checked before parsing, so an oversized body is never taken for the uploader's
  // answer.
  if (body.size() > kMaxPartAnswer) return false;
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return false;
  const pugi::xml_node root = doc.document_element();
  return root && (root.child("status") || root.child("success"));
}

// The result has no trailing CRLF, so each caller that adds headers starts them with "\r\n".
std::string multipart_headers(const std::string& boundary, std::int64_t length) {
  return "Content-Type: multipart/form-data; boundary=" + boundary + "\r\nContent-Length: " +
         std::to_string(length);
}

}  // namespace

void TTarvik::RequestUpload(const std::string& Path, const std::string& LocalFile,
                            std::int64_t* CompletedSize, const std::string& Offset) {
  FDoneSize = 0;
  // A fresh unique id serves as the boundary of each request.
  const std::string boundary = NewUniqueId();
  const std::string prefix = MultipartPrefix(boundary, file_name_of(LocalFile));
  const std::string suffix = MultipartSuffix(boundary);

  ConnectIfNeeded();
  http::Target target;
  std::shared_ptr<http::Session> session = ServerTarget("POST", Path, target, true);
  // Without a session no request can be opened, and the error document carries code "003".
  if (!session) {
    WriteErrorDocument("003", "Cannot open request. " +
                                  http::error_text(http::errc::incorrect_handle_state));
    return;
  }
  http::Request request = session->open_request(target);

  // The offset resumes an upload; a negative parse result becomes 0. FDoneSize starts at the
  // offset so progress counts the bytes the server already holds.
  std::int64_t offset = std::max<std::int64_t>(0, ParseByteCount(Offset));
  FDoneSize = offset;
  struct stat st {};
  // When FFileName is set it is sent in place of LocalFile, but the form's file name still comes
  // from LocalFile.
  const int fd = open_for_reading(FFileName.empty() ? LocalFile : FFileName, st);
  if (fd < 0) {
    WriteErrorDocument("error", SystemErrorText(errno));
    return;
  }
  // The offset is clamped to the file size. For example, a prefix of 150 bytes, a 1000-byte file,
  // offset 400 and a 40-byte suffix give a length of 150 + 600 + 40 = 790.
  offset = std::min<std::int64_t>(offset, st.st_size);
  const std::int64_t length = std::int64_t(prefix.size()) + (st.st_size - offset) +
                              std::int64_t(suffix.size());
  // The declared Content-Length must equal the bytes written, so the same length goes to
  // begin_send.
  if (!request.add_headers(multipart_headers(boundary, length)) ||
      !request.begin_send(std::uint64_t(length))) {
    WriteErrorDocument(std::to_string(request.error().code), request.error().text);
    ::close(fd);
    return;
  }
  FTransferStartTime = TransferTickCount();
  // fail both records the error and closes the descriptor. Because it returns void, it is used as
  // "return fail(...)".
  auto fail = [&](const std::string& text) {
    WriteErrorDocument("error", text);
    ::close(fd);
  };
  // The form's head goes with the first block of the file and its tail with the last: a
  // small file leaves in one write.
  std::string pending = prefix;
  std::vector<char> block(kBlock);
  std::int64_t position = offset;
  for (;;) {
    const ssize_t n = read_at(fd, block.data(), block.size(), position);
    if (n < 0) return fail(SystemErrorText(errno));
    pending.append(block.data(), std::size_t(n));
    const bool stopped = Cancelled || Terminating();
    // Suppose 100000 bytes remain. The first read takes 65536 and leaves with the prefix; the
    // second takes 34464, which is short, so it leaves with the suffix. If exactly 65536 remain,
    // the second read returns 0 and pending holds only the suffix.
    const bool last = std::size_t(n) != kBlock || stopped;
    if (last && !stopped) pending += suffix;
    // pending is empty only when a stop comes on a read of 0 bytes, so nothing is written then.
    if (!pending.empty() && !request.write(pending.data(), pending.size())) return fail(request.error().text);
    pending.clear();
    if (n > 0) {
      position += n;
      FDoneSize += n;
      store_progress(CompletedSize, FDoneSize);
      // Pacing runs after each block, and only while an upload byte rate is set.
      if (LockSession()->UploadByteRate > 0) LimitByteRate(ttUpload);
    }
    if (last) break;
  }
  ::close(fd);
  // A stopped upload ends here without writing any result document.
  if (Cancelled || Terminating()) return;
  if (!request.end_send()) {
    WriteErrorDocument(std::to_string(request.error().code), request.error().text);
    return;
  }
  // The uploader's answer decides whatever the HTTP status: it refuses with its reason in
  // XML too. Only a refusal whose body is not the uploader's answer (a proxy's or a web
  // server's page, or nothing) is told by its HTTP status.
  const int status = request.status();
  const bool accepted = status == 200 || status == 201;
  std::string answer;
  // An accepted answer is read whole. A refused one is read only up to just past kMaxPartAnswer,
  // which is enough for is_uploader_answer to reject it.
  for (;;) {
    std::size_t got = 0;
    if (!request.read(block.data(), block.size(), got)) {
      WriteErrorDocument("error", request.error().text);
      return;
    }
    if (got == 0) break;
    answer.append(block.data(), got);
    if (!accepted && answer.size() > kMaxPartAnswer) break;  // no answer of the uploader
  }
  // A refusal that carries the uploader's XML falls through and is passed on as its answer.
  if (!accepted && !is_uploader_answer(answer)) {
    WriteErrorDocument(std::to_string(status), request.reason());
    return;
  }
  // An empty answer is replaced by an error document, so the caller never receives an empty
  // response.
  if (answer.empty())
    FXMLResponseStream.Assign("<response><status>error</status><statusmessage>Empty response "
                              "after upload.</statusmessage>Success</response>");
  else
    FXMLResponseStream.Assign(std::move(answer));
}

bool TTarvik::UploadFilePart(std::int64_t Part, const std::string& Path,
                             const std::string& LocalFile, std::int64_t* CompletedSize,
                             std::string& Answer) {
  // Part is zero-based. Each part but the last has PartSize bytes, and the last has LastPartSize.
  const TMStreamUpload options = MStreamUpload();
  const std::int64_t length = Part == options.Parts - 1 ? options.LastPartSize : options.PartSize;
  // With PartSize 1000, LastPartSize 300 and Parts 4, part 3 covers bytes 3000..3299. Its headers
  // carry From 3000, To 3299 (an inclusive end), PartNumber 4 and TotalParts 4.
  const std::int64_t first = Part * options.PartSize;
  const std::int64_t last = first + length - 1;
  std::int64_t sent = 0;
  std::string failure;

  // The part's bytes come off FDoneSize on failure, so a retry of the part counts them again.
  // Without a specific text the message names the part by its one-based number.
  auto failed = [&]() {
    FDoneSize -= sent;
    store_progress(CompletedSize, FDoneSize);
    if (failure.empty()) failure = "Part " + std::to_string(Part + 1) + " was not accepted.";
    Answer = ErrorDocument("error", failure);
    return false;
  };
  // A part of zero or negative length fails before any file or request is opened.
  if (length <= 0) return failed();

  const int fd = open_for_reading(LocalFile, length);
  if (fd < 0) {
    failure = SystemErrorText(errno);
    return failed();
  }
  // The closer shuts the descriptor on every return from here on.
  struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
  } closer{fd};

  const std::string boundary = NewUniqueId();
  const std::string prefix = MultipartPrefix(boundary, file_name_of(LocalFile));
  const std::string suffix = MultipartSuffix(boundary);
  const std::int64_t bodyLength = std::int64_t(prefix.size()) + length + std::int64_t(suffix.size());
  const std::string headers = multipart_headers(boundary, bodyLength) +
                              "\r\nX-Range-From: " + std::to_string(first) +
                              "\r\nX-Range-PartNumber: " + std::to_string(Part + 1) +
                              "\r\nX-Range-To: " + std::to_string(last) +
                              "\r\nX-Range-TotalParts: " + std::to_string(options.Parts);

  http::Target target;
  // ConnectIfNeeded is not called here; RequestUploadMStream calls it before it starts any part
  // thread.
  std::shared_ptr<http::Session> session = ServerTarget("POST", Path, target, false);
  if (!session || Cancelled) return failed();
  http::Request request = session->open_request(target);
  if (!request.add_headers(headers) || !request.begin_send(std::uint64_t(bodyLength)) ||
      !request.write(prefix.data(), prefix.size()) || Cancelled) {
    failure = request.error().text;
    return failed();
  }

  std::vector<char> block(kBlock);
  for (;;) {
    // The read size is bounded by what remains of the part, so no read crosses into the next part.
    const std::size_t want = std::size_t(std::min<std::int64_t>(kBlock, length - sent));
    const ssize_t n = read_at(fd, block.data(), want, first + sent);
    if (n < 0) {
      failure = SystemErrorText(errno);
      return failed();
    }
    if (n > 0 && !request.write(block.data(), std::size_t(n))) {
      failure = request.error().text;
      return failed();
    }
    sent += n;
    FDoneSize += n;
    store_progress(CompletedSize, FDoneSize);
    // No byte-rate limit inside a part: the limit holds one-stream and direct uploads.
    if (std::size_t(n) != kBlock || sent == length || Cancelled || Terminating()) break;
  }
  // This also catches a file that shrank after the parts were planned.
  if (sent != length || Cancelled) return failed();
  if (!request.write(suffix.data(), suffix.size()) || !request.end_send()) {
    failure = request.error().text;
    return failed();
  }
  std::string answer;
  for (;;) {
    std::size_t got = 0;
    if (!request.read(block.data(), block.size(), got)) {
      failure = request.error().text;
      return failed();
    }
    if (got == 0) break;
    answer.append(block.data(), got);
    if (answer.size() > kMaxPartAnswer) break;
  }
  pugi::xml_document doc;
  // An unparseable answer, or a cancel, fails with the default message.
  if (Cancelled || !doc.load_buffer(answer.data(), answer.size())) return failed();
  const pugi::xml_node root = doc.document_element();
  const std::string success = root.child("success").text().get();
  // Only "ok" or "y" in "success" accepts the part. Otherwise "statusmessage" becomes the failure
  // text, and when it is empty the default part message is used.
  if (success == "ok" || success == "y") return true;
  failure = root.child("statusmessage").text().get();
  return failed();
}

void TTarvik::RequestUploadMStream(const std::string& Path, const std::string& LocalFile,
                                   std::int64_t* CompletedSize) {
  FDoneSize = 0;
  FXMLResponseStream.Clear();
  FTransferStartTime = TransferTickCount();
  const TMStreamUpload options = MStreamUpload();
  const std::int64_t count = LockSession()->MultiStreamUploadCount;
  // batch is the number of parts sent at once: the smaller of the server's stream limit and the
  // session's MultiStreamUploadCount.
  const std::int64_t batch = std::min(options.MaxStreams, count);
  if (batch <= 0 || options.Parts <= 0) {
    // Nothing could run: a transfer that makes no progress is a failed one.
    WriteErrorDocument("error", "The server offered no streams for the upload.");
    return;
  }
  ConnectIfNeeded();
  const std::string file = FFileName.empty() ? LocalFile : FFileName;

  std::mutex failureLock;  // guards failure; taken alone
  std::string failure;
  std::atomic<bool> somePartFailed{false};
  // Each part gets up to three attempts, with a 3 s pause between them but none after the last. A
  // cancel ends the task without recording a failure.
  auto task = [&](std::int64_t part) {
    std::string answer;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (Cancelled) return;
      if (UploadFilePart(part, Path, file, CompletedSize, answer)) return;
      if (attempt < 2) Pause(std::chrono::milliseconds(3000));
    }
    std::lock_guard lock(failureLock);
    // Only the first failing part's answer is kept, so later failures do not overwrite the
    // reported reason.
    if (!somePartFailed) failure = answer;
    somePartFailed = true;
  };

  // Parts run in batches, each joined before the next starts. With 10 parts and a batch of 4,
  // parts 0–3 run first, then 4–7, then 8–9. A failure stops new batches, but the running batch
  // finishes.
  for (std::int64_t next = 0; next < options.Parts;) {
    if (somePartFailed || Cancelled || Terminating()) break;
    std::vector<std::thread> threads;
    for (std::int64_t i = 0; i < batch && next < options.Parts; ++i, ++next)
      threads.emplace_back(task, next);
    for (std::thread& t : threads) t.join();
  }
  if (Cancelled) return;
  // A part failure wins over termination, and termination wins over success.
  if (somePartFailed) FXMLResponseStream.Assign(failure);
  else if (Terminating()) WriteErrorDocument("error", "The program is ending.");
  else FXMLResponseStream.Assign(kOkDocument);
}

void TTarvik::UploadFileDirectly(const std::string& Host, const std::string& Method,
                                 const std::string& Uri, const std::string& Headers,
                                 const std::string& FileName, const std::string& Proto,
                                 std::int64_t* CompletedSize) {
  FDoneSize = 0;
  FXMLResponseStream.Clear();
  LoadInternetSettings();
  DoStatus("Contacting " + Host + "...", rtOK);

  // Only the exact text "https" selects TLS and a default port of 443; any other Proto means plain
  // HTTP on port 80.
  const bool secure = Proto == "https";
  std::string host;
  std::uint16_t port = 0;
  if (!split_host(Host, secure ? 443 : 80, host, port)) {
    WriteErrorDocument(std::to_string(int(http::errc::invalid_url)),
                       "Could not connect to " + Host + ". " + http::error_text(http::errc::invalid_url));
    return;
  }
  if (!valid_method(Method)) {
    WriteErrorDocument("003", "Cannot open request. " + http::error_text(http::errc::invalid_url));
    return;
  }

  // A session of its own, with the proxy and connection rules of the service's.
  http::SessionOptions options;
  TInternetConnection connection;
  {
    // All the service's settings are copied under a single lock of the session.
    auto s = LockSession();
    connection = s->InternetConnection;
    options.user_agent = s->UserAgent;
    options.ca_file = s->CAFile;
    options.stall_limit = s->StallLimit;
  }
  options.connect_retries = 3;
  options.connect_timeout = std::chrono::milliseconds(30000);
  // Any access type other than direct or named proxy falls to the system proxy.
  switch (connection.AccessType) {
    case atDirect: options.proxy.mode = http::ProxyMode::direct; break;
    case atProxy:
      options.proxy.mode = http::ProxyMode::named;
      options.proxy.host = connection.Proxy.Port.empty()
                               ? connection.Proxy.Host
                               : connection.Proxy.Host + ":" + connection.Proxy.Port;
      break;
    default: options.proxy.mode = http::ProxyMode::system;
  }
  // Proxy credentials are set only when the connection asks for authentication.
  if (connection.Proxy.UseAuth) {
    options.proxy.user = connection.Proxy.Username;
    options.proxy.password = connection.Proxy.Password;
  }
  auto session = std::make_shared<http::Session>(std::move(options));
  std::shared_ptr<http::Session> previous;
  {
    // The session swap happens under ConnectionLock, so a concurrent Stop sees either the old
    // session or this one.
    std::lock_guard lock(FState->ConnectionLock);
    previous = FState->ActiveSession;
    FState->ActiveSession = session;  // Stop reaches this session too
  }
  // A cancel that arrived before this session was registered is applied to it here.
  if (Cancelled) session->cancel();
  // On every return the previous session is put back, but only if this one is still the active
  // one, since another call may have replaced it. The own session is then disconnected.
  struct Restore {
    TTarvikState& state;
    std::shared_ptr<http::Session> previous, own;
    ~Restore() {
      std::lock_guard lock(state.ConnectionLock);
      if (state.ActiveSession == own) state.ActiveSession = previous;
      own->disconnect();
    }
  } restore{*FState, previous, session};

  http::Target target;
  target.verb = Method;
  target.host = host;
  target.port = port;
  // A missing leading slash is added: "upload/x" becomes "/upload/x", and an empty Uri becomes
  // "/".
  target.path = EncodeRequestTarget(Uri.empty() || Uri[0] != '/' ? "/" + Uri : Uri);
  target.secure = secure;
  http::Request request = session->open_request(target);

  struct stat st {};
  const int fd = open_for_reading(FileName, st);
  if (fd < 0) {
    WriteErrorDocument("error", SystemErrorText(errno));
    return;
  }
  struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
  } closer{fd};
  // The caller's Headers come first. Expect: 100-continue lets the host refuse the request before
  // the file body is sent.
  const std::string headers = Headers + "\r\nContent-Length: " + std::to_string(st.st_size) +
                              "\r\nExpect: 100-continue";
  if (!request.add_headers(headers)) {
    WriteErrorDocument("003", "Cannot open request. " + request.error().text);
    return;
  }
  FFileSize = st.st_size;
  FDoneSize = 0;
  if (!request.begin_send(std::uint64_t(st.st_size))) {
    WriteErrorDocument(std::to_string(request.error().code), request.error().text);
    return;
  }
  FTransferStartTime = TransferTickCount();
  std::vector<char> block(kBlock);
  std::int64_t position = 0;
  // writeFailed keeps a later end_send failure from replacing the error document already written.
  bool writeFailed = false;
  for (;;) {
    const ssize_t n = read_at(fd, block.data(), block.size(), position);
    if (n < 0) {
      WriteErrorDocument("error", SystemErrorText(errno));
      writeFailed = true;
      break;
    }
    if (n > 0 && !request.write(block.data(), std::size_t(n))) {
      WriteErrorDocument(std::to_string(request.error().code), request.error().text);
      writeFailed = true;
      break;
    }
    position += n;
    FDoneSize += n;
    store_progress(CompletedSize, FDoneSize);
    if (LockSession()->UploadByteRate > 0) LimitByteRate(ttUpload);
    if (std::size_t(n) != kBlock || Cancelled) break;
  }
  if (Cancelled) return;
  if (!request.end_send()) {
    if (!writeFailed)
      WriteErrorDocument(std::to_string(request.error().code), request.error().text);
    return;
  }
  const int status = request.status();
  // Only status 200 counts as success. The host's body is not read; any other status yields an
  // error document built from the status and its reason.
  if (status == 200) FXMLResponseStream.Write(kOkDocument);
  else FXMLResponseStream.Write(ErrorDocument(std::to_string(status), request.reason()));
}
