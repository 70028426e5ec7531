// Drive calls for the online editors: the tools the server offers for a file, the stored
// list of editors, and the address that opens a file in one of them.
#include "client/qxutils.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_drive.h"

#include "platform/registry.h"

#include <string>
#include <vector>

bool TTarvik::GetFileTypeTools(const std::string& FileId, const std::string& FolderCode,
                               const std::string& FolderPassword,
                               const std::string& Folder2FACode,
                               const std::string& Folder2FAEmail,
                               std::vector<TOnlineEditor>& FileTools) {
  if (!ExecuteFunction(ssGetFileTypeTools,
                       {FileId, FolderCode, FolderPassword, Folder2FACode, Folder2FAEmail}))
    return false;
  for (const pugi::xml_node& e : FXMLResponse.document_element().child("services").children()) {
    if (e.type() != pugi::node_element) continue;
    TOnlineEditor tool;
    ReadOnlineEditor(e, tool);
    FileTools.push_back(std::move(tool));
  }
  return true;
}

bool TTarvik::GetOnlineEditors() {
  {
    // Stale editors must not outlive a failed refresh: the key goes first.
    platform::Registry reg(platform::Registry::CurrentUser);
    reg.delete_key(kOnlineEditorsKey);
  }
  std::vector<TOnlineEditor> tools;
  const bool result = GetFileTypeTools("", "", "", "", "", tools);
  for (const TOnlineEditor& tool : tools) {
    if (tool.Kind != "Editor") continue;
    // An empty name would write the key's default value, which is nobody's editor.
    if (tool.Name.empty()) continue;
    RegWriteString(platform::Registry::CurrentUser, kOnlineEditorsKey, tool.Name, tool.Title);
    if (tool.Name == "zoho")
      RegWriteString(platform::Registry::CurrentUser, kOnlineEditorsKey, tool.Name + "team",
                     tool.Title + " Team");
  }
  return result;
}

bool TTarvik::GetFileViewEditUrl(const std::string& FileId, const std::string& FileTool,
                                 std::string& FileURL) {
  FileURL.clear();
  if (!ExecuteFunction(ssGetFileViewEditUrl, {FileId, FileTool})) return false;
  FileURL = FXMLResponse.document_element().child("url").text().get();
  return true;
}
