#include "bench/peer_mounts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <grp.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace peerbench {
namespace {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input, when asked for
  int out = -1;  // its standard output, when asked for
};

// Starts argv with env (NAME=VALUE) over our environment. The child's standard input
// is a pipe when with_input (else /dev/null), its standard output a pipe when
// with_output (else the log), its standard error the log. The environment is built
// before the spawn: this process runs the service's threads. With own_group the child
// leads a new process group, so that what it starts can be told from other runs' processes.
Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool with_input,
            bool with_output, const std::string& log, bool own_group = false) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const size_t equals = entry.find('=');
    const std::string name = entry.substr(0, equals == std::string::npos ? entry.size() : equals + 1);
    bool replaced = false;
    for (const auto& mine : env) replaced = replaced || mine.rfind(name, 0) == 0;
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  Child child;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (with_input && ::pipe2(in, O_CLOEXEC) != 0) return child;
  if (with_output && ::pipe2(out, O_CLOEXEC) != 0) {
    if (with_input) ::close(in[0]), ::close(in[1]);
    return child;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (with_input) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (with_output) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else posix_spawn_file_actions_adddup2(&actions, 2, 1);
  pid_t pid = -1;
  SpawnAttributes attributes;
  if (own_group) attributes.NewProcessGroup();
  const int rc = posix_spawn(&pid, args[0], &actions, attributes.get(), args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (with_input) ::close(in[0]);
  if (with_output) ::close(out[1]);
  if (rc != 0) {
    if (with_input) ::close(in[1]);
    if (with_output) ::close(out[0]);
    return child;
  }
  child.pid = pid;
  child.in = with_input ? in[1] : -1;
  child.out = with_output ? out[0] : -1;
  return child;
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) done += static_cast<size_t>(n);
  }
}

// One line of fd (without its end), waiting at most timeout for each byte.
std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(timeout.count())) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string ReadAll(int fd, std::chrono::milliseconds timeout) {
  std::string text;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  ssize_t n;
  while (::poll(&p, 1, static_cast<int>(timeout.count())) > 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  return text;
}

// Waits for our child's end; false when it is still running after timeout.
bool WaitChild(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr) {
  const auto deadline = Clock::now() + timeout;
  int st = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (status) *status = st;
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void EndChild(pid_t pid) {
  if (pid <= 0) return;
  if (WaitChild(pid, std::chrono::seconds(30))) return;
  ::kill(pid, SIGTERM);
  if (WaitChild(pid, std::chrono::seconds(10))) return;
  ::kill(pid, SIGKILL);
  WaitChild(pid, std::chrono::seconds(10));
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The processes of process group group other than its leader: what a child started in a
// group of its own (Spawn's own_group) started in turn, also after a double fork.
std::vector<pid_t> GroupMembers(pid_t group) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == group) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) == 3 && pgrp == group &&
        state != 'Z')
      pids.push_back(pid);
  }
  return pids;
}

// Ends what is left of the process group a child of ours led: SIGTERM, then SIGKILL.
void EndGroup(pid_t group) {
  if (group <= 0 || GroupMembers(group).empty()) return;
  ::kill(-group, SIGTERM);
  if (WaitFor([&] { return GroupMembers(group).empty(); }, std::chrono::seconds(10))) return;
  ::kill(-group, SIGKILL);
}

// A mount left behind by a peer that did not unmount is detached, so that the work
// folder can be removed.
void DetachIfMounted(const std::string& folder) {
  if (IsMountPoint(folder)) ::umount2(folder.c_str(), MNT_DETACH);
}

std::string MakeDir(const std::string& dir) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

// ---- Velmo's drive -------------------------------------------------------------------

class VelmoMount : public Mount {
 public:
  VelmoMount(Account account, std::string helper, std::string work_dir, bool logging, std::string uploader)
      : account_(std::move(account)),
        helper_(std::move(helper)),
        work_(std::move(work_dir)),
        uploader_(std::move(uploader)),
        logging_(logging) {}
  ~VelmoMount() override { Stop(); }
  const char* name() const override { return "velmo"; }
  pid_t server_pid() const override { return child_.pid; }
  // The helper leads a process group of its own; the upload program it starts (detached
  // by a double fork) stays in that group.
  std::vector<pid_t> helper_pids() const override { return child_.pid > 0 ? GroupMembers(child_.pid) : std::vector<pid_t>{}; }

  bool Start(std::string* error) override {
    // Settings, atoms and logs of a home of its own: the user's stay untouched.
    const std::string home = MakeDir(work_ + "/home");
    std::vector<std::string> env = {"HOME=" + home, "QT_QPA_PLATFORM=offscreen"};
    const std::pair<const char*, const char*> dirs[] = {{"XDG_CONFIG_HOME", "/.config"},
                                                        {"XDG_CACHE_HOME", "/.cache"},
                                                        {"XDG_DATA_HOME", "/.local/share"},
                                                        {"XDG_RUNTIME_DIR", "/run"},
                                                        {"VELMO_MACHINE_DIR", "/machine"}};
    for (auto [var, sub] : dirs) env.push_back(std::string(var) + "=" + MakeDir(home + sub));
    root_ = MakeDir(work_ + "/mounts");
    std::vector<std::string> argv = {helper_, "--address", account_.api_address, "--user", account_.user,
                                     "--password", account_.password, "--root", root_, "--letter", "S",
                                     "--cache", MakeDir(work_ + "/cache"), "--logging", logging_ ? "on" : "off"};
    // The upload program starts with the mount, as the drive program starts it.
    argv.insert(argv.end(), {"--uploader", uploader_, "--start-uploader", "on"});
    child_ = Spawn(argv, env, true, true, work_ + "/drive.log", true);
    if (child_.pid <= 0) {
      *error = "cannot start " + helper_;
      return false;
    }
    const std::string line = ReadLine(child_.out, std::chrono::seconds(60));
    if (line.rfind("drive ", 0) != 0) {
      *error = "the drive did not mount (" + line + "); see " + work_ + "/drive.log";
      return false;
    }
    folder_ = line.substr(6);
    return true;
  }

  void Stop() override {
    if (child_.pid <= 0) return;
    WriteAll(child_.in, "quit\n");
    ReadLine(child_.out, std::chrono::seconds(30));  // "unmounted"
    ::close(child_.in);
    ::close(child_.out);
    EndChild(child_.pid);
    EndGroup(child_.pid);  // an upload program the helper did not end
    child_ = {};
    if (!folder_.empty()) DetachIfMounted(folder_);
  }

 private:
  Account account_;
  std::string helper_, work_, uploader_, root_;
  bool logging_;
  Child child_;
};

// ---- rclone --------------------------------------------------------------------------

class RcloneMount : public Mount {
 public:
  RcloneMount(Account account, std::string rclone, std::string work_dir)
      : account_(std::move(account)), rclone_(std::move(rclone)), work_(std::move(work_dir)) {}
  ~RcloneMount() override { Stop(); }
  const char* name() const override { return "rclone"; }
  pid_t server_pid() const override { return pid_; }

  bool Start(std::string* error) override {
    MakeDir(work_);
    const std::string log = work_ + "/rclone.log";
    const std::string config = work_ + "/rclone.conf";
    std::ofstream(config).flush();
    // rclone takes its WebDAV password obscured; it reads it from its input here, so it
    // shows on no command line.
    Child obscure = Spawn({rclone_, "obscure", "-"}, {"RCLONE_CONFIG=" + config}, true, true, log);
    if (obscure.pid <= 0) {
      *error = "cannot start " + rclone_;
      return false;
    }
    WriteAll(obscure.in, account_.password + "\n");
    ::close(obscure.in);
    std::string obscured = ReadAll(obscure.out, std::chrono::seconds(30));
    ::close(obscure.out);
    int status = 0;
    if (!WaitChild(obscure.pid, std::chrono::seconds(30), &status) || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      *error = "rclone obscure failed; see " + log;
      return false;
    }
    while (!obscured.empty() && (obscured.back() == '\n' || obscured.back() == '\r')) obscured.pop_back();

    folder_ = MakeDir(work_ + "/mount");
    pid_ = Spawn({rclone_, "mount", ":webdav:", folder_, "--vfs-cache-mode", "full", "--attr-timeout", "10s",
                  "--cache-dir", MakeDir(work_ + "/cache")},
                 {"RCLONE_CONFIG=" + config, "RCLONE_WEBDAV_URL=" + account_.webdav_address,
                  "RCLONE_WEBDAV_VENDOR=other", "RCLONE_WEBDAV_USER=" + account_.user,
                  "RCLONE_WEBDAV_PASS=" + obscured},
                 false, false, log)
               .pid;
    if (pid_ <= 0) {
      *error = "cannot start " + rclone_;
      return false;
    }
    const bool mounted = WaitFor(
        [&] { return IsMountPoint(folder_) || ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(60));
    if (!mounted || !IsMountPoint(folder_)) {
      *error = "rclone did not mount; see " + log;
      return false;
    }
    return true;
  }

  void Stop() override {
    if (pid_ <= 0) return;
    // rclone unmounts and ends on SIGTERM.
    ::kill(pid_, SIGTERM);
    EndChild(pid_);
    pid_ = -1;
    DetachIfMounted(folder_);
  }

 private:
  Account account_;
  std::string rclone_, work_;
  pid_t pid_ = -1;
};

// ---- davfs2 --------------------------------------------------------------------------

// The pid of the mount.davfs process that serves folder (it leaves its starter behind).
pid_t Davfs2Daemon(const std::string& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t end; (end = cmdline.find('\0', start)) != std::string::npos; start = end + 1)
      args.push_back(cmdline.substr(start, end - start));
    if (args.empty() || fs::path(args[0]).filename() != "mount.davfs") continue;
    for (const auto& a : args)
      if (a == folder) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// mount.davfs refuses a folder whose pid file (named after the folder) it finds; one left
// by a run that was killed names a process that is gone, and goes.
void RemoveStaleDavfs2PidFile(const std::string& folder) {
  std::error_code ec;
  const std::string absolute = fs::weakly_canonical(folder, ec).string();
  if (ec || absolute.find_first_not_of('/') == std::string::npos) return;
  std::string name = absolute.substr(absolute.find_first_not_of('/'));
  std::replace(name.begin(), name.end(), '/', '-');
  const std::string pid_file = "/var/run/mount.davfs/" + name + ".pid";
  std::ifstream in(pid_file);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return;
  if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return;
  ::unlink(pid_file.c_str());
}

class Davfs2Mount : public Mount {
 public:
  Davfs2Mount(Account account, std::string helper, std::string work_dir, int cache_mib)
      : account_(std::move(account)), helper_(std::move(helper)), work_(std::move(work_dir)), cache_mib_(cache_mib) {}
  ~Davfs2Mount() override { Stop(); }
  const char* name() const override { return "davfs2"; }
  pid_t server_pid() const override { return daemon_; }

  bool Start(std::string* error) override {
    MakeDir(work_);
    ::chmod(work_.c_str(), 0711);
    // mount.davfs serves as its own user and group (davfs2 by default) in a folder of its
    // own that it makes in the cache folder: root's, writable by that group, as the
    // package's /var/cache/davfs2.
    const std::string cache = MakeDir(work_ + "/cache");
    if (const group* dav = ::getgrnam("davfs2")) {
      ::chown(cache.c_str(), 0, dav->gr_gid);
      ::chmod(cache.c_str(), 0775);
    }
    const std::string log = work_ + "/davfs2.log";
    const std::string conf = work_ + "/davfs2.conf";
    {
      std::ofstream out(conf, std::ios::trunc);
      // As the control panel mounts (platform/network_drives.cpp): no WebDAV locks, and a
      // 64 KiB buffer for the directory reads of kernels from 6.16 on. The cache lies in
      // the work folder and holds the file read, as its default 50 MiB would not.
      out << "use_locks 0\nbuf_size 64\ncache_dir " << cache << "\ncache_size "
          << cache_mib_ << "\n";
    }
    ::chmod(conf.c_str(), 0600);
    folder_ = MakeDir(work_ + "/mount");
    const std::string options =
        "uid=" + std::to_string(::getuid()) + ",gid=" + std::to_string(::getgid()) + ",conf=" + conf;
    if (!IsMountPoint(folder_)) RemoveStaleDavfs2PidFile(folder_);
    // mount.davfs asks for the user name, then the password, on its input.
    Child child = Spawn({helper_, account_.webdav_address, folder_, "-o", options}, {}, true, false, log);
    if (child.pid <= 0) {
      *error = "cannot start " + helper_;
      return false;
    }
    WriteAll(child.in, account_.user + "\n" + account_.password + "\n");
    ::close(child.in);
    int status = 0;
    if (!WaitChild(child.pid, std::chrono::seconds(60), &status)) {
      EndChild(child.pid);
      *error = "mount.davfs did not finish; see " + log;
      return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !IsMountPoint(folder_)) {
      *error = "davfs2 did not mount; see " + log;
      return false;
    }
    daemon_ = Davfs2Daemon(folder_);
    mounted_ = true;
    return true;
  }

  void Stop() override {
    if (!mounted_) return;
    mounted_ = false;
    // umount hands the end to mount.davfs, which writes its cache back and leaves.
    const std::string umount = FindProgram("umount", {"/usr/bin", "/bin"});
    if (!umount.empty()) {
      Child child = Spawn({umount, folder_}, {}, false, false, work_ + "/davfs2.log");
      if (child.pid > 0) EndChild(child.pid);
    }
    if (daemon_ > 0)
      WaitFor([&] { return ::kill(daemon_, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(60));
    DetachIfMounted(folder_);
  }

 private:
  Account account_;
  std::string helper_, work_;
  int cache_mib_;
  pid_t daemon_ = -1;
  bool mounted_ = false;
};

// mountinfo writes a space, tab, newline and backslash in octal.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

SpawnAttributes::SpawnAttributes() {
  posix_spawnattr_init(&attributes_);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes_, &defaults);
  posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
}

void SpawnAttributes::NewProcessGroup() {
  short flags = 0;
  posix_spawnattr_getflags(&attributes_, &flags);
  posix_spawnattr_setflags(&attributes_, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
  posix_spawnattr_setpgroup(&attributes_, 0);
}

SpawnAttributes::~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

std::unique_ptr<Mount> MakeVelmoMount(const Account& account, const std::string& helper,
                                      const std::string& work_dir, bool drive_logging, const std::string& uploader) {
  return std::make_unique<VelmoMount>(account, helper, work_dir, drive_logging, uploader);
}

std::unique_ptr<Mount> MakeRcloneMount(const Account& account, const std::string& rclone,
                                       const std::string& work_dir) {
  return std::make_unique<RcloneMount>(account, rclone, work_dir);
}

std::unique_ptr<Mount> MakeDavfs2Mount(const Account& account, const std::string& mount_davfs,
                                       const std::string& work_dir, int cache_mib) {
  return std::make_unique<Davfs2Mount>(account, mount_davfs, work_dir, cache_mib);
}

std::string FindProgram(const std::string& name, const std::vector<std::string>& extra_dirs) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    size_t start = 0;
    for (size_t end; (end = p.find(':', start)) != std::string::npos; start = end + 1)
      dirs.push_back(p.substr(start, end - start));
    dirs.push_back(p.substr(start));
  }
  dirs.insert(dirs.end(), extra_dirs.begin(), extra_dirs.end());
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

namespace {

std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point ...
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    const size_t end = line.find(' ', at + 1);
    points.push_back(Unescape(line.substr(at + 1, end - at - 1)));
  }
  return points;
}

}  // namespace

bool IsMountPoint(const std::string& path) {
  for (const auto& point : MountPoints())
    if (point == path) return true;
  return false;
}

void DetachMountsUnder(const std::string& folder) {
  auto points = MountPoints();
  // The deepest first.
  std::sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& point : points)
    if (point == folder || point.rfind(folder + "/", 0) == 0) ::umount2(point.c_str(), MNT_DETACH);
}

}  // namespace peerbench
