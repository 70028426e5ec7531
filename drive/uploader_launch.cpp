/*
 * Starts the upload program from the drive program's folder, waits for its window, and asks it to
 * close. A flag records that a close was asked, and the next start clears it.
 */
#include "drive/uploader_launch.h"

#include "client/qxutils_extras.h"
#include "platform/folders.h"
#include "platform/processes.h"

#include <atomic>
#include <chrono>

namespace {
constexpr const char* kUploaderWindowClass = "TVelmoDriveUploadsForm";
std::atomic<bool> gCloseRequested{false};
}

std::string UploaderPath() { return platform::folders::program_dir() + "/Velmo.Drive.Uploader"; }

bool StartUploader(bool Visible) {
  // Cleared before starting, so a close asked of an earlier instance does not count against the
  // new one.
  gCloseRequested = false;
  std::vector<std::string> argv{UploaderPath()};
  platform::processes::StartOptions options;
  if (!Visible) {
    argv.push_back("/tray");
    options.hidden = true;
  }
  const pid_t pid = platform::processes::start(argv, options);
  if (pid == 0) return false;
  // The wait's outcome is not checked: once a process id came back, the start counts as a success
  // even if no window answered within 10 s.
  platform::processes::wait_for_window(kUploaderWindowClass, std::chrono::seconds(10), pid);
  return true;
}

void CloseUploader() {
  gCloseRequested = true;
  CloseApplication("Velmo.Drive.Uploader.exe", false);
}

bool UploaderCloseRequested() { return gCloseRequested; }
