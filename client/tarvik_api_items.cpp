// TTarvik's methods on single files and folders: rename, delete, publish, lock, create,
// look up, versions and classification; and the readers of an item in the last answer.
#include "client/tarvik_api.h"
#include "client/tarvik_api_methods.h"
#include "client/qxutils.h"

#include <algorithm>

namespace {

// Whose locks do not make an item read-only here.
std::string SignedInUserId() { return LockSession()->UserInfo.Id; }

}  // namespace

// ---- Readers of the last answer ---------------------------------------------------------

bool TTarvik::ResponseFileInfo(const std::string& Name, TFileInfo& Info) {
  // Reads the element Name under the root of the last answer. The signed-in user's id lets
  // ReadFileInfo mark an item read-only when someone else holds its lock. Returns false when that
  // element is absent, leaving Info empty.
  return ReadFileInfo(FXMLResponse.document_element().child(Name.c_str()), Info, SignedInUserId());
}

// The same lookup through ReadItemInfo, which records only whether the item is locked and not by
// whom, so a lock never makes this result read-only.
bool TTarvik::ResponseItemInfo(const std::string& Name, TItemInfo& Info) {
  return ReadItemInfo(FXMLResponse.document_element().child(Name.c_str()), Info);
}

bool TTarvik::ResponseGroupInfo(TItemInfo& Info) {
  return ReadGroupInfo(FXMLResponse.document_element().child("group"), Info);
}

// ---- Files and folders ------------------------------------------------------------------

bool TTarvik::RenameFile(const std::string& FileId, const std::string& FileName,
                         const std::string& FileDescription, const std::string& FileTags,
                         bool ReplaceExisting, TItemInfo& FileInfoNew) {
  // Cleared before the call, so a failed request leaves an empty record rather than the caller's
  // old one.
  FileInfoNew = {};
  if (!ExecuteFunction(ssRenameFile, {FileId, FileName, FileDescription, FileTags, "0", "n",
                                      BoolToYN(ReplaceExisting)}))
    return false;
  // A successful call still returns false when the answer carries no "file" element.
  return ResponseItemInfo("file", FileInfoNew);
}

bool TTarvik::DeleteFile(const std::string& FileId) {
  return ExecuteFunction(ssDeleteFile, {FileId});
}

bool TTarvik::FaxFiles(const std::string& FileId, const std::string& Recipients,
                       const std::string& FaxHeader) {
  return ExecuteFunction(ssFaxFiles, {FileId, Recipients, FaxHeader});
}

bool TTarvik::PublicFile(const std::string& FileId, bool AsPublic) {
  return ExecuteFunction(ssPublicFile, {FileId, AsPublic ? "1" : "0"});
}

bool TTarvik::LockFile(const std::string& FileId) {
  // The second argument depends on the session: "3600" when AutoUnlock is set and "0" otherwise.
  // The setting is read on every call, so a change applies to the next lock.
  const bool autoUnlock = LockSession()->AutoUnlock;
  return ExecuteFunction(ssLockFile, {FileId, autoUnlock ? "3600" : "0"});
}

bool TTarvik::UnlockFile(const std::string& FileId) {
  return ExecuteFunction(ssUnlockFile, {FileId});
}

bool TTarvik::CreateFolder(const std::string& FolderName, const std::string& ParentFolderId,
                           TStructType FolderStructType, bool IsOrg, TItemInfo& FolderInfo,
                           bool& FolderAlreadyExists) {
  // Both outputs are reset first, so on failure the caller sees an empty record and
  // FolderAlreadyExists false.
  FolderInfo = {};
  FolderAlreadyExists = false;
  if (!ExecuteFunction(ssCreateNewFolder,
                       {FolderName, "", ParentFolderId, std::string(StructTypeLetter(FolderStructType)),
                        IsOrg ? "1" : "0", "y"}))
    return false;
  // The status is lowered for ASCII letters only, independent of the locale, so
  // "ERROR_Already_Exists" also matches. Any other status, or none, leaves the flag false.
  if (const pugi::xml_node status = FXMLResponse.document_element().child("status")) {
    std::string text = status.text().get();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    FolderAlreadyExists = text == "error_already_exists";
  }
  // Even with FolderAlreadyExists set, the result is true only when the answer also carries a
  // "file" element to fill FolderInfo.
  return ResponseItemInfo("file", FolderInfo);
}

bool TTarvik::RenameFolder(const std::string& FolderId, const std::string& FolderName,
                           const std::string& FolderDescription, TItemInfo& FileInfoNew) {
  FileInfoNew = {};
  if (!ExecuteFunction(ssRenameFolder, {FolderId, FolderName, FolderDescription})) return false;
  return ResponseItemInfo("file", FileInfoNew);
}

bool TTarvik::DeleteFolder(const std::string& FolderId) {
  return ExecuteFunction(ssDeleteFolder, {FolderId});
}

bool TTarvik::CheckFilePassword(const std::string& FileId, const std::string& FilePassword) {
  if (!ExecuteFunction(ssCheckEncryptionPhrase, {FileId, FilePassword})) return false;
  // Accepted only when "checkresult" exists and reads exactly "0". A missing element or any other
  // text, such as " 0", gives false, and so does a failed call.
  const pugi::xml_node result = FXMLResponse.document_element().child("checkresult");
  return result && std::string_view(result.text().get()) == "0";
}

bool TTarvik::GetFileInfo(const std::string& FileId, bool FullInfo, TFileInfo& FileInfo) {
  FileInfo = {};
  // FullInfo picks between two server functions that take the same single argument.
  // ReadFileInfoAnswer then lets root-level path and lock elements override those inside "file".
  if (!ExecuteFunction(FullInfo ? ssGetFileFullInfo : ssGetFileInfo, {FileId})) return false;
  return ReadFileInfoAnswer(FXMLResponse.document_element(), FileInfo, SignedInUserId());
}

bool TTarvik::CheckPathExists(const std::string& FilePath, const std::string& ParentFolderId,
                              TFileInfo& FileInfo, bool& FileExists) {
  FileInfo = {};
  FileExists = false;
  if (!ExecuteFunction(ssCheckPathExists, {FilePath, ParentFolderId})) return false;
  const pugi::xml_node root = FXMLResponse.document_element();
  const pugi::xml_node exists = root.child("exists");
  // An exists of "n" ends here with FileExists false, even if a "file" element is also present.
  // Otherwise FileExists follows whether "file" is present, and the call counts as a success
  // either way.
  if (exists && std::string_view(exists.text().get()) == "n") return true;
  if (const pugi::xml_node file = root.child("file")) {
    ReadFileInfo(file, FileInfo, SignedInUserId());
    FileExists = true;
  }
  return true;
}

bool TTarvik::GetFileVersions(const std::string& FileId, std::vector<TItemInfo>& FileList) {
  FileList.clear();
  if (!ExecuteFunction(ssGetFileVersions, {FileId, "y"})) return false;
  // Text and comment nodes inside "versions" are skipped; each element becomes one TItemInfo, kept
  // in the server's order.
  for (const pugi::xml_node& e : FXMLResponse.document_element().child("versions").children()) {
    if (e.type() != pugi::node_element) continue;
    TItemInfo item;
    ReadItemInfo(e, item);
    FileList.push_back(std::move(item));
  }
  return true;
}

bool TTarvik::GetFileMetadataNames(const std::string& FileId, const std::string& OrgId,
                                   std::vector<std::string>& NamesList) {
  // NamesList is not cleared, so this appends. The fixed pair "0=Tags" comes ahead of the server's
  // names, and each server name is written as "id=title".
  if (!ExecuteFunction(ssGetFileMetadataNames, {FileId, OrgId})) return false;
  NamesList.push_back("0=Tags");
  for (const pugi::xml_node& e : FXMLResponse.document_element().child("metanames").children()) {
    if (e.type() != pugi::node_element) continue;
    NamesList.push_back(std::string(e.child("txn_id").text().get()) + "=" +
                        e.child("txn_title").text().get());
  }
  return true;
}

bool TTarvik::GetFileMetadata(const std::string& FileId, std::string& FileMetadata) {
  FileMetadata.clear();
  // Each element adds a line "id=value" ending in CRLF, so two entries give "3=a\r\n7=b\r\n". An
  // answer with no metadata leaves the text empty.
  if (!ExecuteFunction(ssGetFileMetadata, {FileId, "n", "y"})) return false;
  for (const pugi::xml_node& e : FXMLResponse.document_element().child("metadata").children()) {
    if (e.type() != pugi::node_element) continue;
    FileMetadata += std::string(e.child("txn_metaid").text().get()) + "=" +
                    e.child("txn_value").text().get() + "\r\n";
  }
  return true;
}

// ---- Item order ---------------------------------------------------------------------------

namespace {

// A folder sorts before anything else whatever the names: folder "z" against file "a" gives -1.
// Two folders, or two non-folders, fall through to CompareTextLogical on Name. Only fkFolder
// counts as a folder, so groups and users sort among the files.
template <typename Record>
int CompareByKindAndName(const Record& L, const Record& R) {
  const bool lFolder = L.Kind == fkFolder, rFolder = R.Kind == fkFolder;
  if (lFolder != rFolder) return lFolder ? -1 : 1;
  return CompareTextLogical(L.Name, R.Name);
}

}  // namespace

// The Less forms turn the three-way result into the predicate the standard sorts need; equal items
// give false both ways.
int ItemNameComparer(const TItemInfo& L, const TItemInfo& R) { return CompareByKindAndName(L, R); }
int FileNameComparer(const TFileInfo& L, const TFileInfo& R) { return CompareByKindAndName(L, R); }
bool ItemNameLess(const TItemInfo& L, const TItemInfo& R) { return ItemNameComparer(L, R) < 0; }
bool FileNameLess(const TFileInfo& L, const TFileInfo& R) { return FileNameComparer(L, R) < 0; }
