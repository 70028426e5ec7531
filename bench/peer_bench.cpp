// bench_peer: the same remote folders and files used through Velmo's drive and through
// two other WebDAV file systems, rclone's mount (--vfs-cache-mode full --attr-timeout 10s,
// what a user who wants speed sets) and davfs2, in one run against the local test service
// (the drive through its API, the peers through its WebDAV face over the same storage).
//
// For each mount in turn (mounted with an empty cache, measured, unmounted), --rounds
// times over (default 1, the mounts taking turns), each figure the best of the rounds:
//   listing_cold N  the first `ls -l` of a folder of N folders after the mount, for each
//                   N of --items (default 10000,100000)
//   listing_warm N  the best of --runs later `ls -l` of it
//   first_read M    the first read of a file of M MiB, from offset 0 to the end in reads
//                   of 1 MiB (the mount fetches it from the service), for each M of
//                   --size-mib (default 512,1024)
//   warm_read M     the best of --runs later reads of the same file
//   copy_in         --small files of 4 KiB (default 1000) written into a folder of the
//                   mount one after the other, until the service holds every one of them
//                   whole (a service of its own, so that the large folders above do not
//                   slow its every change; the drive hands its files to its upload program)
//   peak memory     the highest resident size of the mount's own process over both
// The service's copies of the files are in the page cache before the first mount, so no
// mount pays for the service's disk. Every listing is counted and every read's length
// checked; after the reads, sampled blocks are compared with the service's copy.
//
// Prints each figure as the peer's time (or memory) over the drive's (above 1: the drive
// is faster or smaller), e.g. listing_cold_10000_vs_rclone, first_read_512_vs_davfs2,
// warm_read_1024_vs_rclone, copy_in_vs_davfs2, peak_memory_vs_rclone, then each mount's
// peak memory in MiB. The seconds behind them go to standard error.
//
// Needs root (davfs2 mounts without an fstab entry), /dev/fuse, rclone and mount.davfs;
// exits 77 with a line saying what is missing otherwise.
//
//   bench_peer [--items N,...] [--size-mib N,...] [--small N] [--runs N] [--rounds N] [--dir DIR]
//              [--drive-logging] [--keep] [--only velmo|rclone|davfs2]
// --keep leaves DIR with the mounts' logs (the drive's own log with --drive-logging);
// a failed run always leaves it.
#include "bench/peer_mounts.h"
#include "testservice/test_service.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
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

struct Figures {
  std::map<int, double> listing_cold, listing_warm;  // by item count
  std::map<int, double> first_read, warm_read;       // by MiB
  double copy_in = 0;
  long peak_kib = 0;
};

// The highest resident size the process had (VmHWM), in KiB; 0 when unknown.
long PeakKib(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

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

bool Measure(Mount& mount, const std::string& ls, const std::vector<int>& items, const std::vector<int>& sizes_mib,
             int runs, const std::map<int, std::string>& references, Figures* out) {
  if (!StartOrSay(mount)) return false;
  auto failed = [&](const std::string& what) { return StopAndSay(mount, what); };
  for (int n : items) {
    const std::string folder = mount.folder() + "/big-" + std::to_string(n);
    const double cold = RunSeconds({ls, "-l", folder});
    if (cold == kTimedOut) {
      std::cerr << mount.name() << ": ls -l " << folder << " takes over " << kListingLimit << " s\n";
      out->listing_cold[n] = out->listing_warm[n] = kTimedOut;
      continue;
    }
    if (cold < 0) return failed("ls -l " + folder + " failed");
    double warm = 1e9;
    for (int i = 0; i < runs; ++i) {
      const double s = RunSeconds({ls, "-l", folder});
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
    out->listing_cold[n] = cold;
    out->listing_warm[n] = warm;
  }
  for (int mib : sizes_mib) {
    const std::string file = mount.folder() + "/data/file-" + std::to_string(mib) + ".bin";
    const int64_t size = static_cast<int64_t>(mib) << 20;
    const double first = ReadSeconds(file, size);
    if (first < 0) return failed("the first read of " + file + " failed or came short");
    double warm = 1e9;
    for (int i = 0; i < runs; ++i) {
      const double s = ReadSeconds(file, size);
      if (s < 0) return failed("a later read of " + file + " failed or came short");
      warm = std::min(warm, s);
    }
    if (!SameSamples(file, references.at(mib), size)) return failed("reads other bytes than the service holds");
    out->first_read[mib] = first;
    out->warm_read[mib] = warm;
  }
  out->peak_kib = std::max(out->peak_kib, PeakKib(mount.server_pid()));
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

// Writes count small files into the folder incoming (named incoming_name) of the mount,
// one after the other, and waits until the service holds them all whole; the seconds
// from the first write.
bool MeasureCopyIn(Mount& mount, testservice::TestService& service, const std::string& user_id, int64_t incoming,
                   const std::string& incoming_name, int count, Figures* out) {
  if (!StartOrSay(mount)) return false;
  auto failed = [&](const std::string& what) { return StopAndSay(mount, what); };
  const std::string folder = mount.folder() + "/" + incoming_name;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string path = folder + "/small-" + std::to_string(i) + ".txt";
    const std::string content = SmallContent(i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return failed("cannot create " + path + ": " + std::strerror(errno));
    const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (::close(fd) != 0 || !written) return failed("cannot write " + path);
  }
  auto stored = [&] {
    auto listing = service.files().listing(user_id, incoming);
    int whole = 0;
    if (listing)
      for (const auto& item : listing->items)
        if (!item.folder && item.size == 4096 && item.name.rfind("small-", 0) == 0) ++whole;
    return whole;
  };
  // A mount that stops storing gets no figure, and the run goes on with the others.
  const auto deadline = start + std::chrono::minutes(5);
  for (int whole; (whole = stored()) != count;) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::cerr << mount.name() << ": the service got " << whole << " of " << count << " small files in 5 minutes\n";
      out->copy_in = -1;
      out->peak_kib = std::max(out->peak_kib, PeakKib(mount.server_pid()));
      mount.Stop();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  out->copy_in = Seconds(start);
  // Sampled contents.
  auto listing = service.files().listing(user_id, incoming);
  for (int i = 0; i < count; i += std::max(1, count / 16)) {
    const auto* item = listing->named("small-" + std::to_string(i) + ".txt");
    if (!item) return failed("the service lost small file " + std::to_string(i));
    std::ifstream in(service.files().content_path(item->id), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content != SmallContent(i)) return failed("the service holds other bytes for small file " + std::to_string(i));
  }
  out->peak_kib = std::max(out->peak_kib, PeakKib(mount.server_pid()));
  mount.Stop();
  return true;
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> items = {10000, 100000};
  std::vector<int> sizes_mib = {512, 1024};
  int small = 1000;
  int runs = 3;
  int rounds = 1;
  bool drive_logging = false;
  bool keep = false;
  std::string only;
  std::string dir = fs::temp_directory_path() / ("bench_peer." + std::to_string(::getpid()));
  bool usage = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--items" && has_value) items = NumberList(argv[++i]);
    else if (a == "--size-mib" && has_value) sizes_mib = NumberList(argv[++i]);
    else if (a == "--small" && has_value) small = std::atoi(argv[++i]);
    else if (a == "--runs" && has_value) runs = std::atoi(argv[++i]);
    else if (a == "--rounds" && has_value) rounds = std::atoi(argv[++i]);
    else if (a == "--dir" && has_value) dir = argv[++i];
    else if (a == "--only" && has_value) only = argv[++i];
    else if (a == "--drive-logging") drive_logging = true;
    else if (a == "--keep") keep = true;
    else usage = true;
  }
  if (usage) {
    std::cerr << "usage: bench_peer [--items N,...] [--size-mib N,...] [--small N] [--runs N] [--rounds N] [--dir DIR]"
                 " [--drive-logging] [--keep] [--only velmo|rclone|davfs2]\n";
    return 2;
  }
  if (items.empty() || sizes_mib.empty() || small < 1 || runs < 1 || rounds < 1) {
    std::cerr << "--items, --size-mib, --small, --runs and --rounds take numbers above 0\n";
    return 2;
  }

  std::signal(SIGPIPE, SIG_IGN);  // a mount that died is told to quit all the same

  if (::access("/dev/fuse", R_OK | W_OK) != 0) return Skip("/dev/fuse is missing or not usable");
  const std::string rclone = peerbench::FindProgram("rclone");
  if (rclone.empty()) return Skip("rclone is not installed (scripts/deps.sh installs it)");
  const std::string mount_davfs = peerbench::FindProgram("mount.davfs", {"/usr/sbin", "/sbin"});
  if (mount_davfs.empty()) return Skip("mount.davfs is not installed (scripts/deps.sh installs davfs2)");
  if (::geteuid() != 0) return Skip("davfs2 mounts only for root without an fstab entry");
  const std::string ls = peerbench::FindProgram("ls", {"/usr/bin", "/bin"});

  dir = fs::weakly_canonical(dir).string();
  peerbench::DetachMountsUnder(dir);
  fs::remove_all(dir);
  fs::create_directories(dir);

  auto start_service = [&](const std::string& data_dir, std::unique_ptr<testservice::TestService>& service,
                           peerbench::Account& account, std::string& user_id) {
    testservice::ServiceOptions options;
    options.data_dir = data_dir;
    service = std::make_unique<testservice::TestService>(options);
    std::string error;
    if (!service->start(&error)) {
      std::cerr << error << "\n";
      return false;
    }
    account = {service->address(), service->webdav_address(), "bench", "pw-bench"};
    user_id = service->users().add_user(account.user, account.password).id;
    return true;
  };
  std::unique_ptr<testservice::TestService> service, small_service;
  peerbench::Account account, small_account;
  std::string user_id, small_user_id;
  if (!start_service(dir + "/service", service, account, user_id) ||
      !start_service(dir + "/small-service", small_service, small_account, small_user_id))
    return 1;
  for (int n : items) {
    const int64_t big = service->files().create_folder(user_id, 0, "big-" + std::to_string(n));
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back("item-" + std::to_string(1000000 + i));
    service->files().create_folders(user_id, big, names);
  }
  const int64_t data = service->files().create_folder(user_id, 0, "data");
  std::map<int, std::string> references;
  for (int mib : sizes_mib) {
    const int64_t size = static_cast<int64_t>(mib) << 20;
    const std::string source = dir + "/source.bin";
    if (!WriteSource(source, size)) {
      std::cerr << "cannot write " << source << "\n";
      return 1;
    }
    const int64_t file_id =
        service->files().create_file_from(user_id, data, "file-" + std::to_string(mib) + ".bin", source);
    references[mib] = service->files().content_path(file_id).string();
    if (ReadSeconds(references[mib], size) < 0) {  // into the page cache
      std::cerr << "cannot read the service's copy " << references[mib] << "\n";
      return 1;
    }
  }

  ::sync();  // the sources' write-back is over before the first mount
  std::map<std::string, Figures> figures;
  const int cache_mib = *std::max_element(sizes_mib.begin(), sizes_mib.end()) + 64;
  auto make_mount = [&](const std::string& name, const peerbench::Account& on, const std::string& work,
                        bool uploads) -> std::unique_ptr<Mount> {
    if (name == "velmo")
      return peerbench::MakeVelmoMount(on, VELMO_DRIVE_MOUNT_HELPER, work, drive_logging,
                                       uploads ? VELMO_UPLOADER : "");
    if (name == "rclone") return peerbench::MakeRcloneMount(on, rclone, work);
    return peerbench::MakeDavfs2Mount(on, mount_davfs, work, cache_mib);
  };
  for (int round = 1; round <= rounds; ++round) {
    for (const std::string name : {"velmo", "rclone", "davfs2"}) {
      if (!only.empty() && only != name) continue;
      // A work folder of each round's own: every mount starts with an empty cache.
      const std::string work = dir + "/" + name + "-" + std::to_string(round);
      Figures f;
      if (!Measure(*make_mount(name, account, work, false), ls, items, sizes_mib, runs, references, &f)) return 1;
      if (!keep) fs::remove_all(work);  // its cache holds copies of the files
      const std::string incoming_name = "incoming-" + name + "-" + std::to_string(round);
      const int64_t incoming = small_service->files().create_folder(small_user_id, 0, incoming_name);
      const std::string small_work = work + "-small";
      if (!MeasureCopyIn(*make_mount(name, small_account, small_work, true), *small_service, small_user_id, incoming,
                         incoming_name, small, &f))
        return 1;
      if (!keep) fs::remove_all(small_work);

      std::string line = name + ":";
      char text[128];
      for (int n : items) {
        std::snprintf(text, sizeof text, " listing %d %.3f s (warm %.3f s),", n, f.listing_cold[n], f.listing_warm[n]);
        line += text;
      }
      for (int mib : sizes_mib) {
        std::snprintf(text, sizeof text, " read %d MiB %.3f s (warm %.3f s),", mib, f.first_read[mib],
                      f.warm_read[mib]);
        line += text;
      }
      std::snprintf(text, sizeof text, " %d small files stored in %.3f s, peak %.1f MiB", small, f.copy_in,
                    f.peak_kib / 1024.0);
      std::cerr << line << text << std::endl;
      if (round == 1) {
        figures[name] = f;
      } else {
        Figures& best = figures[name];
        auto keep_best = [](std::map<int, double>& into, const std::map<int, double>& from) {
          for (const auto& [k, v] : from)
            if (into[k] == kTimedOut || (v != kTimedOut && v < into[k])) into[k] = v;
        };
        keep_best(best.listing_cold, f.listing_cold);
        keep_best(best.listing_warm, f.listing_warm);
        keep_best(best.first_read, f.first_read);
        keep_best(best.warm_read, f.warm_read);
        if (best.copy_in < 0 || (f.copy_in >= 0 && f.copy_in < best.copy_in)) best.copy_in = f.copy_in;
        best.peak_kib = std::max(best.peak_kib, f.peak_kib);
      }
    }
  }
  service->stop();
  small_service->stop();

  std::printf("items");
  for (int n : items) std::printf(" %d", n);
  std::printf(", files");
  for (int mib : sizes_mib) std::printf(" %d", mib);
  std::printf(" MiB, %d small files, best of %d round(s)\n", small, rounds);
  if (figures.count("velmo")) {
    const Figures& v = figures["velmo"];
    for (const char* peer : {"rclone", "davfs2"}) {
      if (!figures.count(peer)) continue;
      const Figures& p = figures[peer];
      // A listing over the limit: the ratio is at least the limit's.
      auto listing_ratio = [&](const char* what, int n, double peer_seconds, double drive_seconds) {
        if (drive_seconds == kTimedOut)
          std::printf("%s_%d_vs_%s none (the drive took over %.0f s)\n", what, n, peer, kListingLimit);
        else if (peer_seconds == kTimedOut)
          std::printf("%s_%d_vs_%s >%.2f (%s took over %.0f s)\n", what, n, peer, kListingLimit / drive_seconds, peer,
                      kListingLimit);
        else
          std::printf("%s_%d_vs_%s %.2f\n", what, n, peer, peer_seconds / drive_seconds);
      };
      for (int n : items) {
        listing_ratio("listing_cold", n, p.listing_cold.at(n), v.listing_cold.at(n));
        listing_ratio("listing_warm", n, p.listing_warm.at(n), v.listing_warm.at(n));
      }
      for (int mib : sizes_mib) {
        std::printf("first_read_%d_vs_%s %.2f\n", mib, peer, p.first_read.at(mib) / v.first_read.at(mib));
        std::printf("warm_read_%d_vs_%s %.2f\n", mib, peer, p.warm_read.at(mib) / v.warm_read.at(mib));
      }
      if (p.copy_in > 0 && v.copy_in > 0) std::printf("copy_in_vs_%s %.2f\n", peer, p.copy_in / v.copy_in);
      else std::printf("copy_in_vs_%s none (a mount did not store every small file)\n", peer);
      if (v.peak_kib > 0) std::printf("peak_memory_vs_%s %.2f\n", peer, double(p.peak_kib) / double(v.peak_kib));
    }
    std::printf("note: warm_read compares the kernel's page cache, which keeps the drive's file pages across opens,"
                " with each peer's own cache (rclone 1.60 cannot keep the kernel's pages across opens)\n");
  }
  for (const auto& [name, f] : figures) std::printf("peak_mib_%s %.1f\n", name.c_str(), f.peak_kib / 1024.0);
  std::fflush(stdout);
  if (!keep) fs::remove_all(dir);
  return 0;
}
