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

namespace fs = std::filesystem;
namespace fskit = platform::fskit;
namespace msg = platform::messages;

namespace {

constexpr const char* kLaunchFailed = "Could not launch the Velmo Drive Uploader application.";

std::string FileNamePart(const std::string& Path) {
  const auto cut = Path.find_last_of('/');
  return cut == std::string::npos ? Path : Path.substr(cut + 1);
}

bool HasExtension(const std::string& FileName) {
  const auto dot = FileName.find_last_of('.');
  return dot != std::string::npos && dot + 1 < FileName.size() && dot > 0;
}

// Sets the "changed" mark again on a copy that is about to be handed over: its former
// hand-off may have just cleared it.
void RemarkCopy(const std::string& Path) {
  const int fd = ::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  MarkCacheFileChanged(fd, Path);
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
  FClosedByUser = false;
  auto sameFile = [&](const TItem& Other) { return Other.Request.LocalName == Item.Request.LocalName; };
  if (record.Holds > 0) {
    // A rename or delete of the item is under way: the request waits for its end.
    std::erase_if(record.Parked, sameFile);
    record.Parked.push_back(std::move(Item));
    return;
  }
  auto same = std::find_if(FJobs.begin(), FJobs.end(),
                           [&](const TJob& Job) { return Job.Recover.empty() && sameFile(Job.Item); });
  if (same != FJobs.end())
    same->Item = std::move(Item);
  else if (Front)
    FJobs.push_front(TJob{{}, std::move(Item)});
  else
    FJobs.push_back(TJob{{}, std::move(Item)});
}

void TUploadHandoff::Queue(TItem Item) {
  {
    std::lock_guard lock(FLock);
    if (!Item.ChangedCopy.empty()) RemarkCopy(Item.ChangedCopy);
    AddJob(std::move(Item), false);
  }
  FWake.notify_all();
}

void TUploadHandoff::HandOverChangedCopies(std::vector<TUploadDrive*> Drives) {
  if (Drives.empty()) return;
  {
    std::lock_guard lock(FLock);
    FJobs.push_back(TJob{std::move(Drives), {}});
  }
  FWake.notify_all();
}

void TUploadHandoff::Forget(TUploadDrive* Drive) {
  std::unique_lock lock(FLock);
  FDrives.erase(Drive);
  for (auto& job : FJobs) {
    std::erase(job.Recover, Drive);
    if (job.Item.Drive == Drive) job.Item.Drive = nullptr;
  }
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
  std::erase_if(FJobs, [&](const TJob& Job) { return Job.Recover.empty() && gone.count(Job.Item.ChangedCopy) > 0; });
  for (const auto& copy : gone) FRecords.erase(copy);
}

std::size_t TUploadHandoff::Pending() {
  std::lock_guard lock(FLock);
  return FJobs.size() + (FBusy ? 1 : 0);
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
  return FWake.wait_for(lock, Timeout, [&] { return FJobs.empty() && !FBusy; });
}

bool TUploadHandoff::AnyOutstanding() const {
  return std::any_of(FRecords.begin(), FRecords.end(),
                     [](const auto& Entry) { return upload_ledger::Outstanding(Entry.second); });
}

bool TUploadHandoff::Waiting(const std::string& Key) const {
  if (FDelivering == Key) return true;
  return std::any_of(FJobs.begin(), FJobs.end(),
                     [&](const TJob& Job) { return Job.Recover.empty() && KeyOf(Job.Item) == Key; });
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
  msg::WindowHandle window = FOptions.FindUploader();
  if (!window) {
    FOptions.StartUploader(!hide);
    window = FOptions.FindUploader();
  }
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
  const unsigned kind = msg::register_message(hide ? kFileMessageNoWindowName : kFileMessageName);
  const msg::WindowHandle sender = FOptions.DriveWindow ? FOptions.DriveWindow() : 0;
  const auto answer =
      msg::send_copy_data(window, sender, kind, WriteUploadRequest(Item.Request), FOptions.SendTimeout);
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
  for (auto job = FJobs.begin(); job != FJobs.end();) {
    if (job->Recover.empty() && matches(KeyOf(job->Item))) {
      FRecords[KeyOf(job->Item)].Parked.push_back(std::move(job->Item));
      job = FJobs.erase(job);
    } else {
      ++job;
    }
  }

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
      if (!FWake.wait_until(lock, deadline, [&] { return FRecords[h.Copy].Ended >= awaited || FStopping; })) {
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
          const bool newer = std::any_of(FJobs.begin(), FJobs.end(), [&](const TJob& Job) {
            return Job.Recover.empty() && Job.Item.Request.LocalName == it->Request.LocalName;
          });
          if (!newer) FJobs.push_front(TJob{{}, std::move(*it)});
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
  bool settled = true;  // the report covers the copy's newest save
  bool followDelete = false;
  if (record != FRecords.end()) {
    TSaveRecord& r = record->second;
    const auto actions = upload_ledger::Reported(r, ReportOf(Outcome, ItemId), !r.Parked.empty());
    settled = actions.Settled;
    followDelete = actions.DeleteStored;
  }
  if (Outcome.More) return false;
  if (Outcome.Uploaded && settled && !followDelete && !Waiting(Copy) &&
      !(Drive && (!FDrives.count(Drive) || (Node && !Drive->CopyQuiet(Node)))))
    ClearCacheFileChanged(Copy);
  return followDelete;
}

void TUploadHandoff::Settle(const std::string& Copy, const TUploadOutcome& Outcome) {
  if (Copy.empty() || Outcome.More) return;
  {
    std::lock_guard lock(FLock);
    auto record = FRecords.find(Copy);
    if (record == FRecords.end()) return;
    upload_ledger::Settle(record->second, ReportOf(Outcome));
    DropIfSettled(Copy);
  }
  FWake.notify_all();
}

void TUploadHandoff::Run() {
  std::unique_lock lock(FLock);
  for (;;) {
    const auto work = [&] { return FStopping || !FJobs.empty(); };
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
    TJob job = std::move(FJobs.front());
    FJobs.pop_front();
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
    FDelivering = key;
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
      std::uint64_t save = 0;
      const auto& text = job.Item.Request.Save;
      std::from_chars(text.data(), text.data() + text.size(), save);
      upload_ledger::Taken(FRecords[key], save, job.Item.Request.LocalName);
      DropIfSettled(key);
    } else {
      // A newer request for the same file takes this one's place; a hold keeps it back;
      // else it goes first again.
      const bool newer = std::any_of(FJobs.begin(), FJobs.end(), [&](const TJob& Job) {
        return Job.Recover.empty() && Job.Item.Request.LocalName == job.Item.Request.LocalName;
      });
      auto record = FRecords.find(key);
      if (record != FRecords.end() && record->second.Holds > 0) {
        auto& parked = record->second.Parked;
        const bool parkedNewer = std::any_of(parked.begin(), parked.end(), [&](const TItem& Item) {
          return Item.Request.LocalName == job.Item.Request.LocalName;
        });
        if (!parkedNewer) parked.insert(parked.begin(), std::move(job.Item));
      } else if (!newer) {
        FJobs.push_front(std::move(job));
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

// ---- the drive that hands over ----------------------------------------------------------------

TUploadDrive::TUploadDrive(const std::string& ADriveLetter, const std::string& ADriveLabel,
                           const std::string& ADriveFolder, std::shared_ptr<TUploadHandoff> Handoff,
                           std::shared_ptr<const TDriveOptions> Options)
    : TDrive(ADriveLetter, ADriveLabel, ADriveFolder, std::move(Options)), FHandoff(std::move(Handoff)) {
  std::lock_guard lock(FHandoff->FLock);
  FHandoff->FDrives.insert(this);
}

TUploadDrive::~TUploadDrive() {
  // Unmount first: no handler may queue once the hand-off forgot the drive.
  Unmount();
  FHandoff->Forget(this);
  // The server calls reports asked for end before the drive does.
  FServerCalls.reset();
}

void TUploadDrive::RunServerCall(std::function<void()> Call) { FServerCalls->Post(std::move(Call)); }

void TUploadDrive::QueueUpload(const std::string& LocalName, const TCloudFilePtr& Node, const std::string& ParentId,
                               const std::string& ProcessName) {
  if (!Node) return;
  {
    // A node out of the tree has no drive path (its name alone): nothing names its place.
    std::lock_guard tree(FTreeLock);
    if (Node->FullName().rfind('\\', 0) != 0) return;
  }
  std::string local = LocalName;
  if (IsTempCopyProgram(ProcessName)) {
    // An editor's file without extension is its own temporary save.
    if (!HasExtension(FileNamePart(LocalName))) return;
    const std::string copy = MakeTemporaryCopy(LocalName, std::time(nullptr));
    if (!copy.empty()) local = copy;
  }
  TUploadHandoff::TItem item;
  {
    std::lock_guard tree(FTreeLock);
    item.Request = {Node->Id(), ParentId, local, DriveLetter() + Node->FullName(), Node->Password(), {}};
  }
  item.ChangedCopy = LocalName;
  item.Drive = this;
  item.Node = Node;
  FHandoff->Queue(std::move(item));
}

void TUploadDrive::UploadReported(const TItemInfo& Item, const TUploadOutcome& Outcome) {
  TCloudFilePtr node;
  {
    std::lock_guard tree(FTreeLock);
    if (!FindCloudFile(Item.FullName, node)) node.reset();
  }
  // The mark goes first where the upload settled the copy: a copy that keeps it (a newer
  // change waits) keeps the node's size and time too.
  const std::string copy = GetCacheFileName(Item.FullName);
  LogLine(copy + " - reported " + (Outcome.Uploaded ? "uploaded" : "not uploaded") + " (save " + Outcome.Save +
              (Outcome.More ? ", more follows" : "") + (node ? "" : ", no item") + ")",
          "queue");
  if (FHandoff->Reported(this, node, copy, Outcome, Item.Id))
    // The item was deleted on the drive while this upload stored it.
    RunServerCall([this, name = Item.FullName, id = Item.Id] { DeleteUploadedAfterDelete(name, id); });
  else if (Outcome.Uploaded)
    UpdateFileAttributes(Item);
  // Only now a rename or delete that waits for this report goes on: the node has its id.
  FHandoff->Settle(copy, Outcome);
}

namespace {

// The uploads of one item held back during its rename, move or delete.
class THandoffHold : public TDrive::TUploadsHold {
 public:
  THandoffHold(TUploadDrive& Drive, std::string OldPath, std::string OldCopy,
               std::vector<TUploadHandoff::THeldCopy> Held)
      : FDrive(Drive), FOldPath(std::move(OldPath)), FOldCopy(std::move(OldCopy)), FHeld(std::move(Held)) {}
  ~THandoffHold() override {
    if (FEnded) return;
    // The change failed: the item stays where it was. Its requests waiting in the drive go
    // as they were, and what the upload program gave back goes to it again.
    FDrive.Handoff().Release(FHeld, TUploadHandoff::THoldEnd::PutBack);
    for (const auto& held : FHeld)
      if (held.Copy.size() >= FOldCopy.size() && held.Unsent)
        FDrive.QueueUploadAt(FOldPath + DrivePathBelow(held.Copy), true);
  }

  void Moved(const std::string& NewPath) override {
    FEnded = true;
    // An upload that outlived the wait stores the item by its old name when the item had
    // no id: a second item, which its report takes away again.
    for (auto& held : FHeld)
      if (held.Running && held.Copy.size() >= FOldCopy.size())
        held.Stray = FDrive.ItemIdAt(NewPath + DrivePathBelow(held.Copy)).empty();
    for (const auto& id : FDrive.Handoff().Release(FHeld, TUploadHandoff::THoldEnd::Moved))
      FDrive.DeleteUploadedAfterDelete(FOldCopy, id);
    // What the server has not got goes again from the item's new place.
    for (const auto& held : FHeld) {
      if (held.Copy.size() < FOldCopy.size()) continue;
      // Also a save that came during the hold: it marked the copy.
      FDrive.QueueUploadAt(NewPath + DrivePathBelow(held.Copy), held.Unsent);
    }
  }

  void Deleted(const std::string& DeletedId) override {
    FEnded = true;
    for (const auto& id : FDrive.Handoff().Release(FHeld, TUploadHandoff::THoldEnd::Deleted))
      if (id != DeletedId) FDrive.DeleteUploadedAfterDelete(FOldCopy, id);
  }

 private:
  // The drive path below the held item of one of its copies ("" for the item's own).
  std::string DrivePathBelow(const std::string& Copy) const {
    std::string below = Copy.substr(FOldCopy.size());
    std::replace(below.begin(), below.end(), '/', '\\');
    return below;
  }

 private:
  TUploadDrive& FDrive;
  std::string FOldPath;
  std::string FOldCopy;
  std::vector<TUploadHandoff::THeldCopy> FHeld;
  bool FEnded = false;
};

}  // namespace

std::unique_ptr<TDrive::TUploadsHold> TUploadDrive::HoldUploads(const std::string& DrivePath, bool Folder) {
  const std::string copy = GetCacheFileName(DrivePath);
  if (copy.empty()) return nullptr;
  return std::make_unique<THandoffHold>(*this, DrivePath, copy, FHandoff->Hold(copy, Folder));
}

std::vector<TDrive::TLocalCopy> TDrive::LocalOnlyCopies(const std::string& FullName) const {
  std::vector<TLocalCopy> found;
  std::string relative;
  // The root of a drive that shows the service's root is the cache's own root.
  const bool root = FullName.empty() || FullName == "\\";
  if (!GetCacheRelativeName(FullName, relative) && !(root && CloudFolder().empty())) return found;
  const std::string folder = Cache().FullPath(relative);
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsCopyName(name) || !IsAcceptableItemName(name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!IsCacheFileChanged(it->path().string())) continue;
    found.push_back({name, st.st_size, st.st_mtim.tv_sec, st.st_atim.tv_sec, {}, false});
  }
  return found;
}

void TDrive::AdoptLocalCopies(const TCloudFilePtr& Folder, const std::vector<TLocalCopy>& Copies) {
  for (const auto& copy : Copies) {
    TCloudFilePtr known;
    if (Folder->GetItemByName(copy.Name, known)) continue;
    TCloudFilePtr node = TCloudFile::Create(copy.Name, copy.IsFolder);
    node->SetId(copy.Id);
    if (!copy.IsFolder) {
      node->SetSize(copy.Size);
      node->SetAllocationSize(copy.Size);
    }
    node->SetCreationTime(UnixToDateTime(copy.Written));
    node->SetLastAccessTime(UnixToDateTime(copy.Accessed));
    node->SetLastWriteTime(UnixToDateTime(copy.Written));
    Folder->Add(node);
  }
}

void TDrive::DeleteUploadedAfterDelete(const std::string& DrivePath, const std::string& Id) {
  if (Id.empty()) return;
  TTarvik client;
  if (client.DeleteFile(Id))
    LogLine(DrivePath + " - deleted again: its upload ended after the file's delete", "queue");
  else
    LogLine(DrivePath + " - the upload of a deleted file could not be taken back: " + client.LastStatus(),
            "queue.error", true);
}

std::string TDrive::ItemIdAt(const std::string& DrivePath) const {
  std::lock_guard tree(FTreeLock);
  TCloudFilePtr node;
  return FindCloudFile(DrivePath, node) ? node->Id() : std::string();
}

void TDrive::QueueUploadAt(const std::string& DrivePath, bool Unsent) {
  TCloudFilePtr node;
  std::string parentId, relative;
  {
    std::lock_guard tree(FTreeLock);
    if (!FindCloudFile(DrivePath, node) || node->IsFolder() || !GetCacheRelativeName(node->FullName(), relative))
      return;
    if (IsUploadExcluded(*node, relative) || (node->FileAttributes() & FILE_ATTRIBUTE_TEMPORARY)) return;
    if (TCloudFilePtr parent = node->Parent()) parentId = parent->Id();
  }
  // An open file that wrote to the copy hands it over at its close.
  if (HasModifiedContext(node.get())) return;
  const std::string copy = Cache().FullPath(relative);
  if (GetFileSize64(copy) < 0 || !(Unsent || IsCacheFileChanged(copy))) return;
  QueueUpload(copy, node, parentId, {});
}

// ---- TDrive: copies, changed copies, upload reports ---------------------------------------------

bool TDrive::CopyQuiet(const TCloudFilePtr& Node) { return !HasModifiedContext(Node.get()); }

std::optional<TDrive::TChangedCopy> TDrive::ChangedCopyOf(const std::string& Full,
                                                           const std::vector<std::string>& Names) {
  if (Names.empty()) return std::nullopt;
  std::string drivePath;
  for (const auto& n : Names) {
    if (!IsAcceptableItemName(n)) return std::nullopt;
    drivePath += "\\" + n;
  }
  std::string relative;
  if (!GetCacheRelativeName(drivePath, relative)) return std::nullopt;
  // The folders on the way, listed when the tree does not know them yet.
  TCloudFilePtr folder = RootFolder();
  for (std::size_t i = 0; folder && i + 1 < Names.size(); ++i) {
    bool syncing = false;
    RefreshFolder(folder, false, syncing, {});
    std::lock_guard tree(FTreeLock);
    TCloudFilePtr next;
    if (!folder->GetItemByName(Names[i], next) || !next->IsFolder()) next.reset();
    folder = next;
  }
  if (!folder) {
    LogLine(Full + " - its folder is not on the server", "queue.error");
    return std::nullopt;
  }
  bool syncing = false;
  RefreshFolder(folder, false, syncing, {});
  TChangedCopy copy;
  copy.CopyPath = Full;
  std::lock_guard tree(FTreeLock);
  TCloudFilePtr node;
  const bool known = folder->GetItemByName(Names.back(), node);
  if (!known) {
    // Made on the drive and never uploaded: the node comes back from its copy.
    struct stat st {};
    if (::lstat(Full.c_str(), &st) != 0) return std::nullopt;
    node = TCloudFile::Create(Names.back(), false);
    node->SetSize(st.st_size);
    node->SetAllocationSize(st.st_size);
    node->SetCreationTime(UnixToDateTime(st.st_mtim.tv_sec));
    node->SetLastAccessTime(UnixToDateTime(st.st_atim.tv_sec));
    node->SetLastWriteTime(UnixToDateTime(st.st_mtim.tv_sec));
  }
  if (node->IsFolder() || IsUploadExcluded(*node, relative)) return std::nullopt;
  // Open files hand their copy over when they close.
  if (known && HasModifiedContext(node.get())) return std::nullopt;
  if (!known) folder->Add(node);
  copy.Node = node;
  copy.FileId = node->Id();
  copy.ParentId = folder->Id();
  copy.DrivePath = DriveLetter() + node->FullName();
  copy.Password = node->Password();
  return copy;
}

std::vector<TDrive::TChangedCopy> TDrive::ChangedCopies(std::set<std::string>& Claimed) {
  std::vector<TChangedCopy> result;
  if (!IsMounted()) return result;
  const TCacheFolder cache = Cache();
  std::string base;
  if (!CloudFolder().empty() && !CacheRelativeName(CloudFolder(), "", base)) return result;
  const fs::path top = cache.FullPath(base);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(top, ec))) return result;

  // The marked copies first (the walk never follows a link).
  std::vector<std::pair<std::string, std::vector<std::string>>> marked;  // full path, names below top
  for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string name = it->path().filename().string();
    if (!IsCopyName(name)) continue;
    const std::string full = it->path().string();
    if (Claimed.count(full) || !IsCacheFileChanged(full) || CacheFileMarkedByThisProgram(full)) continue;
    std::vector<std::string> names;
    for (const auto& part : it->path().lexically_relative(top)) names.push_back(part.string());
    marked.emplace_back(full, std::move(names));
  }

  for (auto& [full, names] : marked) {
    try {
      if (auto copy = ChangedCopyOf(full, names)) {
        Claimed.insert(full);
        result.push_back(std::move(*copy));
      }
    } catch (...) {
      // A folder that cannot be listed now: the mark stays for the next start.
    }
  }
  return result;
}

void TDrive::TakeReportedName(const TCloudFilePtr& Node, const std::string& Name) {
  if (!IsAcceptableItemName(Name) || KeepsNameForDatedCopy(Node->Name(), Name)) return;
  TCloudFilePtr parent = Node->Parent();
  if (!parent) return;
  if (!SameCloudName(Name, Node->Name())) {
    TCloudFilePtr other;
    if (parent->GetItemByName(Name, other) && other != Node) return;  // the name is another node's
  }
  const std::string oldPath = Node->FullName();
  std::string from, to;
  const bool movable = GetCacheRelativeName(oldPath, from);
  Node->Rename(Name);
  const std::string newPath = Node->FullName();
  // The copy goes with its node, unless a copy is at the new name already.
  if (movable && GetCacheRelativeName(newPath, to) && from != to) {
    const TCacheFolder cache = Cache();
    if (!cache.Exists(to)) cache.Move(from, to);
  }
  if (oldPath != newPath) {
    NotifyChange(oldPath, fskit::ChangeAction::RenamedOldName);
    NotifyChange(newPath, fskit::ChangeAction::RenamedNewName);
  }
}

void TDrive::UpdateFileAttributes(const TItemInfo& Item) {
  TCloudFilePtr node;
  bool notify = false;
  {
    // A reported name moves the node with its copy (TakeReportedName): in one step
    // against a finishing download, which puts the copy where the node is.
    std::lock_guard place(CachePlaceLock());
    std::lock_guard tree(FTreeLock);
    if (FindCloudFile(Item.FullName, node) && !node->PreviousName().empty()) node.reset();
    if (!node && !Item.Id.empty()) {
      TCloudFilePtr folder;
      if (FindParentFolder(Item.FullName, folder) && folder->GetItemById(Item.Id, node) &&
          node->PreviousName().empty())
        notify = true;
      else
        node.reset();
    }
    if (!node || node->IsFolder()) return;
    if (Item.Name != node->Name()) TakeReportedName(node, Item.Name);
    node->SetId(Item.Id);
    // A listing asked for before this report knows the item's former size and time.
    node->Touch();
    // A copy that still carries the changed mark holds a newer change than the one
    // reported: its size and time stay until that change is reported.
    const bool unsent = HoldsUnsentChanges(*node);
    const TDateTime written = ParseServerDateTime(Item.LastWriteTime);
    if (!unsent && written > node->LastWriteTime()) node->SetLastWriteTime(written);
    std::int64_t size = 0;
    try {
      std::size_t used = 0;
      size = std::stoll(Item.Size, &used);
      if (used != Item.Size.size() || size < 0) size = 0;
    } catch (...) {
      size = 0;
    }
    if (!unsent) {
      node->SetSize(size);
      node->SetAllocationSize(size);
    }
    node->SetFileAttributes(node->FileAttributes() & ~fskit::kAttributeArchive);
    if (size == 1 && !unsent) {
      struct stat st {};
      std::string relative;
      if (GetCacheRelativeName(node->FullName(), relative) && Cache().Stat(relative, st) && st.st_size == 0) {
        node->SetSize(0);
        node->SetAllocationSize(0);
      }
    }
  }
  if (notify) NotifyChange(Item.FullName, fskit::ChangeAction::Modified);

  // The server lock that an open editor's lock file asks for.
  RunServerCall([this, node] { LockIfPairedWithLockFile(node); });
}

void TDrive::LockIfPairedWithLockFile(const TCloudFilePtr& Node) {
  if (!LockSession()->UserInfo.CanLockFiles) return;
  std::string id, name;
  {
    std::lock_guard tree(FTreeLock);
    TCloudFilePtr parent = Node->Parent();
    if (Node->Id().empty() || Node->IsLocked() || !parent) return;
    name = Node->Name();
    id = Node->Id();
    const bool revit = name.size() >= 4 && SameCloudName(std::string_view(name).substr(name.size() - 4), ".rvt");
    if (!revit) {
      bool paired = false;
      for (const auto& child : parent->Children())
        if (child != Node && IsLockFileName(child->Name()) &&
            (PairLockFile(name, child->Name()) == TLockPairing::Exact || IsDwlLockOf(name, child->Name())))
          paired = true;
      if (!paired) return;
    }
    if ((Node->FileAttributes() & fskit::kAttributeReadOnly) || Node->IsReadOnly()) return;
  }
  TTarvik client;
  if (client.LockFile(id)) {
    {
      std::lock_guard tree(FTreeLock);
      Node->SetIsLocked(true);
    }
    Notify(name + " has been locked.", neNone);
  } else {
    Notify("Could not lock " + name + ".\r\n" + client.LastStatus(), neCommon);
  }
}
