// One queued upload and its states.
#pragma once

#include "client/date_time.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/stat.h>

class TTarvik;

enum TUploadState : int {
  usPending,    // queued, no thread yet
  usWaiting,    // its thread waits until the local file can be read
  usUploading,  // its thread uploads
  usFailed,     // the last upload attempt failed
  usStopped,    // the user removed it while it ran
};

// The status of an item whose saved file password cannot be opened.
inline constexpr const char* kPasswordSealedStatus =
    "The file password cannot be read: the protection key is not available";

// "Pending", "Waiting for file", "Uploading", "Failed", "Stopping"; "Unknown" otherwise.
std::string UploadStateText(TUploadState State);

// The last-write time of the file in local time; the current time on any error.
TDateTime GetFileDate(const std::string& FileName);
// The same of a file looked at already.
TDateTime GetFileDate(const struct stat& Found);

// One queued upload. The list of the upload window owns it; its upload thread holds a
// share while it runs, so a removed item lives until its thread has ended. Text fields
// are read and written under the item's own lock; state, sizes and flags are atomic.
class TUploadFile {
 public:
  TUploadFile() = default;
  ~TUploadFile();  // stops the client object of a running upload
  TUploadFile(const TUploadFile&) = delete;
  TUploadFile& operator=(const TUploadFile&) = delete;

  std::string LocalName() const;
  // Setting another text also sets DateModified from the file.
  void SetLocalName(const std::string& Value);
  // Date: the file's GetFileDate, when the caller looked at it already.
  void SetLocalName(const std::string& Value, TDateTime Date);
  std::string Id() const;
  void SetId(const std::string& Value);
  std::string PId() const;
  void SetPId(const std::string& Value);
  std::string CloudName() const;
  void SetCloudName(const std::string& Value);
  std::string Password() const;
  void SetPassword(const std::string& Value);
  std::string ResumeUploadCode() const;
  void SetResumeUploadCode(const std::string& Value);
  std::string Status() const;
  void SetStatus(const std::string& Value);
  // The failure the user was last told of ("" none): a retry that fails the same way
  // tells nothing new. A new save and the user's own retry clear it.
  std::string NoticedFailure() const;
  void SetNoticedFailure(const std::string& Value);
  // The drive's number of the newest save this item carries ("" when unknown: restored
  // from the saved queue). TakeSave keeps the newer of the two numbers.
  std::string Save() const;
  void TakeSave(const std::string& Value);
  TDateTime DateModified() const;

  // The client object of the running upload, for stopping it; set and cleared by the
  // upload thread that owns it.
  void SetCloudControl(TTarvik* Client);
  // Stops the running upload's client object, if any. Any thread.
  void StopCloudControl();

  std::atomic<TUploadState> State{usPending};
  std::atomic<std::int64_t> Size{0};
  // Bytes sent so far; the client object writes it through a pointer (atomic_ref).
  alignas(8) std::int64_t CompletedSize = 0;
  std::int64_t LoadCompletedSize() const;
  void StoreCompletedSize(std::int64_t Value);

  // An upload thread works on the item. Decides, instead of the state, whether a thread
  // may be started: an item has at most one.
  std::atomic<bool> ThreadRunning{false};
  // A newer request for the same file came while its thread ran: upload once more.
  std::atomic<bool> RunAgain{false};
  // The running try asked the server to store the file (its completion went out): from
  // then on the upload cannot be taken back and a withdrawal waits for its report. Set
  // and cleared under the list's lock.
  std::atomic<bool> CompletionSent{false};
  // The report that an upload which stored a new item sends before the item's next upload
  // (it tells the drive the item's id): until the drive took it, a withdrawal waits, or the
  // drive would rename or delete the file without knowing the item. 0: none.
  std::atomic<std::uint64_t> MoreReportTicket{0};
  // The file changed under the running try: it ends without completing and the item
  // starts over with the new content (no resume of bytes that belong to the old one).
  std::atomic<bool> SourceChanged{false};
  // Password holds the saved queue's protected text, which this run cannot open: the item
  // is never uploaded (an encrypted file would go with a wrong password) and stays failed
  // with kPasswordSealedStatus; it is saved again as it is.
  std::atomic<bool> PasswordSealed{false};
  // Failed uploads in a row that failed on the way to the server (IsTransportFailure),
  // and when the queue tries the item again by itself (steady clock; time_point::max():
  // at the 5-minute pass). 0 for an item that did not fail so.
  std::atomic<int> TransportFailures{0};
  std::atomic<std::chrono::steady_clock::time_point> RetryDue{};

 private:
  mutable std::mutex FLock;  // guards the texts and DateModified; taken alone
  std::string FLocalName;
  std::string FId;
  std::string FPId;
  std::string FCloudName;
  std::string FPassword;
  std::string FResumeUploadCode;
  std::string FStatus;
  std::string FNoticedFailure;
  std::string FSave;
  TDateTime FDateModified = 0;
  // Held while the client object is stopped, so that its thread cannot free it meanwhile;
  // never taken together with FLock.
  std::mutex FControlLock;
  TTarvik* FCloudControl = nullptr;  // guarded by FControlLock
};
