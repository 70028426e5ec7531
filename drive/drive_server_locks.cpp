// Server locks that follow editors' lock files: creating a lock file beside a document
// locks the document on the server, deleting it unlocks it again. The requests go through
// the drive's lock queue, so the editor's own call never waits for the server.
#include "drive/drive_server_locks.h"

#include "client/tarvik_api.h"
#include "client/tarvik_api_session.h"
#include "client/qxutils_extras.h"
#include "drive/drive.h"
#include "drive/drive_editor_files.h"
#include "drive/drive_file_content.h"
#include "drive/server_reachability.h"

namespace {

// Reads the session's user info. Without the right to lock files, neither LockDocumentOf nor
// UnlockDocumentOf queues anything.
bool UserMayLockFiles() { return LockSession()->UserInfo.CanLockFiles; }

}  // namespace

// ---- TServerLockQueue ----------------------------------------------------------------

std::shared_ptr<TServerLockQueue> MakeServerLockQueue() {
  // The queue's silence check asks the program-wide reachability, and the recheck period keeps its
  // default of 200 ms.
  return std::make_shared<TServerLockQueue>([] { return ServerReachability().Silent(); });
}

TServerLockQueue::TServerLockQueue(TSilence Silent, std::chrono::milliseconds Recheck)
    : FSilent(std::move(Silent)), FRecheck(Recheck) {}

TServerLockQueue::~TServerLockQueue() { Stop(); }

void TServerLockQueue::Add(TTask Task) {
  std::unique_lock lock(FLock);
  FTasks.push_back(std::move(Task));
  FWake.notify_all();
  // Only one worker thread is started, and later calls just wake it. While Stop is joining,
  // FStopping keeps a new thread from starting.
  if (FThread.joinable() || FStopping) return;
  FThread = std::thread([this] { Run(); });
}

void TServerLockQueue::Stop() {
  std::unique_lock lock(FLock);
  FStopping = true;
  FTasks.clear();
  FWake.notify_all();
  // The thread is moved out and joined with the lock released. Run needs FLock to see FStopping
  // and return, so joining while holding the lock would never end.
  std::thread thread = std::move(FThread);
  lock.unlock();
  if (thread.joinable()) thread.join();
  lock.lock();
  // Reset so that a later Add can start a fresh thread.
  FStopping = false;
}

bool TServerLockQueue::WaitIdle(std::chrono::milliseconds Timeout) {
  std::unique_lock lock(FLock);
  // Woken by the notify_all in Add and after each request. While the server is silent, queued
  // requests stay queued, so this returns false at Timeout.
  return FWake.wait_for(lock, Timeout, [this] { return FTasks.empty() && !FRunning; });
}

void TServerLockQueue::Run() {
  std::unique_lock lock(FLock);
  while (!FStopping) {
    if (FTasks.empty()) {
      FWake.wait(lock, [this] { return FStopping || !FTasks.empty(); });
      continue;
    }
    // A silent server is not asked: its probe finds out when it answers again.
    if (FSilent && FSilent()) {
      // Only FStopping ends this wait early. A notify from Add re-checks the predicate and keeps
      // waiting, so silence is polled every FRecheck.
      FWake.wait_for(lock, FRecheck, [this] { return FStopping; });
      continue;
    }
    // Copied, not moved, so the request stays first in the deque and can go again when it returns
    // false.
    TTask task = FTasks.front();
    FRunning = true;
    lock.unlock();
    // A request that throws counts as done and is dropped, so it is not retried without end.
    bool done = true;
    try {
      done = task();
    } catch (...) {
    }
    lock.lock();
    FRunning = false;
    // Stop may have cleared the deque while the request ran; the check keeps pop_front off an
    // empty deque.
    if (done && !FTasks.empty()) FTasks.pop_front();
    FWake.notify_all();
  }
}

// ---- the drive's lock files -----------------------------------------------------------

void TDrive::LockDocumentOf(const TCloudFilePtr& Parent, const std::string& LockName) {
  // Only lock-file names count. The document is looked up under the tree lock and skipped when it
  // has no server id or is a folder.
  if (!Parent || !UserMayLockFiles() || !IsLockFileName(LockName)) return;
  TCloudFilePtr document;
  {
    std::lock_guard tree(FTreeLock);
    if (!Parent->GetItemByLockName(LockName, document) || document->Id().empty() || document->IsFolder()) return;
  }
  // Queued, not run: the caller returns at once, and the server request happens on the queue's
  // thread.
  FServerLocks->Add([this, document] { return TakeServerLock(document, true); });
}

void TDrive::UnlockDocumentOf(const TCloudFilePtr& Parent, const std::string& LockName) {
  if (!Parent || !UserMayLockFiles() || !IsLockFileName(LockName)) return;
  TCloudFilePtr document;
  {
    std::lock_guard tree(FTreeLock);
    if (!Parent->GetItemByLockName(LockName, document) || document->Id().empty() || document->IsFolder()) return;
  }
  FServerLocks->Add([this, document] { return TakeServerLock(document, false); });
}

// Returns false only when the request failed while the server is silent, which keeps it first in
// the queue; every other outcome, refusals included, returns true. The document's fields are
// copied under the tree lock, so the server call runs without that lock.
bool TDrive::TakeServerLock(const TCloudFilePtr& Document, bool Lock) {
  std::string id, name;
  bool locked, readOnly;
  {
    std::lock_guard tree(FTreeLock);
    id = Document->Id();
    name = Document->Name();
    locked = Document->IsLocked();
    readOnly = (Document->FileAttributes() & FILE_ATTRIBUTE_READONLY) != 0;
  }
  if (id.empty()) return true;
  if (Lock && locked) {
    // A read-only document counts as locked by another user, a writable locked one as locked by
    // this user.
    Notify(name + (readOnly ? " is already locked by another user." : " is already locked by yourself."), neNone);
    return true;
  }
  // A read-only document is neither locked nor unlocked on the server.
  if (readOnly) return true;
  TTarvik client;
  // A silent server fails the request soon; the queue asks again once it answers.
  client.UseShortStallLimit();
  const bool ok = Lock ? client.LockFile(id) : client.UnlockFile(id);
  if (ok) {
    {
      std::lock_guard tree(FTreeLock);
      // The local flag follows the server only after the server agreed.
      Document->SetIsLocked(Lock);
    }
    Notify(name + (Lock ? " has been locked." : " has been unlocked."), neNone);
    return true;
  }
  if (ServerReachability().Silent()) return false;
  if (Lock) {
    Notify("Could not lock " + name + ".\r\n" + client.LastStatus(), neCommon);
  } else {
    bool stillLocked;
    {
      std::lock_guard tree(FTreeLock);
      stillLocked = Document->IsLocked();
    }
    // A failed unlock is reported only when the document still shows as locked; otherwise nothing
    // is said.
    if (stillLocked) Notify("Could not unlock " + name + ".\r\n" + client.LastStatus(), neCommon);
  }
  return true;
}

bool TDrive::WaitForServerLocks(std::chrono::milliseconds Timeout) { return FServerLocks->WaitIdle(Timeout); }
