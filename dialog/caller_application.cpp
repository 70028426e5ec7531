/*
 * Provides the process-wide TCallerApplication, a mapping from an office caller to the program
 * that opens its files, and conversion between file URLs and paths. CallerApplication() creates
 * the Linux implementation lazily under g_lock, and SetCallerApplication replaces it, so a test
 * double installed before first use is the one returned. The Linux class starts programs found on
 * PATH or given by path, and opens documents through the desktop's type associations but refuses
 * runnable files. For the operations that need office automation it only writes a log line.
 * CallerProgram uses fixed executable names for the Microsoft callers and looks up the association
 * of the OpenOffice extension for the others.
 */
#include "dialog/caller_application.h"

#include "client/qxutils.h"
#include "client/velmoapps_common.h"
#include "dialog/dialog_hooks.h"
#include "platform/processes.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include <mutex>

namespace {

std::string Lower(std::string Text) {
  for (char& c : Text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Text;
}

// Linux's own way of handing back: programs by argument vector, documents by type.
class LinuxCallerApplication : public TCallerApplication {
 public:
  bool StartProgram(const std::string& Program, const std::vector<std::string>& Parameters) override {
    std::string program = Program;
    // A bare name is looked up on PATH. Anything containing '/' is taken as a path as it stands.
    if (program.find('/') == std::string::npos)
      program = QStandardPaths::findExecutable(QString::fromStdString(Program)).toStdString();
    const QFileInfo info(QString::fromStdString(program));
    if (program.empty() || !info.isFile() || !info.isExecutable()) {
      WriteLog("The program " + Program + " is not on this system; the document opens with the application of "
               "its type instead.", kDialogLogTag);
      // An unknown or non-executable program falls back to opening the last parameter as a
      // document. With no parameters the result is false.
      return !Parameters.empty() && OpenDocument(Parameters.back());
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), Parameters.begin(), Parameters.end());
    int error = 0;
    // platform::processes::start gives 0 when the start failed and fills error. argv[0] is the
    // resolved path, not the bare name.
    if (platform::processes::start(argv, {}, &error) == 0) {
      WriteLog("Could not start " + program + " (error " + std::to_string(error) + ").", kDialogLogTag, true);
      return false;
    }
    return true;
  }

  bool OpenDocument(const std::string& Path) override {
    // Runnable files are turned away before any URL is built, so only a type's application ever
    // receives the path.
    if (IsRunnableFile(Path)) {
      WriteLog("\"" + Path + "\" is a program, script or desktop entry and is not started.", kDialogLogTag, true);
      return false;
    }
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(Path)));
  }

  void DropFile(std::int64_t Window, const std::string& Path) override {
    PostDropFiles(static_cast<platform::messages::WindowHandle>(Window), Path);
  }

  bool WindowExists(std::int64_t Window) override {
    // Handles of 0 or below count as gone. Otherwise the window counts as existing while its
    // owning process runs, and a pid of 0 or below counts as gone.
    if (Window <= 0) return false;
    const pid_t pid = platform::messages::window_process(static_cast<platform::messages::WindowHandle>(Window));
    return pid > 0 && platform::processes::is_running(pid);
  }

  bool InsertLinksIntoMessage(std::int64_t, const std::vector<TShareLink>&) override {
    WriteLog("No mail editor's object model can be reached on this system; the links go to the clipboard.",
             kDialogLogTag);
    // The result is always false, so no link is ever reported as inserted.
    return false;
  }

  void SaveAsInMicrosoftOffice(int App, const std::string& OldPath, const std::string& NewPath) override {
    // Only App values 1 to 3 are logged. Any other value returns without a trace.
    if (App < 1 || App > 3) return;
    WriteLog("Microsoft Office cannot be reached on this system: the open document \"" + OldPath +
                 "\" was not saved again as \"" + NewPath + "\".",
             kDialogLogTag);
  }

  void SaveAsInOpenOffice(const std::string& OldPath, const std::string& NewPath) override {
    WriteLog("The running OpenOffice offers no automation to this program: the open document \"" + OldPath +
                 "\" was not saved again as \"" + NewPath + "\".",
             kDialogLogTag);
  }
};

// The lock covers only creation and replacement of the instance. The reference that
// CallerApplication() returns is used without it.
std::mutex g_lock;  // guards g_caller; taken alone
std::shared_ptr<TCallerApplication> g_caller;

}  // namespace

std::shared_ptr<TCallerApplication> MakeLinuxCallerApplication() { return std::make_shared<LinuxCallerApplication>(); }

TCallerApplication& CallerApplication() {
  std::lock_guard lock(g_lock);
  if (!g_caller) g_caller = MakeLinuxCallerApplication();
  return *g_caller;
}

void SetCallerApplication(std::shared_ptr<TCallerApplication> Caller) {
  std::lock_guard lock(g_lock);
  // Setting nullptr makes the next CallerApplication() call build the Linux implementation again.
  g_caller = std::move(Caller);
}

std::string OpenOfficeExtension(TOfficeApp App) {
  switch (App) {
    case caWriter: return ".odt";
    case caCalc: return ".ods";
    case caImpress: return ".odp";
    case caDraw: return ".odg";
    case caBase: return ".odb";
    case caMath: return ".odf";
    // The Microsoft callers, the mail callers and caUnknown have no OpenOffice extension.
    default: return {};
  }
}

std::string CallerProgram(TOfficeApp App) {
  switch (App) {
    case caWord: return "winword.exe";
    case caExcel: return "excel.exe";
    case caPowerPoint: return "powerpnt.exe";
    case caAccess: return "msaccess.exe";
    case caPublisher: return "mspub.exe";
    default: break;
  }
  const std::string ext = OpenOfficeExtension(App);
  // An OpenOffice caller's program is whatever the association of its extension names, which may
  // be empty.
  return ext.empty() ? std::string() : AssociatedApp(ext);
}

std::string FileUrlToPath(const std::string& Url) {
  std::string path = Url;
  if (Lower(path.substr(0, 7)) == "file://") path = path.substr(7);
  // The search resumes one character after the new blank, so "%2020" becomes " 20" rather than two
  // blanks. Other escapes such as "%25" stay as they are.
  for (std::size_t at = path.find("%20"); at != std::string::npos; at = path.find("%20", at + 1))
    path.replace(at, 3, " ");
  return path;
}

std::string PathToFileUrl(const std::string& Path) {
  std::string url;
  for (char c : Path) url += c == ' ' ? std::string("%20") : std::string(1, c);
  return "file://" + url;
}
