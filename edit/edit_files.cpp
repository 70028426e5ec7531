/*
 * Decides which local files count as editable or uploadable, reads and sets their times, names
 * snapshot copies, maps cloud paths to local paths below a root folder and back, formats dates in
 * the system locale, and compares two files byte by byte. IsEditableFile joins the name rules of
 * IsUploadableName with a regular-file check, a non-empty extension and the extended-attribute
 * test of HasTemporaryAttribute. LocalPathForCloudPath and CloudPathForLocalPath work against the
 * same Root, but only the first expects a leading "/".
 */
#include "edit/edit_files.h"

#include "client/qxutils_extras.h"
#include "platform/file_use.h"

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QTime>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <array>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

// The extension as the suite takes it: from the last "." of the file name on.
std::string extension_of(const std::string& path) {
  const std::string name = file_name_of(path);
  // The text from the last dot on: "archive.tar.gz" gives ".gz", "README" gives an empty string,
  // and ".bashrc" gives ".bashrc" because its dot is at position 0.
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Keeps one cloud path component from being empty, from climbing with "." or "..", and from
// holding a separator or control character.
bool plain_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == '\\' || c == '/';
  });
}

TDateTime local_of(const struct statx_timestamp& t) {
  timespec ts{};
  ts.tv_sec = t.tv_sec;
  ts.tv_nsec = t.tv_nsec;
  return FileTimeToLocalDateTime(ts);
}

}  // namespace

bool IsUploadableName(const std::string& Name) {
  if (Name.empty()) return false;
  // Compared in lower case, so "Thumbs.DB" is rejected too, as are "~$report.docx", ".~lock.x#"
  // (by its ".~" start) and "notes.txt~".
  const std::string n = lower(Name);
  if (n == "thumbs.db" || n == ".ds_store") return false;
  if (n.front() == '~' || n.rfind(".~", 0) == 0 || n.back() == '~') return false;
  for (const char* suffix : {".tmp", ".crdownload", ".opdownload", ".dropbox", ".dropbox.attr", ".laccdb"})
    if (ends_with(n, suffix)) return false;
  return true;
}

bool HasTemporaryAttribute(const std::string& FileName) {
  std::array<char, 32> value{};
  // Reads at most 31 bytes, so the zeroed array keeps a terminating zero for strtoul. The text is
  // read as a decimal number and bit 0x100 is tested: "256" gives true, "255" gives false.
  const ssize_t n = ::getxattr(FileName.c_str(), "user.velmo.attributes", value.data(), value.size() - 1);
  if (n <= 0) return false;
  const unsigned long attributes = std::strtoul(value.data(), nullptr, 10);
  return (attributes & 0x100) != 0;
}

bool IsFileLocked(const std::string& FileName) {
  const fs::path path(FileName);
  const std::string name = path.filename().string();
  const fs::path folder = path.parent_path();
  std::error_code ec;
  // For "report.docx" these are ".~lock.report.docx#", "~$report.docx" and, with the first two
  // characters of the name dropped, "~$port.docx"; each is looked for in the file's own folder.
  std::vector<std::string> lockNames{".~lock." + name + "#", "~$" + name};
  if (name.size() > 2) lockNames.push_back("~$" + name.substr(2));
  for (const auto& lockName : lockNames)
    if (fs::exists(folder / lockName, ec)) return true;
  // With no lock file present, it falls back to whether some process holds the file open for
  // writing.
  return platform::files::open_for_writing_by_proc(FileName) == platform::files::WriterState::writing;
}

bool IsEditableFile(const std::string& FileName) {
  std::error_code ec;
  if (!fs::is_regular_file(FileName, ec)) return false;
  return IsUploadableName(file_name_of(FileName)) && !extension_of(FileName).empty() &&
         !HasTemporaryAttribute(FileName);
}

std::optional<TEditFileTimes> ReadFileTimes(const std::string& FileName) {
  struct statx st {};
  if (::statx(AT_FDCWD, FileName.c_str(), 0, STATX_MTIME | STATX_BTIME, &st) != 0) return std::nullopt;
  TEditFileTimes t;
  t.LastWrite = local_of(st.stx_mtime);
  // Nanoseconds since the epoch: tv_sec 1 and tv_nsec 5 give 1000000005.
  t.LastWriteNs = static_cast<long long>(st.stx_mtime.tv_sec) * 1000000000LL + st.stx_mtime.tv_nsec;
  // Some filesystems return no birth time; stx_mask tells whether one came back, and Creation
  // stays unset when it did not.
  t.HasCreation = (st.stx_mask & STATX_BTIME) != 0;
  if (t.HasCreation) {
    t.Creation = local_of(st.stx_btime);
    t.CreationNs = static_cast<long long>(st.stx_btime.tv_sec) * 1000000000LL + st.stx_btime.tv_nsec;
  }
  return t;
}

std::optional<TEditedFileState> ReadEditedFileState(const std::string& FileName) {
  return platform::files::content_stamp(FileName);
}

std::optional<long long> LastWriteUnixSeconds(const std::string& FileName) {
  struct stat st {};
  if (::stat(FileName.c_str(), &st) != 0) return std::nullopt;
  return static_cast<long long>(st.st_mtim.tv_sec);
}

bool SetLastWriteUnixSeconds(const std::string& FileName, long long UnixSeconds) {
  // Access and modification times are both set to the whole second, with nanoseconds zero.
  timespec times[2]{};
  times[0].tv_sec = static_cast<time_t>(UnixSeconds);
  times[1].tv_sec = static_cast<time_t>(UnixSeconds);
  return ::utimensat(AT_FDCWD, FileName.c_str(), times, 0) == 0;
}

std::string SnapshotFileName(const std::string& LocalFile, TDateTime Now) {
  const std::string ext = extension_of(LocalFile);
  TDateTimeParts p;
  DecodeDateTime(Now, p);
  char stamp[16];
  // Twelve digits yyMMddhhmmss plus the terminating zero fit the 16 bytes; "/w/report.docx"
  // becomes "/w/report_<stamp>.docx", and "notes" becomes "notes_<stamp>".
  std::snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d%02d%02d", p.year % 100, p.month, p.day,
                p.hour, p.minute, p.second);
  return LocalFile.substr(0, LocalFile.size() - ext.size()) + "_" + stamp + ext;
}

std::optional<std::string> LocalPathForCloudPath(const std::string& Root, const std::string& CloudPath) {
  std::string path = Root;
  bool any = false;
  size_t start = 0;
  // "<=" also visits the empty name after a trailing "/", so "/a/b/" and "/a//b" are both refused
  // by plain_name.
  while (start <= CloudPath.size()) {
    const size_t end = CloudPath.find('/', start);
    const std::string name = CloudPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The full path begins with "/"; only that leading separator may give an empty name.
    if (!(name.empty() && start == 0)) {
      if (!plain_name(name)) return std::nullopt;
      path += "/" + name;
      any = true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!any) return std::nullopt;
  const fs::path normal = fs::path(path).lexically_normal();
  const fs::path relative = normal.lexically_relative(fs::path(Root).lexically_normal());
  // The path must lie strictly below Root; Root itself and anything outside it give nullopt.
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return normal.string();
}

std::string CloudPathForLocalPath(const std::string& Root, const std::string& LocalFile) {
  const std::string prefix = Root + "/";
  // Root "/w" with "/w/a/b" gives "a/b", with no leading "/"; "/w/" itself and paths outside the
  // root give an empty string.
  if (LocalFile.size() <= prefix.size() || LocalFile.compare(0, prefix.size(), prefix) != 0) return {};
  return LocalFile.substr(prefix.size());
}

std::string FormatUserDateTime(TDateTime Value) {
  TDateTimeParts p;
  if (!DecodeDateTime(Value, p)) return {};
  const QLocale locale = QLocale::system();
  std::string text = locale.toString(QDate(p.year, p.month, p.day), QLocale::ShortFormat).toStdString();
  // Midnight exactly shows the date alone.
  if (p.hour || p.minute || p.second || p.ms)
    text += " " + locale.toString(QTime(p.hour, p.minute, p.second), QLocale::LongFormat).toStdString();
  return text;
}

bool SameFileContent(const std::string& A, const std::string& B) {
  std::ifstream a(A, std::ios::binary), b(B, std::ios::binary);
  if (!a || !b) return false;
  std::vector<char> x(65536), y(65536);
  while (true) {
    a.read(x.data(), static_cast<std::streamsize>(x.size()));
    b.read(y.data(), static_cast<std::streamsize>(y.size()));
    const std::streamsize n = a.gcount();
    // Files of different length differ in some block's gcount, so they compare unequal.
    if (n != b.gcount() || std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) return false;
    // A short last block fails both streams; true comes only when both reached end of file
    // together, never after a read error.
    if (n == 0 || (!a && !b)) return a.eof() && b.eof();
  }
}
