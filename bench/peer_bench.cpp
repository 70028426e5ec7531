// bench_peer: the same remote folders and files used through Velmo's drive and through
// two other WebDAV file systems, rclone's mount (--vfs-cache-mode full --attr-timeout 10s,
// what a user who wants speed sets) and davfs2, against the local test service (the drive
// through its API, the peers through its WebDAV face over the same storage).
//
// Fair by construction: every mount, in every round, gets a fresh service holding the same
// data (so that no mount works on a store the others filled) and an empty cache; the
// rounds (--rounds, default 3) take the mounts in a rotated order (velmo, rclone, davfs2;
// then rclone, davfs2, velmo; ...). No mount starts right after a clean-up of thousands of
// files: the mounts' folders and services stay until the run ends (only the cached copies
// of the large files go at once), as on a file system without a journal every new file
// looks past each inode freed in the last minutes (see RemoveLargeFiles). For the same
// reason a run should not follow a deletion of many files (a former run's DIR) closely.
// The figures of one mount in one round:
//   listing_cold N  the first `ls -l` of a folder of N folders after the mount, for each
//                   N of --items (default 10000,100000)
//   listing_warm N  the best of --runs later `ls -l` of it
//   first_read M    the first read of a file of M MiB, from offset 0 to the end in reads
//                   of 1 MiB, for each M of --size-mib (default 512,1024)
//   warm_read M     the best of --runs later reads of the same file
//   docs_cold D     `grep -r -l` over a folder of --docs (default 2000) documents of 20 KiB
//                   (.txt), the first time: the mount lists and fetches every one
//   docs_warm D     the best of --runs later greps over them
//   copy_in         --small files of 4 KiB (default 1000) written into a folder of the
//                   mount one after the other, until the service holds every one of them
//                   whole (the drive hands its files to its upload program)
//   tree_in         a real tree of --tree small files (default 2500, the first of
//                   /usr/include, without names that differ only in case) unpacked with
//                   tar into the mount, until the service holds every file with its size
//   unpack_returns  the same unpack, until tar returns
//   peak memory     the highest resident size of the mount's processes (for the drive:
//                   the drive and its upload program, which runs from the mount on as the
//                   drive program starts it, their peaks added: VmHWM), and the highest sum
//                   of their proportional sizes (Pss, sampled every 200 ms), which counts a
//                   page that both programs map (their libraries) once
// The service's copies of the large files are in the page cache before the first mount,
// so no mount pays for the service's disk. Every listing is counted and every read's
// length checked; after the reads, sampled blocks are compared with the service's copy.
//
// Prints each figure as the peer's time (or memory) over the drive's in the same round
// (above 1: the drive is faster or smaller), as the median of the rounds with their min
// and max, e.g. "listing_cold_10000_vs_rclone 3.41 (min 3.30, max 4.02; 3 rounds)"; the
// target is read on the median. Beside the copy-in and tree figures, each mount's upload
// delay (from the last write's close until the service held every file; median seconds).
// Beside each ratio, the CPU seconds each mount spent in the figure's workload (median of
// the rounds): its mounting process, the drive's upload program, and the service (this
// program's threads but the one running the workload), so that a figure that falls on a
// busy machine can be told from the drive's own cost; every mount's are listed after the
// ratios too (cpu_<figure>_<mount>). Then each mount's peak memory in MiB (VmHWM, and Pss). The seconds behind them go to standard error.
//
// Needs root (davfs2 mounts without an fstab entry), /dev/fuse, rclone and mount.davfs;
// exits 77 with a line saying what is missing otherwise.
//
//   bench_peer [--items N,...] [--size-mib N,...] [--docs N] [--small N] [--tree N] [--runs N]
//              [--rounds N] [--dir DIR] [--drive-logging] [--keep] [--only velmo|rclone|davfs2]
//              [--syscalls]
// --syscalls counts the drive's system calls (strace -c -f on the drive's process and on
// its upload program) during docs_cold and tree_in and prints them per file
// (syscalls_per_file_<figure>_drive, _uploader); the drive's times of such a run are not its own.
// --keep leaves DIR with the mounts' logs (the drive's own log with --drive-logging);
// a failed run always leaves it.
#include "bench/peer_mounts.h"
#include "testservice/test_service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <cctype>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using peerbench::Mount;

namespace {

constexpr int kSkipped = 77;
constexpr size_t kReadSize = 1 << 20;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A listing that takes longer gets no figure (a peer that needs minutes for it is not
// waited for): it counts as taking the limit, and its ratio is printed as at least that.
constexpr double kListingLimit = 300;
constexpr double kTimedOut = -2;

// Runs a program with its output thrown away; the seconds it took, -1 when it failed, or
// kTimedOut when it was still running after limit seconds (it is then killed).
double RunSeconds(const std::vector<std::string>& args, double limit = kListingLimit) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const peerbench::SpawnAttributes attributes;
  const int rc = posix_spawn(&pid, argv[0], &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  // Waited for through a pidfd, so the time taken is the program's to the microsecond
  // (a sleep between checks would add up to its length to every figure).
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    const double left = limit - Seconds(start);
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      if (pidfd >= 0) ::close(pidfd);
      return kTimedOut;
    }
    if (pidfd >= 0) {
      pollfd ended{pidfd, POLLIN, 0};
      ::poll(&ended, 1, static_cast<int>(std::min(left, 1.0) * 1000) + 1);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const double seconds = Seconds(start);
  if (pidfd >= 0) ::close(pidfd);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// Reads the whole file in reads of 1 MiB; the seconds it took, or -1 when the length
// read is not expected.
double ReadSeconds(const std::string& path, int64_t expected) {
  static std::unique_ptr<char[], decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(4096, kReadSize)),
                                                               &std::free);
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int64_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buffer.get(), kReadSize)) > 0) total += n;
  ::close(fd);
  const double seconds = Seconds(start);
  return n == 0 && total == expected ? seconds : -1;
}

size_t CountEntries(const std::string& folder) {
  size_t count = 0;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++count;
    ::closedir(dir);
  }
  return count;
}

// Compares 32 blocks of 64 KiB spread over the file (the last one at its end).
bool SameSamples(const std::string& a, const std::string& b, int64_t size) {
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> x(65536), y(65536);
  for (int i = 0; i < 32 && same; ++i) {
    const int64_t at = std::max<int64_t>(0, (size - static_cast<int64_t>(x.size())) * i / 31);
    const ssize_t na = ::pread(fa, x.data(), x.size(), at), nb = ::pread(fb, y.data(), y.size(), at);
    same = na == nb && na > 0 && std::memcmp(x.data(), y.data(), static_cast<size_t>(na)) == 0;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

// A file of pseudo-random bytes (so that nothing on the way compresses it).
bool WriteSource(const std::string& path, int64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::mt19937_64 random(26);
  std::vector<uint64_t> block(kReadSize / sizeof(uint64_t));
  for (int64_t left = size; left > 0;) {
    for (auto& v : block) v = random();
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, kReadSize));
    if (std::fwrite(block.data(), 1, n, f) != n) break;
    left -= static_cast<int64_t>(n);
  }
  return std::fclose(f) == 0;
}

// One mount's figures in one round: seconds by figure name (kTimedOut: over the limit,
// -1: none), upload delays, and the peak memory in KiB.
struct Figures {
  std::map<std::string, double> seconds;
  // --syscalls: system calls per file of a figure, by "<figure> <process>" (the drive's
  // mounting process, its upload program).
  std::map<std::string, double> syscalls;
  std::map<std::string, double> delay;  // copy_in, tree_in: seconds after the last write
  // CPU seconds (user and system) spent during a figure's workload, by figure name.
  struct Cpu {
    double mount = 0;     // the mounting process (and the children it waited for)
    double uploader = 0;  // the drive's upload program (the mount's further processes)
    double service = 0;   // the service: this program's threads but the one running the workload
  };
  std::map<std::string, Cpu> cpu;
  long peak_kib = 0;
  long peak_pss_kib = 0;  // sampled: the highest sum of the processes' Pss
};

// A "Name:  N kB" line of one of the process's files in /proc, in KiB; 0 when unknown.
// VmHWM of "status" is the highest resident size the process had. Pss of "smaps_rollup"
// is its proportional set size: its own pages, and its share of the pages that other
// processes map too (a library that both the drive and its upload program map counts once
// between them, where their VmHWM counts it in each).
long ProcKib(pid_t pid, const char* file, const std::string& field) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

// The CPU seconds (user and system) in a /proc stat file: with children, those of the
// children it waited for too. 0 when unknown.
double StatCpuSeconds(const std::string& stat_file, bool children) {
  std::ifstream in(stat_file);
  std::string stat;
  std::getline(in, stat);
  // "pid (comm) state ...": comm may hold spaces and parentheses; utime is field 14.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long ticks[4] = {};
  for (int i = 3; i <= 17 && fields >> field; ++i)
    if (i >= 14) ticks[i - 14] = std::strtoull(field.c_str(), nullptr, 10);
  const double per_second = double(::sysconf(_SC_CLK_TCK));
  return double(ticks[0] + ticks[1] + (children ? ticks[2] + ticks[3] : 0)) / per_second;
}

double ProcCpuSeconds(pid_t pid, bool children) {
  return pid > 0 ? StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat", children) : 0;
}

// Measures the CPU of a mount's processes and of the service from construction until
// Record (called on the thread that runs the workload, which is not counted as the
// service's: its reads and writes are the workload's).
class CpuMeter {
 public:
  explicit CpuMeter(const Mount& mount) : mount_(mount), start_(Now()) {}
  void Record(const std::string& figure, Figures* out) const {
    const Figures::Cpu end = Now();
    out->cpu[figure] = {end.mount - start_.mount, end.uploader - start_.uploader, end.service - start_.service};
  }

 private:
  Figures::Cpu Now() const {
    Figures::Cpu now;
    now.mount = ProcCpuSeconds(mount_.server_pid(), true);
    // A helper that ended meanwhile takes its seconds along (the drive starts one upload
    // program, which runs until the mount stops).
    for (pid_t pid : mount_.helper_pids()) now.uploader += ProcCpuSeconds(pid, true);
    now.service = StatCpuSeconds("/proc/self/stat", false) - StatCpuSeconds("/proc/thread-self/stat", false);
    return now;
  }
  const Mount& mount_;
  Figures::Cpu start_;
};

// The mount's memory by one of those fields: its server's and its helpers' added.
long MountKib(const Mount& mount, const char* file, const std::string& field) {
  long kib = ProcKib(mount.server_pid(), file, field);
  for (pid_t pid : mount.helper_pids()) kib += ProcKib(pid, file, field);
  return kib;
}

// The mount's peak memory: its server's and its helpers' peaks added.
long MountPeakKib(const Mount& mount) { return MountKib(mount, "status", "VmHWM"); }

// Samples the summed Pss of a mount's processes every 200 ms from its construction until
// stop(), which gives the highest sum seen. The kernel keeps no peak of Pss; a sample
// misses peaks shorter than its interval.
class PssPeak {
 public:
  explicit PssPeak(const Mount& mount)
      : thread_([this, &mount] {
          std::unique_lock lock(mutex_);
          while (!stopping_) {
            lock.unlock();
            const long kib = MountKib(mount, "smaps_rollup", "Pss");
            lock.lock();
            peak_ = std::max(peak_, kib);
            stopped_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; });
          }
        }) {}
  ~PssPeak() { stop(); }
  long stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  long peak_ = 0;
  std::thread thread_;  // last: starts after the members it uses
};

// strace -c -f on the given processes (all their threads) from construction until
// stop(), which gives the number of system calls they made; -1 when strace could not
// attach. The processes run slower meanwhile: the figures of such a run are not timed.
class SyscallCount {
 public:
  SyscallCount(const std::string& strace, const std::vector<pid_t>& pids, const std::string& output)
      : output_(output) {
    if (strace.empty() || pids.empty()) return;
    std::vector<std::string> args = {strace, "-c", "-f", "-q", "-o", output};
    for (pid_t pid : pids) args.insert(args.end(), {"-p", std::to_string(pid)});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const peerbench::SpawnAttributes attributes;
    if (posix_spawn(&pid_, argv[0], nullptr, attributes.get(), argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    // Counting starts once every process has its tracer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (pid_t pid : pids)
      while (TracerOf(pid) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~SyscallCount() { stop(); }
  long stop() {
    if (pid_ <= 0) return calls_;
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // The summary's last line: "100.00  seconds  usecs/call  calls  errors total".
    std::ifstream in(output_);
    std::string line, total;
    while (std::getline(in, line))
      if (line.size() > 6 && line.compare(line.size() - 6, 6, " total") == 0) total = line;
    double percent = 0, seconds = 0;
    long per_call = 0, calls = 0;
    if (std::sscanf(total.c_str(), "%lf %lf %ld %ld", &percent, &seconds, &per_call, &calls) == 4) calls_ = calls;
    return calls_;
  }

 private:
  static pid_t TracerOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("TracerPid:", 0) == 0) return static_cast<pid_t>(std::atol(line.c_str() + 10));
    return -1;  // gone: nothing to wait for
  }

  std::string output_;
  pid_t pid_ = -1;
  long calls_ = -1;
};

// Counts the system calls of the mount's server and of its helper processes while the
// object lives; Stop() records them per file under figure in out.
class MountSyscalls {
 public:
  MountSyscalls(const std::string& strace, const Mount& mount, const std::string& figure, const std::string& dir)
      : figure_(figure),
        server_(strace, {mount.server_pid()}, dir + "/strace-" + figure + "-server.txt"),
        helpers_(strace, mount.helper_pids(), dir + "/strace-" + figure + "-helpers.txt") {}
  void Stop(size_t files, Figures* out) {
    const long server = server_.stop(), helpers = helpers_.stop();
    if (files == 0) return;
    if (server >= 0) out->syscalls[figure_ + " drive"] = double(server) / double(files);
    if (helpers >= 0) out->syscalls[figure_ + " uploader"] = double(helpers) / double(files);
  }

 private:
  std::string figure_;
  SyscallCount server_, helpers_;
};

// Starts mount; false, said on standard error, when it cannot.
bool StartOrSay(Mount& mount) {
  std::string error;
  if (mount.Start(&error)) return true;
  std::cerr << mount.name() << ": " << error << "\n";
  return false;
}

// Says why a measurement of mount failed and stops it; always false.
bool StopAndSay(Mount& mount, const std::string& what) {
  std::cerr << mount.name() << ": " << what << "\n";
  mount.Stop();
  return false;
}

std::string DocName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "doc-%05d.txt", i);
  return name;
}

// The content of document i: 20 KiB of text lines that name it.
std::string DocContent(int i) {
  std::string text;
  const std::string line = "document " + std::to_string(i) + " of the small documents, line ";
  for (int n = 0; text.size() < 20480; ++n) text += line + std::to_string(n) + "\n";
  text.resize(20480);
  return text;
}

struct Setup {
  std::vector<int> items, sizes_mib;
  int runs = 3, docs = 2000, small = 1000;
  std::string ls, grep, tar;
  std::string strace;  // --syscalls: counts the drive's system calls (then nothing is timed)
  std::string work;    // where the counts' summaries go
  std::map<int, std::string> references;  // MiB -> a file of that size
  std::string tree_tar;                    // the tree to unpack
  std::map<std::string, int64_t> tree;     // its files (relative path -> size)
};

bool Measure(Mount& mount, const Setup& setup, Figures* out) {
  if (!StartOrSay(mount)) return false;
  PssPeak pss(mount);
  auto failed = [&](const std::string& what) { return StopAndSay(mount, what); };
  for (int n : setup.items) {
    const std::string folder = mount.folder() + "/big-" + std::to_string(n);
    const std::string cold_key = "listing_cold_" + std::to_string(n), warm_key = "listing_warm_" + std::to_string(n);
    CpuMeter cold_cpu(mount);
    const double cold = RunSeconds({setup.ls, "-l", folder});
    cold_cpu.Record(cold_key, out);
    if (cold == kTimedOut) {
      std::cerr << mount.name() << ": ls -l " << folder << " takes over " << kListingLimit << " s\n";
      out->seconds[cold_key] = out->seconds[warm_key] = kTimedOut;
      continue;
    }
    if (cold < 0) return failed("ls -l " + folder + " failed");
    double warm = 1e9;
    CpuMeter warm_cpu(mount);
    for (int i = 0; i < setup.runs; ++i) {
      const double s = RunSeconds({setup.ls, "-l", folder});
      if (s == kTimedOut) {
        warm = kTimedOut;
        break;
      }
      if (s < 0) return failed("ls -l " + folder + " failed");
      warm = std::min(warm, s);
    }
    // (A listing that ran out of time is not counted again.)
    const size_t count = warm == kTimedOut ? static_cast<size_t>(n) : CountEntries(folder);
    if (count != static_cast<size_t>(n))
      return failed("lists " + std::to_string(count) + " items of " + std::to_string(n));
    warm_cpu.Record(warm_key, out);
    out->seconds[cold_key] = cold;
    out->seconds[warm_key] = warm;
  }
  for (int mib : setup.sizes_mib) {
    const std::string file = mount.folder() + "/data/file-" + std::to_string(mib) + ".bin";
    const int64_t size = static_cast<int64_t>(mib) << 20;
    CpuMeter first_cpu(mount);
    const double first = ReadSeconds(file, size);
    first_cpu.Record("first_read_" + std::to_string(mib), out);
    if (first < 0) return failed("the first read of " + file + " failed or came short");
    double warm = 1e9;
    CpuMeter warm_cpu(mount);
    for (int i = 0; i < setup.runs; ++i) {
      const double s = ReadSeconds(file, size);
      if (s < 0) return failed("a later read of " + file + " failed or came short");
      warm = std::min(warm, s);
    }
    warm_cpu.Record("warm_read_" + std::to_string(mib), out);
    if (!SameSamples(file, setup.references.at(mib), size)) return failed("reads other bytes than the service holds");
    out->seconds["first_read_" + std::to_string(mib)] = first;
    out->seconds["warm_read_" + std::to_string(mib)] = warm;
  }
  if (setup.docs > 0) {
    // Every document holds the word, so grep lists them all (and exits 0).
    const std::string folder = mount.folder() + "/docs";
    const std::vector<std::string> grep = {setup.grep, "-r", "-l", "document", folder};
    std::optional<MountSyscalls> counted;
    if (!setup.strace.empty()) counted.emplace(setup.strace, mount, "docs_cold", setup.work);
    CpuMeter cold_cpu(mount);
    const double cold = RunSeconds(grep);
    cold_cpu.Record("docs_cold_" + std::to_string(setup.docs), out);
    if (counted) counted->Stop(static_cast<size_t>(setup.docs), out);
    if (cold < 0) return failed("grep -r over " + folder + " failed");
    double warm = 1e9;
    CpuMeter warm_cpu(mount);
    for (int i = 0; i < setup.runs; ++i) {
      const double s = RunSeconds(grep);
      if (s < 0) return failed("a later grep -r over " + folder + " failed");
      warm = std::min(warm, s);
    }
    warm_cpu.Record("docs_warm_" + std::to_string(setup.docs), out);
    if (CountEntries(folder) != static_cast<size_t>(setup.docs)) return failed("the documents' folder is not whole");
    for (int i = 0; i < setup.docs; i += std::max(1, setup.docs / 8)) {
      std::ifstream in(folder + "/" + DocName(i), std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (content != DocContent(i)) return failed("reads other bytes for " + DocName(i));
    }
    out->seconds["docs_cold_" + std::to_string(setup.docs)] = cold;
    out->seconds["docs_warm_" + std::to_string(setup.docs)] = warm;
  }
  out->peak_kib = std::max(out->peak_kib, MountPeakKib(mount));
  out->peak_pss_kib = std::max(out->peak_pss_kib, pss.stop());
  mount.Stop();
  ::sync();  // the next mount starts without this one's write-back
  return true;
}

// The content of small file i (4 KiB, its number at the start).
std::string SmallContent(int i) {
  std::string text(4096, static_cast<char>('a' + i % 26));
  const std::string number = std::to_string(i) + "\n";
  text.replace(0, number.size(), number);
  return text;
}

// The files below folder on the service (relative path -> size), folders walked through.
std::map<std::string, int64_t> StoredFiles(testservice::TestService& service, const std::string& user_id,
                                           int64_t folder, const std::string& prefix = {}) {
  std::map<std::string, int64_t> out;
  auto listing = service.files().listing(user_id, folder);
  if (!listing) return out;
  for (const auto& item : listing->items) {
    if (item.folder) out.merge(StoredFiles(service, user_id, item.id, prefix + item.name + "/"));
    else out[prefix + item.name] = item.size;
  }
  return out;
}

// Waits until the service holds every file of expected below folder; false after 5 minutes.
bool WaitStored(Mount& mount, testservice::TestService& service, const std::string& user_id, int64_t folder,
                const std::map<std::string, int64_t>& expected, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  for (;;) {
    const auto stored = StoredFiles(service, user_id, folder);
    size_t whole = 0;
    for (const auto& [path, size] : expected)
      if (auto it = stored.find(path); it != stored.end() && it->second == size) ++whole;
    if (whole == expected.size()) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      std::cerr << mount.name() << ": the service got " << whole << " of " << expected.size() << " " << what
                << " in 5 minutes\n";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(expected.size() > 500 ? 50 : 20));
  }
}

// Writes the small files into the folder "incoming" of the mount one after the other and
// waits until the service holds them all whole; then unpacks the tree into "tree" and
// waits for it in the same way. The seconds from the first write, and the delays.
bool MeasureCopyIn(Mount& mount, testservice::TestService& service, const std::string& user_id, int64_t incoming,
                   int64_t tree_folder, const Setup& setup, Figures* out) {
  if (!StartOrSay(mount)) return false;
  PssPeak pss(mount);
  auto failed = [&](const std::string& what) { return StopAndSay(mount, what); };
  if (setup.small > 0) {
    const std::string folder = mount.folder() + "/incoming";
    std::map<std::string, int64_t> expected;
    CpuMeter cpu(mount);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < setup.small; ++i) {
      const std::string name = "small-" + std::to_string(i) + ".txt";
      const std::string path = folder + "/" + name;
      const std::string content = SmallContent(i);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return failed("cannot create " + path + ": " + std::strerror(errno));
      const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
      if (::close(fd) != 0 || !written) return failed("cannot write " + path);
      expected[name] = 4096;
    }
    const double written = Seconds(start);
    if (WaitStored(mount, service, user_id, incoming, expected, "small files")) {
      out->seconds["copy_in"] = Seconds(start);
      cpu.Record("copy_in", out);
      out->delay["copy_in"] = out->seconds["copy_in"] - written;
      auto listing = service.files().listing(user_id, incoming);
      for (int i = 0; i < setup.small; i += std::max(1, setup.small / 16)) {
        const auto* item = listing->named("small-" + std::to_string(i) + ".txt");
        std::ifstream in(service.files().content_path(item->id), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (content != SmallContent(i))
          return failed("the service holds other bytes for small file " + std::to_string(i));
      }
    } else {
      out->seconds["copy_in"] = -1;  // a mount that stops storing gets no figure
    }
  }
  if (!setup.tree.empty()) {
    std::optional<MountSyscalls> counted;
    if (!setup.strace.empty()) counted.emplace(setup.strace, mount, "tree_in", setup.work);
    CpuMeter cpu(mount);
    const auto start = std::chrono::steady_clock::now();
    const double unpacked = RunSeconds({setup.tar, "-xf", setup.tree_tar, "-C", mount.folder() + "/tree"});
    cpu.Record("unpack_returns", out);
    if (unpacked < 0) return failed("tar -x into the mount failed");
    const double written = Seconds(start);
    out->seconds["unpack_returns"] = unpacked;
    if (WaitStored(mount, service, user_id, tree_folder, setup.tree, "files of the tree")) {
      if (counted) counted->Stop(setup.tree.size(), out);
      out->seconds["tree_in"] = Seconds(start);
      cpu.Record("tree_in", out);
      out->delay["tree_in"] = out->seconds["tree_in"] - written;
    } else {
      out->seconds["tree_in"] = -1;
    }
  }
  out->peak_kib = std::max(out->peak_kib, MountPeakKib(mount));
  out->peak_pss_kib = std::max(out->peak_pss_kib, pss.stop());
  mount.Stop();
  return true;
}

// Copies the first count regular files of /usr/include (in name order, folders walked
// depth first) into folder, keeping their places; their relative paths and sizes. A file
// whose path differs from one taken only in case is left out: the drive's names ignore
// case, so the pair would be one file there (the netfilter headers hold eight such pairs).
std::map<std::string, int64_t> CopyRealTree(const std::string& folder, int count) {
  std::map<std::string, int64_t> files;
  std::set<std::string> folded;
  std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e);
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
      if (static_cast<int>(files.size()) >= count) return;
      if (e.is_symlink(ec)) continue;
      const fs::path relative = fs::relative(e.path(), "/usr/include");
      if (e.is_directory(ec)) {
        walk(e.path());
      } else if (e.is_regular_file(ec)) {
        std::string lower = relative.string();
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!folded.insert(lower).second) continue;
        fs::create_directories(fs::path(folder) / relative.parent_path());
        if (!fs::copy_file(e.path(), fs::path(folder) / relative, ec)) continue;
        files[relative.string()] = static_cast<int64_t>(fs::file_size(e.path(), ec));
      }
    }
  };
  walk("/usr/include");
  return files;
}

// Deletes the regular files of at least 16 MiB under folder (a mount's cached copies of
// the large files): their disk space goes at once, while the many small files stay until
// the run ends. On a file system without a journal (ext4 as on this bench's machines) a new
// file looks past every inode freed in the last minutes, so a clean-up of thousands of
// files would slow whichever mount comes next, and by more the more files it makes.
void RemoveLargeFiles(const std::string& folder) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code size_error;
    if (it->is_regular_file(size_error) && it->file_size(size_error) >= (16u << 20)) fs::remove(it->path(), size_error);
  }
}

// "10000,100000" -> {10000, 100000}; empty when a number is not above 0.
std::vector<int> NumberList(const std::string& text) {
  std::vector<int> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const int n = std::atoi(text.substr(start, comma - start).c_str());
    if (n < 1) return {};
    out.push_back(n);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

int Skip(const std::string& why) {
  std::cout << "bench_peer: skipped: " << why << std::endl;
  return kSkipped;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A service of its own under data_dir holding the run's data for one mount: the large
// folders, the large files (linked to the run's copies, so their pages are shared and
// already cached), the documents, and the empty folders that the writes go into.
struct Service {
  std::unique_ptr<testservice::TestService> service;
  peerbench::Account account;
  std::string user_id;
  int64_t incoming = 0, tree = 0;
};

bool StartService(const std::string& data_dir, const Setup& setup, Service* out) {
  testservice::ServiceOptions options;
  options.data_dir = data_dir;
  out->service = std::make_unique<testservice::TestService>(options);
  std::string error;
  if (!out->service->start(&error)) {
    std::cerr << error << "\n";
    return false;
  }
  auto& files = out->service->files();
  out->account = {out->service->address(), out->service->webdav_address(), "bench", "pw-bench"};
  out->user_id = out->service->users().add_user(out->account.user, out->account.password).id;
  const std::string& user = out->user_id;
  for (int n : setup.items) {
    const int64_t big = files.create_folder(user, 0, "big-" + std::to_string(n));
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back("item-" + std::to_string(1000000 + i));
    files.create_folders(user, big, names);
  }
  const int64_t data = files.create_folder(user, 0, "data");
  for (const auto& [mib, reference] : setup.references) {
    const std::string linked = data_dir + "/linked.bin";
    if (::link(reference.c_str(), linked.c_str()) != 0) {
      std::cerr << "cannot link " << reference << " into " << data_dir << ": " << std::strerror(errno) << "\n";
      return false;
    }
    files.create_file_from(user, data, "file-" + std::to_string(mib) + ".bin", linked);
  }
  if (setup.docs > 0) {
    const int64_t docs = files.create_folder(user, 0, "docs");
    for (int i = 0; i < setup.docs; ++i) files.create_file(user, docs, DocName(i), DocContent(i));
  }
  out->incoming = files.create_folder(user, 0, "incoming");
  out->tree = files.create_folder(user, 0, "tree");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Setup setup;
  setup.items = {10000, 100000};
  setup.sizes_mib = {512, 1024};
  int tree = 2500;
  int rounds = 3;
  bool drive_logging = false;
  bool keep = false;
  bool syscalls = false;
  std::string only;
  std::string dir = fs::temp_directory_path() / ("bench_peer." + std::to_string(::getpid()));
  bool usage = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--items" && has_value) setup.items = NumberList(argv[++i]);
    else if (a == "--size-mib" && has_value) setup.sizes_mib = NumberList(argv[++i]);
    else if (a == "--docs" && has_value) setup.docs = std::atoi(argv[++i]);
    else if (a == "--small" && has_value) setup.small = std::atoi(argv[++i]);
    else if (a == "--tree" && has_value) tree = std::atoi(argv[++i]);
    else if (a == "--runs" && has_value) setup.runs = std::atoi(argv[++i]);
    else if (a == "--rounds" && has_value) rounds = std::atoi(argv[++i]);
    else if (a == "--dir" && has_value) dir = argv[++i];
    else if (a == "--only" && has_value) only = argv[++i];
    else if (a == "--drive-logging") drive_logging = true;
    else if (a == "--syscalls") syscalls = true;
    else if (a == "--keep") keep = true;
    else usage = true;
  }
  if (usage) {
    std::cerr << "usage: bench_peer [--items N,...] [--size-mib N,...] [--docs N] [--small N] [--tree N] [--runs N]"
                 " [--rounds N] [--dir DIR] [--drive-logging] [--keep] [--only velmo|rclone|davfs2] [--syscalls]\n";
    return 2;
  }
  if (setup.items.empty() || setup.sizes_mib.empty() || setup.docs < 0 || setup.small < 1 || tree < 0 ||
      setup.runs < 1 || rounds < 1) {
    std::cerr << "--items, --size-mib, --small, --runs and --rounds take numbers above 0, --docs and --tree"
                 " numbers from 0\n";
    return 2;
  }

  std::signal(SIGPIPE, SIG_IGN);  // a mount that died is told to quit all the same

  if (::access("/dev/fuse", R_OK | W_OK) != 0) return Skip("/dev/fuse is missing or not usable");
  const std::string rclone = peerbench::FindProgram("rclone");
  if (rclone.empty()) return Skip("rclone is not installed (scripts/deps.sh installs it)");
  const std::string mount_davfs = peerbench::FindProgram("mount.davfs", {"/usr/sbin", "/sbin"});
  if (mount_davfs.empty()) return Skip("mount.davfs is not installed (scripts/deps.sh installs davfs2)");
  if (::geteuid() != 0) return Skip("davfs2 mounts only for root without an fstab entry");
  setup.ls = peerbench::FindProgram("ls", {"/usr/bin", "/bin"});
  setup.grep = peerbench::FindProgram("grep", {"/usr/bin", "/bin"});
  setup.tar = peerbench::FindProgram("tar", {"/usr/bin", "/bin"});
  if (setup.grep.empty() || setup.tar.empty()) return Skip("grep or tar is missing");

  if (syscalls) {
    setup.strace = peerbench::FindProgram("strace", {"/usr/bin", "/bin"});
    if (setup.strace.empty()) return Skip("strace is not installed (--syscalls)");
  }

  dir = fs::weakly_canonical(dir).string();
  peerbench::DetachMountsUnder(dir);
  fs::remove_all(dir);
  fs::create_directories(dir);

  for (int mib : setup.sizes_mib) {
    const int64_t size = static_cast<int64_t>(mib) << 20;
    const std::string source = dir + "/file-" + std::to_string(mib) + ".bin";
    if (!WriteSource(source, size) || ReadSeconds(source, size) < 0) {  // into the page cache
      std::cerr << "cannot write " << source << "\n";
      return 1;
    }
    setup.references[mib] = source;
  }
  if (tree > 0) {
    setup.tree = CopyRealTree(dir + "/tree", tree);
    setup.tree_tar = dir + "/tree.tar";
    if (setup.tree.empty() || RunSeconds({setup.tar, "-cf", setup.tree_tar, "-C", dir + "/tree", "."}) < 0) {
      std::cerr << "cannot pack a tree of /usr/include\n";
      return 1;
    }
  }

  ::sync();  // the sources' write-back is over before the first mount
  const int cache_mib = *std::max_element(setup.sizes_mib.begin(), setup.sizes_mib.end()) + 64;
  // The drive runs with its upload program from the mount on, as the drive program does,
  // also where nothing is written: its memory counts in every figure.
  auto make_mount = [&](const std::string& name, const peerbench::Account& on,
                        const std::string& work) -> std::unique_ptr<Mount> {
    if (name == "velmo")
      return peerbench::MakeVelmoMount(on, VELMO_DRIVE_MOUNT_HELPER, work, drive_logging, VELMO_UPLOADER);
    if (name == "rclone") return peerbench::MakeRcloneMount(on, rclone, work);
    return peerbench::MakeDavfs2Mount(on, mount_davfs, work, cache_mib);
  };
  const std::vector<std::string> names = {"velmo", "rclone", "davfs2"};
  std::map<std::string, std::vector<Figures>> figures;  // by mount, one per round
  for (int round = 1; round <= rounds; ++round) {
    for (size_t turn = 0; turn < names.size(); ++turn) {
      const std::string& name = names[(turn + static_cast<size_t>(round) - 1) % names.size()];
      if (!only.empty() && only != name) continue;
      const std::string work = dir + "/" + name + "-" + std::to_string(round);
      Service service;
      if (!StartService(work + "-service", setup, &service)) return 1;
      Figures f;
      Setup counted = setup;  // only the drive's calls are counted
      if (name != "velmo") counted.strace.clear();
      counted.work = dir;
      if (!Measure(*make_mount(name, service.account, work), counted, &f)) return 1;
      if (!keep) RemoveLargeFiles(work);  // its cache holds copies of the large files
      const std::string small_work = work + "-small";
      if (!MeasureCopyIn(*make_mount(name, service.account, small_work), *service.service, service.user_id,
                         service.incoming, service.tree, counted, &f))
        return 1;
      service.service->stop();
      std::string line = name + " round " + std::to_string(round) + ":";
      char text[160];
      for (const auto& [key, seconds] : f.seconds) {
        std::snprintf(text, sizeof text, " %s %.3f s,", key.c_str(), seconds);
        line += text;
      }
      for (const auto& [key, seconds] : f.delay) {
        std::snprintf(text, sizeof text, " %s upload delay %.3f s,", key.c_str(), seconds);
        line += text;
      }
      for (const auto& [key, cpu] : f.cpu) {
        std::snprintf(text, sizeof text, " %s cpu %.2f/%.2f/%.2f s,", key.c_str(), cpu.mount, cpu.uploader,
                      cpu.service);
        line += text;
      }
      std::snprintf(text, sizeof text, " peak %.1f MiB, Pss peak %.1f MiB", f.peak_kib / 1024.0,
                    f.peak_pss_kib / 1024.0);
      std::cerr << line << text << std::endl;
      figures[name].push_back(std::move(f));
    }
  }

  std::printf("items");
  for (int n : setup.items) std::printf(" %d", n);
  std::printf(", files");
  for (int mib : setup.sizes_mib) std::printf(" %d", mib);
  std::printf(" MiB, %d documents, %d small files, a tree of %zu files; %d round(s), each mount on a fresh service,"
              " the order rotated; median (min, max) of the rounds' ratios\n",
              setup.docs, setup.small, setup.tree.size(), rounds);
  // The median upload delay of a mount, "none" when a round stored nothing.
  auto delay_text = [&](const std::string& name, const std::string& key) {
    std::vector<double> values;
    for (const Figures& f : figures[name]) {
      auto it = f.delay.find(key);
      if (it == f.delay.end()) return std::string("none");
      values.push_back(it->second);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", Median(values));
    return std::string(text);
  };
  // A mount's CPU seconds in a figure's workload, median of the rounds: "mount/uploader/service".
  auto cpu_text = [&](const std::string& name, const std::string& key) {
    std::vector<double> mount, uploader, service;
    for (const Figures& f : figures[name]) {
      auto it = f.cpu.find(key);
      if (it == f.cpu.end()) return std::string("none");
      mount.push_back(it->second.mount);
      uploader.push_back(it->second.uploader);
      service.push_back(it->second.service);
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f/%.2f/%.2f", Median(mount), Median(uploader), Median(service));
    return std::string(text);
  };
  if (figures.count("velmo")) {
    const auto& drive = figures["velmo"];
    for (const char* peer : {"rclone", "davfs2"}) {
      if (!figures.count(peer)) continue;
      const auto& other = figures[peer];
      for (const auto& [key, unused] : drive.front().seconds) {
        std::vector<double> ratios;
        bool none = false, at_least = false;
        for (size_t r = 0; r < drive.size() && r < other.size(); ++r) {
          const double d = drive[r].seconds.count(key) ? drive[r].seconds.at(key) : -1;
          double p = other[r].seconds.count(key) ? other[r].seconds.at(key) : -1;
          if (p == kTimedOut) {
            p = kListingLimit;  // the peer took longer than the limit: the ratio is at least this
            at_least = true;
          }
          if (d <= 0 || p <= 0) {
            none = true;
            break;
          }
          ratios.push_back(p / d);
        }
        if (none || ratios.empty()) {
          std::printf("%s_vs_%s none (a mount gave no figure in some round)\n", key.c_str(), peer);
          continue;
        }
        std::printf("%s_vs_%s %s%.2f (min %.2f, max %.2f; %zu rounds)", key.c_str(), peer, at_least ? ">" : "",
                    Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()), ratios.size());
        if (key == "copy_in" || key == "tree_in")
          std::printf("; upload delay velmo %s, %s %s", delay_text("velmo", key).c_str(), peer,
                      delay_text(peer, key).c_str());
        std::printf("; cpu s mount/uploader/service velmo %s, %s %s", cpu_text("velmo", key).c_str(), peer,
                    cpu_text(peer, key).c_str());
        std::printf("\n");
      }
      auto print_memory = [&](const char* figure, long Figures::*kib, const char* what) {
        std::vector<double> memory;
        for (size_t r = 0; r < drive.size() && r < other.size(); ++r)
          if (drive[r].*kib > 0) memory.push_back(double(other[r].*kib) / double(drive[r].*kib));
        if (!memory.empty())
          std::printf("%s_vs_%s %.2f (min %.2f, max %.2f; %s)\n", figure, peer, Median(memory),
                      *std::min_element(memory.begin(), memory.end()),
                      *std::max_element(memory.begin(), memory.end()), what);
      };
      print_memory("peak_memory", &Figures::peak_kib, "VmHWM, the drive's added to its upload program's");
      print_memory("peak_pss", &Figures::peak_pss_kib, "sampled Pss, pages both programs map counted once");
    }
    std::printf("note: warm_read compares the kernel's page cache, which keeps the drive's file pages across opens,"
                " with each peer's own cache (rclone 1.60 cannot keep the kernel's pages across opens)\n");
  }
  if (figures.count("velmo") && !figures["velmo"].front().syscalls.empty()) {
    std::printf("note: --syscalls: the drive ran under strace, its times above are not its own\n");
    for (const auto& [key, unused] : figures["velmo"].front().syscalls) {
      std::vector<double> values;
      for (const Figures& f : figures["velmo"])
        if (f.syscalls.count(key)) values.push_back(f.syscalls.at(key));
      std::string figure = key;
      std::replace(figure.begin(), figure.end(), ' ', '_');
      std::printf("syscalls_per_file_%s %.1f (min %.1f, max %.1f; %zu rounds)\n", figure.c_str(), Median(values),
                  *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()),
                  values.size());
    }
  }
  // Every mount's CPU per workload, also where no peer ran beside the drive.
  for (const auto& [name, rounds_of] : figures)
    for (const auto& [key, unused] : rounds_of.front().cpu)
      std::printf("cpu_%s_%s %s s (mount/uploader/service, median of %zu rounds)\n", key.c_str(), name.c_str(),
                  cpu_text(name, key).c_str(), rounds_of.size());
  for (const auto& [name, rounds_of] : figures) {
    std::vector<double> mib;
    std::vector<double> pss_mib;
    for (const Figures& f : rounds_of) {
      mib.push_back(f.peak_kib / 1024.0);
      pss_mib.push_back(f.peak_pss_kib / 1024.0);
    }
    std::printf("peak_mib_%s %.1f, Pss %.1f\n", name.c_str(), Median(mib), Median(pss_mib));
  }
  std::fflush(stdout);
  if (!keep) fs::remove_all(dir);
  return 0;
}
