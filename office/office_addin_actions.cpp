// The actions of the ribbon's buttons: each starts Velmo.Dialog (or the mail-backup
// tool) with an argument vector built from the host's active document or mail.
#include "office/addin_module.h"
#include "office/cloud_markers.h"
#include "office/office_addin.h"
#include "office/office_object_model.h"

#include "platform/folders.h"
#include "platform/processes.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo_office {

using hostmodel::MessageButtons;
using hostmodel::MessageIcon;
using hostmodel::MessageResult;
using addin_module::ShowMessage;

namespace {

// The caption of the actions' message boxes.
constexpr const char* kActions = "Velmo Actions";
constexpr const char* kSaveToCloud = "Save to Cloud";

// Any byte up to 0x20 counts, including blank, tab, CR and LF; UTF-8 bytes from 0x80 up do not.
bool IsBlankOrControl(unsigned char c) { return c <= ' '; }

std::string Trim(const std::string& Text) {
  std::size_t b = 0, e = Text.size();
  while (b < e && IsBlankOrControl(static_cast<unsigned char>(Text[b]))) ++b;
  while (e > b && IsBlankOrControl(static_cast<unsigned char>(Text[e - 1]))) --e;
  return Text.substr(b, e - b);
}

// The user's temporary folder (private to the user; created when missing).
std::string GetTempFolder() { return platform::folders::temp_dir(); }

// The remote id of FileName in the temporary cache list ("Velmo.Cache.tmp" in the
// temporary folder: UTF-8 lines "<local path>=<id>"); empty when not listed. Paths are
// compared with letter case, as Linux file names are.
std::string FindInCacheList(const std::string& FileName) {
  std::string folder;
  try {
    // When the temporary folder cannot be found, the file counts as not listed.
    folder = GetTempFolder();
  } catch (...) {
    return {};
  }
  const std::string list = folder + "/Velmo.Cache.tmp";
  // O_NOFOLLOW rejects a symbolic link as the last path part, and O_NONBLOCK keeps a FIFO from
  // blocking the open; fstat then allows reading only a regular file.
  const int fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A read interrupted by a signal is retried; end of file or another error stops reading.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // A UTF-8 byte-order mark is removed so the first line's path can match.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // With the last '=' as separator, "a=b.docx=42" gives the path "a=b.docx" and the id "42".
    const auto eq = line.rfind('=');  // paths may hold "=", ids do not
    // The whole text before '=' must equal FileName exactly; a mere prefix does not match.
    if (eq != std::string::npos && line.compare(0, eq, FileName) == 0 && eq == FileName.size())
      return line.substr(eq + 1);
    // After CR LF this yields an empty line, which holds no '=' and is skipped.
    start = end + 1;
  }
  return {};
}

std::int64_t ToIntDef(const std::string& Text, std::int64_t Default) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), n);
  // The whole text must parse: "42" gives 42, "-5" gives -5, but "42x", "+4" and "" give Default.
  return ec == std::errc() && end == Text.data() + Text.size() && !Text.empty() ? n : Default;
}

}  // namespace

// ---- Helpers -------------------------------------------------------------------------------

std::string SafeFileName(const std::string& Text) {
  // Blank, tab, CR and LF are among the bad characters, so runs of whitespace shrink as well.
  static constexpr std::string_view kBad = "\t\n\r \"*/:<>?\\|";
  std::string s = Trim(Text);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (kBad.find(s[i]) == std::string_view::npos) continue;
    // The first bad character of a run becomes a blank and later ones become '*' marks, which are
    // then removed. For "a:b  c" this gives "a b c".
    s[i] = (i == 0 || (s[i - 1] != ' ' && s[i - 1] != '*')) ? ' ' : '*';
  }
  std::string out;
  for (char c : s)
    if (c != '*') out += c;
  out = Trim(out);
  return out.empty() ? "Untitled" : out;
}

TCloudFileInfo GetCloudFileInfo(const std::string& FileName) {
  TCloudFileInfo info;
  const std::string folder = cloud_markers::ExtractFileDir(FileName);
  // A path without a folder, such as the empty path of an unsaved document, is not found.
  if (folder.empty()) return info;

  const std::string cacheRoot = cloud_markers::CacheRoot();
  // Three places are checked in order: below the cache root, then on a mounted drive, then in the
  // cache list.
  if (cloud_markers::IsBelowFolder(folder, cacheRoot)) {
    info.Found = true;
    info.RemotePath = FileName.substr(cacheRoot.size());
    return info;
  }
  std::string mountFolder;
  if (cloud_markers::HasDriveAtom(FileName, &mountFolder)) {
    info.Found = true;
    info.RemoteId = std::to_string(cloud_markers::GetFileIndex(FileName));
    // On a drive mounted at "/" the full local path is the remote path.
    info.RemotePath = mountFolder == "/" ? FileName : FileName.substr(mountFolder.size());
    return info;
  }
  info.RemoteId = FindInCacheList(FileName);
  info.Found = !info.RemoteId.empty();
  return info;
}

// ---- Button presses ---------------------------------------------------------------------------

HRESULT TOfficeAddin::OnAction(const Object& Button) {
  try {
    // An id that matches no case does nothing.
    const std::string id = ole::GetString(Button, "Id");
    if (id == "Velmo.FileOpen") OpenFromCloud();
    else if (id == "Velmo.FileSave") SaveToCloud();
    else if (id == "Velmo.FileLock") LockCloudFile();
    else if (id == "Velmo.FileComments") ShowCloudComments();
    else if (id == "Velmo.MailBackup") BackupMail();
    else if (id == "Velmo.FileShare" || id == "Velmo.FileShare.Inline") ShareFromCloud(false);
    else if (id == "Velmo.FileUpload" || id == "Velmo.FileUpload.Inline") ShareFromCloud(true);
  } catch (...) {
    // Every action ends silently on an error it has no message for.
  }
  return hostmodel::S_OK;
}

// The host's ordinal as decimal text: atOutlook gives "3", and atAccess gives "5" because
// caOutlookExpress sits in between.
std::string TOfficeAddin::AppTypeArg() const { return std::to_string(static_cast<int>(FAppType)); }

void TOfficeAddin::StartDialog(const std::vector<std::string>& Params) {
  const std::string program = addin_module::ModuleFolder() + "Velmo.Dialog";
  if (!addin_module::FileExists(program)) {
    ShowMessage("Could not find Velmo.Dialog.exe application.\r\nFile path: " + program, kActions,
                MessageIcon::Information);
    return;
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), Params.begin(), Params.end());
  int error = 0;
  // start returns 0 on failure, leaving the errno value in error, which is shown with its system
  // text.
  if (platform::processes::start(argv, {}, &error) == 0)
    ShowMessage(std::string(std::strerror(error)) + "\r\nError code: " + std::to_string(error), kActions,
                MessageIcon::Warning);
}

std::string TOfficeAddin::GetActiveDocumentPath() {
  // Collection, active member, and whether a saved document must have a folder.
  const char* collection = nullptr;
  const char* active = nullptr;
  bool needsPath = true;
  switch (FAppType) {
    case atWord: collection = "Documents", active = "ActiveDocument"; break;
    case atExcel: collection = "Workbooks", active = "ActiveWorkbook"; break;
    // A PowerPoint document needs no folder, so its FullName is returned even when it was never
    // saved.
    case atPowerPoint: collection = "Presentations", active = "ActivePresentation", needsPath = false; break;
    default: return {};
  }
  try {
    // An empty collection ends here before the active member is read.
    if (ole::GetInt(ole::GetObject(FApp, collection), "Count") <= 0) return {};
    const Object document = ole::GetObject(FApp, active);
    if (needsPath && ole::GetString(document, "Path").empty()) return {};
    return ole::GetString(document, "FullName");
  } catch (...) {
    return {};
  }
}

// For example, Excel starts the dialog with "/openmso1".
void TOfficeAddin::OpenFromCloud() { StartDialog({"/openmso" + AppTypeArg()}); }

void TOfficeAddin::SaveToCloud() {
  std::string file;
  switch (FAppType) {
    case atWord:
    case atExcel:
    case atPowerPoint: file = GetActiveDocumentPath(); break;
    case atOutlook: {
      Object item;
      try {
        // The first selected item of the active explorer is used; any error means no item.
        const Object selection = ole::GetObject(ole::Call(FApp, "ActiveExplorer").AsObject(), "Selection");
        if (ole::GetInt(selection, "Count") > 0) item = ole::Call(selection, "Item", {Variant(1)}).AsObject();
      } catch (...) {
        item.reset();
      }
      if (!item || ole::GetInt(item, "Class") != office_model::olMail) {
        ShowMessage("There is no mail message selected.", kActions, MessageIcon::Information);
        return;
      }
      // The mail is saved as a .msg file in the temporary folder, named after its subject as
      // shaped by SafeFileName.
      file = GetTempFolder() + "/" + SafeFileName(ole::GetString(item, "Subject")) + ".msg";
      ole::Call(item, "SaveAs", {Variant(file), Variant(office_model::olMSGUnicode)});
      break;
    }
    case atAccess: {
      try {
        file = ole::GetString(ole::GetObject(FApp, "CurrentProject"), "FullName");
      } catch (...) {
        file.clear();
      }
      if (file.empty()) {
        ShowMessage("There is no Microsoft Access database open.", kSaveToCloud, MessageIcon::Information);
        return;
      }
      // Only a Yes answer goes on to the upload.
      if (ShowMessage("The database should be saved before uploading to cloud.\rDid you save it?", kSaveToCloud,
                      MessageIcon::Question, MessageButtons::YesNo) != MessageResult::Yes)
        return;
      break;
    }
    case atPublisher: {
      try {
        if (ole::GetInt(ole::GetObject(FApp, "Documents"), "Count") > 0) {
          const Object document = ole::GetObject(FApp, "ActiveDocument");
          // A saved publication is saved in place, and an unsaved one is saved into the temporary
          // folder under its name, after removing an existing file of that name with ".pub".
          if (!ole::GetString(document, "Path").empty()) {
            ole::Call(document, "Save");
          } else {
            const std::string name = ole::GetString(document, "Name");
            // The name becomes one file in the temporary folder, never a path elsewhere.
            if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
              throw ole::EOleError("Name", hostmodel::E_INVALIDARG);
            const std::string target = GetTempFolder() + "/" + name;
            if (addin_module::FileExists(target + ".pub")) ::unlink((target + ".pub").c_str());
            ole::Call(document, "SaveAs", {Variant(target)});
          }
          // The FullName read after saving is the path handed to the dialog.
          file = ole::GetString(document, "FullName");
        }
      } catch (...) {
        file.clear();
      }
      break;
    }
    // caOutlookExpress leaves file empty and gets the message below.
    case caOutlookExpress: break;
  }
  if (file.empty()) {
    ShowMessage("Please save to a local folder before saving to the cloud.", kSaveToCloud, MessageIcon::Information);
    return;
  }
  StartDialog({"/savemso" + AppTypeArg(), file});
}

void TOfficeAddin::LockCloudFile() { LockOrComment(true); }
void TOfficeAddin::ShowCloudComments() { LockOrComment(false); }

void TOfficeAddin::LockOrComment(bool Lock) {
  const std::string local = GetActiveDocumentPath();
  TCloudFileInfo info = GetCloudFileInfo(local);
  // The dialog starts only when the id parses to a nonzero integer. A file found only below the
  // cache root carries no id, so it gets the message too.
  if (!(info.Found || !info.RemotePath.empty()) || ToIntDef(info.RemoteId, 0) == 0) {
    ShowMessage(Lock ? "The file should be saved to the cloud first.\r\nThen you'll be able to lock or unlock it."
                     : "The file should be saved to the cloud first.\r\nThen you'll be able to comment it.",
                kActions, MessageIcon::Information);
    return;
  }
  // A file found only in the cache list has no remote path, so its local path is sent in its
  // place.
  if (info.RemotePath.empty()) info.RemotePath = local;
  StartDialog({Lock ? "/lock" : "/comments", info.RemotePath, info.RemoteId});
}

void TOfficeAddin::ShareFromCloud(bool Upload) {
  auto& desktop = addin_module::Desktop();
  hostmodel::WindowHandle editor = 0;
  // Only the direct children of the foreground window are searched, and the first one of class
  // "_WwG" is used.
  for (const auto& child : desktop.ChildWindows(desktop.ForegroundWindow())) {
    if (Trim(child.ClassName) == "_WwG") {
      editor = child.Handle;
      break;
    }
  }
  if (editor == 0) {
    ShowMessage("Could not find Outlook message window.", kActions, MessageIcon::Warning);
    return;
  }
  // The handle is passed as decimal text, then the upload flag and an empty last argument; the
  // host digit is 3, atOutlook's ordinal.
  StartDialog({"/openmso3", std::to_string(editor), Upload ? "1" : "0", ""});
}

void TOfficeAddin::BackupMail() {
  const std::string program = addin_module::ModuleFolder() + "Velmo.MailBackup";
  // Unlike StartDialog, this checks for no program file and reports no failure.
  platform::processes::start({program, "/mso"});
}

}  // namespace velmo_office
