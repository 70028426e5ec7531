// soak_model: operations mixed as people mix them, through a mounted Velmo.Drive with its
// upload program, checked against a model of what they did, and timed as users feel them.
// Workers save, append, write at an offset, truncate (shorter and longer), safe-save,
// rename (also onto an existing file and to names just freed), move, delete, make, rename
// and move folders that are not empty, and hold files open while writing; each in a folder
// of its own, so that the model is exact, with names in capitals, with spaces and beyond
// ASCII, files up to --max-size. Another client changes a folder of its own on the service
// meanwhile. The drive and the upload program are killed with -9, between operations and
// in the middle of them; the service pauses now and then and is killed with -9 too. At
// rest (no more faults, every upload reported) the service's tree, the drive's tree and
// the model must be equal, byte for byte; the upload queue must be empty and no cache copy
// may keep its changed mark; and a drive started again with an empty cache shows the same
// tree.
//
//   soak_model [--ops N] [--workers W] [--seed S] [--kill-every SECONDS] [--kill-midway PERCENT]
//              [--pause-every SECONDS] [--service-kill-every SECONDS] [--settle SECONDS]
//              [--dir DIR] [--pace-ms MS] [--max-size BYTES] [--upload-limit KBPS]
//              [--latency-bound SECONDS] [--no-other-client] [--no-restart-check]
//
// Prints the seed, what differs, per kind of call the median, p99 and maximum latency
// ("latency": the calls that began while the service answered and the programs were up,
// each timed until a fault began; "latency_all": every call, whole), "refused_calls R"
// (renames, deletes and folder changes that failed while the service was paused or down,
// or within a second of it),
// "failed_calls F" (calls that failed otherwise, other than those a kill cut),
// "mismatches K of N", "lost_edits L",
// the checks at rest and "latency_bound ok|exceeded|off". A run fails where rename,
// unlink, mkdir or close passes --latency-bound seconds at p99 (0: reported only). Exit
// code: the failed calls (at most 63), plus 64 when the end state or a check at rest
// differs, plus 128 when a latency bound is exceeded.
#include "drive_programs.h"
#include "soak_service.h"

#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "platform/folders.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using soak::TTree;

namespace {

using TClock = std::chrono::steady_clock;

struct TArgs {
  int Ops = 10000;
  int Workers = 3;
  unsigned Seed = 1;
  double KillEvery = 6;
  int KillMidway = 50;  // percent of the kills that do not wait for the operations under way
  double PauseEvery = 5;
  double ServiceKillEvery = 0;
  int Settle = 600;
  int PaceMs = 30;  // the longest pause between two operations of a worker
  std::size_t MaxSize = 8 << 20;
  int UploadLimit = 0;  // KB/s, 0 for none
  double LatencyBound = 2;
  bool OtherClient = true;
  bool RestartCheck = true;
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
    else if (a == "--kill-midway" && (v = value())) A.KillMidway = std::atoi(v);
    else if (a == "--pause-every" && (v = value())) A.PauseEvery = std::atof(v);
    else if (a == "--service-kill-every" && (v = value())) A.ServiceKillEvery = std::atof(v);
    else if (a == "--settle" && (v = value())) A.Settle = std::atoi(v);
    else if (a == "--pace-ms" && (v = value())) A.PaceMs = std::atoi(v);
    else if (a == "--max-size" && (v = value())) A.MaxSize = std::strtoull(v, nullptr, 10);
    else if (a == "--upload-limit" && (v = value())) A.UploadLimit = std::atoi(v);
    else if (a == "--latency-bound" && (v = value())) A.LatencyBound = std::atof(v);
    else if (a == "--dir" && (v = value())) A.Dir = v;
    else if (a == "--no-other-client") A.OtherClient = false;
    else if (a == "--no-restart-check") A.RestartCheck = false;
    else return false;
  }
  return A.Ops > 0 && A.Workers > 0 && A.Workers <= 16 && A.PaceMs >= 0 && A.MaxSize >= 64 &&
         A.KillMidway >= 0 && A.KillMidway <= 100 && A.UploadLimit >= 0 && A.LatencyBound >= 0;
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now().time_since_epoch()).count();
}

// When faults run, for the timing of calls. A call that began while the service answered
// and the programs were up (no fault under way, the last one ended a second or more
// before) is timed "quiet" up to where the first fault began, if one began while it ran:
// that much of its wait users meet on any day. A call that began during a fault is not.
class TFaultTimes {
 public:
  struct TMark {
    bool Quiet;
    std::int64_t At;
  };
  void Begin() {
    std::lock_guard lock(FLock);
    if (FActive++ == 0) FBegins.push_back(NowNs());
  }
  void End() {
    std::lock_guard lock(FLock);
    if (--FActive == 0) FLastEnd = NowNs();
  }
  TMark Mark() const {
    std::lock_guard lock(FLock);
    const std::int64_t now = NowNs();
    return {FActive == 0 && now - FLastEnd >= 1'000'000'000, now};
  }
  // The quiet part of a call from Start until now in milliseconds, or nothing.
  std::optional<double> QuietPart(const TMark& Start) const {
    if (!Start.Quiet) return std::nullopt;
    std::lock_guard lock(FLock);
    std::int64_t end = NowNs();
    auto after = std::upper_bound(FBegins.begin(), FBegins.end(), Start.At);
    if (after != FBegins.end()) end = *after;
    return static_cast<double>(end - Start.At) / 1e6;
  }

 private:
  mutable std::mutex FLock;  // guards all below; a leaf
  int FActive = 0;
  std::int64_t FLastEnd = 0;
  std::vector<std::int64_t> FBegins;  // when each fault began, in order
};

// Kills of the drive or the upload program in the middle of operations: odd while one
// runs, so that an operation can tell whether a kill may have cut it.
class TKillTimes {
 public:
  void Begin() { ++FGeneration; }
  void End() { ++FGeneration; }
  std::uint64_t Mark() const { return FGeneration.load(); }
  bool Cut(std::uint64_t Start) const { return Start % 2 == 1 || Start != FGeneration.load(); }

 private:
  std::atomic<std::uint64_t> FGeneration{0};
};

TFaultTimes gFaults;
TKillTimes gKills;

// Call latencies in milliseconds by kind of call.
struct TLatencies {
  std::map<std::string, std::vector<double>> Quiet, All;
  void Add(const TLatencies& Other) {
    for (const auto& [kind, v] : Other.Quiet) Quiet[kind].insert(Quiet[kind].end(), v.begin(), v.end());
    for (const auto& [kind, v] : Other.All) All[kind].insert(All[kind].end(), v.begin(), v.end());
  }
};

double Percentile(std::vector<double> Values, double P) {
  if (Values.empty()) return 0;
  std::sort(Values.begin(), Values.end());
  const auto at = static_cast<std::size_t>(P * static_cast<double>(Values.size() - 1) + 0.5);
  return Values[std::min(at, Values.size() - 1)];
}

// Name stems: capitals, spaces and letters beyond ASCII. A letter beyond ASCII appears in
// one case only, so that two names are the same name to the drive (which ignores case)
// exactly when they are equal in ASCII lower case.
const char* const kFileStems[] = {"f", "Report ", "Ünïcode ", "日本語-", "MiXed Case "};
const char* const kFolderStems[] = {"d", "Folder ", "Ästhetik ", "Été-"};

std::string Fold(std::string Text) {
  for (char& c : Text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return Text;
}

bool Under(const std::string& Path, const std::string& Folder) {
  return Path.size() > Folder.size() && Path.compare(0, Folder.size(), Folder) == 0 && Path[Folder.size()] == '/';
}

// The model of one worker's folder, and its operations through the drive.
class TWorker {
 public:
  TWorker(int Index, unsigned Seed, const TArgs& Args) : FName("w" + std::to_string(Index)), FRandom(Seed), FArgs(Args) {
    FFolders.insert("");
  }

  const std::string& Name() const { return FName; }
  std::size_t Failures() const { return FFailures; }
  std::size_t Refused() const { return FRefused; }
  std::size_t CutByKills() const { return FCut; }
  const TLatencies& Latencies() const { return FLatencies; }

  // One random operation through Dir (a descriptor of the drive's top folder, renewed
  // through Reopen when a kill left it dead).
  void Step(int& Dir, const std::function<int()>& Reopen, int Op) {
    FTouched.clear();
    FPending.clear();
    FPendingRefusable = 0;
    ResolveLater(Dir);
    const std::uint64_t kills = gKills.Mark();
    const auto faults = gFaults.Mark();
    const auto started = TClock::now();
    const unsigned pick = FRandom() % 100;
    const bool haveFiles = !FFiles.empty();
    if (!haveFiles || pick < 18) Save(Dir, NewOrExisting(), Op);
    else if (pick < 25) Append(Dir, Existing(), Op);
    else if (pick < 29) Truncate(Dir, Existing(), false);
    else if (pick < 33) Truncate(Dir, Existing(), true);
    else if (pick < 39) WriteAt(Dir, Existing(), Op);
    else if (pick < 45) SafeSave(Dir, Existing(), Op);
    else if (pick < 53) Rename(Dir, Existing());
    else if (pick < 57) RenameOnto(Dir);
    else if (pick < 62) Move(Dir, Existing());
    else if (pick < 70) Delete(Dir, Existing());
    else if (pick < 75) MakeFolder(Dir);
    else if (pick < 78) RemoveFolder(Dir);
    else if (pick < 83) RenameFolder(Dir);
    else if (pick < 88) HeldOpen(Dir, NewOrExisting(), Op);
    else if (pick < 92) Browse(Dir);
    else if (pick < 96) Save(Dir, NewOrExisting(), Op);
    else SaveThenRenameAndDelete(Dir, Op);
    if (FPending.empty()) return;
    if (!gKills.Cut(kills)) {
      // While the service is paused or down the drive refuses what needs it (a rename,
      // a delete, a new folder): the model took the call as not done, and the end state
      // checks that it was not.
      const auto quiet = gFaults.QuietPart(faults);
      const bool faulted =
          !quiet || *quiet < std::chrono::duration<double, std::milli>(TClock::now() - started).count();
      if (faulted && FPendingRefusable == FPending.size()) {
        FRefused += FPending.size();
        return;
      }
      FFailures += FPending.size();
      for (const auto& line : FPending) std::fprintf(stderr, "soak_model: %s\n", line.c_str());
      return;
    }
    // A kill cut the operation: what it left is what the drive shows once it is back.
    FCut += FPending.size();
    for (int attempt = 0; attempt < 300; ++attempt) {
      const std::uint64_t again = gKills.Mark();
      while (!bench::IsLiveDrive(Dir)) {
        if (Dir >= 0) ::close(Dir);
        Dir = Reopen();
      }
      if (Resolve(Dir) && !gKills.Cut(again)) return;
      std::this_thread::sleep_for(200ms);
    }
    ++FFailures;
    std::fprintf(stderr, "soak_model: %s %s: the drive does not show what a cut operation left\n",
                 bench::WallClockText().c_str(), FName.c_str());
  }

  void AddTo(TTree& Tree) const {
    Tree[FName + "/"] = "";
    for (const auto& folder : FFolders)
      if (!folder.empty()) Tree[FName + "/" + folder + "/"] = "";
    for (const auto& [path, content] : FFiles) Tree[FName + "/" + path] = content;
  }

 private:
  std::string Path(const std::string& Relative) const { return FName + "/" + Relative; }

  // Times one call of Kind (its result <0 a failure).
  template <class F>
  auto Timed(const char* Kind, F&& Call) {
    const auto mark = gFaults.Mark();
    const auto start = TClock::now();
    auto result = Call();
    const double ms = std::chrono::duration<double, std::milli>(TClock::now() - start).count();
    FLatencies.All[Kind].push_back(ms);
    const auto quiet = gFaults.QuietPart(mark);
    if (quiet) FLatencies.Quiet[Kind].push_back(std::min(ms, *quiet));
    // A long wait is named with its time, to be found in the programs' logs.
    if (ms >= 1000)
      std::fprintf(stderr, "soak_model: %s %s: a %s took %.0f ms (%s)\n", bench::WallClockText().c_str(),
                   FName.c_str(), Kind, ms, quiet ? "quiet" : "begun during a fault");
    return result;
  }

  std::string Content(int Op) {
    std::string text = FName + " op " + std::to_string(Op) + "\n";
    const unsigned kind = FRandom() % 100;
    std::size_t size = 0;
    if (kind < 20) size = 0;
    else if (kind < 90) size = FRandom() % (48 * 1024);
    else if (kind < 98) size = FRandom() % std::min<std::size_t>(FArgs.MaxSize, 1 << 20);
    else size = FRandom() % FArgs.MaxSize;
    text.reserve(text.size() + size);
    for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<char>('a' + (FRandom() % 26)));
    return text;
  }

  std::string RandomFolder() {
    auto it = FFolders.begin();
    std::advance(it, static_cast<long>(FRandom() % FFolders.size()));
    return *it;
  }

  static std::string Join(const std::string& Folder, const std::string& Name) {
    return Folder.empty() ? Name : Folder + "/" + Name;
  }

  static std::string FolderOf(const std::string& Relative) {
    const auto slash = Relative.find_last_of('/');
    return slash == std::string::npos ? "" : Relative.substr(0, slash);
  }

  static std::string NameOf(const std::string& Relative) { return Relative.substr(Relative.find_last_of('/') + 1); }

  // Whether the drive would take Relative for a name already there (case ignored).
  bool Taken(const std::string& Relative) const {
    const std::string folded = Fold(Relative);
    for (const auto& [path, content] : FFiles)
      if (Fold(path) == folded) return true;
    for (const auto& path : FFolders)
      if (Fold(path) == folded) return true;
    return false;
  }

  // A name free in Folder: now and then one that was deleted or renamed away lately.
  std::string FreshName(const std::string& Folder, bool ForFolder) {
    if (!FFreed.empty() && FRandom() % 4 == 0) {
      const std::string name = FFreed[FRandom() % FFreed.size()];
      const std::string path = Join(Folder, name);
      if (!Taken(path) && (ForFolder == (name.find('.') == std::string::npos))) return path;
    }
    for (;;) {
      const std::string name =
          ForFolder ? kFolderStems[FRandom() % std::size(kFolderStems)] + std::to_string(FRandom() % 1000)
                    : kFileStems[FRandom() % std::size(kFileStems)] + std::to_string(FRandom() % 100000) + ".txt";
      const std::string path = Join(Folder, name);
      if (!Taken(path)) return path;
    }
  }

  void Freed(const std::string& Relative) {
    FFreed.push_back(NameOf(Relative));
    if (FFreed.size() > 32) FFreed.erase(FFreed.begin());
  }

  std::string Existing() {
    auto it = FFiles.begin();
    std::advance(it, static_cast<long>(FRandom() % FFiles.size()));
    return it->first;
  }

  std::string NewOrExisting() {
    if (!FFiles.empty() && FRandom() % 2 == 0) return Existing();
    return FreshName(RandomFolder(), false);
  }

  bool WriteAll(int Fd, const std::string& Content, std::size_t From, std::size_t To) {
    while (From < To) {
      const ssize_t n = Timed("write", [&] { return ::write(Fd, Content.data() + From, To - From); });
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      From += static_cast<std::size_t>(n);
    }
    return true;
  }

  int Open(int Dir, const std::string& Relative, int Flags) {
    return Timed("open", [&] { return ::openat(Dir, Path(Relative).c_str(), Flags | O_CLOEXEC, 0644); });
  }

  bool Close(int Fd) { return Timed("close", [&] { return ::close(Fd); }) == 0; }

  bool WriteWhole(int Dir, const std::string& Relative, const std::string& Content, int Flags) {
    const int fd = Open(Dir, Relative, Flags | O_WRONLY);
    if (fd < 0) return false;
    const bool ok = WriteAll(fd, Content, 0, Content.size());
    return Close(fd) && ok;
  }

  bool Exists(int Dir, const std::string& Relative) {
    struct stat st {};
    if (::fstatat(Dir, Path(Relative).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    // The drive cannot tell (the server silent): the model asks again later.
    if (errno != ENOENT) FLater.insert(Relative);
    return false;
  }

 public:
  // Files whose state the drive could not tell when a call failed, taken as the drive
  // shows them once it can.
  void ResolveLater(int Dir) {
    for (auto it = FLater.begin(); it != FLater.end();) {
      std::string content;
      if (ReadFile(Dir, *it, content)) {
        FFolders.erase(*it);
        FFiles[*it] = content;
      } else if (errno == ENOENT || errno == EISDIR) {
        FFiles.erase(*it);
      } else {
        ++it;
        continue;
      }
      it = FLater.erase(it);
    }
  }

 private:

  // A failed call: counted at the end of the operation, unless a kill cut it.
  void Failed(const char* What, const std::string& Relative) {
    const int error = errno;
    // What the drive refuses while the service does not answer.
    static const std::set<std::string> kNeedsTheService = {"rename", "delete", "mkdir", "rmdir", "rename folder"};
    if (kNeedsTheService.count(What)) ++FPendingRefusable;
    FPending.push_back(bench::WallClockText() + " " + What + " " + Path(Relative) + " failed: " + std::strerror(error));
  }

  enum TTouch { tFile, tFolder, tTemporary };
  void Touch(const std::string& Relative, TTouch Kind = tFile) { FTouched.emplace_back(Relative, Kind); }
  void TouchFolder(const std::string& Relative) { Touch(Relative, tFolder); }

  void Save(int Dir, const std::string& Relative, int Op) {
    Touch(Relative);
    const std::string content = Content(Op);
    if (WriteWhole(Dir, Relative, content, O_CREAT | O_TRUNC))
      FFiles[Relative] = content;
    else
      Unsure(Dir, Relative, "save");
  }

  void Append(int Dir, const std::string& Relative, int Op) {
    Touch(Relative);
    const std::string more = "appended by op " + std::to_string(Op) + "\n";
    if (WriteWhole(Dir, Relative, more, O_APPEND))
      FFiles[Relative] += more;
    else
      Unsure(Dir, Relative, "append");
  }

  // Shorter, or longer (the new bytes are zeros).
  void Truncate(int Dir, const std::string& Relative, bool Longer) {
    Touch(Relative);
    const std::size_t length = FFiles[Relative].size();
    const std::size_t size = Longer ? length + 1 + FRandom() % 65536 : length == 0 ? 0 : FRandom() % length;
    const int fd = Open(Dir, Relative, O_WRONLY);
    bool ok = fd >= 0 && Timed("truncate", [&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) == 0;
    if (fd >= 0 && !Close(fd)) ok = false;
    if (ok)
      FFiles[Relative].resize(size, '\0');
    else
      Unsure(Dir, Relative, Longer ? "extend" : "truncate");
  }

  // Bytes written in place, now and then past the end (a hole of zeros before them).
  void WriteAt(int Dir, const std::string& Relative, int Op) {
    Touch(Relative);
    std::string& content = FFiles[Relative];
    const std::size_t offset = FRandom() % (content.size() + (FRandom() % 4 == 0 ? 8192 : 1));
    const std::string bytes = "[written at " + std::to_string(offset) + " by op " + std::to_string(Op) + "]";
    const int fd = Open(Dir, Relative, O_WRONLY);
    bool ok = fd >= 0;
    for (std::size_t done = 0; ok && done < bytes.size();) {
      const ssize_t n = Timed("write", [&] {
        return ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      });
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
    if (fd >= 0 && !Close(fd)) ok = false;
    if (ok) {
      if (content.size() < offset + bytes.size()) content.resize(offset + bytes.size(), '\0');
      content.replace(offset, bytes.size(), bytes);
    } else {
      Unsure(Dir, Relative, "write at");
    }
  }

  // As editors save: the new content in a temporary file beside it, renamed over it.
  void SafeSave(int Dir, const std::string& Relative, int Op) {
    const std::string temp = Join(FolderOf(Relative), ".goutputstream-" + std::to_string(Op));
    Touch(Relative);
    Touch(temp, tTemporary);
    const std::string content = Content(Op);
    if (!WriteWhole(Dir, temp, content, O_CREAT | O_TRUNC)) {
      Failed("safe-save", temp);
      ::unlinkat(Dir, Path(temp).c_str(), 0);
      return;
    }
    if (Timed("rename", [&] { return ::renameat(Dir, Path(temp).c_str(), Dir, Path(Relative).c_str()); }) == 0) {
      FFiles[Relative] = content;
    } else {
      Failed("safe-save rename", Relative);
      ::unlinkat(Dir, Path(temp).c_str(), 0);
    }
  }

  // Held open while the writer thinks: kills and pauses meet the open file.
  void HeldOpen(int Dir, const std::string& Relative, int Op) {
    Touch(Relative);
    const std::string content = Content(Op);
    const int fd = Open(Dir, Relative, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return Unsure(Dir, Relative, "open to hold");
    bool ok = WriteAll(fd, content, 0, content.size() / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + FRandom() % 400));
    ok = ok && WriteAll(fd, content, content.size() / 2, content.size());
    if (Close(fd) && ok)
      FFiles[Relative] = content;
    else
      Unsure(Dir, Relative, "held save");
  }

  void Rename(int Dir, const std::string& Relative) { RenameTo(Dir, Relative, FreshName(FolderOf(Relative), false)); }

  // Onto another file, which goes.
  void RenameOnto(int Dir) {
    if (FFiles.size() < 2) return;
    const std::string from = Existing();
    const std::string to = Existing();
    if (from != to) RenameTo(Dir, from, to);
  }

  void Move(int Dir, const std::string& Relative) {
    const std::string target = Join(RandomFolder(), NameOf(Relative));
    if (Taken(target)) return;
    RenameTo(Dir, Relative, target);
  }

  void RenameTo(int Dir, const std::string& From, const std::string& To) {
    if (From == To) return;
    Touch(From);
    Touch(To);
    const int rc = Timed("rename", [&] { return ::renameat(Dir, Path(From).c_str(), Dir, Path(To).c_str()); });
    // A failed rename either happened or not: the drive tells which.
    if (rc == 0 || (!Exists(Dir, From) && Exists(Dir, To))) {
      if (rc != 0) Failed("rename (done)", From);
      FFiles[To] = std::move(FFiles[From]);
      FFiles.erase(From);
      Freed(From);
    } else {
      Failed("rename", From);
    }
  }

  void Delete(int Dir, const std::string& Relative) {
    Touch(Relative);
    const int rc = Timed("unlink", [&] { return ::unlinkat(Dir, Path(Relative).c_str(), 0); });
    if (rc == 0 || !Exists(Dir, Relative)) {
      if (rc != 0) Failed("delete (done)", Relative);
      FFiles.erase(Relative);
      Freed(Relative);
    } else {
      Failed("delete", Relative);
    }
  }

  static int Depth(const std::string& Relative) {
    return Relative.empty() ? 0 : 1 + static_cast<int>(std::count(Relative.begin(), Relative.end(), '/'));
  }

  // The depth of the deepest folder at or below Folder, counted from Folder (1 for itself).
  int Height(const std::string& Folder) const {
    int height = 1;
    for (const auto& f : FFolders)
      if (Under(f, Folder)) height = std::max(height, 1 + Depth(f) - Depth(Folder));
    return height;
  }

  void MakeFolder(int Dir) {
    const std::string parent = RandomFolder();
    if (Depth(parent) >= 2) return;  // three levels at most
    const std::string path = FreshName(parent, true);
    TouchFolder(path);
    const int rc = Timed("mkdir", [&] { return ::mkdirat(Dir, Path(path).c_str(), 0755); });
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
      const bool empty = std::none_of(FFiles.begin(), FFiles.end(), [&](const auto& F) { return Under(F.first, folder); }) &&
                         std::none_of(FFolders.begin(), FFolders.end(), [&](const auto& D) { return Under(D, folder); });
      if (!empty) continue;
      const std::string removed = folder;
      TouchFolder(removed);
      const int rc = Timed("rmdir", [&] { return ::unlinkat(Dir, Path(removed).c_str(), AT_REMOVEDIR); });
      if (rc == 0 || !Exists(Dir, removed)) {
        if (rc != 0) Failed("rmdir (done)", removed);
        FFolders.erase(removed);
        Freed(removed);
      } else {
        Failed("rmdir", removed);
      }
      return;
    }
  }

  // A folder, often with files and folders in it, renamed in place or moved into another.
  void RenameFolder(int Dir) {
    if (FFolders.size() < 2) return MakeFolder(Dir);
    std::string from;
    while ((from = RandomFolder()).empty()) {
    }
    std::string parent = FolderOf(from);
    if (FRandom() % 2 == 0) {
      const std::string other = RandomFolder();
      if (other != from && !Under(other, from) && Depth(other) + Height(from) <= 3) parent = other;
    }
    const std::string to = FreshName(parent, true);
    TouchFolder(from);
    TouchFolder(to);
    const int rc = Timed("rename", [&] { return ::renameat(Dir, Path(from).c_str(), Dir, Path(to).c_str()); });
    if (rc == 0 || (!Exists(Dir, from) && Exists(Dir, to))) {
      if (rc != 0) Failed("rename folder (done)", from);
      MoveSubtree(from, to);
      Freed(from);
    } else {
      Failed("rename folder", from);
    }
  }

  void MoveSubtree(const std::string& From, const std::string& To) {
    std::map<std::string, std::string> files;
    for (auto it = FFiles.begin(); it != FFiles.end();) {
      if (Under(it->first, From)) {
        files[To + it->first.substr(From.size())] = std::move(it->second);
        it = FFiles.erase(it);
      } else {
        ++it;
      }
    }
    FFiles.merge(files);
    std::set<std::string> folders;
    for (auto it = FFolders.begin(); it != FFolders.end();) {
      if (*it == From || Under(*it, From)) {
        folders.insert(To + it->substr(From.size()));
        it = FFolders.erase(it);
      } else {
        ++it;
      }
    }
    FFolders.merge(folders);
  }

  // Reads a file of the other client's folder, as a user looks at what a colleague did:
  // the drive's answer is not checked (it may not know the change yet), only that reading
  // does not fail.
  void Browse(int Dir) {
    const int fd = Timed("open", [&] { return ::openat(Dir, "x", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return;
    std::vector<std::string> names;
    if (DIR* d = ::fdopendir(fd)) {
      while (dirent* e = ::readdir(d))
        if (e->d_type == DT_REG) names.emplace_back(e->d_name);
      ::closedir(d);
    } else {
      ::close(fd);
    }
    if (names.empty()) return;
    const std::string name = "x/" + names[FRandom() % names.size()];
    const int file = ::openat(Dir, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return;  // gone meanwhile
    char buffer[65536];
    while (Timed("read", [&] { return ::read(file, buffer, sizeof buffer); }) > 0) {
    }
    ::close(file);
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
    std::string content;
    if (ReadFile(Dir, Relative, content))
      FFiles[Relative] = content;
    else if (errno == ENOENT)
      FFiles.erase(Relative);
    else
      FLater.insert(Relative);
  }

  static bool ReadFileAt(int Dir, const std::string& Path, std::string& Content) {
    const int fd = ::openat(Dir, Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    Content.clear();
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) Content.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return n == 0;
  }

  bool ReadFile(int Dir, const std::string& Relative, std::string& Content) {
    return ReadFileAt(Dir, Path(Relative), Content);
  }

  // The paths the cut operation touched, taken as the drive shows them; false when the
  // drive did not answer.
  bool Resolve(int Dir) {
    for (const auto& [relative, kind] : FTouched) {
      if (kind == tTemporary) {
        // An editor cleans up its temporary copy after a failed save.
        if (::unlinkat(Dir, Path(relative).c_str(), 0) != 0 && errno != ENOENT) return false;
        continue;
      }
      if (kind == tFolder) {
        std::erase_if(FFiles, [&](const auto& F) { return Under(F.first, relative); });
        std::erase_if(FFolders, [&](const auto& D) { return D == relative || Under(D, relative); });
      }
      struct stat st {};
      if (::fstatat(Dir, Path(relative).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return false;
        FFiles.erase(relative);
        FFolders.erase(relative);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        FFiles.erase(relative);
        if (!ReadFolder(Dir, relative)) return false;
      } else {
        std::string content;
        if (!ReadFile(Dir, relative, content)) return false;
        FFolders.erase(relative);
        FFiles[relative] = content;
      }
    }
    return true;
  }

  bool ReadFolder(int Dir, const std::string& Relative) {
    FFolders.insert(Relative);
    const int fd = ::openat(Dir, Path(Relative).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<std::pair<std::string, bool>> entries;
    if (DIR* d = ::fdopendir(fd)) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") entries.emplace_back(name, e->d_type == DT_DIR);
      }
      ::closedir(d);
    } else {
      ::close(fd);
      return false;
    }
    for (const auto& [name, isFolder] : entries) {
      const std::string path = Join(Relative, name);
      if (isFolder) {
        if (!ReadFolder(Dir, path)) return false;
      } else {
        std::string content;
        if (!ReadFile(Dir, path, content)) return false;
        FFiles[path] = content;
      }
    }
    return true;
  }

  std::string FName;
  std::mt19937 FRandom;
  const TArgs& FArgs;
  std::map<std::string, std::string> FFiles;  // relative path -> content
  std::set<std::string> FFolders;             // relative paths, "" the worker's own
  std::vector<std::string> FFreed;            // names deleted or renamed away lately
  std::vector<std::pair<std::string, TTouch>> FTouched;  // of this operation
  std::vector<std::string> FPending;          // failures of this operation
  std::size_t FPendingRefusable = 0;          // of them, calls that need the service
  std::set<std::string> FLater;               // see ResolveLater
  std::size_t FFailures = 0, FCut = 0, FRefused = 0;
  TLatencies FLatencies;
};

// Another client: changes a folder "x" of its own on the service, directly.
class TOtherClient {
 public:
  TOtherClient(soak::TServiceProcess& Service, unsigned Seed) : FService(Service), FRandom(Seed) {}

  // One change; false when the service did not take it (killed meanwhile): then the
  // model is read back from the service once it answers.
  void Step(int Op) {
    if (!FReady && !(FReady = Resync())) return;
    std::vector<std::string> files;
    for (const auto& [path, content] : FTree)
      if (path.back() != '/') files.push_back(path);
    const unsigned pick = FRandom() % 100;
    bool ok = true;
    if (files.empty() || pick < 35) {
      const std::string path = "x/" + std::string(FRandom() % 3 == 0 ? "Notes " : "c") + std::to_string(Op) + ".txt";
      const std::string content = "other op " + std::to_string(Op) + "\n" + std::string(FRandom() % 20000, 'o');
      if ((ok = FService.Put(path, content))) FTree[path] = content;
    } else if (pick < 65) {
      // A new version always has another size: the drive tells versions apart by size and time.
      const std::string path = files[FRandom() % files.size()];
      const std::string content = FTree[path] + "more by other op " + std::to_string(Op) + "\n";
      if ((ok = FService.Put(path, content))) FTree[path] = content;
    } else if (pick < 80) {
      const std::string path = files[FRandom() % files.size()];
      const std::string name = "r" + std::to_string(Op) + ".txt";
      if ((ok = FService.Rename(path, name))) {
        FTree["x/" + name] = std::move(FTree[path]);
        FTree.erase(path);
      }
    } else {
      const std::string path = files[FRandom() % files.size()];
      if ((ok = FService.Delete(path))) FTree.erase(path);
    }
    if (!ok) FReady = false;
  }

  bool Resync() {
    TTree tree;
    if (!FService.Tree(tree, "x/")) return false;
    FTree = std::move(tree);  // its paths begin with "x/"
    FTree.erase("x/");
    return true;
  }

  void AddTo(TTree& Tree) const {
    Tree["x/"] = "";
    for (const auto& [path, content] : FTree) Tree[path] = content;
  }

 private:
  soak::TServiceProcess& FService;
  std::mt19937 FRandom;
  TTree FTree;  // "x/..." -> content
  bool FReady = false;
};

std::string SelfPath() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

// Cache copies that keep their changed mark.
std::vector<std::string> MarkedCopies(const std::string& Folder) {
  std::vector<std::string> marked;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(Folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    char value[8];
    // The drive's mark of a copy whose changes the server has not confirmed.
    if (it->is_regular_file(ec) && ::lgetxattr(it->path().c_str(), "user.velmo.changed", value, sizeof value) >= 0)
      marked.push_back(it->path().string());
  }
  return marked;
}

TTree DriveTree(const std::string& Mount) {
  TTree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(Mount, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(Mount).string();
    if (it->is_directory(ec))
      tree[relative + "/"] = "";
    else
      tree[relative] = bench::ReadAll(it->path());
  }
  return tree;
}

std::vector<std::string> Differences(const std::vector<std::pair<const char*, const TTree*>>& Trees) {
  std::set<std::string> names;
  for (const auto& [label, tree] : Trees)
    for (const auto& [name, content] : *tree) names.insert(name);
  std::vector<std::string> out;
  for (const auto& name : names) {
    auto in = [&](const TTree& T) { return T.count(name) ? &T.at(name) : nullptr; };
    const std::string* first = in(*Trees.front().second);
    bool same = true;
    for (const auto& [label, tree] : Trees) {
      const std::string* other = in(*tree);
      same = same && (first && other ? *first == *other : first == other);
    }
    if (same) continue;
    auto describe = [](const std::string* C) {
      if (!C) return std::string("(none)");
      return std::to_string(C->size()) + " B \"" + C->substr(0, std::min(C->find('\n'), std::size_t(60))) + "\"";
    };
    std::string line = name + ":";
    for (const auto& [label, tree] : Trees) line += std::string(" ") + label + " " + describe(in(*tree)) + ",";
    line.pop_back();
    out.push_back(line);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--service") return soak::ServeForSoak(argv[2], std::atoi(argv[3]), argv[4]);
  TArgs args;
  if (!ParseArgs(argc, argv, args)) {
    std::cerr << "usage: soak_model [--ops N] [--workers W] [--seed S] [--kill-every SECONDS]"
                 " [--kill-midway PERCENT] [--pause-every SECONDS] [--service-kill-every SECONDS]"
                 " [--settle SECONDS] [--dir DIR] [--pace-ms MS] [--max-size BYTES] [--upload-limit KBPS]"
                 " [--latency-bound SECONDS] [--no-other-client] [--no-restart-check]\n";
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
  bench::WriteFileAtomically(faults, "# answering\n");
  soak::TServiceProcess service(SelfPath(), root + "/service", faults);
  if (!service.Start()) {
    std::cerr << "soak_model: the service did not start\n";
    return 2;
  }

  InitializeTarvikAPI();
  bench::StoreDriveSettings(service.Address(), "alice", "pw-alice", root + "/drives", "Soak");
  const auto HKCU = platform::Registry::CurrentUser;
  if (args.UploadLimit > 0) {
    RegWriteString(HKCU, kTarvikKey, "LimitUploadByteRate", "1");
    RegWriteString(HKCU, kTarvikKey, "UploadByteRate", std::to_string(args.UploadLimit));
  }
  // The other client's changes show within the shortest refresh period users can choose.
  if (args.OtherClient) RegWriteString(HKCU, "Software\\Tarvik\\Velmo Drive\\", "FolderRefreshTimeout", "0");
  const std::string mount = root + "/drives/S";
  bench::TPrograms run(root + "/programs", mount, VELMO_DRIVE_PROGRAM, VELMO_UPLOADER);
  if (!run.StartDrive()) {
    std::cerr << "soak_model: the drive did not mount\n";
    return 2;
  }

  // Each worker's folder, made through the drive.
  std::vector<std::unique_ptr<TWorker>> workers;
  for (int w = 0; w < args.Workers; ++w) {
    workers.push_back(std::make_unique<TWorker>(w, args.Seed * 131 + static_cast<unsigned>(w), args));
    if (::mkdir((mount + "/" + workers.back()->Name()).c_str(), 0755) != 0 && errno != EEXIST) {
      std::cerr << "soak_model: cannot make " << workers.back()->Name() << ": " << std::strerror(errno) << "\n";
      return 2;
    }
  }
  TOtherClient other(service, args.Seed * 17 + 3);
  if (args.OtherClient && !service.MakeFolder("x")) {
    std::cerr << "soak_model: the other client's folder could not be made\n";
    return 2;
  }

  // Most kills come between operations (the model knows what each did); the others cut
  // operations, whose outcome the model then takes from the drive. The uploads, the
  // hand-overs and the reports they cut are in flight either way.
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
      auto reopen = [&] {
        int fd;
        while ((fd = bench::OpenMountedDrive(mount)) < 0) std::this_thread::sleep_for(50ms);
        return fd;
      };
      for (int op; (op = nextOp++) < args.Ops;) {
        while (killerWaits) std::this_thread::sleep_for(5ms);
        {
          std::shared_lock hold(between);
          // A drive that was killed leaves the descriptor dead: take the new one's.
          if (dir >= 0 && !bench::IsLiveDrive(dir)) {
            ::close(dir);
            dir = -1;
          }
          if (dir < 0) dir = reopen();
          w->Step(dir, reopen, op);
        }
        if (args.PaceMs > 0 && pace() % 3 == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(pace() % static_cast<unsigned>(args.PaceMs + 1)));
      }
      if (dir >= 0) ::close(dir);
      --running;
    });
  }
  std::atomic<bool> othersEnd{false};
  std::thread otherThread;
  if (args.OtherClient) {
    otherThread = std::thread([&] {
      std::mt19937 pace(args.Seed * 3);
      for (int op = 0; !othersEnd; ++op) {
        other.Step(op);
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + pace() % 400));
      }
    });
  }

  std::mt19937 random(args.Seed * 7 + 1);
  auto due = [&](double Every) {
    const double seconds = Every * (0.5 + (random() % 1000) / 1000.0);
    return TClock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  };
  int driveKills = 0, uploaderKills = 0, midwayKills = 0, pauses = 0, serviceKills = 0;
  auto nextKill = due(args.KillEvery), nextPause = due(args.PauseEvery), nextServiceKill = due(args.ServiceKillEvery);
  std::optional<TClock::time_point> pauseEnd;
  auto endPause = [&] {
    if (!pauseEnd) return;
    bench::WriteFileAtomically(faults, "# answering\n");
    gFaults.End();
    pauseEnd.reset();
    nextPause = due(args.PauseEvery);
  };
  while (running > 0) {
    std::this_thread::sleep_for(20ms);
    const auto now = TClock::now();
    if (pauseEnd && now >= *pauseEnd) {
      endPause();
    } else if (!pauseEnd && args.PauseEvery > 0 && now >= nextPause) {
      gFaults.Begin();
      bench::WriteFileAtomically(faults, "pause\n");
      pauseEnd = now + std::chrono::milliseconds(200 + random() % 1300);
      std::fprintf(stderr, "soak_model: %s the service pauses\n", bench::WallClockText().c_str());
      ++pauses;
    }
    if (args.ServiceKillEvery > 0 && now >= nextServiceKill) {
      gFaults.Begin();
      std::fprintf(stderr, "soak_model: %s killing the service\n", bench::WallClockText().c_str());
      service.Kill();
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 2000));
      while (!service.Start()) std::this_thread::sleep_for(500ms);
      gFaults.End();
      ++serviceKills;
      nextServiceKill = due(args.ServiceKillEvery);
    }
    if (args.KillEvery <= 0 || now < nextKill) continue;
    const unsigned which = random() % 3;  // 0 drive, 1 upload program, 2 both
    const bool midway = static_cast<int>(random() % 100) < args.KillMidway;
    std::unique_lock<std::shared_mutex> alone;
    // The workers finish their operations first, which need the service to answer, and
    // the drive started again signs in.
    endPause();
    if (!midway) {
      killerWaits = true;
      alone = std::unique_lock(between);
      killerWaits = false;
    } else {
      ++midwayKills;
    }
    gFaults.Begin();
    gKills.Begin();
    std::fprintf(stderr, "soak_model: %s killing the %s\n", bench::WallClockText().c_str(),
                 which == 0 ? "drive" : which == 1 ? "upload program" : "drive and the upload program");
    if (which != 0) {
      run.KillUploader();
      ++uploaderKills;
    }
    if (which != 1) {
      run.KillDrive();
      ++driveKills;
      while (!run.StartDrive()) std::this_thread::sleep_for(500ms);
    }
    gKills.End();
    gFaults.End();
    nextKill = due(args.KillEvery);
  }
  for (auto& t : threads) t.join();
  othersEnd = true;
  if (otherThread.joinable()) otherThread.join();

  // At rest: no faults; the service up; the upload program there for the saved queue.
  endPause();
  bench::WriteFileAtomically(faults, "# settled\n");
  service.Start();
  if (args.OtherClient) while (!other.Resync()) std::this_thread::sleep_for(1s);
  if (run.Uploaders().empty()) run.StartUploader();
  {
    const int dir = bench::OpenMountedDrive(mount);
    for (auto& worker : workers) worker->ResolveLater(dir);
    if (dir >= 0) ::close(dir);
  }
  TTree model;
  for (const auto& worker : workers) worker->AddTo(model);
  if (args.OtherClient) other.AddTo(model);

  const std::string queueFile = platform::folders::temp_dir() + "/Velmo.Drive.Uploads";  // the upload program's saved queue
  const std::string cacheFolder = platform::folders::cache_home() + "/Velmo.Drive.Cache";  // the drive's default
  auto serviceTree = [&] {
    TTree tree;
    service.Tree(tree);
    return tree;
  };
  auto restProblems = [&] {
    std::vector<std::string> problems;
    if (fs::exists(queueFile)) problems.push_back("the upload queue is not empty (" + queueFile + ")");
    for (const auto& copy : MarkedCopies(cacheFolder)) problems.push_back("the changed mark remains on " + copy);
    return problems;
  };
  auto compare = [&] {
    const TTree held = serviceTree();
    const TTree shown = DriveTree(mount);
    return Differences({{"model", &model}, {"service", &held}, {"drive", &shown}});
  };
  const auto settleEnd = TClock::now() + std::chrono::seconds(args.Settle);
  std::vector<std::string> diff, problems;
  for (;;) {
    diff = compare();
    problems = diff.empty() ? restProblems() : std::vector<std::string>{};
    if ((diff.empty() && problems.empty()) || TClock::now() >= settleEnd) break;
    std::this_thread::sleep_for(1s);
  }
  // At rest it must stay so: nothing comes back or goes up late.
  if (diff.empty()) {
    std::this_thread::sleep_for(3s);
    diff = compare();
    problems = restProblems();
  }
  const TTree held = serviceTree();
  int lost = 0;
  for (const auto& [name, content] : model)
    if (name.back() != '/' && (!held.count(name) || held.at(name) != content)) ++lost;
  for (std::size_t i = 0; i < diff.size() && i < 30; ++i) std::cout << "differs " << diff[i] << "\n";
  for (std::size_t i = 0; i < problems.size() && i < 30; ++i) std::cout << "at rest " << problems[i] << "\n";

  // A drive started again with an empty cache knows only what the server has.
  std::vector<std::string> restartDiff;
  if (args.RestartCheck) {
    run.EndAll();
    std::error_code ec;
    fs::remove_all(cacheFolder, ec);
    if (!run.StartDrive()) {
      restartDiff.push_back("the drive did not mount again");
    } else {
      for (int i = 0; i < 30; ++i) {
        const TTree shown = DriveTree(mount);
        restartDiff = Differences({{"model", &model}, {"restarted drive", &shown}});
        if (restartDiff.empty()) break;
        std::this_thread::sleep_for(1s);
      }
    }
    for (std::size_t i = 0; i < restartDiff.size() && i < 30; ++i) std::cout << "after restart " << restartDiff[i] << "\n";
  }
  run.EndAll();
  service.Stop();

  std::size_t failures = 0, cut = 0, refused = 0;
  TLatencies latencies;
  for (const auto& worker : workers) {
    failures += worker->Failures();
    refused += worker->Refused();
    cut += worker->CutByKills();
    latencies.Add(worker->Latencies());
  }
  bool latencyOk = true;
  auto report = [&](const char* Label, const std::map<std::string, std::vector<double>>& Kinds, bool Check) {
    for (const auto& [kind, values] : Kinds) {
      const double p99 = Percentile(values, 0.99);
      char line[256];
      std::snprintf(line, sizeof line, "%s %-8s n %6zu median %8.1f p99 %8.1f max %8.1f ms", Label, kind.c_str(),
                    values.size(), Percentile(values, 0.5), p99, values.empty() ? 0.0 : *std::max_element(values.begin(), values.end()));
      std::cout << line;
      const bool bounded = kind == "rename" || kind == "unlink" || kind == "mkdir" || kind == "close";
      if (Check && bounded && args.LatencyBound > 0 && p99 > args.LatencyBound * 1000) {
        std::cout << "  exceeds " << args.LatencyBound << " s at p99";
        latencyOk = false;
      }
      std::cout << "\n";
    }
  };
  report("latency", latencies.Quiet, true);
  report("latency_all", latencies.All, false);

  std::cout << "ops " << args.Ops << " workers " << args.Workers << " drive_kills " << driveKills << " uploader_kills "
            << uploaderKills << " midway_kills " << midwayKills << " service_kills " << serviceKills << " pauses "
            << pauses << " cut_by_kills " << cut << "\n";
  std::cout << "refused_calls " << refused << "\n";
  std::cout << "failed_calls " << failures << "\n";
  std::cout << "mismatches " << diff.size() << " of " << model.size() << "\n";
  std::cout << "lost_edits " << lost << "\n";
  std::cout << "at_rest_problems " << problems.size() << "\n";
  std::cout << "restart_mismatches " << restartDiff.size() << "\n";
  std::cout << "latency_bound " << (args.LatencyBound <= 0 ? "off" : latencyOk ? "ok" : "exceeded") << std::endl;
  int code = static_cast<int>(std::min<std::size_t>(failures, 63));
  if (!diff.empty() || lost > 0 || !problems.empty() || !restartDiff.empty()) code += 64;
  if (!latencyOk) code += 128;
  return code;
}
