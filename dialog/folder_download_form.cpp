/*
 * Downloads a remote folder tree into a local folder while a modal dialog shows the progress. The
 * constructor builds the window and queues BeginFolderDownload, which clears the skip-all flags
 * and calls DownloadFolder. DownloadFolder lists the folder (from the trash or not), creates its
 * local folder and walks the items, recursing into folders and handing files to DownloadOneFile.
 * Every failure goes through AskOnError, whose answer retries, skips, sets a skip-all flag or
 * clears Processing, the flag each loop checks before going on. Cancel, Escape and the close box
 * all end in CloseNormally, which ends the modal loop with FResult.
 */
#include "dialog/folder_download_form.h"

#include "client/qxutils.h"
#include "client/tarvik_api_session.h"
#include "client/ui/form_support.h"
#include "client/ui/marquee_progress_bar.h"
#include "dialog/local_names.h"
#include "dialog/progress_form.h"
#include "platform/prompts.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <charconv>
#include <filesystem>

using client_ui::q;
using client_ui::s;

// Shared by all folder downloads of the program: BeginFolderDownload resets both, and AskOnError
// sets one on "Yes to All".
bool SkipAllFiles = false;
bool SkipAllFolders = false;

namespace {

using platform::MessageButtons;
using platform::MessageIcon;
using platform::MessageResult;

// Parses the whole text as a decimal number: "1024" gives 1024, while "", "12kB" or a value beyond
// int64 give 0.
std::int64_t SizeOf(const std::string& Text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), v);
  return ec == std::errc() && end == Text.data() + Text.size() ? v : 0;
}

// Drops every trailing '/', but a lone "/" stays: "/home/a//" becomes "/home/a".
std::string WithoutTrailingSeparator(std::string Path) {
  while (Path.size() > 1 && Path.back() == '/') Path.pop_back();
  return Path;
}

// Adds one '/' unless it is there already; an empty path becomes "/".
std::string WithTrailingSeparator(const std::string& Path) {
  return !Path.empty() && Path.back() == '/' ? Path : Path + "/";
}

std::string NotPlain(const std::string& Name) { return "\"" + Name + "\" is not a plain file name here."; }

// Creates Path with its missing parents. An existing link in its place does not count:
// what is downloaded stays in the folder the user chose.
bool CreateLocalFolder(const std::string& Path) {
  // The error of create_directories is overwritten: success is judged only by symlink_status
  // afterwards, which does not follow links, so an already existing folder passes.
  std::error_code ec;
  std::filesystem::create_directories(LongPath(Path), ec);
  const auto st = std::filesystem::symlink_status(Path, ec);
  return !ec && std::filesystem::is_directory(st);
}

}  // namespace

TDownloadErrorAnswer AskDownloadError(QWidget* Owner, const std::string& Text) {
  QMessageBox box(QMessageBox::Critical, client_ui::ApplicationTitle(), q(Text), QMessageBox::NoButton, Owner);
  box.setTextFormat(Qt::PlainText);  // names and status texts from the service, never markup
  box.addButton(QMessageBox::Yes);
  box.addButton(QMessageBox::Cancel);
  box.addButton(QMessageBox::Retry);
  box.addButton(QMessageBox::YesToAll);
  box.setDefaultButton(QMessageBox::Yes);
  // Any result other than the three mapped buttons, such as closing the box, reads as Cancel.
  switch (box.exec()) {
    case QMessageBox::Yes: return TDownloadErrorAnswer::Yes;
    case QMessageBox::Retry: return TDownloadErrorAnswer::Retry;
    case QMessageBox::YesToAll: return TDownloadErrorAnswer::YesToAll;
    default: return TDownloadErrorAnswer::Cancel;
  }
}

TFolderDownloadForm::TFolderDownloadForm(QWidget* Owner, bool ADeletedFolder, const std::string& ADestinationFolder,
                                         const std::string& AFolderName, const std::string& AFolderId)
    : QDialog(Owner),
      FolderId(AFolderId),
      FolderName(AFolderName),
      DestinationFolder(ADestinationFolder),
      DeletedFolder(ADeletedFolder) {
  setWindowTitle("Download");
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(458, 176);
  pbStatus = new TMarqueeProgressBar(this);
  lbAction = new QLabel("Downloading folder", this);
  lbProgress = new QLabel("Retrieving...", this);
  lbItemName = new QLabel("Name:", this);
  for (QLabel* l : {lbAction, lbProgress, lbItemName}) {
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    l->setTextFormat(Qt::PlainText);  // folder and file names from the service, never markup
  }
  btCancel = new QPushButton("Cancel", this);
  tmFileProgress = new QTimer(this);
  tmFileProgress->setInterval(1000);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lbAction);
  layout->addWidget(pbStatus);
  layout->addWidget(lbProgress);
  layout->addWidget(lbItemName);
  layout->addStretch(1);
  layout->addLayout(buttons);
  connect(btCancel, &QPushButton::clicked, this, [this] { btCancelClick(); });
  connect(tmFileProgress, &QTimer::timeout, this, [this] { tmFileProgressTimer(); });
  // Every error question of the download goes through this callback, so replacing it changes where
  // all the answers come from.
  OnAskError = [this](const std::string& Text) { return AskDownloadError(this, Text); };

  // Centred on the main window, or on the screen without one.
  QWidget* main = Owner ? Owner->window() : nullptr;
  const QRect around = main ? main->frameGeometry()
                            : (QApplication::primaryScreen() ? QApplication::primaryScreen()->availableGeometry()
                                                             : QRect());
  if (around.isValid()) move(around.center() - rect().center());

  // FormCreate.
  CloudControl = std::make_unique<TTarvik>();
  // The button may be null; SetTaskbar and the timer check it before each use.
  tbTaskbar = platform::taskbar()->button_for(static_cast<std::uintptr_t>(winId()));

  // The download starts once the window is up.
  QMetaObject::invokeMethod(this, [this] { BeginFolderDownload(); }, Qt::QueuedConnection);
}

TFolderDownloadForm::~TFolderDownloadForm() {
  if (CloudControl) CloudControl->Stop();
}

void TFolderDownloadForm::SetTaskbar(platform::TaskbarState State) {
  if (tbTaskbar) tbTaskbar->set_state(State);
}

void TFolderDownloadForm::BeginFolderDownload() {
  setWindowTitle(q("Downloading " + FolderName));
  lbAction->setText(q("Downloading " + FolderName + " to " + WithoutTrailingSeparator(DestinationFolder)));
  lbItemName->setText(q("Name: " + FolderName));
  Processing = true;
  pbStatus->SetMarquee(true);
  SetTaskbar(platform::TaskbarState::Indeterminate);
  SkipAllFiles = false;
  SkipAllFolders = false;
  // Any exception ends the walk here, so Processing is still cleared and the window still closes.
  try {
    DownloadFolder(FolderId, FolderName, DeletedFolder, DestinationFolder);
  } catch (...) {
  }
  Processing = false;
  SetTaskbar(platform::TaskbarState::None);
  // Skipped when CloseNormally already ended the dialog. FResult stays Accepted unless
  // StopProcessing ran, even when items were skipped.
  if (isVisible()) done(FResult);
}

void TFolderDownloadForm::DownloadFolder(const std::string& AFolderId, const std::string& AFolderName,
                                         bool FromTrash, const std::string& Destination) {
  pbStatus->SetMarquee(true);
  SetTaskbar(platform::TaskbarState::Indeterminate);
  std::vector<TItemInfo> items;

  // The listing.
  bool listed = false;
  // Leaves on success, or when the answer was not Retry. When no question is asked (a skip-all
  // flag is set or processing has stopped), retry stays false and the loop ends.
  for (;;) {
    lbItemName->setText(q("Name: " + AFolderName));
    lbProgress->setText("Retrieving...");
    items.clear();
    listed = FromTrash ? CloudControl->GetFolderContentsFromTrash(AFolderId, items)
                       : CloudControl->GetFolderContents(AFolderId, items);
    if (listed) break;
    bool retry = false;
    if (Processing && !SkipAllFolders)
      AskOnError("Could not retrieve " + AFolderName + "\r\n\r\n" + CloudControl->LastStatus() +
                     "\r\n\r\nWould you want to skip this folder?",
                 retry, SkipAllFolders);
    if (!retry || SkipAllFolders || !Processing) break;
  }
  if (!listed || !Processing) return;

  // The local folder.
  const auto local = LocalPathUnder(Destination, AFolderName);
  // A name that LocalPathUnder rejects is still shown in the message, joined to the destination.
  const std::string shown = local ? *local : WithTrailingSeparator(Destination) + AFolderName;
  bool created = false;
  for (;;) {
    created = local && CreateLocalFolder(*local);
    if (created) break;
    bool retry = false;
    if (Processing && !SkipAllFolders)
      AskOnError("Could not create " + shown + "\r\n\r\n" + (local ? std::string() : NotPlain(AFolderName) + "\r\n\r\n") +
                     "Would you want to skip this folder?",
                 retry, SkipAllFolders);
    if (!retry || SkipAllFolders || !Processing) break;
  }
  if (!created || !Processing) return;

  // Its items, depth first.
  for (const TItemInfo& item : items) {
    if (!Processing) break;
    if (item.Kind == fkFolder)
      DownloadFolder(item.Id, item.Name, FromTrash, *local);
    else
      DownloadOneFile(item, *local);
  }
}

bool TFolderDownloadForm::DownloadOneFile(const TItemInfo& Item, const std::string& LocalFolder) {
  const auto target = LocalPathUnder(LocalFolder, Item.Name);
  const std::string shown = target ? *target : WithTrailingSeparator(LocalFolder) + Item.Name;
  // Only unencrypted files above the session's threshold take several streams; a size that does
  // not parse counts as 0.
  const bool multiStream = !Item.IsEncrypted && SizeOf(Item.Size) > SessionSnapshot().MultiStreamDownloadSize;
  // Once the user agreed, a retry of the same file does not ask about replacing again.
  bool replaceAgreed = false;
  for (;;) {
    lbItemName->setText(q("Name: " + Item.Name));
    lbProgress->setText("Retrieving...");
    bool ok = false;
    std::string reason;
    if (!target) {
      reason = NotPlain(Item.Name);
    } else {
      // An existing file is replaced only when the user says so; a link in its place goes
      // itself, so that the download never writes where it points.
      std::error_code ec;
      const auto existing = std::filesystem::symlink_status(*target, ec);
      // symlink_status reports a link, even a dangling one, as existing, so the user is asked
      // about it too.
      if (std::filesystem::exists(existing) && !replaceAgreed) {
        const MessageResult answer = platform::prompts()->message_box(
            s(client_ui::ApplicationTitle()),
            "This folder already contains a file named \"" + Item.Name + "\".\r\n\r\n" +
                "Would you like to replace the existing file?",
            MessageButtons::YesNoCancel, MessageIcon::Question);
        if (answer == MessageResult::No) return true;  // kept; the next item follows
        // Cancel or closing the box stops everything: StopProcessing clears Processing, so
        // CloseNormally closes at once with Rejected.
        if (answer != MessageResult::Yes) {
          StopProcessing();
          CloseNormally();
          return false;
        }
        replaceAgreed = true;
      }
      // Anything that is neither a regular file nor a folder, a link included, is removed first; a
      // regular file stays in place.
      if (std::filesystem::exists(existing) && !std::filesystem::is_regular_file(existing) &&
          !std::filesystem::is_directory(existing))
        std::filesystem::remove(*target, ec);
      // The timer runs only during the transfer; afterwards the bar goes back to marquee for the
      // next item.
      tmFileProgress->start();
      ok = CloudControl->DownloadFile(Item.Id, *target, "", false, laNone, multiStream);
      tmFileProgress->stop();
      pbStatus->SetMarquee(true);
      reason = CloudControl->LastStatus();
    }
    if (ok) return true;
    SetTaskbar(platform::TaskbarState::Error);
    bool retry = false;
    if (!SkipAllFiles && Processing)
      AskOnError("Could not download " + shown + "\r\n\r\n" + reason + "\r\n\r\nWould you want to skip this file?",
                 retry, SkipAllFiles);
    if (!retry || SkipAllFiles || !Processing) return false;
  }
}

// Marks the taskbar as failed before asking. Retry is set true only on Retry and false on Yes or
// Yes to All. On Cancel it keeps the caller's value, and Processing is cleared before
// CloseNormally, so no second question appears.
void TFolderDownloadForm::AskOnError(const std::string& Text, bool& Retry, bool& SkipAll) {
  SetTaskbar(platform::TaskbarState::Error);
  switch (OnAskError(Text)) {
    case TDownloadErrorAnswer::Cancel:
      Processing = false;
      CloseNormally();
      break;
    case TDownloadErrorAnswer::Retry:
      Retry = true;
      break;
    case TDownloadErrorAnswer::Yes:
      Retry = false;
      break;
    case TDownloadErrorAnswer::YesToAll:
      Retry = false;
      SkipAll = true;
      break;
  }
}

// Polls the transfer once a second; until both sizes are positive the bar keeps its marquee. The
// percentage is capped at 100, and the taskbar button takes the bar's value and maximum.
void TFolderDownloadForm::tmFileProgressTimer() {
  if (!isVisible()) return;
  const std::int64_t size = CloudControl->FileSize();
  const std::int64_t done = CloudControl->DoneSize();
  if (size <= 0 || done <= 0) return;
  pbStatus->SetMarquee(false);
  pbStatus->setValue(std::min(TransferPercent(done, size), 100));
  lbProgress->setText(q(TransferProgressText(done, size, CloudControl->LimitedByteRate.load(), true)));
  SetTaskbar(platform::TaskbarState::Normal);
  if (tbTaskbar) tbTaskbar->set_value(pbStatus->value(), pbStatus->maximum());
}

// Shared by every cancel path: Stop ends CloudControl's transfer, and the Rejected result tells
// the caller the download did not finish.
void TFolderDownloadForm::StopProcessing() {
  Processing = false;
  lbAction->setText("Closing...");
  setWindowTitle("Closing...");
  CloudControl->Stop();
  FResult = QDialog::Rejected;
}

void TFolderDownloadForm::btCancelClick() { SystemClose(); }

// Escape and other rejects go the same way as Cancel instead of closing the dialog at once.
void TFolderDownloadForm::reject() { btCancelClick(); }

// Asks only while downloading. On No, Processing stays set and CloseNormally asks once more
// through FormCloseQuery, closing only on a second Yes. On Yes, StopProcessing clears Processing
// and the window closes without another question.
void TFolderDownloadForm::SystemClose() {
  if (Processing &&
      platform::prompts()->message_box(s(client_ui::ApplicationTitle()), "Would you want to cancel the download?",
                                       MessageButtons::YesNo, MessageIcon::Warning) == MessageResult::Yes)
    StopProcessing();
  CloseNormally();
}

void TFolderDownloadForm::CloseNormally() {
  if (!FormCloseQuery()) return;
  FormClose();
  done(FResult);
}

bool TFolderDownloadForm::FormCloseQuery() {
  if (!Processing) return true;
  return platform::prompts()->message_box(s(client_ui::ApplicationTitle()), "Would you want to cancel the download?",
                                          MessageButtons::YesNo, MessageIcon::Question) == MessageResult::Yes;
}

void TFolderDownloadForm::FormClose() {
  // Only a download that is still running is stopped, and the wait cursor is shown during the
  // stop.
  if (!Processing) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  StopProcessing();
  QApplication::restoreOverrideCursor();
}

void TFolderDownloadForm::closeEvent(QCloseEvent* Event) {
  // The event is always ignored: the window closes only through done() in CloseNormally. A close
  // from the window system asks through SystemClose; a close() from code goes straight to
  // CloseNormally.
  Event->ignore();
  if (Event->spontaneous())
    SystemClose();
  else
    CloseNormally();
}
