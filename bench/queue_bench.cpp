// bench_queue: the upload program's queue and the drive's hand-off, measured against the
// test service served by this process on loopback.
//
// The programs are the real ones, copied into a folder of their own and run with a home
// of their own (drive_programs.h). Prints:
//   parallel1_seconds        --files files of --file-kib KiB each given to
//   parallel3_seconds        Velmo.Drive.Uploader (ParallelTransfers 1, then 3) as upload
//                            requests, while the service waits --latency-ms before each
//                            request: the seconds from the first request until the
//                            service holds every file whole
//   parallel3_vs_1           the first over the second (above 1: the parallel queue is
//                            the faster)
//   close_to_stored_seconds  a --size-mib MiB file written through a mounted Velmo.Drive
//                            (no latency injected, the upload queue idle): the seconds
//                            from the close of the file until the service holds all of it
// Each figure is the best of --runs runs; the two queue settings take turns, each run with
// an upload program and a service folder of its own.
//
//   bench_queue [--files N] [--file-kib K] [--latency-ms MS] [--size-mib M] [--runs R]
//               [--dir DIR] [--verbose]
// --verbose: for each queue run, on standard error, how long the upload program took to
// accept the requests and what the service was asked meanwhile.
#include "drive_programs.h"

#include "client/drive_messages.h"
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "platform/messages.h"
#include "testservice/test_service.h"

#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace msg = platform::messages;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct TArgs {
  int Files = 200;
  int FileKib = 64;
  int LatencyMs = 20;
  int SizeMib = 64;
  int Runs = 2;
  std::string Dir;
  bool Verbose = false;
};

bool ParseArgs(int argc, char** argv, TArgs& A) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--verbose") {
      A.Verbose = true;
      continue;
    }
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) return false;
    ++i;
    if (a == "--files") A.Files = std::atoi(v);
    else if (a == "--file-kib") A.FileKib = std::atoi(v);
    else if (a == "--latency-ms") A.LatencyMs = std::atoi(v);
    else if (a == "--size-mib") A.SizeMib = std::atoi(v);
    else if (a == "--runs") A.Runs = std::atoi(v);
    else if (a == "--dir") A.Dir = v;
    else return false;
  }
  return A.Files > 0 && A.FileKib > 0 && A.LatencyMs >= 0 && A.SizeMib > 0 && A.Runs > 0;
}

double SecondsSince(Clock::time_point Start) { return std::chrono::duration<double>(Clock::now() - Start).count(); }

std::string RandomBytes(std::size_t Size, std::uint64_t Seed) {
  std::mt19937_64 random(Seed);
  std::string bytes(Size, '\0');
  for (std::size_t i = 0; i < Size; i += 8) {
    const std::uint64_t v = random();
    std::copy_n(reinterpret_cast<const char*>(&v), std::min<std::size_t>(8, Size - i), bytes.begin() + long(i));
  }
  return bytes;
}

std::string ReadAll(const fs::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The files of a service folder with their content's size.
std::map<std::string, std::pair<std::int64_t, std::int64_t>> Held(testservice::TestService& Svc,
                                                                    const std::string& User, std::int64_t Folder) {
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> held;  // name: id, size
  if (auto items = Svc.files().children(User, Folder))
    for (const auto& item : *items)
      if (!item.folder) held[item.name] = {item.id, item.size};
  return held;
}

class TBench {
 public:
  TBench(const TArgs& Args, testservice::TestService& Svc, std::string User, bench::TPrograms& Programs,
         std::string Root)
      : A(Args), FSvc(Svc), FUser(std::move(User)), FPrograms(Programs), FRoot(std::move(Root)) {}

  // One pass of the queue with ParallelTransfers Parallel: the seconds from the first
  // request until the service holds every file whole; negative when it failed.
  double QueueRun(int Parallel, int Run) {
    const std::string tag = "p" + std::to_string(Parallel) + "-" + std::to_string(Run);
    const std::int64_t folder = FSvc.files().create_folder(FUser, 0, "Queue-" + tag);
    const fs::path local = FRoot + "/local/" + tag;
    fs::create_directories(local);
    const std::size_t size = std::size_t(A.FileKib) * 1024;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    for (int i = 0; i < A.Files; ++i) {
      files.emplace_back("file" + std::to_string(i) + ".bin", RandomBytes(size, std::uint64_t(Run * 100000 + i)));
      std::ofstream(local / files.back().first, std::ios::binary | std::ios::trunc) << files.back().second;
    }
    RegWriteString(platform::Registry::CurrentUser, kTarvikKey, "ParallelTransfers", std::to_string(Parallel));
    if (!FPrograms.StartUploader(true)) return Fail("the upload program did not start");
    const msg::WindowHandle window = msg::find_window(kUploadsFormClass);
    FSvc.set_conditions({.latency = std::chrono::milliseconds(A.LatencyMs)});

    const auto before = FSvc.log().entries();
    const std::uint64_t logged = before.empty() ? 0 : before.back().seq;
    const auto start = Clock::now();
    const unsigned kind = msg::register_message(kFileMessageNoWindowName);
    for (const auto& [name, content] : files) {
      const TUploadRequest request{"", std::to_string(folder), (local / name).string(), "S:\\Queue-" + tag + "\\" + name,
                                   "", ""};
      if (msg::send_copy_data(window, 0, kind, WriteUploadRequest(request), 20s).value_or(0) != 1)
        return Fail("the upload program refused a request");
    }
    const double intake = SecondsSince(start);
    double seconds = -1;
    for (const auto end = start + 600s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      const auto held = Held(FSvc, FUser, folder);
      const auto whole = std::count_if(held.begin(), held.end(), [&](const auto& h) {
        return h.second.second == std::int64_t(size);
      });
      if (whole == A.Files) {
        seconds = SecondsSince(start);
        break;
      }
    }
    FSvc.set_conditions({});
    if (A.Verbose) Requests(tag, seconds, intake, logged);
    FPrograms.EndAll();
    if (seconds < 0) return Fail("the service did not get every file in 600 s");
    const auto held = Held(FSvc, FUser, folder);
    for (const auto& [name, content] : files) {
      auto it = held.find(name);
      if (it == held.end() || ReadAll(FSvc.files().content_path(it->second.first)) != content)
        return Fail("the service holds another content of " + name);
    }
    fs::remove_all(local);
    return seconds;
  }

  // A file written through the mounted drive: the seconds from its close until the
  // service holds all of it; negative when it failed.
  double CloseRun(const std::string& Content, std::int64_t Folder, int Run) {
    const std::string name = "big" + std::to_string(Run) + ".bin";
    ::sync();  // no write-back of an earlier run during this one
    const int fd = ::open((FPrograms.Mount() + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fail("cannot create " + name + " on the drive");
    for (std::size_t done = 0; done < Content.size();) {
      const ssize_t n = ::write(fd, Content.data() + done, std::min<std::size_t>(Content.size() - done, 1 << 20));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return Fail("writing " + name + " on the drive failed");
      }
      done += std::size_t(n);
    }
    const auto start = Clock::now();
    if (::close(fd) != 0) return Fail("closing " + name + " on the drive failed");
    for (const auto end = start + 600s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      const auto held = Held(FSvc, FUser, Folder);
      auto it = held.find(name);
      if (it == held.end() || it->second.second != std::int64_t(Content.size())) continue;
      const double seconds = SecondsSince(start);
      if (ReadAll(FSvc.files().content_path(it->second.first)) == Content) return seconds;
    }
    return Fail("the service did not get " + name + " whole in 600 s");
  }

 private:
  // What the service was asked during a run: each function or path with its count.
  void Requests(const std::string& Tag, double Seconds, double Intake, std::uint64_t After) {
    std::map<std::string, int> counts;
    for (const auto& entry : FSvc.log().entries())
      if (entry.seq > After) ++counts[entry.function.empty() ? entry.method + " " + entry.path : entry.function];
    std::fprintf(stderr, "%s: %.3f s (the requests taken in %.3f s);", Tag.c_str(), Seconds, Intake);
    for (const auto& [what, count] : counts) std::fprintf(stderr, " %s %d", what.c_str(), count);
    std::fprintf(stderr, "\n");
  }

  static double Fail(const std::string& Why) {
    std::cerr << "bench_queue: " << Why << "\n";
    return -1;
  }

  const TArgs& A;
  testservice::TestService& FSvc;
  std::string FUser;
  bench::TPrograms& FPrograms;
  std::string FRoot;
};

}  // namespace

int main(int argc, char** argv) {
  TArgs args;
  if (!ParseArgs(argc, argv, args)) {
    std::cerr << "usage: bench_queue [--files N] [--file-kib K] [--latency-ms MS] [--size-mib M] [--runs R]"
                 " [--dir DIR] [--verbose]\n";
    return 2;
  }
  if (!fs::exists("/dev/fuse")) {
    std::cerr << "bench_queue: no /dev/fuse\n";
    return 2;
  }
  const std::string root = bench::PrepareRunFolder(args.Dir, "bench-queue");
  if (root.empty()) return 2;
  QCoreApplication app(argc, argv);

  testservice::ServiceOptions options;
  options.data_dir = root + "/service";
  testservice::TestService svc(options);
  std::string error;
  if (!svc.start(&error)) {
    std::cerr << "bench_queue: the service did not start: " << error << "\n";
    return 2;
  }
  const std::string user = svc.users().add_user("bench", "pw-bench").id;
  const std::int64_t driveFolder = svc.files().create_folder(user, 0, "Drive");
  InitializeTarvikAPI();
  bench::StoreDriveSettings(svc.address(), "bench", "pw-bench", root + "/drives", "Drive");
  bench::TPrograms programs(root + "/programs", root + "/drives/S", VELMO_DRIVE_PROGRAM, VELMO_UPLOADER);
  TBench bench(args, svc, user, programs, root);

  // The queue: the two settings take turns.
  double best1 = 1e9, best3 = 1e9;
  for (int run = 0; run < args.Runs; ++run) {
    const double one = bench.QueueRun(1, run);
    const double three = one < 0 ? -1 : bench.QueueRun(3, run);
    if (one < 0 || three < 0) {
      programs.EndAll();
      return 1;
    }
    best1 = std::min(best1, one);
    best3 = std::min(best3, three);
  }
  RegRemoveValue(platform::Registry::CurrentUser, kTarvikKey, "ParallelTransfers");

  // The hand-off: the drive starts its upload program hidden once it has mounted; the
  // queue is idle before each file.
  if (!programs.StartDrive()) {
    std::cerr << "bench_queue: the drive did not mount\n";
    programs.EndAll();
    return 1;
  }
  if (!programs.UploaderReady(30) && !programs.StartUploader(true)) {
    std::cerr << "bench_queue: the upload program did not start\n";
    programs.EndAll();
    return 1;
  }
  const std::string content = RandomBytes(std::size_t(args.SizeMib) << 20, 7);
  std::vector<double> closes;
  for (int run = 0; run < args.Runs; ++run) {
    const double seconds = bench.CloseRun(content, driveFolder, run);
    if (seconds < 0) {
      programs.EndAll();
      return 1;
    }
    closes.push_back(seconds);
    std::this_thread::sleep_for(1s);  // the report and the queue's own bookkeeping
  }
  programs.EndAll();
  svc.stop();
  if (!bench::IsMountPoint(programs.Mount())) fs::remove_all(root);

  std::printf("files %d file_kib %d latency_ms %d size_mib %d runs %d\n", args.Files, args.FileKib, args.LatencyMs,
              args.SizeMib, args.Runs);
  std::printf("parallel1_seconds %.3f\n", best1);
  std::printf("parallel3_seconds %.3f\n", best3);
  std::printf("parallel3_vs_1 %.2f\n", best1 / best3);
  std::printf("close_to_stored_seconds %.3f\n", *std::min_element(closes.begin(), closes.end()));
  std::printf("(close_to_stored of each run:");
  for (double s : closes) std::printf(" %.3f", s);
  std::printf(")\n");
  return 0;
}
