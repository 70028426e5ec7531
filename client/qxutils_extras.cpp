/*
 * Helpers for the suite's programs: named inter-program messages, process control, command-line
 * splitting, opening files and links, waiting while events keep flowing, folder checks and
 * deletion, URL decoding, date conversion and small registry routines. Message names come from
 * ProgramMessageName, and the Register*, Broadcast and Close routines build on them, so every
 * program derives the same name from an executable name. RunElevated and ShellOpen both turn a
 * parameter text into arguments through SplitParameters. UrlDecode collects escaped bytes and
 * hands each run to append_bytes. Each registry routine opens its own Registry object on Root and
 * keeps no state between calls.
 */
#include "client/qxutils_extras.h"

#include "platform/elevation.h"
#include "platform/folders.h"
#include "platform/main_thread.h"
#include "platform/processes.h"
#include "platform/prompts.h"
#include "platform/registry.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <charconv>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

namespace messages = platform::messages;

// Conversions between UTF-8 std::string and QString, used throughout so that Qt calls and the
// std::string interface see the same text.
QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string u8(const QString& s) { return s.toUtf8().toStdString(); }

// Only ASCII capitals in Text are folded, so Tail must already be lower case: "Tool.EXE" matches
// ".exe".
bool ends_with_no_case(const std::string& Text, std::string_view Tail) {
  if (Text.size() < Tail.size()) return false;
  for (std::size_t i = 0; i < Tail.size(); ++i) {
    char c = Text[Text.size() - Tail.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != Tail[i]) return false;
  }
  return true;
}

// Returns -1 for any non-hex character; UrlDecode treats that as a bad escape.
int hex_value(QChar C) {
  const char16_t u = C.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

// Decoded bytes of consecutive escapes: their characters when they are UTF-8, else one
// character per byte.
void append_bytes(QString& Out, std::string& Bytes) {
  if (Bytes.empty()) return;
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString decoded = utf8.decode(QByteArrayView(Bytes.data(), static_cast<qsizetype>(Bytes.size())));
  if (!utf8.hasError()) {
    Out += decoded;
  } else {
    // A lone "%E9" is not valid UTF-8, so it becomes the single character U+00E9.
    for (char b : Bytes) Out += QChar(static_cast<char16_t>(static_cast<unsigned char>(b)));
  }
  // Clearing lets the caller start the next run of escapes; without it the same bytes would be
  // appended again.
  Bytes.clear();
}

}  // namespace

// ---- Program messages and processes ------------------------------------------------------

std::string ProgramMessageName(const std::string& ExeName, const std::string& Suffix) {
  // An empty ExeName means this program's own file name; the folder part is cut at the last "/" or
  // "\".
  std::string name = ExeName.empty() ? platform::folders::program_file_name() : ExeName;
  const auto sep = name.find_last_of("/\\");
  if (sep != std::string::npos) name.erase(0, sep + 1);
  // Only the desktop's program extension goes: the suite's names hold dots of their own.
  if (name.size() > 4 && ends_with_no_case(name, ".exe")) name.resize(name.size() - 4);
  // "/opt/suite/Tool.EXE" with ".Close" gives "Tool.Close"; a name that is only ".exe" stays whole
  // because of the length test.
  return name + Suffix;
}

// The four Register routines differ only in suffix; callers below treat a result of 0 as failure.
unsigned RegisterShowMessage(const std::string& ExeName) {
  return messages::register_message(ProgramMessageName(ExeName, ".Show"));
}
unsigned RegisterSearchMessage(const std::string& ExeName) {
  return messages::register_message(ProgramMessageName(ExeName, ".Search"));
}
unsigned RegisterFolderMessage(const std::string& ExeName) {
  return messages::register_message(ProgramMessageName(ExeName, ".Folder"));
}
unsigned RegisterCloseMessage(const std::string& ExeName) {
  return messages::register_message(ProgramMessageName(ExeName, ".Close"));
}

// The digit check rejects signs, blanks and "+" before from_chars runs; a number above the int64
// range makes from_chars report an error, so it gives nullopt.
std::optional<std::int64_t> ParseFolderId(std::string_view Text) {
  if (Text.empty()) return std::nullopt;
  for (char c : Text)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), id);
  if (ec != std::errc() || end != Text.data() + Text.size()) return std::nullopt;
  return id;
}

bool BroadcastFolderMessage(const std::string& ExeName, const std::string& FolderId) {
  const auto id = ParseFolderId(FolderId);
  if (!id) return false;
  const unsigned message = RegisterFolderMessage(ExeName);
  // The id travels in wParam with lParam 0; false when the id is invalid, registration gave 0 or
  // the broadcast failed.
  return message != 0 && messages::broadcast(message, static_cast<messages::WParam>(*id), 0);
}

std::optional<std::int64_t> FolderIdFromMessage(messages::WParam WParam) {
  static_assert(sizeof(messages::WParam) >= sizeof(std::int64_t), "a folder id needs 64 bits");
  // Values above the int64 maximum would turn negative, so they are refused; a valid result is
  // always an id that ParseFolderId could have produced.
  if (WParam > static_cast<messages::WParam>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(WParam);
}

// Force skips the close message and ends the processes directly; an exception on either path
// becomes false.
bool CloseApplication(const std::string& ExeName, bool Force) {
  try {
    if (Force) return KillProcessByName(ExeName);
    const unsigned message = RegisterCloseMessage(ExeName);
    return message != 0 && messages::broadcast(message, 0, 0);
  } catch (...) {
    return false;
  }
}

bool KillProcessByName(const std::string& ExeName, std::chrono::milliseconds Grace) {
  try {
    // True only when at least one process was ended.
    return platform::processes::end_by_name(ExeName, Grace) > 0;
  } catch (...) {
    return false;
  }
}

// Splits by the usual command-line rules: blanks separate arguments outside quotes, and
// backslashes are literal unless a quote follows. Example: x "a b" c\"d gives three arguments: x,
// a b and c"d.
std::vector<std::string> SplitParameters(const std::string& Parameters) {
  std::vector<std::string> args;
  const std::size_t n = Parameters.size();
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (;;) {
    while (i < n && blank(Parameters[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(Parameters[i]))) {
      const char c = Parameters[i];
      if (c == '\\') {
        std::size_t slashes = 0;
        while (i < n && Parameters[i] == '\\') ++slashes, ++i;
        // 2n backslashes before a quote give n backslashes, and the quote is left to toggle
        // quoting; 2n+1 give n backslashes and a literal quote.
        if (i < n && Parameters[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (c == '"') {
        // Inside quotes, "" gives one literal quote and quoting stays on.
        if (quoted && i + 1 < n && Parameters[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += c;
        ++i;
      }
    }
    // Pushed even when empty, so a bare "" gives an empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

bool RunElevated(const std::string& FileName, const std::vector<std::string>& Parameters) {
  try {
    return platform::elevation::run_elevated(FileName, Parameters);
  } catch (...) {
    return false;
  }
}

bool RunElevated(const std::string& FileName, const std::string& Parameters) {
  return RunElevated(FileName, SplitParameters(Parameters));
}

bool ShellOpen(const std::string& FileName, const std::string& Parameters) {
  try {
    if (FileName.empty()) return false;
    // With parameters, FileName is started as a program with those arguments and no desktop
    // association is involved; a start result of 0 counts as failure.
    if (!Parameters.empty()) {
      std::vector<std::string> argv{FileName};
      for (auto& a : SplitParameters(Parameters)) argv.push_back(std::move(a));
      return platform::processes::start(argv) != 0;
    }
    QString local;
    // An absolute path is used as it stands. Other text is read as a URL: web and mail links go to
    // the desktop, file: URLs become local paths, and text without a scheme resolves against the
    // current folder. Any other scheme is refused.
    if (FileName[0] == '/') {
      local = q(FileName);
    } else {
      const QUrl url(q(FileName));
      const QString scheme = url.scheme().toLower();
      if (scheme == "http" || scheme == "https" || scheme == "mailto")
        return url.isValid() && QDesktopServices::openUrl(url);
      if (scheme == "file")
        local = url.toLocalFile();
      else if (scheme.isEmpty())
        local = QFileInfo(q(FileName)).absoluteFilePath();
      else
        return false;
    }
    // A local target must exist before the desktop is asked to open it.
    if (local.isEmpty() || !QFileInfo::exists(local)) return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(local));
  } catch (...) {
    return false;
  }
}

void DelayWithMessages(unsigned Milliseconds) {
  const auto wait = std::chrono::milliseconds(Milliseconds);
  // On the main thread of a Qt application, a nested event loop runs until the timer quits it, so
  // the window keeps repainting and handling input.
  if (QCoreApplication::instance() && platform::is_main_thread()) {
    QEventLoop loop;
    QTimer::singleShot(wait, &loop, &QEventLoop::quit);
    loop.exec();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is worked out again on every pass, so an early return from
    // process_thread_messages neither shortens nor stretches the wait; 0 ms returns at once.
    if (left.count() <= 0) return;
    messages::process_thread_messages(left);
  }
}

bool TextInList(const std::string& Text, const std::vector<std::string>& List) {
  // Only Text is lower-cased, with Unicode rules through QString; the list entries are compared as
  // they are, so they must already be lower case.
  const std::string lowered = u8(q(Text).toLower());
  for (const auto& item : List)
    if (item == lowered) return true;
  return false;
}

// ---- Files and paths ----------------------------------------------------------------------

bool IsFolderWritable(const std::string& Folder) {
  if (Folder.empty()) return false;
  const std::string folder = LongPath(Folder);
  // O_TMPFILE creates an unnamed file inside the folder that disappears on close, so the test
  // leaves nothing behind.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // Only these errors mean anonymous files are unsupported; any other error, such as EACCES,
  // answers the question with no.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  // The file system has no anonymous files: a named one that nobody else can have chosen.
  const std::string name =
      folder + "/" + QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
  // O_EXCL and O_NOFOLLOW keep the call from opening an existing file or following a link under
  // that name; the file is unlinked at once.
  fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::unlink(name.c_str());
  ::close(fd);
  return true;
}

std::int64_t GetFileSize64(const std::string& Path) {
  struct stat st {};
  // -1 for an empty path or a failed stat; stat follows links, so a link reports its target's
  // size.
  if (Path.empty() || ::stat(LongPath(Path).c_str(), &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_size);
}

bool IsDirectoryAttr(std::uint32_t Attributes) { return (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

std::uint32_t FileAttrMask(std::uint32_t Attributes) {
  constexpr std::uint32_t kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY |
                                 FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                 FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_PINNED |
                                 FILE_ATTRIBUTE_UNPINNED;
  // Only the listed attribute bits survive; all others are cleared.
  return Attributes & kept;
}

bool ConfirmShellDelete(const std::string& Folder, const std::string& ProgressTitle, bool Permanent) {
  const std::string text = (Permanent ? "Are you sure you want to permanently delete this folder?\n\n"
                                      : "Are you sure you want to move this folder to the trash?\n\n") +
                           Folder;
  const auto answer =
      platform::prompts()->message_box(ProgressTitle.empty() ? std::string("Delete Folder") : ProgressTitle, text,
                                       platform::MessageButtons::YesNo, platform::MessageIcon::Warning);
  // Any answer but Yes counts as a refusal.
  return answer == platform::MessageResult::Yes;
}

bool ShellDeleteFolder(const std::string& Folder, const std::string& ProgressTitle, bool ShowUI,
                       bool Permanent) {
  try {
    if (Folder.empty()) return false;
    // Normalizing first makes "/tmp/.." compare equal to "/", so the root is refused in every
    // spelling.
    const fs::path path = fs::path(Folder).lexically_normal();
    if (path == path.root_path()) return false;
    std::error_code ec;
    // symlink_status lets a dangling link count as present; an error gives a status that does not
    // exist, so the call returns false.
    if (!fs::exists(fs::symlink_status(path, ec))) return false;
    if (ShowUI && !ConfirmShellDelete(Folder, ProgressTitle, Permanent)) return false;
    if (Permanent) {
      // remove_all removes a link itself and not its target.
      fs::remove_all(path, ec);
      return !ec;
    }
    return QFile::moveToTrash(q(path.string()));
  } catch (...) {
    return false;
  }
}

// "+" becomes a blank. Consecutive %XX escapes are collected and decoded together, so "%C3%A9"
// yields one "é".
std::string UrlDecode(const std::string& Text) {
  const QString in = q(Text);
  QString out;
  std::string bytes;
  const qsizetype n = in.size();
  for (qsizetype i = 0; i < n;) {
    const QChar c = in[i];
    if (c == u'%') {
      // Fewer than two characters after "%": a U+FFFF marker, then the rest copied as is. "ab%4"
      // gives "ab", U+FFFF, "4".
      if (i + 2 >= n) {
        append_bytes(out, bytes);
        out += QChar(char16_t(0xFFFF));
        out += in.mid(i + 1);
        break;
      }
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      // A bad escape such as "%zz" yields U+FFFF, and its two characters are skipped along with
      // the "%".
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
      } else {
        append_bytes(out, bytes);
        out += QChar(char16_t(0xFFFF));
      }
      i += 3;
      continue;
    }
    append_bytes(out, bytes);
    out += c == u'+' ? QChar(u' ') : c;
    ++i;
  }
  append_bytes(out, bytes);
  return u8(out);
}

// ---- Dates ----------------------------------------------------------------------------------

TDateTime EncodeDateTimeSafe(int Year, int Month, int Day, int Hour, int Minute, int Second,
                             int MilliSecond) {
  // The date is checked first. Day 31 of month 4 gives 0, while hour 25 on a valid day gives that
  // day's midnight.
  TDateTime date = 0;
  if (!TryEncodeDateTime(Year, Month, Day, 0, 0, 0, 0, date)) return 0;
  TDateTime full = 0;
  if (!TryEncodeDateTime(Year, Month, Day, Hour, Minute, Second, MilliSecond, full)) return date;
  return full;
}

TDateTime FileTimeToLocalDateTime(const timespec& FileTime) {
  std::tm local{};
  // Nanoseconds outside 0..999999999 are refused; localtime_r applies the local zone, and
  // milliseconds are truncated.
  if (FileTime.tv_nsec < 0 || FileTime.tv_nsec >= 1000000000 || !localtime_r(&FileTime.tv_sec, &local))
    return 0;
  return EncodeDateTimeSafe(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                            local.tm_min, local.tm_sec, static_cast<int>(FileTime.tv_nsec / 1000000));
}

TDateTime FileTimeToLocalDateTime(std::int64_t FileTime) {
  // FileTime counts 100 ns ticks, 10,000,000 per second. 116444736000000000 gives 11644473600 s,
  // which the shift turns into tv_sec 0.
  if (FileTime < 0) return 0;
  constexpr std::int64_t ticks_per_second = 10000000;
  constexpr std::int64_t seconds_1601_to_1970 = 11644473600;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(FileTime / ticks_per_second - seconds_1601_to_1970);
  ts.tv_nsec = static_cast<long>(FileTime % ticks_per_second) * 100;
  return FileTimeToLocalDateTime(ts);
}

// ---- Registry ---------------------------------------------------------------------------

std::string ExcelVersion() {
  const std::string key = "Software\\Classes\\Excel.Application\\CurVer";
  // The per-user value wins; the machine-wide value is read only when it is empty.
  std::string value = RegReadString(platform::Registry::CurrentUser, key, "");
  if (value.empty()) value = RegReadString(platform::Registry::LocalMachine, key, "");
  const QString v = q(value);
  // The last two characters: a value ending in ".16" gives "16", and a shorter value comes back
  // whole.
  return u8(v.size() > 2 ? v.right(2) : v);
}

bool RegKeyExists(TRegRoot Root, const std::string& Key) {
  platform::Registry reg(Root);
  return reg.key_exists(Key);
}

bool RegValueExists(TRegRoot Root, const std::string& Key, const std::string& Name) {
  platform::Registry reg(Root);
  // False when the key cannot be opened read-only; the key is never created.
  return reg.open_key_read_only(Key) && reg.value_exists(Name);
}

unsigned RegWriteDWORD(TRegRoot Root, const std::string& Key, const std::string& Name,
                       std::uint32_t Value) {
  // Returns 0 on success, 87 when the key name is rejected and 5 for any other open failure or a
  // failed write.
  constexpr unsigned access_denied = 5, invalid_parameter = 87;
  platform::Registry reg(Root);
  if (!reg.open_key(Key, true))
    return reg.last_status() == platform::RegistryStatus::BadName ? invalid_parameter : access_denied;
  return reg.write_dword(Name, Value) ? 0 : access_denied;
}

std::uint32_t RegReadDWORD(TRegRoot Root, const std::string& Key, const std::string& Name) {
  platform::Registry reg(Root);
  if (!reg.open_key_read_only(Key)) return 0;
  // A missing key or value reads as 0, the same as a stored 0.
  return reg.read_dword(Name).value_or(0);
}
