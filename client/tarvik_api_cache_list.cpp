// The temporary cache list: local paths of files the dialog moved, with their remote ids.
#include "client/tarvik_api_settings.h"

#include "platform/folders.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char Bom[] = "\xEF\xBB\xBF";

std::string list_file() {
  InitializeTarvikAPI();
  return LockSession()->CacheListFileName;
}

// The text before the last "=" (a line without one has no name and never matches).
bool line_name(const std::string& line, std::string& name) {
  const size_t eq = line.rfind('=');
  if (eq == std::string::npos) return false;
  name = line.substr(0, eq);
  return true;
}

// The lines of a list's text, empty ones dropped.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.substr(0, 3) == Bom) text.remove_prefix(3);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The lines of the list, empty ones dropped; nothing when it is missing, is not a
// regular file, or is a link (never followed: the folder is ours, a link is not).
std::vector<std::string> load_lines(const std::string& path) {
  std::vector<std::string> lines;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return lines;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return split_lines(text);
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes the list to a fresh file of a random name beside it (created exclusively, so
// nothing planted there is followed) and renames it over the list: readers see the old or
// the new list, never half of one.
void save_lines(const std::string& path, const std::vector<std::string>& lines) {
  std::string text = Bom;
  for (const auto& line : lines) text += line + "\r\n";
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return;
  const bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace

void SaveCacheEntry(const std::string& Name, const std::string& Value) {
  try {
    // A line break would split the entry into lines of someone else's choosing.
    if (Name.empty() || Name.find_first_of("\r\n") != std::string::npos ||
        Value.find_first_of("\r\n=") != std::string::npos)
      return;
    const std::string path = list_file();
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos) return;
    if (!platform::folders::ensure_private_dir(path.substr(0, slash))) return;

    std::vector<std::string> lines = load_lines(path);
    const auto same = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      std::string name;
      return line_name(line, name) && name == Name;
    });
    if (same != lines.end()) lines.erase(same);
    lines.insert(lines.begin(), Name + "=" + Value);
    if (lines.size() > kCacheListMaxLines) lines.resize(kCacheListMaxLines);
    save_lines(path, lines);
  } catch (...) {
    // The list is a convenience: losing an entry only means a later look-up by path.
  }
}

namespace {

std::vector<std::pair<std::string, std::string>> entries_of(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& line : lines) {
    std::string name;
    if (line_name(line, name)) entries.emplace_back(name, line.substr(name.size() + 1));
  }
  return entries;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseCacheList(std::string_view Text) {
  try {
    return entries_of(split_lines(Text));
  } catch (...) {
    return {};
  }
}

std::vector<std::pair<std::string, std::string>> ReadCacheList() {
  try {
    return entries_of(load_lines(list_file()));
  } catch (...) {
    return {};
  }
}

std::string FindCacheEntry(const std::string& Name) {
  for (const auto& [name, value] : ReadCacheList())
    if (name == Name) return value;
  return {};
}
