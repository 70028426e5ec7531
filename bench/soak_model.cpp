// soak_model: operations mixed as people mix them, through a mounted Velmo.Drive with its
// upload program, checked against a model of what they did, and timed as users feel them.
// Workers save, append, write at an offset, truncate (shorter and longer), safe-save,
// rename (also onto an existing file, to names just freed and in case only), move,
// delete, make, rename and move folders that are not empty (also onto an empty folder),
// rename and delete files that another handle holds open, and hold files open while
// writing; each in a folder of its own, so that the model is exact, with names in
// capitals, with spaces and beyond ASCII, files up to --max-size. Another client changes a
// folder of its own on the service meanwhile. The drive and the upload program are killed
// with -9, between operations and in the middle of them; the service pauses now and then
// and is killed with -9 too; and with --cut-every one in so many renames, moves, deletes
// or new folders (--cut-kinds) is done by the service and its answer cut. Faults come per
// operations, so that every run has them in proportion to its length. At rest (no more
// faults, every upload reported) the service's tree, the drive's tree and the model must
// be equal, byte for byte; the upload queue must be empty and no cache copy may keep its
// changed mark; and a drive started again with an empty cache shows the same tree.
//
// The model decides from the service. A failed call is excused ("refused") only when it
// failed with EIO while a fault was in force during that call; the service's tree is then
// read once the fault is over, and a refused change that the service did counts as a
// failure. A call that a kill of the drive cut is read back from the drive, and a save
// whose close returned 0 is never taken back. Whatever the model takes from the drive is
// written to the operation log (ops.log in the run folder), with every operation.
//
//   soak_model [--ops N] [--workers W] [--seed S] [--kill-every OPS] [--kill-midway PERCENT]
//              [--pause-every OPS] [--service-kill-every OPS] [--cut-every N]
//              [--cut-kinds rename,move,delete,mkdir] [--kill-which drive,uploader,both]
//              [--settle SECONDS]
//              [--dir DIR] [--pace-ms MS] [--max-size BYTES] [--upload-limit KBPS]
//              [--latency-bound SECONDS] [--no-other-client] [--no-restart-check]
//
// --kill-every, --pause-every and --service-kill-every count operations of all workers
// (each fault comes after 0.5 to 1.5 times that many; 0 for none); a kill is of one of
// --kill-which (all three by default).
//
// Prints the seed, what differs, per kind of call the median, p99 and maximum latency
// ("latency": the calls that began while the service answered and the programs were up,
// each timed until a fault began; "latency_all": every call, whole), "refused_calls R"
// (calls that failed with EIO while a fault was in force and that the service confirmed
// not done), "failed_calls F" (every other failure, a kill's cut aside, and refused calls
// that the service did), "mismatches K of N", "lost_edits L",
// the checks at rest and "latency_bound ok|exceeded|off". A run fails where rename,
// unlink, mkdir or close passes --latency-bound seconds at p99 (0: reported only). Exit
// code: the failed calls (at most 63), plus 64 when the end state or a check at rest
// differs, plus 128 when a latency bound is exceeded.
#include "drive_programs.h"
#include "soak_faults.h"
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
#include <limits>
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
  int KillEvery = 100;  // operations
  int KillMidway = 50;  // percent of the kills that do not wait for the operations under way
  int PauseEvery = 80;
  int ServiceKillEvery = 0;
  int CutEvery = 0;  // one in so many calls of the cut kinds gets its answer cut
  std::set<std::string> CutKinds = {"rename", "move", "delete", "mkdir"};
  std::vector<int> KillWhich = {0, 1, 2};  // 0 the drive, 1 the upload program, 2 both
  int Settle = 600;
  int PaceMs = 30;  // the longest pause between two operations of a worker
  std::size_t MaxSize = 8 << 20;
  int UploadLimit = 0;  // KB/s, 0 for none
  double LatencyBound = 2;
  bool OtherClient = true;
  bool RestartCheck = true;
  std::string Dir;
};

// The words of a comma-separated list.
std::vector<std::string> CommaList(const std::string& Text) {
  std::vector<std::string> words;
  for (std::size_t start = 0;;) {
    const auto comma = Text.find(',', start);
    words.push_back(Text.substr(start, comma - start));
    if (comma == std::string::npos) return words;
    start = comma + 1;
  }
}

bool ParseKinds(const std::string& Text, std::set<std::string>& Kinds) {
  static const std::set<std::string> kKnown = {"rename", "move", "delete", "mkdir"};
  Kinds.clear();
  for (const auto& kind : CommaList(Text)) {
    if (!kKnown.count(kind)) return false;
    Kinds.insert(kind);
  }
  return true;
}

bool ParseKillWhich(const std::string& Text, std::vector<int>& Which) {
  static const std::map<std::string, int> kKnown = {{"drive", 0}, {"uploader", 1}, {"both", 2}};
  Which.clear();
  for (const auto& word : CommaList(Text)) {
    const auto known = kKnown.find(word);
    if (known == kKnown.end()) return false;
    Which.push_back(known->second);
  }
  return true;
}

bool ParseArgs(int argc, char** argv, TArgs& A) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--ops" && (v = value())) A.Ops = std::atoi(v);
    else if (a == "--workers" && (v = value())) A.Workers = std::atoi(v);
    else if (a == "--seed" && (v = value())) A.Seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else if (a == "--kill-every" && (v = value())) A.KillEvery = std::atoi(v);
    else if (a == "--kill-midway" && (v = value())) A.KillMidway = std::atoi(v);
    else if (a == "--pause-every" && (v = value())) A.PauseEvery = std::atoi(v);
    else if (a == "--service-kill-every" && (v = value())) A.ServiceKillEvery = std::atoi(v);
    else if (a == "--cut-every" && (v = value())) A.CutEvery = std::atoi(v);
    else if (a == "--cut-kinds" && (v = value())) {
      if (!ParseKinds(v, A.CutKinds)) return false;
    } else if (a == "--kill-which" && (v = value())) {
      if (!ParseKillWhich(v, A.KillWhich)) return false;
    } else if (a == "--settle" && (v = value())) A.Settle = std::atoi(v);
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
         A.KillMidway >= 0 && A.KillMidway <= 100 && A.UploadLimit >= 0 && A.LatencyBound >= 0 &&
         A.KillEvery >= 0 && A.PauseEvery >= 0 && A.ServiceKillEvery >= 0 && A.CutEvery >= 0;
}

// The service's fault rules for cut answers: one in Every calls of each function of the
// kinds is done and its answer cut. A rewrite of the fault file starts the rules over.
std::string CutRules(int Every, const std::set<std::string>& Kinds) {
  if (Every <= 0) return {};
  static const std::map<std::string, std::vector<std::string>> kFunctions = {
      {"rename", {"doRenameFile", "doRenameFolder"}},
      {"move", {"doMoveFiles", "doMoveFolders"}},
      {"delete", {"doDeleteFile", "doDeleteFolder"}},
      {"mkdir", {"doCreateNewFolder"}},
  };
  std::string cycle;
  for (int i = 1; i < Every; ++i) cycle += " pass";
  cycle += " cut:0";
  std::string rules;
  for (const auto& kind : Kinds)
    for (const auto& function : kFunctions.at(kind)) {
      rules += "rule " + function;
      for (int i = 0; i < 400; ++i) rules += cycle;
      rules += "\n";
    }
  return rules;
}

using soak::TFaultTimes;
using soak::TKillTimes;
using soak::TVerdict;

// What excuses a refusal (the service paused or down, the drive killed) and what makes a
// call's time not "quiet" (those and kills of the upload program alone).
TFaultTimes gFaults, gDisturbances;
TKillTimes gKills;

// The operation log: every operation, every failed call with its verdict, and whatever
// the model took from the drive or the service.
class TOpLog {
 public:
  void Open(const std::string& Path) { FFile = std::fopen(Path.c_str(), "w"); }
  void Line(const std::string& Text) {
    if (!FFile) return;
    std::lock_guard lock(FLock);
    std::fprintf(FFile, "%s %s\n", bench::WallClockText().c_str(), Text.c_str());
  }
  void Flush() {
    std::lock_guard lock(FLock);
    if (FFile) std::fflush(FFile);
  }
  ~TOpLog() {
    if (FFile) std::fclose(FFile);
  }

 private:
  std::mutex FLock;
  std::FILE* FFile = nullptr;
};
TOpLog gLog;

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
  TWorker(int Index, unsigned Seed, const TArgs& Args, soak::TServiceProcess& Service)
      : FName("w" + std::to_string(Index)), FRandom(Seed), FArgs(Args), FService(Service) {
    FFolders.insert("");
  }

  const std::string& Name() const { return FName; }
  std::size_t Failures() const { return FFailures; }
  std::size_t Refused() const { return FRefused; }
  std::size_t RefusedButDone() const { return FRefusedButDone; }
  std::size_t CutByKills() const { return FCut; }
  const TLatencies& Latencies() const { return FLatencies; }

  // One random operation through Dir (a descriptor of the drive's top folder, renewed
  // through Reopen when a kill left it dead).
  void Step(int& Dir, const std::function<int()>& Reopen, int Op) {
    FFailed.clear();
    FOp = Op;
    FOpKills = gKills.Mark();
    ResolveLater(Dir);
    const unsigned pick = FRandom() % 100;
    const bool haveFiles = !FFiles.empty();
    if (!haveFiles || pick < 17) Save(Dir, NewOrExisting(), Op);
    else if (pick < 24) Append(Dir, Existing(), Op);
    else if (pick < 28) Truncate(Dir, Existing(), false);
    else if (pick < 32) Truncate(Dir, Existing(), true);
    else if (pick < 38) WriteAt(Dir, Existing(), Op);
    else if (pick < 44) SafeSave(Dir, Existing(), Op);
    else if (pick < 51) Rename(Dir, Existing());
    else if (pick < 53) RenameCase(Dir);
    else if (pick < 57) RenameOnto(Dir);
    else if (pick < 62) Move(Dir, Existing());
    else if (pick < 69) Delete(Dir, Existing());
    else if (pick < 74) MakeFolder(Dir);
    else if (pick < 77) RemoveFolder(Dir);
    else if (pick < 81) RenameFolder(Dir);
    else if (pick < 82) RenameFolderOntoEmpty(Dir);
    else if (pick < 86) HeldOpen(Dir, NewOrExisting(), Op);
    else if (pick < 88) ChangeWhileHeld(Dir, Existing(), Op);
    else if (pick < 91) Browse(Dir);
    else if (pick < 96) Save(Dir, NewOrExisting(), Op);
    else SaveThenRenameAndDelete(Dir, Op);
    for (auto& failure : FFailed) Settle(Dir, Reopen, failure);
  }

  void AddTo(TTree& Tree) const {
    Tree[FName + "/"] = "";
    for (const auto& folder : FFolders)
      if (!folder.empty()) Tree[FName + "/" + folder + "/"] = "";
    for (const auto& [path, content] : FFiles) Tree[FName + "/" + path] = content;
  }

  // Files whose state the drive could not tell after a failed call, taken as the drive
  // shows them once it can (logged). False while some are still unknown.
  bool ResolveLater(int Dir) {
    for (auto it = FLater.begin(); it != FLater.end();) {
      std::string content;
      if (ReadFile(Dir, *it, content)) {
        FFolders.erase(*it);
        FFiles[*it] = content;
        Log("adopted from the drive later: " + *it + " " + std::to_string(content.size()) + " B");
      } else if (errno == ENOENT) {
        FFiles.erase(*it);
        Log("adopted from the drive later: " + *it + " is not there");
      } else {
        ++it;
        continue;
      }
      it = FLater.erase(it);
    }
    return FLater.empty();
  }

  // At the end: what the drive never told is a failure.
  void CountUnresolved() {
    for (const auto& path : FLater) {
      ++FFailures;
      std::fprintf(stderr, "soak_model: %s: the drive never told what a failed call left\n", Path(path).c_str());
      Log("unresolved " + path);
    }
  }

 private:
  enum TKind { kContent, kRename, kRenameFolder, kDelete, kMkdir, kRmdir };

  struct TCall {
    std::int64_t Start = 0, End = 0;
  };

  // A call that failed, and what the model needs to settle it.
  struct TFailure {
    std::string What;
    TKind Kind = kContent;
    std::string From, To;  // To: the target of a rename
    bool ToExisted = false;  // the target was in the model before the call
    std::string Temporary;   // a temporary file the writer removes after the failure
    int Error = 0;
    TVerdict Verdict = TVerdict::Failed;
    bool HaveBefore = false;  // the service's ids before the call were read
    std::map<std::string, std::int64_t> Before;
  };

  std::string Path(const std::string& Relative) const { return FName + "/" + Relative; }

  void Log(const std::string& Text) { gLog.Line(FName + " op " + std::to_string(FOp) + ": " + Text); }

  // Times one call of Kind (its result <0 a failure); its span is kept for the verdict.
  template <class F>
  auto Timed(const char* Kind, F&& Call) {
    const std::int64_t start = soak::SoakNowNs();
    auto result = Call();
    const int error = errno;
    const std::int64_t end = soak::SoakNowNs();
    // The verdict on a failure is taken on the span of the call that failed, not of a
    // close that came after it.
    if (result < 0) FFailedCall = {start, end};
    const double ms = static_cast<double>(end - start) / 1e6;
    FLatencies.All[Kind].push_back(ms);
    const auto quiet = gDisturbances.QuietPart(start, end);
    if (quiet) FLatencies.Quiet[Kind].push_back(*quiet);
    // A long wait is named with its time, to be found in the programs' logs.
    if (ms >= 1000)
      std::fprintf(stderr, "soak_model: %s %s: a %s took %.0f ms (%s)\n", bench::WallClockText().c_str(),
                   FName.c_str(), Kind, ms, quiet ? "quiet" : "begun during a fault");
    errno = error;
    return result;
  }

  bool CutRuleFor(TKind Kind) const {
    if (FArgs.CutEvery <= 0) return false;
    const auto& k = FArgs.CutKinds;
    switch (Kind) {
      case kRename:
      case kRenameFolder: return k.count("rename") || k.count("move");
      case kDelete:
      case kRmdir: return k.count("delete");
      case kMkdir: return k.count("mkdir");
      case kContent: return false;
    }
    return false;
  }

  // The service's items of this worker's folder now (path -> id), read past the drive.
  bool ServiceIds(std::map<std::string, std::int64_t>& Ids) {
    TTree tree;
    return FService.Tree(tree, FName + "/", &Ids);
  }

  // A failed call (errno as it left it), judged on the span of the last timed call that
  // failed.
  TFailure& Failed(const char* What, TKind Kind, const std::string& From, const std::string& To = {}) {
    TFailure f;
    f.Error = errno;
    f.What = What;
    f.Kind = Kind;
    f.From = From;
    f.To = To;
    // A kill of the drive since the operation began cut the call too: a handle opened
    // before it is dead after it.
    const bool killed = gKills.Cut(FOpKills);
    const bool inForce = gFaults.During(FFailedCall.Start, FFailedCall.End) || CutRuleFor(Kind);
    f.Verdict = soak::Judge(f.Error, killed, inForce);
    if (Kind != kContent) f.HaveBefore = FBeforeRead, f.Before = FBefore;
    Log(std::string(What) + " " + From + (To.empty() ? "" : " -> " + To) + ": " + std::strerror(f.Error) + ", " +
        soak::VerdictName(f.Verdict));
    FFailed.push_back(std::move(f));
    return FFailed.back();
  }

  // Before a change that needs the service: its ids, for the check of a refusal.
  void ReadBefore() { FBeforeRead = ServiceIds(FBefore); }

  // Settles a failed call: a refusal is checked against the service, anything else is
  // counted and the model takes what the drive shows (logged).
  void Settle(int& Dir, const std::function<int()>& Reopen, TFailure& F) {
    switch (F.Verdict) {
      case TVerdict::Refused:
        ++FRefused;
        if (F.Kind != kContent) return CheckRefusal(F);
        break;
      case TVerdict::Cut: ++FCut; break;
      case TVerdict::Failed: {
        ++FFailures;
        std::fprintf(stderr, "soak_model: %s %s %s%s failed: %s\n", bench::WallClockText().c_str(), F.What.c_str(),
                     Path(F.From).c_str(), F.To.empty() ? "" : (" -> " + Path(F.To)).c_str(), std::strerror(F.Error));
        break;
      }
    }
    // A change of an item the service knew is decided by the service (the drive may not
    // show yet what the service did); anything else is read from the drive. A request the
    // killed drive sent may still be on its way: the service is read once the kill is over.
    if (F.Verdict == TVerdict::Cut && F.Kind != kContent) AwaitQuiet();
    if (const auto done = DoneOnService(F, false)) {
      if (*done) AdoptDone(F, "the service");
      else Log("the service did not do the failed " + F.What);
      return;
    }
    ReadBack(Dir, Reopen, F);
  }

  // Waits until no fault is in force, and the requests the service held have been done.
  static void AwaitQuiet() {
    for (int i = 0; i < 1200 && gFaults.Active(); ++i) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(1500ms);
  }

  // A refused change must not have been done by the service.
  void CheckRefusal(TFailure& F) {
    AwaitQuiet();
    const auto done = DoneOnService(F, true);
    if (!done) {
      ++FFailures;
      std::fprintf(stderr, "soak_model: %s: the service did not answer for the check of a refused %s\n",
                   FName.c_str(), F.What.c_str());
      return;
    }
    if (!*done) {
      if (TargetGone(F)) {
        // Half done: the item it was to replace went, the item itself stayed.
        ++FFailures;
        std::fprintf(stderr, "soak_model: %s %s %s -> %s was refused (EIO) but the service removed its target\n",
                     bench::WallClockText().c_str(), F.What.c_str(), Path(F.From).c_str(), Path(F.To).c_str());
        Log("adopted from the service: the refused " + F.What + " removed " + F.To);
        if (F.Kind == kRenameFolder) FFolders.erase(F.To);
        else FFiles.erase(F.To);
        return;
      }
      Log("the service confirms the refused " + F.What + " was not done");
      return;
    }
    ++FFailures;
    ++FRefusedButDone;
    std::fprintf(stderr, "soak_model: %s %s %s%s was refused (EIO) but the service did it\n",
                 bench::WallClockText().c_str(), F.What.c_str(), Path(F.From).c_str(),
                 F.To.empty() ? "" : (" -> " + Path(F.To)).c_str());
    AdoptDone(F, "the service");
  }

  // Whether the service did the change F asked for; nothing when it cannot tell (it does
  // not answer, or, unless Refused, the item was not on the service before the call: a
  // file not uploaded yet, whose fate the drive alone knows). For a refused change, a new
  // name that appeared on the service counts as done too.
  std::optional<bool> DoneOnService(const TFailure& F, bool Refused) {
    if (F.Kind == kContent) return std::nullopt;
    std::map<std::string, std::int64_t> after;
    bool read = false;
    for (int i = 0; i < 120 && !(read = ServiceIds(after)); ++i) std::this_thread::sleep_for(500ms);
    if (!read) return std::nullopt;
    const bool folder = F.Kind == kRenameFolder || F.Kind == kMkdir || F.Kind == kRmdir;
    const std::string from = Path(F.From) + (folder ? "/" : ""), to = Path(F.To) + (folder ? "/" : "");
    const auto known = F.HaveBefore ? F.Before.find(from) : F.Before.end();
    const std::int64_t id = known != F.Before.end() ? known->second : 0;
    switch (F.Kind) {
      case kRename:
      case kRenameFolder:
        if (id != 0) return after.count(to) && after.at(to) == id;
        if (!Refused) return std::nullopt;
        return !F.ToExisted && after.count(to);
      case kDelete:
      case kRmdir:
        if (id == 0) return Refused ? std::optional<bool>(false) : std::nullopt;
        return std::none_of(after.begin(), after.end(), [&](const auto& E) { return E.second == id; });
      case kMkdir: return after.count(from) > 0;
      case kContent: break;
    }
    return std::nullopt;
  }

  // Whether the item a rename was to replace is gone from the service.
  bool TargetGone(const TFailure& F) {
    if (!F.ToExisted || !F.HaveBefore || (F.Kind != kRename && F.Kind != kRenameFolder)) return false;
    const auto known = F.Before.find(Path(F.To) + (F.Kind == kRenameFolder ? "/" : ""));
    if (known == F.Before.end()) return false;
    std::map<std::string, std::int64_t> after;
    if (!ServiceIds(after)) return false;
    return std::none_of(after.begin(), after.end(), [&](const auto& E) { return E.second == known->second; });
  }

  void AdoptDone(const TFailure& F, const char* From) {
    Log(std::string("adopted from ") + From + ": " + F.What + " " + F.From + (F.To.empty() ? "" : " -> " + F.To) +
        " was done");
    switch (F.Kind) {
      case kRename: MoveFile(F.From, F.To); break;
      case kRenameFolder: MoveFolder(F.From, F.To); break;
      case kDelete: FFiles.erase(F.From); break;
      case kRmdir: FFolders.erase(F.From); break;
      case kMkdir: FFolders.insert(F.From); break;
      case kContent: break;
    }
  }

  // Whether the drive shows Relative; nothing when it cannot tell.
  std::optional<bool> DriveHas(int Dir, const std::string& Relative) {
    struct stat st {};
    if (::fstatat(Dir, Path(Relative).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    return std::nullopt;
  }

  // What a failed call left, read from the drive, retried while a kill keeps the drive
  // away; the model takes it, and says so in the log.
  void ReadBack(int& Dir, const std::function<int()>& Reopen, TFailure& F) {
    for (int attempt = 0; attempt < 300; ++attempt) {
      const std::uint64_t kills = gKills.Mark();
      while (!bench::IsLiveDrive(Dir)) {
        if (Dir >= 0) ::close(Dir);
        Dir = Reopen();
      }
      if (ReadBackOnce(Dir, F) && !gKills.Cut(kills)) return;
      std::this_thread::sleep_for(200ms);
    }
    if (F.Kind == kContent) {
      FLater.insert(F.From);
      Log("the drive does not tell what the failed " + F.What + " left; asked again later");
      return;
    }
    ++FFailures;
    std::fprintf(stderr, "soak_model: %s %s: the drive does not show what a failed %s left\n",
                 bench::WallClockText().c_str(), FName.c_str(), F.What.c_str());
  }

  bool ReadBackOnce(int Dir, const TFailure& F) {
    if (!F.Temporary.empty() && ::unlinkat(Dir, Path(F.Temporary).c_str(), 0) != 0 && errno != ENOENT) return false;
    switch (F.Kind) {
      case kContent: {
        if (F.From.empty()) return true;
        std::string content;
        if (ReadFile(Dir, F.From, content)) {
          FFolders.erase(F.From);
          if (!FFiles.count(F.From) || FFiles[F.From] != content)
            Log("adopted from the drive: " + F.From + " " + std::to_string(content.size()) + " B");
          FFiles[F.From] = content;
          return true;
        }
        if (errno != ENOENT) return false;
        if (FFiles.erase(F.From)) Log("adopted from the drive: " + F.From + " is not there");
        return true;
      }
      case kRename:
      case kRenameFolder: {
        const auto from = DriveHas(Dir, F.From), to = DriveHas(Dir, F.To);
        if (!from || !to) return false;
        // Done when the source went and the target is there; a case-only rename, whose
        // two names are one to the drive, when the folder lists the new spelling.
        const bool done = Fold(F.From) == Fold(F.To) ? CaseShown(Dir, F.To) : !*from && *to;
        if (done) AdoptDone(F, "the drive");
        return true;
      }
      case kDelete:
      case kRmdir: {
        const auto there = DriveHas(Dir, F.From);
        if (!there) return false;
        if (!*there) AdoptDone(F, "the drive");
        return true;
      }
      case kMkdir: {
        const auto there = DriveHas(Dir, F.From);
        if (!there) return false;
        if (*there) AdoptDone(F, "the drive");
        return true;
      }
    }
    return true;
  }

  // Whether the drive lists Relative's name exactly as written (case and all).
  bool CaseShown(int Dir, const std::string& Relative) {
    const std::string folder = Path(FolderOf(Relative));
    const int fd = ::openat(Dir, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool found = false;
    if (DIR* d = ::fdopendir(fd)) {
      while (dirent* e = ::readdir(d))
        if (NameOf(Relative) == e->d_name) found = true;
      ::closedir(d);
    } else {
      ::close(fd);
    }
    return found;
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

  void MoveFile(const std::string& From, const std::string& To) {
    if (From == To || !FFiles.count(From)) return;
    std::string content = std::move(FFiles[From]);
    FFiles.erase(From);
    FFiles[To] = std::move(content);
  }

  void MoveFolder(const std::string& From, const std::string& To) {
    if (!FFolders.count(From)) return;
    FFolders.erase(To);  // an empty folder it replaced
    MoveSubtree(From, To);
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
    bool ok = WriteAll(fd, Content, 0, Content.size());
    const int error = errno;
    if (!Close(fd)) return false;
    errno = error;
    return ok;
  }

  void Save(int Dir, const std::string& Relative, int Op) {
    Log("save " + Relative);
    const std::string content = Content(Op);
    if (WriteWhole(Dir, Relative, content, O_CREAT | O_TRUNC))
      FFiles[Relative] = content;
    else
      Failed("save", kContent, Relative);
  }

  void Append(int Dir, const std::string& Relative, int Op) {
    Log("append " + Relative);
    const std::string more = "appended by op " + std::to_string(Op) + "\n";
    if (WriteWhole(Dir, Relative, more, O_APPEND))
      FFiles[Relative] += more;
    else
      Failed("append", kContent, Relative);
  }

  // Shorter, or longer (the new bytes are zeros).
  void Truncate(int Dir, const std::string& Relative, bool Longer) {
    Log(std::string(Longer ? "extend " : "truncate ") + Relative);
    const std::size_t length = FFiles[Relative].size();
    const std::size_t size = Longer ? length + 1 + FRandom() % 65536 : length == 0 ? 0 : FRandom() % length;
    const int fd = Open(Dir, Relative, O_WRONLY);
    bool ok = fd >= 0 && Timed("truncate", [&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) == 0;
    if (fd >= 0 && !Close(fd)) ok = false;
    if (ok)
      FFiles[Relative].resize(size, '\0');
    else
      Failed(Longer ? "extend" : "truncate", kContent, Relative);
  }

  // Bytes written in place, now and then past the end (a hole of zeros before them).
  void WriteAt(int Dir, const std::string& Relative, int Op) {
    Log("write at " + Relative);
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
      Failed("write at", kContent, Relative);
    }
  }

  // As editors save: the new content in a temporary file beside it, renamed over it.
  void SafeSave(int Dir, const std::string& Relative, int Op) {
    const std::string temp = Join(FolderOf(Relative), ".goutputstream-" + std::to_string(Op));
    Log("safe-save " + Relative);
    const std::string content = Content(Op);
    if (!WriteWhole(Dir, temp, content, O_CREAT | O_TRUNC)) {
      // The editor removes its temporary copy; the document is as it was.
      Failed("safe-save", kContent, "").Temporary = temp;
      return;
    }
    if (Timed("rename", [&] { return ::renameat(Dir, Path(temp).c_str(), Dir, Path(Relative).c_str()); }) == 0)
      FFiles[Relative] = content;
    else
      Failed("safe-save rename", kContent, Relative).Temporary = temp;
  }

  // Held open while the writer thinks: kills and pauses meet the open file.
  void HeldOpen(int Dir, const std::string& Relative, int Op) {
    Log("held save " + Relative);
    const std::string content = Content(Op);
    const int fd = Open(Dir, Relative, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return (void)Failed("open to hold", kContent, Relative);
    bool ok = WriteAll(fd, content, 0, content.size() / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + FRandom() % 400));
    ok = ok && WriteAll(fd, content, content.size() / 2, content.size());
    if (Close(fd) && ok)
      FFiles[Relative] = content;
    else
      Failed("held save", kContent, Relative);
  }

  // A file renamed or deleted while another handle writes it, as a program that keeps its
  // file open sees a user move or delete it: the handle's writes go with the file.
  void ChangeWhileHeld(int Dir, const std::string& Relative, int Op) {
    const bool rename = FRandom() % 2 == 0;
    const std::string to = rename ? FreshName(FolderOf(Relative), false) : std::string();
    Log(std::string(rename ? "rename while held " : "delete while held ") + Relative + (rename ? " -> " + to : ""));
    const std::string content = Content(Op);
    const int fd = Open(Dir, Relative, O_WRONLY | O_TRUNC);
    if (fd < 0) return (void)Failed("open to hold", kContent, Relative);
    bool ok = WriteAll(fd, content, 0, content.size() / 2);
    ReadBefore();
    const int rc = Timed(rename ? "rename" : "unlink", [&] {
      return rename ? ::renameat(Dir, Path(Relative).c_str(), Dir, Path(to).c_str())
                    : ::unlinkat(Dir, Path(Relative).c_str(), 0);
    });
    if (rc != 0) Failed(rename ? "rename while held" : "delete while held", rename ? kRename : kDelete, Relative, to);
    const std::string at = rc == 0 ? to : Relative;
    ok = WriteAll(fd, content, content.size() / 2, content.size()) && ok;
    ok = Close(fd) && ok;
    if (rc == 0) {
      FFiles.erase(Relative);
      Freed(Relative);
    }
    if (at.empty()) return;  // deleted: the handle's writes went with it
    if (ok) FFiles[at] = content;
    else Failed("held write", kContent, at);
  }

  void Rename(int Dir, const std::string& Relative) { RenameTo(Dir, Relative, FreshName(FolderOf(Relative), false)); }

  // The same name in other capitals, which the drive takes for the same name.
  void RenameCase(int Dir) {
    const bool folder = FFolders.size() > 1 && FRandom() % 3 == 0;
    std::string from;
    if (folder) {
      while ((from = RandomFolder()).empty()) {
      }
    } else {
      from = Existing();
    }
    std::string name = NameOf(from);
    bool changed = false;
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A'), changed = true;
      else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a'), changed = true;
    }
    if (!changed) return;
    const std::string to = Join(FolderOf(from), name);
    if (folder) return RenameFolderTo(Dir, from, to, false);
    RenameTo(Dir, from, to);
  }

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
    Log("rename " + From + " -> " + To);
    const bool existed = FFiles.count(To) > 0;
    ReadBefore();
    const int rc = Timed("rename", [&] { return ::renameat(Dir, Path(From).c_str(), Dir, Path(To).c_str()); });
    if (rc == 0) {
      MoveFile(From, To);
      Freed(From);
    } else {
      Failed("rename", kRename, From, To).ToExisted = existed;
    }
  }

  void Delete(int Dir, const std::string& Relative) {
    Log("delete " + Relative);
    ReadBefore();
    if (Timed("unlink", [&] { return ::unlinkat(Dir, Path(Relative).c_str(), 0); }) == 0) {
      FFiles.erase(Relative);
      Freed(Relative);
    } else {
      Failed("delete", kDelete, Relative);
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

  bool Empty(const std::string& Folder) const {
    return std::none_of(FFiles.begin(), FFiles.end(), [&](const auto& F) { return Under(F.first, Folder); }) &&
           std::none_of(FFolders.begin(), FFolders.end(), [&](const auto& D) { return Under(D, Folder); });
  }

  void MakeFolder(int Dir) {
    const std::string parent = RandomFolder();
    if (Depth(parent) >= 2) return;  // three levels at most
    const std::string path = FreshName(parent, true);
    Log("mkdir " + path);
    ReadBefore();
    if (Timed("mkdir", [&] { return ::mkdirat(Dir, Path(path).c_str(), 0755); }) == 0)
      FFolders.insert(path);
    else
      Failed("mkdir", kMkdir, path);
  }

  void RemoveFolder(int Dir) {
    for (const auto& folder : FFolders) {
      if (folder.empty() || !Empty(folder)) continue;
      const std::string removed = folder;
      Log("rmdir " + removed);
      ReadBefore();
      if (Timed("rmdir", [&] { return ::unlinkat(Dir, Path(removed).c_str(), AT_REMOVEDIR); }) == 0) {
        FFolders.erase(removed);
        Freed(removed);
      } else {
        Failed("rmdir", kRmdir, removed);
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
    RenameFolderTo(Dir, from, FreshName(parent, true), false);
  }

  // A folder renamed onto an empty folder, which it replaces.
  void RenameFolderOntoEmpty(int Dir) {
    std::vector<std::string> empty;
    for (const auto& f : FFolders)
      if (!f.empty() && Empty(f)) empty.push_back(f);
    if (empty.empty() || FFolders.size() < 3) return MakeFolder(Dir);
    const std::string to = empty[FRandom() % empty.size()];
    std::string from;
    for (int i = 0; i < 8 && from.empty(); ++i) {
      const std::string f = RandomFolder();
      if (!f.empty() && f != to && !Under(to, f) && Depth(FolderOf(to)) + Height(f) <= 3) from = f;
    }
    if (!from.empty()) RenameFolderTo(Dir, from, to, true);
  }

  void RenameFolderTo(int Dir, const std::string& From, const std::string& To, bool OntoEmpty) {
    Log("rename folder " + From + " -> " + To);
    ReadBefore();
    if (Timed("rename", [&] { return ::renameat(Dir, Path(From).c_str(), Dir, Path(To).c_str()); }) == 0) {
      MoveFolder(From, To);
      Freed(From);
    } else {
      Failed("rename folder", kRenameFolder, From, To).ToExisted = OntoEmpty;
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

  std::string FName;
  std::mt19937 FRandom;
  const TArgs& FArgs;
  soak::TServiceProcess& FService;
  std::map<std::string, std::string> FFiles;  // relative path -> content
  std::set<std::string> FFolders;             // relative paths, "" the worker's own
  std::vector<std::string> FFreed;            // names deleted or renamed away lately
  std::vector<TFailure> FFailed;              // of this operation
  std::set<std::string> FLater;               // see ResolveLater
  int FOp = 0;
  TCall FFailedCall;
  std::uint64_t FOpKills = 0;                 // the kills' mark as the operation began
  bool FBeforeRead = false;                   // FBefore holds the ids before the change under way
  std::map<std::string, std::int64_t> FBefore;
  std::size_t FFailures = 0, FCut = 0, FRefused = 0, FRefusedButDone = 0;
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
    std::cerr << "usage: soak_model [--ops N] [--workers W] [--seed S] [--kill-every OPS]"
                 " [--kill-midway PERCENT] [--pause-every OPS] [--service-kill-every OPS] [--cut-every N]"
                 " [--cut-kinds rename,move,delete,mkdir] [--kill-which drive,uploader,both]"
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

  gLog.Open(root + "/ops.log");
  const std::string faults = root + "/run/faults";
  // The fault file: the cut answers' rules all along (started over at each rewrite), and
  // a pause while one is on.
  const std::string cutRules = CutRules(args.CutEvery, args.CutKinds);
  auto writeFaults = [&](bool Paused) {
    bench::WriteFileAtomically(faults, (Paused ? "pause\n" : "# answering\n") + cutRules);
  };
  writeFaults(false);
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
    workers.push_back(std::make_unique<TWorker>(w, args.Seed * 131 + static_cast<unsigned>(w), args, service));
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
  // The operation count at which a fault of period Every comes next (never for 0).
  auto due = [&](int Every) {
    if (Every <= 0) return std::numeric_limits<int>::max();
    return nextOp.load() + std::max(1, static_cast<int>(Every * (0.5 + (random() % 1000) / 1000.0)));
  };
  int driveKills = 0, uploaderKills = 0, midwayKills = 0, pauses = 0, serviceKills = 0;
  int nextKill = due(args.KillEvery), nextPause = due(args.PauseEvery), nextServiceKill = due(args.ServiceKillEvery);
  std::optional<TClock::time_point> pauseEnd;
  auto endPause = [&] {
    if (!pauseEnd) return;
    writeFaults(false);
    gFaults.End();
    gDisturbances.End();
    gLog.Line("the service answers again");
    pauseEnd.reset();
    nextPause = due(args.PauseEvery);
  };
  auto event = [&](const std::string& Text) {
    std::fprintf(stderr, "soak_model: %s %s\n", bench::WallClockText().c_str(), Text.c_str());
    gLog.Line(Text);
  };
  while (running > 0) {
    std::this_thread::sleep_for(20ms);
    const auto now = TClock::now();
    const int done = nextOp.load();
    if (pauseEnd && now >= *pauseEnd) {
      endPause();
    } else if (!pauseEnd && done >= nextPause) {
      gFaults.Begin();
      gDisturbances.Begin();
      writeFaults(true);
      pauseEnd = now + std::chrono::milliseconds(200 + random() % 1300);
      event("the service pauses");
      ++pauses;
    }
    if (done >= nextServiceKill) {
      gFaults.Begin();
      gDisturbances.Begin();
      event("killing the service");
      service.Kill();
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 2000));
      while (!service.Start()) std::this_thread::sleep_for(500ms);
      gFaults.End();
      gDisturbances.End();
      gLog.Line("the service is back");
      ++serviceKills;
      nextServiceKill = due(args.ServiceKillEvery);
    }
    if (done < nextKill) continue;
    const int which = args.KillWhich[random() % args.KillWhich.size()];  // 0 drive, 1 upload program, 2 both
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
    // A kill of the upload program alone excuses nothing: the drive answers for what it
    // took, and its calls must not fail for it.
    const bool drive = which != 1;
    gDisturbances.Begin();
    if (drive) {
      gFaults.Begin();
      gKills.Begin();
    }
    event(std::string("killing the ") + (which == 0 ? "drive" : which == 1 ? "upload program" : "drive and the upload program") +
          (midway ? " (midway)" : ""));
    if (which != 0) {
      run.KillUploader();
      ++uploaderKills;
    }
    if (drive) {
      run.KillDrive();
      ++driveKills;
      while (!run.StartDrive()) std::this_thread::sleep_for(500ms);
      gKills.End();
      gFaults.End();
    }
    gDisturbances.End();
    gLog.Line("the programs are back");
    nextKill = due(args.KillEvery);
  }
  for (auto& t : threads) t.join();
  othersEnd = true;
  if (otherThread.joinable()) otherThread.join();

  // At rest: no faults; the service up; the upload program there for the saved queue.
  endPause();
  bench::WriteFileAtomically(faults, "# settled\n");
  gLog.Line("at rest: no more faults");
  service.Start();
  if (args.OtherClient) while (!other.Resync()) std::this_thread::sleep_for(1s);
  if (run.Uploaders().empty()) run.StartUploader();
  {
    const int dir = bench::OpenMountedDrive(mount);
    for (int i = 0; i < 60; ++i) {
      bool all = true;
      for (auto& worker : workers) all = worker->ResolveLater(dir) && all;
      if (all) break;
      std::this_thread::sleep_for(1s);
    }
    for (auto& worker : workers) worker->CountUnresolved();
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

  std::size_t failures = 0, cut = 0, refused = 0, refusedButDone = 0;
  TLatencies latencies;
  for (const auto& worker : workers) {
    failures += worker->Failures();
    refused += worker->Refused();
    refusedButDone += worker->RefusedButDone();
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
            << pauses << " cut_by_kills " << cut << " cut_answer_rules " << (args.CutEvery > 0 ? "on" : "off") << "\n";
  std::cout << "refused_but_done_on_service " << refusedButDone << "\n";
  std::cout << "refused_calls " << refused - refusedButDone << "\n";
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
