// Uploads and ranged downloads over real loopback HTTP, driven by libcurl as the client
// would send them: init, multipart one stream, parts with X-Range headers, resume after a
// cut, the direct upload to the storage host, completion and its versioning answers.
#include "api_session.h"
#include "http_fetch.h"

#include "testservice/mime_base64.h"
#include "testservice/test_service.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

using namespace testservice;
using namespace testservice::testing;

namespace {

// A fresh, empty folder.
std::filesystem::path fresh_dir(const std::string& name) {
  auto dir = fresh_data_dir("xfer-" + name);
  // create_directories does nothing when the folder already exists, so the returned path can
  // always be written into.
  std::filesystem::create_directories(dir);
  return dir;
}

// A file of pseudo-random bytes, written in blocks (sizes up to hundreds of MiB).
std::filesystem::path random_file(uint64_t size, uint32_t seed) {
  auto path = fresh_dir("src") / "source.bin";
  std::ofstream out(path, std::ios::binary);
  // A fixed seed makes the bytes reproducible, and each test passes its own seed so its sources
  // differ from those of other tests.
  std::mt19937 gen(seed);
  // One 1 MiB block is refilled and rewritten on each pass, so memory stays at 1 MiB whatever the
  // requested size.
  std::string block(1 << 20, '\0');
  for (uint64_t left = size; left > 0;) {
    size_t n = size_t(std::min<uint64_t>(left, block.size()));
    // Each generator draw fills four bytes. When n is not a multiple of four, the last draw is cut
    // short: for size 300001, n is 300001, the last i is 300000, and only one byte of that draw is
    // copied.
    for (size_t i = 0; i < n; i += 4) {
      uint32_t v = gen();
      std::memcpy(&block[i], &v, std::min<size_t>(4, n - i));
    }
    out.write(block.data(), std::streamsize(n));
    left -= n;
  }
  return path;
}

std::string sha256_of_file(const std::filesystem::path& path, uint64_t offset = 0,
                           uint64_t length = UINT64_MAX) {
  // Returns the raw digest bytes, not hex. Callers only compare two results for equality.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string buf(1 << 20, '\0');
  // pread takes an explicit offset, so the loop never moves a file position. It stops at end of
  // file (n == 0), so a length running past the end hashes only the bytes that exist.
  while (fd >= 0 && length > 0) {
    ssize_t n = ::pread(fd, buf.data(), size_t(std::min<uint64_t>(buf.size(), length)), off_t(offset));
    if (n <= 0) break;
    EVP_DigestUpdate(ctx, buf.data(), size_t(n));
    offset += uint64_t(n);
    length -= uint64_t(n);
  }
  if (fd >= 0) ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(md), len);
}

// One piece of a request body: literal bytes, or a byte range of a file.
struct Segment {
  // The segment holds literal bytes when file is empty. Otherwise offset and length pick the byte
  // range of that file, and bytes is ignored.
  std::string bytes;
  std::filesystem::path file;
  uint64_t offset = 0, length = 0;
};
Segment text(std::string bytes) {
  Segment s;
  s.bytes = std::move(bytes);
  return s;
}
Segment file_range(const std::filesystem::path& file, uint64_t offset, uint64_t length) {
  Segment s;
  s.file = file;
  s.offset = offset;
  s.length = length;
  return s;
}

// The cursor that read_body advances: index is the current segment, pos is the bytes already sent
// from it, and fd is the descriptor opened for the current file segment.
struct BodySource {
  std::vector<Segment> segments;
  size_t index = 0;
  uint64_t pos = 0;
  int fd = -1;
  // The total body length, handed to curl as the upload size. With a 10-byte file range, multipart
  // gives prefix length + 10 + suffix length.
  uint64_t size() const {
    uint64_t n = 0;
    for (const auto& s : segments) n += s.file.empty() ? s.bytes.size() : s.length;
    return n;
  }
};

// This is curl's read callback. Each call copies from one segment only, up to the room curl
// offers, and returns how many bytes it wrote. A return of 0 tells curl the body has ended.
size_t read_body(char* out, size_t size, size_t count, void* user) {
  auto* src = static_cast<BodySource*>(user);
  size_t room = size * count;
  while (src->index < src->segments.size()) {
    const Segment& s = src->segments[src->index];
    uint64_t len = s.file.empty() ? s.bytes.size() : s.length;
    // A segment with nothing left, including a zero-length file range, falls through to the
    // advance below instead of returning 0. Returning 0 there would end the body before the
    // closing boundary.
    if (src->pos < len) {
      size_t n = size_t(std::min<uint64_t>(room, len - src->pos));
      if (s.file.empty()) {
        std::memcpy(out, s.bytes.data() + src->pos, n);
      } else {
        // The file is opened lazily, on the first read of its segment. It stays open across calls
        // until the segment is used up.
        if (src->fd < 0) src->fd = ::open(s.file.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t got = ::pread(src->fd, out, n, off_t(s.offset + src->pos));
        // A read error or an early end of file aborts the transfer, so curl never sends fewer
        // bytes than the Content-Length it announced.
        if (got <= 0) return CURL_READFUNC_ABORT;
        n = size_t(got);
      }
      src->pos += n;
      return n;
    }
    // The descriptor is closed before moving on, so the next file segment opens its own file.
    if (src->fd >= 0) ::close(src->fd);
    src->fd = -1;
    ++src->index;
    src->pos = 0;
  }
  return 0;
}

// Sends a body of known length (never chunked) with method; curl's own "Expect:" is off
// unless the headers ask for it.
Fetched send(const std::string& url, const std::string& method, std::vector<std::string> headers,
             std::vector<Segment> body) {
  BodySource src;
  src.segments = std::move(body);
  Fetched out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy string makes curl ignore any proxy set in the environment, so requests go
  // straight to loopback.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
  // Upload mode makes curl take the body from read_body. CUSTOMREQUEST then replaces the verb, so
  // POST and PUT both work.
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // With the size known, curl sends a Content-Length header and no chunked encoding, unless the
  // caller adds a Transfer-Encoding header itself, as one refusal test does.
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(src.size()));
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_body);
  curl_easy_setopt(curl, CURLOPT_READDATA, &src);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header_lines);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.header_lines);
  bool expect = false;
  // A bare "Expect:" header makes curl drop the Expect: 100-continue it adds on its own to large
  // uploads. Callers that list an Expect header keep theirs.
  for (const auto& h : headers) expect = expect || h.rfind("Expect:", 0) == 0;
  if (!expect) headers.push_back("Expect:");
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  out.code = curl_easy_perform(curl);
  // Read even when perform failed, so a cut connection still reports whatever status curl
  // received.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  // A transfer that was aborted or cut ends in the middle of a file segment, so its descriptor is
  // still open here.
  if (src.fd >= 0) ::close(src.fd);
  return out;
}

const std::string kBoundary = "0123456789abcdef0123456789abcdef";

// The body is three segments: the opening boundary with the part header for field file_1, the
// file's byte range, and the closing boundary. quoted_name goes between the quotes as given, so
// the caller does any escaping, for example %22 for a quote.
std::vector<Segment> multipart(const std::filesystem::path& file, uint64_t offset,
                               uint64_t length, const std::string& quoted_name = "source.bin") {
  return {text("--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file_1\"; "
               "filename=\"" + quoted_name + "\"\r\n\r\n"),
          file_range(file, offset, length), text("\r\n--" + kBoundary + "--\r\n")};
}

std::vector<std::string> multipart_headers(std::vector<std::string> more = {}) {
  // Content-Type is placed first, and any extra headers follow in the order given.
  more.insert(more.begin(), "Content-Type: multipart/form-data; boundary=" + kBoundary);
  return more;
}

struct Service {
  // Each Service gets its own data folder, the user alice, a folder Docs under parent 0, and a
  // signed-in token, so tests share no state.
  Service() {
    ServiceOptions o;
    o.data_dir = fresh_dir("data");
    svc = std::make_unique<TestService>(o);
    std::string error;
    EXPECT_TRUE(svc->start(&error)) << error;
    alice = svc->users().add_user("alice", "pw");
    docs = svc->files().create_folder(alice.id, 0, "Docs");
    token = sign_in(svc->address(), "alice", "pw");
  }
  std::string call(const std::string& function, const std::vector<std::string>& args) {
    return fetch(function_url(svc->address(), token, function, args)).body;
  }
  // doInitUpload with the 26 positions the client sends.
  std::string init(const std::string& name, uint64_t size, const std::string& multi = "n",
                   const std::string& parts = "", const std::string& file_id = "") {
    // From the refusal cases below: 0 and 4 carry the name and must match, 3 is the folder id, 5
    // is the answer format, 10 is the file id, 12 is the local time, 16 is the size, 24 is the
    // multi-stream flag and 25 is the part count.
    std::vector<std::string> a(26);
    a[0] = a[4] = name;
    a[3] = std::to_string(docs);
    a[5] = "xml";
    a[9] = "g";
    a[10] = file_id;
    a[12] = "2024-05-06 07:08:09";
    a[15] = "y";
    a[16] = std::to_string(size);
    a[24] = multi;
    a[25] = parts;
    return call("doInitUpload", a);
  }
  std::string uploader(const std::string& code, uint64_t offset) {
    std::string root = svc->address();  // no base path here, so the root is the address
    // The query is the upload code, 0, and the byte offset where this body starts, which is
    // nonzero when resuming.
    return root + "/cgi-bin/uploader/uploader1.cgi?" + code + ",0," + std::to_string(offset);
  }
  std::string complete(const std::string& code, uint64_t size, const std::string& kind = "") {
    // The kind goes in position 4 and the size in position 5. The size is checked against the
    // bytes received.
    return call("doCompleteUpload", {code, "", "", "", kind, std::to_string(size)});
  }
  // Init, one multipart POST and completion; the completion's answer.
  std::string upload(const std::string& name, const std::filesystem::path& file) {
    uint64_t size = std::filesystem::file_size(file);
    // A failed init gives an empty code, and the later expectations then report the failure.
    std::string code = element(init(name, size), "uploadcode");
    Fetched f = send(uploader(code, 0), "POST", multipart_headers(), multipart(file, 0, size));
    EXPECT_EQ(element(f.body, "success"), "y") << f.body;
    return complete(code, size);
  }
  std::filesystem::path content(const std::string& completion) {
    return svc->files().content_path(std::stoll(element(completion, "fi_id")));
  }

  std::unique_ptr<TestService> svc;
  UserRecord alice;
  int64_t docs = 0;
  std::string token;
};

}  // namespace

TEST(Uploads, InitMultipartAndCompleteStoreTheSameBytes) {
  Service s;
  // 300001 is not a multiple of the 1 MiB block or of four, so a short final write and a partial
  // last draw are both exercised.
  auto src = random_file(300001, 1);
  std::string init = s.init("photo.jpg", 300001);
  std::string code = element(init, "uploadcode");
  EXPECT_TRUE(UploadStore::valid_code(code)) << init;
  EXPECT_EQ(element(init, "resumeallowed"), "y");
  EXPECT_EQ(element(init, "directuploadsupport"), "n");
  EXPECT_EQ(element(init, "mstreamuploadsupport"), "n");  // not asked for

  // A name holding a quote travels form-escaped and is read back as it was.
  Fetched f = send(s.uploader(code, 0), "POST", multipart_headers(),
                   multipart(src, 0, 300001, "a%22b.jpg"));
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(element(f.body, "success"), "y") << f.body;
  // The form escape %22 in the filename is decoded back to a quote in the stored name.
  EXPECT_EQ(s.svc->uploads().find(code)->file_name, "a\"b.jpg");
  EXPECT_EQ(element(s.call("getUploadStatus", {code}), "lastsavedbyte"), "300001");

  // The completion stores the file with all it says of it in one change of the store.
  const size_t changes = s.svc->files().journal_length();
  std::string done = s.complete(code, 300001);
  EXPECT_EQ(element(done, "status"), "ok") << done;
  // Exactly one journal entry per completion shows that the file and its details are committed
  // together.
  EXPECT_EQ(s.svc->files().journal_length(), changes + 1);
  EXPECT_EQ(element(done, "fi_name"), "photo.jpg");
  EXPECT_EQ(element(done, "fi_size"), "300001");
  EXPECT_EQ(element(done, "fi_localtime"), "2024-05-06 07:08:09");
  EXPECT_EQ(element(done, "versioned_action"), "0");
  EXPECT_EQ(sha256_of_file(s.content(done)), sha256_of_file(src));
  // The upload is over: a second completion and a late transfer are refused.
  EXPECT_EQ(element(s.complete(code, 300001), "status"), "error");
  EXPECT_EQ(element(send(s.uploader(code, 0), "POST", multipart_headers(),
                         multipart(src, 0, 10)).body, "success"), "n");

  // A zero-byte file is a body of prefix and suffix only.
  auto empty = fresh_dir("empty") / "empty.txt";
  // Constructing the stream creates the file, and closing it at once leaves it at zero bytes. The
  // middle segment is then empty, and read_body skips it.
  std::ofstream(empty).close();
  EXPECT_EQ(element(s.upload("empty.txt", empty), "fi_size"), "0");
}

TEST(Uploads, APathWithoutFolderGoesIntoThatFolder) {
  Service s;
  auto src = random_file(10, 3);
  // The folder position (3) stays empty here, so the folder can only come from the path in the
  // name.
  auto init_path = [&](const std::string& name) {
    std::vector<std::string> a(26);
    a[0] = a[4] = name;
    a[5] = "xml";
    a[9] = "g";
    a[15] = "y";
    a[16] = "10";
    a[24] = "n";
    return s.call("doInitUpload", a);
  };
  // The path is accepted with or without a leading slash.
  for (const std::string name : {"Docs/report.txt", "/Docs/report.txt"}) {
    std::string code = element(init_path(name), "uploadcode");
    ASSERT_FALSE(code.empty()) << name;
    send(s.uploader(code, 0), "POST", multipart_headers(), multipart(src, 0, 10));
    std::string done = s.complete(code, 10);
    EXPECT_EQ(element(done, "fi_name"), "report.txt") << done;
    EXPECT_EQ(element(done, "fi_pid"), std::to_string(s.docs)) << done;
  }
  // An unknown folder, a parent step and an empty path step are all refused the same way, without
  // resolving the path.
  for (const std::string name : {"Missing/report.txt", "Docs/../report.txt", "Docs//report.txt"})
    EXPECT_EQ(element(init_path(name), "statusmessage"), "Folder not found.") << name;
}

TEST(Uploads, MalformedRequestsAreRefused) {
  Service s;
  auto other = s.svc->users().add_user("bob", "pw");
  int64_t bobs_folder = s.svc->files().create_folder(other.id, 0, "B");
  std::vector<std::string> good(26);
  good[0] = good[4] = "x.txt";
  good[5] = "xml";
  good[9] = "g";
  good[15] = "y";
  good[16] = "10";
  good[24] = "n";
  struct Case { const char* what; size_t pos; std::string value; };
  for (const Case& c : {Case{"size", 16, "ten"}, Case{"format", 5, "json"},
                        Case{"always empty", 6, "x"}, Case{"names differ", 4, "y.txt"},
                        Case{"foreign folder", 3, std::to_string(bobs_folder)},
                        Case{"parts without multi", 25, "4"}, Case{"time", 12, "yesterday"},
                        Case{"control character in the name", 0, "x\x02.txt"}}) {
    // Each case starts from the good arguments, so exactly one position is wrong.
    auto a = good;
    a[c.pos] = c.value;
    if (c.pos == 0) a[4] = c.value;  // both name positions agree
    EXPECT_EQ(element(s.call("doInitUpload", a), "status"), "error") << c.what;
  }
  // With a wrong argument count the answer is an HTTP 400, not an XML error answer.
  good.pop_back();  // 25 arguments: refused before the function runs
  EXPECT_EQ(fetch(function_url(s.svc->address(), s.token, "doInitUpload", good)).status, 400);

  std::string code = element(s.init("x.txt", 10), "uploadcode");
  auto src = random_file(10, 2);
  // Chunked body, wrong boundary framing, wrong field name, too many bytes, bad codes.
  Fetched chunked = send(s.uploader(code, 0), "POST",
                         multipart_headers({"Transfer-Encoding: chunked"}), multipart(src, 0, 10));
  // 411 Length Required: the uploader accepts only bodies of announced length.
  EXPECT_EQ(chunked.status, 411);
  auto body = multipart(src, 0, 10);
  // The body ends with a boundary other than the announced one.
  body.back().bytes = "\r\n--other--\r\n";
  EXPECT_EQ(send(s.uploader(code, 0), "POST", multipart_headers(), body).status, 400);
  body = multipart(src, 0, 10);
  // The part is named file instead of file_1.
  body.front().bytes = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; "
                       "filename=\"x\"\r\n\r\n";
  EXPECT_EQ(send(s.uploader(code, 0), "POST", multipart_headers(), body).status, 400);
  // An 11-byte file sent to a 10-byte upload is refused.
  auto eleven = random_file(11, 3);
  EXPECT_EQ(send(s.uploader(code, 0), "POST", multipart_headers(), multipart(eleven, 0, 11)).status,
            400);
  // The cases are a path escape, 32 characters that are not hex, and a well-formed code that was
  // never issued. All three get the same answer.
  for (const std::string& bad : std::vector<std::string>{
           "../../etc", std::string(32, 'z'), "0123456789abcdef0123456789abcdef"})
    EXPECT_EQ(element(send(s.uploader(bad, 0), "POST", multipart_headers(),
                           multipart(src, 0, 10)).body, "statusmessage"), "Upload not found.");
  // The connection stayed usable after each refusal: the real upload still goes through.
  EXPECT_EQ(element(send(s.uploader(code, 0), "POST", multipart_headers(),
                         multipart(src, 0, 10)).body, "success"), "y");
  // The wrong size is refused but leaves the upload open, so the right size still completes it.
  EXPECT_EQ(element(s.complete(code, 9), "status"), "error");  // size mismatch
  EXPECT_EQ(element(s.complete(code, 10), "status"), "ok");
}

// A size or part count near 2^64 once wrapped the part size to 0 and ended the process
// with a division by zero; both are refused and the service keeps serving.
TEST(Uploads, SizesAndPartCountsThatWouldWrapAreRefused) {
  Service s;
  // This is UINT64_MAX written in decimal.
  const std::string huge = "18446744073709551615";
  struct Case { const char* what; std::string size, parts; };
  for (const Case& c : {Case{"huge size", huge, ""}, Case{"huge size, one part", huge, "1"},
                        Case{"huge part count", "2", huge}}) {
    // init() takes the size as a number; these texts go in as they are.
    std::vector<std::string> a(26);
    a[0] = a[4] = "x.bin";
    a[3] = std::to_string(s.docs);
    a[5] = "xml";
    a[9] = "g";
    a[15] = "y";
    a[16] = c.size;
    // Multi-stream is asked for in every case, so the part count is actually used.
    a[24] = "y";
    a[25] = c.parts;
    EXPECT_EQ(element(s.call("doInitUpload", a), "status"), "error") << c.what;
  }
  // An ordinary multi-stream init afterwards shows the service still answers.
  EXPECT_EQ(element(s.init("fine.bin", 10, "y", "4"), "status"), "ok");
}

// A long-running demo does not keep what clients abandoned: an upload idle for the set
// time goes with its data file, and files no upload names go once they are that old.
TEST(Uploads, AbandonedUploadsAreCleanedAfterAWhile) {
  Service s;
  std::string code = element(s.init("left.bin", 10), "uploadcode");
  ASSERT_FALSE(code.empty());
  auto data = s.svc->uploads().data_path(code);
  ASSERT_TRUE(std::filesystem::exists(data));
  // The orphan is named like an upload code but belongs to no upload, in the folder holding upload
  // data.
  auto orphan = data.parent_path() / "0123456789abcdef0123456789abcdef";
  std::ofstream(orphan) << "from an earlier run";
  const auto now = std::chrono::steady_clock::now();
  const auto file_now = std::filesystem::file_time_type::clock::now();

  // At 23 hours of idleness nothing is removed. The orphan was only just written, so it is not old
  // enough either.
  EXPECT_EQ(s.svc->uploads().sweep(now + std::chrono::hours(23)), 0u);
  EXPECT_TRUE(std::filesystem::exists(data));
  EXPECT_TRUE(std::filesystem::exists(orphan));

  // The orphan's age is judged by its file time, so it is backdated 25 hours. The upload's
  // idleness is judged by the time passed to sweep.
  std::filesystem::last_write_time(orphan, file_now - std::chrono::hours(25));
  // The count is 1 here even though the upload's data file and the orphan both go.
  EXPECT_EQ(s.svc->uploads().sweep(now + std::chrono::hours(25)), 1u);
  EXPECT_FALSE(std::filesystem::exists(data));
  EXPECT_FALSE(std::filesystem::exists(orphan));
  // The swept upload is gone from the status answers as well.
  EXPECT_EQ(element(s.call("getUploadStatusOnFail", {code}), "statusmessage"), "Upload not found.");
  // New uploads are not touched by the sweep.
  EXPECT_EQ(element(s.init("new.bin", 10), "status"), "ok");
}

TEST(Uploads, UploaderSitsAtTheHostRootNotBelowTheBasePath) {
  ServiceOptions o;
  o.data_dir = fresh_dir("based");
  o.base_path = "/tarvik";
  TestService svc(o);
  ASSERT_TRUE(svc.start());
  auto user = svc.users().add_user("carol", "pw");
  std::string token = sign_in(svc.address(), "carol", "pw");
  std::vector<std::string> a(26);
  a[0] = a[4] = "n.txt";
  a[5] = "xml";
  a[9] = "g";
  a[15] = "y";
  a[16] = "5";
  a[24] = "n";
  // This calls the function through the address, which includes the base path.
  std::string code = element(fetch(function_url(svc.address(), token, "doInitUpload", a)).body,
                             "uploadcode");
  ASSERT_FALSE(code.empty());
  auto src = random_file(5, 11);
  std::string tail = "/cgi-bin/uploader/uploader1.cgi?" + code + ",0,0";
  // Under the base path the uploader is not found, with a 404.
  EXPECT_EQ(send(svc.address() + tail, "POST", multipart_headers(), multipart(src, 0, 5)).status, 404);
  // The root is rebuilt from the port alone, leaving out the base path.
  std::string root = "http://127.0.0.1:" + std::to_string(svc.port());
  EXPECT_EQ(element(send(root + tail, "POST", multipart_headers(), multipart(src, 0, 5)).body,
                    "success"), "y");
}

TEST(Uploads, TwoPartsWithRangeHeadersAndARetriedPart) {
  Service s;
  // size is 1048579. part is (1048579 + 1) / 2 = 524290, and the last part is 1048579 - 524290 =
  // 524289 bytes.
  const uint64_t size = (1 << 20) + 3;
  auto src = random_file(size, 4);
  std::string init = s.init("big.bin", size, "y", "2");
  std::string code = element(init, "uploadcode");
  ASSERT_EQ(element(init, "mstreamuploadsupport"), "y") << init;
  const uint64_t part = (size + 1) / 2;
  EXPECT_EQ(element(init, "partsize"), std::to_string(part));
  EXPECT_EQ(element(init, "lastpartsize"), std::to_string(size - part));
  EXPECT_EQ(element(init, "totalparts"), "2");
  EXPECT_EQ(element(init, "limitparallelstreams"), "4");

  // X-Range-To is inclusive: part 1 covers 0 through part - 1.
  auto range = [&](uint64_t n, uint64_t from, uint64_t to) {
    return multipart_headers({"X-Range-From: " + std::to_string(from),
                              "X-Range-PartNumber: " + std::to_string(n),
                              "X-Range-To: " + std::to_string(to), "X-Range-TotalParts: 2"});
  };
  // A part whose range is not the agreed one is refused.
  Fetched wrong = send(s.uploader(code, 0), "POST", range(1, 0, part - 2), multipart(src, 0, part - 1));
  EXPECT_EQ(element(wrong.body, "success"), "n");

  // The last part first; lastsavedbyte counts only bytes from 0 without a gap.
  Fetched second = send(s.uploader(code, 0), "POST", range(2, part, size - 1),
                        multipart(src, part, size - part));
  EXPECT_EQ(element(second.body, "success"), "y") << second.body;
  // Part 2 is stored, but bytes 0 through part - 1 are still missing, so the contiguous count
  // stays at 0.
  EXPECT_EQ(element(s.call("getUploadStatusOnFail", {code}), "lastsavedbyte"), "0");

  // The first part meets a 503 once; its retry goes through.
  s.svc->faults().add_statuses("/cgi-bin/uploader/", {503});
  Fetched failed = send(s.uploader(code, 0), "POST", range(1, 0, part - 1), multipart(src, 0, part));
  EXPECT_EQ(failed.status, 503);
  Fetched first = send(s.uploader(code, 0), "POST", range(1, 0, part - 1), multipart(src, 0, part));
  EXPECT_EQ(element(first.body, "success"), "y") << first.body;
  // With both parts stored the count is the full size, a byte count and not a last index.
  EXPECT_EQ(element(s.call("getUploadStatusOnFail", {code}), "lastsavedbyte"),
            std::to_string(size));

  std::string done = s.complete(code, size);
  EXPECT_EQ(element(done, "status"), "ok") << done;
  EXPECT_EQ(sha256_of_file(s.content(done)), sha256_of_file(src));
}

TEST(Uploads, CutConnectionThenResumeFromLastSavedByte) {
  Service s;
  const uint64_t size = 500000;
  auto src = random_file(size, 5);
  std::string code = element(s.init("cut.bin", size), "uploadcode");
  auto body = multipart(src, 0, size);
  // The cut position counts the multipart prefix, so about 200000 file bytes get through before
  // the cut.
  const uint64_t prefix = body.front().bytes.size();
  s.svc->faults().add("/cgi-bin/uploader/", {Fault::cut_request(prefix + 200000)});
  Fetched cut = send(s.uploader(code, 0), "POST", multipart_headers(), body);
  EXPECT_NE(cut.code, CURLE_OK);
  // Saved and logged before the connection ended, so the client sees both at once.
  auto logged = s.svc->log().entries_for("/cgi-bin/uploader/");
  ASSERT_EQ(logged.size(), 1u);
  // A status of 0 in the log means no response was sent before the connection ended.
  EXPECT_EQ(logged[0].status, 0);
  EXPECT_EQ(logged[0].fault, "cut request " + std::to_string(prefix + 200000));

  // What came before the cut is saved, except a tail that might have been the closing
  // boundary; the saved bytes are the source's.
  std::string status = s.call("getUploadStatusOnFail", {code});
  EXPECT_EQ(element(status, "completed"), "n");
  uint64_t saved = std::stoull(element(status, "lastsavedbyte"));
  // The window allows up to 64 bytes held back at the end, which might have been the start of the
  // closing boundary.
  EXPECT_LE(saved, 200000u);
  EXPECT_GE(saved, 200000u - 64);
  EXPECT_EQ(sha256_of_file(s.svc->uploads().data_path(code), 0, saved),
            sha256_of_file(src, 0, saved));

  // Resuming past the saved bytes is refused; from them, the rest completes the file.
  EXPECT_EQ(element(send(s.uploader(code, saved + 1), "POST", multipart_headers(),
                         multipart(src, saved + 1, size - saved - 1)).body, "success"), "n");
  // The query offset and the body's first byte are both saved, so the rest follows on with no gap.
  Fetched rest = send(s.uploader(code, saved), "POST", multipart_headers(),
                      multipart(src, saved, size - saved));
  EXPECT_EQ(element(rest.body, "success"), "y") << rest.body;
  std::string done = s.complete(code, size);
  EXPECT_EQ(sha256_of_file(s.content(done)), sha256_of_file(src));

  // A failure on the server's side after the transfer shows in the status answer.
  std::string failing = element(s.init("f.bin", 1), "uploadcode");
  // This marks the upload as failed on the server's side without any transfer.
  s.svc->uploads().fail(failing, "Storage provider rejected the file.");
  std::string failed = s.call("getUploadStatusOnFail", {failing});
  EXPECT_EQ(element(failed, "completed"), "y");
  // completsuccess is the element name the status answer uses.
  EXPECT_EQ(element(failed, "completsuccess"), "n");
  EXPECT_EQ(element(failed, "completerror"), "Storage provider rejected the file.");
}

TEST(Uploads, DirectToTheStorageHostWithExpectContinue) {
  Service s;
  UploadOptions o;
  o.direct = true;
  s.svc->uploads().set_options(o);
  // The 2 MiB + 1 body is large enough that curl would add Expect on its own, which send turns off
  // unless asked.
  const uint64_t size = 2 * 1024 * 1024 + 1;
  auto src = random_file(size, 6);
  std::string init = s.init("direct.bin", size);
  std::string code = element(init, "uploadcode");
  ASSERT_EQ(element(init, "directuploadsupport"), "y") << init;
  // The PUT target is assembled from the parts the init answer gives.
  std::string url = element(init, "scheme") + "://" + element(init, "host") +
                    element(init, "path") + "?" + element(init, "query");
  EXPECT_EQ(element(init, "host"), s.svc->storage_host());
  EXPECT_NE(element(init, "host"), "127.0.0.1:" + std::to_string(s.svc->port()));
  std::string method = element(init, "method");
  EXPECT_EQ(method, "PUT");
  std::vector<std::string> told;
  // headerslist is Base64 of CRLF-separated header lines. The dereference assumes the decode
  // succeeded.
  std::string lines = *base64_decode(element(init, "headerslist"));
  // This splits on CRLF. "A\r\nB" gives A and B. A trailing CRLF would add an empty third entry,
  // which the size check rejects.
  for (size_t start = 0; start <= lines.size();) {
    size_t end = lines.find("\r\n", start);
    told.push_back(lines.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  ASSERT_EQ(told.size(), 2u) << lines;
  EXPECT_EQ(told[0], "Content-Type: application/octet-stream");
  EXPECT_EQ(told[1].rfind("X-Storage-Signature: ", 0), 0u);

  // Without the signature the host refuses before the body is sent; the verb is checked.
  Fetched unsigned_put = send(url, method, {told[0], "Expect: 100-continue"},
                              {file_range(src, 0, size)});
  EXPECT_EQ(unsigned_put.status, 403);
  EXPECT_EQ(unsigned_put.header("X-Refused-Because"), "header X-Storage-Signature missing or wrong");
  EXPECT_EQ(s.svc->log().entries_for("/bucket/").back().fault, "refused before the body");
  // With all the headers but the wrong verb, the host answers 405 Method Not Allowed.
  EXPECT_EQ(send(url, "POST", told, {file_range(src, 0, size)}).status, 405);
  // Completion before any bytes arrived is an error.
  EXPECT_EQ(element(s.complete(code, size, "directupload"), "status"), "error");

  auto headers = told;
  headers.push_back("Expect: 100-continue");
  // A connection cut mid-body keeps exactly the bytes that came (raw bodies hold nothing back).
  s.svc->faults().add("/bucket/", {Fault::cut_request(100000)});
  EXPECT_NE(send(url, method, headers, {file_range(src, 0, size)}).code, CURLE_OK);
  // Raw bodies hold nothing back, so the saved count equals the cut position exactly, unlike the
  // multipart case.
  EXPECT_EQ(element(s.call("getUploadStatusOnFail", {code}), "lastsavedbyte"), "100000");

  // The fault was used up by the cut, so this signed PUT sends the whole body from byte 0.
  Fetched put = send(url, method, headers, {file_range(src, 0, size)});
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.header("ETag"), "\"" + code + "\"");
  auto logged = s.svc->log().entries_for("/bucket/").back();
  EXPECT_EQ(logged.header("Expect"), "100-continue");
  // body_size equals the source size, so the whole body was received after the 100-continue
  // exchange.
  EXPECT_EQ(logged.body_size, size);

  std::string done = s.complete(code, size, "directupload");
  EXPECT_EQ(element(done, "status"), "ok") << done;
  EXPECT_EQ(sha256_of_file(s.content(done)), sha256_of_file(src));
}

// The service lists every version it keeps, whatever replaced the file: an upload of the
// same name and a WebDAV PUT over it each add one, newest first, with the bytes replaced.
TEST(Uploads, FileVersionsListWhatUploadsAndWebDavPutsReplaced) {
  Service s;
  const auto v1 = random_file(1000, 11), v2 = random_file(2000, 12);
  const std::string id = element(s.upload("notes.txt", v1), "fi_id");
  const auto listed = [&] {
    const std::string answer = s.call("getFileVersions", {id, "y"});
    std::vector<std::string> ids;
    for (size_t at = answer.find("<file>"); at != std::string::npos; at = answer.find("<file>", at + 1))
      ids.push_back(element(answer.substr(at), "fi_id"));
    return std::make_pair(ids, answer);
  };
  const auto bytes_of = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // A file with a single upload has no earlier versions.
  EXPECT_TRUE(listed().first.empty()) << listed().second;

  EXPECT_EQ(element(s.upload("notes.txt", v2), "version_status"), "versioned");
  auto [after_upload, answer] = listed();
  ASSERT_EQ(after_upload.size(), 1u) << answer;
  // The first entry is the newest version, the 1000-byte v1 that v2 replaced.
  EXPECT_EQ(element(answer, "fi_size"), "1000");
  EXPECT_EQ(element(answer, "fi_versionof"), id);
  EXPECT_TRUE(s.call("GetFile", {after_upload[0], ""}) == bytes_of(v1)) << "not the bytes the upload replaced";

  FetchOptions put;
  put.method = "PUT";
  put.body = "written over WebDAV";
  put.headers = {"Authorization: Basic " + base64_encode("alice:pw")};
  // WebDAV authenticates with Basic credentials. The 204 is an overwrite of the existing file.
  ASSERT_EQ(fetch(s.svc->webdav_address() + "Docs/notes.txt", put).status, 204);
  auto [after_put, answer2] = listed();
  ASSERT_EQ(after_put.size(), 2u) << answer2;
  // The older version moves to second place, since the list is newest first.
  EXPECT_EQ(after_put[1], after_upload[0]);
  EXPECT_EQ(element(answer2, "fi_size"), "2000");
  EXPECT_TRUE(s.call("GetFile", {after_put[0], ""}) == bytes_of(v2)) << "not the bytes the PUT replaced";
  // The item keeps its id, and its current content is the PUT body.
  EXPECT_EQ(bytes_of(s.svc->files().content_path(std::stoll(id))), "written over WebDAV");
}

TEST(Uploads, CompletionVersioningAnswers) {
  Service s;
  auto v1 = random_file(1000, 7), v2 = random_file(2000, 8);
  std::string first = s.upload("report.docx", v1);
  const std::string id = element(first, "fi_id");

  // Same name again: a new version of the same item, the old content kept.
  std::string again = s.upload("report.docx", v2);
  EXPECT_EQ(element(again, "versioned_action"), "1");
  EXPECT_EQ(element(again, "version_status"), "versioned");
  EXPECT_EQ(element(again, "fi_id"), id);
  EXPECT_EQ(sha256_of_file(s.content(again)), sha256_of_file(v2));
  // The replaced content is kept under versions/<id>/1.
  auto kept = s.svc->options().data_dir / "versions" / id / "1";
  EXPECT_EQ(sha256_of_file(kept), sha256_of_file(v1));

  struct Case { std::string outcome, prefix; };
  // Each forced outcome gives a new item whose name is the prefix, report_, 14 more characters and
  // .docx.
  for (const Case& c : {Case{"rename_fail", ""}, Case{"conflict", "CONFLICT-"}}) {
    UploadOptions o;
    o.versioning_outcome = c.outcome;
    s.svc->uploads().set_options(o);
    std::string answer = s.upload("report.docx", v1);
    EXPECT_EQ(element(answer, "versioned_action"), "1") << c.outcome;
    EXPECT_EQ(element(answer, "version_status"), c.outcome);
    std::string name = element(answer, "fi_name");
    EXPECT_NE(element(answer, "fi_id"), id);
    // For conflict that is 9 + 7 + 14 + 5 = 35 characters.
    ASSERT_EQ(name.size(), c.prefix.size() + std::string("report_").size() + 14 + 5) << name;
    EXPECT_EQ(name.substr(0, c.prefix.size() + 7), c.prefix + "report_");
    EXPECT_EQ(name.substr(name.size() - 5), ".docx");
  }

  // With the file id named (versioning off) the item is overwritten without a notice.
  s.svc->uploads().set_options({});
  // Position 10 carries the existing id, which selects an overwrite instead of versioning.
  std::string code = element(s.init("report.docx", 2000, "n", "", id), "uploadcode");
  send(s.uploader(code, 0), "POST", multipart_headers(), multipart(v2, 0, 2000));
  std::string overwrite = s.complete(code, 2000);
  EXPECT_EQ(element(overwrite, "fi_id"), id);
  EXPECT_EQ(element(overwrite, "versioned_action"), "0");
}

TEST(Downloads, RangedPartsInParallelReassembleTheFile) {
  Service s;
  // size is 3145735 and part is 786433. Parts 0 to 2 end at (k + 1) * part - 1, and part 3 runs
  // from 2359299 to 3145734, 786436 bytes.
  const uint64_t size = 3 * 1024 * 1024 + 7;
  auto src = random_file(size, 9);
  // The store takes over the file it is given, so a copy is passed and the source stays available
  // for hashing.
  auto moved = fresh_dir("moved") / "movie.bin";  // the store takes the file it is given
  std::filesystem::copy_file(src, moved);
  int64_t id = s.svc->files().create_file_from(s.alice.id, 0, "movie.bin", moved);
  EXPECT_FALSE(std::filesystem::exists(moved));
  std::string url = function_url(s.svc->address(), s.token, "GetFile", {std::to_string(id), ""});
  auto copy = fresh_dir("copy") / "copy.bin";
  // HEAD reports the full length and a range hint without sending the body.
  Fetched head = fetch(url, head_request());
  EXPECT_EQ(head.header("Content-Length"), std::to_string(size));
  EXPECT_EQ(head.header("X-Range-Optimal"), "1");

  // Four parts, the last taking the remainder, fetched at once.
  const uint64_t part = size / 4;
  // The slots are allocated up front, so each thread writes only its own slot and the vector never
  // reallocates.
  std::vector<Fetched> parts(4);
  std::vector<std::thread> threads;
  for (uint64_t k = 0; k < 4; ++k)
    threads.emplace_back([&, k] {
      uint64_t last = k == 3 ? size - 1 : (k + 1) * part - 1;
      parts[k] = fetch(url, with_headers({"Range: bytes=" + std::to_string(k * part) + "-" +
                                          std::to_string(last)}));
    });
  // All the fetches must finish before their results are read.
  for (auto& t : threads) t.join();
  {
    std::ofstream out(copy, std::ios::binary);
    for (uint64_t k = 0; k < 4; ++k) {
      EXPECT_EQ(parts[k].status, 206);
      uint64_t last = k == 3 ? size - 1 : (k + 1) * part - 1;
      EXPECT_EQ(parts[k].header("Content-Range"), "bytes " + std::to_string(k * part) + "-" +
                                                      std::to_string(last) + "/" +
                                                      std::to_string(size));
      out << parts[k].body;
    }
  }
  EXPECT_EQ(sha256_of_file(copy), sha256_of_file(src));

  // A server that ignores Range answers 200 with the whole file.
  s.svc->faults().add("GetFile", {Fault::ignore_range()});
  Fetched ignored = fetch(url, with_headers({"Range: bytes=0-9"}));
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body.size(), size);
}

// The service streams both ways: a large upload and its download leave the process's
// peak memory far below the file's size.
TEST(Large, UploadAndDownloadNeverHoldTheFileInMemory) {
  Service s;
  // The file is 160 MiB, more than three times the 48 MiB growth allowed below.
  const uint64_t size = 160ull << 20;
  auto src = random_file(size, 10);
  // The source is written before the first reading, so its own 1 MiB buffer is not part of the
  // measured growth.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);

  std::string done = s.upload("large.bin", src);
  ASSERT_EQ(element(done, "status"), "ok") << done;
  struct Hasher {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    uint64_t bytes = 0;
  } h;
  EVP_DigestInit_ex(h.ctx, EVP_sha256(), nullptr);
  CURL* curl = curl_easy_init();
  std::string url = function_url(s.svc->address(), s.token, "GetFile", {element(done, "fi_id"), ""});
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // The unary plus turns the captureless lambda into a plain function pointer, which curl's
  // variadic setopt needs.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t sz, size_t n, void* u) {
    auto* hs = static_cast<Hasher*>(u);
    EVP_DigestUpdate(hs->ctx, d, sz * n);
    hs->bytes += sz * n;
    // Returning the full count tells curl every byte was taken. Any other value would stop the
    // transfer.
    return sz * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &h);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_cleanup(curl);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(h.ctx, md, &len);
  EVP_MD_CTX_free(h.ctx);
  EXPECT_EQ(h.bytes, size);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(md), len), sha256_of_file(src));

  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is reported in KiB here, so 48 * 1024 means 48 MiB of peak growth.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 48 * 1024) << "KiB of peak growth";
}
