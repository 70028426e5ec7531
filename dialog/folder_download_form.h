// TFolderDownloadForm: the "Download" window of the download verb. It downloads a remote
// folder with all its subfolders, depth first, into a local folder, asks on each error
// whether to retry, skip, skip all of that kind or cancel, and mirrors its progress on
// the taskbar button.
//
//   TFolderDownloadForm form(nullptr, false, "/home/ann/Downloads/", "Projects", "42");
//   form.exec();   // the download starts once the window is up and closes it at the end
//
// Names from the server become local names only when they are plain file names
// (local_names.h); an existing local file is replaced only after the user agreed.
#pragma once

#include "client/tarvik_api.h"
#include "platform/taskbar_progress.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <string>

class QLabel;
class QPushButton;
class QTimer;
class TMarqueeProgressBar;

// The program's flags of a folder download: later failures of that kind are skipped
// without a question. Both are cleared when a folder download starts.
extern bool SkipAllFiles;
extern bool SkipAllFolders;

// The answers of the error box.
enum class TDownloadErrorAnswer { Yes, Cancel, Retry, YesToAll };

class TFolderDownloadForm : public QDialog {
 public:
  // CreateForm: stores the values; the download starts from a queued call once the event
  // loop runs (normally the modal loop of exec()).
  TFolderDownloadForm(QWidget* Owner, bool ADeletedFolder, const std::string& ADestinationFolder,
                      const std::string& AFolderName, const std::string& AFolderId);
  ~TFolderDownloadForm() override;

  TMarqueeProgressBar* pbStatus;
  QLabel* lbAction;
  QLabel* lbProgress;
  QLabel* lbItemName;
  QPushButton* btCancel;
  QTimer* tmFileProgress;
  bool Processing = false;
  std::string FolderId;
  std::string FolderName;
  std::string DestinationFolder;
  bool DeletedFolder = false;
  std::unique_ptr<platform::TaskbarButton> tbTaskbar;
  std::unique_ptr<TTarvik> CloudControl;

  // The error box (mtError; Yes, Cancel, Retry, Yes to All); tests replace it.
  std::function<TDownloadErrorAnswer(const std::string& Text)> OnAskError;

  void BeginFolderDownload();
  void DownloadFolder(const std::string& AFolderId, const std::string& AFolderName, bool FromTrash,
                      const std::string& Destination);
  // Asks about a failure: Cancel stops the download, Retry sets Retry, Yes skips this one,
  // Yes to All skips it and sets SkipAll.
  void AskOnError(const std::string& Text, bool& Retry, bool& SkipAll);
  void tmFileProgressTimer();
  void btCancelClick();

 protected:
  void closeEvent(QCloseEvent* Event) override;
  void reject() override;

 private:
  // The title bar's close (SC_CLOSE): while downloading, asks whether to cancel.
  void SystemClose();
  // The window's normal close: FormCloseQuery, FormClose, then the modal result.
  void CloseNormally();
  // FormCloseQuery: whether the window may close (asks again while downloading).
  bool FormCloseQuery();
  void FormClose();
  void StopProcessing();
  bool DownloadOneFile(const TItemInfo& Item, const std::string& LocalFolder);
  void SetTaskbar(platform::TaskbarState State);
  int FResult = QDialog::Accepted;
};

// The default error box.
TDownloadErrorAnswer AskDownloadError(QWidget* Owner, const std::string& Text);
