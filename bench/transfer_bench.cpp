// bench_transfer: our downloads and upload against curl's command-line tool, on one file
// served by the local test service over loopback, measured in the same run.
//
//   bench_transfer [--size-mib N] [--dir FOLDER] [--only download|upload] [--verbose]
//                  [--multi-size-mib M] [--cap-mib C]
//
// Prints one line per figure: download_single_vs_curl, download_multi_vs_curl and
// upload_vs_curl (throughput ratios, above 1 = faster than curl), download_multi_vs_single
// (our four-part download against our one-stream one, above 1 = the parts are faster) and
// peak_rss_mib (the largest peak resident size of our client processes).
//
// download_multi_vs_single is where several streams matter: a service that caps each
// connection (C MiB/s, 64 unless set), as a real storage front end does, and a file of
// M MiB (1024 unless set). One stream moves M/C seconds' worth; four parts run side by
// side, the client starting them 1000 ms apart, so the spaced start is in the figure.
// With the cap the times barely vary, so each side runs once.
//
// What is measured: the wall-clock time of one whole transfer of the same N MiB file.
// Downloads: a GetFile of the stored file to a new file on disk, ours in one stream and
// in four ranged parts, curl's `curl -o` of the same address. Upload: the multipart POST
// of the whole file to the uploader under a fresh upload code (doInitUpload, not timed),
// ours in one stream, curl's `curl -F file_1=@...`; the service parses and stores both
// bodies the same way, and both must leave exactly N MiB stored.
//
// Fairness. Both sides are processes of their own beside the service's (this one):
// curl's run is timed from its start to its exit (a few milliseconds of start-up
// included), ours from the moment its signed-in process is told to go until it reports
// the end. Every run starts on a new connection, as curl's always does (on a connection
// that had already carried large bodies the service spent up to half again as much CPU
// receiving the same body). The source file is read from the page cache by both sides. Each
// figure is the best of five runs per side, the order of the sides rotating every round
// so that no side always runs first or last. Before each run the file system's dirty
// pages are written out (syncfs), and the previous run's downloaded file or stored upload
// is removed, so that no run pays for another's write-back.
//
// The service receives uploads 4 KiB per read with a poll before each (the HTTP
// library's fixed buffer), so it, not either client, sets the upload's pace on loopback;
// the upload ratio shows whether our client keeps it as busy as curl does. --verbose
// prints each run's seconds to stderr with the CPU seconds of the service's busiest
// thread, of the service's whole process and of the client process; --only runs one
// half and prints its ratios only.
#include "client/tarvik_api.h"
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "testservice/network_conditions.h"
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
               "[--verbose] [--multi-size-mib M] [--cap-mib C]\n";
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

// Runs of each side per figure. The service's CPU time for the same body varies by a
// third from run to run on a shared machine: with the best of three, two sides whose
// mean times differ by a few per cent showed ratios from 0.85 to 1.3; the best of five
// stays within a few hundredths.
constexpr int kRounds = 5;

// Runs every side `rounds` times, rotating the order each round; false when a run failed.
bool best_of_rounds(std::vector<Side>& sides, const fs::path& dir, bool verbose,
                    int rounds = kRounds) {
  for (int round = 0; round < rounds; ++round) {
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

// Our side of a run in a process of its own, as curl's is: sharing the service's process
// makes the service's receiving measurably dearer. The child signs in first, says "ready"
// and waits; the run is timed from "go" to the child's "done"; then it exits.
class ClientProcess {
 public:
  // argv: this program with --client and its arguments.
  bool start(const std::vector<std::string>& args) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return false;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const bool spawned =
        posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
    if (!spawned) pid_ = -1;
    return spawned && read_line() == "ready";
  }
  // The child answers "done" with its peak resident size in KiB.
  bool go() {
    if (::write(to_, "go\n", 3) != 3) return false;
    const std::string line = read_line();
    if (!line.starts_with("done ")) return false;
    peak_rss_kib_ = std::max(peak_rss_kib_, std::atol(line.c_str() + 5));
    return true;
  }
  // Waits for the exit; true when the child ended with 0.
  bool finish() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    to_ = from_ = -1;
    if (pid_ <= 0) return false;
    int status = 0;
    const bool waited = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  static long peak_rss_kib() { return peak_rss_kib_; }

 private:
  std::string read_line() {
    std::string line;
    char c = 0;
    while (::read(from_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  static inline long peak_rss_kib_ = 0;
};

// The child: `--client download-single|download-multi|upload ADDRESS FILE_ID PATH [CODE]`.
// PATH is the download's target or the upload's source.
int client_main(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string kind = argv[2];
  const std::string file_id = argv[4];
  const std::string path = argv[5];
  const std::string code = argc > 6 ? argv[6] : "";
  QCoreApplication app(argc, argv);
  InitializeTarvikAPI();
  {
    auto s = LockSession();
    s->LoginInfo = TLoginInfo{};
    s->LoginInfo.Address = argv[3];
    s->LoginInfo.UserName = "alice";
    s->LoginInfo.Password = "pw";
    s->SessionToken.clear();
    ParseServerAddress();
  }
  TTarvik t;
  {
    // After the client object: creating it loads the transfer settings from the (empty)
    // registry, whose defaults would send anything below 150 MiB in one stream.
    auto s = LockSession();
    s->MultiStreamDownload = kind == "download-multi";
    s->MultiStreamDownloadSize = 1;
    s->MultiStreamDownloadCount = 4;
    s->DownloadByteRate = s->UploadByteRate = 0;
  }
  // Signs in (not timed); the transfer then starts on a new connection, as curl's.
  if (!t.ExecuteFunction(ssGetFileSize, {file_id, ""}, "")) {
    std::cerr << "sign-in failed: " << t.LastStatus() << "\n";
    return 1;
  }
  t.Disconnect();
  std::printf("ready\n");
  std::fflush(stdout);
  std::string word;
  if (!std::getline(std::cin, word) || word != "go") return 1;
  bool ok = false;
  if (kind == "upload")
    ok = t.ExecuteFunction(ssUploadFile, {code, path, "0"}, path);
  else
    ok = t.ExecuteFunction(ssGetFile, {file_id, "", kind == "download-multi" ? "1" : "0"}, path);
  if (!ok) std::cerr << kind << " failed: " << t.LastStatus() << "\n";
  // The high-water mark of this program's own memory: the rusage figure would also hold
  // the spawning process's size, which the child shared until exec.
  long peak_kib = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) peak_kib = std::atol(line.c_str() + 6);
  std::printf("done %ld\n", peak_kib);
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--client") return client_main(argc, argv);
  std::int64_t size_mib = 512;
  std::int64_t multi_size_mib = 1024;
  std::int64_t cap_mib = 64;
  std::string dir;
  std::string only;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size-mib" && i + 1 < argc) {
      char* end = nullptr;
      size_mib = std::strtoll(argv[++i], &end, 10);
      if (*end || size_mib <= 0) return usage();
    } else if ((arg == "--multi-size-mib" || arg == "--cap-mib") && i + 1 < argc) {
      char* end = nullptr;
      const std::int64_t v = std::strtoll(argv[++i], &end, 10);
      if (*end || v <= 0) return usage();
      (arg == "--cap-mib" ? cap_mib : multi_size_mib) = v;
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

  // The parent signs in too: for the token in curl's address and the upload codes.
  InitializeTarvikAPI();
  {
    auto s = LockSession();
    s->LoginInfo = TLoginInfo{};
    s->LoginInfo.Address = svc.address();
    s->LoginInfo.UserName = "alice";
    s->LoginInfo.Password = "pw";
    s->SessionToken.clear();
    ParseServerAddress();
  }
  TTarvik t;
  if (!t.ExecuteFunction(ssGetFileSize, {std::to_string(id), ""}, "")) {
    std::cerr << "sign-in failed: " << t.LastStatus() << "\n";
    return 1;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  ClientProcess client;
  auto client_side = [&](const std::string& kind, const std::string& path,
                         const std::function<std::string()>& code, std::int64_t file = 0) {
    Side side{kind, [&client] { return client.go(); }};
    const std::int64_t which = file ? file : id;
    side.before = [&client, &svc, kind, path, code, self, which] {
      return client.start({self, "--client", kind, svc.address(), std::to_string(which), path,
                           code ? code() : std::string()});
    };
    return side;
  };

  const fs::path target = root / "download.bin";
  const std::string host = "http://127.0.0.1:" + std::to_string(svc.port());
  const std::string url = host + t.BuildFunctionURL("GetFile", {std::to_string(id), ""});
  const fs::path curl_target = root / "curl.bin";
  auto curl_download = [&] {
    return run({curl, "-s", "-f", "-o", curl_target.string(), url}) &&
           fs::file_size(curl_target) == std::uintmax_t(size);
  };
  // Every download writes a new file: overwriting one whose pages went to disk costs more.
  bool downloaded_whole = true;
  auto drop_download = [&] {
    std::error_code ec;
    if (fs::exists(target, ec) && fs::file_size(target, ec) != std::uintmax_t(size))
      downloaded_whole = false;
    fs::remove(target, ec);
    fs::remove(curl_target, ec);
  };
  std::vector<Side> downloads = {
      {"curl download", curl_download, drop_download},
      client_side("download-single", target.string(), nullptr),
      client_side("download-multi", target.string(), nullptr),
  };
  for (std::size_t i = 1; i < downloads.size(); ++i)
    downloads[i].after = [&] {
      if (!client.finish()) downloaded_whole = false;
      drop_download();
    };
  if (only != "upload" && !best_of_rounds(downloads, root, verbose)) return 1;
  if (!downloaded_whole) {
    std::cerr << "a download failed\n";
    return 1;
  }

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
  // curl sends the body exactly as our client lays it out (the service takes no other
  // multipart layout): prefix, file, suffix, made once outside the timing and streamed
  // from disk as `curl -T` does.
  const std::string boundary = "0123456789abcdef0123456789abcdef";
  const fs::path curl_body = root / "upload-body.bin";
  if (only != "download") {
    std::ofstream out(curl_body, std::ios::binary);
    out << "--" << boundary
        << "\r\nContent-Disposition: form-data; name=\"file_1\"; filename=\"source.bin\"\r\n\r\n";
    std::ifstream in(source, std::ios::binary);
    out << in.rdbuf();
    out << "\r\n--" << boundary << "--\r\n";
  }
  auto curl_upload = [&] {
    return run({curl, "-s", "-f", "-o", "/dev/null", "-X", "POST", "-H", "Expect:", "-H",
                "Content-Type: multipart/form-data; boundary=" + boundary, "-T",
                curl_body.string(),
                host + "/cgi-bin/uploader/uploader1.cgi?" + last_code + ",0,0"});
  };
  Side our_upload = client_side("upload", source.string(), [&] {
    return new_code(last_code) ? last_code : std::string("-");
  });
  our_upload.after = [&] {
    if (!client.finish()) stored_whole = false;
    drop_stored();
  };
  std::vector<Side> uploads = {
      {"curl upload", curl_upload, drop_stored, [&] { return new_code(last_code); }},
      our_upload,
  };
  if (only != "download" && !best_of_rounds(uploads, root, verbose)) return 1;
  if (!stored_whole) {
    std::cerr << "an upload did not store the whole file\n";
    return 1;
  }

  fs::remove(curl_body);

  // Multi-stream against one stream where each connection is capped.
  std::vector<Side> capped;
  if (only != "upload") {
    const std::int64_t multi_size = multi_size_mib * 1024 * 1024;
    const fs::path big = root / "capped.bin";
    write_random_file(big, multi_size);
    const std::int64_t big_id = svc.files().create_file_from(alice.id, 0, "capped.bin", big);
    if (!big_id) {
      std::cerr << "cannot store the capped file\n";
      return 1;
    }
    testservice::NetworkConditions cap;
    cap.rate_down = std::uint64_t(cap_mib) * 1024 * 1024;
    svc.set_conditions(cap);
    bool whole = true;
    auto drop_capped = [&] {
      std::error_code ec;
      if (fs::file_size(target, ec) != std::uintmax_t(multi_size)) whole = false;
      fs::remove(target, ec);
    };
    capped = {client_side("download-single", target.string(), nullptr, big_id),
              client_side("download-multi", target.string(), nullptr, big_id)};
    for (auto& side : capped)
      side.after = [&] {
        if (!client.finish()) whole = false;
        drop_capped();
      };
    const bool ran = best_of_rounds(capped, root, verbose, 1);
    svc.set_conditions({});
    if (!ran || !whole) {
      std::cerr << "a capped download failed\n";
      return 1;
    }
  }

  if (only != "upload") {
    std::printf("download_single_vs_curl %.3f\n", downloads[0].best / downloads[1].best);
    std::printf("download_multi_vs_single %.3f\n", capped[0].best / capped[1].best);
    std::printf("download_multi_vs_curl %.3f\n", downloads[0].best / downloads[2].best);
  }
  if (only != "download") std::printf("upload_vs_curl %.3f\n", uploads[0].best / uploads[1].best);
  std::printf("peak_rss_mib %.1f\n", double(ClientProcess::peak_rss_kib()) / 1024.0);
  std::fflush(stdout);
  svc.stop();
  if (dir.empty()) fs::remove_all(root);
  return 0;
}
