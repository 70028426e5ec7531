#include "client/velmoapps_common.h"

#include "client/log_writer.h"
#include "client/qxutils.h"
#include "platform/folders.h"

#include <QCoreApplication>

#include <atomic>
#include <cctype>
#include <mutex>

std::string LogFolder;

std::string AppDataFolder() {
  std::string base = LocalAppDataFolder();
  if (base.empty()) base = TempFolder();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Logs name the user's files and folders: keep them to the user as the per-user
  // application-data folder does elsewhere.
  const std::string folder = base + "/Tarvik";
  platform::folders::ensure_private_dir(folder);
  return folder + "/";
}

std::string LogsFolder() {
  const std::string folder = AppDataFolder() + "Logs";
  platform::folders::ensure_private_dir(folder);
  return folder;
}

namespace {

// The process's log writer. Read without a lock by every WriteLog; made under
// LoggerLock so that exactly one exists.
std::atomic<std::shared_ptr<TLogWriter>> ProcessLogWriter;
std::mutex LoggerLock;  // taken before TLogWriter's own lock

std::atomic<int> MaxBackupFiles{5};
std::atomic<std::int64_t> MaxFileSizeKB{20480};

// Set once the application object has begun to quit; WriteLog is silent from then on.
std::atomic<bool> ApplicationQuitting{false};
std::atomic<QCoreApplication*> WatchedApplication{nullptr};
std::mutex WatchLock;

// Learns when the application object starts to quit. Qt has no public "terminated" flag
// before its destructor runs, so aboutToQuit sets ours.
void WatchApplicationEnd(QCoreApplication* App) {
  if (WatchedApplication.load() == App) return;
  std::lock_guard<std::mutex> guard(WatchLock);
  if (WatchedApplication.load() == App) return;
  QObject::connect(App, &QCoreApplication::aboutToQuit, [] { ApplicationQuitting = true; });
  WatchedApplication = App;
}

bool ApplicationRunning() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QCoreApplication::closingDown() || ApplicationQuitting) return false;
  WatchApplicationEnd(app);
  return true;
}

std::string LogModuleName() {
  std::string name = platform::folders::program_file_name();
  if (name.size() > 4) {
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".exe") name.resize(name.size() - 4);
  }
  return name.empty() ? std::string("Velmo") : name;
}

bool IsNameChar(char C) {
  return std::isalnum(static_cast<unsigned char>(C)) || C == '_' || C == '-' || C == '.';
}

bool IsArgumentChar(char C) {
  // Base64 of the arguments, their "," separators, escapes and the CR LF of long ones.
  return std::isalnum(static_cast<unsigned char>(C)) || C == '+' || C == '/' || C == '=' ||
         C == ',' || C == '%' || C == '\r' || C == '\n';
}

bool IsSegmentEnd(char C) {
  return C == '/' || C == '?' || C == '#' || C == '&' || C == '"' || C == '\'' || C == '<' ||
         C == '>' || std::isspace(static_cast<unsigned char>(C));
}

std::string Lower(std::string_view Text) {
  std::string s(Text);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsSecretName(std::string_view Name) {
  const std::string name = Lower(Name);
  for (const char* part : {"token", "pwd", "passw", "secret"})
    if (name.find(part) != std::string::npos) return true;
  return false;
}

bool StartsWithApi(std::string_view Text, std::size_t At) {
  return At + 5 <= Text.size() && Lower(Text.substr(At, 5)) == "/api/";
}

}  // namespace

void InitializeLogFolder() {
  LogFolder = LogsFolder();
  if (QCoreApplication* app = QCoreApplication::instance()) WatchApplicationEnd(app);
}

void FinalizeLogFolder() {
  LogFolder.clear();
  // The last reference writes what is queued and ends the thread.
  ProcessLogWriter.store(nullptr);
}

void SetLogFileLimits(int MaxBackupFileCount, std::int64_t MaxFileSizeInKB) {
  MaxBackupFiles = MaxBackupFileCount;
  MaxFileSizeKB = MaxFileSizeInKB;
}

void CreateLogger(std::shared_ptr<TLogWriter>& Writer) {
  Writer = ProcessLogWriter.load();
  if (Writer) return;
  try {
    std::lock_guard<std::mutex> guard(LoggerLock);
    Writer = ProcessLogWriter.load();
    if (Writer) return;
    TLogWriterOptions options;
    // LogsFolder() rather than the LogFolder variable: the main thread owns that one, and
    // both name the same folder.
    options.Folder = LogsFolder();
    options.ModuleName = LogModuleName();
    options.MaxBackupFileCount = MaxBackupFiles;
    options.MaxFileSizeInKB = MaxFileSizeKB;
    Writer = std::make_shared<TLogWriter>(std::move(options));
    ProcessLogWriter.store(Writer);
  } catch (...) {
    Writer.reset();
  }
}

void WriteLog(const std::string& Message, const std::string& Tag, bool IsError) {
  try {
    if (!ApplicationRunning()) return;
    std::shared_ptr<TLogWriter> writer;
    CreateLogger(writer);
    if (writer) writer->Write(RedactSecrets(Message), Tag, IsError);
  } catch (...) {
    // Logging never reaches the caller.
  }
}

void FlushLog() {
  if (std::shared_ptr<TLogWriter> writer = ProcessLogWriter.load()) writer->Flush();
}

std::string RedactRequestTarget(std::string_view Target) { return RedactSecrets(Target); }

std::string RedactSecrets(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  std::size_t i = 0;
  while (i < Text.size()) {
    if (StartsWithApi(Text, i)) {
      out.append(Text.substr(i, 5));
      i += 5;
      std::size_t end = i;
      while (end < Text.size() && !IsSegmentEnd(Text[end])) ++end;
      const std::string_view token = Text.substr(i, end - i);
      if (token.empty() || token == "*" || Lower(token) == "rpc.php")
        out.append(token);
      else
        out += "***";
      i = end;
      if (i < Text.size() && Text[i] == '/') {
        out += '/';
        ++i;
        while (i < Text.size() && IsNameChar(Text[i])) out += Text[i++];  // the method
        if (i < Text.size() && Text[i] == '/') {
          out += '/';
          ++i;
          const std::size_t start = i;
          while (i < Text.size() && IsArgumentChar(Text[i])) ++i;
          if (i > start) out += "***";
        }
      }
      continue;
    }
    if (IsNameChar(Text[i]) && (i == 0 || !IsNameChar(Text[i - 1]))) {
      std::size_t end = i;
      while (end < Text.size() && IsNameChar(Text[end])) ++end;
      const std::string_view name = Text.substr(i, end - i);
      out.append(name);
      i = end;
      if (i < Text.size() && Text[i] == '=' && IsSecretName(name)) {
        out += "=***";
        ++i;
        while (i < Text.size() && Text[i] != '&' && Text[i] != ';' && Text[i] != '"' &&
               !std::isspace(static_cast<unsigned char>(Text[i])))
          ++i;
      }
      continue;
    }
    out += Text[i++];
  }
  return out;
}
