#include "edit/editprogress_form.h"

#include "client/qxutils.h"
#include "client/runnable_files.h"
#include "client/tarvik_api_settings.h"
#include "client/transport_failure.h"
#include "client/ui/form_support.h"
#include "edit/document_opener.h"
#include "edit/edit_account.h"
#include "edit/edit_files.h"
#include "edit/editmonitor_form.h"
#include "platform/main_thread.h"
#include "platform/prompts.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

// A downloaded file is data: whatever mode it had, nobody may run it.
void remove_execute_bits(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0111))
    ::chmod(path.c_str(), st.st_mode & ~mode_t(0111) & 07777);
}

}  // namespace

TEditProgressForm::TEditProgressForm(TEditMonitorForm* AOwner, const std::string& ACloudFileId,
                                     const std::string& ALocalFile, const std::string& ACloudFile,
                                     const std::string& ATempToken, bool ADownload,
                                     const std::string& ASnapshot)
    : QWidget(nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                           Qt::WindowStaysOnTopHint),
      Download(ADownload),
      LocalFile(ALocalFile),
      CloudFile(ACloudFile),
      CloudFileId(ACloudFileId),
      FTempToken(ATempToken),
      FMonitorForm(AOwner) {
  setAttribute(Qt::WA_DeleteOnClose);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setWindowTitle("Velmo Edit");
  setFixedSize(494, 171);

  lbAction = new QLabel(this);
  lbAction->setObjectName("lbAction");
  lbAction->setTextFormat(Qt::PlainText);
  edStatus = new QPlainTextEdit(this);
  edStatus->setObjectName("edStatus");
  edStatus->setReadOnly(true);
  edStatus->setFrameShape(QFrame::NoFrame);
  edStatus->setBackgroundRole(QPalette::Button);
  pbStatus = new TMarqueeProgressBar(this);
  pbStatus->setObjectName("pbStatus");
  btRetry = new QPushButton("Retry", this);
  btRetry->setObjectName("btRetry");
  btRetry->setDefault(true);
  btRetry->hide();
  btCancel = new QPushButton("Cancel", this);
  btCancel->setObjectName("btCancel");
  btCancel->setShortcut(Qt::Key_Escape);
  tmFileProgress = new QTimer(this);
  tmFileProgress->setInterval(1000);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btRetry);
  buttons->addWidget(btCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lbAction);
  layout->addWidget(edStatus, 1);
  layout->addWidget(pbStatus);
  layout->addLayout(buttons);

  connect(btCancel, &QPushButton::clicked, this, [this] { close(); });
  connect(btRetry, &QPushButton::clicked, this, [this] {
    if (FRunning) return;
    btRetry->hide();
    RunStep();
  });
  connect(tmFileProgress, &QTimer::timeout, this, [this] { FileProgressTimer(); });

  FCloudControl = std::make_unique<TTarvik>();
  QPointer<TEditProgressForm> self(this);
  FCloudControl->OnStarted = [this](TTarvik*, const std::string& Action) {
    SetStatus(Action);
    pbStatus->SetMarquee(true);
  };
  FCloudControl->OnStatus = [self](TTarvik*, const std::string& Text, TResultType Result) {
    auto apply = [self, Text, Result] {
      if (!self || self->FStatusHeld) return;
      if (Text != "Trying to sign in...") {
        self->SetStatus(Text);
        self->edStatus->repaint();
      }
      if (Result != rtOK) self->pbStatus->SetMarquee(false);
    };
    // The worker reports too: its texts reach the window on the window's thread.
    if (platform::is_main_thread()) apply();
    else platform::post_to_main_thread(apply);
  };
  // Retry comes when the step has ended (RunStep): while a step runs it would start the
  // step a second time.
  FCloudControl->OnExecuted = [](TTarvik*, TResultType) {};

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    if (Download) move(area.center() - rect().center());
    else move(area.right() - frameGeometry().width() + 1, area.bottom() - frameGeometry().height() + 1);
  }
  show();

  if (!Download) {
    if (ASnapshot.empty()) TakeSnapshot();
    else Snapshot = ASnapshot;
  }
  QTimer::singleShot(0, this, [this] { RunStep(); });
}

TEditProgressForm::~TEditProgressForm() {
  try {
    if (FCloudControl) FCloudControl->Stop();
    FCloudControl.reset();
  } catch (...) {
  }
}

bool TEditProgressForm::event(QEvent* Event) {
  if (Event->type() == QEvent::WindowActivate && !FActivated) {
    // Above other windows only until the user first turns to it. The flag goes without a
    // new native window: one made anew would swallow the click that activated it (a click
    // on Retry would do nothing).
    FActivated = true;
    client_ui::StopStayingOnTop(this);
  }
  return QWidget::event(Event);
}

void TEditProgressForm::closeEvent(QCloseEvent* Event) {
  // A save whose upload the user stops is kept, not dropped unseen.
  if (!Download && !FSucceeded && FMonitorForm) FMonitorForm->UploadCancelled(this);
  if (FRunning) {
    // The step still runs in a wait of its own: stop its call and let it end first.
    FCloseRequested = true;
    if (FCloudControl) FCloudControl->Stop();
    hide();
    Event->ignore();
    return;
  }
  FCloseRequested = true;
  Event->accept();
}

bool TEditProgressForm::Cancelling() const { return FCloseRequested || (FCloudControl && FCloudControl->Cancelled); }

void TEditProgressForm::RunStep() {
  // A window closed before its queued step came, or at the program's end, starts nothing.
  if (FRunning || FCloseRequested || (FMonitorForm && FMonitorForm->Quitting())) return;
  if (Download && FMonitorForm && !FMonitorForm->DownloadMayRun(this)) {
    // The monitor starts this step when the saves of the file have reached the server
    // (also a Retry's: the step counts as not done while it waits).
    FStepDone = false;
    SetStatus("Waiting for the saved changes of this file to be uploaded...");
    return;
  }
  if (!Download && FMonitorForm && FMonitorForm->AccountBusy(this)) {
    // Another account's step runs now: the session is switched when it has ended.
    FStepDone = false;
    SetCaption(file_name_of(LocalFile) + " - Velmo Edit");
    SetStatus("Waiting for the transfer of another account...");
    return;
  }
  if (!Download && FMonitorForm && !FMonitorForm->UploadMayRun(this)) {
    // The monitor starts this step when the older uploads of the file have gone.
    SetCaption(file_name_of(LocalFile) + " - Velmo Edit");
    SetStatus("Waiting for the previous upload of this file...");
    return;
  }
  FRunning = true;
  FStepDone = false;
  FStatusHeld = false;
  FRetryUseless = false;
  btRetry->hide();
  if (FMonitorForm) FMonitorForm->StepStarted(this);
  const bool ok = Download ? DoDownload() : DoUpload();
  FRunning = false;
  FSucceeded = ok && !FCloseRequested;
  FStepDone = true;
  // The step's last word stays: texts of its calls still on their way from the client's
  // worker would cover the reason of a failure.
  FStatusHeld = true;
  if (FMonitorForm) FMonitorForm->StepEnded(this);
  if (FCloseRequested) {
    deleteLater();
    return;
  }
  if (ok) {
    close();
    return;
  }
  // The step is over: no busy bar over its failure.
  pbStatus->SetMarquee(false);
  if (!FRetryUseless) btRetry->show();
}

void TEditProgressForm::SetStatus(const std::string& Text) { edStatus->setPlainText(QString::fromStdString(Text)); }

void TEditProgressForm::HoldStatus(const std::string& Text) {
  SetStatus(Text);
  // The client's texts still on their way from its worker ("Executing...") come after
  // this one and must not cover it.
  FStatusHeld = true;
}

std::string TEditProgressForm::NotSignedIn() const {
  return "Not signed in to " + LockSession()->LoginInfo.Address + ".\r\nClick Retry to sign in.";
}

void TEditProgressForm::SetCaption(const std::string& Text) { setWindowTitle(QString::fromStdString(Text)); }

void TEditProgressForm::SetAction(const std::string& Text) {
  const QString text = QString::fromStdString(Text);
  lbAction->setText(lbAction->fontMetrics().elidedText(text, Qt::ElideRight, std::max(50, lbAction->width())));
  lbAction->setToolTip(text);
}

void TEditProgressForm::Log(const std::string& Line) {
  if (FMonitorForm) FMonitorForm->SendLogLine(Line);
}

void TEditProgressForm::Toast(const std::string& Text) {
  if (FMonitorForm) FMonitorForm->ShowToast(Text);
}

void TEditProgressForm::FileProgressTimer() {
  if (!isVisible() || !FCloudControl) return;
  const std::int64_t size = FCloudControl->FileSize();
  const std::int64_t done = FCloudControl->DoneSize();
  if (size <= 0 || done <= 0) return;
  pbStatus->SetMarquee(false);
  const double percent = double(done) / double(size) * 100.0;
  const int rounded = int(std::lround(percent));
  pbStatus->setValue(std::min(rounded, 100));
  char head[32];
  std::snprintf(head, sizeof head, "%.2f%%", percent);
  std::string text = std::string(head) + " [" + FormatKBSize(done) + "/" + FormatKBSize(size) + "]";
  const std::int64_t limit = FCloudControl->LimitedByteRate;
  if (limit > 0) text += " (limited to " + std::to_string(limit) + "KB/s)";
  SetStatus(text);
  if (rounded >= 100) tmFileProgress->stop();
}

bool TEditProgressForm::EnsureUserInfo() {
  std::string id = LockSession()->UserInfo.Id;
  if (id.empty() || id == "0") {
    SetAction("Checking file lock feature");
    FCloudControl->GetUserInfo(false);
    id = LockSession()->UserInfo.Id;
  }
  return !id.empty() && id != "0";
}

bool TEditProgressForm::SignedInToFileServer() {
  if (!FMonitorForm) return true;
  const std::string server = FMonitorForm->FileServer(LocalFile);
  const std::string user = FMonitorForm->FileUser(LocalFile);
  if (server.empty() || SessionIsAccount(server, user)) return true;
  // The file's account worked earlier in this run: its session (or the password given
  // for it) serves its saves.
  if (UseRememberedAccount(server, user)) return true;
  const TLoginInfo current = LockSession()->LoginInfo;
  if (SameServer(server, ConfiguredAddress())) {
    RememberSessionAccount();
    LoadLoginInfo();  // the file came from the stored account's server
    auto s = LockSession();
    s->UserInfo = TUserInfo{};  // the lock decisions ask for this user's information
    if (user.empty() || user == s->LoginInfo.UserName) return true;
  }
  HoldStatus(file_name_of(LocalFile) + " came from " + server + (user.empty() ? "" : " as " + user) +
            ", but this program is signed in to " + current.Address +
            (current.UserName.empty() ? "" : " as " + current.UserName) +
            ". Open the file's link again to upload it there.");
  Log("Upload failed " + file_name_of(LocalFile) + " [not signed in as its account] for " + AccountText());
  return false;
}

std::string TEditProgressForm::AccountText() const {
  std::string server, user;
  if (FMonitorForm) {
    server = FMonitorForm->FileServer(LocalFile);
    user = FMonitorForm->FileUser(LocalFile);
  }
  if (server.empty()) {
    const TLoginInfo current = LockSession()->LoginInfo;
    server = current.Address;
    user = current.UserName;
  }
  return (user.empty() ? std::string() : user + " on ") + server;
}

std::string TEditProgressForm::AccountFolder() {
  const TLoginInfo account = LockSession()->LoginInfo;
  std::string user = account.UserName;
  // A link's token may sign in without naming its user: the server tells who it is.
  if (user.empty() && EnsureUserInfo()) {
    const TUserInfo info = LockSession()->UserInfo;
    user = info.UserName.empty() ? "user " + info.Id : info.UserName;
  }
  return TempEditFolder() + "/" + AccountFolderName(account.Address, user);
}

void TEditProgressForm::TakeEarlierCopy(const std::string& CloudPath) {
  // Copies of the former layout lie right below the working folder with no account of
  // their own; the stored account is the one they were downloaded for, as a rule.
  const TLoginInfo account = LockSession()->LoginInfo;
  if (account.UserName.empty() || account.UserName != StoredUserName() ||
      !SameServer(account.Address, ConfiguredAddress()))
    return;
  const auto earlier = LocalPathForCloudPath(TempEditFolder(), CloudPath);
  std::error_code ec;
  if (!earlier || *earlier == LocalFile || fs::exists(LocalFile, ec) || !fs::is_regular_file(*earlier, ec) ||
      fs::is_symlink(*earlier, ec))
    return;
  fs::create_directories(fs::path(LocalFile).parent_path(), ec);
  fs::rename(*earlier, LocalFile, ec);
  if (!ec) Log("Moved " + file_name_of(LocalFile) + " [from " + *earlier + "]");
}

bool TEditProgressForm::DoDownload() {
  bool result = true;
  btRetry->hide();
  SetCaption("Opening - Velmo Edit");
  SetStatus("Waiting for authentication...");

  TFileInfo item;
  std::string name;
  // Whether this step took the file off the watch list, whether it wrote the file, and
  // whether the user kept a newer local copy, which then goes up as the latest save.
  bool unwatched = false;
  bool written = false;
  bool keptNewer = false;
  TWatchedFile watch;
  [&] {
    LockSession()->TemporaryAuthToken = FTempToken;
    if (FTempToken.empty() && !FCloudControl->SignIn(false)) {
      HoldStatus(NotSignedIn());
      result = false;
      return;
    }
    SetAction("Retrieving cloud file properties");
    result = FCloudControl->GetFileInfo(CloudFileId, true, item);
    if (!FTempToken.empty() && !SessionToken().empty()) {
      // The link's token signs in once; its session serves the rest of this transfer.
      LockSession()->TemporaryAuthToken.clear();
      FTempToken.clear();
    }
    if (!result && !FTempToken.empty() && SessionToken().empty() && !FCloseRequested) {
      ReportLinkSignInFailure(LockSession()->LoginInfo.Address);
      // A refused token is spent: Retry signs in as usual (the window asks for a password).
      if (FCloudControl->LastResult() == rtSignError) {
        FTempToken.clear();
        LockSession()->TemporaryAuthToken.clear();
      }
    }
    if (!result) {
      if (!FStatusHeld) HoldStatus(FCloudControl->LastStatus());
      Log("Download failed " + CloudFileId + " [" + FCloudControl->LastStatus() + "]");
      return;
    }
    // A sign-in there has worked: a server the user chose to switch to is kept now, and
    // the account serves the file's saves in this run.
    CommitLinkAccount();
    RememberSessionAccount();
    if (item.IsFolder || item.Kind != fkFile) {
      SetAction("The link names a folder");
      HoldStatus("The link names the folder " + item.FullName +
                ", not a file.\r\nOpen the file itself from its web page.");
      Log("Not opened " + item.FullName + " [a folder]");
      FRetryUseless = true;
      result = false;
      return;
    }

    auto local = LocalPathForCloudPath(AccountFolder(), item.FullName);
    // A name holding "/" would read as folders of the path: the file would lie where no
    // save of it could go back.
    if (local && fs::path(*local).filename().string() != item.Name) local.reset();
    if (!local) {
      HoldStatus("The server named a path that cannot be stored here: " + item.FullName);
      Log("Download failed " + item.Name + " [unsafe path " + item.FullName + "]");
      FRetryUseless = true;
      result = false;
      return;
    }
    LocalFile = *local;
    name = file_name_of(LocalFile);
    TakeEarlierCopy(item.FullName);
    // Off the watch list while the file may be downloaded again: a download is no save.
    if (FMonitorForm) unwatched = FMonitorForm->StopWatching(LocalFile);
    {
      const TLoginInfo account = LockSession()->LoginInfo;
      std::string cloudPath = item.FullName;
      while (!cloudPath.empty() && cloudPath.front() == '/') cloudPath.erase(0, 1);
      watch = {LocalFile, cloudPath, CloudFileId, account.Address, account.UserName, {}, {}};
    }
    const std::string serverVersion = ServerVersionOf(item.LastWriteTime, item.Size);

    std::error_code ec;
    const TDateTime serverTime = ParseServerDateTime(item.LastWriteTime);
    const long long serverSeconds = static_cast<long long>(DateTimeToUnix(serverTime));
    if (fs::exists(LocalFile, ec)) {
      if (IsFileLocked(LocalFile)) return;  // open in its application: open it again
      const auto localSeconds = LastWriteUnixSeconds(LocalFile);
      // The copy is the server's version: by its time, or because this program gave the
      // server that version and the copy is unchanged since.
      if ((localSeconds && *localSeconds == serverSeconds) ||
          (FMonitorForm && FMonitorForm->InStepWithServer(LocalFile, serverVersion))) {
        watch.ServerVersion = serverVersion;
        return;
      }
      // A save whose upload failed or waits is newer than whatever the server holds,
      // whatever the times say.
      const bool unsent = FMonitorForm && FMonitorForm->HasUnsentSave(LocalFile);
      if (unsent || (localSeconds && *localSeconds > serverSeconds)) {
        const auto answer = platform::prompts()->message_box(
            "Velmo Edit",
            "A newer local file with the same name was found.\r\rWould you want to overwrite the "
            "existing file?",
            platform::MessageButtons::YesNoDefaultNo, platform::MessageIcon::Question);
        // Only an explicit Yes replaces the newer local copy; No and a dismissed question
        // keep it, and it goes up as the user's latest save.
        if (answer != platform::MessageResult::Yes) {
          keptNewer = true;
          return;
        }
      }
    }
    if (Cancelling()) {
      result = false;
      return;
    }

    SetCaption(name + " - Velmo Edit");
    SetAction("Downloading " + name);
    tmFileProgress->start();
    fs::create_directories(fs::path(LocalFile).parent_path(), ec);
    const auto before = ReadEditedFileState(LocalFile);
    result = FCloudControl->DownloadFile(CloudFileId, LocalFile, "", false, laNone, true);
    // A download that failed before it wrote leaves the user's last save to be found.
    written = result || ReadEditedFileState(LocalFile) != before;
    if (result) SetStatus(FCloudControl->LastStatus());
    else HoldStatus(FCloudControl->LastStatus());
    tmFileProgress->stop();
    pbStatus->SetMarquee(true);
    if (result && fs::exists(LocalFile, ec)) {
      remove_execute_bits(LocalFile);
      SetLastWriteUnixSeconds(LocalFile, serverSeconds);
      watch.ServerVersion = serverVersion;
      const auto times = ReadFileTimes(LocalFile);
      Log("Downloaded " + name + " [modified " + FormatUserDateTime(times ? times->LastWrite : 0) + "] for " +
          AccountText());
    } else {
      Log("Download failed " + name + " [" + FCloudControl->LastStatus() + "] for " + AccountText());
    }
  }();

  if (result && !Cancelling() && IsRunnableFile(LocalFile)) {
    // Programs, scripts and desktop entries are data here: kept, never started.
    const std::string text = "\"" + name + "\" has been downloaded to " + fs::path(LocalFile).parent_path().string() +
                             ".\r\nIt is a program, script or desktop entry and is not opened.";
    SetStatus(text);
    Log("Not opened " + name + " [a program, script or desktop entry]");
    Toast(text);
    if (unwatched && FMonitorForm) FMonitorForm->WatchFile(watch, written);
    return result;
  }
  if (result && !Cancelling()) {
    SetStatus("Opening file...");
    pbStatus->SetMarquee(true);
    DocumentOpener()->OpenDocument(LocalFile);
    if (FMonitorForm) {
      FMonitorForm->WatchFile(watch, written);
      // The kept copy is the user's newest edit: it goes up as a save does (once this
      // step has ended, so that the lock it takes comes first).
      if (keptNewer) {
        Log("Keeping the local copy of " + name + " [newer than the server's]");
        FMonitorForm->UploadNow(LocalFile);
      }
    }
    if (EnsureUserInfo()) {
      const TUserInfo user = LockSession()->UserInfo;
      if (user.CanLockFiles && item.LockedUserId != user.Id) {
        SetAction("Locking " + name);
        if (FCloudControl->LockFile(CloudFileId)) Toast(name + " has been locked.");
        else Toast("Could not lock " + name + ".\r\n" + FCloudControl->LastStatus());
      }
    }
  } else if (unwatched && FMonitorForm) {
    // A repeat link that failed or was cancelled: the open document is still watched.
    // What a failed download wrote is no save of the user's.
    FMonitorForm->WatchFile(watch, written);
  }
  return result;
}

void TEditProgressForm::ReportLinkSignInFailure(const std::string& Server) {
  const std::string status = FCloudControl->LastStatus();
  const TResultType outcome = FCloudControl->LastResult();
  std::string reason = status;
  for (const char* head : {"Could not sign in. ", "Could not sign in."})
    if (reason.rfind(head, 0) == 0) reason.erase(0, std::string(head).size());
  std::string text;
  if (outcome == rtSignError || outcome == rtTokenError) {
    text = Server + " did not accept the link's one-time sign-in: the link has expired or was used already.\r\n"
           "Open the file again from its web page to get a new link.";
  } else if (IsTransportFailure(status) || outcome == rtConnectionError) {
    text = Server + " could not be reached to sign in with the link (" + status +
           ").\r\nCheck your connection, then click Retry.";
  } else {
    text = Server + " did not sign you in with the link" + (reason.empty() ? "" : " (" + reason + ")") +
           ".\r\nCheck that the link leads to your Velmo server, or open the file again from its web page.";
  }
  SetAction("Could not sign in with the link");
  HoldStatus(text);
  Log("Sign-in failed " + CloudFileId + " [" + status + "]");
}

void TEditProgressForm::TakeSnapshot() {
  // Two saves may come within one second: a name still in use by a waiting upload is
  // never overwritten; the next second's name is taken instead.
  TDateTime when = TarvikClock()->Now();
  std::error_code ec;
  Snapshot = SnapshotFileName(LocalFile, when);
  for (int i = 0; i < 60 && fs::exists(Snapshot, ec); ++i) {
    when += 1.0 / 86400.0;
    Snapshot = SnapshotFileName(LocalFile, when);
  }
  if (fs::exists(Snapshot, ec)) {
    Snapshot.clear();  // every name taken: the saved file itself goes up
    return;
  }
  fs::copy_file(LocalFile, Snapshot, ec);
  if (ec) {
    fs::remove(Snapshot, ec);
    Snapshot.clear();
  } else if (const auto seconds = LastWriteUnixSeconds(LocalFile)) {
    // A copy keeps the saved file's time, as the server is told it.
    SetLastWriteUnixSeconds(Snapshot, *seconds);
  }
}

bool TEditProgressForm::DoUpload() {
  bool result = true;
  btRetry->hide();
  const std::string name = file_name_of(LocalFile);
  SetCaption(name + " - Velmo Edit");
  SetStatus("Waiting for authentication...");

  LockSession()->TemporaryAuthToken = FTempToken;
  if (!SignedInToFileServer()) return false;
  if (!FCloudControl->SignIn(false)) {
    HoldStatus(NotSignedIn());
    Log("Upload failed " + name + " [not signed in] for " + AccountText());
    return false;
  }

  // Without a copy of its own the saved file itself goes up.
  const std::string snapshot = Snapshot.empty() ? LocalFile : Snapshot;

  // Whether someone else saved the server's file since this copy was downloaded or last
  // uploaded: the upload still goes, as a new version, and the user is told that the
  // other one is among the file's versions.
  std::string otherVersion;
  // The server still holds what the latest upload of this file made, with these very
  // bytes (a save kept at a link while its earlier upload waited for Retry): nothing to
  // send again.
  bool alreadyThere = false;
  const auto watched = FMonitorForm ? FMonitorForm->WatchedFile(LocalFile) : std::nullopt;
  if (watched && !watched->CloudFileId.empty() && !watched->ServerVersion.empty()) {
    SetAction("Retrieving cloud file properties");
    TFileInfo now;
    if (FCloudControl->GetFileInfo(watched->CloudFileId, true, now) && now.Kind == fkFile) {
      const std::string nowVersion = ServerVersionOf(now.LastWriteTime, now.Size);
      if (nowVersion != watched->ServerVersion) otherVersion = now.LastWriteTime;
      const auto last = FMonitorForm->LastUpload(LocalFile);
      alreadyThere = last && last->ServerVersion == nowVersion && last->Source != snapshot &&
                     SameFileContent(last->Source, snapshot);
    }
  }
  if (Cancelling()) return false;

  TItemInfo uploaded;
  const auto times = ReadFileTimes(LocalFile);
  if (alreadyThere) {
    uploaded.Id = watched->CloudFileId;
    FMonitorForm->UploadReachedServer(this, {});
    SetStatus("The server holds this version already.");
    Log("Not uploaded again " + name + " [the server holds this version already] for " + AccountText());
  } else {
    SetCaption(name + " - Velmo Edit");
    SetAction("Uploading " + name);
    tmFileProgress->start();
    std::string resume;
    result = FCloudControl->UploadFile("", "", CloudFile, "", "", snapshot, "", "", laNone, uploaded, resume);
    if (result) RememberSessionAccount();
    if (result && FMonitorForm)
      FMonitorForm->UploadReachedServer(this, ServerVersionOf(uploaded.LastWriteTime, uploaded.Size));
    if (result) SetStatus(FCloudControl->LastStatus());
    else HoldStatus(FCloudControl->LastStatus());
    tmFileProgress->stop();
    pbStatus->SetMarquee(true);
    // Each line names the account the file belongs to: two accounts may edit one path.
    if (result)
      Log("Uploaded " + name + " [modified " + FormatUserDateTime(times ? times->LastWrite : 0) + "] for " +
          AccountText());
    else
      Log("Upload failed " + name + " [" + FCloudControl->LastStatus() + "] for " + AccountText());
  }
  // The warning that another version was gone over stays the notice to read: the lock's
  // outcome joins it instead of taking its place.
  std::string warning;
  if (result && !otherVersion.empty()) {
    const TDateTime when = ParseServerDateTime(otherVersion);
    warning = name + " was uploaded over a newer version on the server (saved there " +
              (when > 0 ? FormatUserDateTime(UtcToLocal(when)) : otherVersion) +
              ").\r\nThat version is kept in the file's versions.";
    Log("Uploaded over a newer version " + name + " [the server's of " + otherVersion + " is kept in its versions]");
  }
  std::string lockNotice;

  // The lock goes with the last of the waiting saves, never before it.
  const bool laterSaves = FMonitorForm && FMonitorForm->UploadsWaitingBehind(this) > 0;
  if (result && !Cancelling() && !laterSaves && EnsureUserInfo() && LockSession()->UserInfo.CanLockFiles) {
    CloudFileId = uploaded.Id;
    SetAction("Retrieving cloud file properties");
    TFileInfo item;
    if (FCloudControl->GetFileInfo(CloudFileId, true, item) && item.LockedUserId == LockSession()->UserInfo.Id) {
      SetAction("Unlocking " + name);
      if (FCloudControl->UnlockFile(CloudFileId)) lockNotice = name + " has been unlocked.";
      else lockNotice = "Could not unlock " + name + ".\r\n" + FCloudControl->LastStatus();
    }
  }
  if (!warning.empty()) Toast(lockNotice.empty() ? warning : warning + "\r\n" + lockNotice);
  else if (!lockNotice.empty()) Toast(lockNotice);
  return result;
}
