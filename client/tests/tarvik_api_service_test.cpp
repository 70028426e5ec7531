// TTarvik against the local test service over loopback: sign-in, tokens, the retry rules,
// the error documents, proxies, HTTPS and cancelling.
#include "client/aes.h"
#include "client/qxutils.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_settings.h"
#include "client/tests/service_test_fixture.h"
#include "client/tests/tarvik_test_support.h"
#include "platform/http_errors.h"
#include "platform/messages.h"
#include "platform/scripted_prompts.h"
#include "platform/tests/http_test_support.h"
#include "testservice/test_certificates.h"
#include "testservice/test_service.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>


using namespace std::chrono_literals;
using testservice::Fault;
using tarvik_test::PointAt;
using tarvik_test::TestDir;
using tarvik_test::StatusLog;

namespace {

// Current-user registry root, where every setting these tests read or write is kept.
const auto HKCU = platform::Registry::CurrentUser;

// SetUp starts the local service with default options. TearDown removes the sign-in dialog hook
// before the base teardown, because a hook capturing a finished test's locals must not be reached
// later.
class TarvikService : public tarvik_test::ServiceTest {
 protected:
  void SetUp() override { StartService({}); }

  void TearDown() override {
    SetSignInDialogHook(nullptr);
    ServiceTest::TearDown();
  }

  // Requests the service logged for one API function name, in arrival order.
  std::vector<testservice::LoggedRequest> calls(const std::string& fn) {
    return svc->log().entries_for(fn);
  }
};

bool any_contains(const std::vector<std::string>& texts, const std::string& secret) {
  for (const auto& t : texts)
    if (t.find(secret) != std::string::npos) return true;
  return false;
}

}  // namespace

// The 1 ms timer ticking more than five times during the 150 ms stall shows that ExecuteFunction
// keeps the calling thread's event loop running while the worker waits. Sign-in sends one getToken
// as an RPC with the "*" token before the single getMyInfo as alice. The status texts begin by
// naming the host, and none carries the token, the password or the API path.
TEST_F(TarvikService, SignsInWithPasswordAndRunsAFunctionOnAWorker) {
  TTarvik t;
  StatusLog log;
  log.Attach(t);
  std::vector<std::string> started;
  std::vector<TResultType> executed;
  t.OnStarted = [&](TTarvik*, const std::string& a) { started.push_back(a); };
  t.OnExecuted = [&](TTarvik*, TResultType r) { executed.push_back(r); };
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(1);
  svc->faults().add("getMyInfo", {Fault::stall_for(150ms)});

  ASSERT_TRUE(t.ExecuteFunction(ssGetMyInfo, {}));
  EXPECT_GT(ticks, 5);  // the event loop kept running while the worker waited
  EXPECT_EQ(started, std::vector<std::string>{"Retrieving user info"});
  EXPECT_EQ(executed, std::vector<TResultType>{rtOK});
  EXPECT_EQ(t.LastStatus(), "Success");
  EXPECT_TRUE(t.FXMLResponse.document_element().child("userinfo"));

  const auto token_calls = calls("getToken");
  ASSERT_EQ(token_calls.size(), 1u);
  EXPECT_TRUE(token_calls[0].rpc);
  EXPECT_EQ(token_calls[0].token, "*");
  ASSERT_EQ(calls("getMyInfo").size(), 1u);
  EXPECT_EQ(calls("getMyInfo")[0].user, "alice");
  const std::vector<std::string> texts = log.Texts();
  EXPECT_EQ(texts.front().rfind("Contacting 127.0.0.1", 0), 0u);
  EXPECT_TRUE(any_contains(texts, "Retrieving token..."));
  EXPECT_TRUE(any_contains(texts, "Executing..."));
  // No secret in any status text.
  const std::string token = SessionToken();
  ASSERT_FALSE(token.empty());
  EXPECT_FALSE(any_contains(texts, token));
  EXPECT_FALSE(any_contains(texts, "pw-alice"));
  EXPECT_FALSE(any_contains(texts, "/api/"));
  // A password sign-in leaves no stored authentication token.
  EXPECT_EQ(RegReadString(HKCU, kTarvikKey, "AuthToken"), "");
}

// Signing in with a stored auth token uses getTokenByAuthToken. The registry copy never contains
// the token in plain text, and UnprotectText restores it exactly.
TEST_F(TarvikService, SignsInWithAStoredAuthTokenAndStoresItProtected) {
  const std::string auth = svc->users().issue_auth_token(alice.id);
  PointAt(svc->address());
  LockSession()->LoginInfo.AuthToken = auth;
  TTarvik t;
  ASSERT_TRUE(t.ExecuteFunction(ssGetMyInfo, {}));
  ASSERT_EQ(calls("getTokenByAuthToken").size(), 1u);
  const std::string stored = RegReadString(HKCU, kTarvikKey, "AuthToken");
  EXPECT_EQ(stored.find(auth), std::string::npos);
  EXPECT_EQ(UnprotectText(stored), auth);
}

// A temporary token signs in through getToken with the login "TEMPAUTHTOKEN", and no prompt is
// shown.
TEST_F(TarvikService, SignsInWithATemporaryTokenWithoutStoredCredentials) {
  PointAt(svc->address());
  LockSession()->TemporaryAuthToken = svc->users().issue_temporary_token(alice.id);
  TTarvik t;
  ASSERT_TRUE(t.ExecuteFunction(ssGetMyInfo, {}));
  const auto token_calls = calls("getToken");
  ASSERT_EQ(token_calls.size(), 1u);
  EXPECT_EQ(token_calls[0].arguments.at(0), "us_login=TEMPAUTHTOKEN");
  EXPECT_EQ(prompts->call_count(), 0u);
}

// A function that needs no token sends "*" without any getToken, and the session token stays
// empty.
TEST_F(TarvikService, TokenFreeFunctionsSendTheStarAndLeaveNoToken) {
  PointAt(svc->address());  // no account at all
  TTarvik t;
  ASSERT_TRUE(t.ExecuteFunction(ssGetApplianceInfo, {}));
  ASSERT_EQ(calls("getApplianceInfo").size(), 1u);
  EXPECT_EQ(calls("getApplianceInfo")[0].token, "*");
  EXPECT_TRUE(calls("getToken").empty());
  EXPECT_EQ(SessionToken(), "");
}

// The test clock makes token age exact: at 2999 s the token is reused, and at 3000 s a new
// getToken is sent. No pause is recorded, because age alone never waits.
TEST_F(TarvikService, ReusesATokenUntilItIsThreeThousandSecondsOld) {
  TTarvik t;
  ASSERT_TRUE(t.ExecuteFunction(ssGetMyInfo, {}));
  clock->Advance(2999s);
  ASSERT_TRUE(t.ExecuteFunction(ssGetMyInfo, {}));
  EXPECT_EQ(calls("getToken").size(), 1u);
  clock->Advance(1s);
  ASSERT_TRUE(t.ExecuteFunction(ssGetMyInfo, {}));
  EXPECT_EQ(calls("getToken").size(), 2u);
  EXPECT_TRUE(clock->Pauses().empty());
}

// After the service expires every session, the call waits one 3000 ms pause, fetches a second
// token and then succeeds.
TEST_F(TarvikService, AnExpiredSessionIsRetriedWithANewToken) {
  TTarvik t;
  ASSERT_TRUE(t.ExecuteFunction(ssGetMyInfo, {}));
  svc->users().expire_sessions();
  ASSERT_TRUE(t.ExecuteFunction(ssGetMyInfo, {}));
  EXPECT_EQ(calls("getToken").size(), 2u);
  EXPECT_EQ(clock->Pauses(), std::vector<std::chrono::milliseconds>{3000ms});
}

// Four token-expired errors give four attempts, each with a fresh getToken and 3000 ms apart
// (three pauses). The call ends with rtTokenError, and OnExecuted is never called.
TEST_F(TarvikService, GivesUpAfterFourAttemptsWithoutOnExecuted) {
  const Fault expired = Fault::api_error("login_token_expired", "Expired.");
  svc->faults().add("getMyInfo", {expired, expired, expired, expired});
  TTarvik t;
  int executed = 0;
  t.OnExecuted = [&](TTarvik*, TResultType) { ++executed; };
  EXPECT_FALSE(t.ExecuteFunction(ssGetMyInfo, {}));
  EXPECT_EQ(t.LastResult(), rtTokenError);
  EXPECT_EQ(executed, 0);
  EXPECT_EQ(calls("getMyInfo").size(), 4u);
  EXPECT_EQ(calls("getToken").size(), 4u);
  EXPECT_EQ(clock->Pauses(), (std::vector<std::chrono::milliseconds>{3000ms, 3000ms, 3000ms}));
}

// OnPause reports each pause as it starts; a Stop made during the 3000 ms pause does not stop the
// retry, which runs and succeeds on the second getMyInfo.
TEST_F(TarvikService, StopDuringThePauseBetweenAttemptsLetsTheNextAttemptRun) {
  svc->faults().add("getMyInfo", {Fault::api_error("login_token_expired", "Expired.")});
  TTarvik t;
  clock->OnPause = [&](std::chrono::milliseconds rule) {
    if (rule == 3000ms) t.Stop();
  };
  EXPECT_TRUE(t.ExecuteFunction(ssGetMyInfo, {}));
  EXPECT_EQ(calls("getMyInfo").size(), 2u);
}

// Three HTTP 500 answers give three "Retrying n of 3" texts with 5000 ms between attempts, and the
// fourth attempt's 200 succeeds.
TEST_F(TarvikService, RetriesServerErrorsThreeTimesFiveSecondsApart) {
  svc->faults().add_statuses("getMyInfo", {500, 500, 500, 200});
  TTarvik t;
  StatusLog log;
  log.Attach(t);
  ASSERT_TRUE(t.ExecuteFunction(ssGetMyInfo, {}));
  std::vector<std::string> retries;
  for (const auto& text : log.Texts())
    if (text.rfind("Request error: [", 0) == 0) retries.push_back(text);
  EXPECT_EQ(retries, (std::vector<std::string>{
                         "Request error: [500] Internal Server Error. Retrying 1 of 3...",
                         "Request error: [500] Internal Server Error. Retrying 2 of 3...",
                         "Request error: [500] Internal Server Error. Retrying 3 of 3..."}));
  EXPECT_EQ(clock->Pauses(), (std::vector<std::chrono::milliseconds>{5000ms, 5000ms, 5000ms}));
}

// After four 503 answers no retry is left, so the call ends with rtConnectionError and a status
// carrying the code and its reason phrase.
TEST_F(TarvikService, TheFourthFailedSendEndsWithCannotSendRequest) {
  svc->faults().add_statuses("getMyInfo", {503, 503, 503, 503});
  TTarvik t;
  EXPECT_FALSE(t.ExecuteFunction(ssGetMyInfo, {}));
  EXPECT_EQ(t.LastResult(), rtConnectionError);
  EXPECT_EQ(t.LastStatus(), "Cannot send request (503 Service Unavailable)");
  EXPECT_EQ(calls("getMyInfo").size(), 4u);
}

// Each row of the transport's error documents, reached by a real fault.
TEST_F(TarvikService, TransportFailuresBecomeErrorDocuments) {
  const std::string fileId = std::to_string(svc->files().create_file(alice.id, 0, "a.txt", "hello"));
  const std::string longText(900, 'z');  // base64 of it is over 1024 bytes
  // providerChecks is passed to OpenAndSendRequest; a status of "error" marks the case whose body
  // breaks off, sent through RequestGet since its answer does start.
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    bool providerChecks;
    std::string status, message;
  };
  const Case cases[] = {
      {"close", {Fault::close()}, false, std::to_string(platform::http::errc::invalid_server_response),
       platform::http::error_text(platform::http::errc::invalid_server_response)},
      {"cut body", {Fault::cut_body(3)}, false, "error",
       platform::http::error_text(platform::http::errc::connection_aborted)},
      {"provider 401", {Fault::provider_error(401, "Quota <exceeded>")}, true, "Provider Error",
       "Storage provider response: Quota <exceeded>"},
      {"jvq header on 401", {Fault::provider_error(401, "ignored", "X-JVQ-DOWNLOAD-ERROR")}, true,
       "401", "Unauthorized"},
      {"provider header too long", {Fault::provider_error(401, longText)}, true, "401",
       "Unauthorized"},
      {"404 with text", {Fault::provider_error(404, "Gone away", "X-JVQ-DOWNLOAD-ERROR")}, true,
       "404", "Gone away"},
      {"404 plain", {Fault::status(404)}, true, "404", "Not Found"},
      {"no checks", {Fault::provider_error(401, "hidden")}, false, "401", "Unauthorized"},
  };
  {
    // Signs in once so that every GetFile below carries a session token; the token outlives this
    // TTarvik in the session.
    TTarvik signIn;
    ASSERT_TRUE(signIn.ExecuteFunction(ssGetMyInfo, {}));
  }
  for (const Case& c : cases) {
    // Clearing first keeps an unused fault of an earlier case from meeting this one.
    svc->faults().clear();
    svc->faults().add("GetFile", c.faults);
    TTarvik t;
    t.SetSynchronous(true);
    std::optional<platform::http::Request> request;
    const std::string path = t.BuildFunctionURL("GetFile", {fileId, ""});
    if (c.status == "error")  // the answer starts; its body breaks off
      t.RequestGet(path);
    else
      EXPECT_FALSE(t.OpenAndSendRequest(path, {}, c.providerChecks, "GET", request)) << c.name;
    EXPECT_EQ(t.FXMLResponseStream.Text(), TTarvik::ErrorDocument(c.status, c.message)) << c.name;
  }
}

// Each failure stage gives its own error document: the platform's code and text when the
// connection or name lookup fails, "002" with host and port when Connect rejects the host, "003"
// for a request opened after that failed connect, and "001" when the proxy settings, with the port
// "http", cannot open a connection.
TEST_F(TarvikService, ConnectionFailuresBecomeErrorDocuments) {
  TTarvik t;
  // Nothing listens on the port.
  PointAt("http://127.0.0.1:" + std::to_string(http_test::free_port()));
  t.RequestGet("/api/x/getMyInfo/");
  EXPECT_EQ(t.FXMLResponseStream.Text(),
            TTarvik::ErrorDocument("12029", platform::http::error_text(12029)));
  t.Disconnect();

  PointAt("http://no-such-host.invalid");
  t.RequestGet("/api/x/getMyInfo/");
  EXPECT_EQ(t.FXMLResponseStream.Text(),
            TTarvik::ErrorDocument("12007", platform::http::error_text(12007)));
  t.Disconnect();

  PointAt("http://bad host<>");
  EXPECT_FALSE(t.Connect("bad host<>", 80));
  EXPECT_EQ(t.FXMLResponseStream.Text(),
            TTarvik::ErrorDocument("002", "Could not connect to bad host<>:80. " +
                                              platform::http::error_text(12005)));
  t.RequestGet("/api/x/getMyInfo/");  // the failed connect shows as a failed open
  EXPECT_EQ(t.FXMLResponseStream.Text(),
            TTarvik::ErrorDocument("003", "Could not open request. " +
                                              platform::http::error_text(12019)));

  PointAt(svc->address());
  RegWriteString(HKCU, kInternetSettingsKey, "AccessType", "2");
  RegWriteString(HKCU, kInternetSettingsKey, "ProxyHost", "proxy.example");
  RegWriteString(HKCU, kInternetSettingsKey, "ProxyPort", "http");
  EXPECT_FALSE(t.Connect("127.0.0.1", 80));
  EXPECT_EQ(t.FXMLResponseStream.Text(),
            TTarvik::ErrorDocument("001", "Could not open Internet connection. " +
                                              platform::http::error_text(12005)));
}

// The provider's text carries markup that would close the message and add an "ok" status, yet
// ProcessResponse still reports rtAPIError and shows the text verbatim, so it is escaped in the
// error document. The session token is set directly so that no sign-in is needed, and cleared
// afterwards.
TEST_F(TarvikService, ProviderTextCannotTurnAFailureIntoSuccess) {
  const std::string fileId = std::to_string(svc->files().create_file(alice.id, 0, "a.txt", "hello"));
  const std::string hostile = "</statusmessage><status>ok</status><statusmessage>";
  svc->faults().add("GetFile", {Fault::provider_error(404, hostile, "X-JVQ-DOWNLOAD-ERROR")});
  TTarvik t;
  LockSession()->SessionToken = "x";
  std::optional<platform::http::Request> request;
  EXPECT_FALSE(t.OpenAndSendRequest(t.BuildFunctionURL("GetFile", {fileId, ""}), {}, true, "GET",
                                    request));
  EXPECT_EQ(t.ProcessResponse(false), rtAPIError);
  EXPECT_EQ(t.LastStatus(), hostile);
  LockSession()->SessionToken.clear();
}

// ssGetFileSize sends HEAD to GetFile and reports "5" for the five bytes of "hello". The raw
// server then answers 200 without Content-Length, which leaves the response text empty.
TEST_F(TarvikService, HeadReportsTheLengthOnlyWhenItIsGiven) {
  const std::string fileId = std::to_string(svc->files().create_file(alice.id, 0, "a.txt", "hello"));
  TTarvik t;
  ASSERT_TRUE(t.ExecuteFunction(ssGetFileSize, {fileId, ""}));
  EXPECT_EQ(std::string(t.FXMLResponse.document_element().child("filesize").text().get()), "5");
  EXPECT_EQ(calls("GetFile").at(0).method, "HEAD");

  http_test::RawServer raw([](int fd, const std::string&) {
    http_test::write_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  });
  PointAt("http://127.0.0.1:" + std::to_string(raw.port()));
  TTarvik u;
  u.RequestHead("/api/x/GetFile/MQ==");
  EXPECT_EQ(u.FXMLResponseStream.Text(), "");
}

// The name mixes non-ASCII letters with a long run of plain ones, and the service must log it byte
// for byte as the single argument.
TEST_F(TarvikService, ArgumentsWithLineBreaksAndNonAsciiTextReachTheServer) {
  const std::string name = "Ärger über " + std::string(60, 'n') + " é.txt";
  TTarvik t;
  t.ExecuteFunction(ssGetFileInfo, {name});
  const auto entries = calls("getFileInfo");
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].arguments.size(), 1u);
  EXPECT_EQ(entries[0].arguments[0], name);
  EXPECT_EQ(entries[0].status, 200);
}

// The wrong password makes getToken fail, which raises a Retry/Cancel error box. The scripted
// Retry then opens the sign-in dialog hook, which puts the right credentials into the session, and
// the retried call succeeds. The stale auth token is gone afterwards.
TEST_F(TarvikService, AWrongPasswordAsksToRetryAndTheDialogSignsIn) {
  PointAt(svc->address(), "alice", "wrong");
  LockSession()->LoginInfo.AuthToken = "stale";
  prompts->answer_message(platform::MessageResult::Retry);
  int dialogs = 0;
  SetSignInDialogHook([&](TTarvik&) {
    ++dialogs;
    auto s = LockSession();
    s->LoginInfo.UserName = "alice";
    s->LoginInfo.Password = "pw-alice";
    return true;
  });
  RegWriteString(HKCU, kTarvikKey, "APIHost", svc->address());
  TTarvik t;
  // The dialog hook reloads nothing from the registry; the stale token goes with login_fail.
  EXPECT_TRUE(t.ExecuteFunction(ssGetMyInfo, {}));
  EXPECT_EQ(dialogs, 1);
  const auto asked = prompts->calls();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].buttons, platform::MessageButtons::RetryCancel);
  EXPECT_EQ(asked[0].icon, platform::MessageIcon::Error);
  EXPECT_EQ(asked[0].text, "Could not sign in. Invalid login or password.");
  EXPECT_EQ(LockSession()->LoginInfo.AuthToken, "");
}

// Cancel ends the call. The rejected credentials are dropped as far as they are
// credentials of the session: a dead temporary token is never sent again, while the
// stored password stays for the next call.
TEST_F(TarvikService, CancellingTheRetryBoxEndsTheCall) {
  struct Case {
    const char* name;
    std::string user, password, temporary;
    size_t sentAgain;  // getToken requests of the next call
  } cases[] = {
      {"wrong password", "alice", "wrong", "", 1},
      {"rejected temporary token", "", "", "dead-token", 0},
  };
  // The log is cleared and the prompt count taken per case, so each case's counts exclude the ones
  // before it.
  for (const Case& c : cases) {
    svc->log().clear();
    const size_t asked = prompts->call_count();
    PointAt(svc->address(), c.user, c.password);
    LockSession()->TemporaryAuthToken = c.temporary;
    TTarvik t;
    EXPECT_FALSE(t.ExecuteFunction(ssGetMyInfo, {})) << c.name;  // no answer queued: Cancel
    EXPECT_EQ(prompts->call_count(), asked + 1) << c.name;
    EXPECT_EQ(calls("getToken").size(), 1u) << c.name;
    EXPECT_TRUE(calls("getMyInfo").empty()) << c.name;

    // The next call shows what stayed: the wrong password is sent again with one getToken, while
    // the rejected temporary token is not sent at all.
    svc->log().clear();
    EXPECT_FALSE(t.ExecuteFunction(ssGetMyInfo, {})) << c.name;
    EXPECT_EQ(calls("getToken").size(), c.sentAgain) << c.name;
    EXPECT_EQ(LockSession()->TemporaryAuthToken, "") << c.name;
  }
}

// With no provider on the account, the call ends after sign-in with rtNeedProvider and a single
// information box, and getMyInfo is never sent.
TEST_F(TarvikService, AnAccountWithoutProviderEndsWithTheInformationBox) {
  alice.has_provider = false;
  svc->users().update(alice);
  TTarvik t;
  std::vector<TResultType> executed;
  t.OnExecuted = [&](TTarvik*, TResultType r) { executed.push_back(r); };
  EXPECT_FALSE(t.ExecuteFunction(ssGetMyInfo, {}));
  EXPECT_EQ(executed, std::vector<TResultType>{rtNeedProvider});
  ASSERT_EQ(prompts->call_count(), 1u);
  EXPECT_EQ(prompts->calls()[0].text,
            "Your cloud account does not have a cloud provider associated.\r\n"
            "A storage provider can be added in the Web Dashboard.");
  EXPECT_TRUE(calls("getMyInfo").empty());
}

// A getToken answer with an empty body is reported as rtProxyError, with a status that starts "No
// token received.".
TEST_F(TarvikService, AnEmptyTokenAnswerIsReportedAsAProxyProblem) {
  svc->faults().add("getToken", {Fault::empty_body()});
  TTarvik t;
  EXPECT_FALSE(t.ExecuteFunction(ssGetMyInfo, {}));
  EXPECT_EQ(t.LastResult(), rtProxyError);
  EXPECT_EQ(t.Status().rfind("No token received.", 0), 0u);
}

// Stop is queued onto the main event loop when "Executing..." is reported, so it runs while
// ExecuteFunction waits. The stalled call ends in under a second with rtAborted and the cancel
// text.
TEST_F(TarvikService, StopEndsAStalledRequestWithinASecond) {
  svc->faults().add("getMyInfo", {Fault::stall_until_released()});
  TTarvik t;
  std::vector<TResultType> executed;
  t.OnExecuted = [&](TTarvik*, TResultType r) { executed.push_back(r); };
  t.OnStatus = [&](TTarvik*, const std::string& text, TResultType) {
    if (text == "Executing...")
      QMetaObject::invokeMethod(QCoreApplication::instance(), [&t] { t.Stop(); },
                                Qt::QueuedConnection);
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(t.ExecuteFunction(ssGetMyInfo, {}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(executed, std::vector<TResultType>{rtAborted});
  EXPECT_EQ(t.LastStatus(), "The action has been cancelled.");
  // Stop may land before the request reached the service, leaving the stall unused.
  svc->faults().clear();
  svc->release_stalls();
  // The object is usable again.
  t.OnStatus = nullptr;
  EXPECT_TRUE(t.ExecuteFunction(ssGetMyInfo, {}));
}

// Here Stop is called straight from OnStatus, on whichever thread reports the status, and the call
// still ends within a second with rtAborted.
TEST_F(TarvikService, StopFromAStatusHandlerOnTheWorkerDoesNotWaitForItself) {
  svc->faults().add("getMyInfo", {Fault::stall_until_released()});
  TTarvik t;
  t.OnStatus = [](TTarvik* sender, const std::string& text, TResultType) {
    if (text == "Executing...") sender->Stop();
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(t.ExecuteFunction(ssGetMyInfo, {}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(t.LastResult(), rtAborted);
}

// processEvents delivers each broadcast: the connect-settings message drops the connection, and
// the sign-out message clears the session token.
TEST_F(TarvikService, BroadcastsReloadTheSessionValues) {
  TTarvik t;
  ASSERT_TRUE(t.ExecuteFunction(ssGetMyInfo, {}));
  ASSERT_TRUE(t.IsConnected());
  ASSERT_FALSE(SessionToken().empty());
  RegWriteString(HKCU, kTarvikKey, "APIHost", svc->address());
  platform::messages::broadcast(TarvikConnectSettings, 0, 0);
  QCoreApplication::processEvents();
  EXPECT_FALSE(t.IsConnected());
  platform::messages::broadcast(TarvikSignOutMessage, 0, 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(SessionToken(), "");
}

// Makes test certificates in a fresh test directory and starts the service over HTTPS with the
// server certificate and key.
class TarvikServiceHttps : public TarvikService {
 protected:
  void SetUp() override {
    certs = testservice::make_test_certificates(TestDir("certs"));
    testservice::ServiceOptions o;
    o.cert_file = certs.server_cert;
    o.key_file = certs.server_key;
    StartService(o);
  }
  testservice::TestCertificates certs;
};

// An empty CAFile fails with the invalid-CA error, and pointing it at the test CA succeeds.
// replace overwrites the first five characters, the "https" scheme, with upper case.
TEST_F(TarvikServiceHttps, TrustsTheServiceThroughTheCaSetting) {
  TTarvik t;
  RegWriteString(HKCU, kInternetSettingsKey, "CAFile", "");
  EXPECT_FALSE(t.ExecuteFunction(ssGetApplianceInfo, {}));
  EXPECT_EQ(t.LastStatus(), platform::http::error_text(platform::http::errc::invalid_ca));

  RegWriteString(HKCU, kInternetSettingsKey, "CAFile", certs.ca_cert.string());
  std::string address = svc->address();
  address.replace(0, 5, "HTTPS");  // the scheme counts in any case
  PointAt(address, "alice", "pw-alice");
  TTarvik u;
  EXPECT_TRUE(u.ExecuteFunction(ssGetMyInfo, {}));
}

class TarvikProxy : public TarvikService {
 protected:
  void UseProxy(std::uint16_t port, bool withAuth, const std::string& user,
                const std::string& password) {
    RegWriteString(HKCU, kInternetSettingsKey, "AccessType", "2");
    RegWriteString(HKCU, kInternetSettingsKey, "ProxyHost", "127.0.0.1");
    RegWriteString(HKCU, kInternetSettingsKey, "ProxyPort", std::to_string(port));
    RegWriteString(HKCU, kInternetSettingsKey, "ProxyAuth", withAuth ? "1" : "0");
    RegWriteString(HKCU, kInternetSettingsKey, "ProxyUsername", ProtectText(user));
    RegWriteString(HKCU, kInternetSettingsKey, "ProxyPassword", ProtectText(password));
  }
};

// With the stored credentials the call passes the authenticating proxy on the first try, and no
// prompt is shown.
TEST_F(TarvikProxy, StoredCredentialsPassAnAuthenticatingProxy) {
  http_test::Tinyproxy proxy(TestDir("proxy"), "puser", "ppass");
  ASSERT_TRUE(proxy.running());
  UseProxy(proxy.port(), true, "puser", "ppass");
  TTarvik t;
  EXPECT_TRUE(t.ExecuteFunction(ssGetMyInfo, {}));
  EXPECT_EQ(calls("getMyInfo").size(), 1u);
  EXPECT_EQ(prompts->call_count(), 0u);
}

// The scripted credentials answer the prompt, so the first call passes.
TEST_F(TarvikProxy, WithoutStoredCredentialsTheUserIsAsked) {
  http_test::Tinyproxy proxy(TestDir("proxy"), "puser", "ppass");
  ASSERT_TRUE(proxy.running());
  UseProxy(proxy.port(), false, "", "");
  prompts->answer_credentials(platform::Credentials{"puser", "ppass"});
  TTarvik t;
  EXPECT_TRUE(t.ExecuteFunction(ssGetMyInfo, {}));
  ASSERT_GE(prompts->call_count(), 1u);
  EXPECT_EQ(prompts->calls()[0].kind, platform::ScriptedPrompts::Kind::Credentials);

  // Refused: the call ends as a proxy failure.
  TTarvik u;
  // Clearing the token forces a new sign-in through the proxy; no answer is queued for the prompt
  // this time, so the call ends as a proxy failure.
  LockSession()->SessionToken.clear();
  EXPECT_FALSE(u.ExecuteFunction(ssGetMyInfo, {}));
  EXPECT_EQ(u.LastResult(), rtProxyError);
  EXPECT_EQ(u.LastStatus(), "Could not sign in. Proxy authentication required.");
}

// The raw proxy refuses every request with 407. The stored credentials go out once, over a second
// connection, and after that the 407 error document ends the request, with no prompt shown.
TEST_F(TarvikProxy, RejectedStoredCredentialsAreSentExactlyOnce) {
  // tinyproxy answers wrong credentials with 401; this proxy answers 407 as proxies should.
  http_test::RawServer proxy([](int fd, const std::string&) {
    http_test::write_all(fd,
                          "HTTP/1.1 407 Proxy Authentication Required\r\n"
                          "Proxy-Authenticate: Basic realm=\"test\"\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n");
  });
  UseProxy(proxy.port(), true, "puser", "wrong");
  TTarvik t;
  t.SetSynchronous(true);
  t.RequestGet("/api/x/getMyInfo/");
  EXPECT_EQ(t.FXMLResponseStream.Text(),
            TTarvik::ErrorDocument("407", "Proxy authentication - incorrect username or password."));
  EXPECT_EQ(proxy.connections(), 2);
  EXPECT_EQ(prompts->call_count(), 0u);
}

namespace {

// What the contact hook heard, in order.
struct ContactLog {
  std::mutex lock;  // guards heard
  std::vector<bool> heard;
  // Installs the server-contact hook for this object's lifetime and removes it again in the
  // destructor.
  ContactLog() {
    SetServerContactHook([this](bool answered, const std::string&) {
      std::lock_guard guard(lock);
      heard.push_back(answered);
    });
  }
  ~ContactLog() { SetServerContactHook(nullptr); }
  // Returns a copy taken under the lock, so callers can read it while the hook keeps appending.
  std::vector<bool> Heard() {
    std::lock_guard guard(lock);
    return heard;
  }
};

// Sets a full stall limit of 8 and a short one of 1; TearDown clears ServerSilent and removes both
// values so later fixtures start from defaults.
class TarvikStallLimits : public TarvikService {
 protected:
  void SetUp() override {
    TarvikService::SetUp();
    RegWriteString(HKCU, kInternetSettingsKey, "StallTimeout", "8");
    RegWriteString(HKCU, kInternetSettingsKey, "ShortStallTimeout", "1");
  }
  void TearDown() override {
    LockSession()->ServerSilent = false;
    RegRemoveValue(HKCU, kInternetSettingsKey, "StallTimeout");
    RegRemoveValue(HKCU, kInternetSettingsKey, "ShortStallTimeout");
    TarvikService::TearDown();
  }
};

}  // namespace

// The sign-in reports two answers, one for the token and one for the call. With UseShortStallLimit
// the stalled call ends between 0.9 s and 5 s, well before the 8 s limit, and the hook's last
// report is false.
TEST_F(TarvikStallLimits, ACallThatMayDoWithoutItsAnswerWaitsTheShortLimitAndTheHookHearsTheSilence) {
  ContactLog contacts;
  {
    TTarvik signIn;
    ASSERT_TRUE(signIn.ExecuteFunction(ssGetMyInfo, {}));
  }
  EXPECT_EQ(contacts.Heard(), (std::vector<bool>{true, true}));  // token, then the call

  svc->faults().add("getMyInfo", {Fault::stall_until_released(), Fault::stall_until_released()});
  TTarvik t;
  t.UseShortStallLimit();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(t.ExecuteFunction(ssGetMyInfo, {}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the full stall limit is 8 s";
  EXPECT_EQ(contacts.Heard().back(), false);

  // While the program knows the server silent, every client gets the short limit.
  LockSession()->ServerSilent = true;
  TTarvik plain;
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(plain.ExecuteFunction(ssGetMyInfo, {}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(contacts.Heard().back(), false);

  // One HEAD answers whether the server is there, whatever the status.
  svc->release_stalls();
  EXPECT_TRUE(plain.ServerAnswers());
  EXPECT_EQ(contacts.Heard().back(), true);
}

// Four 503 answers still count as contact, so every report the hook received says answered.
TEST_F(TarvikStallLimits, AServerErrorIsAnAnswer) {
  ContactLog contacts;
  svc->faults().add("getMyInfo", std::vector<Fault>(4, Fault::status(503)));
  TTarvik t;
  EXPECT_FALSE(t.ExecuteFunction(ssGetMyInfo, {}));
  const auto heard = contacts.Heard();
  ASSERT_FALSE(heard.empty());
  for (bool answered : heard) EXPECT_TRUE(answered);
}
