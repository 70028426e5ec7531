// Opening a downloaded file in the application that the desktop associates with its type.
//
// The edit handler opens files through DocumentOpener(); tests install their own with
// SetDocumentOpener to record what would have opened.
#pragma once

#include <memory>
#include <string>

class TDocumentOpener {
 public:
  virtual ~TDocumentOpener() = default;
  // Opens an existing local file with its type's application; never runs the file itself.
  // True when the desktop took it.
  virtual bool OpenDocument(const std::string& FileName) = 0;
  // Shows a local folder in the file manager.
  virtual bool OpenFolder(const std::string& Folder) = 0;
};

// The desktop's handler (QDesktopServices; xdg-open where the platform offers none).
class TDesktopDocumentOpener : public TDocumentOpener {
 public:
  bool OpenDocument(const std::string& FileName) override;
  bool OpenFolder(const std::string& Folder) override;
};

// The process-wide opener (nullptr restores the desktop's). Main thread only.
void SetDocumentOpener(std::shared_ptr<TDocumentOpener> Opener);
std::shared_ptr<TDocumentOpener> DocumentOpener();
