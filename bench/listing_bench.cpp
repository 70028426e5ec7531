// bench_listing: `ls -l` of a 10,000-item remote folder through a mounted drive against
// the same on a local folder of the same names.
//
// The drive runs in a process of its own (drive_mount_helper: the drive's mounting code,
// signed in against the test service that this process serves on loopback), so its peak
// memory is the drive's alone. Prints:
//   listing_cold_seconds   the first `ls -l` (listing pages fetched from the service)
//   listing_warm_vs_local  best warm `ls -l` through the mount / best on the local folder
//   listing_warm_vs_local_no_kernel_cache   the same with the kernel's 1 s cache off
//   peak_rss_mib           the drive process's peak resident memory afterwards
//
//   bench_listing [--items N] [--runs N] [--dir DIR]
#include "testservice/test_service.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

double RunSeconds(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : const_cast<std::vector<std::string>&>(args)) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << args[0] << " failed\n";
    std::exit(1);
  }
  return seconds;
}

struct DriveProcess {
  pid_t pid = -1;
  int in = -1, out = -1;

  std::string Start(const std::string& address, const std::string& root, const std::string& home, bool kernelCache) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return {};
    pid = fork();
    if (pid == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      // Settings, atoms and logs of a home of its own: the user's stay untouched.
      const std::pair<const char*, const char*> dirs[] = {{"HOME", ""},
                                                          {"XDG_CONFIG_HOME", "/.config"},
                                                          {"XDG_CACHE_HOME", "/.cache"},
                                                          {"XDG_DATA_HOME", "/.local/share"},
                                                          {"XDG_RUNTIME_DIR", "/run"},
                                                          {"VELMO_MACHINE_DIR", "/machine"}};
      for (auto [var, sub] : dirs) {
        std::string dir = home + sub;
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0700);
        setenv(var, dir.c_str(), 1);
      }
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      execl(VELMO_DRIVE_MOUNT_HELPER, VELMO_DRIVE_MOUNT_HELPER, "--address", address.c_str(), "--user", "bench",
            "--password", "pw-bench", "--root", root.c_str(), "--letter", "S", "--kernel-cache",
            kernelCache ? "on" : "off", nullptr);
      _exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
    return Line();
  }

  std::string Line() {
    std::string line;
    char c;
    pollfd p{out, POLLIN, 0};
    while (::poll(&p, 1, 60000) > 0 && ::read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  double PeakRssMib() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
      if (key == "VmHWM:") {
        double kib = 0;
        status >> kib;
        return kib / 1024.0;
      }
      status.ignore(1 << 20, '\n');
    }
    return 0;
  }

  void Stop() {
    if (pid <= 0) return;
    ::write(in, "quit\n", 5);
    Line();
    ::close(in);
    ::close(out);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~DriveProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      Stop();
    }
  }
};

double Best(const std::vector<std::string>& args, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) best = std::min(best, RunSeconds(args));
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int items = 10000;
  int runs = 5;
  std::string dir = fs::temp_directory_path() / ("bench_listing." + std::to_string(getpid()));
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--items") items = std::atoi(argv[i + 1]);
    else if (a == "--runs") runs = std::atoi(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
  }
  fs::remove_all(dir);
  fs::create_directories(dir);

  testservice::ServiceOptions options;
  options.data_dir = dir + "/service";
  testservice::TestService service(options);
  std::string error;
  if (!service.start(&error)) {
    std::cerr << error << "\n";
    return 1;
  }
  auto user = service.users().add_user("bench", "pw-bench");
  const int64_t big = service.files().create_folder(user.id, 0, "big");
  std::vector<std::string> names;
  for (int i = 0; i < items; ++i) names.push_back("item-" + std::to_string(100000 + i));
  service.files().create_folders(user.id, big, names);
  const std::string local = dir + "/local";
  for (const auto& n : names) fs::create_directories(local + "/" + n);

  const std::string ls = fs::exists("/usr/bin/ls") ? "/usr/bin/ls" : "/bin/ls";
  double localBest = Best({ls, "-l", local}, runs);

  double ratioOff = 0;
  {
    DriveProcess drive;
    std::string line = drive.Start(service.address(), dir + "/mounts-off", dir + "/home-off", false);
    if (line.rfind("drive ", 0) != 0) {
      std::cerr << "the drive did not mount: " << line << "\n";
      return 1;
    }
    const std::string folder = line.substr(6) + "/big";
    RunSeconds({ls, "-l", folder});
    ratioOff = Best({ls, "-l", folder}, runs) / localBest;
    drive.Stop();
  }

  DriveProcess drive;
  std::string line = drive.Start(service.address(), dir + "/mounts", dir + "/home", true);
  if (line.rfind("drive ", 0) != 0) {
    std::cerr << "the drive did not mount: " << line << "\n";
    return 1;
  }
  const std::string folder = line.substr(6) + "/big";
  const double cold = RunSeconds({ls, "-l", folder});
  const double warm = Best({ls, "-l", folder}, runs);
  const double rss = drive.PeakRssMib();
  drive.Stop();
  service.stop();

  std::printf("items %d\n", items);
  std::printf("listing_cold_seconds %.3f\n", cold);
  std::printf("listing_warm_vs_local %.2f\n", warm / localBest);
  std::printf("listing_warm_vs_local_no_kernel_cache %.2f\n", ratioOff);
  std::printf("peak_rss_mib %.1f\n", rss);
  std::printf("(local ls -l %.3f s, warm through the drive %.3f s)\n", localBest, warm);
  fs::remove_all(dir);
  return 0;
}
