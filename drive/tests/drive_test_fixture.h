// Drives mounted for real against the in-process test service: the ServiceTest fixture
// (service, fake clock, alice signed in through the client's own sign-in) plus a mount
// root of the test's own. Every drive a test mounts is unmounted in TearDown, also when
// the test failed, so no test leaves a mount behind.
//
//   class MyTest : public drive_test::DriveServiceTest {};
//   TEST_F(MyTest, Lists) {
//     auto& s = MountDrive("S:");          // signs in and mounts, like MountAll
//     auto names = ListNames(s.MountFolder());
//   }
#pragma once

#include "client/tests/service_test_fixture.h"
#include "drive/drive.h"
#include "drive/drive_mounting.h"
#include "platform/tests/fskit_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

namespace drive_test {

class DriveServiceTest : public tarvik_test::ServiceTest {
 protected:
  void SetUp() override {
    // A test that hangs on its mount is ended by its time-out, not left hanging.
    fskit_test::watch_test_mounts();
    StartService({});
    if (HasFatalFailure()) return;
    static int instance = 0;
    const std::string name = "drives" + std::to_string(++instance);
    mountRoot = tarvik_test::TestDir(name + "/mounts");
    cacheFolder = tarvik_test::TestDir(name + "/cache");
    options = MakeOptions();
  }

  void TearDown() override {
    UnmountAll(DrivePointers(), flags);
    drives.clear();
    ServiceTest::TearDown();
  }

  std::shared_ptr<TDriveOptions> MakeOptions() {
    auto o = std::make_shared<TDriveOptions>();
    o->MountRoot = mountRoot;
    o->CacheFolder = cacheFolder;
    o->FolderRefreshTimeout = 180;
    o->LoggingEnabled = false;
    o->ShowNotification = [this](const std::string& text, TNotifyType kind) {
      std::lock_guard lock(notesLock);
      notes.emplace_back(text, kind);
    };
    return o;
  }

  // Adds a drive and mounts every drive not yet mounted, signing in first (MountAll).
  TDrive& MountDrive(const std::string& letter, const std::string& folder = {}, const std::string& label = {}) {
    drives.push_back(std::make_unique<TDrive>(letter, label, folder, options));
    EXPECT_TRUE(MountAll(DrivePointers(), flags));
    EXPECT_TRUE(drives.back()->IsMounted()) << "mounting " << letter;
    return *drives.back();
  }

  std::vector<TDrive*> DrivePointers() {
    std::vector<TDrive*> out;
    for (auto& d : drives) out.push_back(d.get());
    return out;
  }

  std::vector<std::pair<std::string, TNotifyType>> Notes() {
    std::lock_guard lock(notesLock);
    return notes;
  }

  size_t ListingRequests() { return svc->log().entries_for("getFolderContents").size(); }

  // The names in a folder through opendir/readdir, sorted, without "." and "..".
  static std::vector<std::string> ListNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

  // A command's standard output (the command is ours, with quoted paths).
  static std::string Run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
  }

  static std::string Xattr(const std::string& path, const char* name) {
    char value[256];
    ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? std::string("<errno ") + std::to_string(errno) + ">" : std::string(value, static_cast<size_t>(n));
  }

  std::string mountRoot;
  std::string cacheFolder;
  std::shared_ptr<TDriveOptions> options;
  TMountFlags flags;
  std::vector<std::unique_ptr<TDrive>> drives;
  std::mutex notesLock;  // guards notes
  std::vector<std::pair<std::string, TNotifyType>> notes;
};

}  // namespace drive_test
