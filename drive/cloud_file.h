// CloudFile: the drive's in-memory tree of remote folders and files.
//
// Ownership: a folder owns its children through shared pointers; whoever still uses a
// node (an open file's context, a running download, an enumeration) holds a shared
// pointer too, so taking a node out of the tree (Remove) and freeing it are separate:
// the node is freed when its last user lets go. A node knows its parent only weakly, so
// a node that outlives its folder sees no parent instead of a freed one.
//
// Locking: the tree methods take no lock. Each drive guards its whole tree with one
// lock (TDrive::FTreeLock); every read and change of names, children and node fields
// goes under it, except the three download fields, which are atomics.
#pragma once

#include "client/date_time.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class TCloudFile;
using TCloudFilePtr = std::shared_ptr<TCloudFile>;

// The key under which a name is found: names compare without regard to case, each
// character by its simple upper-case form ("Ä.txt" and "ä.TXT" are one name; "ß" and
// "SS" are two). The test service follows the same rule. A name that is not UTF-8 keeps
// its other bytes as they are, so it never meets another name.
std::string CloudNameKey(std::string_view Name);
bool SameCloudName(std::string_view A, std::string_view B);
// Whether Text is well-formed UTF-8: the only names the service can hold.
bool IsValidUtf8(std::string_view Text);

class TCloudFile : public std::enable_shared_from_this<TCloudFile> {
 public:
  using TItems = std::unordered_map<std::string, TCloudFilePtr>;  // key: CloudNameKey

  // A file (attributes 0x2000) or folder (0x2010, with an empty child map).
  TCloudFile(const std::string& ItemName, bool IsFolder);
  static TCloudFilePtr Create(const std::string& ItemName, bool IsFolder) {
    return std::make_shared<TCloudFile>(ItemName, IsFolder);
  }
  ~TCloudFile();
  TCloudFile(const TCloudFile&) = delete;
  TCloudFile& operator=(const TCloudFile&) = delete;

  // Clears every child in turn and takes it out; TimeLoaded := 0.
  void Clear();
  // Puts Node among the children under its name (an entry of the same name is replaced,
  // not cleared) and makes this node its parent. Nothing for a file.
  void Add(const TCloudFilePtr& Node);
  // Takes this node out of its parent's children.
  void Remove();
  // Takes Node out of the children (nothing when it is not there).
  void Remove(const TCloudFilePtr& Node);
  // Renames the node and moves its entry in the parent's children to the new name.
  void Rename(const std::string& NewName);
  bool IsEmpty() const;
  bool IsFolder() const { return FIsFolder; }

  bool GetItemByName(std::string_view ItemName, TCloudFilePtr& Node) const;
  bool GetItemById(std::string_view ItemId, TCloudFilePtr& Node) const;
  bool GetItemByPreviousName(std::string_view ItemName, TCloudFilePtr& Node) const;
  // The document that the editor's lock file LockItemName belongs to; false when none
  // or when several pair with it alike (drive_editor_files.h).
  bool GetItemByLockName(std::string_view LockItemName, TCloudFilePtr& Node) const;
  // The children as they are now (no particular order).
  std::vector<TCloudFilePtr> Children() const;
  std::size_t Count() const { return FItems ? FItems->size() : 0; }

  // The drive-relative path: "\" for a root, "\name" below it, "\folder\name" deeper.
  std::string FullName() const;

  // Null for a file, and for a folder that never had a child.
  const TItems* Items() const { return FItems.get(); }
  TCloudFilePtr Parent() const { return FParent.lock(); }
  const std::string& Id() const { return FId; }
  void SetId(const std::string& Value) {
    if (Value == FId) return;
    FId = Value;
    FPlaced = NextTreeStamp();
  }
  // When the node last came into its folder, took another name there or another id
  // (TreeStamp's count). A listing asked for before then may not hold it yet: it never
  // takes the node out.
  std::uint64_t Placed() const { return FPlaced; }
  // The node took news newer than any listing asked for before now (an upload's report).
  void Touch() { FPlaced = NextTreeStamp(); }
  // The count of such changes so far, and the next one.
  static std::uint64_t TreeStamp();
  static std::uint64_t NextTreeStamp();
  const std::string& Name() const { return FName; }
  const std::string& PreviousName() const { return FRare ? FRare->PreviousName : NoText(); }
  void SetPreviousName(const std::string& Value);
  // The name a server file had before a program other than an editor renamed it to a
  // temporary name (on the server too): a new file renamed to that name next is the
  // document's new content, as after an editor's local rename (PreviousName).
  const std::string& AsideFrom() const { return FRare ? FRare->AsideFrom : NoText(); }
  void SetAsideFrom(const std::string& Value);
  std::int64_t Size() const { return FSize; }
  void SetSize(std::int64_t Value) { FSize = Value; }
  std::int64_t AllocationSize() const { return FAllocationSize; }
  void SetAllocationSize(std::int64_t Value) { FAllocationSize = Value; }
  std::uint32_t FileAttributes() const { return FAttributes; }
  void SetFileAttributes(std::uint32_t Value) { FAttributes = Value; }
  TDateTime CreationTime() const { return FCreationTime; }
  void SetCreationTime(TDateTime Value) { FCreationTime = Value; }
  TDateTime LastAccessTime() const { return FLastAccessTime; }
  void SetLastAccessTime(TDateTime Value) { FLastAccessTime = Value; }
  TDateTime LastWriteTime() const { return FLastWriteTime; }
  void SetLastWriteTime(TDateTime Value) { FLastWriteTime = Value; }
  bool IsLocked() const { return FIsLocked; }
  void SetIsLocked(bool Value) { FIsLocked = Value; }
  bool IsReadOnly() const { return FIsReadOnly; }
  void SetIsReadOnly(bool Value) { FIsReadOnly = Value; }
  bool IsEncrypted() const { return FIsEncrypted; }
  void SetIsEncrypted(bool Value) { FIsEncrypted = Value; }
  // Made on the drive during this run (a program's new file), whether or not its upload
  // has given it an id since: a rename of it over a document is a save of that document.
  bool MadeHere() const { return FMadeHere; }
  void SetMadeHere(bool Value) { FMadeHere = Value; }
  // A folder shown from the record of an earlier run's listing while the server did not
  // answer: it counts as listed until the server answers, and is listed again then.
  bool FromKeptListing() const { return FFromKeptListing; }
  void SetFromKeptListing(bool Value) { FFromKeptListing = Value; }
  // The number the node shows as its inode; 0 until it first has one (TInodeNumbers).
  std::uint64_t InodeNumber() const { return FInode.load(std::memory_order_acquire); }
  // Gives the node Value as its number for good; nothing when it has one.
  void KeepInodeNumber(std::uint64_t Value) const {
    std::uint64_t none = 0;
    FInode.compare_exchange_strong(none, Value, std::memory_order_acq_rel);
  }
  std::int64_t CompletedSize() const { return FCompletedSize.load(); }
  void SetCompletedSize(std::int64_t Value) { FCompletedSize.store(Value); }

  // When the folder's listing (or the file's server data) was last taken; 0 = never or
  // to be taken again. Local time.
  TDateTime TimeLoaded = 0;
  // Written by the download thread and polled by readers without the tree lock.
  std::atomic<bool> Downloading{false};
  std::atomic<bool> DownloadFailed{false};

  // The password of an encrypted file, once asked or given, and when it was last asked.
  const std::string& Password() const { return FRare ? FRare->Password : NoText(); }
  void SetPassword(const std::string& Value);
  TDateTime PasswordAsked() const { return FRare ? FRare->PasswordAsked : 0; }
  void SetPasswordAsked(TDateTime Value);

  // Times set on the drive that the service cannot take (a folder's, a file's access
  // time): the server's write time of the item then. The set times stay until the
  // server's time moves past this; 0 = none.
  TDateTime SetTimesBase() const { return FRare ? FRare->SetTimesBase : 0; }
  void SetSetTimesBase(TDateTime Value);

 private:
  static const std::string& NoText();
  // What few nodes ever hold, made when first set: a listing of 100,000 items makes as
  // many nodes, and these would add a third to each.
  struct TRareFields {
    std::string PreviousName;
    std::string AsideFrom;
    std::string Password;
    TDateTime PasswordAsked = 0;
    TDateTime SetTimesBase = 0;
  };
  TRareFields& Rare();

  // Beside the two atomics above, so that the small fields share one word.
  std::uint32_t FAttributes = 0;
  bool FIsFolder = false;
  bool FIsLocked = false;
  bool FIsReadOnly = false;
  bool FIsEncrypted = false;
  bool FMadeHere = false;
  bool FFromKeptListing = false;
  std::string FId;
  std::string FName;
  std::uint64_t FPlaced = 0;
  std::int64_t FSize = 0;
  std::int64_t FAllocationSize = 0;
  TDateTime FCreationTime = 0;
  TDateTime FLastAccessTime = 0;
  TDateTime FLastWriteTime = 0;
  std::weak_ptr<TCloudFile> FParent;
  // Folders only, made with the first child: a listing of 100,000 folders makes as
  // many nodes, most of which are never opened.
  std::unique_ptr<TItems> FItems;
  std::unique_ptr<TRareFields> FRare;
  std::atomic<std::int64_t> FCompletedSize{0};
  // Given once, at the node's first report, by whichever thread reports it first.
  mutable std::atomic<std::uint64_t> FInode{0};
};

// Value cut to its whole second (UTC day counts). The drive's times are whole seconds, as
// the service keeps them: a time made or set here shows the same after its upload and
// after a restart.
TDateTime WholeSecond(TDateTime Value);

// Whether the lock-file rules pair the document Name with the lock name LockName.
bool IsLockFileOf(std::string_view Name, std::string_view LockName);

// Path lookups from a drive's root; paths are drive-relative with "\" separators, and
// empty names (a leading, trailing or doubled "\") add nothing. After false, Node is
// not to be used (FindFolderOrParent excepted, see TDrive).
bool FindCloudFileIn(const TCloudFilePtr& Root, std::string_view Path, TCloudFilePtr& Node);
bool FindParentFolderIn(const TCloudFilePtr& Root, std::string_view Path, TCloudFilePtr& Node);
bool FindFolderOrParentIn(const TCloudFilePtr& Root, std::string_view Path, TCloudFilePtr& Node);
// Path with every name on the way that the tree knows written as the tree's node names
// ("\DOCS\Report.TXT" gives "\docs\report.txt" when those are the nodes' names); the
// names from the first unknown one on stay as given, and so does the last name when
// KeepLastName is set (a name being created or given by a rename).
std::string SpellLikeTree(const TCloudFilePtr& Root, std::string_view Path, bool KeepLastName);
