/*
 * Free helpers the client uses. They cover base64, form URL encoding and MD5 texts, and file, icon
 * and type lookups through Qt and the platform layer. They also find the default program for an
 * extension through XDG mimeapps.list files and desktop entries. Sizes and server date texts are
 * shown in the user's locale, and there are registry reads and writes, UTF-16 copy-data messages
 * that carry file names between windows, and a natural order for names. Server date texts flow
 * from ParseServerDateTime through UtcToLocal into the locale formats in format_server_date.
 */
#include "client/qxutils.h"

#include "client/ascii_text.h"
#include "platform/executable_path.h"
#include "platform/foreground_window.h"

#include "platform/folders.h"
#include "platform/messages.h"
#include "platform/registry.h"

#include <QDate>
#include <QFileInfo>
#include <QLocale>
#include <QMimeDatabase>
#include <QString>
#include <QTime>

#include <openssl/evp.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Encoded output breaks with CR LF after every 76 characters; the decoder drops CR and LF wherever
// they appear.
constexpr std::size_t kBase64LineLength = 76;

// '=' and any character outside the alphabet give -1, so padding in the middle of the text makes
// decoding fail.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// q and u8 convert between UTF-8 std::string and QString. The explicit size keeps embedded NUL
// bytes.
QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string u8(const QString& s) { return s.toUtf8().toStdString(); }

// A whole decimal number, blanks around it allowed; false for anything else.
bool parse_int64(const std::string& text, std::int64_t& value) {
  // A single leading '+' is dropped because from_chars accepts only '-'. "12kB" fails because the
  // whole trimmed text must be consumed.
  std::string t = ascii::trim_blanks(text);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  if (t.empty()) return false;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  return ec == std::errc() && end == t.data() + t.size();
}

// Two to four ASCII digits at a fixed place of a date text; 0 for anything else.
int digits_at(const std::string& s, std::size_t pos, std::size_t len) {
  // Too short a text or any non-digit gives 0, so a malformed field reads as 0 rather than as an
  // error.
  if (pos + len > s.size()) return 0;
  int v = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Puts a comma before each digit whose remaining count is a multiple of three. 1234567 has 7
// digits, so commas go before indexes 1 and 4, giving "1,234,567". The comma is used whatever the
// locale.
std::string with_digit_groups(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The first separator in a locale's date or time format (the character between fields).
QString format_separator(const QString& format) {
  // Quoted literal text is skipped, so "dd/MM/yyyy" gives "/". A format made only of letters gives
  // an empty separator.
  bool quoted = false;
  for (QChar c : format) {
    if (c == u'\'') { quoted = !quoted; continue; }
    if (!quoted && !c.isLetter()) return QString(c);
  }
  return {};
}

// A long time format without its time-zone field: the suite's long time shows seconds,
// not the zone.
QString without_time_zone(const QString& format) {
  // Drops every unquoted 't' and keeps quote marks and quoted text. simplified() then collapses
  // the blank left behind, so "h:mm:ss AP t" becomes "h:mm:ss AP".
  QString out;
  bool quoted = false;
  for (QChar c : format) {
    if (c == u'\'') quoted = !quoted;
    if (!quoted && c == u't') continue;
    out += c;
  }
  return out.simplified();
}

std::string format_server_date(const std::string& text, bool long_time) {
  const std::string t = ascii::trim_blanks(text);
  // An all-zero server stamp means no date at all and shows as empty text.
  if (t.empty() || t == "0000-00-00 00:00:00") return {};
  const TDateTime utc = ParseServerDateTime(t);
  // Text that is no date would otherwise show as 30 December 1899.
  if (utc == 0) return {};
  const TDateTime local = UtcToLocal(utc);
  TDateTimeParts p;
  if (!DecodeDateTime(local, p)) return {};
  const QLocale loc;
  const QString date = loc.toString(QDate(p.year, p.month, p.day), QLocale::ShortFormat);
  const QString time_format = long_time ? without_time_zone(loc.timeFormat(QLocale::LongFormat))
                                        : loc.timeFormat(QLocale::ShortFormat);
  const QString time = loc.toString(QTime(p.hour, p.minute, p.second), time_format);
  // When the locale gives no text for either part, the local value is shown in the server's own
  // yyyy-mm-dd hh:nn:ss form instead of nothing.
  if (date.isEmpty() || time.isEmpty()) return DateTimeToServerText(local);
  return u8(date + u' ' + time);
}

// ---- default application lookup (XDG mime applications) ----

std::vector<std::string> env_dirs(const char* name, const char* fallback) {
  // An unset or empty variable uses the fallback list. Entries are split at ':' and lose trailing
  // slashes (a lone "/" is kept); relative and empty entries are dropped. So
  // "a:/usr/share/::/opt/" gives "/usr/share" and "/opt".
  const char* v = std::getenv(name);
  std::string list = v && *v ? v : fallback;
  std::vector<std::string> dirs;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string d = list.substr(start, end - start);
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (!d.empty() && d[0] == '/') dirs.push_back(d);
    start = end + 1;
  }
  return dirs;
}

std::vector<std::string> application_dirs() {
  // The user's own applications folder comes first, so its desktop files win over system ones with
  // the same id.
  std::vector<std::string> dirs{platform::folders::local_app_data() + "/applications"};
  for (const auto& d : env_dirs("XDG_DATA_DIRS", "/usr/local/share:/usr/share"))
    dirs.push_back(d + "/applications");
  return dirs;
}

// The value of Key in [Section] of a desktop-entry style file; empty when absent.
std::string ini_value(const std::string& file, const std::string& section, const std::string& key) {
  // Reads the whole file line by line; a file that cannot be opened reads as no lines. Section and
  // key names match exactly, case included, and '#' lines are skipped. The first matching key
  // returns, so an empty value and an absent key both give empty text.
  std::ifstream in(file);
  std::string line, current;
  while (std::getline(in, line)) {
    line = ascii::trim_blanks(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
      continue;
    }
    const auto eq = line.find('=');
    if (current == section && eq != std::string::npos && ascii::trim_blanks(line.substr(0, eq)) == key)
      return ascii::trim_blanks(line.substr(eq + 1));
  }
  return {};
}

std::string find_desktop_file(const std::string& id) {
  // An id holding '/' is refused, so the path is always a plain name inside one of the application
  // folders. The first readable match in folder order wins.
  if (id.empty() || id.find('/') != std::string::npos) return {};
  for (const auto& dir : application_dirs()) {
    const std::string path = dir + "/" + id;
    if (::access(path.c_str(), R_OK) == 0) return path;
  }
  return {};
}

// First listed desktop file of a ";"-separated list that exists.
std::string first_existing(const std::string& list) {
  std::size_t start = 0;
  // Empty entries, such as the one after a trailing ';', find nothing and are passed over.
  while (start < list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (auto file = find_desktop_file(ascii::trim_blanks(list.substr(start, end - start))); !file.empty())
      return file;
    start = end + 1;
  }
  return {};
}

std::string default_desktop_file(const QStringList& mime_names) {
  // Each mimeapps.list is tried in turn: the user's config first, then XDG_CONFIG_DIRS, then the
  // application folders. Within one list, every MIME name is tried in the given order before the
  // next list. Only when none of these yields an existing desktop file are the mimeinfo.cache
  // files consulted, in application-folder order.
  std::vector<std::string> lists{platform::folders::config_home() + "/mimeapps.list"};
  for (const auto& d : env_dirs("XDG_CONFIG_DIRS", "/etc/xdg")) lists.push_back(d + "/mimeapps.list");
  for (const auto& d : application_dirs()) lists.push_back(d + "/mimeapps.list");
  for (const auto& list : lists)
    for (const auto& name : mime_names)
      if (auto f = first_existing(ini_value(list, "Default Applications", u8(name))); !f.empty())
        return f;
  for (const auto& dir : application_dirs())
    for (const auto& name : mime_names)
      if (auto f = first_existing(ini_value(dir + "/mimeinfo.cache", "MIME Cache", u8(name)));
          !f.empty())
        return f;
  return {};
}

// The program of an Exec line: its first argument after the desktop-entry escapes.
std::string exec_program(const std::string& exec) {
  // Two passes. Exec '"/opt/my app/run" --new %U' gives "/opt/my app/run". Exec 'run\s--x %f'
  // first becomes "run --x %f" and then gives "run".
  std::string value;  // string-level escapes first (\s, \t, \n, \r, \\)
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] == '\\' && i + 1 < exec.size()) {
      const char n = exec[++i];
      if (n == 's') value += ' ';
      else if (n == 't') value += '\t';
      else if (n == 'n') value += '\n';
      else if (n == 'r') value += '\r';
      else if (n == '\\') value += '\\';
      else value += std::string{'\\', n};  // left for the quoting rules below
    } else {
      value += exec[i];
    }
  }
  std::string program;
  // Inside quotes a backslash makes the next character literal. A missing closing quote gives
  // empty text.
  if (!value.empty() && value[0] == '"') {
    for (std::size_t i = 1; i < value.size(); ++i) {
      if (value[i] == '"') return program;
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      program += value[i];
    }
    return {};  // unterminated quote
  }
  // An unquoted program ends at the first space or tab; with no blank, the whole value is the
  // program.
  return value.substr(0, value.find_first_of(" \t"));
}

}  // namespace

// ---- Text conversions ------------------------------------------------------------------

std::string Base64EncodeBytes(const void* Data, std::size_t Size) {
  const auto* p = static_cast<const unsigned char*>(Data);
  std::string out;
  // Every started group of three bytes gives four characters, so 4 bytes give (4+2)/3*4 = 8. The
  // reserve adds two bytes for each full line's break.
  const std::size_t chars = (Size + 2) / 3 * 4;
  out.reserve(chars + chars / kBase64LineLength * 2);
  std::size_t line = 0;
  // The break goes in before the 77th character of a line, so the output never ends with a break.
  auto put = [&](char c) {
    if (line == kBase64LineLength) {
      out += "\r\n";
      line = 0;
    }
    out += c;
    ++line;
  };
  for (std::size_t i = 0; i < Size; i += 3) {
    // Bytes past the end count as 0 and show as '='. One input byte gives two characters followed
    // by "==".
    const std::uint32_t n = (std::uint32_t{p[i]} << 16) |
                            (i + 1 < Size ? std::uint32_t{p[i + 1]} << 8 : 0) |
                            (i + 2 < Size ? std::uint32_t{p[i + 2]} : 0);
    put(kBase64Alphabet[(n >> 18) & 63]);
    put(kBase64Alphabet[(n >> 12) & 63]);
    put(i + 1 < Size ? kBase64Alphabet[(n >> 6) & 63] : '=');
    put(i + 2 < Size ? kBase64Alphabet[n & 63] : '=');
  }
  return out;
}

std::string Base64EncodeBytes(const std::vector<std::uint8_t>& Bytes) {
  return Base64EncodeBytes(Bytes.data(), Bytes.size());
}

bool Base64DecodeBytes(std::string_view Base64, std::vector<std::uint8_t>& Bytes) {
  Bytes.clear();
  std::string body;
  body.reserve(Base64.size());
  for (char c : Base64)
    if (c != '\r' && c != '\n') body += c;
  std::size_t pads = 0;
  // At most three '=' are stripped, so more than two can be reported as invalid. A fourth stays in
  // the body and fails in base64_value.
  while (!body.empty() && body.back() == '=' && pads < 3) {
    body.pop_back();
    ++pads;
  }
  // Padding fills the last group to 4 characters; a lone character in a group is never
  // valid base64.
  if (pads > 2 || (pads > 0 && (body.size() + pads) % 4 != 0) || body.size() % 4 == 1)
    return false;
  // Unpadded input is accepted: 2 characters hold 12 bits and give 1 byte, 3 hold 18 bits and give
  // 2 bytes. Leftover bits under 8 are dropped.
  std::vector<std::uint8_t> out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const int v = base64_value(c);
    if (v < 0) return false;
    // Only the bits not yet emitted matter, and the mask keeps the accumulator within 24 bits
    // however long the input is.
    acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  Bytes = std::move(out);
  return true;
}

std::string Base64EncodeText(const std::string& Text) {
  return Base64EncodeBytes(Text.data(), Text.size());
}

std::string Base64DecodeText(std::string_view Base64) {
  std::vector<std::uint8_t> bytes;
  // Invalid base64 gives empty text. QString::fromUtf8 replaces invalid UTF-8 sequences, so the
  // result is valid UTF-8.
  if (!Base64DecodeBytes(Base64, bytes)) return {};
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<qsizetype>(bytes.size()));
  return u8(text);
}

// Letters, digits and the characters !'()*-._~ pass unencoded; everything else gets encoded by
// UrlEncodeForm.
bool IsUrlSafeChar(unsigned char Byte) {
  if ((Byte >= 'A' && Byte <= 'Z') || (Byte >= 'a' && Byte <= 'z') || (Byte >= '0' && Byte <= '9'))
    return true;
  switch (Byte) {
    case '!': case '\'': case '(': case ')': case '*': case '-': case '.': case '_': case '~':
      return true;
    default:
      return false;
  }
}

// Encodes UTF-8 bytes one by one. A space becomes '+', and any other byte outside the safe set
// becomes %XX in upper-case hex. So "a b&" gives "a+b%26", and a two-byte UTF-8 character gives
// two %XX groups.
std::string UrlEncodeForm(std::string_view Text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Text.size() * 3);
  for (char ch : Text) {
    const auto b = static_cast<unsigned char>(ch);
    if (IsUrlSafeChar(b)) {
      out += ch;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

std::string MD5Hex(std::string_view Bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A failed digest gives empty text; otherwise MD5's 16 bytes become 32 lower-case hex digits.
  if (EVP_Digest(Bytes.data(), Bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) return {};
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string NewUniqueId() {
  // Fifteen significant digits as the suite writes a date-time value; to_chars ignores the
  // process locale, so the decimal point is always ".".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, Now(), std::chars_format::general, 15);
  // If formatting fails, the id hashes "0". Otherwise it hashes the digits of Now() with the point
  // removed, giving 32 hex digits.
  std::string text = ec == std::errc() ? std::string(buf, end) : std::string("0");
  std::erase(text, '.');
  return MD5Hex(text);
}

std::string WindowsUserName() {
  // Looks up the effective user's account name. The 16384-byte buffer holds the passwd strings; a
  // failed lookup, a missing entry or an empty name gives "Unknown".
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_name && *found->pw_name)
    return found->pw_name;
  return "Unknown";
}

// ---- Paths and shell -------------------------------------------------------------------

std::string LongPath(const std::string& Path) { return Path; }

std::string LocalAppDataFolder() { return platform::folders::local_app_data(); }

std::string DocumentsFolder() { return platform::folders::documents(); }

std::string TempFolder() { return platform::folders::temp_dir() + "/"; }

QIcon ShellIcon(const std::string& Path, bool Large, bool IsFolder) {
  (void)Large;  // theme icons scale; the caller draws at 16 or 32 px
  // Folders get the theme's folder icon. Files are typed by extension only, without reading them,
  // and fall back to the type's generic icon. The result can be a null icon when the theme has
  // neither.
  if (IsFolder) return QIcon::fromTheme(QStringLiteral("folder"));
  const QMimeType mime = QMimeDatabase().mimeTypeForFile(q(Path), QMimeDatabase::MatchExtension);
  QIcon icon = QIcon::fromTheme(mime.iconName());
  if (icon.isNull()) icon = QIcon::fromTheme(mime.genericIconName());
  return icon;
}

std::string FileTypeName(const std::string& Path) {
  // The MIME description is used unless the type is unknown, meaning the default type. Otherwise
  // the suffix is upper-cased: an unknown "notes.xyz" gives "XYZ File", and no suffix gives
  // "File".
  const QMimeType mime = QMimeDatabase().mimeTypeForFile(q(Path), QMimeDatabase::MatchExtension);
  if (mime.isValid() && !mime.isDefault()) {
    std::string name = ascii::trim_blanks(u8(mime.comment()));
    if (!name.empty()) return name;
  }
  const QString suffix = QFileInfo(q(Path)).suffix();
  return suffix.isEmpty() ? std::string("File") : u8(suffix.toUpper()) + " File";
}

std::int64_t FileSizeAndTime(const std::string& Path, std::string& LastWrite,
                             std::optional<platform::files::ContentStamp>* Stamp) {
  // Outputs are cleared first, so a failed stat leaves LastWrite empty and Stamp unset. The return
  // is -1 for no such path, 0 for a directory, and otherwise the size in bytes.
  LastWrite.clear();
  if (Stamp) Stamp->reset();
  struct stat st {};
  if (Path.empty() || ::stat(LongPath(Path).c_str(), &st) != 0) return -1;
  if (Stamp) *Stamp = platform::files::content_stamp_of(st);
  std::tm utc{};
  // The modification time is written in UTC as yyyy-mm-dd hh:nn:ss, the form ParseServerDateTime
  // reads.
  if (gmtime_r(&st.st_mtim.tv_sec, &utc)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    LastWrite = buf;
  }
  return S_ISDIR(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_size);
}

std::string AssociatedApp(const std::string& Extension) {
  // ".pdf" and "pdf" are treated alike. An extension holding '/' or empty after the dot gives
  // empty text. The made-up name "file.<ext>" lets the MIME database match on the extension alone.
  std::string ext = ascii::trim_blanks(Extension);
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  if (ext.empty() || ext.find('/') != std::string::npos) return {};
  const QMimeType mime =
      QMimeDatabase().mimeTypeForFile(q("file." + ext), QMimeDatabase::MatchExtension);
  if (!mime.isValid() || mime.isDefault()) return {};
  // The main MIME name is tried before its aliases.
  QStringList names{mime.name()};
  names += mime.aliases();
  const std::string desktop = default_desktop_file(names);
  if (desktop.empty()) return {};
  // Only the program of the Exec line is returned, without arguments or field codes.
  return exec_program(ini_value(desktop, "Desktop Entry", "Exec"));
}

std::string ForegroundProcessPath() {
  const pid_t pid = platform::foreground_process_id();
  return pid > 0 ? platform::executable_path(pid) : std::string();
}

bool FileVersion(int& Major, int& Minor, int& Release, int& Build) {
  int parts[4] = {0, 0, 0, 0};
  // Reads up to four dot-separated numbers; parsing stops at the first part that is no number, and
  // missing parts stay 0. So "3.2" gives 3, 2, 0, 0. The result is true whenever the version text
  // is not empty, even when no number was read.
  const std::string version = VELMO_VERSION;
  const char* p = version.data();
  const char* end = p + version.size();
  for (int i = 0; i < 4 && p < end; ++i) {
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc()) break;
    p = next < end && *next == '.' ? next + 1 : end;
  }
  Major = parts[0];
  Minor = parts[1];
  Release = parts[2];
  Build = parts[3];
  return !version.empty();
}

unsigned SetPrivilege(const std::string& Name, bool Enable) {
  (void)Name;
  (void)Enable;
  // Changes nothing and always reports 0, whatever Name and Enable are.
  return 0;
}

bool CheckWindows8() { return true; }

// ---- Size and date texts ---------------------------------------------------------------

std::string FormatKBSize(std::int64_t Bytes) {
  // Negative sizes count as 0, and any started kilobyte counts as a whole one. 1 byte gives "1
  // KB", 1025 bytes give "2 KB", and 0 gives "0 KB".
  const std::uint64_t b = Bytes < 0 ? 0 : static_cast<std::uint64_t>(Bytes);
  return with_digit_groups(b / 1024 + (b % 1024 != 0 ? 1 : 0)) + " KB";
}

std::string FormatKBSizeText(const std::string& Text) {
  std::int64_t n = 0;
  // Text that is no whole decimal number shows as "0 KB".
  return FormatKBSize(parse_int64(Text, n) ? n : 0);
}

std::string FormatByteSize(std::int64_t Bytes) {
  const std::uint64_t b = Bytes < 0 ? 0 : static_cast<std::uint64_t>(Bytes);
  // Below 1000 bytes the exact count is shown. Above that, the unit grows by 1024 while the value
  // would reach 1000 of it. So 1000 bytes give "0.97 KB" (1000*100/1024 = 97 hundredths) rather
  // than "1000 bytes".
  if (b < 1000) return std::to_string(b) + " bytes";
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  int k = 0;
  std::uint64_t unit = 1024;
  // k stops at 5 (EB); the largest 64-bit value is only about 15 EB, so the loop never needs a
  // larger unit.
  while (k < 5 && b / unit >= 1000) {
    unit *= 1024;
    ++k;
  }
  // Truncate, never round up: 1340 bytes are "1.30 KB", not "1.31 KB".
  const std::uint64_t whole = b / unit;
  // With EB as the unit, rest can be near 2^60, so rest*100 is done in 128 bits to keep it from
  // overflowing.
  const unsigned __int128 rest = b % unit;
  char buf[64];
  // Three significant digits: two decimals below 10, one below 100, and none from 100 on.
  if (whole < 10) {
    const auto hundredths = static_cast<unsigned>(rest * 100 / unit);
    std::snprintf(buf, sizeof buf, "%u.%02u", static_cast<unsigned>(whole), hundredths);
  } else if (whole < 100) {
    const auto tenths = static_cast<unsigned>(rest * 10 / unit);
    std::snprintf(buf, sizeof buf, "%u.%u", static_cast<unsigned>(whole), tenths);
  } else {
    std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(whole));
  }
  return std::string(buf) + " " + units[k];
}

std::string FormatByteSizeText(const std::string& Text) {
  std::int64_t n = 0;
  return FormatByteSize(parse_int64(Text, n) ? n : 0);
}

std::int64_t RoundUp(double Value) {
  // Rounds toward positive infinity: 2.1 gives 3 and -2.5 gives -2. NaN and infinities give 0.
  if (!std::isfinite(Value)) return 0;
  const double whole = std::trunc(Value);
  return static_cast<std::int64_t>(whole) + (Value - whole > 0 ? 1 : 0);
}

std::string StripDateSeparators(const std::string& Text) {
  const QLocale loc;
  // Removes '-', ' ', ':', 'T', 'Z' and the locale's short date and time separators. Both ISO
  // texts and locale-formatted ones thus reduce to digits: yyyy-mm-ddThh:nn:ssZ becomes
  // yyyymmddhhnnss.
  const std::string date_sep = u8(format_separator(loc.dateFormat(QLocale::ShortFormat)));
  const std::string time_sep = u8(format_separator(loc.timeFormat(QLocale::ShortFormat)));
  std::string out;
  for (std::size_t i = 0; i < Text.size();) {
    const char c = Text[i];
    if (c == '-' || c == ' ' || c == ':' || c == 'T' || c == 'Z') {
      ++i;
    } else if (!date_sep.empty() && Text.compare(i, date_sep.size(), date_sep) == 0) {
      i += date_sep.size();
    } else if (!time_sep.empty() && Text.compare(i, time_sep.size(), time_sep) == 0) {
      i += time_sep.size();
    } else {
      out += c;
      ++i;
    }
  }
  return ascii::trim_blanks(out);
}

TDateTime ParseServerDateTime(const std::string& Text) {
  const std::string s = StripDateSeparators(Text);
  const std::size_t n = s.size();
  // Fields are read at fixed places of yyyymmddhhnnss. A text too short for a field, or a field
  // holding a non-digit, leaves that field 0. Any set of fields TryEncodeDateTime refuses gives 0.
  const int year = n >= 4 ? digits_at(s, 0, 4) : 0;
  const int month = n > 5 ? digits_at(s, 4, 2) : 0;
  const int day = n > 7 ? digits_at(s, 6, 2) : 0;
  const int hour = n > 9 ? digits_at(s, 8, 2) : 0;
  const int minute = n > 11 ? digits_at(s, 10, 2) : 0;
  const int second = n > 13 ? digits_at(s, 12, 2) : 0;
  TDateTime value = 0;
  if (!TryEncodeDateTime(year, month, day, hour, minute, second, 0, value)) return 0;
  return value;
}

TDateTime UtcToLocal(TDateTime Value) {
  TDateTimeParts p;
  // An undecodable value comes back unchanged, as it does when any later step fails. Milliseconds
  // are carried over because the calendar conversion works in whole seconds.
  if (!DecodeDateTime(Value, p)) return Value;
  std::tm utc{};
  utc.tm_year = p.year - 1900;
  utc.tm_mon = p.month - 1;
  utc.tm_mday = p.day;
  utc.tm_hour = p.hour;
  utc.tm_min = p.minute;
  utc.tm_sec = p.second;
  // timegm reads the fields as UTC, and localtime_r then applies the local zone for that instant,
  // daylight saving included.
  const std::time_t t = timegm(&utc);
  std::tm local{};
  if (!localtime_r(&t, &local)) return Value;
  TDateTime result = 0;
  if (!TryEncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                         local.tm_min, local.tm_sec, p.ms, result))
    return Value;
  return result;
}

std::string DateTimeToServerText(TDateTime Value) {
  TDateTimeParts p;
  // An undecodable value gives empty text. Otherwise the text carries no zone and no milliseconds.
  if (!DecodeDateTime(Value, p)) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return buf;
}

std::string FormatServerDateTime(const std::string& Text) { return format_server_date(Text, false); }

std::string FormatServerDateTimeLong(const std::string& Text) {
  return format_server_date(Text, true);
}

std::int64_t SecondsBetween(TDateTime A, TDateTime B) {
  // The absolute difference, rounded to the nearest second. A non-finite difference or one beyond
  // 4e6 days gives 0; the bound keeps days*86400 well within the range llround can return.
  const double days = std::fabs(DateTimeToLinearDays(A) - DateTimeToLinearDays(B));
  if (!std::isfinite(days) || days > 4e6) return 0;
  return std::llround(days * 86400.0);
}

// ---- Registry --------------------------------------------------------------------------

std::string RegReadString(TRegRoot Root, const std::string& Key, const std::string& Name) {
  // A missing key or value reads as empty text.
  platform::Registry reg(Root);
  if (!reg.open_key_read_only(Key)) return {};
  return reg.read_string(Name).value_or(std::string());
}

int RegReadInteger(TRegRoot Root, const std::string& Key, const std::string& Name, int Default) {
  platform::Registry reg(Root);
  // A key that cannot be opened, or a value read_dword does not return, gives Default.
  if (!reg.open_key_read_only(Key)) return Default;
  const auto value = reg.read_dword(Name);
  return value ? static_cast<int>(*value) : Default;
}

bool RegWriteString(TRegRoot Root, const std::string& Key, const std::string& Name,
                    const std::string& Value) {
  platform::Registry reg(Root);
  // There are two failure paths: a key that cannot be opened returns false, and a failed write
  // throws ERegistryException with the registry's error text.
  if (!reg.open_key(Key, true)) return false;
  if (!reg.write_string(Name, Value))
    throw ERegistryException("Failed to set data for '" + Name + "': " + reg.last_error());
  return true;
}

void RegWriteInteger(TRegRoot Root, const std::string& Key, const std::string& Name, int Value) {
  platform::Registry reg(Root);
  // Any failure is ignored. The int is stored as its 32-bit unsigned pattern, so -1 is written as
  // 0xFFFFFFFF.
  if (reg.open_key(Key, true)) reg.write_dword(Name, static_cast<std::uint32_t>(Value));
}

bool RegRemoveValue(TRegRoot Root, const std::string& Key, const std::string& Name) {
  platform::Registry reg(Root);
  // False when the key cannot be opened or the value cannot be deleted.
  return reg.open_key(Key, false) && reg.delete_value(Name);
}

// ---- Program messages ------------------------------------------------------------------

namespace {

// UTF-16 little-endian bytes, low byte of each code unit first. A character outside the basic
// plane becomes two surrogate units, four bytes.
std::string utf16_bytes(const std::string& Text) {
  const QString s = q(Text);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(s.size()) * 2);
  for (QChar c : s) {
    bytes += static_cast<char>(c.unicode() & 0xFF);
    bytes += static_cast<char>(c.unicode() >> 8);
  }
  return bytes;
}

}  // namespace

void SendCopyData(const std::string& Text, std::uintptr_t Code, platform::messages::WindowHandle Target,
                  platform::messages::WindowHandle Sender, std::chrono::milliseconds Timeout) {
  // A zero Target sends nothing. The sender's handle travels as the message's WParam and the text
  // as UTF-16 bytes.
  if (Target == 0) return;
  platform::messages::send_copy_data(Target, static_cast<platform::messages::WParam>(Sender), Code,
                                     utf16_bytes(Text), Timeout);
}

std::string CopyDataText(std::string_view Bytes) {
  std::vector<char16_t> units;
  units.reserve(Bytes.size() / 2);
  // Each pair of bytes becomes one little-endian UTF-16 unit; an odd trailing byte is ignored.
  for (std::size_t i = 0; i + 1 < Bytes.size(); i += 2)
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(Bytes[i]) |
                                          (static_cast<unsigned char>(Bytes[i + 1]) << 8)));
  QString s;
  s.reserve(static_cast<qsizetype>(units.size()));
  for (std::size_t i = 0; i < units.size(); ++i) {
    const QChar c(units[i]);
    if (c.isHighSurrogate() && i + 1 < units.size() && QChar(units[i + 1]).isLowSurrogate()) {
      s += c;
      s += QChar(units[++i]);
    } else {
      // An unpaired surrogate is no character: mark it rather than lose it silently.
      s += c.isSurrogate() ? QChar(QChar::ReplacementCharacter) : c;
    }
  }
  return u8(s);
}

void PostDropFiles(platform::messages::WindowHandle Window, const std::string& FileName) {
  if (Window == 0) return;
  // The code is the message id registered under kDropFilesMessageName, which IsDropFiles compares
  // against. No sender is given, and the send waits at most five seconds.
  SendCopyData(FileName, platform::messages::register_message(kDropFilesMessageName), Window, 0,
               std::chrono::seconds(5));
}

bool IsDropFiles(const platform::messages::CopyData& Data, std::string& FileName) {
  // Only copy data carrying that registered id is taken as a dropped file. Other data leaves
  // FileName untouched and returns false.
  if (Data.dw_data != platform::messages::register_message(kDropFilesMessageName)) return false;
  FileName = CopyDataText(Data.bytes);
  return true;
}

// ---- Text order ----------------------------------------------------------------------

namespace {

bool is_ascii_digit(QChar c) { return c >= u'0' && c <= u'9'; }

// Compares the digit runs starting at i and j by value and moves both past their run.
int compare_digit_runs(const QString& a, qsizetype& i, const QString& b, qsizetype& j) {
  auto run = [](const QString& s, qsizetype& at) {
    while (at < s.size() && s[at] == u'0' && at + 1 < s.size() && is_ascii_digit(s[at + 1])) ++at;
    const qsizetype start = at;
    while (at < s.size() && is_ascii_digit(s[at])) ++at;
    return QStringView(s).mid(start, at - start);
  };
  const QStringView x = run(a, i), y = run(b, j);
  // Without leading zeros the longer run is the larger number, so no run can overflow.
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  // Equal lengths compare digit by digit. Equal values such as "01" and "1" compare equal, and the
  // caller moves on past both runs.
  const int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// Natural order. Digit runs compare by value and other characters by case-folded UTF-16 unit
// rather than by locale. So "file9" sorts before "file10" (runs of 1 and 2 digits), and "A" equals
// "a".
int CompareTextLogical(std::string_view A, std::string_view B) {
  const QString a = QString::fromUtf8(A.data(), qsizetype(A.size()));
  const QString b = QString::fromUtf8(B.data(), qsizetype(B.size()));
  qsizetype i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_ascii_digit(a[i]) && is_ascii_digit(b[j])) {
      if (const int c = compare_digit_runs(a, i, b, j)) return c;
      continue;
    }
    const char16_t x = a[i].toCaseFolded().unicode(), y = b[j].toCaseFolded().unicode();
    if (x != y) return x < y ? -1 : 1;
    ++i;
    ++j;
  }
  // When one text is a prefix of the other, the longer one sorts last.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}
