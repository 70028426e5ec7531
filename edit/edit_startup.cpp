/*
 * Handles the start of the editor helper before its monitor window: the command line is split into
 * switches and a link, and the installed copy is found through the App Paths value or fallback
 * folders. The version mark built into each executable decides whether the running file replaces
 * that copy. Other copies in the same session are found by name and environment and ended. A link
 * reaches a running copy's monitor window as UTF-16 copy-data, and removal ends the other copies,
 * deletes the registry keys and the installed file. ReadStartupValues supplies the paths that
 * RefreshInstalledCopy and RunUninstall work on.
 */
#include "edit/edit_startup.h"

#include "client/qxutils.h"
#include "edit/edit_registration.h"
#include "edit/editmonitor_form.h"
#include "platform/folders.h"
#include "platform/messages.h"
#include "platform/processes.h"
#include "platform/prompts.h"

#include <QString>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <thread>

#ifndef VELMO_VERSION
#define VELMO_VERSION "0.0.0"
#endif

namespace {

namespace fs = std::filesystem;

// The version mark that other copies read from this file's bytes.
constexpr char kVersionMark[] = "\x01VelmoEditVersion=" VELMO_VERSION "\x01";

// Only the argument is lowered, so word must be given in lower case; "/INSTALL" and "-install"
// match "install", while "--install" fails on its length.
bool is_switch(const std::string& arg, std::string_view word) {
  if (arg.size() != word.size() + 1 || (arg[0] != '/' && arg[0] != '-')) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(arg[i + 1])) != word[i]) return false;
  return true;
}

std::string folder_of(const std::string& file) { return fs::path(file).parent_path().string() + "/"; }

// Reads the process's NUL-separated environment block; a missing variable or an unreadable file
// gives the same marker as own_environment, so two processes that both lack it compare equal.
std::string environment_of(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string prefix = name + "=";
  for (std::string entry; std::getline(in, entry, '\0');)
    if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size());
  return "\x01none";
}

std::string own_environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string("\x01none");
}

void info_box(const std::string& text) {
  platform::prompts()->message_box("Velmo Edit", text, platform::MessageButtons::Ok,
                                   platform::MessageIcon::Information);
}

}  // namespace

// A switch found anywhere sets its flag; Link is only the first argument, and only when it is none
// of the three switches. For example {"velmo:x", "/silent"} gives Link "velmo:x" and Silent, while
// {"/silent", "velmo:x"} gives no link.
TEditCommandLine ParseEditCommandLine(const std::vector<std::string>& Arguments) {
  TEditCommandLine c;
  c.Arguments = Arguments;
  for (const auto& a : Arguments) {
    c.Install = c.Install || is_switch(a, "install");
    c.Uninstall = c.Uninstall || is_switch(a, "uninstall");
    c.Silent = c.Silent || is_switch(a, "silent");
  }
  if (!Arguments.empty() && !is_switch(Arguments[0], "install") && !is_switch(Arguments[0], "uninstall") &&
      !is_switch(Arguments[0], "silent")) {
    c.Link = Arguments[0];
    c.HasLink = true;
  }
  return c;
}

TEditStartupValues ReadStartupValues(const std::string& OwnFile) {
  TEditStartupValues v;
  v.OwnFile = OwnFile;
  v.OwnFolder = folder_of(OwnFile);
  std::error_code ec;
  // The App Paths entry's default value names the installed file; its folder is kept only if the
  // file still exists, since otherwise both fields are overwritten below.
  v.InstalledFile = RegReadString(platform::Registry::CurrentUser, kEditAppPathsKey, "");
  if (!v.InstalledFile.empty()) v.InstalledFolder = folder_of(v.InstalledFile);
  if (v.InstalledFile.empty() || !fs::is_regular_file(v.InstalledFile, ec)) {
    v.InstalledFolder = platform::folders::local_app_data() + "/Velmo Edit/";
    v.InstalledFile = v.InstalledFolder + kEditExeName;
    if (!fs::is_regular_file(v.InstalledFile, ec)) {
      v.InstalledFolder = v.OwnFolder;
      v.InstalledFile = v.OwnFolder + kEditExeName;
    }
  }
  // The same file reached through a symbolic link (a linked home folder) is still the
  // installed copy: taken for another, it would restart itself over and over.
  const auto canonical = [](const std::string& path) {
    std::error_code e;
    const fs::path c = fs::weakly_canonical(path, e);
    return e ? path : c.string();
  };
  // Both paths are resolved as far as they exist, and a path that cannot be resolved is compared
  // as given.
  v.IsInstalledCopy = canonical(v.OwnFile) == canonical(v.InstalledFile);
  return v;
}

std::string OwnVersion() { return VELMO_VERSION; }

// Reads the whole file and searches it for the mark's text up to and including "="; the digits
// after it run to the next 0x01 byte.
std::string ExecutableVersion(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  if (!in) return {};
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string head = std::string(kVersionMark, std::strchr(kVersionMark, '=') + 1);
  for (size_t at = bytes.find(head); at != std::string::npos; at = bytes.find(head, at + 1)) {
    const size_t start = at + head.size();
    const size_t end = bytes.find('\x01', start);
    // A hit with no closing byte, an empty value or more than 32 bytes is skipped, and so is any
    // value holding more than digits and dots, so the search goes on to the next hit.
    if (end == std::string::npos || end == start || end - start > 32) continue;
    const std::string version = bytes.substr(start, end - start);
    if (std::all_of(version.begin(), version.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }))
      return version;
  }
  return {};
}

// Each version is split at dots into numbers of 1 to 9 digits; one bad part ("1..2", "1.a") makes
// the whole version empty.
int CompareVersions(const std::string& A, const std::string& B) {
  auto parts = [](const std::string& v) {
    std::vector<long> n;
    if (v.empty()) return n;
    size_t start = 0;
    for (;;) {
      const size_t dot = v.find('.', start);
      const std::string p = v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (p.empty() || p.size() > 9 || !std::all_of(p.begin(), p.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return std::vector<long>{};
      n.push_back(std::stol(p));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return n;
  };
  auto a = parts(A), b = parts(B);
  // Two empty versions are equal, and an empty one is below any valid one.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
  const size_t n = std::max(a.size(), b.size());
  // The shorter version is padded with zeros, so "1.2" equals "1.2.0", and "1.9" versus "1.10"
  // compares 9 with 10 and gives -1.
  a.resize(n, 0);
  b.resize(n, 0);
  return a < b ? -1 : (a == b ? 0 : 1);
}

bool RefreshInstalledCopy(const TEditStartupValues& Values) {
  std::error_code ec;
  const bool exists = fs::exists(Values.InstalledFile, ec);
  // An installed copy of the same or a higher version is kept; a missing or unreadable mark counts
  // as lowest, so such a copy gets replaced.
  if (exists && CompareVersions(ExecutableVersion(Values.InstalledFile), OwnVersion()) >= 0) return true;
  fs::create_directories(Values.InstalledFolder, ec);
  // The content is first copied to a ".new" file beside the target, which gets mode 0755 before
  // the rename puts it in place, so the installed name never points at a half-written file.
  const std::string temp = Values.InstalledFile + ".new";
  fs::copy_file(Values.OwnFile, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  ::chmod(temp.c_str(), 0755);
  // A rename replaces a running copy's file without touching the running program.
  fs::rename(temp, Values.InstalledFile, ec);
  if (ec) fs::remove(temp, ec);
  return !ec;
}

int KillOtherInstances(std::chrono::milliseconds Wait) {
  std::vector<platform::processes::ListedProcess> ours;
  for (const auto& p : platform::processes::list_processes_by_name(kEditExeName)) {
    if (p.pid == ::getpid()) continue;
    bool same = true;
    // A copy counts as ours only when all three variables match, or are missing in both processes.
    for (const char* var : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"})
      same = same && environment_of(p.pid, var) == own_environment(var);
    if (same) ours.push_back(p);
  }
  // Our own pid is passed on as well as being left out of the list.
  return platform::processes::end_listed(ours, Wait, ::getpid());
}

// The link goes as UTF-16 code units, low byte first. Each attempt waits up to 2 s for the window
// and 10 s for the answer, and the deadline is checked only after a failed attempt, so the call
// can run past Patience.
bool ForwardLink(const std::string& Link, std::chrono::milliseconds Patience) {
  const std::string bytes = [&] {
    std::string b;
    const std::u16string text = QString::fromStdString(Link).toStdU16String();
    for (char16_t c : text) {
      b += static_cast<char>(c & 0xff);
      b += static_cast<char>(c >> 8);
    }
    return b;
  }();
  const auto until = std::chrono::steady_clock::now() + Patience;
  for (;;) {
    if (const auto window = platform::messages::find_window("TEditMonitorForm", std::chrono::seconds(2)))
      if (const auto answer = platform::messages::send_copy_data(window, 0, kForwardedLinkCode, bytes,
                                                                 std::chrono::seconds(10)))
        return *answer == 1;
    // The poll pauses 200 ms between attempts while the monitor window is not there yet.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The "not registered" box is shown even with Silent set.
void RunUninstall(const TEditCommandLine& CommandLine, const TEditStartupValues& Values) {
  KillOtherInstances();
  if (!IsProtocolRegistered()) {
    info_box("The Velmo Edit application is not registered.");
    return;
  }
  UnregisterProtocolHandler(platform::Registry::CurrentUser);
  UnregisterProtocolHandler(platform::Registry::LocalMachine);
  // A key that one of the single deletes could not remove (for example one under HKLM without
  // rights) leaves the handler registered.
  if (IsProtocolRegistered()) {
    info_box("The Velmo Edit application could not be unregistered.\r\nYou may retry under Admin or just "
             "uninstall Velmo Tools.");
    return;
  }
  std::error_code ec;
  if (!fs::exists(Values.InstalledFile, ec)) {
    if (!CommandLine.Silent) info_box("The Velmo Edit application has been unregistered and removed.");
  } else if (!Values.IsInstalledCopy) {
    if (fs::remove(Values.InstalledFile, ec) && !CommandLine.Silent)
      info_box("The Velmo Edit application has been unregistered and deleted.");
  }
  // Reached when the running file is the installed copy or its removal failed; this box, too, is
  // left out only with Silent.
  if (fs::exists(Values.InstalledFile, ec) && !CommandLine.Silent)
    info_box("The Velmo Edit application has been unregistered but can't be deleted.\rYou can delete it from " +
             Values.InstalledFolder + ".");
}
