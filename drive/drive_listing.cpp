// Directory enumeration and file information: folder listings fetched from the server
// page by page and merged into the node tree, server items taken into nodes, and the
// values the drive reports for each item.
#include "drive/drive.h"
#include "drive/listed_folders.h"

#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_records.h"
#include "client/transport_failure.h"
#include "client/velmoapps_common.h"
#include "client/date_time.h"
#include "drive/drive_cache.h"
#include "drive/server_reachability.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

namespace fskit = platform::fskit;

namespace {

// A listing that failed on the way to the server.
struct EServerUnreachable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr int kEnumerationTimeout = 300000;
constexpr int kFailureTimeout = 1000;
constexpr std::int64_t kDocumentRecheckSeconds = 10;
// Documents of a folder up to this size are re-checked by the folder's listing (a few
// pages answer for all of them); in a bigger folder each asks for its own information.
constexpr std::size_t kRecheckListingLimit = 5000;

// Masks that are answered with no entry without asking the server (case counts).
bool IsIgnoredMask(const std::string& Mask) {
  return Mask == "desktop.ini" || Mask == "autorun.inf" || Mask == ".svn" || Mask == ".odrive";
}

// Names (lower-cased) that are not looked for on the server when they are not known.
bool IsIgnoredName(const std::string& Name) {
  static const char* const names[] = {"desktop.ini",  "autorun.inf",          ".svn",
                                      "sophos_detoured.dll", "system32",     "anti-virus",
                                      "## aswsnx private storage", "avast! sandbox", ".odrive"};
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return Name == n; });
}

// Documents whose information is read again on a direct look-up.
bool IsDocumentExtension(const std::string& Ext) {
  static const char* const exts[] = {"doc", "docx", "rtf", "odt",  "htm", "html", "txt", "xls", "xlsx", "scx",
                                     "ods", "csv",  "tsv", "ppt",  "pptx", "pps", "ppsx", "odp", "sxi"};
  return std::any_of(std::begin(exts), std::end(exts), [&](const char* e) { return Ext == e; });
}

std::string AsciiLower(std::string Text) {
  for (char& c : Text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return Text;
}

bool StartsWithNoCase(const std::string& Text, std::string_view Prefix) {
  return Text.size() >= Prefix.size() && SameCloudName(std::string_view(Text).substr(0, Prefix.size()), Prefix);
}

std::string FileNamePart(const std::string& Path) {
  auto cut = Path.find_last_of('\\');
  return cut == std::string::npos ? Path : Path.substr(cut + 1);
}

std::string WithoutExtension(const std::string& Name) {
  auto dot = Name.find_last_of('.');
  return dot == std::string::npos ? Name : Name.substr(0, dot);
}

std::string ExtensionOf(const std::string& Name) {
  auto dot = Name.find_last_of('.');
  return dot == std::string::npos ? std::string() : Name.substr(dot + 1);
}

TDateTime LocalNow() { return TarvikClock()->Now(); }

// Today's local date as yyyy-mm-dd.
std::string TodayText() {
  TDateTimeParts parts;
  if (!DecodeDateTime(LocalNow(), parts)) return {};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.year, parts.month, parts.day);
  return text;
}


// PathMatchSpec: "*" and "?" with case ignored; several specs separated by ";".
bool MatchOne(std::string_view Name, std::string_view Spec) {
  std::size_t n = 0, s = 0, starSpec = std::string_view::npos, starName = 0;
  auto same = [](char a, char b) {
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    return a == b;
  };
  while (n < Name.size()) {
    if (s < Spec.size() && (Spec[s] == '?' || (Spec[s] != '*' && same(Spec[s], Name[n])))) {
      ++s;
      ++n;
    } else if (s < Spec.size() && Spec[s] == '*') {
      starSpec = s++;
      starName = n;
    } else if (starSpec != std::string_view::npos) {
      s = starSpec + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (s < Spec.size() && Spec[s] == '*') ++s;
  // "*.*" also takes names without a dot.
  if (s + 2 == Spec.size() && Spec.substr(s) == ".*") return true;
  return s == Spec.size();
}

bool PathMatchSpec(const std::string& Name, const std::string& Specs) {
  std::size_t start = 0;
  while (start <= Specs.size()) {
    auto cut = Specs.find(';', start);
    if (cut == std::string::npos) cut = Specs.size();
    std::string_view spec = std::string_view(Specs).substr(start, cut - start);
    while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
    if (!spec.empty() && MatchOne(Name, spec)) return true;
    start = cut + 1;
  }
  return false;
}

// A mask that every name matches: the enumeration walks every child without matching.
bool MatchesEveryName(const std::string& Mask) { return Mask == "*" || Mask == "*.*" || Mask.empty(); }

// The options a listing's entries carry current information under (ReportedEntry), or
// nullptr when the kernel keeps no metadata and so nothing beyond the listing is needed.
const TDriveOptions* CurrentInfoOptions(const TDriveOptions& Options) {
  return Options.KernelMetadataCache ? &Options : nullptr;
}

fskit::Time ToTime(TDateTime Value) {
  if (Value == 0) return fskit::Time{};
  return DateTimeToTimePoint(Value);
}

// One page of a listing read again from the answer when the client refused it for a
// duplicate id: every item once, the first of an id kept.
void ReadPageFromAnswer(TTarvik& Client, std::int64_t& ItemsCount, std::int64_t& TotalCount,
                        std::string& RefreshToken, std::vector<TItemInfo>& Items) {
  const pugi::xml_node root = Client.FXMLResponse.document_element();
  const pugi::xml_node list = root.child("filelist");
  ItemsCount = 0;
  for (const pugi::xml_node& e : list.children()) {
    if (e.type() != pugi::node_element) continue;
    ++ItemsCount;
    TItemInfo item;
    ReadItemInfo(e, item);
    Items.push_back(std::move(item));
  }
  TotalCount = ReadTotalCount(root);
  if (TotalCount == 0) TotalCount = ItemsCount;
  if (const pugi::xml_node next = root.child("refreshresult").child("token")) RefreshToken = next.text().get();
}

}  // namespace

bool KeepsNameForDatedCopy(const std::string& NodeName, const std::string& ItemName) {
  const std::string a = WithoutExtension(NodeName);
  const std::string b = WithoutExtension(ItemName);
  if (b.size() <= 20) return false;
  if (b.compare(b.size() - 20, 12, "_" + TodayText() + "_") != 0) return false;
  return b.compare(0, a.size(), a) == 0;
}

TListedItem TListedItem::From(const TItemInfo& Item) { return From(TItemInfo(Item)); }

TListedItem TListedItem::From(TItemInfo&& Item) {
  TListedItem out;
  out.Id = std::move(Item.Id);
  out.Name = ShownItemName(std::move(Item.Name));
  out.CreationTime = ParseServerDateTime(Item.CreationTime);
  out.LastAccessTime = ParseServerDateTime(Item.LastAccessTime);
  out.LastWriteTime = ParseServerDateTime(Item.LastWriteTime);
  out.Size = FileIndexOf(Item.Size);
  out.Kind = Item.Kind;
  out.IsEncrypted = Item.IsEncrypted;
  out.IsLocked = Item.IsLocked;
  out.IsReadOnly = Item.IsReadOnly;
  return out;
}

// The folders whose listing runs, each with how many run. A look-up that does not find
// an item waits for them: a listing marks its folder fresh at its first page, and only
// its merge brings the items.
struct TListingsUnderway {
  std::mutex Lock;  // guards Running; a leaf
  std::condition_variable Ended;
  std::unordered_map<const TCloudFile*, int> Running;
};

std::shared_ptr<TListingsUnderway> MakeListingsUnderway() { return std::make_shared<TListingsUnderway>(); }

namespace {

// One running listing, from its first request until the listing it returns is gone (after
// the caller's merge).
class TListingRuns {
 public:
  TListingRuns(std::shared_ptr<TListingsUnderway> Underway, TCloudFilePtr Folder)
      : FUnderway(std::move(Underway)), FFolder(std::move(Folder)) {
    std::lock_guard lock(FUnderway->Lock);
    ++FUnderway->Running[FFolder.get()];
  }
  ~TListingRuns() {
    {
      std::lock_guard lock(FUnderway->Lock);
      auto it = FUnderway->Running.find(FFolder.get());
      if (it != FUnderway->Running.end() && --it->second <= 0) FUnderway->Running.erase(it);
    }
    FUnderway->Ended.notify_all();
  }
  TListingRuns(const TListingRuns&) = delete;
  TListingRuns& operator=(const TListingRuns&) = delete;

 private:
  std::shared_ptr<TListingsUnderway> FUnderway;
  TCloudFilePtr FFolder;
};

// The longest wait of a look-up for a listing of its folder.
constexpr auto kListingAwaitLimit = std::chrono::seconds(60);

}  // namespace

bool TDrive::AwaitListingOf(const std::string& Path) {
  TCloudFilePtr parent;
  {
    std::lock_guard lock(FTreeLock);
    if (!FindParentFolder(Path, parent) || !parent->IsFolder()) return false;
  }
  std::unique_lock lock(FListingsUnderway->Lock);
  auto running = [&] { return FListingsUnderway->Running.count(parent.get()) > 0; };
  if (!running()) return false;
  FListingsUnderway->Ended.wait_for(lock, kListingAwaitLimit, [&] { return !running(); });
  return true;
}

struct TDrive::TListing {
  // Held until the caller drops the listing: look-ups wait for its merge.
  std::shared_ptr<TListingRuns> Runs;
  bool FirstPageOk = false;  // the first page came
  bool StillSyncing = false;
  bool Complete = false;     // every page came: the listing may be merged
  bool Verified = false;     // and its pages joined: what it lacks is gone from the server
  TListedItems Items;        // in the server's order, each id once
  std::uint64_t Since = 0;   // TCloudFile::TreeStamp() before the first page was asked for
  std::string RefreshToken;
  std::string Status;  // the client's status when a page failed
  std::int64_t Milliseconds = 0;
};

TDrive::TListing TDrive::FetchListing(TTarvik& Client, const TCloudFilePtr& Folder, const std::string& Token,
                                      const TEnumInfo* /*Context*/) {
  TListing out;
  out.Runs = std::make_shared<TListingRuns>(FListingsUnderway, Folder);
  std::string id, fullName;
  {
    std::lock_guard lock(FTreeLock);
    id = Folder->Id();
    fullName = Folder->FullName();
    out.Since = TCloudFile::TreeStamp();
  }
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  LogLine(fullName, "list");

  // Views of the ids in out.Items (a deque: its records stay where they are).
  std::unordered_set<std::string_view> seen;
  TPageEnds ends;  // of the page read last
  // One page into out.Items; false when the call failed. Joint: the id the page should
  // begin with (the item that ended the page before), taken again without remark.
  auto readPage = [&](std::int64_t first, bool refresh, std::string& token, bool& syncing, std::int64_t& count,
                      std::int64_t& total, const std::string& joint) {
    TItemInfoMap page;
    std::vector<TItemInfo> items;
    try {
      if (!Client.GetFolderContents(id, page, first, count, total, refresh, token, syncing)) return false;
      if (syncing) return true;
      items.reserve(page.size());
      for (auto& [key, item] : page) items.push_back(std::move(item));
    } catch (const EDuplicateItemId& e) {
      ReadPageFromAnswer(Client, count, total, token, items);
    }
    ends = ReadPageEnds(Client);
    for (auto& item : items) {
      if (seen.contains(item.Id)) {
        if (item.Id != joint)
          LogLine(fullName + " - the listing names the id " + item.Id + " twice; the later item is left out", "list");
        continue;
      }
      out.Items.push_back(TListedItem::From(std::move(item)));
      seen.insert(out.Items.back().Id);
    }
    return true;
  };

  std::string token = Token;
  std::int64_t count = 0, total = 0;
  bool syncing = false;
  if (!readPage(0, true, token, syncing, count, total, {})) {
    out.Status = Client.LastStatus();
    out.Milliseconds = elapsed();
    return out;
  }
  out.FirstPageOk = true;
  if (syncing) {
    out.StillSyncing = true;
    return out;
  }
  out.RefreshToken = token;
  {
    std::lock_guard lock(FTreeLock);
    Folder->TimeLoaded = LocalNow();
  }
  // Pages go by position in the folder's order, further ones while the server has more
  // than the positions read so far, whatever its page size: an incomplete listing would
  // take the rest out of the folder in the merge. A folder that changes between pages
  // moves its items across the positions: an item put before the position shows twice
  // (left out above), one taken away before it lets another slip past unseen, and both
  // at once leave the total as it was. So each page after the first starts one position
  // early and must begin with the item that ended the page before; a change before the
  // joint moves it, and a total that moves tells of one anywhere. Such a listing is read
  // again from its start, and one that keeps moving is merged without taking anything
  // out. A page that brings nothing new ends the listing (the total counted something
  // the pages do not hold).
  std::int64_t next = count;  // the position after the last page
  std::int64_t latest = total;
  bool moved = false;
  for (int pass = 0; pass < 3; ++pass) {
    if (pass > 0) {
      out.Items.clear();
      seen.clear();
      std::string none;
      bool again = false;
      if (!readPage(0, false, none, again, count, total, {})) {
        out.Status = Client.LastStatus();
        return out;
      }
      if (again) {
        out.StillSyncing = true;
        return out;
      }
      next = count;
      latest = total;
    }
    moved = false;
    std::int64_t fresh = count;  // items the last page brought beyond its joint
    while (fresh > 0 && next < latest && !ProgramEnding()) {
      std::string none;
      const std::string joint = ends.Last;
      std::int64_t pageCount = 0, pageTotal = 0;
      if (!readPage(next - 1, false, none, syncing, pageCount, pageTotal, joint)) {
        out.Status = Client.LastStatus();
        return out;
      }
      if (syncing) {
        out.StillSyncing = true;
        return out;
      }
      if (ends.First != joint) moved = true;
      fresh = pageCount - 1;
      if (fresh > 0) next += fresh;
      if (pageTotal > 0 && pageTotal != latest) {
        moved = true;
        latest = pageTotal;
      }
    }
    if (!moved) break;
    LogLine(fullName + " - the folder changed while it was listed; listing it again", "list");
  }
  out.Complete = !ProgramEnding() || next >= latest;
  out.Verified = out.Complete && !moved;
  if (out.Complete && moved)
    LogLine(fullName + " - the folder kept changing while it was listed; nothing is taken out of it", "list");
  out.Milliseconds = elapsed();
  return out;
}

bool TDrive::HoldsUnsentChanges(const TCloudFile& Node) const {
  if (Node.IsFolder() || !Node.Parent()) return false;  // a node not in the tree yet: TakeChangedCopy
  const std::string copy = GetCacheFileName(Node.FullName());
  return !copy.empty() && IsCacheFileChanged(copy);
}

bool TDrive::ResolveDriveRoot(TTarvik& Client) {
  TCloudFilePtr root;
  {
    std::lock_guard lock(FTreeLock);
    root = FRootFolder;
    if (!root || !root->Id().empty()) return true;
  }
  const std::string folder = CloudFolder();
  if (folder.empty()) return true;
  std::string path = folder;
  std::replace(path.begin(), path.end(), '\\', '/');
  TItemInfo item;
  bool exists = false;
  if (!Client.CheckPathExists(path, "0", item, exists)) return true;  // listed with the empty id
  if (!exists && !Client.CreateFolder(path, "0", item)) {
    Notify("Could not create " + folder + ". " + Client.LastStatus(), neOtherError);
    return false;
  }
  // A start while the server is silent shows the folder from the kept listing of this id.
  if (auto record = ListedFolders()) record->KeepRoot(AccountKey(), folder, item.Id);
  std::lock_guard lock(FTreeLock);
  AssignItemInfo(*root, item);
  root->Rename("\\");
  return true;
}

void TDrive::AssignItemInfo(TCloudFile& Node, const TItemInfo& Item) const {
  AssignItemInfo(Node, TListedItem::From(Item));
}

void TDrive::AssignItemInfo(TCloudFile& Node, const TListedItem& Item) const {
  if (!Node.Id().empty() && !SameCloudName(Node.Name(), Item.Name)) {
    if (!KeepsNameForDatedCopy(Node.Name(), Item.Name) && Node.PreviousName().empty()) {
      if (IsAcceptableItemName(Item.Name) || !Node.Parent()) Node.Rename(Item.Name);
      else LogLine(Node.FullName() + " - the server's name is refused: " + Item.Name, "list.refused", true);
    }
  }
  Node.SetId(Item.Id);
  Node.SetCreationTime(Item.CreationTime);
  const TDateTime written = Item.LastWriteTime;
  // A copy with changes the server has not got yet keeps its own size and times until its
  // upload is reported, whatever the times say: "cp -p", "rsync -t", "touch -d" or an
  // unpacked archive give it an old time, and a server's clock may run ahead. Times the
  // service does not take (a folder's, a file's access time) stay until the server's time
  // of the item moves past the one it had when they were set.
  if (Node.SetTimesBase() != 0 && written > Node.SetTimesBase()) Node.SetSetTimesBase(0);
  const bool localTimes = HoldsUnsentChanges(Node) || Node.SetTimesBase() != 0;
  if (!localTimes) Node.SetLastAccessTime(Item.LastAccessTime);
  if (!(Node.LastWriteTime() > written) && !localTimes) {
    Node.SetLastWriteTime(written);
    Node.SetSize(Item.Size);
    Node.SetAllocationSize(Node.Size());
  }
  Node.SetIsReadOnly(Item.IsReadOnly);
  Node.SetIsEncrypted(Item.IsEncrypted);
  Node.SetIsLocked(Item.IsLocked);
  if (!Item.IsEncrypted) Node.SetPassword({});

  std::uint32_t attributes;
  if (Item.Kind == fkFolder) {
    attributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (Options()->ShowOverlayIcons) attributes |= FILE_ATTRIBUTE_UNPINNED;
  } else {
    attributes = FileAttrMask(Node.FileAttributes()) | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (CheckWindows8()) attributes |= FILE_ATTRIBUTE_OFFLINE;
    attributes &= ~(fskit::kAttributeReadOnly | FILE_ATTRIBUTE_TEMPORARY);
    if (Item.IsReadOnly) {
      attributes |= fskit::kAttributeReadOnly;
      if (Node.IsLocked()) attributes |= FILE_ATTRIBUTE_TEMPORARY;
    }
  }
  Node.SetFileAttributes(attributes);
}

namespace {

// A new file node whose cache copy holds changes not yet on the server (a start of the
// program before their upload) shows the copy's size and time, not the server's older
// ones: a reader would otherwise see the copy cut at the server's size, and an editor
// saving what it read would lose the rest. Called once the node is in the tree.
void TakeChangedCopy(const TDrive& Drive, TCloudFile& Node) {
  if (Node.IsFolder()) return;
  const std::string copy = Drive.GetCacheFileName(Node.FullName());
  if (copy.empty() || !IsCacheFileChanged(copy)) return;
  struct stat st {};
  if (::stat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  Node.SetSize(st.st_size);
  Node.SetAllocationSize(st.st_size);
  Node.SetLastWriteTime(UnixToDateTime(st.st_mtime));
}

}  // namespace

namespace {

// The overlay bits of Attributes for Node: offline for server files, and with overlay
// icons pinned (cache copy present) or unpinned.
std::uint32_t OverlayAttributes(const TDrive& Drive, const TCloudFile& Node, std::uint32_t Attributes,
                                bool ShowOverlayIcons) {
  Attributes &= ~(FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_UNPINNED);
  const bool remote = !Node.Id().empty();
  if (CheckWindows8() && !Node.IsFolder() && remote) Attributes |= FILE_ATTRIBUTE_OFFLINE;
  if (ShowOverlayIcons && remote) {
    if (Node.IsFolder()) {
      Attributes |= FILE_ATTRIBUTE_UNPINNED;
    } else {
      struct stat st {};
      if (::stat(Drive.GetCacheFileName(Node.FullName()).c_str(), &st) != 0) {
        Attributes |= FILE_ATTRIBUTE_UNPINNED;
      } else {
        Attributes &= ~FILE_ATTRIBUTE_OFFLINE;
        Attributes |= FILE_ATTRIBUTE_PINNED;
      }
    }
  }
  return Attributes;
}

// What get_file_info reports of Node, from what a listing reports of it.
fskit::FileInfo AsLookedUp(const TDrive& Drive, const TCloudFile& Node, fskit::FileInfo Info, bool ShowOverlayIcons) {
  Info.allocation_size = Info.size;
  Info.attributes = OverlayAttributes(Drive, Node, Node.FileAttributes(), ShowOverlayIcons);
  return Info;
}

}  // namespace

void TDrive::UpdateOverlayState(TCloudFile& Node) const {
  Node.SetFileAttributes(OverlayAttributes(*this, Node, Node.FileAttributes(), Options()->ShowOverlayIcons));
}

void TDrive::MergeFolderListing(const TCloudFilePtr& Folder, const std::vector<TItemInfo>& Items, bool Notify) {
  TListedItems listed;
  for (const auto& item : Items) listed.push_back(TListedItem::From(item));
  MergeFolderListing(Folder, std::move(listed), Notify);
}

void TDrive::MergeFolderListing(const TCloudFilePtr& Folder, TListedItems&& Items, bool Notify,
                                std::uint64_t ListedSince, bool Whole) {
  if (!Folder || !Folder->IsFolder()) return;
  // Children that came, took another name or their id after the listing was asked for
  // (an upload's report, a rename or move on the drive): the listing knows them as they
  // were before, if at all, and touches neither them nor their ids.
  std::unordered_set<std::string> newerIds;
  const auto newer = [&](const TCloudFile& Child) { return Child.Placed() > ListedSince; };

  // Removal: children the server no longer has, or has under another name. A child whose
  // other name the rules keep (a rename or safe-save under way, a dated copy) stays, and
  // is found again below by its id.
  std::unordered_map<std::string, TCloudFilePtr> keptUnderOwnName;
  // Ids of children a listing that is not whole leaves as they are: it may miss the item
  // that would take their place.
  std::unordered_set<std::string> untouched;
  if (!Folder->IsEmpty() && !Whole) {
    std::unordered_map<std::string_view, const TListedItem*> byId;
    byId.reserve(Items.size());
    for (const auto& item : Items) byId.emplace(item.Id, &item);
    for (const auto& child : Folder->Children()) {
      if (child->Id().empty()) continue;
      auto it = byId.find(child->Id());
      if (it != byId.end() && !SameCloudName(child->Name(), it->second->Name)) untouched.insert(child->Id());
    }
  }
  if (!Folder->IsEmpty() && Whole) {
    // The index of the whole listing lives only for this pass.
    std::unordered_map<std::string_view, const TListedItem*> byId;
    byId.reserve(Items.size());
    for (const auto& item : Items) byId.emplace(item.Id, &item);
    for (const auto& child : Folder->Children()) {
      if (child->Id().empty()) continue;
      if (newer(*child)) {
        newerIds.insert(child->Id());
        continue;
      }
      auto it = byId.find(child->Id());
      if (it != byId.end()) {
        const std::string& serverName = it->second->Name;
        if (SameCloudName(child->Name(), serverName)) continue;
        if (SameCloudName(child->PreviousName(), serverName) || KeepsNameForDatedCopy(child->Name(), serverName)) {
          keptUnderOwnName.emplace(child->Id(), child);
          continue;
        }
      }
      if (Notify) NotifyChange(child->FullName(), fskit::ChangeAction::Removed);
      DetachRemovedNode(*child);
      child->Remove();
    }
  }
  const bool wasEmpty = Folder->IsEmpty();
  const TDateTime now = LocalNow();

  // Each record is released once merged: the new nodes take its place in memory.
  for (; !Items.empty(); Items.pop_front()) {
    const TListedItem& item = Items.front();
    if (StartsWithNoCase(item.Name, "~$") || StartsWithNoCase(item.Name, ".~lock.")) continue;
    if (newerIds.count(item.Id) || untouched.count(item.Id)) continue;
    if (!IsAcceptableItemName(item.Name)) {
      LogLine(Folder->FullName() + " - an item name from the server is refused (id " + item.Id + ")", "list.refused",
              true);
      continue;
    }
    const bool isFolder = item.Kind == fkFolder;
    TCloudFilePtr node;
    bool isNew = false;
    std::int64_t oldSize = 0;
    TDateTime oldWritten = 0;
    if (!wasEmpty) {
      Folder->GetItemByName(item.Name, node);
      if (node && newer(*node)) continue;
      if (!node && item.Kind == fkFile) Folder->GetItemByPreviousName(item.Name, node);
      if (!node) {
        auto kept = keptUnderOwnName.find(item.Id);
        if (kept != keptUnderOwnName.end()) node = kept->second;
      }
      // A child of the name with another id, or of the other kind, is the item's only
      // when the listing is whole: a partial one may have missed the child's own item.
      if (node && !Whole && !node->Id().empty() && node->Id() != item.Id) continue;
      // A file that became a folder (or the other way) gets a node of its kind.
      if (node && node->IsFolder() != isFolder) {
        if (Notify) NotifyChange(node->FullName(), fskit::ChangeAction::Removed);
        DetachRemovedNode(*node);
        node->Remove();
        node.reset();
      }
    }
    if (!node) {
      node = TCloudFile::Create(item.Name, isFolder);
      isNew = true;
    } else if (item.Kind == fkFile) {
      oldSize = node->Size();
      oldWritten = node->LastWriteTime();
    }
    if (item.Kind == fkFile) node->TimeLoaded = now;
    AssignItemInfo(*node, item);
    if (isNew) {
      Folder->Add(node);
      TakeChangedCopy(*this, *node);
    }
    UpdateOverlayState(*node);
    if (Notify) {
      if (isNew) NotifyChange(node->FullName(), fskit::ChangeAction::Added);
      else if (!isFolder)
        NotifyChange(node->FullName(), node->Size() != oldSize || node->LastWriteTime() != oldWritten
                                           ? fskit::ChangeAction::Modified
                                           : fskit::ChangeAction::MetaDataModified);
    } else if (!isNew && !isFolder && (node->Size() != oldSize || node->LastWriteTime() != oldWritten)) {
      // The kernel may keep the file's pages: they were of the former content.
      NotifyChange(node->FullName(), fskit::ChangeAction::Modified);
    }
  }
  KeepListing(*Folder);
}

bool TDrive::RefreshFolder(const TCloudFilePtr& Folder, bool Force, bool& StillSyncing, const std::string& Token) {
  StillSyncing = false;
  if (!Folder) return false;
  const auto options = Options();
  bool isRoot;
  {
    std::lock_guard lock(FTreeLock);
    if (!Force && !Folder->IsEmpty() &&
        SecondsBetween(LocalNow(), Folder->TimeLoaded) < options->FolderRefreshTimeout)
      return false;
    isRoot = Folder == FRootFolder;
  }
  // While the server is silent a folder the drive holds is served as it has it: asking
  // would keep every look-up of a new name (an editor's temporary file) for the short limit.
  if (!Force && ServerReachability().Silent()) {
    ServeCachedCopies(Folder);
    std::lock_guard lock(FTreeLock);
    if (Folder->TimeLoaded != 0 || !Folder->IsEmpty() || Folder->FromKeptListing()) return false;
  }
  TTarvik client;
  // A look-up waits for this listing: the short limit at most while the server says nothing.
  if (!Force) client.UseShortStallLimit();
  if (isRoot && !ResolveDriveRoot(client)) throw fskit::Error(fskit::kErrorNotReady, "the drive's folder is missing");
  TListing listing = FetchListing(client, Folder, Token, nullptr);
  if (!listing.FirstPageOk && ServerReachability().Silent() && ServeCachedCopies(Folder)) return false;
  // This listing is what found the server gone (it could not be reached): a folder the
  // drive holds is served as it has it, as for the look-ups after it.
  if (!listing.FirstPageOk && !Force && IsTransportFailure(listing.Status)) {
    std::lock_guard lock(FTreeLock);
    if (Folder->TimeLoaded != 0 || !Folder->IsEmpty() || Folder->FromKeptListing()) return false;
  }
  if (!listing.FirstPageOk) {
    if (FFileSystem) FFileSystem->reset_timeout(kFailureTimeout);
    // A server that gives no answer is shown once, not with each request.
    if (!ServerReachability().Silent()) Notify("Could not retrieve folder. " + listing.Status, neOtherError);
    std::string status = listing.Status;
    std::replace(status.begin(), status.end(), '\r', ' ');
    LogLine("[" + std::to_string(listing.Milliseconds) + "] " + Folder->FullName() + " - " + status, "list.failed",
            true);
    throw fskit::Error(fskit::kErrorNotReady, "the folder could not be listed");
  }
  if (listing.StillSyncing) {
    StillSyncing = true;
    return true;
  }
  if (!listing.Complete) return true;
  std::string fullName;
  {
    std::lock_guard lock(FTreeLock);
    fullName = Folder->FullName();
  }
  LogLine("[" + std::to_string(listing.Milliseconds) + "] " + fullName, "listed");
  const bool notify = IsFolderShown(DriveLetter() + fullName);
  const auto local = LocalOnlyCopies(fullName);
  std::lock_guard lock(FTreeLock);
  MergeFolderListing(Folder, std::move(listing.Items), notify, listing.Since, listing.Verified);
  AdoptLocalCopies(Folder, local);
  return true;
}

fskit::FileInfo TDrive::ReportedInfo(const TCloudFile& Node, bool ForFileInfo) const {
  fskit::FileInfo info;
  info.file_index = FileIndexOf(Node.Id());
  info.inode = FInodeNumbers.Of(Node);
  info.creation_time = ToTime(Node.CreationTime());
  info.last_access_time = ToTime(Node.LastAccessTime());
  info.last_write_time = ToTime(Node.LastWriteTime());
  info.size = Node.IsFolder() ? 0 : Node.Size();
  info.allocation_size = Node.AllocationSize();
  info.attributes = Node.FileAttributes();
  return ForFileInfo ? AsLookedUp(*this, Node, info, Options()->ShowOverlayIcons) : info;
}

fskit::DirEntry TDrive::ReportedEntry(const TCloudFile& Node, const TDriveOptions* Current) const {
  fskit::DirEntry entry{Node.Name(), ReportedInfo(Node, false), std::nullopt};
  if (Current) entry.current = AsLookedUp(*this, Node, entry.info, Current->ShowOverlayIcons);
  return entry;
}

std::optional<fskit::DirEntry> TDrive::enumerate_directory(const std::string& directory, fskit::Context& enumeration,
                                                           const std::string& mask, bool restart) {
  std::optional<fskit::DirEntry> entry;
  try {
    DoEnumerate(directory, enumeration, mask, restart, entry);
  } catch (const EServerUnreachable& e) {
    // An empty folder would be a wrong answer: the listing fails (EIO).
    if (FFileSystem) FFileSystem->reset_timeout(kFailureTimeout);
    throw fskit::Error(fskit::kErrorNotReady, e.what());
  } catch (...) {
    // Any other failure of an enumeration ends it with no entry.
    entry.reset();
    if (FFileSystem) FFileSystem->reset_timeout(kFailureTimeout);
  }
  return entry;
}

std::size_t TDrive::enumerate_directory_batch(const std::string& directory, fskit::Context& enumeration,
                                             const std::string& mask, bool restart,
                                             std::vector<fskit::DirEntry>& out, std::size_t max) {
  if (max == 0) return 0;
  auto first = enumerate_directory(directory, enumeration, mask, restart);
  if (!first) return 0;
  out.push_back(std::move(*first));
  auto info = std::static_pointer_cast<TEnumInfo>(enumeration);
  if (!MatchesEveryName(mask) || !info || info->ExactMatch || !info->HasEnumerator) return 1;
  const auto options = Options();
  const TDriveOptions* current = CurrentInfoOptions(*options);
  std::size_t added = 1;
  std::lock_guard lock(FTreeLock);
  for (; added < max && info->Position < info->Children.size(); ++added)
    out.push_back(ReportedEntry(*info->Children[info->Position++], current));
  return added;
}

void TDrive::DoEnumerate(const std::string& Directory, fskit::Context& Enumeration, const std::string& Mask,
                         bool Restart, std::optional<fskit::DirEntry>& Entry) {
  if (FFileSystem) FFileSystem->reset_timeout(kEnumerationTimeout);
  Entry.reset();
  if (IsIgnoredMask(Mask)) return;
  const bool exact = Mask.find_first_of("*?") == std::string::npos &&
                     !(Mask.find('[') != std::string::npos && Mask.find(']') != std::string::npos);
  auto info = std::static_pointer_cast<TEnumInfo>(Enumeration);
  const bool newEnumeration = Restart || !info;
  if (Restart && info) {
    info.reset();
    Enumeration = nullptr;
  }
  const auto options = Options();

  if (!info) {
    info = std::make_shared<TEnumInfo>();
    Enumeration = info;
    TCloudFilePtr folder;
    bool fetch = false, isRoot = false, listed = false;
    {
      std::lock_guard lock(FTreeLock);
      if (FindCloudFile(Directory, folder) && folder->IsFolder()) {
        info->CloudFolder = folder;
        fetch = (Restart || Mask == "*") &&
                (folder->IsEmpty() || SecondsBetween(LocalNow(), folder->TimeLoaded) >= options->FolderRefreshTimeout);
        isRoot = folder == FRootFolder;
        listed = folder->TimeLoaded != 0 || !folder->IsEmpty() || folder->FromKeptListing();
      }
    }
    // A folder listed before is served as the drive has it while the server is silent
    // (with what an earlier run kept of it when this run has not listed it); only a folder
    // never listed needs the server.
    if (fetch && ServerReachability().Silent()) {
      if (ServeCachedCopies(folder)) listed = true;
      if (listed) fetch = false;
    }
    if (fetch) {
      TTarvik client;
      // A server that says nothing for the short limit keeps no caller longer: a folder the
      // drive has listed is then shown as the drive has it, one never listed from the
      // cache's copies or not at all.
      client.UseShortStallLimit();
      if (isRoot && !ResolveDriveRoot(client)) {
        Enumeration = nullptr;
        throw fskit::Error(fskit::kErrorNotReady, "the drive's folder is missing");
      }
      TListing listing = FetchListing(client, folder, {}, info.get());
      // The request got no answer (its failure made the server silent, or found it so).
      const bool silence = !listing.FirstPageOk && ServerReachability().Silent();
      // A folder not listed in this run is served from the copies the cache keeps for it.
      if (silence && !listed) listed = ServeCachedCopies(folder);
      if (!listing.FirstPageOk) {
        if (FFileSystem) FFileSystem->reset_timeout(kFailureTimeout);
        // A server that gives no answer is shown once, not with each request.
        if (!silence) Notify("Could not retrieve folder. " + listing.Status, neOtherError);
        std::string status = listing.Status;
        std::replace(status.begin(), status.end(), '\r', ' ');
        std::string fullName;
        {
          std::lock_guard lock(FTreeLock);
          fullName = folder->FullName();
        }
        LogLine("[" + std::to_string(listing.Milliseconds) + "] " + fullName + " - " + status, "list.failed", true);
      }
      if (silence && listed) {
        // Served as the drive has it: the children below.
      } else if (!listing.FirstPageOk) {
        Enumeration = nullptr;
        if (IsTransportFailure(listing.Status)) throw EServerUnreachable("the server could not be reached");
        return;
      } else if (listing.StillSyncing || !listing.Complete) {
        return;
      } else {
        std::string fullName;
        {
          std::lock_guard lock(FTreeLock);
          fullName = folder->FullName();
        }
        const auto local = LocalOnlyCopies(fullName);
        std::lock_guard lock(FTreeLock);
        LogLine("[" + std::to_string(listing.Milliseconds) + "] " + folder->FullName(), "listed");
        MergeFolderListing(folder, std::move(listing.Items), false, listing.Since, listing.Verified);
        AdoptLocalCopies(folder, local);
      }
      if (!listing.RefreshToken.empty()) StartFolderRefreshPoll(folder, listing.RefreshToken);
    }
  }

  TCloudFilePtr folder = info->CloudFolder;
  if (newEnumeration && folder) {
    std::lock_guard lock(FTreeLock);
    info->Children = folder->Children();
    info->Position = 0;
    info->HasEnumerator = true;
  }
  if (info->ExactMatch) return;

  bool found = false;
  if (exact) {
    if (!folder) return;
    TCloudFilePtr child;
    {
      std::lock_guard lock(FTreeLock);
      found = folder->GetItemByName(Mask, child);
    }
    if (found) RecheckDocument(child);
    if (found) {
      std::lock_guard lock(FTreeLock);
      Entry = ReportedEntry(*child, CurrentInfoOptions(*options));
    }
  } else {
    if (!info->HasEnumerator) return;
    const bool all = MatchesEveryName(Mask);
    std::lock_guard lock(FTreeLock);
    while (info->Position < info->Children.size()) {
      const auto& child = info->Children[info->Position++];
      if (all || PathMatchSpec(child->Name(), Mask)) {
        Entry = ReportedEntry(*child, CurrentInfoOptions(*options));
        found = true;
        break;
      }
    }
  }
  if (found && Enumeration) info->ExactMatch = exact;
}

void TDrive::RecheckDocument(const std::string& Path) {
  TCloudFilePtr node;
  {
    std::lock_guard lock(FTreeLock);
    if (!FindCloudFile(Path, node)) return;
  }
  RecheckDocument(node);
}

// The folders whose listing is being taken for re-checks, each with the documents that
// wait for it.
struct TFolderRecheck {
  std::mutex Lock;  // guards Finished; taken alone
  std::condition_variable Changed;
  bool Finished = false;
};

struct TDocumentRechecks {
  std::mutex Lock;  // guards Running; taken before FTreeLock
  std::unordered_map<const TCloudFile*, std::shared_ptr<TFolderRecheck>> Running;
};

std::shared_ptr<TDocumentRechecks> MakeDocumentRechecks() { return std::make_shared<TDocumentRechecks>(); }

void TDrive::RecheckDocument(const TCloudFilePtr& Node) {
  // While the server is silent the document is served as the drive has it, at once.
  if (ServerReachability().Silent()) return;
  TCloudFilePtr folder;
  std::string id;
  std::shared_ptr<TFolderRecheck> waiting;
  {
    std::lock_guard running(FRechecks->Lock);
    {
      std::lock_guard lock(FTreeLock);
      if (Node->Id().empty() || Node->IsFolder() ||
          SecondsBetween(LocalNow(), Node->TimeLoaded) < kDocumentRecheckSeconds ||
          !IsDocumentExtension(AsciiLower(ExtensionOf(Node->Name()))))
        return;
      folder = Node->Parent();
      if (!folder || folder->Id().empty() || folder->Count() > kRecheckListingLimit) {
        folder.reset();
        id = Node->Id();
        // One question per period, also while it is under way on another thread.
        Node->TimeLoaded = LocalNow();
      }
    }
    if (folder) {
      auto it = FRechecks->Running.find(folder.get());
      if (it != FRechecks->Running.end()) waiting = it->second;
      else FRechecks->Running.emplace(folder.get(), std::make_shared<TFolderRecheck>());
    }
  }
  if (waiting) {
    // Another document of the folder asked: its listing answers this one too.
    std::unique_lock lock(waiting->Lock);
    waiting->Changed.wait(lock, [&] { return waiting->Finished; });
    return;
  }
  if (!folder) {
    RecheckFileInfo(Node, id);
    return;
  }
  std::shared_ptr<TFolderRecheck> mine;
  try {
    RecheckByListing(folder);
  } catch (...) {
    // The documents are served as they were.
  }
  {
    std::lock_guard running(FRechecks->Lock);
    auto it = FRechecks->Running.find(folder.get());
    mine = it->second;
    FRechecks->Running.erase(it);
  }
  {
    std::lock_guard lock(mine->Lock);
    mine->Finished = true;
  }
  mine->Changed.notify_all();
  // A listing that failed while the server answers (a refusal) is not asked again for
  // this document within the period.
  std::lock_guard lock(FTreeLock);
  if (SecondsBetween(LocalNow(), Node->TimeLoaded) >= kDocumentRecheckSeconds && !ServerReachability().Silent())
    Node->TimeLoaded = LocalNow();
}

void TDrive::RecheckByListing(const TCloudFilePtr& Folder) {
  TTarvik client;
  client.UseShortStallLimit();
  TListing listing = FetchListing(client, Folder, {}, nullptr);
  if (!listing.FirstPageOk || listing.StillSyncing || !listing.Complete) return;
  std::string fullName;
  {
    std::lock_guard lock(FTreeLock);
    fullName = Folder->FullName();
  }
  LogLine("[" + std::to_string(listing.Milliseconds) + "] " + fullName, "listed");
  const bool notify = IsFolderShown(DriveLetter() + fullName);
  std::lock_guard lock(FTreeLock);
  if (Folder != FRootFolder && !Folder->Parent()) return;  // taken out meanwhile
  MergeFolderListing(Folder, std::move(listing.Items), notify, listing.Since, listing.Verified);
}

void TDrive::RecheckFileInfo(const TCloudFilePtr& Node, const std::string& Id) {
  try {
    TTarvik client;
    client.UseShortStallLimit();
    TItemInfo item;
    if (!client.GetFileInfo(Id, true, item)) return;
    std::lock_guard lock(FTreeLock);
    if (Node->Id() != Id) return;  // another item took the node meanwhile
    const std::int64_t oldSize = Node->Size();
    const TDateTime oldWritten = Node->LastWriteTime();
    Node->TimeLoaded = LocalNow();
    AssignItemInfo(*Node, item);
    UpdateOverlayState(*Node);
    // Modified also when only the time moved: the kernel's pages were of the old content.
    NotifyChange(Node->FullName(), Node->Size() != oldSize || Node->LastWriteTime() != oldWritten
                                       ? fskit::ChangeAction::Modified
                                       : fskit::ChangeAction::MetaDataModified);
  } catch (...) {
    // The item is reported as it was.
  }
}

std::optional<fskit::FileInfo> TDrive::look_up(const std::string& path) {
  RecheckDocument(path);
  return get_file_info(path);
}

void TDrive::close_enumeration(const std::string&, fskit::Context& enumeration) { enumeration = nullptr; }

std::optional<fskit::FileInfo> TDrive::get_file_info(const std::string& path) {
  const auto options = Options();
  const std::string name = AsciiLower(FileNamePart(path));
  if (options->LoggingEnabled) WriteLog(path, "info");
  {
    std::lock_guard lock(FTreeLock);
    TCloudFilePtr node;
    if (FindCloudFile(path, node)) return ReportedInfo(*node, true);
  }
  if (IsIgnoredName(name)) return std::nullopt;
  // A listing of the folder that runs (on another thread) may bring the item.
  if (AwaitListingOf(path)) {
    std::lock_guard lock(FTreeLock);
    TCloudFilePtr node;
    if (FindCloudFile(path, node)) return ReportedInfo(*node, true);
  }

  auto staleParent = [&](TCloudFilePtr& parent) {
    std::lock_guard lock(FTreeLock);
    if (!FindParentFolder(path, parent) || !parent->IsFolder()) {
      parent.reset();
      return false;
    }
    return SecondsBetween(LocalNow(), parent->TimeLoaded) >= options->FolderRefreshTimeout;
  };
  TCloudFilePtr parent;
  if (staleParent(parent)) {
    bool syncing = false;
    RefreshFolder(parent, false, syncing, {});  // error 21 fails the request
    // The refresh may have brought the item.
    std::lock_guard lock(FTreeLock);
    TCloudFilePtr node;
    if (FindCloudFile(path, node)) return ReportedInfo(*node, true);
  }
  if (!staleParent(parent)) return std::nullopt;
  // A name the drive does not hold is not there while the server is silent.
  if (ServerReachability().Silent()) return std::nullopt;

  // The listing could not be taken: ask for this one path.
  const std::string itemName = FileNamePart(path);
  std::string remotePath = CloudFolder() + path;
  std::replace(remotePath.begin(), remotePath.end(), '\\', '/');
  TTarvik client;
  TItemInfo item;
  bool exists = false;
  if (!client.CheckPathExists(remotePath, "0", item, exists) || !exists) return std::nullopt;
  if (!IsAcceptableItemName(item.Name) || !SameCloudName(item.Name, itemName)) {
    LogLine(path + " - the server's item for it is refused (id " + item.Id + ")", "list.refused", true);
    return std::nullopt;
  }
  std::lock_guard lock(FTreeLock);
  if (!parent->Parent() && parent != FRootFolder) return std::nullopt;  // taken out meanwhile
  TCloudFilePtr node;
  bool isNew = false;
  if (!parent->GetItemByName(item.Name, node) && !parent->GetItemByPreviousName(item.Name, node)) {
    node = TCloudFile::Create(item.Name, item.Kind == fkFolder);
    isNew = true;
  }
  if (item.Kind == fkFile) node->TimeLoaded = LocalNow();
  AssignItemInfo(*node, item);
  if (isNew) {
    parent->Add(node);
    TakeChangedCopy(*this, *node);
  }
  UpdateOverlayState(*node);
  NotifyChange(node->FullName(), isNew ? fskit::ChangeAction::Added : fskit::ChangeAction::MetaDataModified);
  return ReportedInfo(*node, true);
}
