#include "edit/editmonitor_form.h"

#include "client/qxutils.h"
#include "client/tarvik_api.h"
#include "client/ui/about_form.h"
#include "edit/document_opener.h"
#include "edit/edit_account.h"
#include "edit/edit_files.h"
#include "edit/edit_link.h"
#include "edit/edit_registration.h"
#include "edit/editprogress_form.h"
#include "platform/prompts.h"
#include "platform/session_end.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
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

TEditMonitorForm::TEditMonitorForm(TEditMonitorOptions Options) {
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
  if (!Options.FirstArgument.empty()) AddEditedFile(Options.FirstArgument);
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
    edLog->moveCursor(QTextCursor::End);
    edLog->ensureCursorVisible();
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
  tmScan->stop();
  // A step waiting for the server would hold the program: its call is stopped.
  for (TEditProgressForm* transfer : Transfers()) transfer->close();
  QCoreApplication::processEvents();
  // Ends the loop outright: a quit request would be refused by this window (its close
  // button only hides it) and by a transfer window whose step still runs.
  QCoreApplication::exit(0);
}

void TEditMonitorForm::Suspend() { tmScan->stop(); }

void TEditMonitorForm::Resume() { tmScan->start(); }

void TEditMonitorForm::RememberFileServer(const std::string& Path, const std::string& Address,
                                          const std::string& UserName) {
  FFileServers[Path] = Address;
  FFileUsers[Path] = UserName;
}

std::string TEditMonitorForm::FileUser(const std::string& Path) const {
  const auto it = FFileUsers.find(Path);
  return it == FFileUsers.end() ? std::string() : it->second;
}

std::string TEditMonitorForm::FileServer(const std::string& Path) const {
  const auto it = FFileServers.find(Path);
  return it == FFileServers.end() ? std::string() : it->second;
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
                                                    const std::string& TempToken, bool Download) {
  if (FormCounter >= 1000) FormCounter = 0;
  ++FormCounter;
  auto* form = new TEditProgressForm(this, CloudFileId, LocalFile, CloudFile, TempToken, Download);
  form->setObjectName(QString("EditProgressForm%1").arg(FormCounter));
  std::erase_if(FTransfers, [](const QPointer<TEditProgressForm>& t) { return t.isNull(); });
  FTransfers.emplace_back(form);
  if (!Download) {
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
    return;
  }
  // The next save of the file goes up now.
  QPointer<TEditProgressForm> next = it->second.front();
  QTimer::singleShot(0, this, [next] {
    if (next && !next->Running() && !next->StepDone()) next->StartStep();
  });
}

bool TEditMonitorForm::UploadMayRun(const TEditProgressForm* Form) const {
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

void TEditMonitorForm::WatchFile(const std::string& Path, bool NewVersion) {
  if (std::find(EditedFiles.begin(), EditedFiles.end(), Path) == EditedFiles.end()) EditedFiles.push_back(Path);
  if (NewVersion || !FFileStates.contains(Path)) {
    if (const auto state = ReadEditedFileState(Path)) FFileStates[Path] = *state;
  }
}

bool TEditMonitorForm::StopWatching(const std::string& Path) {
  const auto it = std::find(EditedFiles.begin(), EditedFiles.end(), Path);
  if (it == EditedFiles.end()) return false;
  EditedFiles.erase(it);
  return true;
}

void TEditMonitorForm::AddEditedFile(const std::string& AParameter) {
  const TEditLink link = ParseEditLink(AParameter);
  if (!link.Error.empty()) {
    SendLogLine("Link refused: " + link.Error);
    ShowToast(link.Error);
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
      const auto state = ReadEditedFileState(path);
      const auto times = ReadFileTimes(path);
      if (!state || !times) continue;
      // Saved when the file is no longer what the last scan saw: another size or time, or
      // another file renamed over it. The birth time tells nothing here: a file written
      // anew and renamed into place is born when it is written.
      const auto known = FFileStates.find(path);
      if (known == FFileStates.end()) {
        FFileStates[path] = *state;
        continue;
      }
      if (known->second == *state) continue;
      // A time ahead of the clock waits until the clock has passed it.
      if (times->LastWrite > LastScanned) continue;
      known->second = *state;
      if (!IsEditableFile(path)) continue;
      SendLogLine("Uploading " + fs::path(path).filename().string() + " [modified " +
                  FormatUserDateTime(times->LastWrite) + ", created " +
                  (times->HasCreation ? FormatUserDateTime(times->Creation) : std::string("unknown")) +
                  ", last checked " + FormatUserDateTime(previous) + "]");
      CreateTransfer({}, path, CloudPathForLocalPath(TempEditFolder(), path), {}, false);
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
  std::vector<fs::path> old;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e) || it->is_symlink(e)) continue;
    const auto written = it->last_write_time(e);
    if (!e && written < limit) old.push_back(it->path());
  }
  for (const auto& path : old) fs::remove(path, ec);  // one that cannot go is skipped
}
