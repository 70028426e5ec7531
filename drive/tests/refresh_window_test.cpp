// The settings window's refresh of shown folders, with a real mount: only folders on
// screen are marked stale (only the one with the asked id when there is one), and their
// next listing comes from the server.
#include "drive/velmodrive_settings_form.h"
#include "drive_test_fixture.h"

#include "drive/drive_settings.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <atomic>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

class RefreshWindow : public drive_test::DriveServiceTest {};

TEST_F(RefreshWindow, OnlyShownFoldersAndOnlyTheAskedOneAreMarkedStale) {
  const std::int64_t docs = svc->files().create_folder(alice.id, 0, "Docs");
  const std::int64_t other = svc->files().create_folder(alice.id, 0, "Other");
  svc->files().create_folder(alice.id, 0, "Hidden");
  auto& s = MountDrive("S:");
  // The listings here are an hour old when the window looks: only the watches count.
  std::atomic<bool> later{false};
  s.FileSystem()->set_listing_clock([&later] {
    return std::chrono::steady_clock::now() + (later ? std::chrono::hours(1) : std::chrono::hours(0));
  });
  for (const char* name : {"Docs", "Other", "Hidden"}) ListNames(s.MountFolder() + "/" + name);
  later = true;
  int watcher = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(::inotify_add_watch(watcher, (s.MountFolder() + "/Docs").c_str(), IN_CREATE), 0);
  ASSERT_GE(::inotify_add_watch(watcher, (s.MountFolder() + "/Other").c_str(), IN_CREATE), 0);
  auto loaded = [&](const char* path) {
    std::lock_guard lock(s.FTreeLock);
    TCloudFilePtr node;
    return s.FindCloudFile(path, node) && node->TimeLoaded != 0;
  };
  ASSERT_TRUE(loaded("\\Docs") && loaded("\\Other") && loaded("\\Hidden"));

  // The window with this test's drive in its list.
  InitializeDriveSettings();
  TVelmoDriveSettingsForm form(false);
  form.OnTerminate = [] {};
  QApplication::processEvents();
  form.UnmountAll();
  form.Drives.clear();
  auto it = std::find_if(drives.begin(), drives.end(), [&](auto& d) { return d.get() == &s; });
  form.Drives.push_back(std::move(*it));
  drives.erase(it);

  form.RefreshExplorerWindow(std::to_string(docs));
  EXPECT_FALSE(loaded("\\Docs")) << "the asked folder, shown";
  EXPECT_TRUE(loaded("\\Other")) << "shown, but another id";
  EXPECT_TRUE(loaded("\\Hidden"));

  svc->files().create_file(alice.id, docs, "uploaded.txt", "u");
  later = false;
  EXPECT_EQ(ListNames(s.MountFolder() + "/Docs"), std::vector<std::string>{"uploaded.txt"})
      << "the next listing comes from the server";
  later = true;

  form.RefreshExplorerWindow({});
  EXPECT_FALSE(loaded("\\Other")) << "every shown folder";
  EXPECT_TRUE(loaded("\\Hidden")) << "not on screen";
  (void)other;
  ::close(watcher);
}

}  // namespace
