// Server locks that follow editors' lock files: creating a lock file beside a document
// locks the document on the server, deleting it unlocks it again.
#include "client/tarvik_api.h"
#include "client/tarvik_api_session.h"
#include "client/qxutils_extras.h"
#include "drive/drive.h"
#include "drive/drive_editor_files.h"
#include "drive/drive_file_content.h"

namespace {

bool UserMayLockFiles() { return LockSession()->UserInfo.CanLockFiles; }

}  // namespace

void TDrive::LockDocumentOf(const TCloudFilePtr& Parent, const std::string& LockName) {
  if (!Parent || !UserMayLockFiles() || !IsLockFileName(LockName)) return;
  TCloudFilePtr document;
  std::string id, name;
  bool locked, readOnly;
  {
    std::lock_guard tree(FTreeLock);
    if (!Parent->GetItemByLockName(LockName, document) || document->Id().empty() || document->IsFolder()) return;
    id = document->Id();
    name = document->Name();
    locked = document->IsLocked();
    readOnly = (document->FileAttributes() & FILE_ATTRIBUTE_READONLY) != 0;
  }
  if (locked) {
    Notify(name + (readOnly ? " is already locked by another user." : " is already locked by yourself."), neNone);
    return;
  }
  if (readOnly) return;
  TTarvik client;
  if (client.LockFile(id)) {
    {
      std::lock_guard tree(FTreeLock);
      document->SetIsLocked(true);
    }
    Notify(name + " has been locked.", neNone);
  } else {
    Notify("Could not lock " + name + ".\r\n" + client.LastStatus(), neCommon);
  }
}

void TDrive::UnlockDocumentOf(const TCloudFilePtr& Parent, const std::string& LockName) {
  if (!Parent || !UserMayLockFiles() || !IsLockFileName(LockName)) return;
  TCloudFilePtr document;
  std::string id, name;
  {
    std::lock_guard tree(FTreeLock);
    if (!Parent->GetItemByLockName(LockName, document) || document->Id().empty() || document->IsFolder()) return;
    if (document->FileAttributes() & FILE_ATTRIBUTE_READONLY) return;
    id = document->Id();
    name = document->Name();
  }
  TTarvik client;
  if (client.UnlockFile(id)) {
    {
      std::lock_guard tree(FTreeLock);
      document->SetIsLocked(false);
    }
    Notify(name + " has been unlocked.", neNone);
  } else {
    bool locked;
    {
      std::lock_guard tree(FTreeLock);
      locked = document->IsLocked();
    }
    if (locked) Notify("Could not unlock " + name + ".\r\n" + client.LastStatus(), neCommon);
  }
}
