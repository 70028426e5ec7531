#include "edit/document_opener.h"

#include "client/qxutils_extras.h"
#include "platform/processes.h"

#include <QStandardPaths>

#include <filesystem>

namespace {

std::shared_ptr<TDocumentOpener>& installed() {
  static std::shared_ptr<TDocumentOpener> opener;
  return opener;
}

// The file must be an existing plain file or folder given by its full path: xdg-open then
// sees an absolute path, never a switch or an address.
bool open_with_desktop(const std::string& path) {
  std::error_code ec;
  if (path.empty() || path.front() != '/' || !std::filesystem::exists(path, ec)) return false;
  if (ShellOpen(path)) return true;
  const QString xdgOpen = QStandardPaths::findExecutable("xdg-open");
  if (xdgOpen.isEmpty()) return false;
  return platform::processes::start({xdgOpen.toStdString(), path}) != 0;
}

}  // namespace

bool TDesktopDocumentOpener::OpenDocument(const std::string& FileName) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(FileName, ec)) return false;
  return open_with_desktop(FileName);
}

bool TDesktopDocumentOpener::OpenFolder(const std::string& Folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(Folder, ec)) return false;
  return open_with_desktop(Folder);
}

void SetDocumentOpener(std::shared_ptr<TDocumentOpener> Opener) { installed() = std::move(Opener); }

std::shared_ptr<TDocumentOpener> DocumentOpener() {
  if (!installed()) installed() = std::make_shared<TDesktopDocumentOpener>();
  return installed();
}
