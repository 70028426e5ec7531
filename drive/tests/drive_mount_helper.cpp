// A process that mounts one drive against a service and keeps it mounted: for the tests
// that kill a mounting process, and for bench_listing, which measures a drive in a
// process of its own.
//
//   drive_mount_helper --address URL --user NAME --password PW --root DIR --letter S
//                      [--folder F] [--cache DIR] [--kernel-cache on|off] [--logging on|off]
//                      [--uploader PATH [--start-uploader on]]
//
// With --uploader, files changed on the drive go to the upload program at PATH as the
// drive program hands them over (the account is saved for it in this user's settings),
// and the upload programs this helper started are ended with it (never another run's). Its
// reports come back to a window of the drive program's class, as in the drive program, and
// go to the drive. --start-uploader on starts it right after
// the mount, as the drive program does, instead of at the first hand-over (the bench's
// memory figure counts both programs from the start).
// Signs in with the client's own sign-in, mounts like MountAll, prints "drive <folder>"
// once the mount answers, and unmounts at the end of its standard input, a line "quit",
// SIGTERM or SIGINT (then prints "unmounted"). Exit code 2 when it could not mount.
#include "client/drive_messages.h"
#include "client/tarvik_api.h"
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "drive/drive.h"
#include "drive/drive_mounting.h"
#include "drive/drive_upload_handoff.h"
#include "platform/heap.h"
#include "platform/messages.h"
#include "platform/processes.h"

#include <QCoreApplication>

#include <atomic>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  platform::use_one_heap_arena();  // as the drive program
  QCoreApplication app(argc, argv);
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) {
      std::cerr << "unexpected argument " << argv[i] << "\n";
      return 1;
    }
    args[argv[i] + 2] = argv[i + 1];
  }
  for (const char* required : {"address", "user", "password", "root", "letter"})
    if (args[required].empty()) {
      std::cerr << "--" << required << " is required\n";
      return 1;
    }

  InitializeTarvikAPI();
  {
    auto s = LockSession();
    s->LoginInfo = TLoginInfo{};
    s->LoginInfo.Address = args["address"];
    s->LoginInfo.UserName = args["user"];
    s->LoginInfo.Password = args["password"];
    s->InternetConnection.AccessType = atDirect;
  }
  ParseServerAddress();

  auto options = std::make_shared<TDriveOptions>();
  options->MountRoot = args["root"];
  options->CacheFolder = args["cache"].empty() ? args["root"] + "/.cache" : args["cache"];
  std::filesystem::create_directories(options->CacheFolder);
  options->KernelMetadataCache = args["kernel-cache"] != "off";
  options->LoggingEnabled = args["logging"] == "on";
  options->ShowNotification = [](const std::string& text, TNotifyType) {
    std::cerr << "notification: " << text << "\n";
  };

  const std::string uploader = args["uploader"];
  // The upload programs this helper started (pid and start time): the only ones it ends.
  std::mutex started_lock;
  std::vector<platform::processes::ListedProcess> started;
  auto start_uploader = [uploader, &started_lock, &started](bool) {
    platform::processes::StartOptions start;
    start.hidden = true;
    const pid_t pid = platform::processes::start({uploader, "/tray"}, start);
    if (pid == 0) return false;
    {
      std::lock_guard lock(started_lock);
      started.push_back({pid, platform::processes::start_time(pid)});
    }
    platform::processes::wait_for_window("TVelmoDriveUploadsForm", std::chrono::seconds(10), pid);
    return true;
  };
  std::unique_ptr<TDrive> owned;
  if (uploader.empty()) {
    owned = std::make_unique<TDrive>(args["letter"] + ":", "", args["folder"], options);
  } else {
    RegWriteString(platform::Registry::CurrentUser, kInternetSettingsKey, "AccessType", "0");
    TLoginInfo login;
    login.Address = args["address"];
    login.UserName = args["user"];
    login.Password = args["password"];
    SaveLoginInfo(login, false);
    TUploadHandoff::TOptions handoff;
    handoff.HideUploadWindow = [] { return true; };
    handoff.ShowError = [](const std::string& text) { std::cerr << "error: " << text << "\n"; };
    handoff.StartUploader = start_uploader;
    owned = std::make_unique<TUploadDrive>(args["letter"] + ":", "", args["folder"],
                                           std::make_shared<TUploadHandoff>(std::move(handoff)), options);
  }
  TDrive& drive = *owned;
  TMountFlags flags;
  if (!MountAll({&drive}, flags) || !drive.IsMounted()) {
    std::cerr << "not mounted\n";
    return 2;
  }
  // The upload program's reports: the drive learns the stored items' ids and versions, and
  // its record of each save ends, as in the drive program.
  std::atomic<bool> reports_end{false};
  std::thread reports;
  if (!uploader.empty()) {
    reports = std::thread([&drive, &reports_end] {
      platform::messages::Window window(kDriveSettingsFormClass);
      const unsigned file_message = platform::messages::register_message(kFileMessageName);
      window.on_copy_data([&drive, file_message](const platform::messages::CopyData& data) -> platform::messages::LResult {
        if (data.dw_data != file_message) return 0;
        try {
          DeliverUploadReport(data.bytes, [&drive](const std::string& letter) {
            return letter == drive.DriveLetter() ? &drive : nullptr;
          });
        } catch (const std::exception& e) {
          std::cerr << "a report could not be read: " << e.what() << "\n";
          return 0;
        }
        return 1;
      });
      while (!reports_end) platform::messages::process_thread_messages(std::chrono::milliseconds(100));
    });
  }
  auto end_reports = [&] {
    reports_end = true;
    if (reports.joinable()) reports.join();
  };
  if (!uploader.empty() && args["start-uploader"] == "on" && !start_uploader(false)) {
    std::cerr << "the upload program did not start\n";
    UnmountAll({&drive}, flags);
    end_reports();
    return 2;
  }
  std::cout << "drive " << drive.MountFolder() << std::endl;

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a signal ends the read below
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::string line;
  char c;
  while (!stop_requested) {
    ssize_t n = ::read(0, &c, 1);
    if (n <= 0) break;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line == "quit") break;
    line.clear();
  }
  UnmountAll({&drive}, flags);
  end_reports();
  {
    std::lock_guard lock(started_lock);
    platform::processes::end_listed(started, std::chrono::seconds(5));
  }
  std::cout << "unmounted" << std::endl;
  return 0;
}
