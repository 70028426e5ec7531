// Drive calls that read items: paged folder listings with the server-side refresh, file
// information, path lookups and the quick-filter search.
#include "client/tarvik_api.h"
#include "client/tarvik_api_drive.h"

#include <string>
#include <vector>

namespace {

// Field list of the drive's listings (creation, last-access and background-refresh
// fields included).
constexpr const char* kDriveListFields =
    "filelist|fi_id|fi_pid|fi_name|fi_type|fi_size|fi_created|fi_modified|fi_localtime|"
    "fi_encrypted|fi_orgid|locker|fi_access|fi_lastaccessed|refreshonbackgroundonly";

// Items per listing page, sent as the third argument; the search below asks for 500, half as many.
constexpr const char* kListingPageSize = "1000";
constexpr const char* kSearchPageSize = "500";

// Copies the user's id out of the session; GetFileInfo hands it to ReadItemInfoAnswer with the
// answer.
std::string SignedInUserId() { return LockSession()->UserInfo.Id; }

// Number of element children: the page's item count.
std::int64_t CountElements(pugi::xml_node List) {
  // Only element nodes count, so text or comment nodes between items do not raise ItemsCount.
  std::int64_t n = 0;
  for (const pugi::xml_node& e : List.children())
    if (e.type() == pugi::node_element) ++n;
  return n;
}

}  // namespace

std::string_view BooleanStateText(TBooleanState State) {
  switch (State) {
    case bsFalse: return "0";
    case bsTrue: return "1";
    // The off state and any value outside the enum both reach the shared return, the empty
    // argument.
    case bsEmpty: break;
  }
  return "";
}

std::string_view SearchTypeLetter(TSearchType Type) {
  switch (Type) {
    case stPhrase: return "e";
    case stAllWords: return "a";
    case stAnyWord: return "o";
    case stStartsWith: return "s";
    case stEndsWith: return "d";
  }
  // A value outside the enum falls back to "e", the phrase match.
  return "e";
}

bool TTarvik::GetFolderContents(const std::string& FolderId, TItemInfoMap& FileList,
                                std::int64_t StartItem, std::int64_t& ItemsCount,
                                std::int64_t& TotalCount, bool RefreshFolder,
                                std::string& RefreshToken, bool& Refreshing) {
  // Reset first, so a caller that reuses the flag sees true only when this answer says the server
  // still syncs.
  Refreshing = false;
  // Position 8 "s" lists without starting a refresh; a refresh under way is followed by
  // its token at position 14, and only ever on the first page.
  std::string refreshSwitch = "s";
  std::string token;
  // Traced: RefreshFolder with StartItem 0 and a stored token sends "s" and that token; StartItem
  // 0 without a token sends an empty switch and no token; StartItem 1000 sends an empty switch and
  // no token.
  if (RefreshFolder) {
    const bool firstPage = StartItem == 0;
    refreshSwitch = firstPage && !RefreshToken.empty() ? "s" : "";
    if (firstPage) token = RefreshToken;
  }
  const std::vector<std::string> args = {
      FolderId, std::to_string(StartItem), kListingPageSize, "", "n", "fi_type DESC", "", "n",
      refreshSwitch, "a", "n", "y", "", kDriveListFields, token};
  // A failed call leaves FileList, ItemsCount, TotalCount and RefreshToken as they were.
  if (!ExecuteFunction(ssGetFolderContents, args)) return false;

  const pugi::xml_node root = FXMLResponse.document_element();
  // A still-syncing answer carries no page: the counts, the map and RefreshToken keep the caller's
  // values, and the call still succeeds.
  if (std::string(root.child("stillsyncing").text().get()) == "1") {
    Refreshing = true;
    return true;
  }
  const pugi::xml_node list = root.child("filelist");
  ItemsCount = CountElements(list);
  TotalCount = ReadTotalCount(root);
  // A total of 0 is read as absent and the page count replaces it: 37 items with total 0 give
  // TotalCount 37.
  if (TotalCount == 0) TotalCount = ItemsCount;
  for (const pugi::xml_node& e : list.children()) {
    if (e.type() != pugi::node_element) continue;
    TItemInfo item;
    ReadItemInfo(e, item);
    // The id is inserted before the item is moved in; on a duplicate, ItemsCount and TotalCount
    // are already set and RefreshToken is not updated.
    auto [at, added] = FileList.try_emplace(item.Id);
    if (!added) throw EDuplicateItemId(item.Id);
    at->second = std::move(item);
  }
  // Only an answer with a new token overwrites RefreshToken; otherwise the caller's token stays.
  if (const pugi::xml_node next = root.child("refreshresult").child("token"))
    RefreshToken = next.text().get();
  return true;
}

TPageEnds ReadPageEnds(const TTarvik& Client) {
  TPageEnds ends;
  pugi::xml_node first, last;
  // Reads the answer still held in FXMLResponse, so it must run before the next call replaces it;
  // first and last are taken in the server's order, not the map's.
  for (const pugi::xml_node& e : Client.FXMLResponse.document_element().child("filelist").children()) {
    if (e.type() != pugi::node_element) continue;
    if (!first) first = e;
    last = e;
  }
  TItemInfo item;
  if (first && ReadItemInfo(first, item)) ends.First = item.Id;
  // Cleared so that a failed read of the last item leaves none of the first item's fields behind.
  item = {};
  if (last && ReadItemInfo(last, item)) ends.Last = item.Id;
  return ends;
}

bool TTarvik::GetFileInfo(const std::string& FileId, bool FullInfo, TItemInfo& FileInfo) {
  FileInfo = {};
  if (!ExecuteFunction(FullInfo ? ssGetFileFullInfo : ssGetFileInfo, {FileId})) return false;
  return ReadItemInfoAnswer(FXMLResponse.document_element(), FileInfo, SignedInUserId());
}

bool TTarvik::CheckPathExists(const std::string& FilePath, const std::string& ParentFolderId,
                              TItemInfo& FileInfo, bool& FileExists) {
  FileExists = false;
  FileInfo = {};
  if (!ExecuteFunction(ssCheckPathExists, {FilePath, ParentFolderId})) return false;
  const pugi::xml_node root = FXMLResponse.document_element();
  const pugi::xml_node exists = root.child("exists");
  // An explicit "n" ends with FileExists false; an answer with neither "exists" nor "file" also
  // gives false yet succeeds.
  if (exists && std::string(exists.text().get()) == "n") return true;
  if (const pugi::xml_node file = root.child("file")) {
    ReadItemInfo(file, FileInfo);
    FileExists = true;
  }
  return true;
}

bool TTarvik::SearchFilesByFilter(const std::string& ParentFolderId, const std::string& FileName,
                                  const std::string& FileExtension,
                                  const std::string& FileDescription, const std::string& FileTags,
                                  const std::string& ParentProviderId, TBooleanState IsPublic,
                                  TBooleanState IsFavorite, TBooleanState IsEncrypted,
                                  bool ReturnFilePath, bool SearchFTFileNameAndContents,
                                  bool SearchFTFileContents, TSearchType SearchType,
                                  std::vector<TItemInfo>& FileList, std::int64_t StartItem,
                                  std::int64_t& ItemsCount, std::int64_t& TotalCount) {
  ItemsCount = 0;
  TotalCount = 0;
  // Both full-text flags override the search type, and contents wins when both are set: both true
  // give "c".
  std::string letter(SearchTypeLetter(SearchType));
  if (SearchFTFileNameAndContents) letter = "n";
  if (SearchFTFileContents) letter = "c";

  // 27 positional arguments; those never assigned (9, 14, 18, 21 to 25) go as empty strings.
  std::vector<std::string> args(27);
  args[0] = ParentFolderId;
  args[1] = std::to_string(StartItem);
  args[2] = kSearchPageSize;
  args[3] = FileName;
  args[4] = FileExtension;
  args[5] = FileDescription;
  // The argument order is not the parameter order: IsEncrypted goes at 8 and IsFavorite at 10.
  args[6] = BooleanStateText(IsPublic);
  args[7] = ParentProviderId;
  args[8] = BooleanStateText(IsEncrypted);
  args[10] = BooleanStateText(IsFavorite);
  args[11] = "n";
  args[12] = ReturnFilePath ? "y" : "n";
  args[13] = FileTags;
  args[15] = "n";
  args[16] = "n";
  args[17] = "n";
  args[19] = "n";
  args[20] = letter;
  args[26] = "wx";
  if (!ExecuteFunction(ssGetFilesByQuickFilter, args)) return false;

  const pugi::xml_node root = FXMLResponse.document_element();
  const pugi::xml_node list = root.child("filelist");
  TotalCount = ReadTotalCount(root);
  ItemsCount = CountElements(list);
  if (TotalCount == 0) TotalCount = ItemsCount;
  // Unlike the folder listing, results are appended to FileList in server order: earlier pages'
  // entries stay and repeated ids are kept.
  for (const pugi::xml_node& e : list.children()) {
    if (e.type() != pugi::node_element) continue;
    TItemInfo item;
    ReadItemInfo(e, item);
    FileList.push_back(std::move(item));
  }
  return true;
}
