#include "edit/editmonitor_form.h"

#include "client/qxutils.h"
#include "client/tarvik_api.h"
#include "client/ui/about_form.h"
#include "edit/document_opener.h"
#include "edit/edit_account.h"
#include "edit/edit_files.h"
#include "edit/edit_link.h"
#include "edit/edit_questions.h"
#include "edit/edit_registration.h"
#include "edit/editprogress_form.h"
#include "platform/prompts.h"
#include "platform/session_end.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

namespace {

namespace fs = std::filesystem;

std::string& temp_edit_folder() {
  static std::string folder;
  return folder;
}

int FormCounter = 0;

// Files below the working folder older than this go when the monitor closes.
constexpr std::chrono::hours kCacheLifetime{672};

}  // namespace

const std::string& TempEditFolder() { return temp_edit_folder(); }

std::string PendingUploadsFile() { return TempFolder() + "Velmo Edit.uploads"; }

std::string WatchedFilesFile() { return TempFolder() + "Velmo Edit.watched"; }

TEditMonitorForm::TEditMonitorForm(TEditMonitorOptions Options)
    : FQuit(std::move(Options.Quit)), FSessionEndGrace(Options.SessionEndGrace) {
  setObjectName("EditMonitorForm");
  setWindowTitle("Velmo Edit");
  resize(748, 453);
  setMinimumSize(200, 100);
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  edLog = new QPlainTextEdit(this);
  edLog->setObjectName("edLog");
  edLog->setReadOnly(true);
  edLog->setMaximumBlockCount(kMaxLogLines);
  edLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  edLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  edLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->addWidget(edLog);

  tmScan = new QTimer(this);
  tmScan->setInterval(5000);
  connect(tmScan, &QTimer::timeout, this, [this] { ScanEditedFiles(); });

  pmTray = new QMenu(this);
  mnShow = pmTray->addAction("Show Velmo Edit", this, [this] { ShowWindow(); });
  pmTray->setDefaultAction(mnShow);
  mnTempFolder = pmTray->addAction("Browse Temporary Folder", this, [] {
    std::error_code ec;
    fs::create_directories(TempEditFolder(), ec);
    DocumentOpener()->OpenFolder(TempEditFolder());
  });
  pmTray->addSeparator();
  mnAbout = pmTray->addAction("About...", this, [this] { ShowAbout(); });
  pmTray->addSeparator();
  mnExit = pmTray->addAction("Exit", this, [this] { Exit(); });

  if (Options.CreateTray && QSystemTrayIcon::isSystemTrayAvailable()) {
    tiTray = new QSystemTrayIcon(this);
    tiTray->setToolTip("Velmo Edit");
    tiTray->setIcon(QApplication::windowIcon());
    tiTray->setContextMenu(pmTray);
    connect(tiTray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) ShowWindow();
    });
    connect(tiTray, &QSystemTrayIcon::messageClicked, this, [this] { ShowWindow(); });
    tiTray->show();
  }

  // Questions stand above the transfer window that asks them.
  qApp->installEventFilter(new TQuestionPlacement([this]() -> QWidget* { return AskingTransfer(); }, this));

  FWindow = std::make_unique<platform::messages::Window>("TEditMonitorForm");
  FWindow->on_copy_data([this](const platform::messages::CopyData& d) { return CopyData(d); });

  // Creation, in the program's order.
  if (!IsProtocolRegistered()) ShowToast("Restart your browser to start editing cloud files.");
  if (Options.RegisterHandler) RegisterProtocolHandler();
  temp_edit_folder() = TempFolder() + "Velmo Edit";
  EditedFiles.clear();
  LastScanned = TarvikClock()->Now();
  if (Options.WatchPower)
    FPowerWatcher = new platform::ResumeWatcher([this] { Resume(); }, this, [this] { Suspend(); });
  SendLogLine("Ready");
  if (Options.StartScanTimer) tmScan->start();
  ResumeWatchedFiles();
  ResumePendingUploads();
  // What was saved while the program did not run (a kill, a crash) goes up now.
  ScanEditedFiles();
  if (Options.FirstArgument) AddEditedFile(*Options.FirstArgument);
}

TEditMonitorForm::~TEditMonitorForm() {
  tmScan->stop();
  FWindow.reset();
  EditedFiles.clear();
  CleanupOldCachedFiles();
}

platform::messages::WindowHandle TEditMonitorForm::Handle() const { return FWindow ? FWindow->handle() : 0; }

platform::messages::LResult TEditMonitorForm::CopyData(const platform::messages::CopyData& Data) {
  if (Data.dw_data == kForwardedLinkCode) {
    // Taken at once; the link is worked on after the sender has its answer, so that a
    // question about the link never holds up the starting program.
    const std::string link = CopyDataText(Data.bytes);
    QPointer<TEditMonitorForm> self(this);
    QTimer::singleShot(0, this, [self, link] {
      if (self) self->AddEditedFile(link);
    });
    return 1;
  }
  if (Data.dw_data == kLogLineCode) {
    AddLogLine(CopyDataText(Data.bytes));
    return 1;
  }
  return 0;
}

void TEditMonitorForm::AddLogLine(const std::string& ALogLine) {
  try {
    const QString line = QString::fromStdString(FormatUserDateTime(TarvikClock()->Now()) + " " + ALogLine);
    edLog->appendPlainText(line);  // the oldest line goes beyond kMaxLogLines
    // At the start of the last line: the log shows its newest line from its time and
    // action on, however long the line is.
    edLog->moveCursor(QTextCursor::End);
    edLog->moveCursor(QTextCursor::StartOfBlock);
    edLog->ensureCursorVisible();
    edLog->horizontalScrollBar()->setValue(0);
  } catch (...) {
  }
}

void TEditMonitorForm::SendLogLine(const std::string& ALogText) {
  if (Handle() == 0) {
    AddLogLine(ALogText);
    return;
  }
  SendCopyData(ALogText, kLogLineCode, Handle(), Handle());
}

std::vector<std::string> TEditMonitorForm::LogLines() const {
  std::vector<std::string> lines;
  for (QTextBlock b = edLog->document()->begin(); b.isValid(); b = b.next())
    lines.push_back(b.text().toStdString());
  return lines;
}

void TEditMonitorForm::ShowToast(const std::string& ToastText) {
  platform::prompts()->balloon("Velmo Edit", ToastText, platform::BalloonKind::Information);
  // Without a tray the notice would be lost: the log keeps it.
  if (!tiTray || !tiTray->isVisible()) AddLogLine(ToastText);
}

void TEditMonitorForm::ShowWindow() {
  show();
  edLog->horizontalScrollBar()->setValue(0);
  raise();
  activateWindow();
}

void TEditMonitorForm::ShowAbout() {
  auto* about = new TAboutForm(this);
  about->setAttribute(Qt::WA_DeleteOnClose);
  about->setWindowTitle("About Velmo Edit");
  about->lbAppName->setText("Velmo Edit");
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    about->move(screen->availableGeometry().center() - about->rect().center());
  about->show();
}

void TEditMonitorForm::closeEvent(QCloseEvent* Event) {
  // The close button only hides the window; the program keeps running.
  Event->ignore();
  hide();
}

void TEditMonitorForm::Exit() {
  if (FEnding) return;
  FEnding = true;
  tmScan->stop();
  // A save made since the last scan would otherwise be found by no one.
  ScanEditedFiles();
  tmScan->stop();
  // Downloads are no saves: they stop.
  for (TEditProgressForm* transfer : Transfers())
    if (transfer->Download) transfer->close();
  const size_t left = UploadsUnderWay();
  if (left == 0) {
    FinishEnding(true);
    return;
  }
  SendLogLine("Exit: waiting for " + std::to_string(left) + " upload(s)");
  for (TEditProgressForm* transfer : Transfers())
    if (!transfer->Download) transfer->show();
  FExitWindow = new QMessageBox(QMessageBox::Information, "Velmo Edit", QString(), QMessageBox::NoButton, this);
  FExitWindow->setObjectName("ExitWindow");
  FExitWindow->setWindowModality(Qt::NonModal);
  QPushButton* now = FExitWindow->addButton("Exit Now", QMessageBox::RejectRole);
  now->setObjectName("btExitNow");
  // Closing the window counts as Exit Now: nothing is lost either way.
  connect(FExitWindow, &QMessageBox::finished, this, [this] { FinishEnding(true); });
  FinishEnding(false);
  FExitWindow->show();
}

void TEditMonitorForm::EndSession() {
  if (FEnding) {
    FinishEnding(true);  // asked again: no more waiting
    return;
  }
  FEnding = true;
  tmScan->stop();
  ScanEditedFiles();
  tmScan->stop();
  for (TEditProgressForm* transfer : Transfers())
    if (transfer->Download) transfer->close();
  if (UploadsUnderWay() == 0) {
    FinishEnding(true);
    return;
  }
  SendLogLine("The session ends: waiting for " + std::to_string(UploadsUnderWay()) + " upload(s)");
  FGraceTimer = new QTimer(this);
  FGraceTimer->setSingleShot(true);
  connect(FGraceTimer, &QTimer::timeout, this, [this] { FinishEnding(true); });
  FGraceTimer->start(FSessionEndGrace);
}

size_t TEditMonitorForm::UploadsUnderWay() const {
  size_t n = 0;
  for (const auto& t : FTransfers)
    if (t && !t->Download && (t->Running() || !t->StepDone())) ++n;
  return n;
}

void TEditMonitorForm::FinishEnding(bool Now) {
  if (!FEnding || FQuitting) return;
  const size_t left = UploadsUnderWay();
  if (!Now && left > 0) {
    if (FExitWindow)
      FExitWindow->setText(QString("Uploading %1 saved file(s) before Velmo Edit ends.\n\n"
                                   "Exit Now ends it at once; what is not uploaded yet goes up at the "
                                   "next start.")
                               .arg(left));
    return;
  }
  if (left > 0) SendLogLine(std::to_string(left) + " upload(s) left for the next start");
  Quit();
}

void TEditMonitorForm::Quit() {
  FQuitting = true;
  if (FGraceTimer) FGraceTimer->stop();
  if (FExitWindow) FExitWindow->hide();
  // A step waiting for the server would hold the program: its call is stopped. The saves
  // of the upload windows stay recorded for the next start.
  for (TEditProgressForm* transfer : Transfers()) transfer->close();
  QCoreApplication::processEvents();
  // Ends the loop outright: a quit request would be refused by this window (its close
  // button only hides it) and by a transfer window whose step still runs.
  if (FQuit) FQuit();
  else QCoreApplication::exit(0);
}

void TEditMonitorForm::UploadReachedServer(const TEditProgressForm* Form, const std::string& ServerVersion) {
  FPending.Remove(Form->UploadSource());
  if (!ServerVersion.empty()) FLastUploads[Form->LocalFile] = {Form->UploadSource(), ServerVersion};
  const auto it = FWatched.find(Form->LocalFile);
  if (it == FWatched.end() || ServerVersion.empty()) return;
  it->second.ServerVersion = ServerVersion;
  SaveWatchedFiles();
}

void TEditMonitorForm::UploadCancelled(const TEditProgressForm* Form) {
  // The user stopped this upload: not sent again, but its copy is kept.
  if (!FEnding) FPending.MarkCancelled(Form->UploadSource());
}

void TEditMonitorForm::StepStarted(TEditProgressForm* Form) { FRunningSteps.emplace_back(Form); }

void TEditMonitorForm::StepEnded(const TEditProgressForm* Form) {
  std::erase_if(FRunningSteps, [Form](const QPointer<TEditProgressForm>& t) { return t.isNull() || t.data() == Form; });
  // An upload of the file may have waited for this download, or a download for this
  // upload.
  if (Form->Download) StartNextUpload(Form->LocalFile);
  StartWaitingSteps();
  if (FEnding) QTimer::singleShot(0, this, [this] { FinishEnding(false); });
}

TEditProgressForm* TEditMonitorForm::AskingTransfer() const {
  for (auto it = FRunningSteps.rbegin(); it != FRunningSteps.rend(); ++it)
    if (*it && (*it)->isVisible()) return it->data();
  for (auto it = FTransfers.rbegin(); it != FTransfers.rend(); ++it)
    if (*it && (*it)->isVisible()) return it->data();
  return nullptr;
}

void TEditMonitorForm::ResumeWatchedFiles() {
  for (const TWatchedFile& w : FWatchedStore.Load()) {
    std::error_code ec;
    if (!fs::is_regular_file(w.LocalFile, ec)) continue;  // gone meanwhile: nothing to watch
    FWatched[w.LocalFile] = w;
    if (std::find(EditedFiles.begin(), EditedFiles.end(), w.LocalFile) == EditedFiles.end())
      EditedFiles.push_back(w.LocalFile);
  }
}

void TEditMonitorForm::ResumePendingUploads() {
  for (const TPendingUpload& u : FPending.Load()) {
    if (u.Cancelled) continue;
    std::error_code ec;
    if (!fs::is_regular_file(u.Snapshot, ec)) {
      SendLogLine("Not uploaded " + fs::path(u.LocalFile).filename().string() + " [its saved copy " + u.Snapshot +
                  " is gone]");
      FPending.Remove(u.Snapshot);
      continue;
    }
    SendLogLine("Uploading " + fs::path(u.LocalFile).filename().string() + " [saved before the last end]");
    // A save recorded by an earlier version of the program, which kept no watch record:
    // the record of the save tells where it goes.
    if (!FWatched.contains(u.LocalFile)) FWatched[u.LocalFile] = {u.LocalFile, u.CloudFile, {}, u.Server, u.UserName, {}, {}};
    CreateTransfer({}, u.LocalFile, u.CloudFile, {}, false, u.Snapshot);
  }
}

void TEditMonitorForm::SaveWatchedFiles() {
  std::vector<TWatchedFile> files;
  for (const auto& path : EditedFiles)
    if (const auto it = FWatched.find(path); it != FWatched.end() && !it->second.CloudFile.empty())
      files.push_back(it->second);
  // Files off the watch list for a moment (a repeated link looks at the server) keep
  // their record.
  for (const auto& [path, w] : FWatched)
    if (!w.CloudFile.empty() && std::find(EditedFiles.begin(), EditedFiles.end(), path) == EditedFiles.end())
      files.push_back(w);
  if (!FWatchedStore.Save(files)) SendLogLine("The list of edited files could not be written to " + FWatchedStore.FileName());
}

std::optional<TEditedFileState> TEditMonitorForm::ReadState(const std::string& Path) const {
  return FStampReader ? FStampReader(Path) : ReadEditedFileState(Path);
}

void TEditMonitorForm::Suspend() { tmScan->stop(); }

void TEditMonitorForm::Resume() { tmScan->start(); }

std::string TEditMonitorForm::FileUser(const std::string& Path) const {
  const auto it = FWatched.find(Path);
  return it == FWatched.end() ? std::string() : it->second.UserName;
}

std::string TEditMonitorForm::FileServer(const std::string& Path) const {
  const auto it = FWatched.find(Path);
  return it == FWatched.end() ? std::string() : it->second.Server;
}

std::optional<TWatchedFile> TEditMonitorForm::WatchedFile(const std::string& Path) const {
  const auto it = FWatched.find(Path);
  if (it == FWatched.end()) return std::nullopt;
  return it->second;
}

std::vector<TEditProgressForm*> TEditMonitorForm::Transfers() const {
  std::vector<TEditProgressForm*> open;
  for (const auto& t : FTransfers)
    if (t) open.push_back(t.data());
  return open;
}

TEditProgressForm* TEditMonitorForm::CreateTransfer(const std::string& CloudFileId,
                                                    const std::string& LocalFile,
                                                    const std::string& CloudFile,
                                                    const std::string& TempToken, bool Download,
                                                    const std::string& Snapshot) {
  if (FormCounter >= 1000) FormCounter = 0;
  ++FormCounter;
  std::erase_if(FTransfers, [](const QPointer<TEditProgressForm>& t) { return t.isNull(); });
  auto* form = new TEditProgressForm(this, CloudFileId, LocalFile, CloudFile, TempToken, Download, Snapshot);
  form->setObjectName(QString("EditProgressForm%1").arg(FormCounter));
  // Each window goes to the first of its places that no window on screen takes, so that
  // none hides another (a window that closed leaves its place free).
  const QPoint home = form->pos();
  for (int place = 0; place < 10; ++place) {
    const int step = 28 * place;
    const QPoint at = home + (Download ? QPoint(step, step) : QPoint(-step, -step));
    const bool taken = std::any_of(FTransfers.begin(), FTransfers.end(), [&](const QPointer<TEditProgressForm>& t) {
      return t && t->isVisible() && t->pos() == at;
    });
    if (!taken) {
      form->move(at);
      break;
    }
  }
  FTransfers.emplace_back(form);
  if (!Download) {
    // Recorded before anything goes up: a save outlives the program until the server has it.
    if (Snapshot.empty() && !FPending.Add({LocalFile, CloudFile, form->UploadSource(), FileServer(LocalFile), FileUser(LocalFile)}))
      SendLogLine("The save of " + fs::path(LocalFile).filename().string() + " could not be recorded in " +
                  FPending.FileName() + ": it is lost if the program ends before the upload");
    // Queued behind the older uploads of the file; its step starts when they have gone.
    FUploads[LocalFile].emplace_back(form);
    connect(form, &QObject::destroyed, this, [this, LocalFile](QObject* Gone) { UploadClosed(LocalFile, Gone); });
  }
  return form;
}

void TEditMonitorForm::UploadClosed(const std::string& Path, QObject* Gone) {
  const auto it = FUploads.find(Path);
  if (it == FUploads.end()) return;
  // A widget tells of its end before its guards are cleared: Gone may still be in there.
  std::erase_if(it->second, [Gone](const QPointer<TEditProgressForm>& t) {
    return t.isNull() || static_cast<QObject*>(t.data()) == Gone;
  });
  if (it->second.empty()) {
    FUploads.erase(it);
    StartWaitingSteps();
    return;
  }
  StartNextUpload(Path);
  StartWaitingSteps();
}

bool TEditMonitorForm::DownloadMayRun(TEditProgressForm* Form) {
  std::erase_if(FWaitingSteps, [Form](const QPointer<TEditProgressForm>& t) { return t.isNull() || t.data() == Form; });
  const std::string server = LockSession()->LoginInfo.Address;
  for (const auto& [path, queue] : FUploads) {
    const auto w = FWatched.find(path);
    if (w == FWatched.end() || w->second.CloudFileId != Form->CloudFileId ||
        (!w->second.Server.empty() && !SameServer(w->second.Server, server)))
      continue;
    // Saves behind a failed upload go nowhere until the user acts on it: nothing to wait
    // for (the download then keeps the local copy, which holds the unsent save).
    const TEditProgressForm* front = nullptr;
    for (const auto& t : queue)
      if (t) {
        front = t.data();
        break;
      }
    if (!front || (front->StepDone() && !front->Succeeded() && !front->Running())) continue;
    for (const auto& t : queue)
      if (t && (t->Running() || !t->StepDone())) {
        FWaitingSteps.emplace_back(Form);
        return false;
      }
  }
  return true;
}

void TEditMonitorForm::StartWaitingSteps() {
  if (FQuitting || FWaitingSteps.empty()) return;
  QPointer<TEditMonitorForm> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    const auto waiting = self->FWaitingSteps;
    for (const auto& t : waiting)
      if (t && !t->Running() && !t->StepDone()) t->StartStep();
  });
}

std::optional<TEditMonitorForm::TLastUpload> TEditMonitorForm::LastUpload(const std::string& Path) const {
  const auto it = FLastUploads.find(Path);
  if (it == FLastUploads.end()) return std::nullopt;
  return it->second;
}

bool TEditMonitorForm::AccountBusy(TEditProgressForm* Form) {
  std::erase_if(FWaitingSteps, [Form](const QPointer<TEditProgressForm>& t) { return t.isNull() || t.data() == Form; });
  const auto w = FWatched.find(Form->LocalFile);
  if (w == FWatched.end() || w->second.Server.empty() || SessionIsAccount(w->second.Server, w->second.UserName))
    return false;
  for (const auto& t : FRunningSteps)
    if (t && t.data() != Form) {
      FWaitingSteps.emplace_back(Form);
      return true;
    }
  return false;
}

bool TEditMonitorForm::HasUnsentSave(const std::string& Path) const {
  const auto it = FUploads.find(Path);
  if (it == FUploads.end()) return false;
  for (const auto& t : it->second)
    if (t && !t->Succeeded()) return true;
  return false;
}

bool TEditMonitorForm::InStepWithServer(const std::string& Path, const std::string& ServerVersion) const {
  const auto it = FWatched.find(Path);
  if (it == FWatched.end() || it->second.ServerVersion.empty() || it->second.ServerVersion != ServerVersion ||
      !it->second.Stamp || HasUnsentSave(Path))
    return false;
  const auto now = ReadState(Path);
  return now && *now == *it->second.Stamp;
}

void TEditMonitorForm::StartNextUpload(const std::string& Path) {
  if (FQuitting) return;
  const auto it = FUploads.find(Path);
  if (it == FUploads.end() || it->second.empty()) return;
  // The next save of the file goes up now.
  QPointer<TEditProgressForm> next = it->second.front();
  QTimer::singleShot(0, this, [next] {
    if (next && !next->Running() && !next->StepDone()) next->StartStep();
  });
}

bool TEditMonitorForm::UploadMayRun(const TEditProgressForm* Form) const {
  // A download window that works on the file goes first: it may still take a lock.
  for (const auto& t : FRunningSteps)
    if (t && t->Download && t->LocalFile == Form->LocalFile) return false;
  const auto it = FUploads.find(Form->LocalFile);
  if (it == FUploads.end()) return true;
  for (const auto& t : it->second)
    if (t) return t.data() == Form;
  return true;
}

size_t TEditMonitorForm::UploadsWaitingBehind(const TEditProgressForm* Form) const {
  const auto it = FUploads.find(Form->LocalFile);
  if (it == FUploads.end()) return 0;
  size_t behind = 0;
  bool seen = false;
  for (const auto& t : it->second) {
    if (!t) continue;
    if (seen) ++behind;
    if (t.data() == Form) seen = true;
  }
  return behind;
}

void TEditMonitorForm::WatchFile(const TWatchedFile& File, bool NewVersion) {
  const std::string& path = File.LocalFile;
  if (std::find(EditedFiles.begin(), EditedFiles.end(), path) == EditedFiles.end()) EditedFiles.push_back(path);
  const auto known = FWatched.find(path);
  TWatchedFile w = File;
  if (known != FWatched.end()) {
    if (!NewVersion) w.Stamp = known->second.Stamp;
    if (w.ServerVersion.empty()) w.ServerVersion = known->second.ServerVersion;
  }
  if (NewVersion || !w.Stamp) w.Stamp = ReadState(path);
  FWatched[path] = w;
  SaveWatchedFiles();
}

bool TEditMonitorForm::StopWatching(const std::string& Path) {
  const auto it = std::find(EditedFiles.begin(), EditedFiles.end(), Path);
  if (it == EditedFiles.end()) return false;
  EditedFiles.erase(it);
  return true;
}

void TEditMonitorForm::UploadNow(const std::string& Path) {
  const auto it = FWatched.find(Path);
  if (it == FWatched.end() || it->second.CloudFile.empty()) return;
  const auto state = ReadState(Path);
  CreateTransfer({}, Path, it->second.CloudFile, {}, false);
  // Handed on: a scan tells the next save from this content.
  if (state) it->second.Stamp = *state;
  SaveWatchedFiles();
}

void TEditMonitorForm::AddEditedFile(const std::string& AParameter) {
  if (FEnding) {
    SendLogLine("Link not opened: Velmo Edit is ending");
    return;
  }
  const TEditLink link = ParseEditLink(AParameter);
  if (!link.Error.empty()) {
    // Answered at once, and where the user looks: the link opens no window.
    SendLogLine("Link refused: " + link.Error);
    platform::prompts()->message_box("Velmo Edit", link.Error, platform::MessageButtons::Ok,
                                     platform::MessageIcon::Warning);
    return;
  }
  switch (ApplyLinkAccount(link)) {
    case TLinkAccount::Refused:
      SendLogLine("Link refused: the file lies on " + link.Address + ", not on your server.");
      return;
    case TLinkAccount::TokenOnly:
      SendLogLine("Signing in to " + link.Address + " with the link's token");
      break;
    default:
      break;
  }
  if (link.FileId.empty()) return;
  CreateTransfer(link.FileId, {}, {}, link.Token, true);
}

void TEditMonitorForm::ScanEditedFiles() {
  if (FQuitting) return;
  std::error_code ec;
  if (!fs::is_directory(TempEditFolder(), ec)) return;
  const TDateTime previous = LastScanned;
  LastScanned = TarvikClock()->Now();
  const bool wasOn = tmScan->isActive();
  tmScan->stop();
  try {
    const std::vector<std::string> files = EditedFiles;
    for (const std::string& path : files) {
      if (!fs::exists(path, ec)) continue;
      const auto state = ReadState(path);
      const auto times = ReadFileTimes(path);
      if (!state || !times) continue;
      // Saved when the file is no longer what was last handed on: another size or time,
      // or another file renamed over it. The birth time tells nothing here: a file written
      // anew and renamed into place is born when it is written.
      TWatchedFile& known = FWatched[path];
      if (!known.Stamp) {
        known.LocalFile = path;
        known.Stamp = *state;
        continue;
      }
      if (*known.Stamp == *state) continue;
      // A time ahead of the clock waits until the clock has passed it.
      if (times->LastWrite > LastScanned) continue;
      if (!IsEditableFile(path) || known.CloudFile.empty()) {
        known.Stamp = *state;
        continue;
      }
      SendLogLine("Uploading " + fs::path(path).filename().string() + " [modified " +
                  FormatUserDateTime(times->LastWrite) + ", created " +
                  (times->HasCreation ? FormatUserDateTime(times->Creation) : std::string("unknown")) +
                  ", last checked " + FormatUserDateTime(previous) + "]");
      // The save is recorded with its snapshot before its content counts as handed on.
      CreateTransfer({}, path, known.CloudFile, {}, false);
      known.Stamp = *state;
      SaveWatchedFiles();
    }
  } catch (...) {
  }
  if (wasOn) tmScan->start();
}

void TEditMonitorForm::CleanupOldCachedFiles() {
  std::error_code ec;
  const std::string root = TempEditFolder();
  if (root.empty() || !fs::is_directory(root, ec)) return;
  const auto limit = fs::file_time_type::clock::now() - kCacheLifetime;
  // A save the user stopped goes by the age rule like any other file, with its record.
  for (const auto& u : FPending.Load()) {
    if (!u.Cancelled) continue;
    std::error_code e;
    const auto written = fs::last_write_time(u.Snapshot, e);
    if (!e && written >= limit) continue;
    fs::remove(u.Snapshot, e);
    FPending.Remove(u.Snapshot);
  }
  std::vector<fs::path> old;
  // A save not yet on the server is never removed, however old.
  std::set<std::string> needed;
  for (const auto& u : FPending.Load()) needed.insert(fs::path(u.Snapshot).lexically_normal().string());
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e) || it->is_symlink(e)) continue;
    if (needed.contains(it->path().lexically_normal().string())) continue;
    const auto written = it->last_write_time(e);
    if (!e && written < limit) old.push_back(it->path());
  }
  for (const auto& path : old) fs::remove(path, ec);  // one that cannot go is skipped
  // A file no longer in the working folder is watched no more.
  const size_t watched = FWatched.size();
  std::erase_if(FWatched, [](const auto& entry) {
    std::error_code e;
    return !fs::is_regular_file(entry.first, e);
  });
  if (FWatched.size() != watched) SaveWatchedFiles();
}
