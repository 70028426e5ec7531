#include "drive/drive_upload_handoff.h"

#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_session.h"
#include "drive/drive_cache.h"
#include "drive/drive_editor_files.h"
#include "drive/drive_file_content.h"
#include "drive/uploader_launch.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fskit = platform::fskit;
namespace msg = platform::messages;

namespace {

constexpr const char* kLaunchFailed = "Could not launch the Velmo Drive Uploader application.";
// How often a hold asks again for a copy it has no save of this run to wait for.
constexpr std::chrono::milliseconds kAskAgainPause{100};

// Sets the "changed" mark again on a copy that is about to be handed over (its former
// hand-off may have just cleared it), naming the save that now stands for its content
// (0: an open file wrote to it since, so no save does yet).
void RemarkCopy(const std::string& Path, std::uint64_t Save) {
  const int fd = ::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  MarkCacheFileChanged(fd, Path, Save);
  ::close(fd);
}

}  // namespace

// ---- the delivery thread -----------------------------------------------------------------------

TUploadHandoff::TUploadHandoff(TOptions Options) : FOptions(std::move(Options)) {
  if (!FOptions.FindUploader) FOptions.FindUploader = [] { return ::FindUploaderWindow(); };
  if (!FOptions.StartUploader) FOptions.StartUploader = [](bool Visible) { return ::StartUploader(Visible); };
  if (!FOptions.UploaderWanted) FOptions.UploaderWanted = [] { return !::UploaderCloseRequested(); };
  // Save numbers grow across runs too: the upload program may still hold a former run's.
  FLastSave = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  FThread = std::thread([this] { Run(); });
}

TUploadHandoff::~TUploadHandoff() { Stop(); }

void TUploadHandoff::Stop() {
  {
    std::lock_guard lock(FLock);
    FStopping = true;
  }
  FWake.notify_all();
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TUploadHandoff::Log(const std::string& Text, const std::string& Tag) const {
  if (FOptions.Log) FOptions.Log(Text, Tag);
}

std::string TUploadHandoff::KeyOf(const TItem& Item) {
  return Item.ChangedCopy.empty() ? Item.Request.LocalName : Item.ChangedCopy;
}

void TUploadHandoff::AddJob(TItem Item, bool Front) {
  // Under FLock.
  const std::string key = KeyOf(Item);
  const std::uint64_t save = ++FLastSave;
  Item.Request.Save = std::to_string(save);
  TSaveRecord& record = FRecords[key];
  upload_ledger::Saved(record, save);
  if (!Item.ChangedCopy.empty()) {
    const bool written = Item.Drive && Item.Node && FDrives.count(Item.Drive) && !Item.Drive->CopyQuiet(Item.Node);
    RemarkCopy(Item.ChangedCopy, written ? 0 : save);
  }
  FClosedByUser = false;
  if (record.Holds > 0) {
    // A rename or delete of the item is under way: the request waits for its end.
    std::erase_if(record.Parked,
                  [&](const TItem& Other) { return Other.Request.LocalName == Item.Request.LocalName; });
    record.Parked.push_back(std::move(Item));
    return;
  }
  FJobs.Put(TJob{{}, std::move(Item)}, Front);
}

void TUploadHandoff::Queue(TItem Item) {
  {
    std::lock_guard lock(FLock);
    AddJob(std::move(Item), false);
  }
  FWake.notify_all();
}

void TUploadHandoff::HandOverChangedCopies(std::vector<TUploadDrive*> Drives) {
  if (Drives.empty()) return;
  {
    std::lock_guard lock(FLock);
    FJobs.Put(TJob{std::move(Drives), {}}, false);
  }
  FWake.notify_all();
}

void TUploadHandoff::Forget(TUploadDrive* Drive) {
  std::unique_lock lock(FLock);
  FDrives.erase(Drive);
  FJobs.ForEach([&](TJob& Job) {
    // A scan that names this drive alone keeps it (it skips drives no longer known):
    // emptied, it would pass for a request of no file.
    if (Job.Recover.size() > 1) std::erase(Job.Recover, Drive);
    if (Job.Item.Drive == Drive) Job.Item.Drive = nullptr;
  });
  for (auto& [key, record] : FRecords)
    for (auto& parked : record.Parked)
      if (parked.Drive == Drive) parked.Drive = nullptr;
  // A scan or an acceptance of this drive runs on the delivery thread: wait for its end.
  FWake.wait(lock, [&] { return FCurrentDrive != Drive; });
}

void TUploadHandoff::MoveCache(const std::string& OldRoot, const std::string& NewRoot, bool Logging) {
  // Under FLock: nothing is counted as taken or queued while the copies move.
  std::lock_guard lock(FLock);
  const auto moved = MoveChangedCopies(
      OldRoot, NewRoot,
      [&](const std::string& Copy) {
        auto record = FRecords.find(Copy);
        return record != FRecords.end() && !record->second.LocalNames.empty();
      },
      Logging);
  const std::set<std::string> gone(moved.begin(), moved.end());
  FJobs.TakeRequests([&](const std::string& Copy) { return gone.count(Copy) > 0; });
  for (const auto& copy : gone) FRecords.erase(copy);
}

std::size_t TUploadHandoff::Pending() {
  std::lock_guard lock(FLock);
  return FJobs.Size() + (FBusy ? 1 : 0);
}

std::size_t TUploadHandoff::Delivered() const {
  std::lock_guard lock(FLock);
  return FDelivered;
}

std::size_t TUploadHandoff::Outstanding() const {
  std::lock_guard lock(FLock);
  return static_cast<std::size_t>(std::count_if(FRecords.begin(), FRecords.end(), [](const auto& Entry) {
    return upload_ledger::Outstanding(Entry.second);
  }));
}

std::optional<TUploadHandoff::TSaveRecord> TUploadHandoff::RecordOf(const std::string& Copy) const {
  std::lock_guard lock(FLock);
  auto record = FRecords.find(Copy);
  if (record == FRecords.end()) return std::nullopt;
  return record->second;
}

bool TUploadHandoff::WaitIdle(std::chrono::milliseconds Timeout) {
  std::unique_lock lock(FLock);
  return FWake.wait_for(lock, Timeout, [&] { return FJobs.Empty() && !FBusy; });
}

bool TUploadHandoff::AnyOutstanding() const {
  return std::any_of(FRecords.begin(), FRecords.end(),
                     [](const auto& Entry) { return upload_ledger::Outstanding(Entry.second); });
}

bool TUploadHandoff::Waiting(const std::string& Key, std::uint64_t Save) const {
  return FJobs.HasCopy(Key) ||
         (FDelivering == Key && (Save == 0 || FDeliveringSave == 0 || FDeliveringSave > Save));
}

void TUploadHandoff::DropIfSettled(const std::string& Key) {
  auto record = FRecords.find(Key);
  if (record == FRecords.end()) return;
  if (upload_ledger::Done(record->second) && record->second.Parked.empty() && !Waiting(Key)) FRecords.erase(record);
}

void TUploadHandoff::UploaderClosedByUser() {
  std::lock_guard lock(FLock);
  FClosedByUser = true;
}

bool TUploadHandoff::Deliver(const TItem& Item) {
  const std::string& label = Item.Request.LocalName;
  const bool hide = FOptions.HideUploadWindow && FOptions.HideUploadWindow();
  const unsigned kind = msg::register_message(hide ? kFileMessageNoWindowName : kFileMessageName);
  const msg::WindowHandle sender = FOptions.DriveWindow ? FOptions.DriveWindow() : 0;
  msg::WindowHandle window;
  const auto answer = FUploaderWindow.Send(
      [&] {
        msg::WindowHandle found = FOptions.FindUploader();
        if (!found) {
          FOptions.StartUploader(!hide);
          found = FOptions.FindUploader();
        }
        return found;
      },
      [&](msg::WindowHandle To) {
        return msg::send_copy_data(To, sender, kind, WriteUploadRequest(Item.Request), FOptions.SendTimeout);
      },
      window);
  if (!window) {
    bool show;
    {
      std::lock_guard lock(FLock);
      show = !FLaunchFailed;
      FLaunchFailed = true;
    }
    // One box for a run of failures: the retries would stack them up.
    if (show && FOptions.ShowError) FOptions.ShowError(kLaunchFailed);
    Log(label + " - Could not launch the Velmo Drive Uploader application", "queue.error");
    return false;
  }
  {
    std::lock_guard lock(FLock);
    FLaunchFailed = false;
  }
  if (answer && *answer == 1) {
    Log(label, "queue");
    return true;
  }
  Log(label + " - Could not send the file to the Velmo Drive Uploader", "queue.error");
  return false;
}

int TUploadHandoff::Withdraw(const std::string& LocalName) {
  const msg::WindowHandle window = FOptions.FindUploader();
  // No upload program: the request it took is in its saved queue, which it resumes when it
  // starts again, and an upload it ended with may have stored the file: nobody can give
  // it back.
  if (!window) return 0;
  TStringSequenceWriter payload;
  payload.WriteString(LocalName);
  const msg::WindowHandle sender = FOptions.DriveWindow ? FOptions.DriveWindow() : 0;
  const auto answer = msg::send_copy_data(window, sender, msg::register_message(kFileWithdrawMessageName),
                                          payload.Bytes(), FOptions.SendTimeout);
  return answer ? static_cast<int>(*answer) : 0;
}

std::vector<TUploadHandoff::THeldCopy> TUploadHandoff::Hold(const std::string& Copy, bool Below) {
  const auto matches = [&](const std::string& Key) {
    return Key == Copy || (Below && Key.size() > Copy.size() && Key.compare(0, Copy.size(), Copy) == 0 &&
                           Key[Copy.size()] == '/');
  };
  const auto deadline = std::chrono::steady_clock::now() + FOptions.HoldWait;
  std::unique_lock lock(FLock);
  // A request of the item on its way to the upload program arrives first.
  FWake.wait_until(lock, deadline, [&] { return FDelivering.empty() || !matches(FDelivering); });

  std::vector<THeldCopy> held;
  // A changed file without a record of this run (its upload failed, or a former run's):
  // the upload program may still hold it under this path.
  if (!Below && !FRecords.count(Copy) && IsCacheFileChanged(Copy)) FRecords[Copy].LocalNames.insert(Copy);
  for (auto& [key, record] : FRecords) {
    if (!matches(key)) continue;
    upload_ledger::HoldBegun(record);
    held.push_back({key, false, false});
  }
  for (auto& job : FJobs.TakeRequests(matches)) FRecords[KeyOf(job.Item)].Parked.push_back(std::move(job.Item));

  // What the upload program took goes back to it, or its running upload ends first.
  for (auto& h : held) {
    for (;;) {
      TSaveRecord& record = FRecords[h.Copy];
      if (record.LocalNames.empty()) break;
      const std::vector<std::string> names(record.LocalNames.begin(), record.LocalNames.end());
      lock.unlock();
      std::vector<std::pair<std::string, upload_ledger::TAnswer>> answers;
      for (const auto& name : names) {
        const int answer = Withdraw(name);
        if (answer != kWithdrawn && answer != kWithdrawRunning)
          Log(name + " - the Velmo Drive Uploader did not answer its withdrawal", "queue.error");
        answers.emplace_back(name, answer == kWithdrawn         ? upload_ledger::TAnswer::GivenBack
                                   : answer == kWithdrawRunning ? upload_ledger::TAnswer::Running
                                                                : upload_ledger::TAnswer::Silent);
      }
      lock.lock();
      TSaveRecord& again = FRecords[h.Copy];
      const auto step = upload_ledger::Answered(again, answers);
      if (step == upload_ledger::THoldStep::Done) break;
      if (step == upload_ledger::THoldStep::Running) {
        // Nobody waits for an upload program that does not answer.
        h.Running = true;
        break;
      }
      const std::uint64_t awaited = again.Taken;
      // The upload program answers "running" also while the id of an item an upload
      // stored is on its way here: once that arrives it is asked again, and the next
      // upload, which has not begun storing, is taken back instead of waited for.
      const std::uint64_t more = again.MoreReports;
      const std::uint64_t ended = again.Ended;
      // Nothing of this run was taken (a former run left the copy changed): no save of
      // ours to wait for; the program is asked again after a pause, or at a report.
      const bool formerRun = awaited == 0;
      const auto until = formerRun ? std::min(deadline, std::chrono::steady_clock::now() + kAskAgainPause) : deadline;
      const bool woken = FWake.wait_until(lock, until, [&] {
        const TSaveRecord& now = FRecords[h.Copy];
        return (formerRun ? now.Ended != ended : now.Ended >= awaited) || now.MoreReports != more || FStopping;
      });
      // Ending: nobody waits any longer (asking again would go round until the deadline).
      if (FStopping || (!woken && (!formerRun || std::chrono::steady_clock::now() >= deadline))) {
        h.Running = true;
        break;
      }
    }
    const TSaveRecord& record = FRecords[h.Copy];
    h.Unsent = record.Uploaded < record.Newest || IsCacheFileChanged(h.Copy);
    Log(h.Copy + " - held while renamed, moved or deleted" + (h.Unsent ? " (not uploaded yet)" : "") +
            (h.Running ? " (its upload still runs)" : ""),
        "queue");
  }
  return held;
}

std::vector<std::string> TUploadHandoff::Release(const std::vector<THeldCopy>& Held, THoldEnd End) {
  std::vector<std::string> deleteNow;
  {
    std::lock_guard lock(FLock);
    for (const auto& h : Held) {
      auto record = FRecords.find(h.Copy);
      if (record == FRecords.end()) continue;
      TSaveRecord& r = record->second;
      std::vector<TItem> parked = std::move(r.Parked);
      r.Parked.clear();
      const auto end = End == THoldEnd::PutBack ? upload_ledger::TEnd::PutBack
                       : End == THoldEnd::Moved ? upload_ledger::TEnd::Moved
                                                : upload_ledger::TEnd::Deleted;
      const std::string now = upload_ledger::HoldEnded(r, end, h.Running, h.Stray);
      if (!now.empty()) deleteNow.push_back(now);
      if (End != THoldEnd::PutBack) {
        // The parked requests go: the mover queues the copy anew at its new place.
      } else if (r.Holds > 0) {
        r.Parked = std::move(parked);
      } else {
        for (auto it = parked.rbegin(); it != parked.rend(); ++it) {
          FJobs.PutBack(TJob{{}, std::move(*it)});
        }
      }
      DropIfSettled(h.Copy);
    }
  }
  FWake.notify_all();
  return deleteNow;
}

void TUploadHandoff::KeepUploaderRunning() {
  try {
    if (!FOptions.UploaderWanted() || FOptions.FindUploader()) return;
    Log("The Velmo Drive Uploader ended with uploads not reported; starting it again", "queue.error");
    const bool hide = FOptions.HideUploadWindow && FOptions.HideUploadWindow();
    FOptions.StartUploader(!hide);
  } catch (...) {
  }
}

upload_ledger::TReport TUploadHandoff::ReportOf(const TUploadOutcome& Outcome, const std::string& ItemId) {
  upload_ledger::TReport report;
  std::from_chars(Outcome.Save.data(), Outcome.Save.data() + Outcome.Save.size(), report.NamedSave);
  report.Uploaded = Outcome.Uploaded;
  report.More = Outcome.More;
  report.ItemId = ItemId;
  return report;
}

bool TUploadHandoff::Reported(TUploadDrive* Drive, const TCloudFilePtr& Node, const std::string& Copy,
                              const TUploadOutcome& Outcome, const std::string& ItemId) {
  if (Copy.empty()) return false;
  // Under FLock: a newer request for the copy (which marks it again) cannot slip in
  // between the check and the clearing.
  std::lock_guard lock(FLock);
  auto record = FRecords.find(Copy);
  bool followDelete = false;
  const upload_ledger::TReport report = ReportOf(Outcome, ItemId);
  // Whether the report covers the copy's newest save. Without a record of this run (a
  // former run's request, or one long settled) only the copy itself can tell: its content
  // must be the very save the report names, not a newer one the former run left unsent,
  // nor another file's that took the report's path since.
  bool settled = report.NamedSave != 0 && ChangedCopySave(Copy) == report.NamedSave;
  if (record != FRecords.end()) {
    TSaveRecord& r = record->second;
    const auto actions = upload_ledger::Reported(r, report, !r.Parked.empty());
    settled = actions.Settled;
    followDelete = actions.DeleteStored;
  }
  if (Outcome.More) return false;
  // The request of the reported save itself may still wait for its answer here (the
  // upload program stored the file and reported it first): that one marks nothing anew.
  if (Outcome.Uploaded && settled && !followDelete && !Waiting(Copy, report.NamedSave) &&
      !(Drive && (!FDrives.count(Drive) || (Node && !Drive->CopyQuiet(Node)))))
    ClearCacheFileChanged(Copy);
  return followDelete;
}

void TUploadHandoff::Settle(const std::string& Copy, const TUploadOutcome& Outcome) {
  if (Copy.empty()) return;
  {
    std::lock_guard lock(FLock);
    auto record = FRecords.find(Copy);
    if (record == FRecords.end()) return;
    if (Outcome.More) {
      ++record->second.MoreReports;
    } else {
      upload_ledger::Settle(record->second, ReportOf(Outcome));
      DropIfSettled(Copy);
    }
  }
  FWake.notify_all();
}

void TUploadHandoff::Run() {
  std::unique_lock lock(FLock);
  for (;;) {
    const auto work = [&] { return FStopping || !FJobs.Empty(); };
    while (!work()) {
      if (!AnyOutstanding() || FClosedByUser) {
        FWake.wait(lock);
      } else if (!FWake.wait_for(lock, FOptions.RetryInterval, work)) {
        if (FClosedByUser) continue;
        lock.unlock();
        KeepUploaderRunning();
        lock.lock();
      }
    }
    if (FStopping) break;
    TJob job = FJobs.TakeFront();
    FBusy = true;

    if (!job.Recover.empty()) {
      std::vector<TItem> found;
      std::set<std::string> claimed;
      for (TUploadDrive* drive : job.Recover) {
        if (FStopping || !FDrives.count(drive)) continue;
        FCurrentDrive = drive;
        lock.unlock();
        try {
          for (auto& copy : drive->ChangedCopies(claimed)) {
            TItem item;
            item.Request = {copy.FileId, copy.ParentId, copy.CopyPath, copy.DrivePath, copy.Password, {}};
            item.ChangedCopy = copy.CopyPath;
            item.Drive = drive;
            item.Node = copy.Node;
            found.push_back(std::move(item));
          }
        } catch (...) {
          // The drive went away or its folders could not be listed: the marks stay.
        }
        lock.lock();
        FCurrentDrive = nullptr;
        FWake.notify_all();
      }
      // Before anything queued meanwhile, in the order found.
      for (auto it = found.rbegin(); it != found.rend(); ++it) {
        Log(it->Request.LocalName + " - left from an earlier run", "queue");
        AddJob(std::move(*it), true);
      }
      FBusy = false;
      FWake.notify_all();
      continue;
    }

    const std::string key = KeyOf(job.Item);
    std::uint64_t save = 0;
    const auto& carried = job.Item.Request.Save;
    std::from_chars(carried.data(), carried.data() + carried.size(), save);
    FDelivering = key;
    FDeliveringSave = save;
    lock.unlock();
    bool taken = false;
    try {
      taken = Deliver(job.Item);
    } catch (...) {
    }
    lock.lock();
    FDelivering.clear();
    if (taken) {
      ++FDelivered;
      // Counted under the lock the report takes: a report that came first names a save
      // this request carried, and the record keeps it.
      upload_ledger::Taken(FRecords[key], save, job.Item.Request.LocalName);
      DropIfSettled(key);
    } else {
      // A newer request for the same file takes this one's place; a hold keeps it back;
      // else it goes first again.
      auto record = FRecords.find(key);
      if (record != FRecords.end() && record->second.Holds > 0) {
        auto& parked = record->second.Parked;
        const bool parkedNewer = std::any_of(parked.begin(), parked.end(), [&](const TItem& Item) {
          return Item.Request.LocalName == job.Item.Request.LocalName;
        });
        if (!parkedNewer) parked.insert(parked.begin(), std::move(job.Item));
      } else {
        FJobs.PutBack(std::move(job));
      }
      FBusy = false;
      FWake.notify_all();
      FWake.wait_for(lock, FOptions.RetryInterval, [&] { return FStopping; });
      continue;
    }
    FBusy = false;
    FWake.notify_all();
  }
  FBusy = false;
  FWake.notify_all();
}

// ---- the program's hand-off -----------------------------------------------------------------------

namespace {
std::mutex gProgramHandoffLock;  // guards gProgramHandoff; a leaf
std::shared_ptr<TUploadHandoff> gProgramHandoff;
}  // namespace

std::shared_ptr<TUploadHandoff> ProgramUploadHandoff() {
  std::lock_guard lock(gProgramHandoffLock);
  if (!gProgramHandoff) gProgramHandoff = std::make_shared<TUploadHandoff>(TUploadHandoff::TOptions{});
  return gProgramHandoff;
}

void SetProgramUploadHandoff(std::shared_ptr<TUploadHandoff> Handoff) {
  std::shared_ptr<TUploadHandoff> old;
  {
    std::lock_guard lock(gProgramHandoffLock);
    old = std::move(gProgramHandoff);
    gProgramHandoff = std::move(Handoff);
  }
}
