// bench_drive: reading a large remote file through a mounted drive against reading it
// without the drive, measured in the same run.
//
// The drive runs in a process of its own (drive_mount_helper: the drive's mounting code,
// signed in against the test service that this process serves on loopback), so its peak
// memory is the drive's alone. Prints:
//   first_read_vs_curl     `curl -o` of the file from the service / the first `cat` of it
//                          through a freshly mounted drive with an empty cache (the
//                          drive downloads it into its cache while cat reads)
//   cached_read_vs_direct  `cat` of the drive's cached copy itself / `cat` of the file
//                          through the mount, both warm
//   peak_rss_mib           the largest peak resident memory of the drive processes
// Ratios above 1 mean the drive is the faster side. Every figure is the best of --runs
// runs per side; each first read has a drive process and an empty cache of its own. cat
// writes to /dev/null, curl to a file beside the cache (as the drive writes its copy).
//
//   bench_drive [--size-mib N] [--runs N] [--dir DIR] [--verbose]
#include "client/tarvik_api.h"
#include "client/tarvik_api_settings.h"
#include "drive_programs.h"
#include "testservice/test_service.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool verbose = false;

// Runs a program with its standard output to `out` (/dev/null when empty); the seconds
// from its start to its exit, or a negative number when it failed.
double RunSeconds(const std::vector<std::string>& args, const std::string& out = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = out.empty() ? ::open("/dev/null", O_WRONLY) : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << args[0] << " failed\n";
    return -1;
  }
  // The address holds a session token: only files are named.
  if (verbose)
    std::fprintf(stderr, "%-5s %.3f s  %s\n", fs::path(args[0]).filename().c_str(), seconds,
                 args.back().rfind("http", 0) == 0 ? "" : args.back().c_str());
  return seconds;
}

// Writes the dirty pages of the file system holding `dir` out, so that no run starts with
// another's write-back pending.
void Settle(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

void WriteRandomFile(const fs::path& path, std::int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 gen(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::int64_t done = 0; done < size;) {
    for (auto& v : block) v = gen();
    const std::int64_t n = std::min<std::int64_t>(size - done, std::int64_t(block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    done += n;
  }
}



bool SameContent(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), std::streamsize(p.size()));
    y.read(q.data(), std::streamsize(q.size()));
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), size_t(x.gcount())) != 0) return false;
  }
  return x.eof() && y.eof();
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t sizeMib = 512;
  int runs = 3;
  std::string dir = fs::temp_directory_path() / ("bench_drive." + std::to_string(getpid()));
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--verbose") verbose = true;
    else if (i + 1 < argc && a == "--size-mib") sizeMib = std::atoll(argv[++i]);
    else if (i + 1 < argc && a == "--runs") runs = std::max(1, std::atoi(argv[++i]));
    else if (i + 1 < argc && a == "--dir") dir = argv[++i];
    else {
      std::cerr << "usage: bench_drive [--size-mib N] [--runs N] [--dir DIR] [--verbose]\n";
      return 2;
    }
  }
  const std::string curl = "/usr/bin/curl";
  const std::string cat = fs::exists("/usr/bin/cat") ? "/usr/bin/cat" : "/bin/cat";
  if (::access(curl.c_str(), X_OK) != 0) {
    std::cerr << "curl is missing at " << curl << "\n";
    return 1;
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  bench::PrivateEnvironment(dir + "/home");
  QCoreApplication app(argc, argv);
  const std::int64_t size = sizeMib * 1024 * 1024;

  testservice::ServiceOptions options;
  options.data_dir = dir + "/service";
  testservice::TestService service(options);
  std::string error;
  if (!service.start(&error)) {
    std::cerr << error << "\n";
    return 1;
  }
  auto user = service.users().add_user("bench", "pw-bench");
  const fs::path served = dir + "/served.bin";
  WriteRandomFile(served, size);
  // The service takes the file in (moves it).
  const std::int64_t id = service.files().create_file_from(user.id, 0, "big.bin", served);
  if (!id) {
    std::cerr << "cannot store the file\n";
    return 1;
  }

  // This process signs in too, for the token in curl's address.
  InitializeTarvikAPI();
  {
    auto s = LockSession();
    s->LoginInfo = TLoginInfo{};
    s->LoginInfo.Address = service.address();
    s->LoginInfo.UserName = "bench";
    s->LoginInfo.Password = "pw-bench";
    s->SessionToken.clear();
  }
  ParseServerAddress();
  TTarvik t;
  if (!t.ExecuteFunction(ssGetFileSize, {std::to_string(id), ""}, "")) {
    std::cerr << "sign-in failed: " << t.LastStatus() << "\n";
    return 1;
  }
  const std::string url =
      "http://127.0.0.1:" + std::to_string(service.port()) + t.BuildFunctionURL("GetFile", {std::to_string(id), ""});
  const fs::path curlTarget = dir + "/curl.bin";

  double curlBest = 1e9, firstBest = 1e9, mountBest = 1e9, directBest = 1e9, rss = 0;
  for (int round = 0; round < runs; ++round) {
    // curl's download, into a new file each time.
    Settle(dir);
    const double c = RunSeconds({curl, "-s", "-f", "-o", curlTarget.string(), url});
    if (c < 0 || fs::file_size(curlTarget) != std::uintmax_t(size)) {
      std::cerr << "curl's download failed\n";
      return 1;
    }
    curlBest = std::min(curlBest, c);
    fs::remove(curlTarget);

    // A new drive with an empty cache: the first cat downloads.
    const std::string r = std::to_string(round);
    const std::string cache = dir + "/cache" + r;
    fs::create_directories(cache);
    bench::TMountHelper drive;
    const std::string line =
        drive.Start(VELMO_DRIVE_MOUNT_HELPER, dir + "/drive-home" + r,
                    {"--address", service.address(), "--user", "bench", "--password", "pw-bench", "--root",
                     dir + "/mounts" + r, "--cache", cache, "--letter", "S"});
    if (line.rfind("drive ", 0) != 0) {
      std::cerr << "the drive did not mount: " << line << "\n";
      return 1;
    }
    const std::string mounted = line.substr(6);
    const std::string file = mounted + "/big.bin";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || st.st_size != size) {
      std::cerr << "the drive does not show the file\n";
      return 1;
    }
    Settle(dir);
    const double first = RunSeconds({cat, file});
    if (first < 0) return 1;
    firstBest = std::min(firstBest, first);
    // The download renames its part file into place just after the last byte.
    const fs::path copy = cache + "/big.bin";
    for (int wait = 0; wait < 500 && !fs::exists(copy); ++wait) ::usleep(10000);
    if (round == 0 && !SameContent(copy, service.files().content_path(id))) {
      std::cerr << "the cached copy differs from the served file\n";
      return 1;
    }

    // Warm reads, the two sides taking turns; one unmeasured read of each first.
    Settle(dir);
    if (RunSeconds({cat, file}) < 0 || RunSeconds({cat, copy.string()}) < 0) return 1;
    for (int i = 0; i < 3; ++i) {
      const double m = RunSeconds({cat, file});
      const double d = RunSeconds({cat, copy.string()});
      if (m < 0 || d < 0) return 1;
      mountBest = std::min(mountBest, m);
      directBest = std::min(directBest, d);
    }
    rss = std::max(rss, drive.PeakRssMib());
    drive.Stop();
    fs::remove_all(cache);
  }
  service.stop();

  std::printf("size_mib %lld\n", static_cast<long long>(sizeMib));
  std::printf("first_read_vs_curl %.2f\n", curlBest / firstBest);
  std::printf("cached_read_vs_direct %.2f\n", directBest / mountBest);
  std::printf("peak_rss_mib %.1f\n", rss);
  std::printf("(curl -o %.3f s, first cat %.3f s, warm cat through the drive %.3f s, of the copy %.3f s)\n",
              curlBest, firstBest, mountBest, directBest);
  fs::remove_all(dir);
  return 0;
}
