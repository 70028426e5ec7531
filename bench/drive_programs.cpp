/*
 * Sets up and runs the drive programs for the benchmarks. PrivateEnvironment gives this process,
 * and each child, its own folders below one root and removes the proxy variables. TMountHelper
 * forks the mount helper, talks to it through two pipes, reads its replies one line at a time and
 * reads its peak memory from /proc. TPrograms copies the drive and upload programs into a folder
 * of their own and starts them from there. It then polls until the drive's folder is mounted, and
 * ends the programs with a signal, a grace time and a kill.
 */
#include "drive_programs.h"

#include "client/drive_messages.h"
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "platform/processes.h"

#include <chrono>
#include <fcntl.h>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bench {

void PrivateEnvironment(const std::string& Root) {
  // Each variable is set to Root plus its suffix. For example, Root "/tmp/r" gives
  // HOME=/tmp/r/home and XDG_CONFIG_HOME=/tmp/r/home/.config, and each folder is made before it is
  // named.
  const std::pair<const char*, const char*> dirs[] = {
      {"HOME", "/home"},           {"XDG_CONFIG_HOME", "/home/.config"}, {"XDG_CACHE_HOME", "/home/.cache"},
      {"XDG_DATA_HOME", "/home/.local/share"}, {"XDG_RUNTIME_DIR", "/run"}, {"VELMO_MACHINE_DIR", "/machine"},
  };
  for (auto [var, sub] : dirs) {
    const std::string dir = Root + sub;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    ::setenv(var, dir.c_str(), 1);
  }
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(v);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// SIGTERM goes first, so Stop's "quit" may reach a process that is already ending; Line then
// returns at the end of its output.
TMountHelper::~TMountHelper() {
  if (FPid > 0) {
    ::kill(FPid, SIGTERM);
    Stop();
  }
}

std::string TMountHelper::Start(const std::string& Helper, const std::string& Home,
                                const std::vector<std::string>& Arguments) {
  // toChild carries commands to the helper's standard input, and fromChild carries its standard
  // output back.
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0) return {};
  if (::pipe(fromChild) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return {};
  }
  FPid = ::fork();
  if (FPid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    ::close_range(3, ~0U, 0);  // nothing else of ours goes along
    // This runs only in the child, so Home changes the helper's environment and leaves this
    // process's own unchanged.
    PrivateEnvironment(Home);
    std::vector<char*> argv{const_cast<char*>(Helper.c_str())};
    for (const auto& a : Arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(Helper.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  // The child's ends were closed just before, so a read on FOut reaches end of file once the
  // helper exits.
  FIn = toChild[1];
  FOut = fromChild[0];
  return Line();
}

std::string TMountHelper::Line() {
  std::string line;
  char c;
  // Each byte waits up to 60 s in poll. The line ends at a newline, which is not kept, or at end
  // of file, a read error or a silent minute; a partial line is returned as it stands.
  pollfd p{FOut, POLLIN, 0};
  while (::poll(&p, 1, 60000) > 0 && ::read(FOut, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

double TMountHelper::PeakRssMib() const {
  std::ifstream status("/proc/" + std::to_string(FPid) + "/status");
  std::string key;
  // /proc status lines read like "VmHWM:  204800 kB", with the value in KiB, so 204800 gives 200.0
  // MiB; 0 comes back when the file or the key is missing.
  while (status >> key) {
    if (key == "VmHWM:") {
      double kib = 0;
      status >> kib;
      return kib / 1024.0;
    }
    // Skips the rest of the line, so the next >> reads a key and not a value or a unit.
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

void TMountHelper::Stop() {
  if (FPid <= 0) return;
  // The helper's answer, or the end of its output, is awaited before the pipes are closed and the
  // process is reaped; FPid -1 then makes any later Stop or destructor call do nothing.
  [[maybe_unused]] const auto written = ::write(FIn, "quit\n", 5);
  Line();
  ::close(FIn);
  ::close(FOut);
  ::waitpid(FPid, nullptr, 0);
  FPid = -1;
}

std::string PrepareRunFolder(const std::string& Dir, const std::string& Prefix) {
  std::string folder = Dir;
  if (folder.empty()) {
    std::string tmpl = "/tmp/" + Prefix + "-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so it needs the writable buffer of tmpl.
    if (!::mkdtemp(tmpl.data())) return {};
    folder = tmpl;
  }
  const std::string root = std::filesystem::absolute(folder).string();
  // A given Dir is emptied as well.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  ::chmod(root.c_str(), 0711);
  PrivateEnvironment(root);
  return root;
}

std::string ReadAll(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFileAtomically(const std::string& Path, const std::string& Text) {
  // The temporary file sits beside Path, so the rename stays within one file system.
  const std::string temp = Path + ".new";
  std::ofstream(temp, std::ios::binary | std::ios::trunc) << Text;
  fs::rename(temp, Path);
}

bool IsLiveDrive(int Fd) {
  struct statfs sfs {};
  return Fd >= 0 && ::fstatfs(Fd, &sfs) == 0 && sfs.f_type == 0x65735546;  // FUSE
}

std::string WallClockText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Keeps only the millisecond part: 1700000000123 ms gives 123.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local {};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return text;
}

int OpenMountedDrive(const std::string& Mount) {
  const int dir = ::open(Mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (IsLiveDrive(dir)) return dir;
  if (dir >= 0) ::close(dir);
  return -1;
}

bool IsMountPoint(const std::string& Folder) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string field, point;
    // The fifth field of each mountinfo line is the mount point. It is compared as text, so "/m/"
    // does not match "/m".
    for (int i = 0; i < 5 && fields >> field; ++i) point = field;
    if (point == Folder) return true;
  }
  return false;
}

void StoreDriveSettings(const std::string& Address, const std::string& User, const std::string& Password,
                        const std::string& MountRoot, const std::string& DriveFolder) {
  const auto HKCU = platform::Registry::CurrentUser;
  RegWriteString(HKCU, kInternetSettingsKey, "AccessType", "0");
  TLoginInfo login;
  login.Address = Address;
  login.UserName = User;
  login.Password = Password;
  SaveLoginInfo(login, false);
  const std::string key = "Software\\Tarvik\\Velmo Drive\\";
  RegWriteString(HKCU, key, "MountRoot", MountRoot);
  RegWriteString(HKCU, key, "DriveLetter", "S:");
  RegWriteString(HKCU, key, "DriveFolder", DriveFolder);
  RegWriteString(HKCU, key, "HideUploads", "1");
}

TPrograms::TPrograms(std::string Folder, std::string Mount, const std::string& DriveProgram,
                     const std::string& Uploader)
    : FFolder(std::move(Folder)), FMount(std::move(Mount)) {
  fs::create_directories(FFolder);
  // Both copies keep their file names; Uploaders tells its own processes apart from others by this
  // folder.
  for (const std::string& program : {DriveProgram, Uploader}) {
    const fs::path to = fs::path(FFolder) / fs::path(program).filename();
    fs::copy_file(program, to, fs::copy_options::overwrite_existing);
  }
}

bool TPrograms::StartDrive() {
  FDrive = platform::processes::start({FFolder + "/Velmo.Drive", "/tray"});
  if (FDrive == 0) return false;
  // Polls every 100 ms for up to 90 s. Stat of Mount/. checks that the mounted folder answers, not
  // only that it is listed, and the loop stops early if the drive process has ended.
  for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
    struct stat st {};
    if (IsMountPoint(FMount) && ::stat((FMount + "/.").c_str(), &st) == 0) return true;
    if (!platform::processes::is_running(FDrive)) break;
    std::this_thread::sleep_for(100ms);
  }
  KillDrive();
  return false;
}

void TPrograms::KillDrive() {
  if (FDrive) ::kill(FDrive, SIGKILL);
  // Waits at most 100 × 20 ms = 2 s for the process to go.
  for (int i = 0; i < 100 && FDrive && platform::processes::is_running(FDrive); ++i) std::this_thread::sleep_for(20ms);
  FDrive = 0;
  // MNT_DETACH detaches the mount even while it is busy or its drive is dead.
  if (IsMountPoint(FMount)) ::umount2(FMount.c_str(), MNT_DETACH);
}

std::vector<pid_t> TPrograms::Uploaders() const {
  std::vector<pid_t> ours;
  for (pid_t pid : platform::processes::list_by_name("Velmo.Drive.Uploader")) {
    std::error_code ec;
    // With an error_code a failed read gives an empty path, so a process that has ended is skipped
    // and nothing is thrown.
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).parent_path() == FFolder) ours.push_back(pid);
  }
  return ours;
}

void TPrograms::KillUploader() {
  for (pid_t pid : Uploaders()) ::kill(pid, SIGKILL);
}

bool TPrograms::StartUploader(bool Wait) {
  const pid_t pid = platform::processes::start({FFolder + "/Velmo.Drive.Uploader", "/tray"});
  if (!Wait) return pid != 0;
  return pid != 0 && platform::processes::wait_for_window(kUploadsFormClass, 60s, pid) != 0;
}

bool TPrograms::UploaderReady(int Seconds) const {
  return platform::processes::wait_for_window(kUploadsFormClass, std::chrono::seconds(Seconds)) != 0;
}

void TPrograms::EndAll() {
  if (FDrive) {
    ::kill(FDrive, SIGTERM);
    // Allows the drive up to 300 × 50 ms = 15 s to end by itself before KillDrive kills it and
    // unmounts.
    for (int i = 0; i < 300 && platform::processes::is_running(FDrive); ++i) std::this_thread::sleep_for(50ms);
    KillDrive();
  }
  for (pid_t pid : Uploaders()) platform::processes::end_process(pid, 10s);
}

}  // namespace bench
