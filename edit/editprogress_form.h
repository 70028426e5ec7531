// EditProgress.Form: the small window of one transfer of the edit handler. A download
// window fetches a linked file into the working folder, opens it in its application, puts
// it under watch and locks it where the account may lock files; an upload window copies a
// saved file to a time-stamped snapshot beside it, uploads the snapshot as the cloud file
// and releases the lock the user holds. Each window has its own client, shows progress and
// closes itself when its step succeeds; a failed step stays on screen with Retry.
#pragma once

#include "client/tarvik_api.h"
#include "client/ui/marquee_progress_bar.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class TEditMonitorForm;

class TEditProgressForm : public QWidget {
 public:
  // Stores the arguments, creates the window (no owner component: it frees itself when it
  // closes) and queues its step: DoDownload when ADownload, else DoUpload.
  // An upload window takes a snapshot of the saved file unless ASnapshot names one already
  // (a save left waiting by an earlier run).
  TEditProgressForm(TEditMonitorForm* AOwner, const std::string& ACloudFileId,
                    const std::string& ALocalFile, const std::string& ACloudFile,
                    const std::string& ATempToken, bool ADownload, const std::string& ASnapshot = {});
  ~TEditProgressForm() override;

  bool DoDownload();
  bool DoUpload();
  // Runs the window's step now (an upload that waited for an older one of its file).
  void StartStep() { RunStep(); }
  // A download step that signs in with its link's one-time token right now.
  bool SigningInWithLinkToken() const { return FRunning && Download && !FTempToken.empty(); }
  // Whether a step runs now, and whether the last one succeeded.
  bool Running() const { return FRunning; }
  bool Succeeded() const { return FSucceeded; }
  bool StepDone() const { return FStepDone; }

  QLabel* lbAction = nullptr;
  QPlainTextEdit* edStatus = nullptr;
  TMarqueeProgressBar* pbStatus = nullptr;
  QPushButton* btRetry = nullptr;
  QPushButton* btCancel = nullptr;
  QTimer* tmFileProgress = nullptr;

  bool Download = false;
  std::string LocalFile;
  std::string CloudFile;
  std::string CloudFileId;
  // The copy of the saved version that an upload window sends; taken when the window is
  // created, so that each save keeps its own bytes while it waits for older uploads.
  std::string Snapshot;
  // What an upload sends: the snapshot, or the saved file itself when no copy was made.
  const std::string& UploadSource() const { return Snapshot.empty() ? LocalFile : Snapshot; }

 protected:
  void closeEvent(QCloseEvent* Event) override;
  bool event(QEvent* Event) override;

 private:
  void RunStep();
  void SetStatus(const std::string& Text);
  // The step's last word: shown, and kept over late texts of the client.
  void HoldStatus(const std::string& Text);
  std::string NotSignedIn() const;
  void SetCaption(const std::string& Text);
  void SetAction(const std::string& Text);
  void FileProgressTimer();
  void Log(const std::string& Line);
  void Toast(const std::string& Text);
  // The lock check of both steps: the user information when it is not known yet.
  bool EnsureUserInfo();
  // Makes the account the watched file came from the session's: as it is, the session
  // that account had earlier in this run, or the stored account; false (with the reason
  // shown and logged) when none of these is the file's.
  bool SignedInToFileServer();
  bool Cancelling() const;
  // The account the file belongs to, for log lines: "<user> on <server>".
  std::string AccountText() const;
  // The folder of the signed-in account below the working folder.
  std::string AccountFolder();
  // Moves a copy of the working folder's former layout (no account folders) to LocalFile
  // when it is the stored account's and LocalFile does not exist yet.
  void TakeEarlierCopy(const std::string& CloudPath);
  void TakeSnapshot();
  // The status and log line of a sign-in with the link's token that failed.
  void ReportLinkSignInFailure(const std::string& Server);

  std::string FTempToken;
  std::unique_ptr<TTarvik> FCloudControl;
  QPointer<TEditMonitorForm> FMonitorForm;
  bool FRunning = false;
  bool FSucceeded = false;
  bool FStepDone = false;
  bool FCloseRequested = false;
  bool FActivated = false;
  bool FStatusHeld = false;  // the step's last word is shown: late client texts stay away
  bool FRetryUseless = false;  // the step failed in a way another try cannot change
};
