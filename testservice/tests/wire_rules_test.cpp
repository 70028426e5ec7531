// The service refuses what the client never sends: one table of requests that each break
// one rule of the client's wire form, sent over real HTTP, each answered with the status
// the client would notice and noted in the request log.
#include "api_session.h"
#include "http_fetch.h"

#include "testservice/mime_base64.h"
#include "testservice/test_service.h"
#include "testservice/wire_rules.h"

#include <gtest/gtest.h>

using namespace testservice;
using namespace testservice::testing;

namespace {

struct Running {
  Running() {
    ServiceOptions o;
    o.data_dir = fresh_data_dir("wire");
    service = std::make_unique<TestService>(o);
    EXPECT_TRUE(service->start());
    alice = service->users().add_user("alice", "pw");
    file = service->files().create_file(alice.id, 0, "ten.txt", "0123456789");
    token = sign_in(service->address(), "alice", "pw");
  }
  std::unique_ptr<TestService> service;
  UserRecord alice;
  int64_t file = 0;
  std::string token;
};

// Base64 of text as the client writes it in a path (line breaks as %0D%0A).
std::string path_arg(const std::string& text) {
  std::string out;
  // Each CR and LF of the line-broken encoding is written as %0D and %0A.
  for (char c : base64_encode(text, true)) out += c == '\r' ? "%0D" : c == '\n' ? "%0A" : std::string(1, c);
  return out;
}

// The boundary is compared exactly, so the case with the same characters in upper case is refused.
const std::string kBoundary = "0123456789abcdef0123456789abcdef";

// multipart builds one part whose head line and closing can each be replaced, so a case can break
// one rule at a time. The default closing ends with CR LF after the final boundary.
std::string multipart(const std::string& data, const std::string& head_line =
                          "Content-Disposition: form-data; name=\"file_1\"; filename=\"t.txt\"",
                      const std::string& closing = "\r\n--" + kBoundary + "--\r\n") {
  return "--" + kBoundary + "\r\n" + head_line + "\r\n\r\n" + data + closing;
}

}  // namespace

TEST(WireRules, WhatTheClientNeverSendsIsRefused) {
  Running r;
  const std::string a = r.service->address();
  const std::string t = r.token;
  const std::string id = std::to_string(r.file);
  // get_file ends with a comma after the id and file_info does not; each case builds on one of
  // them.
  const std::string get_file = a + "/api/" + t + "/GetFile/" + path_arg(id) + ",";
  const std::string file_info = a + "/api/" + t + "/getFileInfo/" + path_arg(id);
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  // doInitUpload takes 26 positional arguments. Only the positions set below are non-empty; the
  // rest stay empty strings.
  std::vector<std::string> init(26);
  init[0] = init[4] = "t.txt";
  init[3] = "0";
  init[5] = "xml";
  init[9] = "g";
  init[15] = "y";
  init[16] = "10";
  init[24] = "n";
  const std::string code =
      element(fetch(function_url(a, t, "doInitUpload", init)).body, "uploadcode");
  ASSERT_FALSE(code.empty());
  const std::string uploader = a + "/cgi-bin/uploader/uploader1.cgi";
  const std::string part_type = "Content-Type: multipart/form-data; boundary=" + kBoundary;
  // init_zero differs from init only at position 18 and is used after the table.
  std::vector<std::string> init_zero = init;
  init_zero[18] = "0";
  std::string long_arg(60, 'x');  // 80 base64 characters: one line break inside

  struct Case {
    const char* what;
    std::string method, url;
    std::vector<std::string> headers;
    std::string body;
    long status;          // the HTTP status answered
    bool refused = true;  // noted as a wire refusal in the log
  };
  // Each case breaks one rule. refused defaults to true. Cases that set it false still get an
  // error status, but the log does not note them as a wire refusal.
  const std::vector<Case> cases = {
      // Argument counts.
      {"one argument too many", "GET", file_info + "," + path_arg("x"), {}, "", 400},
      {"a listing short of its field list", "GET",
       function_url(a, t, "getFolderContents", {"0", "0", "1000"}), {}, "", 400},
      {"doInitUpload with 25", "GET",
       function_url(a, t, "doInitUpload", std::vector<std::string>(init.begin(), init.end() - 1)),
       {}, "", 400},
      {"the field list out of place", "GET",
       function_url(a, t, "getFolderContents",
                    {"0", "0", "1000", "", "n", "", "", "n", "", "a", "n", "y",
                     "filelist|fi_id", "", ""}),
       {}, "", 400},
      // Methods.
      {"POST on a function path", "POST", file_info, {form}, "x=1", 405},
      {"PUT on a function path", "PUT", file_info, {}, "x", 405},
      {"DELETE on a function path", "DELETE", file_info, {}, "", 405},
      {"HEAD runs no function but GetFile", "HEAD", file_info, {}, "", 405},
      {"GET of the RPC path", "GET", a + "/api/rpc.php", {}, "", 405},
      // Tokens and forms.
      {"\"*\" on a session function", "GET", a + "/api/*/getFileInfo/" + path_arg(id), {}, "", 400},
      {"no token", "GET", a + "/api//getFileInfo/" + path_arg(id), {}, "", 400},
      {"a session token on a session-free function", "GET",
       a + "/api/" + t + "/getApplianceInfo/", {}, "", 400},
      {"a sign-in on the function path", "GET",
       function_url(a, "*", "getToken", {"alice", "pw"}), {}, "", 400},
      {"a path function by RPC", "POST", a + "/api/rpc.php", {form},
       "token=" + t + "&function=getFileInfo&id=" + id, 400},
      {"the RPC body as another type", "POST", a + "/api/rpc.php", {"Content-Type: text/plain"},
       "token=*&function=getToken&us_login=alice&us_pwd=pw", 400},
      {"a sign-in with a token", "POST", a + "/api/rpc.php", {form},
       "token=" + t + "&function=getToken&us_login=alice&us_pwd=pw", 400},
      {"RPC fields out of order", "POST", a + "/api/rpc.php", {form},
       "token=*&function=getToken&us_pwd=pw&us_login=alice", 400},
      {"function before token", "POST", a + "/api/rpc.php", {form},
       "function=getToken&token=*&us_login=alice&us_pwd=pw", 400},
      {"a lower-case RPC escape", "POST", a + "/api/rpc.php", {form},
       "token=*&function=getToken&us_login=al%2bice&us_pwd=pw", 400},
      {"an RPC escape the encoder never writes", "POST", a + "/api/rpc.php", {form},
       "token=*&function=getToken&us_login=%61lice&us_pwd=pw", 400},
      {"a query after the RPC path", "POST", a + "/api/rpc.php?x=1", {form},
       "token=*&function=getToken&us_login=alice&us_pwd=pw", 400},
      // Base64 and escapes.
      {"a long argument without its line break", "GET",
       a + "/api/" + t + "/getFileInfo/" + base64_encode(long_arg), {}, "", 400},
      {"a trailing line break", "GET", file_info + "%0D%0A", {}, "", 400},
      {"a lower-case line break", "GET",
       a + "/api/" + t + "/getFileInfo/" + [&] {
         // path_arg of 60 bytes holds exactly one %0D%0A, which replace swaps for the lower-case
         // form.
         std::string s = path_arg(long_arg);
         return s.replace(s.find("%0D%0A"), 6, "%0d%0a");
       }(),
       {}, "", 400},
      {"padding that is not canonical", "GET", a + "/api/" + t + "/getFileInfo/MR==", {}, "", 400},
      {"a percent-escaped base64 character", "GET",
       a + "/api/" + t + "/getFileInfo/" + path_arg(id) + "%3D", {}, "", 400},
      {"an escape in the function name", "GET", a + "/api/" + t + "/getFile%49nfo/" + path_arg(id),
       {}, "", 400},
      {"a query after a function path", "GET", file_info + "?x=1", {}, "", 400},
      // Ranges.
      {"an open range", "GET", get_file, {"Range: bytes=0-"}, "", 400},
      {"a suffix range", "GET", get_file, {"Range: bytes=-5"}, "", 400},
      {"a leading zero", "GET", get_file, {"Range: bytes=00-4"}, "", 400},
      {"two ranges", "GET", get_file, {"Range: bytes=0-1,3-4"}, "", 400},
      {"a Range on another function", "GET", file_info, {"Range: bytes=0-1"}, "", 400},
      {"a last byte equal to the size", "GET", get_file, {"Range: bytes=0-10"}, "", 416, false},
      // The uploader.
      {"the uploader by PUT", "PUT", uploader + "?" + code + ",0,0", {part_type},
       multipart("0123456789"), 405},
      {"a middle field other than 0", "POST", uploader + "?" + code + ",1,0", {part_type},
       multipart("0123456789"), 400},
      {"an offset with a leading zero", "POST", uploader + "?" + code + ",0,00", {part_type},
       multipart("0123456789"), 400},
      {"a longer uploader path", "POST", uploader + "x?" + code + ",0,0", {part_type},
       multipart("0123456789"), 400},
      {"a boundary that is not the client's", "POST", uploader + "?" + code + ",0,0",
       {"Content-Type: multipart/form-data; boundary=0123456789ABCDEF0123456789ABCDEF"},
       multipart("0123456789"), 400},
      {"some of the X-Range headers", "POST", uploader + "?" + code + ",0,0",
       {part_type, "X-Range-From: 0", "X-Range-To: 9"}, multipart("0123456789"), 400},
      {"a chunked upload", "POST", uploader + "?" + code + ",0,0",
       {part_type, "Transfer-Encoding: chunked"}, multipart("0123456789"), 411},
      {"an offset beyond the saved bytes", "POST", uploader + "?" + code + ",0,5", {part_type},
       multipart("56789"), 400, false},
      {"a part header the client never writes", "POST", uploader + "?" + code + ",0,0",
       {part_type},
       multipart("0123456789",
                 "Content-Disposition: form-data; name=\"file_1\"; filename=\"t.txt\"\r\n"
                 "Content-Type: application/octet-stream"),
       400, false},
      {"the parameters in another order", "POST", uploader + "?" + code + ",0,0", {part_type},
       multipart("0123456789", "Content-Disposition: form-data; filename=\"t.txt\"; name=\"file_1\""),
       400, false},
      {"no line end after the closing boundary", "POST", uploader + "?" + code + ",0,0",
       {part_type}, multipart("0123456789", "Content-Disposition: form-data; name=\"file_1\"; "
                                            "filename=\"t.txt\"", "\r\n--" + kBoundary + "--"),
       400, false},
      // Bodies other than uploads are capped.
      {"a form body of 5 MiB", "POST", a + "/api/rpc.php", {form},
       "token=*&function=getToken&us_login=" + std::string(5 << 20, 'a') + "&us_pwd=pw", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FetchOptions o;
    o.method = c.method;
    o.headers = c.headers;
    o.body = c.body;
    o.headers.push_back("Expect:");
    // The log is cleared so that the single entry read back belongs to this request. Requiring
    // exactly one entry also catches a request that made more than one exchange.
    r.service->log().clear();
    Fetched f = fetch(c.url, o);
    EXPECT_EQ(f.status, c.status) << f.body;
    auto logged = r.service->log().entries();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].status, c.status);
    // refused holds the reason text, and it is empty when the request was not noted as a wire
    // refusal.
    EXPECT_EQ(!logged[0].refused.empty(), c.refused) << logged[0].refused;
  }

  // Position 18 is empty when there is no metadata, never "0": the function's own error.
  EXPECT_EQ(element(fetch(function_url(a, t, "doInitUpload", init_zero)).body, "status"), "error");
  // After all that, the client's own forms still go through, the upload included.
  EXPECT_EQ(fetch(get_file, with_headers({"Range: bytes=0-9"})).status, 206);
  // (A refused body may have left bytes saved: the client resumes from what the server says.)
  const std::string saved =
      element(fetch(function_url(a, t, "getUploadStatusOnFail", {code})).body, "lastsavedbyte");
  // lastsavedbyte is used as the resume offset, both in the query and as the index the body starts
  // from.
  ASSERT_FALSE(saved.empty());
  FetchOptions post;
  post.method = "POST";
  post.headers = {part_type, "Expect:"};
  // Only the bytes from that offset on are sent: with "5" the body holds "56789", with "0" all ten
  // bytes.
  post.body = multipart(std::string("0123456789").substr(std::stoul(saved)));
  // The upload must report success "y" at that offset before completion is asked for.
  EXPECT_EQ(element(fetch(uploader + "?" + code + ",0," + saved, post).body, "success"), "y");
  EXPECT_EQ(element(fetch(function_url(a, t, "doCompleteUpload", {code, "", "", "", "", "10"})).body,
                    "status"),
            "ok");
}

// Every function the service answers has its wire form in the table, and every entry of
// the table names a function the service answers.
TEST(WireRules, TheTableCoversTheFunctions) {
  ServiceOptions o;
  o.data_dir = fresh_data_dir("wire-table");
  // The service is constructed but never started; only its function registry is read.
  TestService service(o);
  for (const std::string& name : service.functions().names())
    EXPECT_NE(find_wire_rule(name), nullptr) << name;
  for (const WireRule& rule : wire_rules()) {
    EXPECT_TRUE(service.functions().find(rule.function).has_value()) << rule.function;
    // A rule's field list position must be below each argument count it allows. For example, a
    // list at position 12 needs every allowed count to be 13 or more, so any allowed call has room
    // for the list.
    if (rule.field_list_at) {
      for (size_t n : rule.arg_counts) EXPECT_LT(*rule.field_list_at, n) << rule.function;
    }
  }
}
