/*
 * Maps drive letters to WebDAV URLs mounted at the folder <mount root>/<letter>. add_connection
 * turns a backslash network path into a URL, creates the letter's folder and asks the process's
 * Mapper to mount it. After a successful mount it records the remote name and user under
 * Network\<letter> in the current user's registry. Both Mappers drive an outside program through
 * run_with_input, which feeds credentials on standard input and collects its combined output. A
 * failed run's output is turned into an error code by keyword.
 */
#include "network_drives.h"

#include "folders.h"
#include "program_search.h"
#include "registry.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <chrono>
#include <thread>
#include <unistd.h>

// Handed to posix_spawn so that the helper inherits this process's environment.
extern char** environ;

namespace platform::network_drives {
namespace {

constexpr const char* kNetworkKey = "Network";

// ASCII only, independent of the locale.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool valid_letter(char letter) { return upper(letter) >= 'A' && upper(letter) <= 'Z'; }

// 'c' gives "Network\C".
std::string letter_key(char letter) { return std::string(kNetworkKey) + "\\" + std::string(1, upper(letter)); }

std::mutex& mapper_lock() {
  static std::mutex m;  // guards current_mapper(); taken alone
  return m;
}

// Empty until mapper() or set_mapper() first fills it.
std::shared_ptr<Mapper>& current_mapper() {
  static std::shared_ptr<Mapper> m;
  return m;
}

// A failed mount helper's words as a code: refused credentials, or the address not found.
int code_from_output(const std::string& output) {
  // "Please enter the username to authenticate with server ... mounting failed: 401 Unauthorized"
  // is cut to start at "mounting failed", so the question's "authenticate" cannot match.
  std::string text = lower(output);
  // The helper's own questions ("... to authenticate with server") come before its verdict.
  if (const size_t verdict = text.find("mounting failed"); verdict != std::string::npos) text.erase(0, verdict);
  // The checks run in order, so text matching both a credential word and a permission word counts
  // as a bad password. Unmatched text, empty output included, is a bad network name.
  if (text.find("401") != std::string::npos || text.find("unauthorized") != std::string::npos ||
      text.find("could not authenticate") != std::string::npos)
    return kErrorInvalidPassword;
  if (text.find("permission") != std::string::npos || text.find("not permitted") != std::string::npos ||
      text.find("only root") != std::string::npos)
    return kErrorAccessDenied;
  return kErrorBadNetName;
}

// The davfs2 settings of our mounts: no WebDAV locks (an editor's lock would outlive a
// crash of the mount), and a 64 KiB buffer: davfs2 1.6 answers the larger directory reads
// of newer kernels (6.16 on) with EINVAL when its buffer is smaller than the request.
std::string davfs2_config() {
  const std::string dir = folders::settings_dir() + "/davfs2";
  // On failure the mount runs without a conf= option.
  if (!folders::ensure_private_dir(dir)) return {};
  const std::string file = dir + "/davfs2.conf";
  std::ofstream out(file, std::ios::trunc);
  out << "use_locks 0\nbuf_size 64\n";
  out.close();
  ::chmod(file.c_str(), 0600);
  // The stream's state reflects both the open and the write, so either failing gives an empty
  // path.
  return out ? file : std::string();
}

// The URL's host for gvfs's folder names.
std::string url_host(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return {};
  std::string rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find('/'));
  return rest.substr(0, rest.find(':'));
}

}  // namespace

std::string error_text(int code) {
  switch (code) {
    case kNoError: return "The operation completed successfully";
    case kErrorAccessDenied: return "Access is denied";
    case kErrorBadNetName: return "The network name cannot be found";
    case kErrorAlreadyAssigned: return "The local device name is already in use";
    case kErrorInvalidPassword: return "The specified network password is not correct";
    case kErrorBadDevice: return "The specified device name is invalid";
    case kErrorConnectionUnavail: return "The device is not currently connected but it is a remembered connection";
    case kErrorNoNetwork: return "The network is not present or not started";
    case kErrorCancelled: return "The operation was canceled by the user";
    case kErrorNotConnected: return "The network connection does not exist";
    default: return "Error " + std::to_string(code);
  }
}

std::optional<std::string> url_from_network_path(std::string_view path) {
  // At least two backslashes and one more character.
  if (path.size() < 3 || path.substr(0, 2) != "\\\\") return std::nullopt;
  std::string rest(path.substr(2));
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits on backslashes and drops empty components, so "\\h\\a\" yields "h" and "a".
  while (start <= rest.size()) {
    const size_t end = rest.find('\\', start);
    std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::string host = parts.front();
  bool ssl = false;
  std::string port;
  // "host@SSL@port", "host@port", "host@SSL"
  if (const size_t at = host.find('@'); at != std::string::npos) {
    // Each piece after the first '@' is either "SSL" (any case) or the port; a later port piece
    // replaces an earlier one. "h@SSL@444" gives host "h", https and port "444".
    std::string tail = host.substr(at + 1);
    host = host.substr(0, at);
    while (!tail.empty()) {
      const size_t next = tail.find('@');
      const std::string piece = tail.substr(0, next);
      if (lower(piece) == "ssl") ssl = true;
      else port = piece;
      tail = next == std::string::npos ? std::string() : tail.substr(next + 1);
    }
  }
  if (host.empty()) return std::nullopt;
  for (char c : host + port)
    if (c == '/' || c == '?' || c == '#' || static_cast<unsigned char>(c) <= ' ') return std::nullopt;
  // Only a last component named DavWWWRoot (any case) is dropped, so "\\h\DavWWWRoot" yields the
  // root URL.
  if (!parts.empty() && lower(parts.back()) == "davwwwroot") parts.pop_back();
  std::string url = (ssl ? "https://" : "http://") + host + (port.empty() ? "" : ":" + port) + "/";
  for (size_t i = 1; i < parts.size(); ++i) url += parts[i] + "/";
  return url;
}

std::string drive_folder(const std::string& mount_root, char letter) {
  // Callers treat the empty result as kErrorBadDevice.
  if (!valid_letter(letter)) return {};
  return mount_root + "/" + std::string(1, upper(letter));
}

bool is_mount_point(const std::string& folder) {
  struct stat self {}, parent {};
  if (::lstat(folder.c_str(), &self) != 0) return false;
  // lstat comes first so that GioMapper's symlink is seen; stat then follows it to the target.
  if (S_ISLNK(self.st_mode)) {  // a gvfs drive: a link to the mount's folder
    return ::stat(folder.c_str(), &self) == 0 && S_ISDIR(self.st_mode);
  }
  if (!S_ISDIR(self.st_mode)) return false;
  const std::string up = folder + "/..";
  if (::stat(up.c_str(), &parent) != 0) return false;
  // A different device than the parent means a mount; the same inode as the parent happens only at
  // the file system root, where ".." is the folder itself.
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

std::set<char> letters_in_use(const std::string& mount_root) {
  std::set<char> used;
  for (char l = 'A'; l <= 'Z'; ++l)
    if (is_mount_point(drive_folder(mount_root, l))) used.insert(l);
  return used;
}

bool folder_accessible(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  ::closedir(dir);
  return true;
}

std::optional<Remembered> remembered(char letter) {
  if (!valid_letter(letter)) return std::nullopt;
  Registry reg(Registry::CurrentUser);
  if (!reg.open_key_read_only(letter_key(letter))) return std::nullopt;
  auto remote = reg.read_string("RemotePath");
  // An empty RemotePath counts as not remembered.
  if (!remote || remote->empty()) return std::nullopt;
  return Remembered{upper(letter), *remote, reg.read_string("UserName").value_or("")};
}

bool remember(const Remembered& connection) {
  if (!valid_letter(connection.letter)) return false;
  Registry reg(Registry::CurrentUser);
  // The && chain stops at the first failed write, which can leave the earlier values written.
  return reg.open_key(letter_key(connection.letter), true) &&
         reg.write_string("RemotePath", connection.remote_name) &&
         reg.write_string("UserName", connection.user) &&
         reg.write_string("ProviderName", "Web Client Network") && reg.write_dword("ConnectionType", 1);
}

bool forget(char letter) {
  if (!valid_letter(letter)) return false;
  Registry reg(Registry::CurrentUser);
  // Deletes the whole key of the letter, with all its values.
  return reg.delete_key(letter_key(letter));
}

int run_with_input(const std::vector<std::string>& argv, const std::string& input,
                   std::chrono::milliseconds timeout, std::string* output, std::stop_token stop) {
  if (argv.empty()) return -1;
  int in[2], out[2];
  // O_CLOEXEC keeps the other pipe ends out of the helper; dup2 gives the copies on 0, 1 and 2 no
  // close-on-exec flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Standard error shares the output pipe, so output carries both streams in the order written.
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path, which is why callers resolve it
  // with find_program.
  const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  // The child's ends are closed here, so out[0] reaches end of file once every writer of it has
  // closed.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return -1;
  }
  // The input is written as the helper takes it, beside reading its output, so neither
  // side can block the other. A helper that ends without reading it must not end us:
  // SIGPIPE is blocked for this thread meanwhile, and one it raised is taken back.
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  // With no input, the helper sees end of file on its first read.
  if (input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }

  // The helper may leave a daemon that keeps our output pipe open: wait for the helper's
  // own end, not for the pipe's.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  bool ended = false;
  while (true) {
    pollfd p[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    ::poll(p, in[1] >= 0 ? 2 : 1, 50);
    if (in[1] >= 0) {
      // Partial writes advance written. For 10 bytes of input with 4 taken, the next write offers
      // the remaining 6.
      const ssize_t w = ::write(in[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A hard write error, such as EPIPE from a helper that closed its input, stops the feeding.
      if (written == input.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      ended = true;
      break;
    }
    // The deadline is checked only after waitpid, so a helper that ended just in time still counts
    // as ended.
    if (std::chrono::steady_clock::now() >= deadline || stop.stop_requested()) break;
  }
  if (in[1] >= 0) ::close(in[1]);
  const timespec none{0, 0};
  // A zero timeout takes any pending SIGPIPE without waiting, so restoring the mask cannot deliver
  // it.
  while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // A helper still running is sent SIGTERM and then reaped with a blocking wait.
  if (!ended) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &status, 0);
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (output) *output = text;
  // A helper killed by a signal, or stopped by the deadline or stop token, gives -1 even when its
  // output was captured.
  if (!ended || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

Davfs2Mapper::Davfs2Mapper(std::chrono::milliseconds timeout) : timeout_(timeout) {}

int Davfs2Mapper::mount(const std::string& url, const std::string& folder, const std::string& user,
                        const std::string& password, std::stop_token stop) {
  // Mount helpers usually live in the sbin folders, which are appended to the search path.
  std::string helper = find_program("mount.davfs", program_search_path() + ":/usr/sbin:/sbin");
  if (helper.empty()) return kErrorNoNetwork;
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    const std::string conf = davfs2_config();
    // The real user's ids, for example "uid=1000,gid=1000,conf=...", make the mounted files belong
    // to the caller.
    std::string options = "uid=" + std::to_string(::getuid()) + ",gid=" + std::to_string(::getgid());
    if (!conf.empty()) options += ",conf=" + conf;
    argv = {helper, url, folder, "-o", options};
  } else {
    // An ordinary user mounts only what an fstab entry with "user" allows.
    argv = {helper, folder};
  }
  // mount.davfs asks for the user name, then the password, on its input.
  const std::string input = user + "\n" + password + "\n";
  std::string output;
  int code = run_with_input(argv, input, timeout_, &output, stop);
  // The daemon of an earlier mount of the folder writes its cache back after the unmount
  // and keeps its PID file until it ends: a mount right after an unmount waits for that.
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Retries every 200 ms for up to 10 s, only while the helper reports a leftover PID file and
  // nothing is mounted at the folder.
  while (code != 0 && !stop.stop_requested() && !is_mount_point(folder) &&
         lower(output).find("found pid file") != std::string::npos && std::chrono::steady_clock::now() < patience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    code = run_with_input(argv, input, timeout_, &output, stop);
  }
  // A stop wins only when nothing got mounted.
  if (stop.stop_requested() && !is_mount_point(folder)) return kErrorCancelled;
  // Both exit status 0 and an actual mount are required; an exit status of 0 without a mount falls
  // through to code_from_output.
  if (code == 0 && is_mount_point(folder)) return kNoError;
  return code_from_output(output);
}

int Davfs2Mapper::unmount(const std::string& folder) {
  std::string helper = find_program("umount", program_search_path() + ":/usr/bin:/bin");
  if (helper.empty()) return kErrorNoNetwork;
  std::string output;
  // Any other outcome, including a helper that could not start, is reported as not connected.
  return run_with_input({helper, folder}, "", timeout_, &output) == 0 ? kNoError : kErrorNotConnected;
}

GioMapper::GioMapper(std::chrono::milliseconds timeout) : timeout_(timeout) {}

int GioMapper::mount(const std::string& url, const std::string& folder, const std::string& user,
                     const std::string& password, std::stop_token stop) {
  const std::string gio = find_program("gio");
  if (gio.empty()) return kErrorNoNetwork;
  std::string location = url;
  if (location.rfind("https://", 0) == 0) location = "davs://" + location.substr(8);
  else if (location.rfind("http://", 0) == 0) location = "dav://" + location.substr(7);
  std::string output;
  // gio asks for the user name and the password on its input.
  const int code = run_with_input({gio, "mount", location}, user + "\n" + password + "\n", timeout_, &output, stop);
  if (stop.stop_requested()) return kErrorCancelled;
  // An "already mounted" answer is treated as success, so an existing gvfs mount is reused.
  if (code != 0 && lower(output).find("already mounted") == std::string::npos) return code_from_output(output);
  // gvfs shows the mount below $XDG_RUNTIME_DIR/gvfs as "dav:host=...,..." or "davs:...".
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime) return kErrorBadNetName;
  // The match uses the host alone: the first gvfs entry whose name starts with "dav" and contains
  // "host=<host>" gets linked.
  const std::string host = url_host(url);
  std::error_code ec;
  // With the error_code overload, a missing gvfs folder gives no entries, and the result is
  // kErrorBadNetName.
  for (const auto& entry : std::filesystem::directory_iterator(std::string(runtime) + "/gvfs", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("dav", 0) == 0 && name.find("host=" + host) != std::string::npos) {
      // remove only deletes a file or an empty folder; if the folder still exists, the link cannot
      // be made and the result is kErrorBadDevice.
      std::filesystem::remove(folder, ec);  // the empty folder made for the letter
      std::filesystem::create_directory_symlink(entry.path(), folder, ec);
      return ec ? kErrorBadDevice : kNoError;
    }
  }
  return kErrorBadNetName;
}

int GioMapper::unmount(const std::string& folder) {
  const std::string gio = find_program("gio");
  std::error_code ec;
  // A folder that is not a symlink, such as a davfs2 mount, is reported as not connected.
  const auto target = std::filesystem::read_symlink(folder, ec);
  if (ec) return kErrorNotConnected;
  std::string output;
  // gio's exit status is not consulted; the link is removed and kNoError returned either way.
  if (!gio.empty()) run_with_input({gio, "mount", "-u", target.string()}, "", timeout_, &output);
  std::filesystem::remove(folder, ec);
  return kNoError;
}

std::shared_ptr<Mapper> default_mapper() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // All three conditions must hold; otherwise davfs2 is used.
  if (bus && *bus && !find_program("gio").empty() &&
      std::filesystem::exists("/usr/libexec/gvfsd-dav"))
    return std::make_shared<GioMapper>();
  return std::make_shared<Davfs2Mapper>();
}

std::shared_ptr<Mapper> mapper() {
  std::lock_guard l(mapper_lock());
  // Created on first use under the lock; after set_mapper(nullptr), the next call creates a new
  // default.
  if (!current_mapper()) current_mapper() = default_mapper();
  return current_mapper();
}

void set_mapper(std::shared_ptr<Mapper> m) {
  std::lock_guard l(mapper_lock());
  current_mapper() = std::move(m);
}

int add_connection(const std::string& mount_root, char letter, const std::string& remote_name,
                   const std::string& user, const std::string& password, std::stop_token stop) {
  const std::string folder = drive_folder(mount_root, letter);
  if (folder.empty()) return kErrorBadDevice;
  const auto url = url_from_network_path(remote_name);
  if (!url) return kErrorBadNetName;
  // Checked before the folder is created, so an existing mount is refused rather than mounted
  // over.
  if (is_mount_point(folder)) return kErrorAlreadyAssigned;
  std::error_code ec;
  // Also creates mount_root itself when it is missing.
  std::filesystem::create_directories(folder, ec);
  if (ec) return kErrorBadDevice;
  if (stop.stop_requested()) return kErrorCancelled;
  const int code = mapper()->mount(*url, folder, user, password, stop);
  if (code != kNoError) return code;
  // The password goes only to the mapper and is not remembered. A failed registry write does not
  // undo the mount.
  remember({upper(letter), remote_name, user});
  return kNoError;
}

int get_connection(const std::string& mount_root, char letter, std::string& remote_name) {
  remote_name.clear();
  const auto record = remembered(letter);
  if (!record) return kErrorNotConnected;
  remote_name = record->remote_name;
  // The registry record decides: a mounted folder without a record still gives kErrorNotConnected.
  return is_mount_point(drive_folder(mount_root, letter)) ? kNoError : kErrorConnectionUnavail;
}

int cancel_connection(const std::string& mount_root, char letter, bool forget_it) {
  const std::string folder = drive_folder(mount_root, letter);
  if (folder.empty()) return kErrorBadDevice;
  int code = kErrorNotConnected;
  if (is_mount_point(folder)) code = mapper()->unmount(folder);
  // Unmounted with forget_it and a deleted key gives kNoError; unmounted otherwise gives
  // kErrorNotConnected; a mounted folder keeps the unmount's own code.
  if (forget_it && forget(letter) && code == kErrorNotConnected) code = kNoError;
  return code;
}

}  // namespace platform::network_drives
