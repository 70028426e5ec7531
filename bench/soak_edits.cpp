// soak_edits: saves many versions of a set of files through a mounted Velmo.Drive while
// the drive and its upload program are killed with -9 at random and restarted, and the
// service fails a share of its requests; at the end every file's last saved content must
// be on the service.
//
//   soak_edits [--saves N] [--kill-every SECONDS] [--fault-rate P] [--files F]
//              [--dir DIR] [--seed S] [--settle SECONDS] [--pace-ms MS]
//
// Prints "lost_edits K of N": K files whose last save the service does not hold at the
// end, of N saves. Plain writes and editor-style safe-saves (a temporary file renamed over
// the document) take turns. Exit code 0 when nothing was lost.
#include "drive_programs.h"

#include "client/tarvik_api_settings.h"
#include "testservice/test_service.h"

#include <QCoreApplication>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct TArgs {
  int Saves = 1000;
  double KillEvery = 5;
  double FaultRate = 0.1;
  int Files = 8;
  std::string Dir;
  unsigned Seed = 1;
  int Settle = 600;
  int PaceMs = 100;  // the longest pause between two saves
};

bool ParseArgs(int argc, char** argv, TArgs& A) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--saves" && (v = value())) A.Saves = std::atoi(v);
    else if (a == "--kill-every" && (v = value())) A.KillEvery = std::atof(v);
    else if (a == "--fault-rate" && (v = value())) A.FaultRate = std::atof(v);
    else if (a == "--files" && (v = value())) A.Files = std::atoi(v);
    else if (a == "--dir" && (v = value())) A.Dir = v;
    else if (a == "--seed" && (v = value())) A.Seed = static_cast<unsigned>(std::atoi(v));
    else if (a == "--settle" && (v = value())) A.Settle = std::atoi(v);
    else if (a == "--pace-ms" && (v = value())) A.PaceMs = std::atoi(v);
    else return false;
  }
  return A.Saves > 0 && A.Files > 0 && A.FaultRate >= 0 && A.FaultRate < 1;
}

bool WriteWhole(int Dir, const std::string& Name, const std::string& Content, int Flags) {
  const int fd = ::openat(Dir, Name.c_str(), Flags | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < Content.size()) {
    const ssize_t n = ::write(fd, Content.data() + done, Content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  TArgs args;
  if (!ParseArgs(argc, argv, args)) {
    std::cerr << "usage: soak_edits [--saves N] [--kill-every SECONDS] [--fault-rate P] [--files F] [--dir DIR]"
                 " [--seed S] [--settle SECONDS] [--pace-ms MS]\n";
    return 2;
  }
  if (!fs::exists("/dev/fuse")) {
    std::cerr << "soak_edits: no /dev/fuse\n";
    return 2;
  }
  const std::string root = bench::PrepareRunFolder(args.Dir, "soak-edits");
  if (root.empty()) return 2;
  QCoreApplication app(argc, argv);

  // The service, with its faults set through its control file.
  const std::string faults = root + "/run/faults";
  testservice::ServiceOptions options;
  options.data_dir = root + "/service";
  testservice::TestService svc(options);
  std::string error;
  if (!svc.start(&error)) {
    std::cerr << "soak_edits: the service did not start: " << error << "\n";
    return 2;
  }
  svc.set_fault_file(faults);
  const std::string alice = svc.users().add_user("alice", "pw-alice").id;
  const std::int64_t folder = svc.files().create_folder(alice, 0, "Soak");

  // The account, the drive, the programs.
  InitializeTarvikAPI();
  bench::StoreDriveSettings(svc.address(), "alice", "pw-alice", root + "/drives", "Soak");
  const std::string mount = root + "/drives/S";
  bench::TPrograms run(root + "/programs", mount, VELMO_DRIVE_PROGRAM, VELMO_UPLOADER);
  if (!run.StartDrive()) {
    std::cerr << "soak_edits: the drive did not mount\n";
    return 2;
  }
  {
    std::ostringstream text;
    text << "seed " << args.Seed << "\nfail " << args.FaultRate << " status 500\n";
    bench::WriteFileAtomically(faults, text.str());
  }

  // The writer works through a descriptor of the mounted drive's folder, never through the
  // path (bench::OpenMountedDrive); each save is tried again until its close succeeds (the
  // drive may be away).
  std::vector<std::string> last(static_cast<std::size_t>(args.Files));
  std::atomic<int> saved{0};
  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    std::mt19937 random(args.Seed);
    int drive = -1;
    for (int save = 0; save < args.Saves; ++save) {
      const int file = static_cast<int>(random() % static_cast<unsigned>(args.Files));
      const std::string name = "doc" + std::to_string(file) + ".txt";
      std::string content = name + " save " + std::to_string(save) + "\n";
      content.append(1024 + random() % (48 * 1024), static_cast<char>('a' + save % 26));
      const bool safeSave = save % 2 == 1;
      for (int attempt = 0;; ++attempt) {
        if (drive < 0) drive = bench::OpenMountedDrive(mount);
        bool ok = false;
        if (drive < 0) {
        } else if (safeSave) {
          const std::string temp = ".goutputstream-" + std::to_string(save) + "x" + std::to_string(attempt);
          ok = WriteWhole(drive, temp, content, O_WRONLY | O_CREAT | O_TRUNC) &&
               ::renameat(drive, temp.c_str(), drive, name.c_str()) == 0;
          if (!ok) ::unlinkat(drive, temp.c_str(), 0);
        } else {
          ok = WriteWhole(drive, name, content, O_WRONLY | O_CREAT | O_TRUNC);
        }
        if (ok) break;
        // A drive that went away leaves its descriptor dead: take the new drive's.
        ::close(drive);
        drive = -1;
        std::this_thread::sleep_for(100ms);
      }
      last[static_cast<std::size_t>(file)] = content;
      ++saved;
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % static_cast<unsigned>(args.PaceMs + 1)));
    }
    if (drive >= 0) ::close(drive);
    writerDone = true;
  });

  // The killer.
  std::mt19937 random(args.Seed * 7 + 1);
  int driveKills = 0, uploaderKills = 0;
  auto nextKill = std::chrono::steady_clock::now();
  auto scheduleKill = [&] {
    const double seconds = args.KillEvery * (0.5 + (random() % 1000) / 1000.0);
    nextKill = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  };
  scheduleKill();
  while (!writerDone) {
    std::this_thread::sleep_for(50ms);
    if (args.KillEvery <= 0 || std::chrono::steady_clock::now() < nextKill) continue;
    const unsigned which = random() % 3;  // 0 drive, 1 uploader, 2 both
    if (which != 0) {
      run.KillUploader();
      ++uploaderKills;
    }
    if (which != 1) {
      run.KillDrive();
      ++driveKills;
      while (!run.StartDrive()) std::this_thread::sleep_for(500ms);
    }
    scheduleKill();
  }
  writer.join();

  // Settle: no more faults or kills; a fresh upload program takes its saved queue.
  bench::WriteFileAtomically(faults, "# settled\n");
  run.KillUploader();
  run.StartUploader();
  auto serviceContent = [&] {
    std::map<std::string, std::string> held;
    if (auto items = svc.files().children(alice, folder))
      for (const auto& item : *items)
        if (!item.folder) held[item.name] = bench::ReadAll(svc.files().content_path(item.id));
    return held;
  };
  auto lost = [&] {
    const auto held = serviceContent();
    int count = 0;
    for (int i = 0; i < args.Files; ++i) {
      const auto& want = last[static_cast<std::size_t>(i)];
      if (want.empty()) continue;
      auto it = held.find("doc" + std::to_string(i) + ".txt");
      if (it == held.end() || it->second != want) ++count;
    }
    return count;
  };
  const auto settleEnd = std::chrono::steady_clock::now() + std::chrono::seconds(args.Settle);
  int kept = lost();
  while (kept > 0 && std::chrono::steady_clock::now() < settleEnd) {
    std::this_thread::sleep_for(500ms);
    kept = lost();
  }
  const auto held = serviceContent();
  // What went missing: the save the writer made last, what the service and the cache hold.
  auto firstLine = [](const std::string& Text) { return Text.substr(0, Text.find('\n')); };
  for (int i = 0; i < args.Files; ++i) {
    const std::string name = "doc" + std::to_string(i) + ".txt";
    const auto& want = last[static_cast<std::size_t>(i)];
    auto it = held.find(name);
    if (want.empty() || (it != held.end() && it->second == want)) continue;
    const std::string copy = bench::ReadAll(root + "/home/.local/share/Velmo.Drive.Cache/Soak/" + name);
    std::cout << "lost " << name << ": saved \"" << firstLine(want) << "\" service \""
              << (it == held.end() ? std::string("(none)") : firstLine(it->second)) << "\" cache \""
              << firstLine(copy) << "\"" << (copy == want ? " (whole)" : "") << "\n";
  }
  int extra = 0;
  for (const auto& [name, content] : held)
    if (name.rfind("doc", 0) != 0 || name.find(".txt") != name.size() - 4) ++extra;
  run.EndAll();

  std::cout << "saves " << saved << " files " << args.Files << " drive_kills " << driveKills << " uploader_kills "
            << uploaderKills << " fault_rate " << args.FaultRate << " other_files_on_service " << extra << "\n";
  std::cout << "lost_edits " << kept << " of " << saved << std::endl;
  return kept == 0 ? 0 : 1;
}
