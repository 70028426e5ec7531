// The service over real loopback HTTP(S), driven by libcurl as any client would.
#include "api_session.h"
#include "http_fetch.h"

#include "testservice/mime_base64.h"
#include "testservice/test_certificates.h"
#include "testservice/test_service.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

using namespace testservice;
using namespace testservice::testing;

namespace {

// Starts a service for one test on a fresh data folder, over TLS when asked and under an optional
// base path. It then seeds it: alice gets a Documents folder holding five files plus a root
// readme.txt with the 5-byte content "hello", and bob gets one root file. Certificates are made
// and placed in the options before the service is constructed, so a TLS service is built with
// them.
struct Running {
  explicit Running(bool tls = false, const std::string& base_path = {}) {
    ServiceOptions o;
    o.data_dir = fresh_data_dir("data");
    o.base_path = base_path;
    if (tls) {
      certs = make_test_certificates(fresh_data_dir("certs"));
      o.cert_file = certs.server_cert;
      o.key_file = certs.server_key;
    }
    service = std::make_unique<TestService>(o);
    std::string error;
    // A failed start is recorded, but seeding still runs and the test goes on.
    EXPECT_TRUE(service->start(&error)) << error;
    // The space, '&', '=' and '+' in alice's password check that each client path encodes it; the
    // browser sign-in test posts it form-encoded.
    alice = service->users().add_user("alice", "alice pw&=+");
    bob = service->users().add_user("bob", "bob-pw");
    // Parent 0 is the root. The fixed timestamps let getFileInfo's fi_modified be compared
    // exactly.
    docs = service->files().create_folder(alice.id, 0, "Documents", "2024-01-02 03:04:05");
    readme = service->files().create_file(alice.id, 0, "readme.txt", "hello", "2024-01-02 03:04:06");
    for (int i = 0; i < 5; ++i)
      service->files().create_file(alice.id, docs, "doc" + std::to_string(i) + ".txt", "x");
    service->files().create_file(bob.id, 0, "bob-only.txt", "secret of bob");
  }
  // The certificate path is only filled when the service was started with TLS.
  std::string ca() const { return certs.ca_cert; }

  // Kept in the fixture so the CA path stays at hand for every client call.
  TestCertificates certs;
  std::unique_ptr<TestService> service;
  UserRecord alice, bob;
  // Ids of alice's Documents folder and readme.txt, used as arguments in later calls.
  int64_t docs = 0, readme = 0;
};

// Sets only the data folder, so a service built from these options serves plain HTTP at the root
// path.
ServiceOptions options_for(const std::filesystem::path& dir) {
  ServiceOptions o;
  o.data_dir = dir;
  return o;
}

// Gives the decimal text of an id, the form the tests pass as a function argument.
std::string b64id(int64_t id) { return std::to_string(id); }

}  // namespace

// The parameter selects TLS (true) or plain HTTP (false) for the same sign-in and listing checks.
class SignInAndList : public ::testing::TestWithParam<bool> {};

TEST_P(SignInAndList, WithCurlOverTheWire) {
  bool tls = GetParam();
  Running r(tls);
  // rfind with position 0 only matches at the start, so this checks the scheme and loopback host
  // prefix.
  ASSERT_EQ(r.service->address().rfind(tls ? "https://127.0.0.1:" : "http://127.0.0.1:", 0), 0u);

  Fetched answer;
  std::string token = sign_in(r.service->address(), "alice", "alice pw&=+", r.ca(), &answer);
  ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
  EXPECT_EQ(element(answer.body, "status"), "ok");
  ASSERT_FALSE(token.empty()) << answer.body;

  FetchOptions o;
  o.ca_file = r.ca();
  // Fourteen positional arguments, the count checked in the log below. The first, "0", is the root
  // folder. The last names the list element and the only columns to return.
  Fetched list = fetch(function_url(r.service->address(), token, "getFolderContents",
                                    {"0", "", "1000", "", "n", "nothing", "", "n", "", "a", "n",
                                     "n", "", "filelist|fi_id|fi_name|fi_type|fi_size"}),
                       o);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(element(list.body, "status"), "ok");
  // Total is 2 because the root holds just Documents and readme.txt. The five docs sit inside
  // Documents, and bob's file belongs to another owner.
  EXPECT_EQ(element(list.body, "total"), "2");
  EXPECT_EQ(count_elements(list.body, "fi_id"), 2u);
  // Folders first; only the fields the list asked for.
  EXPECT_LT(list.body.find("<fi_name>Documents</fi_name>"), list.body.find("readme.txt"));
  // Size 5 is readme.txt's content "hello".
  EXPECT_NE(list.body.find("<fi_size>5</fi_size>"), std::string::npos);
  EXPECT_EQ(list.body.find("fi_created"), std::string::npos);
  EXPECT_EQ(list.body.find("bob-only"), std::string::npos);

  // Exactly two entries: the sign-in, logged as RPC function getToken with the anonymous token
  // "*", then the listing under alice's name.
  auto logged = r.service->log().entries();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].function, "getToken");
  EXPECT_TRUE(logged[0].rpc);
  EXPECT_EQ(logged[0].token, "*");
  EXPECT_EQ(logged[1].function, "getFolderContents");
  EXPECT_EQ(logged[1].user, "alice");
  EXPECT_EQ(logged[1].arguments.size(), 14u);
}

// The name generator gives the instances the suffixes Http and Https.
INSTANTIATE_TEST_SUITE_P(HttpAndHttps, SignInAndList, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

TEST(Https, UntrustedCertificateIsRefusedByTheClient) {
  Running r(true);
  FetchOptions o;
  // A second CA made in its own folder did not sign the server certificate, so curl fails
  // verification before any HTTP status exists.
  o.ca_file = make_test_certificates(fresh_data_dir("other-ca")).ca_cert;  // a different CA
  Fetched f = fetch(r.service->address() + "/api/rpc.php", o);
  EXPECT_EQ(f.code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST(SignIn, TokensAndTheirFailures) {
  Running r;
  const std::string a = r.service->address();
  Fetched f;
  // A wrong password and an unknown login both return no token and the same login_fail status.
  EXPECT_TRUE(sign_in(a, "alice", "wrong", {}, &f).empty());
  EXPECT_EQ(element(f.body, "status"), "login_fail");
  EXPECT_TRUE(sign_in(a, "nobody", "x", {}, &f).empty());
  EXPECT_EQ(element(f.body, "status"), "login_fail");

  // A one-time temporary token works once.
  std::string temporary = r.service->users().issue_temporary_token(r.bob.id);
  std::string token = sign_in(a, "TEMPAUTHTOKEN", temporary);
  ASSERT_FALSE(token.empty());
  EXPECT_TRUE(sign_in(a, "TEMPAUTHTOKEN", temporary).empty());
  Fetched info = fetch(function_url(a, token, "getMyInfo", {""}));
  EXPECT_EQ(element(info.body, "us_login"), "bob");
  EXPECT_EQ(element(info.body, "us_id"), r.bob.id);

  // A forced expiry turns the next call into "login_token_expired".
  r.service->users().expire_sessions(r.bob.id);
  info = fetch(function_url(a, token, "getMyInfo", {""}));
  EXPECT_EQ(element(info.body, "status"), "login_token_expired");
  // The log shows an expired session as a label starting with expired:bob# rather than the token
  // text.
  EXPECT_EQ(r.service->log().entries().back().token.rfind("expired:bob#", 0), 0u);

  // Authentication token by RPC.
  std::string auth = r.service->users().issue_auth_token(r.alice.id);
  FetchOptions o;
  o.method = "POST";
  // The RPC form body uses "*" as the token, since no session exists yet.
  o.body = "token=*&function=getTokenByAuthToken&authtoken=" + auth;
  f = fetch(a + "/api/rpc.php", o);
  EXPECT_FALSE(element(f.body, "token").empty());
  o.body = "token=*&function=getTokenByAuthToken&authtoken=nope";
  EXPECT_EQ(element(fetch(a + "/api/rpc.php", o).body, "status"), "login_fail");

  // An account without a storage provider gets notice 2 with its token.
  auto bob = *r.service->users().find_id(r.bob.id);
  bob.has_provider = false;
  r.service->users().update(bob);
  sign_in(a, "bob", "bob-pw", {}, &f);
  EXPECT_EQ(element(f.body, "notice"), "2");
}

// Walks the browser sign-in. The service advertises it, hands out a temporary token with its
// authorize URL, and reports error_waiting until the form is posted. A wrong password gives the
// error page, and the right one gives the done page.
TEST(SignIn, BrowserSignInHandsOutAnAuthTokenOnce) {
  Running r;
  r.service->set_browser_sign_in(true);
  const std::string a = r.service->address();
  EXPECT_EQ(element(fetch(function_url(a, "*", "getApplianceInfo", {})).body,
                    "oauthloginsupport"), "y");
  Fetched t = fetch(function_url(a, "*", "getTempAuthToken", {"Windows Desktop"}));
  std::string temporary = element(t.body, "token");
  ASSERT_FALSE(temporary.empty());
  EXPECT_EQ(element(t.body, "authurl"), a + "/oauth/authorize?token=" + temporary);
  EXPECT_EQ(element(fetch(function_url(a, "*", "getAuthTokenStatus", {temporary})).body, "status"),
            "error_waiting");

  FetchOptions post;
  post.method = "POST";
  post.body = "token=" + temporary + "&login=alice&password=wrong";
  EXPECT_NE(fetch(a + "/oauth/authorize", post).body.find("id=\"error\""), std::string::npos);
  // Form-encodes "alice pw&=+": the space becomes '+', '&' becomes %26, '=' becomes %3D and '+'
  // becomes %2B.
  post.body = "token=" + temporary + "&login=alice&password=alice+pw%26%3D%2B";
  EXPECT_NE(fetch(a + "/oauth/authorize", post).body.find("id=\"done\""), std::string::npos);

  // After the form succeeds, the status call hands out the auth token. Polling again gives
  // "error", so the token is handed out only once.
  std::string auth =
      element(fetch(function_url(a, "*", "getAuthTokenStatus", {temporary})).body, "token");
  ASSERT_FALSE(auth.empty());
  EXPECT_EQ(r.service->users().user_for_auth_token(auth)->login, "alice");
  EXPECT_EQ(element(fetch(function_url(a, "*", "getAuthTokenStatus", {temporary})).body, "status"),
            "error");
}

// Sends six requests that each carry a secret: a sign-in, a GetFile with a file password and an
// Authorization header, an unparsable path, an unknown function by path and by RPC, and a GetFile
// with one argument too many. No logged text field may contain any secret or its encoded forms.
TEST(RequestLog, KeepsSecretsOutOfWhatItShows) {
  Running r;
  const std::string a = r.service->address();
  std::string token = sign_in(a, "alice", "alice pw&=+");
  fetch(function_url(a, token, "GetFile", {b64id(r.readme), "file-pass"}),
        with_headers({"Authorization: Basic c2VjcmV0"}));
  // A path that does not parse (bad base64), an unknown function on the path and by RPC,
  // a refused request: their tokens and arguments stay out too.
  fetch(a + "/api/" + token + "/getFileInfo/" + base64_encode("file-pass") + "!");
  fetch(function_url(a, token, "noSuchThing", {"file-pass"}));
  FetchOptions post;
  post.method = "POST";
  post.headers = {"Content-Type: application/x-www-form-urlencoded"};
  post.body = "token=" + token + "&function=noSuchThing&note=file-pass";
  fetch(a + "/api/rpc.php", post);
  fetch(function_url(a, token, "GetFile", {b64id(r.readme), "file-pass", "extra"}));
  auto logged = r.service->log().entries();
  ASSERT_EQ(logged.size(), 6u);
  for (const auto& e : logged) {
    // Joins every text the entry can show, so a secret anywhere in it fails the search.
    std::string shown = e.format() + e.path + e.token + e.refused;
    for (const auto& arg : e.arguments) shown += arg;
    for (const auto& [n, v] : e.headers) shown += n + v;
    for (const char* secret : {"alice pw", "file-pass", "c2VjcmV0", "ZmlsZS1wYXNz"})
      EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
    EXPECT_EQ(shown.find(token), std::string::npos);
    // The log keeps digests, never the clear text.
    for (const auto& [name, digest] : e.secrets) {
      std::ostringstream printed;
      printed << digest;
      EXPECT_EQ(printed.str(), "<digest>");
    }
  }
  EXPECT_EQ(logged[0].secrets.at("us_pwd"), "alice pw&=+");
  // Matching is exact, so a prefix of the password does not compare equal.
  EXPECT_FALSE(logged[0].secrets.at("us_pwd") == "alice pw");
  // Only the file-password argument is replaced. The file id stays readable.
  EXPECT_EQ(logged[1].arguments, (std::vector<std::string>{b64id(r.readme), kRedacted}));
  EXPECT_EQ(logged[1].secrets.at("arg1"), "file-pass");
  EXPECT_EQ(logged[1].secrets.at("token"), token);
  EXPECT_EQ(logged[1].header("authorization"), kRedacted);
  // Everything after /api/ is redacted once the path fails to parse.
  EXPECT_EQ(logged[2].path, "/api/<redacted>");
  EXPECT_EQ(logged[3].arguments, (std::vector<std::string>{kRedacted}));
  // RPC form fields keep their name and lose their value.
  EXPECT_EQ(logged[4].arguments, (std::vector<std::string>{"note=<redacted>"}));
  EXPECT_EQ(logged[5].status, 400);
  // Three arguments to a two-argument function is refused with 400, and the reason is stored on
  // the entry.
  EXPECT_NE(logged[5].refused.find("takes 2 arguments"), std::string::npos) << logged[5].refused;
}

// The log is a ring: a long-running service keeps the newest entries only.
TEST(RequestLog, KeepsTheNewestEntriesUpToItsCapacity) {
  Running r;
  // With a capacity of 3, five calls keep sequence numbers 3 to 5 and count two dropped entries.
  // Sequence numbers start at 1.
  r.service->log().set_capacity(3);
  for (int i = 0; i < 5; ++i) fetch(function_url(r.service->address(), "*", "getApplianceInfo", {}));
  auto logged = r.service->log().entries();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged.front().seq, 3u);
  EXPECT_EQ(logged.back().seq, 5u);
  EXPECT_EQ(logged.back().status, 200);  // finished entries still find their place
  EXPECT_EQ(r.service->log().dropped(), 2u);
}

TEST(Functions, FileInfoUserInfoAndPages) {
  // The base path /tarvik, seven characters long, ends the service address.
  Running r(false, "/tarvik");
  const std::string a = r.service->address();
  ASSERT_NE(a.find(":"), std::string::npos);
  EXPECT_EQ(a.substr(a.size() - 7), "/tarvik");
  std::string token = sign_in(a, "alice", "alice pw&=+");
  ASSERT_FALSE(token.empty());

  Fetched info = fetch(function_url(a, token, "getFileInfo", {b64id(r.readme)}));
  EXPECT_EQ(element(info.body, "fi_name"), "readme.txt");
  EXPECT_EQ(element(info.body, "fi_size"), "5");
  EXPECT_EQ(element(info.body, "fi_modified"), "2024-01-02 03:04:06");
  // The path is given from the owner's root.
  EXPECT_EQ(element(info.body, "filepath"), "/readme.txt");
  EXPECT_EQ(element(info.body, "lockeduser"), "0");
  // Another user's file is not found.
  std::string bob_token = sign_in(a, "bob", "bob-pw");
  // bob asking for alice's file gets a plain error status.
  EXPECT_EQ(element(fetch(function_url(a, bob_token, "getFileInfo", {b64id(r.readme)})).body,
                    "status"), "error");

  Fetched me = fetch(function_url(a, token, "getMyInfo", {""}));
  EXPECT_EQ(element(me.body, "us_id"), r.alice.id);
  EXPECT_EQ(element(me.body, "us_name"), "alice");

  // Pages of two over five documents: 2, 2, 1, then none; total always 5.
  std::vector<std::string> names;
  // Pages of size 2 starting at 0, 2, 4 and 6 return 2, 2, 1 and 0 names, while total stays 5 on
  // every page.
  for (int first : {0, 2, 4, 6}) {
    Fetched page = fetch(function_url(
        a, token, "getFolderContents",
        listing_args(b64id(r.docs), std::to_string(first), "2", "filelist|fi_id|fi_name")));
    EXPECT_EQ(element(page.body, "total"), "5");
    size_t n = count_elements(page.body, "fi_name");
    EXPECT_EQ(n, first < 4 ? 2u : first == 4 ? 1u : 0u);
    // "<fi_name>" is 9 characters and each doc name is 8, so substr takes the name. ++pos steps
    // past the match so find moves on.
    for (size_t pos = 0; (pos = page.body.find("<fi_name>", pos)) != std::string::npos; ++pos)
      names.push_back(page.body.substr(pos + 9, 8));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"doc0.txt", "doc1.txt", "doc2.txt", "doc3.txt",
                                             "doc4.txt"}));

  // Unknown function and a path outside the base path.
  EXPECT_EQ(element(fetch(function_url(a, token, "noSuchThing", {})).body, "status"), "error");
  // The same port without /tarvik lies outside the base path and gets 404.
  std::string outside = "http://127.0.0.1:" + std::to_string(r.service->port()) + "/api/rpc.php";
  EXPECT_EQ(fetch(outside).status, 404);
}

TEST(Faults, StatusSequenceIsServedInOrder) {
  Running r;
  const std::string a = r.service->address();
  std::string token = sign_in(a, "alice", "alice pw&=+");
  // Scripted statuses are served one per call in order. The fifth call finds the script empty and
  // gets the normal 200.
  r.service->faults().add_statuses("getFolderContents", {500, 503, 200, 502});
  std::string url = function_url(a, token, "getFolderContents", listing_args("0"));
  std::vector<long> got;
  for (int i = 0; i < 5; ++i) got.push_back(fetch(url).status);
  EXPECT_EQ(got, (std::vector<long>{500, 503, 200, 502, 200}));
  // Other functions are untouched meanwhile.
  EXPECT_EQ(fetch(function_url(a, token, "getMyInfo", {""})).status, 200);

  auto logged = r.service->log().entries_for("getFolderContents");
  ASSERT_EQ(logged.size(), 5u);
  // The log labels scripted faults: "status 500", "pass" for a scripted 200, and an empty label
  // once the script is used up.
  EXPECT_EQ(logged[0].fault, "status 500");
  EXPECT_EQ(logged[2].fault, "pass");
  EXPECT_EQ(logged[4].fault, "");
  EXPECT_EQ(logged[1].status, 503);
}

TEST(Faults, EachKindReachesTheClientAsScripted) {
  Running r;
  const std::string a = r.service->address();
  std::string token = sign_in(a, "alice", "alice pw&=+");
  std::string list = function_url(a, token, "getFolderContents", listing_args("0"));
  std::string full_body = fetch(list).body;
  // The body must be longer than 100 bytes so a cut at 40 truly truncates it.
  ASSERT_GT(full_body.size(), 100u);

  FaultScript& faults = r.service->faults();
  // Seven faults, one per listing call in the order given.
  faults.add("getFolderContents",
             {Fault::close(), Fault::cut_body(40), Fault::provider_error(401, "Quota ü exceeded"),
              Fault::provider_error(404, "gone", "X-JVQ-DOWNLOAD-ERROR"),
              Fault::api_error("error_custom", "Custom <failure>"), Fault::empty_body(),
              Fault::html_body()});

  Fetched f = fetch(list);
  EXPECT_EQ(f.code, CURLE_GOT_NOTHING);
  f = fetch(list);
  EXPECT_EQ(f.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(f.body, full_body.substr(0, 40));
  f = fetch(list);
  EXPECT_EQ(f.status, 401);
  // The provider message travels base64-encoded in X-PROVIDER-DOWNLOAD-ERROR unless another header
  // is named, as in the next fault.
  EXPECT_EQ(f.header("X-PROVIDER-DOWNLOAD-ERROR"), base64_encode("Quota ü exceeded"));
  f = fetch(list);
  EXPECT_EQ(f.status, 404);
  EXPECT_EQ(f.header("X-JVQ-DOWNLOAD-ERROR"), "Z29uZQ==");
  f = fetch(list);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(element(f.body, "status"), "error_custom");
  // api_error answers 200 with the message XML-escaped inside the body.
  EXPECT_EQ(element(f.body, "statusmessage"), "Custom &lt;failure&gt;");
  f = fetch(list);
  EXPECT_EQ(f.status, 200);
  EXPECT_TRUE(f.body.empty());
  EXPECT_EQ(f.header("Content-Length"), "0");
  f = fetch(list);
  EXPECT_EQ(f.header("Content-Type").rfind("text/html", 0), 0u);
  EXPECT_EQ(f.body.rfind("<!DOCTYPE html>", 0), 0u);
  // After the script is used up, the listing matches the clean body again and nothing is pending.
  EXPECT_EQ(fetch(list).body, full_body);
  EXPECT_EQ(faults.pending(), 0u);
  // The connection cut at 40 bytes is logged with status 0.
  EXPECT_EQ(r.service->log().entries_for("getFolderContents")[1].status, 0);  // dropped
}

TEST(Faults, PathRuleAndMethodFilterAndStall) {
  Running r;
  const std::string a = r.service->address();
  // A rule on the RPC path holds the sign-in back until the test lets it go.
  r.service->faults().add("/api/rpc.php", {Fault::stall_until_released()}, "POST");
  std::string token;
  std::thread client([&] { token = sign_in(a, "alice", "alice pw&=+"); });
  // wait_for blocks until one entry is logged or ten seconds pass. The short sleep gives a stall
  // that might not hold time to answer, so status 0 shows it is still held.
  ASSERT_TRUE(r.service->log().wait_for(1, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(r.service->log().entries()[0].status, 0);  // not answered yet
  // Releasing the stall lets the sign-in finish, so the join returns with a token.
  r.service->release_stalls();
  client.join();
  EXPECT_FALSE(token.empty());

  // Only HEAD requests of GetFile fail.
  r.service->faults().add("GetFile", {Fault::status(500)}, "HEAD");
  std::string url = function_url(a, token, "GetFile", {b64id(r.readme), ""});
  EXPECT_EQ(fetch(url).status, 200);
  EXPECT_EQ(fetch(url, head_request()).status, 500);
}

TEST(Faults, StalledRequestDoesNotHoldUpStop) {
  Running r;
  r.service->faults().add("getMyInfo", {Fault::stall_until_released()});
  std::thread client([&] {
    // The client's 20-second timeout bounds the join if stop did not end the stalled request.
    fetch(function_url(r.service->address(), "x", "getMyInfo", {""}), with_timeout(20000));
  });
  ASSERT_TRUE(r.service->log().wait_for(1, std::chrono::seconds(10)));
  r.service->stop();
  client.join();
  // The label records the stall, its release as pass, and that the service was stopped.
  EXPECT_EQ(r.service->log().entries()[0].fault, "stall, pass, service stopped");
}

TEST(GetFile, RangesReturnExactlyTheAskedBytes) {
  Running r;
  const std::string a = r.service->address();
  std::string content;
  // 300000 bytes of a varying pattern, so a misplaced range shows as wrong content.
  for (int i = 0; i < 300000; ++i) content += char((i * 7 + i / 251) & 0xff);
  int64_t id = r.service->files().create_file(r.alice.id, 0, "data.bin", content);
  std::string token = sign_in(a, "alice", "alice pw&=+");
  std::string url = function_url(a, token, "GetFile", {b64id(id), ""});

  // Each case gives a Range header, the expected status, the slice of content expected and the
  // Content-Range. Lengths are last minus first plus one, so 123457-200001 gives 76545 bytes.
  struct Case {
    std::string range;
    long status;
    size_t first, length;
    std::string content_range;
  } cases[] = {
      {"", 200, 0, 300000, ""},
      {"bytes=0-0", 206, 0, 1, "bytes 0-0/300000"},
      {"bytes=0-74999", 206, 0, 75000, "bytes 0-74999/300000"},
      {"bytes=225000-299999", 206, 225000, 75000, "bytes 225000-299999/300000"},
      {"bytes=123457-200001", 206, 123457, 76545, "bytes 123457-200001/300000"},
      // A last byte at or past the size is an off-by-one of the client: never clamped.
      {"bytes=299000-300000", 416, 0, 0, "bytes */300000"},
      {"bytes=300000-300001", 416, 0, 0, "bytes */300000"},
  };
  for (const auto& c : cases) {
    FetchOptions o;
    if (!c.range.empty()) o.headers = {"Range: " + c.range};
    Fetched f = fetch(url, o);
    SCOPED_TRACE(c.range);
    EXPECT_EQ(f.code, CURLE_OK);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.header("Content-Range"), c.content_range);
    // A 416 carries no checked body or length.
    if (c.status != 416) {
      EXPECT_EQ(f.header("Content-Length"), std::to_string(c.length));
      // Compared as one bool so a failure does not print bodies of up to 300000 bytes.
      EXPECT_TRUE(f.body == content.substr(c.first, c.length));
    }
  }

  // HEAD: the size without a body; the range hint can be switched.
  Fetched head = fetch(url, head_request());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "300000");
  // HEAD gives the full size without a body, and X-Range-Optimal is 1 by default. Setting it to ""
  // makes the header read empty.
  EXPECT_EQ(head.header("X-Range-Optimal"), "1");
  r.service->set_range_optimal("");
  EXPECT_EQ(fetch(url, head_request()).header("X-Range-Optimal"), "");
  r.service->set_range_optimal("0");
  EXPECT_EQ(fetch(url, head_request()).header("X-Range-Optimal"), "0");

  // A cut download ends early with exactly the bytes before the cut.
  r.service->faults().add("GetFile", {Fault::cut_body(70000)});
  Fetched cut = fetch(url);
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  EXPECT_TRUE(cut.body == content.substr(0, 70000));
}

TEST(GetFile, MissingForeignAndEncryptedFiles) {
  Running r;
  const std::string a = r.service->address();
  std::string token = sign_in(a, "alice", "alice pw&=+");
  // bob's only root item is his file.
  int64_t bobs = r.service->files().children(r.bob.id, 0)->front().id;
  // A missing id, another user's file and a folder all give the same 404.
  EXPECT_EQ(fetch(function_url(a, token, "GetFile", {"999999", ""})).status, 404);
  EXPECT_EQ(fetch(function_url(a, token, "GetFile", {b64id(bobs), ""})).status, 404);
  EXPECT_EQ(fetch(function_url(a, token, "GetFile", {b64id(r.docs), ""})).status, 404);
  r.service->files().set_file_password(r.readme, "k3y");
  // Once a file password is set, an empty password argument gives 401, and the right one returns
  // the content.
  EXPECT_EQ(fetch(function_url(a, token, "GetFile", {b64id(r.readme), ""})).status, 401);
  Fetched ok = fetch(function_url(a, token, "GetFile", {b64id(r.readme), "k3y"}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello");
  // Without a valid session there is no content.
  EXPECT_EQ(element(fetch(function_url(a, "bogus", "GetFile", {b64id(r.readme), "k3y"})).body,
                    "status"), "login_token_expired");
}

// Starts six services at once from threads, with the odd ones over TLS. Each thread writes only
// its own slot in services and results, so the threads share no element.
TEST(Instances, RunInParallelOnTheirOwnPortsAndData) {
  constexpr int kCount = 6;
  std::vector<std::unique_ptr<Running>> services(kCount);
  std::vector<std::thread> threads;
  std::vector<std::string> results(kCount);
  for (int i = 0; i < kCount; ++i)
    threads.emplace_back([&, i] {
      services[i] = std::make_unique<Running>(i % 2 == 1);
      auto& s = *services[i];
      s.service->files().create_file(s.alice.id, 0, "only-in-" + std::to_string(i), "");
      std::string token = sign_in(s.service->address(), "alice", "alice pw&=+", s.ca());
      FetchOptions o;
      o.ca_file = s.ca();
      results[i] = fetch(function_url(s.service->address(), token, "getFolderContents", listing_args("0")), o)
                       .body;
    });
  for (auto& t : threads) t.join();
  std::set<int> ports;
  for (int i = 0; i < kCount; ++i) {
    ports.insert(services[i]->service->port());
    // Three root entries: Documents, readme.txt and that instance's own marker file.
    EXPECT_EQ(count_elements(results[i], "fi_id"), 3u) << results[i];
    for (int j = 0; j < kCount; ++j)
      EXPECT_EQ(results[i].find("only-in-" + std::to_string(j)) != std::string::npos, i == j);
  }
  // Six distinct ports, one per instance.
  EXPECT_EQ(ports.size(), size_t(kCount));
}

TEST(Persistence, UsersAndFilesSurviveARestartSessionsDoNot) {
  auto dir = fresh_data_dir("persist");
  std::string token, auth;
  int64_t id = 0;
  {
    TestService s(options_for(dir));
    ASSERT_TRUE(s.start());
    auto u = s.users().add_user("carol", "pw");
    id = s.files().create_file(u.id, 0, "kept.txt", "kept");
    auth = s.users().issue_auth_token(u.id);
    token = sign_in(s.address(), "carol", "pw");
  }
  // The data folder holds no password or token in clear.
  for (const char* f : {"users.xml", "items.xml", "items.journal"}) {
    std::ifstream in(dir / f);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The quoted password and the auth token must not appear in clear in the user, item or journal
    // files.
    EXPECT_EQ(text.find("\"pw\""), std::string::npos);
    EXPECT_EQ(text.find(auth), std::string::npos);
  }
  TestService s(options_for(dir));
  ASSERT_TRUE(s.start());
  EXPECT_EQ(s.users().check_password("carol", "pw")->login, "carol");
  EXPECT_EQ(s.users().user_for_auth_token(auth)->login, "carol");
  EXPECT_EQ(s.files().item(id)->name, "kept.txt");
  // Users, auth tokens and files come back after the restart, but the session token from before it
  // is refused.
  EXPECT_EQ(element(fetch(function_url(s.address(), token, "getMyInfo", {""})).body, "status"),
            "login_token_expired");
}

TEST(Listings, AKeptListingGivesWayToEveryKindOfChange) {
  FileStore store(fresh_data_dir("listings"));
  const std::string owner = "u1";
  const int64_t docs = store.create_folder(owner, 0, "docs");
  const int64_t a = store.create_file(owner, docs, "a.txt", "a");
  const int64_t b = store.create_file(owner, docs, "b.txt", "b");
  const int64_t other = store.create_folder(owner, 0, "other");
  // Lists item names of a folder in the order the kept listing holds them.
  auto names = [&](int64_t folder) {
    std::vector<std::string> out;
    for (const auto& item : store.listing(owner, folder)->items) out.push_back(item.name);
    return out;
  };
  // Without changes the same kept listing is handed back. Another owner gets nullptr for the
  // folder.
  EXPECT_EQ(store.listing(owner, docs), store.listing(owner, docs)) << "kept while nothing changes";
  EXPECT_EQ(store.listing("someone else", docs), nullptr);

  struct Case {
    const char* change;
    std::function<void()> apply;
    std::vector<std::string> docs_after;
  };
  // After each change the folder must list the given names, folders before files, and a new
  // listing must replace the kept one. The rename of a.txt to z.txt moves it to the end.
  const std::vector<Case> cases = {
      {"a new file", [&] { store.create_file(owner, docs, "c.txt", "c"); }, {"a.txt", "b.txt", "c.txt"}},
      {"a new folder", [&] { store.create_folder(owner, docs, "sub"); }, {"sub", "a.txt", "b.txt", "c.txt"}},
      {"a rename",
       [&] {
         auto item = *store.item(a);
         item.name = "z.txt";
         store.update(item);
       },
       {"sub", "b.txt", "c.txt", "z.txt"}},
      {"a move out", [&] { store.move(b, other); }, {"sub", "c.txt", "z.txt"}},
      {"a removal", [&] { store.remove(a); }, {"sub", "c.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    const auto before = store.listing(owner, docs);
    c.apply();
    EXPECT_EQ(names(docs), c.docs_after);
    EXPECT_NE(store.listing(owner, docs), before);
  }
  // Names are found through the kept listing, and a changed content shows in it.
  ASSERT_NE(store.listing(owner, docs)->named("c.txt"), nullptr);
  EXPECT_EQ(store.listing(owner, docs)->named("z.txt"), nullptr);
  EXPECT_EQ(store.listing(owner, other)->named("b.txt")->id, b);
  store.write_content(b, "longer");
  // Writing 6 bytes of content shows at once as size 6 in the kept listing of the other folder.
  EXPECT_EQ(store.listing(owner, other)->named("b.txt")->size, 6);

  // Items are found by id whatever was added and removed before them.
  std::vector<std::pair<int64_t, std::string>> made;
  // Creates 50 files. When i % 7 == 3 (i = 3, 10, ..., 45) it removes the entry at i / 2, which
  // already exists: i = 3 removes index 1 and i = 45 removes index 22. The cleared name marks it
  // as removed.
  for (int i = 0; i < 50; ++i) {
    const std::string name = "n" + std::to_string(i);
    made.emplace_back(store.create_file(owner, other, name, name), name);
    if (i % 7 == 3) {
      store.remove(made[static_cast<size_t>(i / 2)].first);
      made[static_cast<size_t>(i / 2)].second.clear();
    }
  }
  for (const auto& [id, name] : made) {
    const auto item = store.item(id);
    if (name.empty()) {
      EXPECT_FALSE(item) << id;
    } else {
      ASSERT_TRUE(item) << name;
      EXPECT_EQ(item->name, name);
    }
  }
  // a was removed in the last case above.
  EXPECT_FALSE(store.item(a)) << "removed at the start";
  EXPECT_EQ(store.item(b)->name, "b.txt");
}

TEST(Persistence, AChangeAppendsToTheJournalAndARestartReplaysIt) {
  auto dir = fresh_data_dir("journal");
  const std::string owner = "u1";
  int64_t docs = 0, kept = 0, renamed = 0, gone = 0, big = 0;
  {
    FileStore store(dir);
    big = store.create_folder(owner, 0, "big");
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i) names.push_back("n" + std::to_string(i));
    // 3000 folders in one call, later checked after replay.
    store.create_folders(owner, big, names);
    docs = store.create_folder(owner, 0, "docs");
    kept = store.create_file(owner, docs, "kept.txt", "kept");
    renamed = store.create_file(owner, docs, "old.txt", "text");
    gone = store.create_file(owner, docs, "gone.txt", "gone");
  }
  {
    // The start wrote the snapshot; a change never writes it again, it appends itself.
    FileStore store(dir);
    // The snapshot's inode and modification nanoseconds taken before the changes must be unchanged
    // after them, showing the file was not rewritten.
    struct stat snapshot {};
    ASSERT_EQ(::stat((dir / "items.xml").c_str(), &snapshot), 0);
    const size_t before = store.journal_length();
    auto item = *store.item(renamed);
    item.name = "new.txt";
    ASSERT_TRUE(store.update(item));
    ASSERT_TRUE(store.write_content(kept, "kept longer"));
    ASSERT_TRUE(store.remove(gone));
    // Rename, content write and removal each append one journal record.
    EXPECT_EQ(store.journal_length(), before + 3);
    struct stat now {};
    ASSERT_EQ(::stat((dir / "items.xml").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, snapshot.st_ino);
    EXPECT_EQ(now.st_mtim.tv_nsec, snapshot.st_mtim.tv_nsec);
  }
  // A record cut short by a stop of the machine is dropped; what came before stays.
  {
    // Appends an incomplete record to the journal, as a machine stop mid-write would leave it.
    std::ofstream journal(dir / "items.journal", std::ios::app | std::ios::binary);
    journal << "change 500\n<change><item id=\"99999\" parent=\"0\" owner=\"u1\" name=\"half";
  }
  {
    FileStore store(dir);
    // "kept longer" is 11 bytes, so the content write was replayed.
    EXPECT_EQ(store.item(kept)->size, 11);
    EXPECT_EQ(store.item(renamed)->name, "new.txt");
    EXPECT_FALSE(store.item(gone));
    EXPECT_FALSE(store.item(99999));
    EXPECT_EQ(store.listing(owner, big)->items.size(), 3000u);
    // Opening replays the journal, writes the snapshot and leaves the journal empty.
    EXPECT_EQ(store.journal_length(), 0u) << "a start folds the journal into the snapshot";
    // New ids go on after the replayed ones.
    EXPECT_GT(store.create_file(owner, docs, "after.txt", "x"), gone);
    // Enough changes fold the journal into the snapshot on the way.
    for (int i = 0; i < 5000; ++i) {
      auto item = *store.item(renamed);
      item.description = "round " + std::to_string(i);
      ASSERT_TRUE(store.update(item));
    }
    EXPECT_LT(store.journal_length(), 5000u);
  }
  FileStore store(dir);
  EXPECT_EQ(store.item(renamed)->description, "round 4999");
  // docs holds kept.txt, new.txt and after.txt; gone.txt stays removed.
  EXPECT_EQ(store.listing(owner, docs)->items.size(), 3u);
}
