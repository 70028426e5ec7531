// TTarvik's folder listings: whole folders read in pages of 1000, one page on request,
// and the recycle bin.
#include "client/tarvik_api.h"

#include <QCoreApplication>

namespace {

constexpr std::int64_t kPageSize = 1000;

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

bool ApplicationClosing() {
  return QCoreApplication::instance() != nullptr && QCoreApplication::closingDown();
}

// The first-index argument: empty on the first page, then the items received so far.
std::string FirstIndex(std::int64_t Received) {
  return Received == 0 ? std::string() : std::to_string(Received);
}

}  // namespace

bool TTarvik::GetFolderContents(const std::string& FolderId, std::vector<TItemInfo>& FileList) {
  FileList.clear();
  std::int64_t received = 0;
  for (;;) {
    if (!ExecuteFunction(ssGetFolderContents,
                         {FolderId, FirstIndex(received), std::to_string(kPageSize), "", "n",
                          "nothing", "", "n", "", "a", "n", "n", "", kFieldsA}))
      return false;
    const pugi::xml_node list = FXMLResponse.document_element().child("filelist");
    if (!list) return true;
    const std::int64_t page = AppendItems(list, FileList);
    received += page;
    if (page < kPageSize) return true;
  }
}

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
  std::int64_t received = 0;
  for (;;) {
    if (!ExecuteFunction(ssGetFolderContentsFromTrash,
                         {FolderId, FirstIndex(received), std::to_string(kPageSize), "", "nothing",
                          "n", kFieldsC}))
      return false;
    const pugi::xml_node list = FXMLResponse.document_element().child("filelist");
    if (!list) return true;
    const std::int64_t page = AppendItems(list, FileList);
    received += page;
    if (page < kPageSize || ApplicationClosing()) return true;
  }
}

bool TTarvik::GetFolderList(const std::string& FolderId, std::vector<TItemInfo>& FileList,
                            bool FromTrash) {
  FileList.clear();
  const bool ok =
      FromTrash ? ExecuteFunction(ssGetFolderContentsFromTrash,
                                  {FolderId, "", "", "1", "nothing", "n", kFieldsC})
                : ExecuteFunction(ssGetFolderContents, {FolderId, "", "", "1", "n", "nothing", "n",
                                                        "n", "", "a", "n", "n", "", kFieldsD});
  if (!ok) return false;
  AppendItems(FXMLResponse.document_element().child("filelist"), FileList);
  return true;
}
