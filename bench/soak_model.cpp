// soak_model: operations mixed as people mix them, through a mounted Velmo.Drive with its
// upload program, checked against a model of what they did. Workers save, append,
// truncate, safe-save, rename, move, delete, make and remove folders at random (each in a
// folder of its own, so that the model is exact), often one right after the other; the
// drive and the upload program are killed with -9 between operations and the service
// pauses now and then. At rest (no more faults, every upload reported) the service's tree,
// the drive's tree and the model must be equal, byte for byte.
//
//   soak_model [--ops N] [--workers W] [--seed S] [--kill-every SECONDS]
//              [--pause-every SECONDS] [--settle SECONDS] [--dir DIR] [--pace-ms MS]
//
// Prints the seed, what differs, "mismatches K of N" (items of the model, service or
// drive that are not alike) and "lost_edits L" (files whose content the service does not
// hold as saved). Exit code 0 when nothing differs.
#include "drive_programs.h"

#include "client/tarvik_api_settings.h"
#include "testservice/test_service.h"

#include <QCoreApplication>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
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
  int Ops = 10000;
  int Workers = 3;
  unsigned Seed = 1;
  double KillEvery = 6;
  double PauseEvery = 5;
  int Settle = 600;
  int PaceMs = 30;  // the longest pause between two operations of a worker
  std::string Dir;
};

bool ParseArgs(int argc, char** argv, TArgs& A) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--ops" && (v = value())) A.Ops = std::atoi(v);
    else if (a == "--workers" && (v = value())) A.Workers = std::atoi(v);
    else if (a == "--seed" && (v = value())) A.Seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else if (a == "--kill-every" && (v = value())) A.KillEvery = std::atof(v);
    else if (a == "--pause-every" && (v = value())) A.PauseEvery = std::atof(v);
    else if (a == "--settle" && (v = value())) A.Settle = std::atoi(v);
    else if (a == "--pace-ms" && (v = value())) A.PaceMs = std::atoi(v);
    else if (a == "--dir" && (v = value())) A.Dir = v;
    else return false;
  }
  return A.Ops > 0 && A.Workers > 0 && A.Workers <= 16 && A.PaceMs >= 0;
}

// What a tree holds: relative path ("w0/sub/a.txt") -> content, folders with a trailing "/".
using TTree = std::map<std::string, std::string>;

// The model of one worker's folder, and its operations through the drive.
class TWorker {
 public:
  TWorker(int Index, unsigned Seed) : FName("w" + std::to_string(Index)), FRandom(Seed) {
    FFolders.insert("");
  }

  const std::string& Name() const { return FName; }
  std::size_t Failures() const { return FFailures; }

  // One random operation through Dir (a descriptor of the drive's top folder).
  void Step(int Dir, int Op) {
    const unsigned pick = FRandom() % 100;
    const bool haveFiles = !FFiles.empty();
    if (!haveFiles || pick < 22) Save(Dir, NewOrExisting(), Op);
    else if (pick < 34) Append(Dir, Existing(), Op);
    else if (pick < 42) Truncate(Dir, Existing());
    else if (pick < 52) SafeSave(Dir, Existing(), Op);
    else if (pick < 64) Rename(Dir, Existing());
    else if (pick < 74) Move(Dir, Existing());
    else if (pick < 86) Delete(Dir, Existing());
    else if (pick < 92) MakeFolder(Dir);
    else if (pick < 96) RemoveFolder(Dir);
    else SaveThenRenameAndDelete(Dir, Op);
  }

  void AddTo(TTree& Tree) const {
    Tree[FName + "/"] = "";
    for (const auto& folder : FFolders)
      if (!folder.empty()) Tree[FName + "/" + folder + "/"] = "";
    for (const auto& [path, content] : FFiles) Tree[FName + "/" + path] = content;
  }

 private:
  std::string Path(const std::string& Relative) const { return FName + "/" + Relative; }

  std::string Content(int Op) {
    std::string text = FName + " op " + std::to_string(Op) + "\n";
    const std::size_t size = FRandom() % 4 == 0 ? 0 : FRandom() % (48 * 1024);
    text.reserve(text.size() + size);
    for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<char>('a' + (FRandom() % 26)));
    return text;
  }

  std::string RandomFolder() {
    auto it = FFolders.begin();
    std::advance(it, static_cast<long>(FRandom() % FFolders.size()));
    return *it;
  }

  std::string Join(const std::string& Folder, const std::string& Name) const {
    return Folder.empty() ? Name : Folder + "/" + Name;
  }

  std::string FreshName(const std::string& Folder, const char* Stem) {
    for (;;) {
      const std::string name = Stem + std::to_string(FRandom() % 100000) + ".txt";
      const std::string path = Join(Folder, name);
      if (!FFiles.count(path) && !FFolders.count(path)) return path;
    }
  }

  std::string Existing() {
    auto it = FFiles.begin();
    std::advance(it, static_cast<long>(FRandom() % FFiles.size()));
    return it->first;
  }

  std::string NewOrExisting() {
    if (!FFiles.empty() && FRandom() % 2 == 0) return Existing();
    return FreshName(RandomFolder(), "f");
  }

  static bool WriteWhole(int Dir, const std::string& Path, const std::string& Content, int Flags) {
    const int fd = ::openat(Dir, Path.c_str(), Flags | O_WRONLY | O_CLOEXEC, 0644);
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

  bool Exists(int Dir, const std::string& Relative) {
    struct stat st {};
    return ::fstatat(Dir, Path(Relative).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  // A failed call the model cannot take as "nothing happened" (a write cut short) is
  // counted; the next save of the file sets the model straight.
  void Failed(const char* What, const std::string& Relative) {
    const int error = errno;
    ++FFailures;
    std::fprintf(stderr, "soak_model: %s %s %s failed: %s\n", bench::WallClockText().c_str(), What,
                 Path(Relative).c_str(), std::strerror(error));
  }

  void Save(int Dir, const std::string& Relative, int Op) {
    const std::string content = Content(Op);
    if (WriteWhole(Dir, Path(Relative), content, O_CREAT | O_TRUNC))
      FFiles[Relative] = content;
    else
      Unsure(Dir, Relative, "save");
  }

  void Append(int Dir, const std::string& Relative, int Op) {
    const std::string more = "appended by op " + std::to_string(Op) + "\n";
    if (WriteWhole(Dir, Path(Relative), more, O_APPEND))
      FFiles[Relative] += more;
    else
      Unsure(Dir, Relative, "append");
  }

  void Truncate(int Dir, const std::string& Relative) {
    const std::size_t length = FFiles[Relative].size();
    const std::size_t size = length == 0 ? 0 : FRandom() % length;
    const int fd = ::openat(Dir, Path(Relative).c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (ok)
      FFiles[Relative].resize(size);
    else
      Unsure(Dir, Relative, "truncate");
  }

  // As editors save: the new content in a temporary file beside it, renamed over it.
  void SafeSave(int Dir, const std::string& Relative, int Op) {
    const auto slash = Relative.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : Relative.substr(0, slash);
    const std::string temp = Join(folder, ".goutputstream-" + std::to_string(Op));
    const std::string content = Content(Op);
    if (!WriteWhole(Dir, Path(temp), content, O_CREAT | O_TRUNC)) {
      Failed("safe-save", temp);
      ::unlinkat(Dir, Path(temp).c_str(), 0);
      return;
    }
    if (::renameat(Dir, Path(temp).c_str(), Dir, Path(Relative).c_str()) == 0) {
      FFiles[Relative] = content;
    } else {
      Failed("safe-save rename", Relative);
      ::unlinkat(Dir, Path(temp).c_str(), 0);
    }
  }

  void Rename(int Dir, const std::string& Relative) {
    const auto slash = Relative.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : Relative.substr(0, slash);
    RenameTo(Dir, Relative, FreshName(folder, "r"));
  }

  void Move(int Dir, const std::string& Relative) {
    const std::string target = Join(RandomFolder(), Relative.substr(Relative.find_last_of('/') + 1));
    if (FFiles.count(target) || FFolders.count(target)) return;
    RenameTo(Dir, Relative, target);
  }

  void RenameTo(int Dir, const std::string& From, const std::string& To) {
    if (From == To) return;
    const int rc = ::renameat(Dir, Path(From).c_str(), Dir, Path(To).c_str());
    // A failed rename either happened or not: the drive tells which.
    if (rc == 0 || (!Exists(Dir, From) && Exists(Dir, To))) {
      if (rc != 0) Failed("rename (done)", From);
      FFiles[To] = std::move(FFiles[From]);
      FFiles.erase(From);
    } else {
      Failed("rename", From);
    }
  }

  void Delete(int Dir, const std::string& Relative) {
    const int rc = ::unlinkat(Dir, Path(Relative).c_str(), 0);
    if (rc == 0 || !Exists(Dir, Relative)) {
      if (rc != 0) Failed("delete (done)", Relative);
      FFiles.erase(Relative);
    } else {
      Failed("delete", Relative);
    }
  }

  void MakeFolder(int Dir) {
    const std::string parent = RandomFolder();
    if (std::count(parent.begin(), parent.end(), '/') >= 1) return;  // two levels at most
    const std::string path = Join(parent, "d" + std::to_string(FRandom() % 1000));
    if (FFolders.count(path) || FFiles.count(path)) return;
    const int rc = ::mkdirat(Dir, Path(path).c_str(), 0755);
    if (rc == 0 || Exists(Dir, path)) {
      if (rc != 0) Failed("mkdir (done)", path);
      FFolders.insert(path);
    } else {
      Failed("mkdir", path);
    }
  }

  void RemoveFolder(int Dir) {
    for (const auto& folder : FFolders) {
      if (folder.empty()) continue;
      const bool empty = std::none_of(FFiles.begin(), FFiles.end(),
                                      [&](const auto& F) { return F.first.rfind(folder + "/", 0) == 0; }) &&
                         std::none_of(FFolders.begin(), FFolders.end(),
                                      [&](const auto& D) { return D.rfind(folder + "/", 0) == 0; });
      if (!empty) continue;
      const int rc = ::unlinkat(Dir, Path(folder).c_str(), AT_REMOVEDIR);
      if (rc == 0 || !Exists(Dir, folder)) {
        if (rc != 0) Failed("rmdir (done)", folder);
        FFolders.erase(folder);
      } else {
        Failed("rmdir", folder);
      }
      return;
    }
  }

  // The race users meet: a save at once followed by a rename, and another by a delete.
  void SaveThenRenameAndDelete(int Dir, int Op) {
    if (FFiles.size() < 2) return Save(Dir, NewOrExisting(), Op);
    const std::string renamed = Existing();
    Save(Dir, renamed, Op);
    if (FFiles.count(renamed)) Rename(Dir, renamed);
    const std::string deleted = Existing();
    Save(Dir, deleted, Op);
    if (FFiles.count(deleted)) Delete(Dir, deleted);
  }

  // A write that failed may have left part of its bytes: the model takes what the drive
  // holds, and the next save of the file is checked as usual.
  void Unsure(int Dir, const std::string& Relative, const char* What) {
    Failed(What, Relative);
    const int fd = ::openat(Dir, Path(Relative).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      FFiles.erase(Relative);
      return;
    }
    std::string content;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    FFiles[Relative] = content;
  }

  std::string FName;
  std::mt19937 FRandom;
  std::map<std::string, std::string> FFiles;  // relative path -> content
  std::set<std::string> FFolders;             // relative paths, "" the worker's own
  std::size_t FFailures = 0;
};

}  // namespace

int main(int argc, char** argv) {
  TArgs args;
  if (!ParseArgs(argc, argv, args)) {
    std::cerr << "usage: soak_model [--ops N] [--workers W] [--seed S] [--kill-every SECONDS]"
                 " [--pause-every SECONDS] [--settle SECONDS] [--dir DIR] [--pace-ms MS]\n";
    return 2;
  }
  if (!fs::exists("/dev/fuse")) {
    std::cerr << "soak_model: no /dev/fuse\n";
    return 2;
  }
  std::cout << "seed " << args.Seed << std::endl;
  const std::string root = bench::PrepareRunFolder(args.Dir, "soak-model");
  if (root.empty()) return 2;
  QCoreApplication app(argc, argv);

  const std::string faults = root + "/run/faults";
  testservice::ServiceOptions options;
  options.data_dir = root + "/service";
  testservice::TestService svc(options);
  std::string error;
  if (!svc.start(&error)) {
    std::cerr << "soak_model: the service did not start: " << error << "\n";
    return 2;
  }
  svc.set_fault_file(faults);
  const std::string alice = svc.users().add_user("alice", "pw-alice").id;
  const std::int64_t top = svc.files().create_folder(alice, 0, "Soak");

  InitializeTarvikAPI();
  bench::StoreDriveSettings(svc.address(), "alice", "pw-alice", root + "/drives", "Soak");
  const std::string mount = root + "/drives/S";
  bench::TPrograms run(root + "/programs", mount, VELMO_DRIVE_PROGRAM, VELMO_UPLOADER);
  if (!run.StartDrive()) {
    std::cerr << "soak_model: the drive did not mount\n";
    return 2;
  }

  // Each worker's folder, made through the drive.
  std::vector<std::unique_ptr<TWorker>> workers;
  for (int w = 0; w < args.Workers; ++w) {
    workers.push_back(std::make_unique<TWorker>(w, args.Seed * 131 + static_cast<unsigned>(w)));
    if (::mkdir((mount + "/" + workers.back()->Name()).c_str(), 0755) != 0 && errno != EEXIST) {
      std::cerr << "soak_model: cannot make " << workers.back()->Name() << ": " << std::strerror(errno) << "\n";
      return 2;
    }
  }

  // Kills come between operations (the model must know what each did); the uploads, the
  // hand-overs and the reports they cut are in flight all the same.
  std::shared_mutex between;  // workers hold it shared during an operation, the killer alone
  // Set while the killer waits: the workers let it in (a reader-preferring lock would
  // otherwise starve it for as long as they run).
  std::atomic<bool> killerWaits{false};
  std::atomic<int> nextOp{0};
  std::atomic<int> running{args.Workers};
  std::vector<std::thread> threads;
  for (auto& worker : workers) {
    threads.emplace_back([&, w = worker.get()] {
      std::mt19937 pace(args.Seed ^ static_cast<unsigned>(std::hash<std::string>()(w->Name())));
      int dir = -1;
      for (int op; (op = nextOp++) < args.Ops;) {
        while (killerWaits) std::this_thread::sleep_for(5ms);
        {
          std::shared_lock hold(between);
          // A drive that was killed leaves the descriptor dead: take the new one's.
          if (dir >= 0 && !bench::IsLiveDrive(dir)) {
            ::close(dir);
            dir = -1;
          }
          while ((dir = dir >= 0 ? dir : bench::OpenMountedDrive(mount)) < 0) std::this_thread::sleep_for(50ms);
          w->Step(dir, op);
        }
        if (args.PaceMs > 0 && pace() % 3 == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(pace() % static_cast<unsigned>(args.PaceMs + 1)));
      }
      if (dir >= 0) ::close(dir);
      --running;
    });
  }

  std::mt19937 random(args.Seed * 7 + 1);
  auto due = [&](double Every) {
    const double seconds = Every * (0.5 + (random() % 1000) / 1000.0);
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  };
  int driveKills = 0, uploaderKills = 0, pauses = 0;
  auto nextKill = due(args.KillEvery), nextPause = due(args.PauseEvery);
  std::optional<std::chrono::steady_clock::time_point> pauseEnd;
  while (running > 0) {
    std::this_thread::sleep_for(20ms);
    const auto now = std::chrono::steady_clock::now();
    if (pauseEnd && now >= *pauseEnd) {
      bench::WriteFileAtomically(faults, "# answering\n");
      pauseEnd.reset();
      nextPause = due(args.PauseEvery);
    } else if (!pauseEnd && args.PauseEvery > 0 && now >= nextPause) {
      bench::WriteFileAtomically(faults, "pause\n");
      pauseEnd = now + std::chrono::milliseconds(200 + random() % 1300);
      ++pauses;
    }
    if (args.KillEvery <= 0 || now < nextKill) continue;
    // The workers finish their operations first, which need the service to answer.
    if (pauseEnd) {
      bench::WriteFileAtomically(faults, "# answering\n");
      pauseEnd.reset();
      nextPause = due(args.PauseEvery);
    }
    killerWaits = true;
    std::unique_lock alone(between);
    killerWaits = false;
    const unsigned which = random() % 3;  // 0 drive, 1 upload program, 2 both
    if (which != 0) {
      run.KillUploader();
      ++uploaderKills;
    }
    if (which != 1) {
      run.KillDrive();
      ++driveKills;
      while (!run.StartDrive()) std::this_thread::sleep_for(500ms);
    }
    nextKill = due(args.KillEvery);
  }
  for (auto& t : threads) t.join();

  // At rest: no faults; the upload program is there for the saved queue.
  bench::WriteFileAtomically(faults, "# settled\n");
  if (run.Uploaders().empty()) run.StartUploader();
  TTree model;
  for (const auto& worker : workers) worker->AddTo(model);

  std::function<void(std::int64_t, const std::string&, TTree&)> walkService = [&](std::int64_t Folder,
                                                                                  const std::string& Prefix,
                                                                                  TTree& Tree) {
    for (const auto& item : svc.files().children(alice, Folder).value_or(std::vector<testservice::Item>{})) {
      if (item.folder) {
        Tree[Prefix + item.name + "/"] = "";
        walkService(item.id, Prefix + item.name + "/", Tree);
      } else {
        Tree[Prefix + item.name] = bench::ReadAll(svc.files().content_path(item.id));
      }
    }
  };
  auto serviceTree = [&] {
    TTree tree;
    walkService(top, "", tree);
    return tree;
  };
  auto driveTree = [&] {
    TTree tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(mount, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string relative = it->path().lexically_relative(mount).string();
      if (it->is_directory(ec))
        tree[relative + "/"] = "";
      else
        tree[relative] = bench::ReadAll(it->path());
    }
    return tree;
  };
  auto differences = [&](const TTree& Service, const TTree& Drive) {
    std::set<std::string> names;
    for (const TTree* tree : std::vector<const TTree*>{&model, &Service, &Drive})
      for (const auto& [name, content] : *tree) names.insert(name);
    std::vector<std::string> out;
    for (const auto& name : names) {
      auto in = [&](const TTree& T) { return T.count(name) ? &T.at(name) : nullptr; };
      const std::string* m = in(model);
      const std::string* s = in(Service);
      const std::string* d = in(Drive);
      auto same = [](const std::string* A, const std::string* B) { return A && B ? *A == *B : A == B; };
      if (same(m, s) && same(m, d)) continue;
      auto describe = [](const std::string* C) {
        if (!C) return std::string("(none)");
        return std::to_string(C->size()) + " B \"" + C->substr(0, C->find('\n')) + "\"";
      };
      out.push_back(name + ": model " + describe(m) + ", service " + describe(s) + ", drive " + describe(d));
    }
    return out;
  };

  const auto settleEnd = std::chrono::steady_clock::now() + std::chrono::seconds(args.Settle);
  std::vector<std::string> diff;
  for (;;) {
    diff = differences(serviceTree(), driveTree());
    if (diff.empty() || std::chrono::steady_clock::now() >= settleEnd) break;
    std::this_thread::sleep_for(1s);
  }
  // At rest it must stay so: nothing comes back or goes up late.
  if (diff.empty()) {
    std::this_thread::sleep_for(3s);
    diff = differences(serviceTree(), driveTree());
  }
  const TTree held = serviceTree();
  int lost = 0;
  for (const auto& [name, content] : model)
    if (name.back() != '/' && (!held.count(name) || held.at(name) != content)) ++lost;
  std::size_t failures = 0;
  for (const auto& worker : workers) failures += worker->Failures();
  for (std::size_t i = 0; i < diff.size() && i < 30; ++i) std::cout << "differs " << diff[i] << "\n";
  run.EndAll();

  std::cout << "ops " << args.Ops << " workers " << args.Workers << " drive_kills " << driveKills
            << " uploader_kills " << uploaderKills << " pauses " << pauses << " failed_calls " << failures << "\n";
  std::cout << "mismatches " << diff.size() << " of " << model.size() << "\n";
  std::cout << "lost_edits " << lost << std::endl;
  return diff.empty() && lost == 0 ? 0 : 1;
}
