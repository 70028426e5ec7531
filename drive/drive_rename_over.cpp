// Renames onto an item that exists: rename(2) replaces the target. A program's new file
// renamed over a document (sed -i, rsync, git's "NAME.lock", a temporary file and
// os.replace) is the document's new content; a server item moved over another one
// replaces it on the server, where the replaced item goes as a deleted one does.
#include "client/tarvik_api.h"
#include "drive/drive.h"
#include "drive/drive_cache.h"

#include <cerrno>

namespace fskit = platform::fskit;

void TDrive::SaveOverDocument(const TCloudFilePtr& Node, const TCloudFilePtr& Document, const TCloudFilePtr& NewParent,
                              const std::string& OldRelative, const std::string& NewRelative,
                              std::unique_ptr<TUploadsHold> Hold) {
  bool stored;
  {
    std::lock_guard tree(FTreeLock);
    stored = !Node->Id().empty();
  }
  // Its own item must go from the server, or it would stay there beside the document.
  if (stored) RequireAnsweringServer();
  const TCacheFolder cache = Cache();
  // Handles open on the document keep reading what it was.
  PinOpenCopies(Document, NewRelative);
  std::string stray, newPath;
  {
    std::lock_guard place(CachePlaceLock());
    if (!cache.Move(OldRelative, NewRelative)) {
      const int error = errno ? errno : EIO;
      throw fskit::Error(fskit::windows_error_from_errno(error), "the cached copy cannot be moved");
    }
    std::lock_guard tree(FTreeLock);
    // The copy stands for the document now (an upload's report may have marked it as the
    // file's own item).
    MarkItemAt(cache.FullPath(NewRelative), Document->Id());
    // The file takes the document's place and id: its upload is the document's version.
    stray = Node->Id();
    Node->Remove();
    Document->Remove();
    Node->SetId(Document->Id());
    Node->SetMadeHere(false);  // the document now
    Node->SetIsLocked(Document->IsLocked());
    Node->SetIsEncrypted(Document->IsEncrypted());
    Node->SetPassword(Document->Password());
    Node->Rename(Document->Name());
    NewParent->Add(Node);
    newPath = Node->FullName();
  }
  // The file's own requests go; an item its upload stored on the server goes too.
  if (Hold) Hold->Deleted(stray);
  // (A server that stopped answering meanwhile takes the delete when it answers again:
  // else the file would come back at its old place.)
  if (!stray.empty())
    FStrayDeletes->Delete(stray, newPath + " - the item of its new file, which became the document's version");
  // An open file that wrote to it hands it over at its close; else it goes now.
  QueueUploadAt(newPath, /*Unsent=*/true);
}

void TDrive::DropReplacedCopy(const std::string& OldRelative, const std::string& NewRelative) {
  // A copy left at the target's name would be served as the moved item's content.
  const TCacheFolder cache = Cache();
  if (OldRelative == NewRelative || cache.Exists(OldRelative) || !cache.Exists(NewRelative)) return;
  const std::string full = cache.FullPath(NewRelative);
  cache.Remove(NewRelative);
  ClearCacheFileChanged(full);
}

std::string AsideNameForMove(const std::string& Id) { return ".~velmo-move-" + Id; }
