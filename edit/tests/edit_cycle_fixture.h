// The fixture of the edit cycle against the local test service: the service with alice
// as the stored account, a monitor without tray, registration or running scan timer, and
// a document opener that records what would have opened.
#pragma once

#include "client/tarvik_api_settings.h"
#include "client/tests/service_test_fixture.h"
#include "edit/document_opener.h"
#include "edit/edit_account.h"
#include "edit/edit_files.h"
#include "edit/editmonitor_form.h"
#include "edit/editprogress_form.h"
#include "platform/tests/process_test_support.h"

#include <QPointer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class RecordingOpener : public TDocumentOpener {
 public:
  bool OpenDocument(const std::string& FileName) override {
    opened.push_back(FileName);
    return true;
  }
  bool OpenFolder(const std::string& Folder) override {
    opened.push_back(Folder);
    return true;
  }
  std::vector<std::string> opened;
};

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class EditCycle : public tarvik_test::ServiceTest {
 protected:
  void SetUp() override {
    // Local time is UTC here, so the clock's values and file times compare directly.
    setenv("TZ", "UTC", 1);
    tzset();
    testservice::ServiceOptions options;
    options.base_path = "/tarvik";
    StartService(options);
    ASSERT_FALSE(HasFatalFailure());
    ApplyProgramNameSwitches("Velmo.Edit");
    // The stored account: the configured server.
    LockSession()->TemporaryAuthToken.clear();
    tarvik_test::SaveAccount(svc->address(), "alice", "pw-alice");
    LockSession()->UserInfo = TUserInfo{};

    docs = svc->files().create_folder(alice.id, 0, "Docs");
    file_id = svc->files().create_file(alice.id, docs, "report.txt", "first", "2024-01-02 03:04:05");
    opener = std::make_shared<RecordingOpener>();
    SetDocumentOpener(opener);

    // No saves or watched files left by an earlier test.
    fs::remove(PendingUploadsFile());
    fs::remove(WatchedFilesFile());
    MakeMonitor();
    local = Home() + "/Docs/report.txt";
  }

  // The monitor as the program creates it; the end of the program is counted, not done.
  void MakeMonitor() {
    TEditMonitorOptions o;
    o.StartScanTimer = false;
    o.RegisterHandler = false;
    o.CreateTray = false;
    o.Quit = [this] { ++quits; };
    o.SessionEndGrace = sessionEndGrace;
    monitor = std::make_unique<TEditMonitorForm>(o);
  }

  void TearDown() override {
    monitor.reset();
    SetDocumentOpener(nullptr);
    tarvik_test::ServiceTest::TearDown();
  }

  // The folder of an account's files below the working folder.
  static std::string AccountDir(const std::string& address, const std::string& user) {
    return TempEditFolder() + "/" + AccountFolderName(address, user);
  }
  // Alice's.
  std::string Home() const { return AccountDir(svc->address(), "alice"); }

  std::string Link(const testservice::TestService& s, int64_t id, const std::string& user = {},
                   const std::string& token = {}) {
    std::string link = "velmo:" + s.address() + "/" + std::to_string(id);
    if (!user.empty() || !token.empty()) link += "," + Base64EncodeText(user);
    if (!token.empty()) link += "," + Base64EncodeText(token);
    return link + ".velmo";
  }

  // Waits until every transfer window has finished its step; true when all closed.
  bool TransfersDone() {
    const bool settled = QTest::qWaitFor(
        [&] {
          for (auto* t : monitor->Transfers())
            if (!t->StepDone() || t->Running()) return false;
          return true;
        },
        30000);
    QTest::qWait(20);  // closing windows go with the next turn of the loop
    return settled && monitor->Transfers().empty();
  }

  // The monitor's scan timer fires: the clock moves on by its interval and the timer's
  // tick runs, as when the 5 seconds have passed. The timer must be on.
  void FireScan() {
    ASSERT_TRUE(monitor->tmScan->isActive()) << "the scan timer is off";
    ASSERT_EQ(monitor->tmScan->interval(), 5000);
    clock->Advance(std::chrono::seconds(5));
    ASSERT_TRUE(QMetaObject::invokeMethod(monitor->tmScan, "timeout", Qt::DirectConnection));
  }

  // Snapshots of the document in the order of their names (the time of each save).
  std::vector<std::string> Snapshots() {
    std::vector<std::string> names;
    const fs::path folder = fs::path(local).parent_path();
    const std::string stem = fs::path(local).stem().string() + "_";
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(stem, 0) == 0 && e.path().extension() == fs::path(local).extension()) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> contents;
    for (const auto& n : names) contents.push_back(process_test::read_file((folder / n).string()));
    return contents;
  }

  // A save at the current time of the clock, found by the next scan.
  void Save(const std::string& text) {
    write_file(local, text);
    clock->Advance(std::chrono::seconds(1));
    const time_t when = DateTimeToUnix(clock->Now());
    SetLastWrite(when);
    clock->Advance(std::chrono::seconds(4));
  }
  void SetLastWrite(time_t when) {
    timespec times[2]{};
    times[0].tv_sec = times[1].tv_sec = when;
    ASSERT_EQ(::utimensat(AT_FDCWD, local.c_str(), times, 0), 0);
  }

  std::string Locker() { return svc->files().item(file_id)->locker; }
  size_t Calls(testservice::TestService& s, const std::string& function) {
    return s.log().entries_for(function).size();
  }
  bool Balloon(const std::string& text) {
    for (const auto& c : prompts->calls())
      if (c.kind == platform::ScriptedPrompts::Kind::Balloon && c.text == text) return true;
    return false;
  }
  bool Logged(const std::string& start) {
    for (const auto& line : monitor->LogLines())
      if (line.find(" " + start) != std::string::npos) return true;
    return false;
  }

  int quits = 0;
  std::chrono::milliseconds sessionEndGrace{5000};
  int64_t docs = 0, file_id = 0;
  std::shared_ptr<RecordingOpener> opener;
  std::unique_ptr<TEditMonitorForm> monitor;
  std::string local;
};

}  // namespace
