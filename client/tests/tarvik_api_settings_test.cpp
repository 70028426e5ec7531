// Stored account and proxy settings, the scrambled form, the defaults file's keys, the
// temporary cache list and the version caption, in one process.
#include "client/aes.h"
#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/tarvik_api_settings.h"
#include "client/tests/defaults_file_writer.h"
#include "platform/data_protection.h"
#include "platform/folders.h"
#include "platform/messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
namespace messages = platform::messages;
using tarvik_test::EncryptDefaultsFile;
using tarvik_test::kBuiltInDefaultsPassphrase;

namespace {

// Shorthand for the current user's hive used by all the registry calls here.
constexpr auto HKCU = platform::Registry::CurrentUser;

// Reads the whole file as bytes. A missing file gives an empty string, so HiveBytes still works
// when no journal exists.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything the settings hive holds on disk, journal included.
std::string HiveBytes() {
  // The database and its -wal journal are joined, so a clear-text secret that reached only the
  // journal is still found.
  const std::string db = platform::folders::settings_dir() + "/hkcu.db";
  return FileBytes(db) + FileBytes(db + "-wal");
}

// Records the broadcasts this thread's window hears (own-thread windows hear a broadcast
// before it returns).
struct Listener {
  messages::Window window;
  std::vector<std::pair<unsigned, messages::WParam>> heard;
  Listener() {
    window.on_message([this](unsigned m, messages::WParam w, messages::LParam) { heard.emplace_back(m, w); });
  }
};

// Writes under the test root and replaces any earlier file of that name, so each loop pass
// overwrites the previous case's file.
std::string WriteDefaults(const std::string& name, const std::string& content) {
  const std::string path = std::string(std::getenv("VELMO_TEST_ROOT")) + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace

TEST(Scramble, RoundTripsEveryLengthAndLaysOutTheForm) {
  // The lengths are chosen around the modulo-200 length field: 1, a multibyte string with an
  // emoji, 199, 200 and 453.
  const std::string texts[] = {"a", "pässwörd ✓ 😀", std::string(199, 'x'), std::string(200, 'y'),
                               std::string(450, 'z') + "end"};
  for (const std::string& text : texts) {
    const std::string scrambled = ScrambleText(text);
    EXPECT_EQ(UnscrambleText(scrambled), text);
    // UnprotectText also has to accept the scrambled form.
    EXPECT_EQ(UnprotectText(scrambled), text) << "values written that way still read";
    // Sizes are compared in Qt characters, not bytes, because the layout counts characters.
    const QString form = QString::fromUtf8(scrambled.c_str());
    const QString plain = QString::fromUtf8(text.c_str());
    // The form is four header characters, then three and three extra characters, then one per
    // plain character. For "a" that is 4 + 3 + 3 + 1 = 11.
    ASSERT_EQ(form.size(), 4 + 3 + 3 + plain.size());
    EXPECT_EQ(form[0].unicode(), 32 + 3);
    EXPECT_EQ(form[1].unicode(), 32 + 3);
    // The third header character holds the length modulo 200, offset by 32. For 200 characters it
    // is 32, and for 453 characters it is 32 + 53 = 85.
    EXPECT_EQ(form[2].unicode(), 32 + plain.size() % 200);
    // The fourth header character, less 32, is the key, and it must lie between 1 and 14.
    const int key = form[3].unicode() - 32;
    EXPECT_GE(key, 1);
    EXPECT_LE(key, 14);
    // (A single letter may turn up in the marker by chance.)
    if (text.size() > 3) {
      EXPECT_EQ(scrambled.find(text), std::string::npos);
    }
  }
  // Each input here is malformed, and each must give an empty string rather than garbage.
  for (const std::string bad : {"", "#", "##", "#~#$abc", "~~~~~"})
    EXPECT_EQ(UnscrambleText(bad), "") << bad;
}

TEST(ProtectText, NeverFallsBackToTheReadableForm) {
  // Protection has to be available before the seal below can be checked.
  ASSERT_TRUE(LoadCrypt32());
  const std::string sealed = ProtectText("hunter2");
  ASSERT_FALSE(sealed.empty());
  std::vector<std::uint8_t> bytes;
  // The sealed value must be valid base64.
  EXPECT_TRUE(Base64DecodeBytes(sealed, bytes));
  EXPECT_EQ(UnprotectText(sealed), "hunter2");
  EXPECT_EQ(ProtectText(""), "");

  // The key file became unusable while the program runs (the check above succeeded
  // already): nothing comes back, least of all the clear text.
  const std::string key_file = platform::data_protection::key_file();
  // The key file's content is kept so it can be put back, which lets the final unprotect and later
  // tests see the original key.
  std::string key;
  {
    std::ifstream in(key_file, std::ios::binary);
    key.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::ofstream(key_file, std::ios::binary | std::ios::trunc) << "short";
  // With a five-byte key file, protecting yields an empty string instead of the clear text.
  EXPECT_EQ(ProtectText("hunter2"), "");
  std::ofstream(key_file, std::ios::binary | std::ios::trunc) << key;
  // After the key is restored, the value sealed earlier opens again.
  EXPECT_EQ(UnprotectText(sealed), "hunter2");
}

TEST(SaveLoginInfo, CredentialsRoundTripProtectedAndTellEveryClient) {
  InitializeTarvikAPI();
  Listener listener;
  // The listener's window becomes the application window, and the broadcast's WParam is expected
  // to carry its handle.
  SetApplicationWindow(listener.window.handle());
  {
    // The session token and file password are set so the save can be seen clearing them.
    auto s = LockSession();
    s->SessionToken = "tok";
    s->SessionTokenTime = 5;
    s->SessionFilePassword = "filepw";
  }
  TLoginInfo info;
  info.Address = "files.example.org:8443/api/";
  info.UserName = "ann.user";
  info.Password = "Corr3ct-Horse";
  info.AuthToken = "long-lived-token-123";
  SaveLoginInfo(info);

  TSessionValues v = SessionSnapshot();
  EXPECT_EQ(v.SessionToken, "");
  EXPECT_EQ(v.SessionTokenTime, 0);
  EXPECT_EQ(v.SessionFilePassword, "");
  EXPECT_EQ(v.LoginInfo.Address, "https://files.example.org:8443");
  EXPECT_EQ(v.ServerPort, 8443);
  EXPECT_EQ(RegReadString(HKCU, kTarvikKey, "APIHost"), "https://files.example.org:8443");
  // Each stored credential value exists, and none of them contains any of the three clear texts.
  for (const char* name : {"APIUsername", "APIPassword", "AuthToken"}) {
    const std::string raw = RegReadString(HKCU, kTarvikKey, name);
    EXPECT_FALSE(raw.empty()) << name;
    EXPECT_EQ(raw.find("ann.user"), std::string::npos);
    EXPECT_EQ(raw.find("Corr3ct"), std::string::npos);
    EXPECT_EQ(raw.find("long-lived"), std::string::npos);
  }
  // The raw database bytes are searched as well, so a clear-text secret anywhere in the file is
  // caught, not only in these values.
  const std::string hive = HiveBytes();
  ASSERT_FALSE(hive.empty());
  EXPECT_EQ(hive.find("Corr3ct-Horse"), std::string::npos);
  EXPECT_EQ(hive.find("long-lived-token"), std::string::npos);
  // A full save sends exactly one broadcast, a sign-in.
  ASSERT_EQ(listener.heard.size(), 1u);
  EXPECT_EQ(listener.heard[0].first, TarvikSignInMessage);
  EXPECT_EQ(listener.heard[0].second, listener.window.handle());

  // The in-memory login is emptied so LoadLoginInfo has to read everything back from storage.
  LockSession()->LoginInfo = TLoginInfo{};
  LoadLoginInfo();
  v = SessionSnapshot();
  EXPECT_EQ(v.LoginInfo.UserName, "ann.user");
  EXPECT_EQ(v.LoginInfo.Password, "Corr3ct-Horse");
  EXPECT_EQ(v.LoginInfo.AuthToken, "long-lived-token-123");
  // ServerHost is the stored address without its scheme and port.
  EXPECT_EQ(v.ServerHost, "files.example.org");

  // A user name without a password and no token is no sign-in; no user removes both.
  info.Password.clear();
  // With no password and no token, the save counts as a sign-out and removes the stored token.
  info.AuthToken.clear();
  SaveLoginInfo(info);
  ASSERT_EQ(listener.heard.size(), 2u);
  EXPECT_EQ(listener.heard[1].first, TarvikSignOutMessage);
  EXPECT_FALSE(RegValueExists(HKCU, kTarvikKey, "AuthToken"));
  // With no user name, both the name and the password values are removed, and a second sign-out is
  // sent.
  info.UserName.clear();
  SaveLoginInfo(info);
  EXPECT_FALSE(RegValueExists(HKCU, kTarvikKey, "APIUsername"));
  EXPECT_FALSE(RegValueExists(HKCU, kTarvikKey, "APIPassword"));
  ASSERT_EQ(listener.heard.size(), 3u);
  EXPECT_EQ(listener.heard[2].first, TarvikSignOutMessage);
  // The window is cleared before the listener is destroyed at the end of this test.
  SetApplicationWindow(0);
}

TEST(SaveLoginInfo, TemporaryTokenWritesNothingButEndsTheSession) {
  InitializeTarvikAPI();
  RegWriteString(HKCU, kTarvikKey, "APIHost", "https://kept.example");
  Listener listener;
  {
    auto s = LockSession();
    // While a temporary token is set, the save stores nothing and sends no broadcast. It still
    // ends the session and takes the new host into memory.
    s->TemporaryAuthToken = "one-time";
    s->SessionToken = "tok";
    s->SessionTokenTime = 7;
  }
  TLoginInfo info;
  info.Address = "http://other.example";
  info.UserName = "bob";
  info.Password = "pw";
  SaveLoginInfo(info);
  const TSessionValues v = SessionSnapshot();
  EXPECT_EQ(v.SessionToken, "");
  EXPECT_EQ(v.SessionTokenTime, 0);
  EXPECT_EQ(v.ServerHost, "other.example");
  EXPECT_EQ(RegReadString(HKCU, kTarvikKey, "APIHost"), "https://kept.example");
  EXPECT_FALSE(RegValueExists(HKCU, kTarvikKey, "APIUsername"));
  // The listener is not the application window here, but its window hears broadcasts on this
  // thread, so an empty list means nothing was sent.
  EXPECT_TRUE(listener.heard.empty());
  // The temporary token is cleared so later saves in this process write normally.
  LockSession()->TemporaryAuthToken.clear();
}

TEST(SaveInternetSettings, ProxyRoundTripsProtectedAndIsBroadcast) {
  InitializeTarvikAPI();
  Listener listener;
  TInternetConnection c;
  c.AccessType = atProxy;
  c.Proxy = {"proxy.example", "3128", true, "proxy-user", "Pr0xy-Secret"};
  LockSession()->InternetConnection = c;
  SaveInternetSettings();
  // atProxy is stored as "2", flags as "1" or "0", and the port as text.
  EXPECT_EQ(RegReadString(HKCU, kInternetSettingsKey, "AccessType"), "2");
  EXPECT_EQ(RegReadString(HKCU, kInternetSettingsKey, "ProxyAuth"), "1");
  EXPECT_EQ(RegReadString(HKCU, kInternetSettingsKey, "ProxyPort"), "3128");
  EXPECT_EQ(RegReadString(HKCU, kInternetSettingsKey, "ProxyPassword").find("Pr0xy"), std::string::npos);
  EXPECT_EQ(HiveBytes().find("Pr0xy-Secret"), std::string::npos);
  ASSERT_EQ(listener.heard.size(), 1u);
  // The WParam is 0 here, since this test never sets an application window.
  EXPECT_EQ(listener.heard[0], (std::pair<unsigned, messages::WParam>{TarvikConnectSettings, 0}));

  // The stored values are read back into an emptied connection.
  LockSession()->InternetConnection = TInternetConnection{};
  LoadInternetSettings();
  const TInternetConnection back = SessionSnapshot().InternetConnection;
  EXPECT_EQ(back.AccessType, atProxy);
  EXPECT_EQ(back.Proxy.Host, "proxy.example");
  EXPECT_TRUE(back.Proxy.UseAuth);
  EXPECT_EQ(back.Proxy.Username, "proxy-user");
  EXPECT_EQ(back.Proxy.Password, "Pr0xy-Secret");

  LockSession()->InternetConnection.Proxy.UseAuth = false;
  SaveInternetSettings();
  EXPECT_EQ(RegReadString(HKCU, kInternetSettingsKey, "ProxyAuth"), "0");
}

TEST(ReadDefaultsFile, KeysReplaceTheBuiltInValues) {
  InitializeTarvikAPI();
  // The session is saved so it can be restored at the end, because the cases change shared session
  // values.
  const TSessionValues before = SessionSnapshot();
  struct Case {
    std::string ini;
    bool drive;
    std::string label, wiki;
    bool showDAV, forceSecure;
  };
  // The cases are: every key set; "yes" and "2", which count as off; a lower-case section name in
  // a drive program whose WikiURL equals the built-in one, which gives the drive's help page; and
  // an upper-case HTTPS scheme that gets no prefix.
  const Case cases[] = {
      {"[Default]\nLabel=Northwind Files\nShowVelmoDAV=1\nForceSecure=1\nWikiURL=help.example.org/x\n",
       false, "Northwind Files", "http://help.example.org/x", true, true},
      // A file without the keys: the label of a file, WebDAV off, the built-in help page.
      {"[Default]\nShowVelmoDAV=yes\nForceSecure=2\n", false, "Tarvik Ambrel", kBuiltInWikiURL, false, false},
      {std::string("[default]\nWikiURL=") + kBuiltInWikiURL + "\n", true, "Tarvik Ambrel",
       kBuiltInDriveWikiURL, false, false},
      {"[Default]\nWikiURL=HTTPS://wiki.example\n", true, "Tarvik Ambrel", "HTTPS://wiki.example", false, false},
  };
  for (const Case& c : cases) {
    {
      auto s = LockSession();
      // Each case starts from the same program kind and the built-in help page.
      s->IsDriveProgram = c.drive;
      s->WikiURL = kBuiltInWikiURL;
    }
    const std::string path = WriteDefaults("defaults.ini", EncryptDefaultsFile(c.ini, kBuiltInDefaultsPassphrase));
    ASSERT_TRUE(ReadDefaultsFile(path)) << c.ini;
    const TSessionValues v = SessionSnapshot();
    EXPECT_EQ(v.ProductLabel, c.label) << c.ini;
    EXPECT_EQ(v.WikiURL, c.wiki) << c.ini;
    EXPECT_EQ(v.ShowVelmoDAV, c.showDAV) << c.ini;
    EXPECT_EQ(v.ForceSecure, c.forceSecure) << c.ini;
    // No case sets Endpoint, so the default endpoint must stay as it was.
    EXPECT_EQ(v.DefaultEndpoint, before.DefaultEndpoint) << c.ini;
  }
  auto s = LockSession();
  *s = before;
}

TEST(ReadDefaultsFile, Utf16FileAndTrimmedUpdateKeys) {
  InitializeTarvikAPI();
  const TSessionValues before = SessionSnapshot();
  // The values carry spaces on both sides, which the reader has to trim.
  const std::string base64 =
      EncryptDefaultsFile("[Default]\r\nUpdateURL=  https://up.example/v.txt \r\nUpdateVersion= 2.0 \r\n",
                          kBuiltInDefaultsPassphrase);
  // A UTF-16LE byte order mark is followed by each base64 character with a zero byte after it.
  std::string utf16 = "\xFF\xFE";
  for (char c : base64) utf16 += std::string{c, '\0'};
  ASSERT_TRUE(ReadDefaultsFile(WriteDefaults("utf16.ini", utf16)));
  EXPECT_EQ(SessionSnapshot().UpdateURL, "https://up.example/v.txt");
  EXPECT_EQ(SessionSnapshot().UpdateVersion, "2.0");
  *LockSession() = before;
}

TEST(ReadDefaultsFile, DamagedOrMissingFilesChangeNothing) {
  InitializeTarvikAPI();
  const TSessionValues before = SessionSnapshot();
  const std::string good = EncryptDefaultsFile("[Default]\nLabel=Should not appear\nShowVelmoDAV=0\n",
                                               kBuiltInDefaultsPassphrase);
  // The inputs are: cut by 8 characters, not base64, encrypted with another passphrase, and empty.
  // Each must return false and leave the session unchanged.
  const std::string damaged[] = {
      good.substr(0, good.size() - 8),                            // cut
      "not base64 at all!",                                       // not base64
      EncryptDefaultsFile("[Default]\nLabel=X\n", "another pass"),  // another key
      "",
  };
  for (const std::string& content : damaged) {
    EXPECT_FALSE(ReadDefaultsFile(WriteDefaults("damaged.ini", content)));
    const TSessionValues v = SessionSnapshot();
    EXPECT_EQ(v.ProductLabel, before.ProductLabel);
    EXPECT_EQ(v.ShowVelmoDAV, before.ShowVelmoDAV);
  }
  // A missing path and a folder both fail.
  EXPECT_FALSE(ReadDefaultsFile(std::string(std::getenv("VELMO_TEST_ROOT")) + "/missing.ini"));
  EXPECT_FALSE(ReadDefaultsFile(std::getenv("VELMO_TEST_ROOT")));  // a folder
}

class CacheList : public ::testing::Test {
 protected:
  // The list file is deleted so each test starts without one.
  void SetUp() override {
    InitializeTarvikAPI();
    path_ = SessionSnapshot().CacheListFileName;
    fs::remove(path_);
  }
  std::string path_;
};

TEST_F(CacheList, KeepsTheNewestThousandOnce) {
  ASSERT_EQ(path_, platform::folders::temp_dir() + "/Velmo.Cache.tmp");
  // 1001 entries are saved, f0 to f1000. The newest comes first and the limit of 1000 drops f0.
  for (int i = 0; i <= 1000; ++i) SaveCacheEntry("/home/u/f" + std::to_string(i) + ".txt", std::to_string(i));
  auto list = ReadCacheList();
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_EQ(list.front().first, "/home/u/f1000.txt");
  EXPECT_EQ(list.back().first, "/home/u/f1.txt");  // the first one was pushed out
  EXPECT_EQ(FindCacheEntry("/home/u/f0.txt"), "");

  // Saving an existing path moves it to the front with its new value. The count stays 1000, with
  // no duplicate, and f1 is still the oldest.
  SaveCacheEntry("/home/u/f500.txt", "77");
  list = ReadCacheList();
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_EQ(list.front(), (std::pair<std::string, std::string>{"/home/u/f500.txt", "77"}));
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& e) { return e.first == "/home/u/f500.txt"; }), 1);
  EXPECT_EQ(list.back().first, "/home/u/f1.txt");

  // The file starts with a UTF-8 byte order mark, then "path=value\r\n" with the newest first.
  // "/home/u/f500.txt" is 16 characters, plus "=77" and CRLF, which makes 21 bytes.
  const std::string bytes = FileBytes(path_);
  EXPECT_EQ(bytes.substr(0, 3 + 21), "\xEF\xBB\xBF/home/u/f500.txt=77\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Neither the group nor others may have any permission on the file.
  EXPECT_EQ(st.st_mode & 077, 0u);
  for (const auto& entry : fs::directory_iterator(fs::path(path_).parent_path()))
    EXPECT_EQ(entry.path().filename().string().find("Velmo.Cache.tmp."), std::string::npos)
        << "temporary file left: " << entry.path();
}

TEST_F(CacheList, PathsWithCaseEqualsOrLineBreaks) {
  // Paths are compared with case, and a repeated path keeps its last value. Only three entries
  // remain, so neither entry with a line break shows up in the list.
  SaveCacheEntry("/d/Report.txt", "1");
  SaveCacheEntry("/d/report.txt", "2");
  SaveCacheEntry("/d/a=b.txt", "3");
  SaveCacheEntry("/d/a=b.txt", "4");
  SaveCacheEntry("/d/evil\n/etc/passwd", "5");
  SaveCacheEntry("/d/x.txt", "6\n/etc/shadow=7");
  const auto list = ReadCacheList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(FindCacheEntry("/d/Report.txt"), "1");
  EXPECT_EQ(FindCacheEntry("/d/report.txt"), "2");
  EXPECT_EQ(FindCacheEntry("/d/a=b.txt"), "4");
}

TEST_F(CacheList, LinkAtTheListIsReplacedNotFollowed) {
  const std::string target = std::string(std::getenv("VELMO_TEST_ROOT")) + "/victim.txt";
  std::ofstream(target) << "precious";
  // A link is placed where the list file goes, pointing at another file.
  fs::create_symlink(target, path_);
  SaveCacheEntry("/d/new.txt", "9");
  EXPECT_EQ(FileBytes(target), "precious");
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(FindCacheEntry("/d/new.txt"), "9");
  EXPECT_EQ(ReadCacheList().size(), 1u);  // the link's target was never read as the list
}

TEST(VersionCaption, CompactDigitsAndLongForm) {
  int major, minor, release, build;
  ASSERT_TRUE(FileVersion(major, minor, release, build));
  char compact[64];
  std::snprintf(compact, sizeof compact, "%02d%02d%02d%02d", major, minor, release, build);
  EXPECT_EQ(VersionCaption(true), compact);
  EXPECT_EQ(VersionCaption(false), "Version " + std::to_string(major) + "." + std::to_string(minor) + "." +
                                       std::to_string(release) + "." + std::to_string(build));
}
