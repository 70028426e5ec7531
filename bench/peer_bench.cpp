// bench_peer: the same remote folder and file read through Velmo's drive and through two
// other WebDAV file systems, rclone's mount (--vfs-cache-mode full) and davfs2, in one
// run against the local test service (the drive through its API, the peers through its
// WebDAV face over the same storage).
//
// For each mount in turn (mounted with an empty cache, measured, unmounted), --rounds
// times over (default 3, the mounts taking turns), each figure the best of the rounds:
//   listing      the first `ls -l` of a folder of --items folders after the mount
//   first_read   the first read of a --size-mib file, from offset 0 to the end in reads
//                of 1 MiB (the mount fetches it from the service)
//   cached_read  the best of --runs later reads of the same file (the mount's own cache)
// The service's copy of the file is in the page cache before the first mount, so no
// mount pays for the service's disk. Every listing is counted and every read's length
// checked; after the reads, sampled blocks are compared with the service's copy.
//
// Prints each figure as the peer's time over the drive's (above 1: the drive is faster):
//   listing_vs_rclone, first_read_vs_rclone, cached_read_vs_rclone,
//   listing_vs_davfs2, first_read_vs_davfs2, cached_read_vs_davfs2
// and, for information, the warm listings (best of --runs later `ls -l`) the same way.
// The seconds behind them go to standard error.
//
// Needs root (davfs2 mounts without an fstab entry), /dev/fuse, rclone and mount.davfs;
// exits 77 with a line saying what is missing otherwise.
//
//   bench_peer [--items N] [--size-mib N] [--runs N] [--rounds N] [--dir DIR] [--drive-logging] [--keep]
//              [--only velmo|rclone|davfs2]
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
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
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

// Runs a program with its output thrown away; the seconds it took, or -1 when it failed.
double RunSeconds(const std::vector<std::string>& args) {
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
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = Seconds(start);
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
  double listing = 0, listing_warm = 0, first_read = 0, cached_read = 0;
};

bool Measure(Mount& mount, const std::string& ls, int items, int64_t size, int runs, const std::string& reference,
             Figures* out) {
  std::string error;
  if (!mount.Start(&error)) {
    std::cerr << mount.name() << ": " << error << "\n";
    return false;
  }
  const std::string folder = mount.folder() + "/big";
  const std::string file = mount.folder() + "/data/big.bin";
  auto failed = [&](const std::string& what) {
    std::cerr << mount.name() << ": " << what << "\n";
    mount.Stop();
    return false;
  };
  out->listing = RunSeconds({ls, "-l", folder});
  if (out->listing < 0) return failed("ls -l " + folder + " failed");
  out->listing_warm = 1e9;
  for (int i = 0; i < runs; ++i) {
    const double s = RunSeconds({ls, "-l", folder});
    if (s < 0) return failed("ls -l " + folder + " failed");
    out->listing_warm = std::min(out->listing_warm, s);
  }
  if (const size_t n = CountEntries(folder); n != static_cast<size_t>(items))
    return failed("lists " + std::to_string(n) + " items of " + std::to_string(items));
  out->first_read = ReadSeconds(file, size);
  if (out->first_read < 0) return failed("the first read of " + file + " failed or came short");
  out->cached_read = 1e9;
  for (int i = 0; i < runs; ++i) {
    const double s = ReadSeconds(file, size);
    if (s < 0) return failed("a later read of " + file + " failed or came short");
    out->cached_read = std::min(out->cached_read, s);
  }
  if (!SameSamples(file, reference, size)) return failed("reads other bytes than the service holds");
  mount.Stop();
  ::sync();  // the next mount starts without this one's write-back
  return true;
}

int Skip(const std::string& why) {
  std::cout << "bench_peer: skipped: " << why << std::endl;
  return kSkipped;
}

}  // namespace

int main(int argc, char** argv) {
  int items = 10000;
  int size_mib = 512;
  int runs = 3;
  int rounds = 3;
  bool drive_logging = false;
  bool keep = false;
  std::string only;
  std::string dir = fs::temp_directory_path() / ("bench_peer." + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--items" && has_value) items = std::atoi(argv[++i]);
    else if (a == "--size-mib" && has_value) size_mib = std::atoi(argv[++i]);
    else if (a == "--runs" && has_value) runs = std::atoi(argv[++i]);
    else if (a == "--rounds" && has_value) rounds = std::atoi(argv[++i]);
    else if (a == "--dir" && has_value) dir = argv[++i];
    else if (a == "--only" && has_value) only = argv[++i];
    else if (a == "--drive-logging") drive_logging = true;
    else if (a == "--keep") keep = true;
    else {
      std::cerr << "usage: bench_peer [--items N] [--size-mib N] [--runs N] [--rounds N] [--dir DIR] [--drive-logging]"
                   " [--keep] [--only velmo|rclone|davfs2]\n";
      return 2;
    }
  }
  if (items < 1 || size_mib < 1 || runs < 1 || rounds < 1) {
    std::cerr << "--items, --size-mib, --runs and --rounds take numbers above 0\n";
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

  testservice::ServiceOptions options;
  options.data_dir = dir + "/service";
  testservice::TestService service(options);
  std::string error;
  if (!service.start(&error)) {
    std::cerr << error << "\n";
    return 1;
  }
  const peerbench::Account account{service.address(), service.webdav_address(), "bench", "pw-bench"};
  auto user = service.users().add_user(account.user, account.password);
  const int64_t big = service.files().create_folder(user.id, 0, "big");
  std::vector<std::string> names;
  for (int i = 0; i < items; ++i) names.push_back("item-" + std::to_string(100000 + i));
  service.files().create_folders(user.id, big, names);
  const int64_t data = service.files().create_folder(user.id, 0, "data");
  const int64_t size = static_cast<int64_t>(size_mib) << 20;
  if (!WriteSource(dir + "/source.bin", size)) {
    std::cerr << "cannot write " << dir << "/source.bin\n";
    return 1;
  }
  const int64_t file_id = service.files().create_file_from(user.id, data, "big.bin", dir + "/source.bin");
  const std::string reference = service.files().content_path(file_id).string();
  if (ReadSeconds(reference, size) < 0) {  // into the page cache
    std::cerr << "cannot read the service's copy " << reference << "\n";
    return 1;
  }

  ::sync();  // the source's write-back is over before the first mount
  std::map<std::string, Figures> figures;
  for (int round = 1; round <= rounds; ++round) {
    for (const char* name : {"velmo", "rclone", "davfs2"}) {
      if (!only.empty() && only != name) continue;
      // A work folder of each round's own: every mount starts with an empty cache.
      const std::string work = dir + "/" + name + "-" + std::to_string(round);
      std::unique_ptr<Mount> mount;
      if (std::string(name) == "velmo")
        mount = peerbench::MakeVelmoMount(account, VELMO_DRIVE_MOUNT_HELPER, work, drive_logging);
      else if (std::string(name) == "rclone")
        mount = peerbench::MakeRcloneMount(account, rclone, work);
      else
        mount = peerbench::MakeDavfs2Mount(account, mount_davfs, work, size_mib + 64);
      Figures f;
      if (!Measure(*mount, ls, items, size, runs, reference, &f)) return 1;
      mount.reset();
      if (!keep) fs::remove_all(work);  // its cache holds a copy of the file
      std::fprintf(stderr, "%-7s listing %.3f s (warm %.3f s), first read %.3f s, cached read %.3f s\n", name,
                   f.listing, f.listing_warm, f.first_read, f.cached_read);
      if (round == 1) {
        figures[name] = f;
      } else {
        Figures& best = figures[name];
        best.listing = std::min(best.listing, f.listing);
        best.listing_warm = std::min(best.listing_warm, f.listing_warm);
        best.first_read = std::min(best.first_read, f.first_read);
        best.cached_read = std::min(best.cached_read, f.cached_read);
      }
    }
  }
  service.stop();

  std::printf("items %d, file %d MiB\n", items, size_mib);
  if (figures.count("velmo")) {
    const Figures& v = figures["velmo"];
    for (const char* peer : {"rclone", "davfs2"}) {
      if (!figures.count(peer)) continue;
      const Figures& p = figures[peer];
      std::printf("listing_vs_%s %.2f\n", peer, p.listing / v.listing);
      std::printf("first_read_vs_%s %.2f\n", peer, p.first_read / v.first_read);
      std::printf("cached_read_vs_%s %.2f\n", peer, p.cached_read / v.cached_read);
    }
    for (const char* peer : {"rclone", "davfs2"})
      if (figures.count(peer)) std::printf("listing_warm_vs_%s %.2f\n", peer, figures[peer].listing_warm / v.listing_warm);
  }
  std::fflush(stdout);
  if (!keep) fs::remove_all(dir);
  return 0;
}
