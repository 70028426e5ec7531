/*
 * Matches file names against the extensions each online tool accepts, and holds the service's tool
 * list behind one mutex. list and find return copies, so callers never hold the lock.
 */
#include "testservice/online_tools.h"

#include <algorithm>
#include <cctype>

namespace testservice {

bool OnlineTool::opens(const std::string& file_name) const {
  if (extensions.empty()) return true;
  // The text after the last dot is the extension, so "a.tar.GZ" gives "gz". A name without a dot
  // matches no tool that lists extensions.
  size_t dot = file_name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = file_name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

OnlineTools::OnlineTools()
    : tools_{{"zoho", "Editor", "Zoho", {"doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "ods"}},
             {"webdocs", "Editor", "Web Documents", {"docx", "xlsx", "pptx", "txt"}},
             {"preview", "Viewer", "Preview", {}}} {}

void OnlineTools::set(std::vector<OnlineTool> tools) {
  std::lock_guard lock(mutex_);
  tools_ = std::move(tools);
}

std::vector<OnlineTool> OnlineTools::list() const {
  std::lock_guard lock(mutex_);
  return tools_;
}

std::optional<OnlineTool> OnlineTools::find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : tools_)
    if (t.name == name) return t;
  return std::nullopt;
}

}  // namespace testservice
