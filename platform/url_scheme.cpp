/*
 * Registers a program as handler of a URL scheme, and optionally of a file type, by writing a
 * desktop entry, a shared-mime-info package and keys in mimeapps.list, then rebuilding the desktop
 * caches. register_handler checks every text first, writes each file with write_file, and rewrites
 * mimeapps.list line by line through edit_section, once per section, so other lines stay as read.
 * unregister_handler deletes the two files and runs edit_section with a filter that drops the
 * entry. default_handler reads the first id of a type in the default section. Each write is tried
 * even after an earlier one failed, and the result is false if any failed.
 */
#include "platform/url_scheme.h"

#include "platform/folders.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace platform::url_scheme {

namespace {

namespace fs = std::filesystem;

// Section headers are matched against the trimmed line exactly, case included.
constexpr const char* kDefaultSection = "[Default Applications]";
constexpr const char* kAddedSection = "[Added Associations]";

// register_handler writes each value into a single line, so a value holding CR, LF or NUL is
// refused.
bool has_line_break(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos || text.find('\0') != std::string::npos;
}

// Writes text to path through a temporary file in the same folder and a rename.
bool write_file(const std::string& path, const std::string& text) {
  std::error_code ec;
  // The error is ignored here; a folder that cannot be made shows up as the ofstream failing to
  // open.
  fs::create_directories(fs::path(path).parent_path(), ec);
  // The pid suffix keeps two processes writing the same path from sharing one temporary name.
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    // Checked after the flush so that a write error is caught before the rename replaces the old
    // file.
    out.flush();
    if (!out) {
      fs::remove(temp, ec);
      return false;
    }
  }
  // rename replaces path in one step, so a reader sees either the old file or the complete new
  // one.
  fs::rename(temp, path, ec);
  if (ec) fs::remove(temp, ec);
  return !ec;
}

// A missing or unreadable file gives an empty string, which split_lines turns into no lines at
// all.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A path as one quoted argument of an Exec key: inside the quotes ", `, $ and \ take a
// backslash, "%" is doubled, and then every backslash of the value is doubled once more
// (the string escaping of desktop entries).
// Characters that need no quoting in an Exec line, and that xdg-open's generic mode
// (which splits the line on blanks, and takes quotes for part of the program's name)
// passes through as they are.
bool plain_exec_character(char c) {
  // Bytes from 0x80 upward pass, so UTF-8 characters in a path do not force quoting.
  return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80 ||
         std::string_view("/._+,@:=-").find(c) != std::string_view::npos;
}

// Example: "/opt/My App/run" has a space, so it becomes "\"/opt/My App/run\"" unchanged by the
// second pass; "/a$b" becomes "/a\$b" in quotes, then "/a\\$b" after the backslash doubling. An
// empty path is quoted as "".
std::string exec_argument(const std::string& path) {
  if (!path.empty() && std::all_of(path.begin(), path.end(), plain_exec_character)) return path;
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // Exec reads %x as a field code; "%%" stands for one percent sign.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// Escapes what could end an attribute value or element content; single quotes pass, since the
// attributes written here use double quotes.
std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string scheme_type(const Handler& h) { return "x-scheme-handler/" + h.scheme; }

// getline drops the \n and a trailing \r is removed too, so CRLF files read like LF ones;
// join_lines writes them back with \n only.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Trims only spaces and tabs; an all-blank string gives an empty one.
std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Items are trimmed and empty ones dropped: " a.desktop; ;b.desktop" gives a.desktop and
// b.desktop.
std::vector<std::string> split_list(const std::string& value) {
  std::vector<std::string> items;
  std::string item;
  for (char c : value) {
    if (c == ';') {
      if (!trim(item).empty()) items.push_back(trim(item));
      item.clear();
    } else {
      item += c;
    }
  }
  if (!trim(item).empty()) items.push_back(trim(item));
  return items;
}

// Rewrites the keys of types in section: keep(existing ids) gives the new list; an empty
// list removes the key. Keys of other types and other sections stay as they were. A
// missing section is added at the end when a key is to be written.
std::vector<std::string> edit_section(
    std::vector<std::string> lines, const std::string& section,
    const std::vector<std::string>& types,
    const std::function<std::vector<std::string>(std::vector<std::string>)>& keep) {
  // Types whose keys have not yet been met in the section; a found key is erased here, so a later
  // duplicate of it is copied unchanged.
  std::vector<std::string> pending = types;
  std::vector<std::string> out;
  bool inside = false;
  bool seen = false;
  // Writes keep({}) for each type still pending: with register's filter that is just the entry's
  // id, with unregister's it is empty, so removal adds nothing.
  auto flush = [&] {
    for (const auto& type : pending) {
      const auto ids = keep({});
      if (ids.empty()) continue;
      std::string value;
      for (const auto& id : ids) value += id + ";";
      out.push_back(type + "=" + value);
    }
    pending.clear();
  };
  for (const auto& line : lines) {
    const std::string t = trim(line);
    // A header ends the target section; its missing keys are flushed before the header line is
    // copied, so they stay inside it.
    if (!t.empty() && t.front() == '[') {
      if (inside) flush();
      inside = t == section;
      // seen records that the section exists anywhere, so it is never added a second time.
      seen = seen || inside;
      out.push_back(line);
      continue;
    }
    if (inside) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) {
        const std::string key = trim(line.substr(0, eq));
        auto it = std::find(pending.begin(), pending.end(), key);
        if (it != pending.end()) {
          pending.erase(it);
          // Example with register's filter:
          // "x-scheme-handler/velmo=other.desktop;velmo-edit.desktop;" becomes
          // "x-scheme-handler/velmo=velmo-edit.desktop;other.desktop;".
          const auto ids = keep(split_list(line.substr(eq + 1)));
          // An empty result drops the whole line rather than leaving a key with no value.
          if (ids.empty()) continue;
          std::string value;
          for (const auto& id : ids) value += id + ";";
          out.push_back(key + "=" + value);
          continue;
        }
      }
    }
    out.push_back(line);
  }
  // The section may be the file's last, with no later header to trigger the flush.
  if (inside) flush();
  // An empty keep({}) means a removal, which never creates the section.
  if (!seen && !pending.empty() && !keep({}).empty()) {
    // A blank line separates the new section from the last non-blank line.
    if (!out.empty() && !trim(out.back()).empty()) out.push_back("");
    out.push_back(section);
    flush();
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// Runs tool on folder only when both exist, killing it after 30 s; its output and exit status are
// ignored.
void run_quietly(const char* tool, const std::string& folder) {
  const QString program = QStandardPaths::findExecutable(QString::fromLatin1(tool));
  if (program.isEmpty()) return;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, QStringList{QString::fromStdString(folder)});
  if (!p.waitForFinished(30000)) p.kill(), p.waitForFinished(1000);
}

void rebuild_caches() {
  run_quietly("update-mime-database", folders::local_app_data() + "/mime");
  run_quietly("update-desktop-database", folders::local_app_data() + "/applications");
}

// velmo-edit.desktop gives velmo-edit; an id that is exactly ".desktop" is kept whole.
std::string stem_of(const std::string& desktop_id) {
  std::string stem = desktop_id;
  if (stem.size() > 8 && stem.compare(stem.size() - 8, 8, ".desktop") == 0) stem.resize(stem.size() - 8);
  return stem;
}

}  // namespace

std::string desktop_entry_path(const std::string& desktop_id) {
  return folders::local_app_data() + "/applications/" + desktop_id;
}

std::string mime_package_path(const std::string& desktop_id) {
  return folders::local_app_data() + "/mime/packages/" + stem_of(desktop_id) + ".xml";
}

std::string mimeapps_list_path() { return folders::config_home() + "/mimeapps.list"; }

bool register_handler(const Handler& h) {
  // Every text is checked before anything is written, so a refused handler changes no file.
  for (const std::string* text : {&h.desktop_id, &h.name, &h.program, &h.scheme, &h.file_type,
                                  &h.file_type_comment, &h.file_glob})
    if (has_line_break(*text)) return false;
  // The program must be absolute, and desktop_id must hold no slash so the entry lands directly in
  // the applications folder.
  if (h.program.empty() || h.program.front() != '/' || h.desktop_id.find('/') != std::string::npos)
    return false;

  // Example: scheme velmo with type application/x-velmo gives
  // "x-scheme-handler/velmo;application/x-velmo;".
  const std::string types = scheme_type(h) + ";" + (h.file_type.empty() ? "" : h.file_type + ";");
  // %u has the desktop pass the URL or file as one argument after the program.
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + h.name +
                            "\nExec=" + exec_argument(h.program) + " %u\nMimeType=" + types +
                            "\nNoDisplay=true\nTerminal=false\n";
  bool ok = write_file(desktop_entry_path(h.desktop_id), entry);

  // The types whose keys edit_section rewrites in both sections.
  std::vector<std::string> handled{scheme_type(h)};
  if (!h.file_type.empty()) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
        "  <mime-type type=\"" + xml_escape(h.file_type) + "\">\n"
        "    <comment>" + xml_escape(h.file_type_comment) + "</comment>\n"
        "    <glob pattern=\"" + xml_escape(h.file_glob) + "\"/>\n"
        "  </mime-type>\n"
        "</mime-info>\n";
    ok = write_file(mime_package_path(h.desktop_id), xml) && ok;
    handled.push_back(h.file_type);
  }

  auto lines = split_lines(read_file(mimeapps_list_path()));
  // Moves the entry to the front of a type's list, keeping the other ids after it, so registering
  // twice does not list it twice.
  auto first = [&](std::vector<std::string> ids) {
    std::erase(ids, h.desktop_id);
    ids.insert(ids.begin(), h.desktop_id);
    return ids;
  };
  lines = edit_section(lines, kDefaultSection, handled, first);
  // Default Applications makes the entry the default; Added Associations lists it as able to open
  // the types.
  lines = edit_section(lines, kAddedSection, handled, first);
  ok = write_file(mimeapps_list_path(), join_lines(lines)) && ok;

  // Caches are rebuilt even after a failed write, and the rebuild does not affect the result.
  rebuild_caches();
  return ok;
}

bool unregister_handler(const Handler& h) {
  bool ok = true;
  std::error_code ec;
  // fs::remove reports no error for a missing file, so only a failed removal of a present one
  // clears ok.
  for (const std::string& path : {desktop_entry_path(h.desktop_id), mime_package_path(h.desktop_id)}) {
    fs::remove(path, ec);
    if (ec) ok = false;
  }
  const std::string list = mimeapps_list_path();
  // Without a mimeapps.list there is nothing to edit, and none is created.
  if (fs::exists(list, ec)) {
    std::vector<std::string> handled{scheme_type(h)};
    if (!h.file_type.empty()) handled.push_back(h.file_type);
    auto lines = split_lines(read_file(list));
    auto without = [&](std::vector<std::string> ids) {
      std::erase(ids, h.desktop_id);
      return ids;
    };
    lines = edit_section(lines, kDefaultSection, handled, without);
    lines = edit_section(lines, kAddedSection, handled, without);
    ok = write_file(list, join_lines(lines)) && ok;
  }
  rebuild_caches();
  return ok;
}

// Only the first matching key of the default section counts, compared exactly; its first listed id
// is returned, empty when the value lists none.
std::string default_handler(const std::string& mime_type) {
  bool inside = false;
  for (const auto& line : split_lines(read_file(mimeapps_list_path()))) {
    const std::string t = trim(line);
    if (!t.empty() && t.front() == '[') {
      inside = t == kDefaultSection;
      continue;
    }
    const auto eq = line.find('=');
    if (!inside || eq == std::string::npos || trim(line.substr(0, eq)) != mime_type) continue;
    const auto ids = split_list(line.substr(eq + 1));
    return ids.empty() ? std::string() : ids.front();
  }
  return {};
}

}  // namespace platform::url_scheme
