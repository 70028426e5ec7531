// The saved queue of TVelmoDriveUploadsForm: read at creation, queued after sign-in,
// rewritten on every change of the queue.
#include "uploader/velmodrive_uploads_form.h"

#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/velmoapps_common.h"

#include <filesystem>
#include <map>
#include <sys/stat.h>

std::string SavedQueueFileName() { return TempFolder() + kSavedQueueName; }

namespace {
// The first of base, base.1, base.2, ... that names nothing (not even a dangling link).
std::string UnusedSideName(const std::string& base) {
  std::string name = base;
  std::error_code ec;
  for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(name, ec)); ++n)
    name = base + "." + std::to_string(n);
  return name;
}
}  // namespace

void TVelmoDriveUploadsForm::LoadSavedQueue() {
  std::lock_guard s(FSaveLock);
  FLoadResult = FUnrestored.LoadFromFile(FSavedQueueFile);
  if (!FLoadResult.Exists) return;
  if (!FLoadResult.Readable) {
    // Never overwrite a queue we could not read: move it aside (a rename keeps its content,
    // and for a link its target, untouched) so that this run can save and upload new work.
    // Only where even that fails is the queue left in place and not saved in this run.
    const std::string aside = UnusedSideName(FSavedQueueFile + ".unreadable");
    std::error_code ec;
    std::filesystem::rename(FSavedQueueFile, aside, ec);
    FSaveBlocked = static_cast<bool>(ec);
    Log("The saved upload queue " + FSavedQueueFile + " cannot be read (" + FLoadResult.Error + "); " +
            (ec ? "it is left as it is and the queue is not saved in this run (" + ec.message() + ")"
                : "it is kept as " + aside + " and a new queue is started"),
        "error", true);
    FLoadResult.Exists = false;
    return;
  }
  if (!FLoadResult.Complete) {
    // Keep the damaged file as it was before anything rewrites it.
    const std::string copy = FSavedQueueFile + ".damaged";
    std::error_code ec;
    std::filesystem::copy_file(FSavedQueueFile, copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) ::chmod(copy.c_str(), 0600);
    Log("The saved upload queue " + FSavedQueueFile + " is damaged: " + FLoadResult.Error + "; " +
            std::to_string(FUnrestored.Entries().size()) + " entries before the damage are restored" +
            (ec ? std::string("; no copy could be kept: ") + ec.message() : "; a copy is kept as " + copy),
        "error", true);
  }
  if (!FLoadResult.SavesError.empty())
    Log("The save numbers of the saved upload queue " + FSavedQueueFile + ".Saves cannot be read (" +
            FLoadResult.SavesError + "); every entry is queued again, and the drive takes their reports as of "
            "unknown saves",
        "error", true);
  if (FLoadResult.PasswordsLost > 0)
    Log(std::to_string(FLoadResult.PasswordsLost) +
            " file passwords of the saved upload queue could not be opened (the protection key cannot be read); "
            "those uploads stay failed and are saved again as they are",
        "error", true);
}

void TVelmoDriveUploadsForm::StartJournal(std::optional<TUploadJournalState> Restored,
                                          const std::deque<std::string>& Reports) {
  TUploadJournalState state;
  {
    std::lock_guard s(FSaveLock);
    if (Restored) {
      FUnrestored = std::move(Restored->Queue);
      FUnrestored.SetFileCalls(FOptions.SavedQueueFileCalls);
      FLoadResult = {};
      FLoadResult.Exists = !FUnrestored.Empty();
    }
  }
  if (!Restored) LoadSavedQueue();
  {
    std::lock_guard s(FSaveLock);
    // A queue that could not be read is not saved in this run: the journal would stand
    // for it at the next start.
    if (FSaveBlocked) return;
    state.Queue = FUnrestored;
  }
  state.Reports = Reports;
  std::string error;
  if (FJournal->Start(state, &error)) return;
  Log("The upload journal cannot be started (" + error + "); every change of the queue is flushed whole", "error",
      true);
  // A former run's journal would stand for the queue at the next start: it goes once the
  // files hold what it held (the reports' file is flushed as the outbox reads them).
  FJournaling = false;
  if (SaveQueue()) FJournal->Remove();
}

void TVelmoDriveUploadsForm::ScheduleJournalFlush() {
  if (!FJournal->CommitDue()) return;
  PostToForm([](TVelmoDriveUploadsForm& form) {
    if (!form.FJournalFlushTimer.isActive()) form.FJournalFlushTimer.start();
  });
}

void TVelmoDriveUploadsForm::FlushJournal() {
  std::string error;
  if (FJournal->CommitDue() && !FJournal->Commit(&error)) Log("The upload queue cannot be saved: " + error, "error", true);
}

void TVelmoDriveUploadsForm::GetCachedFiles() {
  if (!FLoadResult.Exists) return;
  std::vector<TUploadCache::TEntry> entries;
  std::map<std::string, std::string> saves;
  {
    std::lock_guard s(FSaveLock);
    entries = FUnrestored.Entries();
    for (const auto& entry : entries) saves[entry.first] = FUnrestored.SaveOf(entry.first);
  }
  for (const auto& [local, destination] : entries) {
    struct stat st {};
    if (local.empty() || ::stat(local.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto item = std::make_shared<TUploadFile>();
    item->SetId(destination.Id);
    item->SetPId(destination.PId);
    item->SetLocalName(local);
    item->SetCloudName(destination.Name);
    item->SetPassword(destination.Password);
    item->TakeSave(saves[local]);
    if (destination.PasswordSealed) {
      item->PasswordSealed = true;
      item->State = usFailed;
      item->SetStatus(kPasswordSealedStatus);
    }
    item->Size = GetFileSize64(local);
    if (FUploadsList.AddObject(local, item))
      Log(local + " [" + std::to_string(item->Size.load()) + " B]", "queued.resumed");
  }
  {
    std::lock_guard s(FSaveLock);
    FUnrestored.Clear();
  }
  // The file now holds exactly the queue (and goes when the queue is empty).
  SaveQueue();
  if (!FLoadResult.Complete && FLoadResult.Readable)
    ShowNotification("The saved upload queue was damaged. The uploads read before the damage are queued again; "
                     "the file is kept as " + FSavedQueueFile + ".damaged.",
                     neUploadError);
  FLoadResult.Exists = false;
  if (!FUploadsList.Empty() && RegReadString(platform::Registry::CurrentUser, kDriveSettingsKey, "HideUploads") != "1")
    ShowUploadsWindow();
  QueueListProcessing(false);
}

bool TVelmoDriveUploadsForm::SaveQueue(bool Flush) {
  TUploadCache queued;
  std::uint64_t seq = 0;
  {
    TThreadSafeStringList<TUploadFile>::Locked locked(FUploadsList);
    seq = ++FSaveSeq;
    FQueueSaveDue = false;  // this snapshot holds every removal made so far
    for (const auto& line : locked.Lines()) {
      if (!line.Object) continue;
      queued.Add(line.Text, {line.Object->Id(), line.Object->PId(), line.Object->CloudName(), line.Object->Password(),
                             line.Object->PasswordSealed});
      queued.SetSave(line.Text, line.Object->Save());
    }
  }
  std::lock_guard s(FSaveLock);
  TUploadCache all;
  all.SetFileCalls(FOptions.SavedQueueFileCalls);
  std::string error;
  // A later snapshot is already written: it holds this one's changes too, and is
  // flushed now when this save must be on the disk.
  const bool journaled = FJournaling && FJournal->Started();
  if (seq <= FSavedSeq) {
    if (!Flush || FSavedSeq <= FFlushedSeq) return true;
    if (journaled) {
      if (!FJournal->Commit(&error)) {
        Log("The upload queue cannot be saved: " + error, "error", true);
        return false;
      }
      FFlushedSeq = FSavedSeq;
      return true;
    }
    if (!all.FlushFile(FSavedQueueFile, &error, &FSavesOnDisk)) {
      Log("The upload queue cannot be saved: " + error, "error", true);
      return false;
    }
    FFlushedSeq = FSavedSeq;
    return true;
  }
  if (FSaveBlocked) return false;
  for (const auto& [local, destination] : FUnrestored.Entries()) {
    all.Add(local, destination);
    all.SetSave(local, FUnrestored.SaveOf(local));
  }
  for (const auto& [local, destination] : queued.Entries()) {
    all.Add(local, destination);
    all.SetSave(local, queued.SaveOf(local));
  }
  if (journaled) {
    FJournal->MatchQueue(all);
    // The file shows the queue; the journal keeps it. A file that cannot be written costs
    // nothing now (the program's end writes it again, and keeps the journal if it fails).
    if (!all.SaveToFile(FSavedQueueFile, &error, false, &FSavesOnDisk))
      Log("The upload queue file cannot be written: " + error, "error", true);
    if (Flush && !FJournal->Commit(&error)) {
      Log("The upload queue cannot be saved: " + error, "error", true);
      return false;
    }
    FSavedSeq = seq;
    if (Flush) FFlushedSeq = seq;
    else ScheduleJournalFlush();
    return true;
  }
  if (!all.SaveToFile(FSavedQueueFile, &error, Flush, &FSavesOnDisk)) {
    Log("The upload queue cannot be saved: " + error, "error", true);
    return false;
  }
  FSavedSeq = seq;
  if (Flush) FFlushedSeq = seq;
  return true;
}
