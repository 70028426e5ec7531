// The online tools (editors and viewers) the service offers for opening files in the
// browser, as getFileTypeTools lists them and getFileViewEditUrl addresses them.
// A fresh service offers three: "zoho" and "webdocs" (type "Editor") and "preview"
// (type "Viewer"); tests replace the list with set(). Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testservice {

struct OnlineTool {
  std::string name;   // "zoho"
  std::string type;   // "Editor", "Viewer", ...
  std::string title;  // "Zoho"
  // Lower-case extensions without the dot that the tool opens; empty: every file.
  std::vector<std::string> extensions;

  // Whether the tool opens a file of that name (extension compared without case).
  bool opens(const std::string& file_name) const;
};

class OnlineTools {
 public:
  OnlineTools();
  void set(std::vector<OnlineTool> tools);
  std::vector<OnlineTool> list() const;
  std::optional<OnlineTool> find(const std::string& name) const;

 private:
  mutable std::mutex mutex_;  // guards tools_
  std::vector<OnlineTool> tools_;
};

}  // namespace testservice
