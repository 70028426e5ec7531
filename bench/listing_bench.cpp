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
#include "drive_programs.h"
#include "testservice/test_service.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The helper's command line: the drive S: of the user "bench", mounted below Root.
std::vector<std::string> MountArguments(const std::string& Address, const std::string& Root, bool KernelCache) {
  return {"--address", Address, "--user", "bench", "--password", "pw-bench", "--root", Root,
          "--letter", "S", "--kernel-cache", KernelCache ? "on" : "off"};
}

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
    bench::TMountHelper drive;
    std::string line = drive.Start(VELMO_DRIVE_MOUNT_HELPER, dir + "/home-off", MountArguments(service.address(), dir + "/mounts-off", false));
    if (line.rfind("drive ", 0) != 0) {
      std::cerr << "the drive did not mount: " << line << "\n";
      return 1;
    }
    const std::string folder = line.substr(6) + "/big";
    RunSeconds({ls, "-l", folder});
    ratioOff = Best({ls, "-l", folder}, runs) / localBest;
    drive.Stop();
  }

  bench::TMountHelper drive;
  std::string line = drive.Start(VELMO_DRIVE_MOUNT_HELPER, dir + "/home", MountArguments(service.address(), dir + "/mounts", true));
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
