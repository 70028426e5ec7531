// bench_transfer: our downloads and upload against curl's command-line tool, on one file
// served by the local test service over loopback, measured in the same run.
//
//   bench_transfer [--size-mib N] [--dir FOLDER] [--only download|upload] [--verbose]
//
// Prints one line per figure: download_single_vs_curl, download_multi_vs_curl and
// upload_vs_curl (throughput ratios, above 1 = faster than curl) and peak_rss_mib (this
// process, service included).
//
// What is measured: the wall-clock time of one whole transfer of the same N MiB file.
// Downloads: a GetFile of the stored file to a file on disk, ours in one stream and in
// four ranged parts, curl's `curl -o` of the same address. Upload: a fresh upload code
// (doInitUpload, not timed), then the multipart POST of the whole file to the uploader,
// ours in one stream, curl's `curl -F file_1=@...` to the same address; the service
// parses and stores both bodies the same way.
//
// Fairness: the source file is read from the page cache by both sides (written just
// before). Every run starts on a new connection, as curl's always does (a connection
// that already carried large bodies comes with grown socket buffers that make the
// service's receiving dearer). Each figure is the best of three runs per side, the order
// of the sides rotating every round so that no side always runs first or last. Before
// each run the file system's dirty pages are written out (syncfs) and the previous
// upload's stored copy is removed, so that no run pays for another's write-back. Both
// uploads must leave exactly N MiB stored; every download writes a new file.
//
// --verbose prints each run's seconds to stderr with the CPU seconds of the busiest
// thread (the service's, when it is the bottleneck), of the whole process and of curl;
// --only runs one half and prints its ratios only.
#include "client/tarvik_api.h"
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "testservice/test_service.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

int usage() {
  std::cerr << "usage: bench_transfer [--size-mib N] [--dir FOLDER] [--only download|upload] "
               "[--verbose]\n";
  return 2;
}

// Runs a program with an argument vector; true when it exited with 0.
bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One side of a comparison: a name for --verbose, the transfer, and what to do after and
// before it (outside the timing).
struct Side {
  std::string name;
  std::function<bool()> work;
  std::function<void()> after = [] {};
  std::function<bool()> before = [] { return true; };
  double best = -1;  // seconds of the fastest run
};

// Writes the dirty pages of the file system holding `dir` out, so that the next run does
// not start with another run's write-back pending.
void settle(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

// CPU seconds (user and system) of each thread of this process, by thread id.
std::map<long, double> thread_cpu() {
  std::map<long, double> out;
  const double tick = double(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    out[std::stol(entry.path().filename().string())] = (utime + stime) / tick;
  }
  return out;
}

double cpu_of(int who) {
  struct rusage u {};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs every side three times, rotating the order each round; false when a run failed.
bool best_of_three(std::vector<Side>& sides, const fs::path& dir, bool verbose) {
  for (int round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(k + std::size_t(round)) % sides.size()];
      if (!side.before()) {
        std::cerr << side.name << " could not be prepared\n";
        return false;
      }
      settle(dir);
      const auto before = verbose ? thread_cpu() : std::map<long, double>{};
      const double self_before = cpu_of(RUSAGE_SELF);
      const double children_before = cpu_of(RUSAGE_CHILDREN);
      const auto start = std::chrono::steady_clock::now();
      const bool ok = side.work();
      const double s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      side.after();
      if (!ok) {
        std::cerr << side.name << " failed\n";
        return false;
      }
      if (verbose) {
        // The busiest threads show which side of the loopback ran out of CPU first.
        std::vector<double> busy;
        for (const auto& [tid, cpu] : thread_cpu()) {
          const auto was = before.find(tid);
          busy.push_back(cpu - (was == before.end() ? 0.0 : was->second));
        }
        std::sort(busy.rbegin(), busy.rend());
        busy.resize(2);
        std::fprintf(stderr,
                     "%-16s %.3f s  cpu: busiest thread %.2f, next %.2f, process %.2f, "
                     "children %.2f\n",
                     side.name.c_str(), s, busy[0], busy[1], cpu_of(RUSAGE_SELF) - self_before,
                     cpu_of(RUSAGE_CHILDREN) - children_before);
      }
      if (side.best < 0 || s < side.best) side.best = s;
    }
  }
  return true;
}

void write_random_file(const fs::path& path, std::int64_t size) {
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

void private_environment(const fs::path& root) {
  const std::pair<const char*, const char*> dirs[] = {
      {"HOME", "home"}, {"XDG_CONFIG_HOME", "home/.config"}, {"XDG_CACHE_HOME", "home/.cache"},
      {"XDG_DATA_HOME", "home/.local/share"}, {"XDG_RUNTIME_DIR", "run"},
      {"VELMO_MACHINE_DIR", "machine"},
  };
  for (auto [var, sub] : dirs) {
    const fs::path dir = root / sub;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    setenv(var, dir.c_str(), 1);
  }
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY"})
    unsetenv(v);
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t size_mib = 512;
  std::string dir;
  std::string only;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size-mib" && i + 1 < argc) {
      char* end = nullptr;
      size_mib = std::strtoll(argv[++i], &end, 10);
      if (*end || size_mib <= 0) return usage();
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
      if (only != "download" && only != "upload") return usage();
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      return usage();
    }
  }
  const std::string curl = "/usr/bin/curl";
  if (::access(curl.c_str(), X_OK) != 0) {
    std::cerr << "curl is missing at " << curl << "\n";
    return 1;
  }
  fs::path root;
  if (dir.empty()) {
    char tmpl[] = "/tmp/bench-transfer-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    root = tmpl;
  } else {
    root = dir;
    fs::remove_all(root);
    fs::create_directories(root);
  }
  private_environment(root);
  QCoreApplication app(argc, argv);
  const std::int64_t size = size_mib * 1024 * 1024;

  testservice::ServiceOptions options;
  options.data_dir = root / "service";
  testservice::TestService svc(options);
  std::string error;
  if (!svc.start(&error)) {
    std::cerr << "service: " << error << "\n";
    return 1;
  }
  auto alice = svc.users().add_user("alice", "pw");
  const fs::path source = root / "source.bin";
  write_random_file(source, size);
  const fs::path served = root / "served.bin";
  fs::copy_file(source, served);
  const std::int64_t id = svc.files().create_file_from(alice.id, 0, "big.bin", served);
  const std::int64_t folder = svc.files().create_folder(alice.id, 0, "up");
  if (!id || !folder) {
    std::cerr << "cannot store the file\n";
    return 1;
  }

  InitializeTarvikAPI();
  {
    auto s = LockSession();
    s->LoginInfo = TLoginInfo{};
    s->LoginInfo.Address = svc.address();
    s->LoginInfo.UserName = "alice";
    s->LoginInfo.Password = "pw";
    s->SessionToken.clear();
    ParseServerAddress();
    s->MultiStreamDownload = false;
    s->DownloadByteRate = s->UploadByteRate = 0;
  }
  TTarvik t;
  const fs::path target = root / "download.bin";
  auto our_download = [&](bool multi) {
    {
      auto s = LockSession();
      s->MultiStreamDownload = multi;
      s->MultiStreamDownloadSize = 1;
      s->MultiStreamDownloadCount = 4;
    }
    t.Disconnect();  // new connections, as curl's
    const bool ok = t.ExecuteFunction(ssGetFile, {std::to_string(id), "", multi ? "1" : "0"},
                                      target.string()) &&
                    fs::file_size(target) == std::uintmax_t(size);
    if (!ok) std::cerr << "download failed: " << t.LastStatus() << "\n";
    return ok;
  };
  // A signed-in session gives the token curl's address carries.
  if (!our_download(false)) return 1;
  const std::string host = "http://127.0.0.1:" + std::to_string(svc.port());
  const std::string url = host + t.BuildFunctionURL("GetFile", {std::to_string(id), ""});
  const fs::path curl_target = root / "curl.bin";
  auto curl_download = [&] {
    return run({curl, "-s", "-f", "-o", curl_target.string(), url}) &&
           fs::file_size(curl_target) == std::uintmax_t(size);
  };

  // Every download writes a new file: overwriting one whose pages went to disk costs more.
  auto drop_download = [&] {
    std::error_code ec;
    fs::remove(target, ec);
    fs::remove(curl_target, ec);
  };
  std::vector<Side> downloads = {
      {"curl download", curl_download, drop_download},
      {"single download", [&] { return our_download(false); }, drop_download},
      {"multi download", [&] { return our_download(true); }, drop_download},
  };
  if (only != "upload" && !best_of_three(downloads, root, verbose)) return 1;

  auto new_code = [&](std::string& code) {
    bool resume = false;
    TDirectUpload direct;
    TMStreamUpload parts;
    std::string time;
    FileSizeAndTime(source.string(), time);
    return t.InitUpload(std::to_string(folder), "", "up.bin", "", "", source.string(),
                        std::to_string(size), time, "", "", false, 0, resume, code, direct, parts);
  };
  // The stored copy of an upload: checked for its size, then removed (its pages need no
  // write-back, and the disk holds one copy at a time).
  std::string last_code;
  bool stored_whole = true;
  auto drop_stored = [&] {
    if (last_code.empty()) return;
    const fs::path stored = svc.uploads().data_path(last_code);
    std::error_code ec;
    if (fs::file_size(stored, ec) != std::uintmax_t(size)) stored_whole = false;
    fs::remove(stored, ec);
    last_code.clear();
  };
  auto prepare_upload = [&] {
    const bool ok = new_code(last_code);
    t.Disconnect();  // the upload starts on a new connection, as curl's
    return ok;
  };
  auto our_upload = [&] {
    const bool ok =
        t.ExecuteFunction(ssUploadFile, {last_code, source.string(), "0"}, source.string());
    if (!ok) std::cerr << "upload failed: " << t.LastStatus() << "\n";
    return ok;
  };
  auto curl_upload = [&] {
    return run({curl, "-s", "-f", "-o", "/dev/null", "-H", "Expect:", "-F",
                "file_1=@" + source.string(),
                host + "/cgi-bin/uploader/uploader1.cgi?" + last_code + ",0,0"});
  };
  std::vector<Side> uploads = {
      {"curl upload", curl_upload, drop_stored, prepare_upload},
      {"our upload", our_upload, drop_stored, prepare_upload},
  };
  if (only != "download" && !best_of_three(uploads, root, verbose)) return 1;
  if (!stored_whole) {
    std::cerr << "an upload did not store the whole file\n";
    return 1;
  }

  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  if (only != "upload") {
    std::printf("download_single_vs_curl %.3f\n", downloads[0].best / downloads[1].best);
    std::printf("download_multi_vs_curl %.3f\n", downloads[0].best / downloads[2].best);
  }
  if (only != "download") std::printf("upload_vs_curl %.3f\n", uploads[0].best / uploads[1].best);
  std::printf("peak_rss_mib %.1f\n", double(usage.ru_maxrss) / 1024.0);
  std::fflush(stdout);
  svc.stop();
  if (dir.empty()) fs::remove_all(root);
  return 0;
}
