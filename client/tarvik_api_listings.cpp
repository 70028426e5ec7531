// TTarvik's folder listings: whole folders read in pages of 1000, one page on request,
// and the recycle bin.
#include "client/tarvik_api.h"

#include <QCoreApplication>

#include <iterator>

namespace {

// The number of items asked for per page. A page holding this many means more may follow, and a
// shorter page ends a whole-folder read.
constexpr std::int64_t kPageSize = 1000;

// Pipe-separated field lists, each passed as the last listing argument: A for whole-folder reads,
// B for the single-page read, C for the recycle bin and D for GetFolderList.
const char* const kFieldsA =
    "filelist|fi_id|fi_name|fi_type|fi_size|fi_created|fi_modified|fi_localtime|locker";
const char* const kFieldsB =
    "filelist|fi_id|fi_pid|fi_name|fi_type|fi_size|fi_created|fi_modified|fi_localtime|"
    "fi_encrypted|fi_orgid|locker|fi_access|fi_lastaccessed|refreshonbackgroundonly";
const char* const kFieldsC =
    "filelist|fi_id|fi_pid|fi_name|fi_type|fi_size|fi_created|fi_modified|fi_localtime|"
    "fi_encrypted|fi_orgid|locker|fi_access|fi_lastaccessed";
const char* const kFieldsD =
    "filelist|fi_id|fi_pid|fi_name|fi_type|fi_size|fi_created|fi_modified|fi_localtime|"
    "fi_public|fi_encrypted|fi_orgid|fi_favorite|locker|fi_access";

// Appends every element child of List; gives how many there were.
std::int64_t AppendItems(pugi::xml_node List, std::vector<TItemInfo>& Items) {
  std::int64_t count = 0;
  for (const pugi::xml_node& e : List.children()) {
    if (e.type() != pugi::node_element) continue;
    ++count;
    TItemInfo item;
    ReadItemInfo(e, item);
    Items.push_back(std::move(item));
  }
  return count;
}

// Reads one page of a whole-folder read and appends it; false when the loop must end.
// A server that ignores the first index would send the same page forever: a page that
// starts with the previous page's first item ends the read and is not appended.
bool AppendPage(pugi::xml_node List, std::vector<TItemInfo>& Items, std::string& PreviousFirstId) {
  // The page is gathered apart from Items so that a repeated page can be dropped whole. For
  // example, if page 2 starts with the same Id as page 1, this returns false and Items keeps only
  // page 1.
  std::vector<TItemInfo> page;
  const std::int64_t count = AppendItems(List, page);
  if (!page.empty() && !PreviousFirstId.empty() && page.front().Id == PreviousFirstId) return false;
  PreviousFirstId = page.empty() ? std::string() : page.front().Id;
  Items.insert(Items.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  // count covers every element, so 1000 elements continue the read and 999 end it.
  return count >= kPageSize;
}

bool ApplicationClosing() {
  // closingDown is asked only when an application object exists; without one, a read never stops
  // for shutdown.
  return QCoreApplication::instance() != nullptr && QCoreApplication::closingDown();
}

// The first-index argument: empty on the first page, then the items received so far.
std::string FirstIndex(std::int64_t Received) {
  // After two full pages, Received 2000 gives "2000". The first page sends an empty index rather
  // than "0".
  return Received == 0 ? std::string() : std::to_string(Received);
}

}  // namespace

bool TTarvik::GetFolderContents(const std::string& FolderId, std::vector<TItemInfo>& FileList) {
  // Replaces FileList with the whole folder, read page by page. An answer without "filelist" ends
  // the read as a success, keeping what has been gathered so far.
  FileList.clear();
  std::int64_t received = 0;
  std::string previousFirstId;
  for (;;) {
    if (!ExecuteFunction(ssGetFolderContents,
                         {FolderId, FirstIndex(received), std::to_string(kPageSize), "", "n",
                          "nothing", "", "n", "", "a", "n", "n", "", kFieldsA}))
      return false;
    const pugi::xml_node list = FXMLResponse.document_element().child("filelist");
    if (!list) return true;
    const std::size_t before = FileList.size();
    const bool more = AppendPage(list, FileList, previousFirstId);
    // received grows only by what AppendPage kept, so the next index skips exactly the items
    // already held.
    received += std::int64_t(FileList.size() - before);
    if (!more) return true;
  }
}

// Reads one page from StartItem and appends it to FileList without clearing it. TotalCount takes
// the server's "total"; when that is missing, non-numeric or 0 it becomes this page's count, so 37
// items with no total give 37 and 37.
bool TTarvik::GetFolderContents(const std::string& FolderId, std::vector<TItemInfo>& FileList,
                                std::int64_t StartItem, std::int64_t& ItemsCount,
                                std::int64_t& TotalCount) {
  ItemsCount = 0;
  TotalCount = 0;
  if (!ExecuteFunction(ssGetFolderContents,
                       {FolderId, std::to_string(StartItem), std::to_string(kPageSize), "", "n", "",
                        "", "n", "", "a", "n", "y", "", kFieldsB, ""}))
    return false;
  const pugi::xml_node root = FXMLResponse.document_element();
  TotalCount = ReadTotalCount(root);
  ItemsCount = AppendItems(root.child("filelist"), FileList);
  if (TotalCount == 0) TotalCount = ItemsCount;
  return true;
}

bool TTarvik::GetFolderContentsFromTrash(const std::string& FolderId,
                                         std::vector<TItemInfo>& FileList) {
  // FileList is not cleared here, so the bin's items are appended to whatever the list already
  // holds.
  std::int64_t received = 0;
  std::string previousFirstId;
  for (;;) {
    if (!ExecuteFunction(ssGetFolderContentsFromTrash,
                         {FolderId, FirstIndex(received), std::to_string(kPageSize), "", "nothing",
                          "n", kFieldsC}))
      return false;
    const pugi::xml_node list = FXMLResponse.document_element().child("filelist");
    if (!list) return true;
    const std::size_t before = FileList.size();
    const bool more = AppendPage(list, FileList, previousFirstId);
    received += std::int64_t(FileList.size() - before);
    // Also stops between pages once the application is closing, returning true with a partial
    // list.
    if (!more || ApplicationClosing()) return true;
  }
}

bool TTarvik::GetFolderList(const std::string& FolderId, std::vector<TItemInfo>& FileList,
                            bool FromTrash) {
  FileList.clear();
  // One request either way, with an empty first index and count. The reply's items go into the
  // cleared list, and their count is not used.
  const bool ok =
      FromTrash ? ExecuteFunction(ssGetFolderContentsFromTrash,
                                  {FolderId, "", "", "1", "nothing", "n", kFieldsC})
                : ExecuteFunction(ssGetFolderContents, {FolderId, "", "", "1", "n", "nothing", "n",
                                                        "n", "", "a", "n", "n", "", kFieldsD});
  if (!ok) return false;
  AppendItems(FXMLResponse.document_element().child("filelist"), FileList);
  return true;
}
