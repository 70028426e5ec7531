/*
 * Maps CSIDL folder numbers onto this system's folders and expands the suite's "%...%"
 * placeholders in one of two exclusive modes. ExpandPath picks the mode: a text holding "%CSIDL_"
 * gets table-driven placeholder replacement through SpecialFolderPath, any other text gets
 * environment-variable expansion through variable_value. All name matching is ASCII
 * case-insensitive through the small helpers. The process environment and the xdg user-dirs file
 * are read anew on each call, so nothing is cached.
 */
#include "client/shell_folders.h"

#include "client/qxutils.h"
#include "platform/folders.h"

#include <QStandardPaths>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

// Needed for the case-insensitive fallback scan when the exact getenv lookup finds nothing.
extern char** environ;

namespace {

namespace folders = platform::folders;

// An empty writable location falls back to the given folder under home.
std::string standard(QStandardPaths::StandardLocation Location, const std::string& Fallback) {
  const std::string p = QStandardPaths::writableLocation(Location).toStdString();
  return p.empty() ? Fallback : p;
}

// A folder of xdg-user-dirs (XDG_TEMPLATES_DIR="$HOME/Templates"); Fallback when unset.
std::string user_dir(const std::string& Key, const std::string& Fallback) {
  // A missing file leaves the stream failed, the loop never runs and Fallback is returned.
  std::ifstream in(folders::config_home() + "/user-dirs.dirs");
  for (std::string line; std::getline(in, line);) {
    // Matching "KEY=" rather than the bare key keeps a longer name with the same prefix from
    // matching.
    if (!line.starts_with(Key + "=")) continue;
    std::string value = line.substr(Key.size() + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // Only a leading "$HOME" is expanded: the line XDG_TEMPLATES_DIR="$HOME/Tpl" loses its quotes,
    // then substr(5) drops the five characters of "$HOME", giving home + "/Tpl".
    if (value.starts_with("$HOME")) value = folders::home() + value.substr(5);
    // Values that are not absolute are skipped and the search goes on, so a later line with the
    // same key can still supply the folder.
    if (!value.empty() && value[0] == '/') return value;
  }
  return Fallback;
}

struct TPlaceholder {
  const char* Name;  // without the "%" signs
  int CSIDL;
};

// The placeholders in the order ExpandPath replaces them.
constexpr TPlaceholder Placeholders[] = {
    {"CSIDL_DESKTOP", CSIDL_DESKTOP},
    {"CSIDL_INTERNET", CSIDL_INTERNET},
    {"CSIDL_PROGRAMS", CSIDL_PROGRAMS},
    {"CSIDL_CONTROLS", CSIDL_CONTROLS},
    {"CSIDL_PRINTERS", CSIDL_PRINTERS},
    {"CSIDL_PERSONAL", CSIDL_PERSONAL},
    {"CSIDL_FAVORITES", CSIDL_FAVORITES},
    {"CSIDL_STARTUP", CSIDL_STARTUP},
    {"CSIDL_RECENT", CSIDL_RECENT},
    {"CSIDL_SENDTO", CSIDL_SENDTO},
    {"CSIDL_BITBUCKET", CSIDL_BITBUCKET},
    {"CSIDL_STARTMENU", CSIDL_STARTMENU},
    {"CSIDL_MYDOCUMENTS", CSIDL_MYDOCUMENTS},
    {"CSIDL_MYMUSIC", CSIDL_MYMUSIC},
    {"CSIDL_MYVIDEO", CSIDL_MYVIDEO},
    {"CSIDL_DESKTOPDIRECTORY", CSIDL_DESKTOPDIRECTORY},
    {"CSIDL_DRIVES", CSIDL_DRIVES},
    {"CSIDL_NETWORK", CSIDL_NETWORK},
    {"CSIDL_NETHOOD", CSIDL_NETHOOD},
    {"CSIDL_FONTS", CSIDL_FONTS},
    {"CSIDL_TEMPLATES", CSIDL_TEMPLATES},
    {"CSIDL_COMMON_STARTMENU", CSIDL_COMMON_STARTMENU},
    {"CSIDL_COMMON_PROGRAMS", CSIDL_COMMON_PROGRAMS},
    {"CSIDL_COMMON_STARTUP", CSIDL_COMMON_STARTUP},
    {"CSIDL_COMMON_DESKTOPDIRECTORY", CSIDL_COMMON_DESKTOPDIRECTORY},
    {"CSIDL_APPDATA", CSIDL_APPDATA},
    {"CSIDL_PRINTHOOD", CSIDL_PRINTHOOD},
    {"CSIDL_LOCAL_APPDATA", CSIDL_LOCAL_APPDATA},
    {"CSIDL_ALTSTARTUP", CSIDL_ALTSTARTUP},
    {"CSIDL_COMMON_ALTSTARTUP", CSIDL_COMMON_ALTSTARTUP},
    {"CSIDL_COMMON_FAVORITES", CSIDL_COMMON_FAVORITES},
    {"CSIDL_INTERNET_CACHE", CSIDL_INTERNET_CACHE},
    {"CSIDL_COOKIES", CSIDL_COOKIES},
    {"CSIDL_HISTORY", CSIDL_HISTORY},
    {"CSIDL_COMMON_APPDATA", CSIDL_COMMON_APPDATA},
    {"CSIDL_WINDOWS", CSIDL_WINDOWS},
    {"CSIDL_SYSTEM", CSIDL_SYSTEM},
    {"CSIDL_PROGRAM_FILES", CSIDL_PROGRAM_FILES},
    {"CSIDL_MYPICTURES", CSIDL_MYPICTURES},
    {"CSIDL_PROFILE", CSIDL_PROFILE},
    {"CSIDL_SYSTEMX86", CSIDL_SYSTEMX86},
    {"CSIDL_PROGRAM_FILESX86", CSIDL_PROGRAM_FILESX86},
    {"CSIDL_PROGRAM_FILES_COMMON", CSIDL_PROGRAM_FILES_COMMON},
    {"CSIDL_PROGRAM_FILES_COMMONX86", CSIDL_PROGRAM_FILES_COMMONX86},
    {"CSIDL_COMMON_TEMPLATES", CSIDL_COMMON_TEMPLATES},
    {"CSIDL_COMMON_DOCUMENTS", CSIDL_COMMON_DOCUMENTS},
    {"CSIDL_COMMON_ADMINTOOLS", CSIDL_COMMON_ADMINTOOLS},
    {"CSIDL_ADMINTOOLS", CSIDL_ADMINTOOLS},
    {"CSIDL_CONNECTIONS", CSIDL_CONNECTIONS},
    {"CSIDL_COMMON_MUSIC", CSIDL_COMMON_MUSIC},
    {"CSIDL_COMMON_PICTURES", CSIDL_COMMON_PICTURES},
    {"CSIDL_COMMON_VIDEO", CSIDL_COMMON_VIDEO},
    {"CSIDL_RESOURCES", CSIDL_RESOURCES},
    {"CSIDL_RESOURCES_LOCALIZED", CSIDL_RESOURCES_LOCALIZED},
    {"CSIDL_COMMON_OEM_LINKS", CSIDL_COMMON_OEM_LINKS},
    {"CSIDL_CDBURN_AREA", CSIDL_CDBURN_AREA},
};
// Pins the table at the 56 placeholders the header promises; adding an entry means updating this
// count.
static_assert(std::size(Placeholders) == 56);

// Only ASCII letters fold, so bytes of multibyte UTF-8 characters compare exactly.
char lower(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; }

bool equal_no_case(std::string_view A, std::string_view B) {
  return A.size() == B.size() &&
         std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) { return lower(X) == lower(Y); });
}

std::size_t find_no_case(std::string_view Text, std::string_view What, std::size_t From = 0) {
  // An empty What gives npos, which keeps replace_all_no_case from looping without advancing; a
  // From past the end also ends in npos through the loop test.
  if (What.empty() || Text.size() < What.size()) return std::string_view::npos;
  for (std::size_t i = From; i + What.size() <= Text.size(); ++i)
    if (equal_no_case(Text.substr(i, What.size()), What)) return i;
  return std::string_view::npos;
}

std::string replace_all_no_case(const std::string& Text, std::string_view What, const std::string& With) {
  std::string out;
  std::size_t from = 0;
  // Searching resumes after each match, so the inserted With is never rescanned within this call.
  for (std::size_t at; (at = find_no_case(Text, What, from)) != std::string::npos; from = at + What.size())
    out.append(Text, from, at - from).append(With);
  return out.append(Text, from);
}

std::optional<std::string> environment_value(const std::string& Name) {
  // An exact match wins; otherwise the first entry in environ order whose name matches without
  // case is used, and entries lacking "=" are skipped.
  if (const char* v = std::getenv(Name.c_str())) return std::string(v);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos && equal_no_case(entry.substr(0, eq), Name))
      return std::string(entry.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<std::string> variable_value(const std::string& Name) {
  // TEMP and TMP ignore the environment; trailing slashes are trimmed, but a lone "/" stays
  // because size must exceed 1.
  if (equal_no_case(Name, "TEMP") || equal_no_case(Name, "TMP")) {
    std::string temp = TempFolder();
    while (temp.size() > 1 && temp.back() == '/') temp.pop_back();
    return temp;
  }
  // A set variable wins over the folder fallbacks below.
  if (auto v = environment_value(Name)) return v;
  if (equal_no_case(Name, "LOCALAPPDATA")) return SpecialFolderPath(CSIDL_LOCAL_APPDATA);
  if (equal_no_case(Name, "APPDATA")) return SpecialFolderPath(CSIDL_APPDATA);
  if (equal_no_case(Name, "USERPROFILE")) return SpecialFolderPath(CSIDL_PROFILE);
  return std::nullopt;
}

std::string expand_environment(const std::string& Text) {
  std::string out;
  std::size_t i = 0;
  while (i < Text.size()) {
    const std::size_t open = Text.find('%', i);
    if (open == std::string::npos) break;
    const std::size_t close = Text.find('%', open + 1);
    // With no partner sign the loop stops and the tail from i is copied unchanged at the end.
    if (close == std::string::npos) break;
    out.append(Text, i, open - i);
    const std::string name = Text.substr(open + 1, close - open - 1);
    std::optional<std::string> value;
    // "%%" gives an empty name, which is never looked up and falls to the keep-as-written branch.
    if (!name.empty()) value = variable_value(name);
    if (value) {
      out += *value;
      i = close + 1;
    } else {
      // Not a variable: keep the "%" and look for one starting at the closing sign.
      out.append(Text, open, close - open);
      // For "a%b%HOME%": name "b" is unset, so "%b" is copied and i moves to the second sign,
      // which then opens "%HOME%" and is replaced by its value.
      i = close;
    }
  }
  // Copies whatever follows the last handled sign, including an unpaired "%".
  return out.append(Text, std::min(i, Text.size()));
}

}  // namespace

// Both CSIDL_DESKTOP and CSIDL_DESKTOPDIRECTORY give the desktop folder, and CSIDL_MYDOCUMENTS
// shares CSIDL_PERSONAL's number; every number not listed falls to the empty default.
std::string SpecialFolderPath(int CSIDL) {
  const std::string home = folders::home();
  switch (CSIDL) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: return folders::desktop();
    case CSIDL_PERSONAL: return folders::documents();
    case CSIDL_MYMUSIC: return standard(QStandardPaths::MusicLocation, home + "/Music");
    case CSIDL_MYVIDEO: return standard(QStandardPaths::MoviesLocation, home + "/Videos");
    case CSIDL_MYPICTURES: return standard(QStandardPaths::PicturesLocation, home + "/Pictures");
    case CSIDL_TEMPLATES: return user_dir("XDG_TEMPLATES_DIR", home + "/Templates");
    case CSIDL_PROGRAMS:
    case CSIDL_STARTMENU: return folders::local_app_data() + "/applications";
    case CSIDL_STARTUP: return folders::config_home() + "/autostart";
    case CSIDL_FONTS: return folders::local_app_data() + "/fonts";
    case CSIDL_APPDATA: return folders::config_home();
    case CSIDL_LOCAL_APPDATA: return folders::local_app_data();
    case CSIDL_INTERNET_CACHE: return folders::cache_home();
    case CSIDL_PROFILE: return home;
    case CSIDL_COMMON_STARTMENU:
    case CSIDL_COMMON_PROGRAMS: return "/usr/share/applications";
    case CSIDL_COMMON_STARTUP: return "/etc/xdg/autostart";
    case CSIDL_COMMON_APPDATA: return "/var/lib";
    case CSIDL_PROGRAM_FILES:
    case CSIDL_PROGRAM_FILESX86: return "/opt";
    case CSIDL_PROGRAM_FILES_COMMON:
    case CSIDL_PROGRAM_FILES_COMMONX86: return "/usr/share";
    case CSIDL_RESOURCES: return "/usr/share/themes";
    default: return {};
  }
}

std::string ExpandPath(const std::string& Text) {
  // Without "%CSIDL_" only environment expansion runs; with it, environment variables are left
  // alone, so the two modes never mix.
  if (find_no_case(Text, "%CSIDL_") == std::string::npos) return expand_environment(Text);
  std::string result = Text;
  for (const auto& p : Placeholders) {
    const std::string placeholder = std::string("%") + p.Name + "%";
    // Finding first avoids rebuilding the string and calling SpecialFolderPath for absent
    // placeholders. An empty folder simply removes the placeholder: "%CSIDL_FAVORITES%/x" becomes
    // "/x". Later table entries scan the already replaced text.
    if (find_no_case(result, placeholder) != std::string::npos)
      result = replace_all_no_case(result, placeholder, SpecialFolderPath(p.CSIDL));
  }
  return result;
}
