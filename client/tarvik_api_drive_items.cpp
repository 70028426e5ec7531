// Drive calls that change items: short renames, moves and folder creation.
#include "client/tarvik_api.h"
#include "client/tarvik_api_drive.h"

#include <string>

namespace {

// "addedtobackground" "y": the server runs the move as a background task. The flag keeps
// the caller's value when the element is absent.
void ReadAddedAsTask(pugi::xml_node Root, bool& AddedAsTask) {
  if (const pugi::xml_node e = Root.child("addedtobackground"))
    AddedAsTask = std::string(e.text().get()) == "y";
}

}  // namespace

bool TTarvik::RenameFile(const std::string& FileId, const std::string& FileName) {
  return ExecuteFunction(ssRenameFile, {FileId, FileName, "", "", "0", "n", "y"});
}

bool TTarvik::RenameFolder(const std::string& FolderId, const std::string& FolderName) {
  return ExecuteFunction(ssRenameFolder, {FolderId, FolderName});
}

bool TTarvik::MoveFiles(const std::string& FileIds, const std::string& FolderId,
                        bool& AddedAsTask) {
  if (!ExecuteFunction(ssMoveFiles, {FileIds, FolderId})) return false;
  ReadAddedAsTask(FXMLResponse.document_element(), AddedAsTask);
  return true;
}

bool TTarvik::MoveFolders(const std::string& FolderIds, const std::string& FolderId,
                          bool& AddedAsTask) {
  if (!ExecuteFunction(ssMoveFolders, {FolderIds, FolderId})) return false;
  ReadAddedAsTask(FXMLResponse.document_element(), AddedAsTask);
  return true;
}

bool TTarvik::CreateFolder(const std::string& FolderName, const std::string& ParentFolderId,
                           TItemInfo& FolderInfo) {
  FolderInfo = {};
  if (!ExecuteFunction(ssCreateNewFolder, {FolderName, "", ParentFolderId, "g", "0", "y"}))
    return false;
  return ReadItemInfo(FXMLResponse.document_element().child("file"), FolderInfo);
}
