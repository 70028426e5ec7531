// Session values, settings loaders, request formats and the answer mapping, without a
// server.
#include "client/aes.h"
#include "client/qxutils.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_settings.h"
#include "client/tests/tarvik_test_support.h"

#include <gtest/gtest.h>

using tarvik_test::PointAt;

// Each case points the session at one address, runs ParseServerAddress and reads back the
// normalised address and its host, path and port. The expectations show that a missing scheme
// becomes https on port 443, that a trailing API segment and trailing slash are dropped, and that
// a port text such as x443 or 0 falls back to the scheme's default port while the text stays in
// the normalised address.
TEST(ParseServerAddress, NormalisesAndSplitsTheAddress) {
  struct Case {
    std::string address;
    bool forceSecure;
    std::string normalised, host, path;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"server/api/", false, "https://server", "server", "", 443},
      {"http://server:8080/root/", false, "http://server:8080/root", "server", "/root", 8080},
      {"http://server:443", false, "http://server:443", "server", "", 443},
      {"http://server:x443", false, "http://server:x443", "server", "", 443},
      {"http://h", true, "https://h", "h", "", 443},
      {"HTTP://Host%252Fsub/API", false, "HTTP://Host/sub", "Host", "/sub", 80},
      {"http://server:0/a", false, "http://server:0/a", "server", "/a", 80},
  };
  for (const Case& c : cases) {
    PointAt(c.address);
    {
      auto s = LockSession();
      // ForceSecure is switched off again inside the same locked block, so the next case and later
      // tests start with it off.
      s->ForceSecure = c.forceSecure;
      // DAVEndpoint gets a non-empty value here so that the check after the block shows
      // ParseServerAddress clears it for every address.
      s->DAVEndpoint = "dav";
      ParseServerAddress();
      s->ForceSecure = false;
    }
    const TSessionValues v = SessionSnapshot();
    EXPECT_EQ(v.LoginInfo.Address, c.normalised) << c.address;
    EXPECT_EQ(v.ServerHost, c.host) << c.address;
    EXPECT_EQ(v.ServerPath, c.path) << c.address;
    EXPECT_EQ(v.ServerPort, c.port) << c.address;
    EXPECT_EQ(v.DAVEndpoint, "") << c.address;
  }
}

// The registry values are chosen to hit each clamp. A download count of 100 is cut to 64, and an
// upload count of -1 also ends at 64 because it is compared unsigned. The download rate stays 0
// because its switch is "yes" rather than "1". The size value 2 means 2 MiB, and the upload size
// keeps its 100 MiB default.
TEST(LoadTransferSettings, ClampsCountsAndFollowsTheProgram) {
  InitializeTarvikAPI();
  const auto hkcu = platform::Registry::CurrentUser;
  RegWriteString(hkcu, kTarvikKey, "MultiStreamDownloadCount", "100");
  RegWriteString(hkcu, kTarvikKey, "MultiStreamUploadCount", "-1");
  RegWriteString(hkcu, kTarvikKey, "DownloadByteRate", "50");
  RegWriteString(hkcu, kTarvikKey, "LimitDownloadByteRate", "yes");
  RegWriteString(hkcu, kTarvikKey, "UploadByteRate", "70");
  RegWriteString(hkcu, kTarvikKey, "LimitUploadByteRate", "1");
  RegWriteString(hkcu, kTarvikKey, "MultiStreamDownloadDrive", "1");
  RegWriteString(hkcu, kTarvikKey, "MultiStreamDownloadSize", "2");
  TTarvik t;
  TSessionValues v = SessionSnapshot();
  EXPECT_EQ(v.MultiStreamDownloadCount, 64u);
  EXPECT_EQ(v.MultiStreamUploadCount, 64u);  // compared unsigned
  EXPECT_EQ(v.DownloadByteRate, 0);          // its limit switch is not "1"
  EXPECT_EQ(v.UploadByteRate, 70);
  EXPECT_FALSE(v.MultiStreamDownload);
  EXPECT_FALSE(v.MultiStreamDownloadDrive);  // never on while the plain switch is off
  EXPECT_EQ(v.MultiStreamDownloadSize, 2 * 1024 * 1024);
  EXPECT_EQ(v.MultiStreamUploadSize, 100 * 1024 * 1024);
  EXPECT_EQ(v.ConnectionsPerServer, 16u + 64u);  // the upload count is not above 80

  ApplyProgramNameSwitches("Velmo.Edit");
  t.LoadTransferSettings();
  v = SessionSnapshot();
  EXPECT_TRUE(v.MultiStreamDownload);
  EXPECT_TRUE(v.MultiStreamUpload);
  EXPECT_TRUE(v.MultiStreamDownloadDrive);
  ApplyProgramNameSwitches("client_test");
}

// Matching ignores case and accepts an ".exe" suffix. "Velmo.Drive2" matches nothing, yet
// "Velmo.Editor" still counts as the edit program, so the drive and edit names are not matched the
// same way.
TEST(ProgramNameSwitches, FollowTheFileName) {
  struct Case {
    const char* name;
    bool drive, uploader, edit;
  };
  const Case cases[] = {{"Velmo.Drive", true, false, false},
                        {"velmo.drive.uploader.exe", true, true, false},
                        {"Velmo.Drive2", false, false, false},
                        {"Velmo.Editor", false, false, true},
                        {"Velmo.Dialog", false, false, false}};
  for (const Case& c : cases) {
    ApplyProgramNameSwitches(c.name);
    const TSessionValues v = SessionSnapshot();
    EXPECT_EQ(v.IsDriveProgram, c.drive) << c.name;
    EXPECT_EQ(v.IsUploaderProgram, c.uploader) << c.name;
    EXPECT_EQ(v.IsEditProgram, c.edit) << c.name;
  }
}

TEST(LoadLoginInfo, ReadsProtectedValuesAndNeverStoresThemInClear) {
  InitializeTarvikAPI();
  const auto hkcu = platform::Registry::CurrentUser;
  const std::string stored = ProtectText("s3cret-pw");
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  RegWriteString(hkcu, kTarvikKey, "APIHost", "http://files.example:8080/base/");
  RegWriteString(hkcu, kTarvikKey, "APIUsername", ProtectText("ann"));
  RegWriteString(hkcu, kTarvikKey, "APIPassword", stored);
  RegWriteString(hkcu, kTarvikKey, "AuthToken", "not a protected value");
  // AccessType 7 is outside the known range, so it falls back to atAuto.
  RegWriteString(hkcu, kInternetSettingsKey, "AccessType", "7");
  LockSession()->SessionToken = "old";
  LoadLoginInfo();
  const TSessionValues v = SessionSnapshot();
  EXPECT_EQ(v.LoginInfo.UserName, "ann");
  EXPECT_EQ(v.LoginInfo.Password, "s3cret-pw");
  EXPECT_EQ(v.LoginInfo.AuthToken, "");  // does not open: asked again, no failure
  EXPECT_EQ(v.ServerHost, "files.example");
  EXPECT_EQ(v.ServerPath, "/base");
  EXPECT_EQ(v.ServerPort, 8080);
  EXPECT_EQ(v.SessionToken, "");
  EXPECT_EQ(v.InternetConnection.AccessType, atAuto);  // out of range
}

// The fake clock makes the boundary exact: at 2999 seconds the token is still valid and at 3000 it
// has expired. A SessionTokenTime of 0 always counts as expired. The clock is reset at the end so
// other tests run on the real one.
TEST(TokenAge, ExpiresAtThreeThousandSeconds) {
  auto clock = std::make_shared<tarvik_test::FakeClock>();
  SetTarvikClock(clock);
  InitializeTarvikAPI();
  {
    auto s = LockSession();
    s->SessionToken = "t";
    s->SessionTokenTime = clock->Now();
  }
  clock->Advance(std::chrono::seconds(2999));
  EXPECT_FALSE(TTarvik::IsTokenExpired());
  clock->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(TTarvik::IsTokenExpired());
  LockSession()->SessionTokenTime = 0;
  EXPECT_TRUE(TTarvik::IsTokenExpired());
  SetTarvikClock(nullptr);
}

// A function URL is the server path, "/api/", the session token and the function name, followed by
// the base64 of each argument joined by commas, so an empty argument leaves nothing after its
// comma. The RPC body is form-encoded. Spaces become "+", while "=" and "&" inside a value are
// escaped. An argument without "=" is sent with an empty value.
TEST(RequestFormats, FunctionPathAndRpcBody) {
  PointAt("https://h/root");
  LockSession()->SessionToken = "abc";
  TTarvik t;
  EXPECT_EQ(t.BuildFunctionURL("getFileInfo", {"123", ""}), "/root/api/abc/getFileInfo/MTIz,");
  EXPECT_EQ(t.BuildFunctionURL("getMyInfo", {}), "/root/api/abc/getMyInfo/");
  EXPECT_EQ(t.RpcURL(), "/root/api/rpc.php");
  EXPECT_EQ(t.BuildRpcBody("getToken", {"us_login=a b", "us_pwd=p=q&r", "flag"}),
            "token=abc&function=getToken&us_login=a+b&us_pwd=p%3Dq%26r&flag=");

  // 58 bytes give a line break inside the base64; the target must not carry it raw.
  const std::string url = t.BuildFunctionURL("getFileInfo", {std::string(58, 'x')});
  // The 58-byte argument makes the base64 carry a CRLF. EncodeRequestTarget must turn it into
  // %0D%0A, and it also escapes the space, "#" and the UTF-8 bytes, while "?", "+" and "=" pass
  // through unchanged.
  EXPECT_NE(url.find("\r\n"), std::string::npos);
  const std::string target = EncodeRequestTarget(url + "/\xC3\xA4 #?+=");
  EXPECT_EQ(target.find_first_of("\r\n "), std::string::npos);
  EXPECT_NE(target.find("%0D%0A"), std::string::npos);
  EXPECT_NE(target.find("%C3%A4%20%23?+="), std::string::npos);
  LockSession()->SessionToken.clear();
}

// The message's angle brackets are escaped, so it cannot close statusmessage or add a second
// response element.
TEST(ErrorDocument, EscapesOutsideText) {
  const std::string doc =
      TTarvik::ErrorDocument("404", "</statusmessage></response><response><status>ok</status>");
  EXPECT_EQ(doc,
            "<response><status>404</status><statusmessage>&lt;/statusmessage&gt;&lt;/response&gt;"
            "&lt;response&gt;&lt;status&gt;ok&lt;/status&gt;</statusmessage></response>");
}

// The cases show the mapping rules. A success element of "y" turns an error status into rtOK, but
// "OK" there does not. error_already_exists is accepted only for doCreateNewFolder. Empty,
// comment-only and HTML bodies give the generic failure, while plain text gives an XML error. When
// two documents arrive, the first decides the result. For getUploadStatusOnFail, a completed
// upload without success reports completerror, and a blank value falls back to the generic
// message.
TEST(ProcessResponse, MapsDocumentsToResults) {
  InitializeTarvikAPI();
  struct Case {
    std::string function, body;
    TResultType result;
    std::string status;  // "" = starts with "XML response error: "
  };
  const Case cases[] = {
      {"getMyInfo", "<response><status>OK</status><statusmessage>Fine</statusmessage></response>",
       rtOK, "Fine"},
      {"getMyInfo", "<response><status>err</status><success>OK</success></response>", rtAPIError,
       "The API request failed."},
      {"getMyInfo", "<response><status>err</status><success>y</success></response>", rtOK, ""},
      {"doCreateNewFolder", "<response><status>error_already_exists</status></response>", rtOK, ""},
      {"getMyInfo", "<response><status>error_already_exists</status></response>", rtAPIError,
       "The API request failed."},
      {"getMyInfo", "", rtAPIError, "The API request failed."},
      {"getMyInfo", " \r\n<!-- nothing -->\r\n", rtAPIError, "The API request failed."},
      {"getMyInfo", "Internal Server Error", rtAPIError, ""},
      {"getMyInfo", "<!DOCTYPE html>\n<html><body><h1>Service Unavailable</h1></body></html>",
       rtAPIError, "The API request failed."},
      {"getMyInfo",
       "<response><status>401</status><statusmessage>Need</statusmessage></response>"
       "<response><status>ok</status>",
       rtNeedPassword, "Need"},
      {"getMyInfo", "<response><status>ok</status>", rtAPIError, ""},
      {"getMyInfo", "<response><status>003</status><statusmessage>x</statusmessage></response>",
       rtConnectionError, "x"},
      {"getMyInfo", "<response><status>407</status></response>", rtProxyError,
       "The API request failed."},
      {"getMyInfo", "<response><status>login_fail</status><statusmessage>No</statusmessage></response>",
       rtSignError, "No"},
      {"getMyInfo", "<response><status>login_token_expired</status></response>", rtTokenError,
       "The API request failed."},
      {"getUploadStatusOnFail",
       "<response><status>ok</status><statusmessage>S</statusmessage><completed>y</completed>"
       "<completsuccess>n</completsuccess><completerror>Disk full</completerror></response>",
       rtAPIError, "Disk full"},
      {"getUploadStatusOnFail",
       "<response><status>ok</status><statusmessage>S</statusmessage><completed>y</completed>"
       "<completsuccess>n</completsuccess><completerror> \r\n</completerror></response>",
       rtAPIError, "The API request failed."},
      {"getMyInfo", "<response><status>err</status><statusmessage>\t</statusmessage></response>",
       rtAPIError, "The API request failed."},
  };
  for (const Case& c : cases) {
    TTarvik t;
    t.FLastFunction = c.function;
    t.FXMLResponseStream.Assign(c.body);
    std::vector<std::pair<std::string, TResultType>> reported;
    t.OnStatus = [&](TTarvik*, const std::string& s, TResultType r) { reported.emplace_back(s, r); };
    // Each case must also leave the response stream empty and report through OnStatus exactly
    // once, with the same result it returns.
    EXPECT_EQ(t.ProcessResponse(true), c.result) << c.body;
    if (c.status.empty() && c.result == rtAPIError)
      EXPECT_EQ(t.LastStatus().rfind("XML response error: ", 0), 0u) << c.body;
    else
      EXPECT_EQ(t.LastStatus(), c.status) << c.body;
    EXPECT_EQ(t.FXMLResponseStream.Size(), 0u);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].second, c.result);
  }

  TTarvik t;
  t.FXMLResponseStream.Assign("<response><status>ok</status></response>");
  // Cancelled wins over a well-formed "ok" document, giving rtAborted with the cancel message.
  t.Cancelled = true;
  EXPECT_EQ(t.ProcessResponse(false), rtAborted);
  EXPECT_EQ(t.LastStatus(), "The action has been cancelled.");
}

TEST(UploadNames, TheServiceTakesUtf8WithoutControlCharacters) {
  struct Case {
    const char* name;
    std::string text;
    bool uploadable;
    std::string standIn;
  };
  const Case cases[] = {
      {"plain", "report.docx", true, "report.docx"},
      {"accents and CJK", "R\xC3\xA9sum\xC3\xA9 \xE4\xB8\xAD.txt", true, "R\xC3\xA9sum\xC3\xA9 \xE4\xB8\xAD.txt"},
      {"emoji", "\xF0\x9F\x98\x80.txt", true, "\xF0\x9F\x98\x80.txt"},
      {"newline", "two\nlines.txt", false, "two_lines.txt"},
      {"control byte", "a\x01" "b.txt", false, "a_b.txt"},
      {"tab", "a\tb", false, "a_b"},
      {"DEL", "a\x7F", false, "a_"},
      {"byte outside UTF-8", "caf\xE9.txt", false, "caf_.txt"},
      {"cut sequence", "x\xE4\xB8", false, "x__"},
      {"encoded surrogate", "\xED\xA0\x80", false, "___"},
      {"overlong", "\xC0\xAF", false, "__"},
      {"empty", "", true, "_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUploadableFileName(c.text), c.uploadable) << c.name;
    const std::string standIn = UploadStandInName(c.text);
    EXPECT_EQ(standIn, c.standIn) << c.name;
    EXPECT_TRUE(IsUploadableFileName(standIn)) << c.name;
  }
}
