/*
 * Manages autostart desktop entries at config_home()/autostart/<name>.desktop, one file per name.
 * write_command writes a minimal [Desktop Entry] group with the Name and Exec values escaped, and
 * replaces the file by renaming a temporary one. read_command returns the unescaped Exec value of
 * that group. quote_exec_argument turns one argument into quoted text for use inside a command.
 */
#include "autostart.h"

#include "folders.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform::autostart {
namespace {

std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  // Only a leading blank becomes \s, so that a reader trimming the value keeps it.
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

std::string unescape_value(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // An unknown escape keeps its backslash, and a lone backslash at the very end is copied as
      // it is.
      default: out += '\\'; out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string entry_path(std::string_view name) {
  // Rejecting "/", ".", ".." and NUL keeps the file directly inside the autostart folder; an empty
  // result means the name is refused.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return {};
  return folders::config_home() + "/autostart/" + std::string(name) + ".desktop";
}

std::optional<std::string> read_command(std::string_view name) {
  const std::string path = entry_path(name);
  if (path.empty()) return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  bool in_entry = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      // An Exec line counts only inside [Desktop Entry], and the first such line found wins.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (in_entry && line.rfind("Exec=", 0) == 0) return unescape_value(line.substr(5));
  }
  return std::nullopt;
}

bool write_command(std::string_view name, std::string_view command) {
  const std::string path = entry_path(name);
  if (path.empty()) return false;
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return false;
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=" << escape_value(name) << "\n"
       << "Exec=" << escape_value(command) << "\n"
       << "Terminal=false\n"
       << "X-GNOME-Autostart-enabled=true\n";
  // The pid in the temporary name keeps two processes writing the same entry from sharing one
  // temporary file.
  const std::string temp = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text.str();
    out.flush();
    if (!out) {
      fs::remove(temp, ec);
      return false;
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

bool remove(std::string_view name) {
  const std::string path = entry_path(name);
  if (path.empty()) return false;
  std::error_code ec;
  // False both when no file existed and when removal failed.
  return fs::remove(path, ec);
}

std::string quote_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    // For example, a"b becomes "a\"b". Passed to write_command, escape_value then doubles each
    // backslash on disk, and read_command undoes only that second level.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace platform::autostart
