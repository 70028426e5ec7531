/*
 * Resolves the user's folders from XDG variables, HOME or the password database, Qt's standard
 * locations and the running executable's path, falling back to fixed paths under home. The suite's
 * own settings, temporary and runtime folders all pass through created(), which checks them with
 * suite_dir_is_safe and ensure_private_dir. A folder that passes is a directory owned by the
 * current user with no group or other permission bits, created with mode 0700 when it was missing.
 * A folder that fails is reported on stderr and UnsafeFolder is thrown, so callers of those three
 * getters must expect the exception.
 */
#include "folders.h"

#include "executable_path.h"

#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform::folders {
namespace {

// The variable counts only when it is set, non-empty and absolute: XDG_CONFIG_HOME="cfg" yields
// the fallback home()+"/.config".
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  if (v && *v && v[0] == '/') return v;
  return fallback;
}

// The suite's own folders hold settings, keys, sockets and locks: one that others could
// write may already hold what they put there, so it is refused rather than tightened
// (one that they could only read or enter is made private).
bool suite_dir_is_safe(const std::string& dir) {
  struct stat st {};
  // lstat does not follow a symlink, so a link is not a directory here and ensure_private_dir then
  // refuses it too.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return ensure_private_dir(dir);
}

// The folder, once it is private; a folder that cannot be made so is never used.
std::string created(const std::string& dir) {
  if (!suite_dir_is_safe(dir)) {
    auto text = "the folder " + dir +
                " is not private (owned by another user, writable by others, or not a folder): not using it";
    std::fprintf(stderr, "velmo folders: %s\n", text.c_str());
    throw UnsafeFolder(text);
  }
  return dir;
}

}  // namespace

std::string home() {
  // An empty HOME is treated as unset; with no password entry either, the root folder is used.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "/";
}

std::string documents() {
  auto p = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString();
  return p.empty() ? home() + "/Documents" : p;
}

std::string desktop() {
  auto p = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toStdString();
  return p.empty() ? home() + "/Desktop" : p;
}

std::string config_home() { return env_or("XDG_CONFIG_HOME", home() + "/.config"); }
std::string local_app_data() { return env_or("XDG_DATA_HOME", home() + "/.local/share"); }
std::string cache_home() { return env_or("XDG_CACHE_HOME", home() + "/.cache"); }

std::string settings_dir() { return created(config_home() + "/tarvik"); }
std::string temp_dir() { return created(cache_home() + "/tarvik/tmp"); }

std::string runtime_dir() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  // The runtime folder is used only when it is absolute, an existing directory and owned by this
  // user; stat follows a link here, unlike the checks in ensure_private_dir.
  if (rt && rt[0] == '/' && ::stat(rt, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid())
    return created(std::string(rt) + "/tarvik");
  return created(cache_home() + "/tarvik/run");
}

// Neither created nor checked, unlike the suite's per-user folders.
std::string machine_dir() { return env_or("VELMO_MACHINE_DIR", "/var/lib/tarvik"); }

std::string program_dir() {
  auto exe = executable_path();
  // current_path may throw std::filesystem::error when the working directory is gone.
  return exe.empty() ? fs::current_path().string() : fs::path(exe).parent_path().string();
}

std::string program_file_name() {
  auto exe = executable_path();
  return exe.empty() ? std::string() : fs::path(exe).filename().string();
}

bool ensure_private_dir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    // Parents get default permissions, and errors are ignored: the mkdir below reports them.
    fs::create_directories(fs::path(dir).parent_path(), ec);
    // EEXIST covers another process creating the folder between the lstat and the mkdir; the umask
    // can only narrow 0700.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (::lstat(dir.c_str(), &st) != 0) return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
  // Any group or other bit forces 0700: mode 0755 gives 0755 & 077 = 055, so chmod runs.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace platform::folders
