// The control panel's rules without windows: the command line, the update schedule, the
// WebDAV path texts, the free letters, credential targets and the remembered credentials.
#include "client/qxutils.h"
#include "client/tarvik_api.h"
#include "controlpanel/control_panel.h"
#include "controlpanel/program_start.h"
#include "controlpanel/update_schedule.h"
#include "controlpanel/velmodav_utils.h"
#include "platform/generic_credentials.h"
#include "platform/network_drives.h"

#include <gtest/gtest.h>

namespace nd = platform::network_drives;

// "/tray" matches in any letter case, with '/' or '-' in front. "/tab" counts only in lower case
// and only as the first parameter, and the page is the digit after it, or 0 when there is none. A
// word with no leading sign, such as "tray", is ignored.
TEST(ControlPanelCommandLine, TrayAndTab) {
  struct Case {
    std::vector<std::string> params;
    bool tray;
    bool hasTab;
    int page;
  } cases[] = {
      {{}, false, false, 0},
      {{"/tray"}, true, false, 0},
      {{"-TRAY"}, true, false, 0},
      {{"/tab3"}, false, true, 3},
      {{"/tab3", "/tray"}, true, true, 3},
      {{"/TAB1"}, false, false, 0},  // "/tab" in exact letter case only
      {{"/tabx"}, false, true, 0},   // no digit: page 0
      {{"/tab"}, false, true, 0},
      {{"/tray", "/tab2"}, true, false, 0},  // "/tab" counts only as the first parameter
      {{"tray"}, false, false, 0},
  };
  for (const Case& c : cases) {
    const auto line = ParseControlPanelCommandLine(c.params);
    const std::string name = c.params.empty() ? "(none)" : c.params[0];
    EXPECT_EQ(line.Tray, c.tray) << name;
    EXPECT_EQ(line.HasTab, c.hasTab) << name;
    EXPECT_EQ(line.TabPage, c.page) << name;
  }
}

// The injected clock lets the test step time by hand; TDateTime counts days, so 45000.0 is a day
// number and one hour is 1/24.
TEST(ControlPanelUpdateSchedule, AtStartThenAtMostEveryTwelveHours) {
  TDateTime now = 45000.0;
  int checks = 0;
  TUpdateSchedule schedule([&] { ++checks; }, [&] { return now; });
  schedule.CheckNow();
  EXPECT_EQ(checks, 1);
  const double hour = 1.0 / 24;
  for (int tick = 1; tick <= 6; ++tick) {  // the 4-hour timer
    now += 4 * hour;
    schedule.Tick();
  }
  // Ticks at 4, 8 (no), 12 (check), 16, 20 (no), 24 (check).
  EXPECT_EQ(checks, 3);
  // Just short of 12 hours after the last check: nothing.
  now = schedule.LastCheck() + 12 * hour - 2.0 / 86400;
  // The margin is two seconds rather than one because the schedule compares whole seconds.
  schedule.Tick();
  EXPECT_EQ(checks, 3);
  now = schedule.LastCheck() + 12 * hour;
  schedule.Tick();
  EXPECT_EQ(checks, 4);
}

// Surrounding spaces are accepted, but any other character or a value beyond int, such as
// "99999999999", gives the default.
TEST(ControlPanelFields, StrToIntDef) {
  struct Case {
    const char* text;
    int def;
    int want;
  } cases[] = {{"150", 0, 150}, {" 42 ", 0, 42}, {"00", 7, 0},     {"", 3, 3},
               {"x1", 3, 3},    {"1x", 3, 3},    {"-5", 0, -5},    {"99999999999", 1, 1}};
  for (const Case& c : cases) EXPECT_EQ(StrToIntDef(c.text, c.def), c.want) << c.text;
}

TEST(ControlPanelVelmoDAV, NetworkPathOfAnAddress) {
  struct Case {
    const char* endpoint;
    int version;
    const char* want;
  } cases[] = {
      {"https://webdav.tarvik.example/", 9, "\\\\webdav.tarvik.example@SSL\\DavWWWRoot"},
      {"HTTPS://webdav.tarvik.example/", 6, "\\\\webdav.tarvik.example@SSL\\DavWWWRoot"},
      {"https://webdav.tarvik.example/", 5, "\\\\webdav.tarvik.example\\DavWWWRoot"},  // XP
      {"http://webdav.tarvik.example/", 9, "\\\\webdav.tarvik.example\\DavWWWRoot"},
      {"http://127.0.0.1:8080/webdav/", 9, "\\\\127.0.0.1:8080\\webdav\\DavWWWRoot"},
  };
  for (const Case& c : cases) EXPECT_EQ(VelmoDAVNetworkPath(c.endpoint, c.version), c.want) << c.endpoint;
}

TEST(ControlPanelVelmoDAV, NetworkPathAndAddressGoRound) {
  // The two texts go round.
  const std::string endpoint = "http://127.0.0.1:8080/webdav/";
  // Converting the network path back must give the original endpoint, including its trailing
  // slash.
  EXPECT_EQ(nd::url_from_network_path(VelmoDAVNetworkPath(endpoint, 9)).value_or(""), endpoint);
}

TEST(ControlPanelVelmoDAV, FreeLettersFromZDownToD) {
  std::vector<std::string> list{"stale"};
  FillFreeDriveLetters(list, {'Z', 'X', 'E'});
  // The "stale" entry is cleared first.
  ASSERT_EQ(list.size(), 20u);  // D..Z is 23 letters, three used
  EXPECT_EQ(list.front(), "Y:");
  EXPECT_EQ(list[1], "W:");
  EXPECT_EQ(list.back(), "D:");
  for (const std::string& l : list) EXPECT_TRUE(l != "A:" && l != "B:" && l != "C:" && l != "E:");
}

TEST(ControlPanelVelmoDAV, CredentialTargetsAndCounting) {
  // A lower-case "davwwwroot" is removed too, and the remaining backslashes vanish, so host and
  // share run together.
  EXPECT_EQ(CredentialTarget("\\\\webdav.tarvik.example@SSL\\DavWWWRoot"), "webdav.tarvik.example");
  EXPECT_EQ(CredentialTarget("\\\\127.0.0.1:8080\\webdav\\davwwwroot"), "127.0.0.1:8080webdav");
  EXPECT_EQ(CredentialTarget("https://Files.example@ssl"), "Files.example");
  // Matches do not overlap ("aa" in "aaaa" is 2), and an empty pattern counts 0.
  EXPECT_EQ(CountOccurrences(".", "name.tld"), 1);
  EXPECT_EQ(CountOccurrences(".", "a.b.c"), 2);
  EXPECT_EQ(CountOccurrences("", "a.b"), 0);
  EXPECT_EQ(CountOccurrences("aa", "aaaa"), 2);
  EXPECT_EQ(DerivedVelmoDAVEndpoint("tarvik.example"), "https://webdav.tarvik.example");
  EXPECT_EQ(DerivedVelmoDAVEndpoint("localhost"), "https://webdav.localhost");
  EXPECT_EQ(DerivedVelmoDAVEndpoint("files.tarvik.example"), "https://webdav.tarvik.example");
  EXPECT_EQ(DerivedVelmoDAVEndpoint("127.0.0.1"), "");
  EXPECT_EQ(DerivedVelmoDAVEndpoint(""), "");
}

// Reading goes through ReadGenericCredential, so the privilege step is exercised as well.
TEST(ControlPanelVelmoDAV, RememberedCredentialsAreSealed) {
  ASSERT_TRUE(platform::credentials::write_generic("webdav.example", {"alice", "s3cret pass"}));
  std::string user, password;
  ASSERT_TRUE(ReadGenericCredential("webdav.example", user, password));
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(password, "s3cret pass");
  // The hive never holds the password in the clear.
  const std::string stored =
      RegReadString(platform::Registry::CurrentUser, "Software\\Tarvik\\Credentials", "webdav.example");
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  // A changed value does not open.
  std::string broken = stored;
  // Toggling the last character between '0' and '1' always produces a different value.
  broken[broken.size() - 1] = broken.back() == '0' ? '1' : '0';
  RegWriteString(platform::Registry::CurrentUser, "Software\\Tarvik\\Credentials", "webdav.example", broken);
  EXPECT_FALSE(ReadGenericCredential("webdav.example", user, password));
  EXPECT_TRUE(platform::credentials::delete_generic("webdav.example"));
  EXPECT_FALSE(ReadGenericCredential("nothing", user, password));
}

// A remembered drive that is not connected is reconnected with its credential only when
// its target names WebDAV; others are left alone.
class RecordingMapper : public nd::Mapper {
 public:
  // Each mount attempt is recorded as its URL and user name.
  std::vector<std::pair<std::string, std::string>> Mounts;  // url, user
  int mount(const std::string& url, const std::string&, const std::string& user, const std::string&,
            std::stop_token) override {
    Mounts.emplace_back(url, user);
    // A failing mount keeps every drive unavailable, so the restore count stays 0.
    return nd::kErrorBadNetName;  // nothing really mounts here
  }
  int unmount(const std::string&) override { return 0; }
};

// Only W is tried. S's target "fileservershare" lacks "webdav", and V has no stored credential, so
// neither is mounted.
TEST(ControlPanelVelmoDAV, RestoreReconnectsOnlyWebDAVDrivesWithCredentials) {
  auto mapper = std::make_shared<RecordingMapper>();
  nd::set_mapper(mapper);
  ASSERT_TRUE(nd::remember({'W', "\\\\127.0.0.1:9\\webdav\\DavWWWRoot", "alice"}));
  ASSERT_TRUE(nd::remember({'S', "\\\\fileserver\\share", "bob"}));
  ASSERT_TRUE(nd::remember({'V', "\\\\other.example@SSL\\webdav\\DavWWWRoot", "carol"}));  // no credential
  ASSERT_TRUE(platform::credentials::write_generic("127.0.0.1:9webdav", {"alice", "pw"}));
  // The two literals join into "fileservershare", the target CredentialTarget derives for S, so S
  // is skipped for its name and not for a missing credential.
  ASSERT_TRUE(platform::credentials::write_generic("fileserver" "share", {"bob", "pw"}));
  int connected = -1;
  RestoreVelmoDAVDrives(true, false, &connected);
  EXPECT_EQ(connected, 0);
  ASSERT_EQ(mapper->Mounts.size(), 1u);
  // The mapper receives the address rebuilt from the network path, not the path itself.
  EXPECT_EQ(mapper->Mounts[0].first, "http://127.0.0.1:9/webdav/");
  EXPECT_EQ(mapper->Mounts[0].second, "alice");
  std::string remote;
  EXPECT_EQ(nd::get_connection(DriveMountRoot(), 'W', remote), nd::kErrorConnectionUnavail);
  EXPECT_EQ(remote, "\\\\127.0.0.1:9\\webdav\\DavWWWRoot");
  EXPECT_EQ(nd::get_connection(DriveMountRoot(), 'Q', remote), nd::kErrorNotConnected);
  // Resetting the mapper and forgetting the letters keeps later tests free of this state.
  nd::set_mapper(nullptr);
  for (char l : {'W', 'S', 'V'}) nd::forget(l);
}
