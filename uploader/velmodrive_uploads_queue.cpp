// The queue of TVelmoDriveUploadsForm: intake, passes, upload threads, status, reports
// and the deletion of uploaded files.
#include "uploader/velmodrive_uploads_form.h"

#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/transport_failure.h"
#include "client/velmoapps_common.h"
#include "platform/file_stamp.h"
#include "platform/file_use.h"
#include "platform/main_thread.h"

#include <QApplication>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace msg = platform::messages;

namespace {

// How long a withdrawal waits for a report with an item's id to reach the drive.
constexpr std::chrono::milliseconds kMoreReportWait{500};

bool FileExists(const std::string& Path, struct stat* Found = nullptr) {
  struct stat st {};
  if (!Found) Found = &st;
  return !Path.empty() && ::stat(Path.c_str(), Found) == 0 && !S_ISDIR(Found->st_mode);
}

// The file-name part of a path with "/" or "\" separators.
std::string NamePart(std::string Path) {
  std::replace(Path.begin(), Path.end(), '/', '\\');
  const auto slash = Path.find_last_of('\\');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

std::string FileNameOf(const std::string& LocalName) {
  return std::filesystem::path(LocalName).filename().string();
}

// The real folder of an existing folder path; empty when it cannot be resolved.
std::string RealFolder(const std::string& Folder) {
  std::error_code ec;
  auto p = std::filesystem::canonical(Folder, ec);
  return ec ? std::string() : p.string();
}

// Whether Child (a real path) lies inside Folder (a real path), by whole components.
bool IsBelow(const std::string& Child, const std::string& Folder) {
  if (Folder.empty() || Child.size() <= Folder.size()) return false;
  if (Child.compare(0, Folder.size(), Folder) != 0) return false;
  return Folder == "/" || Child[Folder.size()] == '/';
}

}  // namespace

// ---- Intake -----------------------------------------------------------------------------------

msg::LResult TVelmoDriveUploadsForm::CopyDataReceived(const msg::CopyData& Data) {
  const bool fromDrive =
      Data.dw_data == FFileWithdrawMessage || Data.dw_data == FFileMessage || Data.dw_data == FFileMessageNoWindow;
  if (!fromDrive) return 0;
  // The drive's window is there (again, say, after the drive started anew): reports that
  // wait for their next try go now. A rename or delete on the drive may wait for them.
  if (FReports) FReports->Kick();
  if (Data.dw_data == FFileWithdrawMessage) return WithdrawReceived(Data);
  TUploadRequest request;
  try {
    request = ReadUploadRequest(Data.bytes);
  } catch (const EStringSequenceError& e) {
    Log(std::string("Malformed upload request: ") + e.what(), "error", true);
    return 0;
  }
  // A new request takes back a close request: the program stays for the work.
  FCloseRequested = false;
  // One look gives whether the file is there, and a new item's size and date.
  struct stat found {};
  if (!FileExists(request.LocalName, &found)) {
    // Nothing to send (the file moved or went before it came): the drive hears that the
    // request ended, or it would wait for its report.
    ReportNotUploaded(request.DrivePath, request.Save, request.LocalName);
    Log(request.LocalName + " - File not found", "upload.failed", true);
    // The request counts as taken once its report is on the disk.
    if (!SaveQueue()) return 0;
    return 1;
  }

  std::shared_ptr<TUploadFile> queued;
  {
    // Under the list's lock, under which an upload thread decides whether its item is done:
    // the mark is either seen there or the item is gone and the request queues it anew.
    TThreadSafeStringList<TUploadFile>::Locked locked(FUploadsList);
    queued = FUploadsList.ObjectByItem(request.LocalName);
    if (queued) queued->TakeSave(request.Save);
    // The file changed again while its upload runs: send the newer content afterwards.
    if (queued && queued->ThreadRunning) {
      queued->RunAgain = true;
    } else if (queued && queued->State == usFailed) {
      // A new save of a file whose upload failed goes with its new content.
      queued->TransportFailures = 0;
      queued->SetResumeUploadCode("");
      queued->StoreCompletedSize(0);
      queued->SetStatus("");
      queued->SetNoticedFailure("");
      queued->Size = GetFileSize64(request.LocalName);
      queued->State = usPending;
    }
  }
  if (!queued) {
    auto item = std::make_shared<TUploadFile>();
    item->SetId(request.FileId);
    item->SetPId(request.ParentId);
    item->SetLocalName(request.LocalName, GetFileDate(found));
    item->SetCloudName(request.DrivePath);
    item->SetPassword(request.Password);
    item->TakeSave(request.Save);
    item->Size = found.st_size;
    if (FUploadsList.AddObject(request.LocalName, item)) {
      // The drive takes our answer as the hand-over: the request is on disk before it, or
      // refused, and the drive keeps it and asks again.
      if (!SaveQueue()) {
        FUploadsList.RemoveObject(item);
        Log(request.LocalName + " - The upload queue cannot be saved; the request is refused", "error", true);
        return 0;
      }
      Log(request.LocalName + " [" + std::to_string(item->Size.load()) + " B]", "queued");
    }
  }
  if (Data.dw_data == FFileMessage && !isMinimized() && !isVisible()) ShowUploadsWindow();
  QueueListProcessing(false);
  return 1;
}

msg::LResult TVelmoDriveUploadsForm::WithdrawReceived(const msg::CopyData& Data) {
  std::string local;
  try {
    TStringSequenceReader reader(Data.bytes);
    local = reader.ReadString();
  } catch (const EStringSequenceError& e) {
    Log(std::string("Malformed withdrawal: ") + e.what(), "error", true);
    return 0;
  }
  std::shared_ptr<TUploadFile> item;
  {
    TThreadSafeStringList<TUploadFile>::Locked locked(FUploadsList);
    item = FUploadsList.ObjectByItem(local);
  }
  // The report with the id of the item an upload of it stored usually reaches the drive
  // within moments: it is waited for (briefly) rather than answered "running", which would
  // keep the drive waiting for the whole next upload.
  if (item && FReports) FReports->WaitDelivered(item->MoreReportTicket, kMoreReportWait);
  {
    TThreadSafeStringList<TUploadFile>::Locked locked(FUploadsList);
    item = FUploadsList.ObjectByItem(local);
    // An item leaves the list only after its report went to the outbox: while the path's
    // own waits there, the drive waits for it (and for a former run's, whose paths are
    // not known here).
    if (!item) return ReportFollows(local) ? kWithdrawRunning : kWithdrawn;
    // Only an upload whose completion went out may still store the file: the drive
    // waits for its report. Any other is stopped where it is (a transfer is aborted, a
    // wait for the file ends) and sends nothing, not even a report.
    if (item->ThreadRunning && item->CompletionSent) return kWithdrawRunning;
    // Its item's id is on its way to the drive: the drive waits for that report first.
    if (!ReportDelivered(item->MoreReportTicket)) return kWithdrawRunning;
    item->State = usStopped;
  }
  item->StopCloudControl();
  // A thread that waits for the file to be closed leaves now, freeing its place.
  WakeSleepers();
  RemoveUpload(item);
  Log(local + " - withdrawn: the file was renamed, moved or deleted on the drive", "queue");
  return kWithdrawn;
}

// ---- Passes -------------------------------------------------------------------------------------

void TVelmoDriveUploadsForm::QueueListProcessing(bool ResetFailed, bool FromTimer) {
  if (platform::is_main_thread()) {
    ReapThreads();
    if (FCloseRequested) {
      EndWhenIdle();
      return;
    }
    ProcessQueue(ResetFailed, FromTimer);
    return;
  }
  PostToForm([ResetFailed, FromTimer](TVelmoDriveUploadsForm& form) { form.QueueListProcessing(ResetFailed, FromTimer); });
}

void TVelmoDriveUploadsForm::ProcessQueue(bool ResetFailed, bool FromTimer) {
  if (FCloseRequested || FTerminating || FEnding) return;
  if (FProcessingQueue) {
    FProcessFilesTimer.start();
    return;
  }
  if (FUploadsList.Empty()) return;
  FProcessingQueue = true;
  FProcessFilesTimer.stop();
  const int parallel = Settings().ParallelTransfers;
  std::int64_t active = 0;
  std::int64_t failed = 0;
  try {
    TThreadSafeStringList<TUploadFile>::Locked locked(FUploadsList);
    // A copy of the lines: starting an item may take its line out of the list.
    const auto lines = locked.Lines();
    for (const auto& line : lines) {
      const auto& item = line.Object;
      if (!item) continue;
      if (item->ThreadRunning) {
        if (++active >= parallel) break;
        continue;
      }
      // A failed item counts for the notice once, and again at each 5-minute pass: the
      // passes that follow every intake, upload and status never repeat it.
      auto countFailed = [&] {
        if (FromTimer || item->NoticedFailure().empty()) ++failed;
        if (item->NoticedFailure().empty()) item->SetNoticedFailure(item->Status().empty() ? "failed" : item->Status());
      };
      if (item->PasswordSealed) {
        // Never sent with a password it cannot open; it stays failed.
        item->State = usFailed;
        if (!ResetFailed) countFailed();
        continue;
      }
      if (IsCloudNameBusy(item->CloudName())) continue;
      const TUploadState state = item->State;
      // An upload that failed on the way to the server goes again when its pause is over.
      const bool retryDue = state == usFailed && item->TransportFailures > 0 &&
                            (FromTimer || std::chrono::steady_clock::now() >= item->RetryDue.load());
      if (!ResetFailed && state == usFailed && !retryDue) countFailed();
      if (!(state == usPending || (ResetFailed && state == usFailed) || retryDue)) continue;
      ++active;
      item->State = usUploading;
      StartUploadThread(item);
      if (active >= parallel) break;
    }
  } catch (const std::exception& e) {
    AppException(e);
  }
  FProcessingQueue = false;
  FProcessFilesTimer.start();
  ScheduleTransportRetry();
  if (isVisible()) RefreshList();

  if (failed > 0) {
    ShowNotification("There are failed uploads.", neUploadError);
    if (!isVisible()) {
      ShowUploadsWindow();
      RefreshList();
    }
  }
}

void TVelmoDriveUploadsForm::ScheduleTransportRetry() {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::time_point::max();
  for (const auto& item : FUploadsList.Objects())
    if (item && item->State == usFailed && !item->ThreadRunning && item->TransportFailures > 0)
      next = std::min(next, item->RetryDue.load());
  if (next == Clock::time_point::max()) {
    FRetryTimer.stop();
    return;
  }
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(next - Clock::now(), Clock::duration::zero()));
  FRetryTimer.start(static_cast<int>(std::min<std::int64_t>(wait.count(), 24 * 3600 * 1000)));
}

void TVelmoDriveUploadsForm::RetryTransportFailures() {
  bool any = false;
  for (const auto& item : FUploadsList.Objects())
    if (item && item->TransportFailures > 0) {
      item->RetryDue = std::chrono::steady_clock::time_point{};
      any = true;
    }
  if (any) QueueListProcessing(false);
}

bool TVelmoDriveUploadsForm::IsCloudNameBusy(const std::string& CloudName) {
  TThreadSafeStringList<TUploadFile>::Locked locked(FUploadsList);
  for (const auto& line : locked.Lines()) {
    const auto& item = line.Object;
    if (!item || item->CloudName() != CloudName) continue;
    const TUploadState state = item->State;
    if (item->ThreadRunning || state == usWaiting || state == usUploading) return true;
  }
  return false;
}

void TVelmoDriveUploadsForm::RemoveUpload(const std::shared_ptr<TUploadFile>& Item) {
  if (!Item) return;
  if (FUploadsList.RemoveObject(Item)) SaveQueue();
  PostRefresh();
}

// ---- Upload threads ---------------------------------------------------------------------------

void TVelmoDriveUploadsForm::StartUploadThread(const std::shared_ptr<TUploadFile>& Item) {
  if (!Item) {
    QueueListProcessing(false);
    return;
  }
  const std::string local = Item->LocalName();
  if (local.empty() || !FileExists(local)) {
    RemoveUpload(Item);
    ReportNotUploaded(*Item);
    Log(local + " - File not found", "upload.failed", true);
    QueueListProcessing(false);
    return;
  }
  if (Item->PasswordSealed) {
    Item->State = usFailed;
    return;
  }
  // At most one thread per item, whatever its state says.
  if (Item->ThreadRunning.exchange(true)) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<TVelmoDriveUploadsForm*> form = FSelf;
  std::lock_guard l(FThreadsLock);
  FThreads.push_back({Item, done});
  try {
    FWorkers.Run([this, Item, done, form](TTarvik& client, const std::function<void()>& finishing) {
      UploadThread(Item, client);
      finishing();
      *done = true;
      // The upload's final pass request, made once it counts as ended, so that a close
      // request then finds the program idle; the list shows how it ended.
      platform::post_to_main_thread([form] {
        if (auto self = form.lock()) {
          if ((*self)->FQueueSaveDue) (*self)->SaveQueue(false);
          (*self)->RefreshList();
          (*self)->QueueListProcessing(false);
        }
      });
    });
  } catch (const std::system_error&) {
    // No thread for it now: the item waits for the next pass.
    FThreads.pop_back();
    Item->ThreadRunning = false;
  }
}

bool TVelmoDriveUploadsForm::SleepUnlessEnding(std::chrono::milliseconds Length, const TUploadFile* Item) {
  std::unique_lock l(FWakeLock);
  FWake.wait_for(l, std::max(Length, std::chrono::milliseconds(10)),
                 [&] { return FTerminating.load() || (Item && Item->State == usStopped); });
  return !FTerminating;
}

void TVelmoDriveUploadsForm::WakeSleepers() {
  {
    std::lock_guard l(FWakeLock);
  }
  FWake.notify_all();
}

bool TVelmoDriveUploadsForm::WaitForFileReadable(const std::string& FileName, const TUploadFile* Item) {
  const auto clock = TarvikClock();
  const TDateTime started = clock->Now();
  const double limitDays = double(FOptions.Timings.FileReadableLimit.count()) / 86400000.0;
  for (;;) {
    if (FTerminating || (Item && Item->State == usStopped)) return false;
    bool opened = false;
    const auto writers = platform::files::open_for_writing(FileName, &opened);
    if (writers == platform::files::WriterState::missing) return false;
    if (writers == platform::files::WriterState::none) {
      if (opened) return true;
      const int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
    }
    if (clock->Now() - started > limitDays) {
      Log(FileName + " - still open for writing; uploading it as it is", "upload.started");
      return true;
    }
    if (!SleepUnlessEnding(clock->PauseLength(FOptions.Timings.FileReadablePoll), Item)) return false;
  }
}

void TVelmoDriveUploadsForm::UploadThread(std::shared_ptr<TUploadFile> Item, TTarvik& Client) {
  try {
    const std::string local = Item->LocalName();
    if (Item->State != usStopped) Item->State = usWaiting;
    PostRefresh();
    const bool readable = WaitForFileReadable(local, Item.get());
    if (!readable && (FTerminating || Item->State == usStopped)) {
      if (Item->State != usStopped) Item->State = usPending;
    } else {
      if (Item->State != usStopped) Item->State = usUploading;
      struct stat found {};
      const bool exists = ::stat(local.c_str(), &found) == 0 && !S_ISDIR(found.st_mode);
      if (exists) Item->Size = found.st_size;

      TTarvik* client = &Client;
      client->FTag = Item.get();
      client->OnStatus = [this](TTarvik* Sender, const std::string& Status, TResultType Result) {
        UploadStatusChanged(Sender, Status, Result);
      };
      Item->SetCloudControl(client);
      if (FTerminating || Item->State == usStopped) client->Stop();

      if (!exists) {
        RemoveUpload(Item);
        ReportNotUploaded(*Item);
      } else {
        const std::string sizeText = " [" + std::to_string(Item->Size.load()) + " B]";
        int tried = 0;
        bool uploaded = false;
        bool closing = false;
        TItemInfo fileInfo;
        // What tells that the file changed during its upload (a file renamed over it with
        // the old time kept changes its identity).
        std::optional<platform::files::ContentStamp> stamp;
        std::string trySave;  // the drive's save that the try sends
        bool newItem = false;  // the try makes the file's item on the server
        std::string refusal;  // why the upload cannot be made at all (no server call)
        const bool hasName = !FileNameOf(local).empty();
        Item->SourceChanged = false;
        // The last moment to give the upload up: a withdrawn item, or a file that changed
        // since the try read it, is never stored. Past it the withdrawal waits.
        client->BeforeUploadCompletion = [&] {
          TThreadSafeStringList<TUploadFile>::Locked locked(FUploadsList);
          if (Item->State == usStopped) return false;
          if (!(platform::files::content_stamp(local) == stamp)) {
            Item->SourceChanged = true;
            return false;
          }
          Item->CompletionSent = true;
          return true;
        };
        // The look above tells the first try that the file is there.
        bool seen = true;
        while (!client->Cancelled && Item->State != usStopped && !Item->SourceChanged && !uploaded && tried <= 3 &&
               hasName && (std::exchange(seen, false) || FileExists(local))) {
          if (FCloseRequested || FTerminating) {
            // The program is asked to end: no new try; the item stays queued.
            closing = true;
            break;
          }
          // A name the service refuses (made on the server through other means) never
          // goes: the file goes by its id, as a new version of that item. Without an id
          // there is nothing to name it by. So does a name the drive shows with a
          // look-alike of a separator: the item's own name on the server differs, and by
          // that shown name the save would make a new item beside it.
          const std::string serverName = NamePart(Item->CloudName());
          const std::string id = Item->Id();
          const bool byName =
              IsUploadableFileName(serverName) && (id.empty() || !HasLookAlikeSeparator(serverName));
          if (!byName && id.empty()) {
            refusal = "Invalid file name.";
            break;
          }
          client->FVersioning = byName;
          std::string resume = Item->ResumeUploadCode();
          ++tried;
          Log(local + sizeText + " [attempt #" + std::to_string(tried) + "]", "upload.started");
          // This try reads the newest content: only a request after this point asks for more.
          Item->RunAgain = false;
          trySave = Item->Save();
          newItem = id.empty();
          stamp = platform::files::content_stamp(local);
          fileInfo = TItemInfo();
          {
            TThreadSafeStringList<TUploadFile>::Locked locked(FUploadsList);
            Item->CompletionSent = false;
          }
          {
            TSourceWatcher::TWatch watch(FSourceWatcher, local, stamp, [&] {
              {
                TThreadSafeStringList<TUploadFile>::Locked locked(FUploadsList);
                // Past its completion the server may store it whatever we do: the new
                // content goes after it (the check after the upload sees the change).
                if (Item->CompletionSent) return;
                Item->SourceChanged = true;
              }
              Item->StopCloudControl();
            });
            uploaded = client->UploadFile(Item->PId(), id, byName ? serverName : UploadStandInName(serverName), "",
                                          "", local, Item->Password(), "", laNone, fileInfo, resume,
                                          &Item->CompletedSize);
          }
          Item->SetResumeUploadCode(resume);
        }
        const std::string started = local + sizeText + " [attempt #" + std::to_string(tried) + "]";

        if (uploaded) {
          Item->TransportFailures = 0;
          Item->SetNoticedFailure("");
          // The server answers again: what failed on the way to it goes now.
          // (Asked of the main thread only when some upload waits for that.)
          bool waiting = false;
          for (const auto& other : FUploadsList.Objects()) waiting = waiting || (other && other->TransportFailures > 0);
          if (waiting) PostToForm([](TVelmoDriveUploadsForm& form) { form.RetryTransportFailures(); });
          fileInfo.FullName = Item->CloudName();
          // Whether newer content came during the upload is decided before the drive
          // hears of it: the drive's handling of the report clears the copy's mark, which
          // moves its change time. Under the list's lock, which intake takes to mark
          // RunAgain: a request either marks the item before the check or after it.
          bool again = false;
          {
            TThreadSafeStringList<TUploadFile>::Locked locked(FUploadsList);
            again = (Item->RunAgain.exchange(false) || !(platform::files::content_stamp(local) == stamp)) &&
                    FileExists(local);
            if (FOptions.AfterChangeCheck) FOptions.AfterChangeCheck(local);
          }
          // One report per upload that holds the newest content; a file sent again
          // reports once, after its last upload.
          if (!again) SendItemInfoToDrive(fileInfo, TUploadOutcome{trySave, true, false}, local);
          // The first upload of a new file made its item: the drive learns its id now, or
          // a rename or delete before the next upload would leave that item behind. The
          // report says more follows: a rename or delete on the drive still waits for (or
          // withdraws) the next upload, which sends the newer content to this item.
          else if (newItem && !fileInfo.Id.empty())
            Item->MoreReportTicket = SendItemInfoToDrive(fileInfo, TUploadOutcome{trySave, true, true}, local);
          Log(started, tried == 1 ? "uploaded" : "uploaded.retried");
          if (!again) {
            TThreadSafeStringList<TUploadFile>::Locked locked(FUploadsList);
            // A request that came while the drive took the report asks for one more upload.
            again = Item->RunAgain.exchange(false) && FileExists(local);
            if (!again) {
              DeleteUploadedFile(local, Item->Size);
              // The server holds the file: the queue without it need not wait for the disk.
              // The upload's final pass saves it, unless a save made before that (an
              // intake's, say) holds the list without it already.
              if (FUploadsList.RemoveObject(Item)) FQueueSaveDue = true;
            }
          }
          if (again) {
            // Newer content came during the upload: send it as the next version of
            // the file just stored, and keep the local file until then. What this upload
            // stored is settled (and any report of it queued): until the next try's
            // completion a withdrawal takes the item back at once, as for any waiting one.
            // Only a new item whose id the server did not give stays waited for: the
            // drive learns it from the next upload's report alone.
            if (!newItem || !fileInfo.Id.empty()) {
              TThreadSafeStringList<TUploadFile>::Locked locked(FUploadsList);
              Item->CompletionSent = false;
            }
            if (!fileInfo.Id.empty()) Item->SetId(fileInfo.Id);
            Item->SetResumeUploadCode("");
            Item->StoreCompletedSize(0);
            Item->SetStatus("");
            if (Item->State != usStopped) Item->State = usPending;
            SaveQueue();
          }
        } else if (Item->State == usStopped) {
          // Withdrawn by the drive or discarded by the user: they speak for it.
        } else if (Item->SourceChanged && !FTerminating && FileExists(local)) {
          // Changed under the try: it starts over with the new content once the file is
          // readable again, from its first byte.
          Item->SetResumeUploadCode("");
          Item->StoreCompletedSize(0);
          Item->SetStatus("");
          Item->State = usPending;
          Log(local + " - changed during its upload; it goes again with the new content", "upload.started");
        } else if (!hasName || !FileExists(local)) {
          RemoveUpload(Item);
          ReportNotUploaded(*Item);
          Log(local + " - File not found", "upload.failed", true);
        } else if (closing || FTerminating) {
          if (Item->State != usStopped) Item->State = usPending;
          Item->StoreCompletedSize(0);
        } else if (Item->State != usStopped) {
          const std::string status = refusal.empty() ? client->LastStatus() : refusal;
          // A failure on the way to the server is tried again by itself, after a pause
          // that grows with each failure in a row; the server's refusals stay failed.
          int failures = 0;
          if (IsTransportFailure(status)) {
            failures = ++Item->TransportFailures;
            const auto& pauses = FOptions.Timings.TransportRetryPauses;
            // Never at once: a clock that skips pauses must not make a busy loop of it.
            Item->RetryDue = failures <= static_cast<int>(pauses.size())
                                 ? std::chrono::steady_clock::now() +
                                       std::max(TarvikClock()->PauseLength(pauses[static_cast<std::size_t>(failures - 1)]),
                                                std::chrono::milliseconds(100))
                                 : std::chrono::steady_clock::time_point::max();
          } else {
            Item->TransportFailures = 0;
          }
          Item->State = usFailed;
          Item->SetStatus(status);
          Item->StoreCompletedSize(0);
          // Refused by the server: nothing goes up until a new save or the user's retry.
          if (failures == 0) ReportNotUploaded(*Item);
          PostToForm([](TVelmoDriveUploadsForm& form) {
            if (!form.isMinimized() && !form.isVisible()) form.ShowUploadsWindow();
            if (form.isVisible()) form.RefreshList();
            QApplication::alert(&form);
          });
          // One notice for a run of failures on the way to the server, not one per retry,
          // and none for a retry that fails as the last one did.
          if (failures <= 1 && Item->NoticedFailure() != status) {
            Item->SetNoticedFailure(status);
            ShowNotification("Upload of " + FileNameOf(local) + " failed.\r\n" + status, neUploadError);
          }
          std::string flat = status;
          std::replace(flat.begin(), flat.end(), '\r', ' ');
          Log(started + " - " + flat, "upload.failed", true);
        }
      }
      // No stop for this item reaches the client past this point (it goes on to the next
      // upload; its worker clears what this one left on it).
      Item->SetCloudControl(nullptr);
    }
  } catch (...) {
    // The thread ends silently; its pass request (StartUploadThread) still runs.
  }
  Item->ThreadRunning = false;
}

void TVelmoDriveUploadsForm::UploadStatusChanged(TTarvik* Sender, const std::string& Status,
                                                 TResultType ResultType) {
  auto* item = Sender ? static_cast<TUploadFile*>(Sender->FTag) : nullptr;
  if (!item) return;
  item->SetStatus(Status);
  if (Status == "Executing...") {
    if (item->State != usStopped) item->State = usUploading;
    item->SetStatus("Initiating...");
  }
  if (ResultType != rtOK) {
    if (item->State != usStopped) item->State = usFailed;
    item->SetStatus(Status);
    item->StoreCompletedSize(0);
    QueueListProcessing(false);
  }
}

void TVelmoDriveUploadsForm::PostRefresh() {
  // One refresh waiting on the main thread serves every request made before it runs.
  if (FRefreshPosted.exchange(true)) return;
  PostToForm([](TVelmoDriveUploadsForm& form) {
    form.FRefreshPosted = false;
    form.RefreshList();
  });
}

void TVelmoDriveUploadsForm::ReapThreads() {
  std::lock_guard l(FThreadsLock);
  std::erase_if(FThreads, [](const TUploadThread& t) { return t.Done->load(); });
}

int TVelmoDriveUploadsForm::RunningThreads() {
  std::lock_guard l(FThreadsLock);
  int n = 0;
  for (auto& t : FThreads)
    if (!*t.Done) ++n;
  return n;
}

// ---- Reports and notifications ----------------------------------------------------------------

std::uint64_t TVelmoDriveUploadsForm::SendItemInfoToDrive(const TItemInfo& Item, const TUploadOutcome& Outcome,
                                                          const std::string& LocalName) {
  if (!FReports) return 0;
  const std::uint64_t ticket = FReports->Add(WriteUploadReport(Item, Outcome));
  std::lock_guard lock(FReportTicketsLock);
  FReportTickets[LocalName] = ticket;
  // Those the drive took are forgotten now and then (less often while many wait, say while
  // the drive is away): the map holds what is on its way.
  if (FReportTickets.size() > FReportTicketsPruneAt) {
    const std::uint64_t taken = FReports->Acknowledged();
    std::erase_if(FReportTickets, [&](const auto& Entry) { return Entry.second <= taken; });
    FReportTicketsPruneAt = std::max<std::size_t>(256, 2 * FReportTickets.size());
  }
  return ticket;
}

void TVelmoDriveUploadsForm::ReportNotUploaded(const TUploadFile& Item) {
  ReportNotUploaded(Item.CloudName(), Item.Save(), Item.LocalName());
}

void TVelmoDriveUploadsForm::ReportNotUploaded(const std::string& DrivePath, const std::string& Save,
                                               const std::string& LocalName) {
  TItemInfo info;
  info.FullName = DrivePath;
  SendItemInfoToDrive(info, TUploadOutcome{Save, false, false}, LocalName);
}

bool TVelmoDriveUploadsForm::ReportFollows(const std::string& LocalName) {
  if (!FReports) return false;
  if (!FReports->Delivered(FReports->FormerRunTicket())) return true;
  std::lock_guard lock(FReportTicketsLock);
  const auto found = FReportTickets.find(LocalName);
  if (found == FReportTickets.end()) return false;
  if (!FReports->Delivered(found->second)) return true;
  FReportTickets.erase(found);
  return false;
}

void TVelmoDriveUploadsForm::ShowNotification(const std::string& NotifyText, TNotifyType NotifyType) {
  const msg::WindowHandle sender = Handle();
  if (platform::is_main_thread() || FTerminating) {
    SendNotifyToDrive(NotifyText, NotifyType, sender);
    return;
  }
  platform::run_on_main_thread([NotifyText, NotifyType, sender] { SendNotifyToDrive(NotifyText, NotifyType, sender); },
                               kDriveMessageTimeout + std::chrono::seconds(5));
}

// ---- Deleting uploaded files --------------------------------------------------------------------

void TVelmoDriveUploadsForm::DeleteUploadedFile(const std::string& LocalName, std::int64_t Size) {
  try {
    const auto path = std::filesystem::path(LocalName);
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return;
    const auto settings = Settings();
    const bool large = settings.DeleteAfterUpload && Size > settings.DeleteSizeMB * 1048576;
    const std::string parent = path.parent_path().empty() ? "." : path.parent_path().string();
    // Files of the user's own folders are never deleted: only the drive's cache copies
    // (large ones, when switched on) and the temporary copies. A folder is the temporary
    // folder when it is the same folder (device and inode), whatever path led to it.
    auto isTempFolder = [this](const struct stat& folder) {
      struct stat temp {};
      return ::stat((FTempFolder.empty() ? TempFolder() : FTempFolder).c_str(), &temp) == 0 && S_ISDIR(temp.st_mode) && temp.st_dev == folder.st_dev &&
             temp.st_ino == folder.st_ino;
    };
    // Most files stay (a cache copy that is not large): told without opening anything.
    if (!large) {
      struct stat folder {};
      if (::stat(parent.c_str(), &folder) != 0 || !isTempFolder(folder)) return;
    }
    // The folder is opened once and the file named in it: the checks and the deletion are
    // of the same folder whatever happens to the path meanwhile.
    const int folder = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{folder};
    struct stat st {}, here {};
    // Only a regular file, never what a link points to.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    if (::fstat(folder, &here) != 0) return;
    bool remove = isTempFolder(here);
    if (!remove && large) {
      const std::string real = RealFolder(parent);
      remove = !real.empty() && IsBelow(real + "/" + name, RealFolder(settings.DriveCacheFolder));
    }
    // The upload's report reaches the disk before the file goes for good.
    if (remove && FJournal->CommitDue()) FJournal->Commit();
    if (remove && ::unlinkat(folder, name.c_str(), 0) == 0) Log(LocalName, "cache.delete");
  } catch (...) {
  }
}
