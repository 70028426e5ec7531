// The window of TVelmoDriveUploadsForm: creation and destruction, program messages,
// showing and hiding, the list view and the commands.
#include "client/ascii_text.h"
#include "uploader/velmodrive_uploads_form.h"
#include "uploader/velmodrive_uploads_model.h"

#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/shell_folders.h"
#include "client/tarvik_api_settings.h"
#include "client/velmoapps_common.h"
#include "platform/folders.h"
#include "platform/main_thread.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QScreen>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <charconv>
#include <filesystem>
#include <thread>

namespace msg = platform::messages;

namespace {

// A decimal number of the registry, or nullopt.
std::optional<std::int64_t> RegNumber(const char* Key, const char* Name) {
  const std::string text = RegReadString(platform::Registry::CurrentUser, Key, Name);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Any parse problem gives nullopt rather than 0: an empty value, trailing text, or a number
  // outside int64.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

TUploaderSettings ReadUploaderSettings() {
  TUploaderSettings s;
  const auto parallel = RegNumber(kTarvikKey, "ParallelTransfers");
  // A missing or out-of-range value falls back to 3: "0" or "5000" gives 3, while "8" gives 8.
  s.ParallelTransfers = parallel && *parallel > 0 && *parallel <= 1000 ? static_cast<int>(*parallel) : 3;
  // Only the exact text "1" turns deletion after upload on.
  s.DeleteAfterUpload = RegReadString(platform::Registry::CurrentUser, kDriveSettingsKey, "FileCacheDeleteUpload") == "1";
  s.DeleteSizeMB = RegNumber(kDriveSettingsKey, "FileCacheDeleteUploadSize").value_or(50);
  // Logging is on when the value is absent, and off when it holds anything but "1".
  s.LoggingEnabled = !RegValueExists(platform::Registry::CurrentUser, kDriveSettingsKey, "LoggingEnabled") ||
                     RegReadString(platform::Registry::CurrentUser, kDriveSettingsKey, "LoggingEnabled") == "1";
  s.DriveCacheFolder = ExpandPath(ascii::trim_blanks(RegReadString(platform::Registry::CurrentUser, kDriveSettingsKey, "CacheFolder")));
  // An empty or all-blank setting falls back to a folder under the local application data folder.
  if (s.DriveCacheFolder.empty()) s.DriveCacheFolder = LocalAppDataFolder() + "/Velmo.Drive.Cache";
  return s;
}

// ---- Creation and destruction -------------------------------------------------------------

TVelmoDriveUploadsForm::TVelmoDriveUploadsForm(TOptions Options, QWidget* Parent)
    : QWidget(Parent), FOptions(std::move(Options)), FSelf(std::make_shared<TVelmoDriveUploadsForm*>(this)) {
  InitializeTarvikAPI();
  LockSession()->UserAgent = "JVQ.Win.Paid";
  // An explicit file in the options wins; the reports and journal file names below are derived
  // from this path.
  FSavedQueueFile = FOptions.SavedQueueFile.empty() ? SavedQueueFileName() : FOptions.SavedQueueFile;
  // A TempFolder failure leaves FTempFolder empty instead of stopping construction.
  try {
    FTempFolder = TempFolder();
  } catch (...) {
  }

  setObjectName("TVelmoDriveUploadsForm");
  setWindowTitle("Velmo Drive Uploader");
  CreateControls();

  // The messages are registered by name so that other processes can send them; OnProgramMessage
  // compares incoming ids against these.
  FShowMessage = RegisterShowMessage();
  FCloseMessage = RegisterCloseMessage();
  FFileMessage = msg::register_message(kFileMessageName);
  FFileMessageNoWindow = msg::register_message(kFileMessageNoWindowName);
  FFileWithdrawMessage = msg::register_message(kFileWithdrawMessageName);
  FNotifyMessage = msg::register_message(kNotifyMessageName);

  // Settings are read before the first Log call, so FLoggingEnabled already decides whether the
  // start line is written.
  ReadSettings();
  // A window started shown is not closed by the items-count timer when the list empties.
  FKeepOpen = FOptions.StartShown;

  FWindow = std::make_unique<msg::Window>(kUploadsFormClass);
  // Exceptions are logged here and the sender receives 0, instead of the exception leaving the
  // message callback.
  FWindow->on_copy_data([this](const msg::CopyData& Data) -> msg::LResult {
    try {
      return CopyDataReceived(Data);
    } catch (const std::exception& e) {
      AppException(e);
      return 0;
    }
  });
  FWindow->on_message([this](unsigned Message, msg::WParam, msg::LParam) { OnProgramMessage(Message); });
  // A close request from outside takes the same path as the user closing the window, which only
  // hides it.
  FWindow->on_close([this] { close(); });
  SetApplicationWindow(FWindow->handle());

  if (FOptions.WatchNetwork) {
    FIPChangeNotifyThread = std::make_unique<TIPChangeNotifyThread>([this](TIPChangeNotifyThread*) { NetworkChanged(); });
    FIPChangeNotifyThread->Start();
  }

  FItemsCountTimer.setInterval(static_cast<int>(FOptions.Timings.ItemsCountInterval.count()));
  FProcessFilesTimer.setInterval(static_cast<int>(FOptions.Timings.ProcessFilesInterval.count()));
  // Every tick refreshes the visible list and closes the window once the list is empty, unless
  // FKeepOpen is set.
  connect(&FItemsCountTimer, &QTimer::timeout, this, [this] {
    RefreshList();
    if (FModel->RowCount() == 0 && !FKeepOpen) close();
  });
  connect(&FProcessFilesTimer, &QTimer::timeout, this, [this] { QueueListProcessing(false, true); });
  // Single shot: each time the timer is started, it runs one list pass.
  FRetryTimer.setSingleShot(true);
  connect(&FRetryTimer, &QTimer::timeout, this, [this] { QueueListProcessing(false); });

  int major = 0, minor = 0, release = 0, build = 0;
  FileVersion(major, minor, release, build);
  Log("Started " + platform::folders::program_dir() + "/" + platform::folders::program_file_name() + " [v." +
          std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release) + "." +
          std::to_string(build) + "]",
      "started");

  TReportOutbox::TOptions reports;
  reports.File = FOptions.ReportsFile.empty() ? FSavedQueueFile + ".Reports" : FOptions.ReportsFile;
  reports.RetryInterval = FOptions.Timings.ReportRetryInterval;
  // A report counts as sent only when the drive window answers 1 within the timeout; anything else
  // leaves it with the outbox for a retry.
  reports.Send = [this, timeout = FOptions.Timings.ReportTimeout](const std::string& Payload) {
    const auto answer = SendToDriveWindow(kFileMessageName, Payload, Handle(), timeout);
    return answer && *answer == 1;
  };
  reports.Log = [this](const std::string& Text, bool IsError) { Log(Text, IsError ? "error" : "queue", IsError); };

  // A journal a former run left holds the newest state (it goes only once the files hold
  // it, as a program ends in order); else the files do.
  FJournal = std::make_unique<TUploadJournal>(FSavedQueueFile + ".Journal", FOptions.SavedQueueFileCalls);
  std::string journalError;
  auto restored = FJournal->Load(&journalError);
  // The log line names which fallback applies: with records restored they are used; otherwise the
  // saved files are read.
  if (!journalError.empty())
    Log(journalError + (restored ? "; the records before it are restored" : "; the saved files are read instead"),
        "error", true);
  // Reports count as journaled only while journaling is on and the journal has been started.
  reports.Journaled = [this] { return FJournaling && FJournal->Started(); };
  if (restored) reports.Restored = restored->Reports;
  reports.Added = [this](const std::string& Payload) {
    // Each added report is appended to the journal but not flushed here.
    if (FJournaling) FJournal->AddReport(Payload);
  };
  reports.Taken = [this] {
    if (FJournaling) FJournal->TakeReport();
    // Taking a report also schedules a journal flush, so the 'A' record reaches the disk.
    ScheduleJournalFlush();
  };
  // Written tells whether the outbox wrote its own file when it closed; the destructor deletes the
  // journal only then.
  reports.Closed = [this](bool Written) { FReportsSettled = Written; };
  // restored is moved into StartJournal here, so it is empty afterwards.
  reports.Loaded = [this, &restored](const std::deque<std::string>& Reports) { StartJournal(std::move(restored), Reports); };
  FJournalFlushTimer.setSingleShot(true);
  // Single shot: each start of the timer calls FlushJournal once after JournalFlushDelay.
  FJournalFlushTimer.setInterval(static_cast<int>(FOptions.JournalFlushDelay.count()));
  connect(&FJournalFlushTimer, &QTimer::timeout, this, [this] { FlushJournal(); });
  FReports = std::make_unique<TReportOutbox>(std::move(reports));
  // A zero-delay single shot runs sign-in from the event loop, after construction has finished.
  if (FOptions.SignInAtStart) QTimer::singleShot(0, this, [this] { SignInAndRestore(); });
}

TVelmoDriveUploadsForm::~TVelmoDriveUploadsForm() {
  // FSelf is reset first, so any work PostToForm delivers from now on finds the weak pointer
  // expired and is dropped.
  FSelf.reset();
  // FTerminating is set before WakeSleepers, so threads that are woken see that the form is
  // ending.
  FTerminating = true;
  WakeSleepers();
  FItemsCountTimer.stop();
  FProcessFilesTimer.stop();
  FRetryTimer.stop();
  if (FIPChangeNotifyThread) FIPChangeNotifyThread->CancelNotify();

  // Stop every upload and wait for its thread, handling the messages the threads wait
  // for (notifications run on this thread).
  for (auto& item : FUploadsList.Objects())
    if (item) item->StopCloudControl();
  // Events are processed while waiting because the upload threads wait for notifications that run
  // on this thread; without that, this loop could wait forever.
  while (RunningThreads() > 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ReapThreads();
  FWorkers.Stop();  // the kept clients go with their threads, before the window
  // The files take over from the journal: written and flushed whole, then the journal
  // goes (unless one of them could not be written: it then stays for the next start).
  FJournaling = false;
  const bool saved = SaveQueue();
  FReports.reset();
  // The journal is deleted only when both the queue file and the reports file were written;
  // otherwise the next start's Load reads it.
  if (saved && FReportsSettled) FJournal->Remove();
  FIPChangeNotifyThread.reset();
  FWindow.reset();
  SetApplicationWindow(0);
}

void TVelmoDriveUploadsForm::CreateControls() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto makeButton = [&](const char* name, const char* caption, const char* hint) {
    auto* b = new QToolButton(this);
    b->setObjectName(name);
    b->setText(caption);
    b->setToolTip(hint);
    b->setAutoRaise(true);
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    buttons->addWidget(b);
    return b;
  };
  FActionsButton = makeButton("btActions", "Actions", "Actions on selected file.");
  FActionsButton->setArrowType(Qt::DownArrow);
  FActionsButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  FActionsButton->setLayoutDirection(Qt::RightToLeft);  // the arrow right of the text
  FUploadAllButton = makeButton("btUploadAll", "Upload All", "Upload all pending files.");
  FExitButton = makeButton("btExit", "Exit", "Stop all uploads and exit.");
  layout->addLayout(buttons);

  FModel = new TUploadsModel(*this);
  FListView = new QTreeView(this);
  FListView->setObjectName("lvUploads");
  FListView->setModel(FModel);
  FListView->setRootIsDecorated(false);
  FListView->setUniformRowHeights(true);
  FListView->setItemsExpandable(false);
  FListView->setSelectionBehavior(QAbstractItemView::SelectRows);
  FListView->setSelectionMode(QAbstractItemView::SingleSelection);
  FListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  FListView->setContextMenuPolicy(Qt::CustomContextMenu);
  // Fixed widths for columns 0 to 3, the same range that RefreshList marks as changed.
  FListView->header()->resizeSection(0, 180);
  FListView->header()->resizeSection(1, 120);
  FListView->header()->resizeSection(2, 80);
  FListView->header()->resizeSection(3, 254);
  layout->addWidget(FListView);

  FActionsMenu = new QMenu(this);
  FActionsMenu->setObjectName("pmActions");
  FRetryAction = FActionsMenu->addAction("Retry upload");
  FRetryAction->setObjectName("mnRetryUpload");
  FDiscardAction = FActionsMenu->addAction("Remove upload");
  FDiscardAction->setObjectName("mnDiscard");
  FShowFolderAction = FActionsMenu->addAction("Show in cache folder");
  FShowFolderAction->setObjectName("mnShowFolder");
  // All three actions start disabled; UpdateActionsMenu sets them again each time the menu opens.
  for (auto* a : {FRetryAction, FDiscardAction, FShowFolderAction}) a->setEnabled(false);
  connect(FActionsMenu, &QMenu::aboutToShow, this, [this] { UpdateActionsMenu(); });
  // Each action works on the row selected when it is triggered; with no selection the row is -1,
  // which ItemAtRow turns into null.
  connect(FRetryAction, &QAction::triggered, this, [this] { RetryUpload(SelectedRow()); });
  connect(FDiscardAction, &QAction::triggered, this, [this] { DiscardUpload(SelectedRow()); });
  connect(FShowFolderAction, &QAction::triggered, this, [this] { ShowInCacheFolder(SelectedRow()); });
  connect(FListView, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& At) { FActionsMenu->popup(FListView->viewport()->mapToGlobal(At)); });
  connect(FActionsButton, &QToolButton::clicked, this,
          [this] { FActionsMenu->popup(FActionsButton->mapToGlobal(QPoint(0, FActionsButton->height()))); });
  connect(FUploadAllButton, &QToolButton::clicked, this, [this] { UploadAll(); });
  connect(FExitButton, &QToolButton::clicked, this, [this] { ExitProgram(); });

  resize(679, 345);
  setMinimumSize(200, 100);
  setWindowFlags(Qt::Window | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  // The window is centred on the primary screen's available area, when there is a primary screen.
  if (auto* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

// ---- Messages ------------------------------------------------------------------------------

void TVelmoDriveUploadsForm::OnProgramMessage(unsigned Message) {
  try {
    // Each registered id is compared in turn; an id that matches none of them is ignored.
    if (Message == FShowMessage)
      ShowMessageReceived();
    else if (Message == FCloseMessage)
      CloseMessageReceived();
    else if (Message == VelmoSettingsMessage)
      SettingsMessageReceived();
  } catch (const std::exception& e) {
    AppException(e);
  }
}

void TVelmoDriveUploadsForm::ShowMessageReceived() {
  // A show request cancels any close request still waiting for the uploads to end.
  FCloseRequested = false;
  ShowUploadsWindow();
  // Set after showing, so the window stays up with an empty list until the user closes it.
  FKeepOpen = true;
  QueueListProcessing(false);
}

void TVelmoDriveUploadsForm::CloseMessageReceived() {
  FCloseRequested = true;
  EndWhenIdle();
}

void TVelmoDriveUploadsForm::EndWhenIdle() {
  // Uploads that run finish their try; nothing new starts; what is left stays saved.
  ReapThreads();
  // The program ends only after a close request and once no upload thread runs; otherwise a later
  // call ends it.
  if (FCloseRequested && RunningThreads() == 0) EndProgram();
}

void TVelmoDriveUploadsForm::SettingsMessageReceived() { ReadSettings(); }

void TVelmoDriveUploadsForm::ResumedFromSuspend() { QueueListProcessing(true); }

void TVelmoDriveUploadsForm::NetworkChanged() { QueueListProcessing(true); }

void TVelmoDriveUploadsForm::ReadSettings() {
  auto s = ReadUploaderSettings();
  // FLoggingEnabled is set before taking FSettingsLock, because Log reads that field directly and
  // not through Settings().
  FLoggingEnabled = s.LoggingEnabled;
  std::lock_guard l(FSettingsLock);
  FSettings = std::move(s);
}

TUploaderSettings TVelmoDriveUploadsForm::Settings() const {
  std::lock_guard l(FSettingsLock);
  // A copy is returned, so callers on other threads keep their values after the lock is released.
  return FSettings;
}

void TVelmoDriveUploadsForm::SignInAndRestore() {
  bool signedIn = false;
  {
    TTarvik client;
    signedIn = client.SignIn(false);
  }
  // A failed sign-in ends the program instead of restoring the queue.
  if (signedIn)
    GetCachedFiles();
  else
    EndProgram();
}

void TVelmoDriveUploadsForm::AppException(const std::exception& E) { Log(E.what(), "error", true); }

void TVelmoDriveUploadsForm::EndProgram() {
  FEnding = true;
  // When the options supply EndProgram, it runs in place of quitting the application.
  if (FOptions.EndProgram)
    FOptions.EndProgram();
  else
    QCoreApplication::quit();
}

void TVelmoDriveUploadsForm::PostToForm(std::function<void(TVelmoDriveUploadsForm&)> Work) {
  // Only a weak pointer travels to the main thread; once the destructor has reset FSelf, the work
  // is skipped.
  std::weak_ptr<TVelmoDriveUploadsForm*> weak = FSelf;
  platform::post_to_main_thread([weak, Work = std::move(Work)] {
    // self holds a pointer to the form, so it is dereferenced twice.
    if (auto self = weak.lock()) Work(**self);
  });
}

void TVelmoDriveUploadsForm::Log(const std::string& Text, const std::string& Tag, bool IsError) const {
  // With logging switched off in the settings nothing is written, errors included.
  if (FLoggingEnabled) WriteLog(Text, Tag, IsError);
}

// ---- Showing, hiding, the list ------------------------------------------------------------

void TVelmoDriveUploadsForm::ShowUploadsWindow() {
  // A minimised window is restored before it is shown.
  if (isMinimized()) showNormal();
  show();
  // Headless (offscreen) there is nothing to bring forward.
  if (QGuiApplication::platformName() != "offscreen") {
    raise();
    activateWindow();
  }
}

void TVelmoDriveUploadsForm::RefreshList() {
  // A hidden window has no rows (hideEvent sets the count to 0), so there is nothing to refresh.
  if (!isVisible()) return;
  const int count = static_cast<int>(FUploadsList.Count());
  // When the count changed, the row count is reset. When it is the same, all rows are repainted
  // across columns 0 to 3, since item states change without rows being added.
  if (count != FModel->RowCount())
    FModel->SetRowCount(count);
  else if (count > 0)
    emit FModel->dataChanged(FModel->index(0, 0), FModel->index(count - 1, 3));
}

void TVelmoDriveUploadsForm::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  RefreshList();
  // The items-count timer runs only while the window is visible.
  FItemsCountTimer.start();
}

void TVelmoDriveUploadsForm::hideEvent(QHideEvent* Event) {
  QWidget::hideEvent(Event);
  FItemsCountTimer.stop();
  // Rows drop to 0 while hidden, so the next showEvent's RefreshList sees a changed count.
  FModel->SetRowCount(0);
}

void TVelmoDriveUploadsForm::closeEvent(QCloseEvent* Event) {
  // Closing the window never ends the program.
  FKeepOpen = false;
  // ignore() keeps the widget from being closed; it is only hidden.
  Event->ignore();
  hide();
}

QAbstractItemModel* TVelmoDriveUploadsForm::Model() const { return FModel; }

int TVelmoDriveUploadsForm::SelectedRow() const {
  const auto rows = FListView->selectionModel() ? FListView->selectionModel()->selectedRows() : QModelIndexList();
  // With single selection, this is the first selected row, or -1 when nothing is selected.
  return rows.isEmpty() ? -1 : rows.first().row();
}

std::shared_ptr<TUploadFile> TVelmoDriveUploadsForm::ItemAtRow(int Row) {
  if (Row < 0) return nullptr;
  return FUploadsList.ObjectAt(static_cast<std::size_t>(Row));
}

// ---- Commands --------------------------------------------------------------------------------

void TVelmoDriveUploadsForm::UpdateActionsMenu() {
  for (auto* a : {FRetryAction, FDiscardAction, FShowFolderAction}) a->setEnabled(false);
  auto item = ItemAtRow(SelectedRow());
  if (!item) return;
  // The state is read once, so all three checks see the same value.
  const TUploadState state = item->State;
  // Retry is offered only for a failed item without a running thread; remove is offered for any
  // item except one waiting for its file.
  FRetryAction->setEnabled(state == usFailed && !item->ThreadRunning);
  FDiscardAction->setEnabled(state != usWaiting);
  FShowFolderAction->setEnabled(true);
}

void TVelmoDriveUploadsForm::RetryUpload(int Row) {
  auto item = ItemAtRow(Row);
  if (!item) return;
  // The user asks: a failure of this try is told again.
  if (!item->ThreadRunning) item->SetNoticedFailure("");
  StartUploadThread(item);
}

void TVelmoDriveUploadsForm::DiscardUpload(int Row) {
  auto item = ItemAtRow(Row);
  if (!item) return;
  // The state becomes usStopped before the client is stopped, so the thread that sees the stop can
  // tell it was the user's removal.
  item->State = usStopped;
  item->StopCloudControl();
  WakeSleepers();
  RemoveUpload(item);
  // item still holds a shared pointer after the removal, so ReportNotUploaded can read the item's
  // data.
  ReportNotUploaded(*item);
  RefreshList();
}

void TVelmoDriveUploadsForm::ShowInCacheFolder(int Row) {
  auto item = ItemAtRow(Row);
  if (!item) return;
  // No file manager here selects a file from a command line of ours: open its folder.
  ShellOpen(std::filesystem::path(item->LocalName()).parent_path().string());
}

void TVelmoDriveUploadsForm::UploadAll() {
  {
    // The list stays locked while the states change, so no item is added or removed during the
    // pass.
    TThreadSafeStringList<TUploadFile>::Locked locked(FUploadsList);
    for (auto& line : locked.Lines())
      if (line.Object && line.Object->State != usUploading && !line.Object->ThreadRunning) {
        line.Object->State = usPending;
        line.Object->SetNoticedFailure("");
      }
  }
  QueueListProcessing(true);
}

void TVelmoDriveUploadsForm::ExitProgram() {
  // The user's choice: the drive does not start the program again until its next request.
  SendToDriveWindow(kUploaderClosedMessageName, {}, Handle(), std::chrono::seconds(5));
  EndProgram();
}
