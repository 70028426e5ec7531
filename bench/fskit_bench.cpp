// Sequential read of a large file through the kit, against a direct read of the local
// file that the provider serves from, in the same run. Prints one line:
//   read_vs_direct VALUE   (throughput through the mount / direct throughput)
// Usage: bench_fskit [--size-mib N] [--dir FOLDER] [--file-cache] [--no-splice] [--warm]
// (defaults: 1024 MiB, the private temp folder, the mount as the drive makes it: no
// kernel file cache, replies spliced from the provider's file)
//
// What is measured: the same file, the same bytes, read by the same code on both sides
// (read(2) of 1 MiB into one page-aligned buffer, from offset 0 to the end), best of three
// passes each, direct and through the mount alternating. Only the reads are timed.
// By default every pass starts cold: the local file's pages (and the mounted file's, when
// the kernel may cache them) are dropped with POSIX_FADV_DONTNEED first, so both sides
// read the data from storage, as a first read of a file does. --warm compares with the
// local file in the page cache instead: the direct side is then one copy out of memory
// and the ratio shows the whole cost of a FUSE request per MiB (two thread wake-ups,
// page pinning, one copy). Both figures are printed on stderr in every run; VALUE is
// the one the options chose. With --file-cache and --warm the mount's own page cache
// answers the later passes, so that ratio says nothing about the kit.
//
// The provider serves the file by read_file_fd (the kernel splices from the local file);
// --no-splice makes it answer through read_file (a copy into the kit's buffer).
#include "platform/folders.h"
#include "platform/fskit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fskit = platform::fskit;

namespace {

// Serves one file, "\\data.bin", from a local file.
class LocalFileProvider : public fskit::Provider {
 public:
  LocalFileProvider(int fd, int64_t size, bool splice) : fd_(fd), size_(size), splice_(splice) {}

  std::optional<fskit::FileInfo> get_file_info(const std::string& path) override {
    fskit::FileInfo info;
    if (path == "\\") {
      info.attributes = fskit::kAttributeDirectory;
      return info;
    }
    if (path != "\\data.bin") return std::nullopt;
    info.attributes = fskit::kAttributeArchive;
    info.size = info.allocation_size = size_;
    info.file_index = 1;
    return info;
  }
  std::optional<fskit::DirEntry> enumerate_directory(const std::string&, fskit::Context& enumeration,
                                                     const std::string&, bool restart) override {
    if (enumeration && !restart) return std::nullopt;
    enumeration = std::make_shared<int>(0);
    auto info = *get_file_info("\\data.bin");
    return fskit::DirEntry{"data.bin", info, info};
  }
  size_t read_file(const std::string&, const fskit::Context&, int64_t position, std::span<char> buffer) override {
    size_t done = 0;
    while (done < buffer.size()) {
      ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done, position + static_cast<int64_t>(done));
      if (n < 0) throw fskit::Error(fskit::kErrorReadFault);
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }
  std::optional<fskit::FdRange> read_file_fd(const std::string&, const fskit::Context&, int64_t position,
                                             size_t size) override {
    if (!splice_) return std::nullopt;
    int64_t left = std::max<int64_t>(0, size_ - position);
    return fskit::FdRange{fd_, position, static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(size)))};
  }
  void create_file(const std::string&, uint32_t, uint32_t, fskit::Context&) override { deny(); }
  size_t write_file(const std::string&, const fskit::Context&, int64_t, std::span<const char>) override { deny(); }
  void set_end_of_file(const std::string&, const fskit::Context&, int64_t) override { deny(); }
  void delete_file(const std::string&) override { deny(); }
  bool is_directory_empty(const std::string&) override { return false; }
  void rename_or_move_file(const std::string&, const std::string&) override { deny(); }

 private:
  [[noreturn]] static void deny() { throw fskit::Error(fskit::kErrorAccessDenied); }
  int fd_;
  int64_t size_;
  bool splice_;
};

// One way of reading both sides: from storage (the local file's pages dropped first) or
// from the page cache.
enum class Cache { Cold, Warm };

// Drops the file's clean pages from the page cache (it was synced after writing).
void drop_cached_pages(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Seconds for one sequential pass over path with reads of 1 MiB into a page-aligned buffer
// (as cp and dd use); -1 on a short read. Cold passes first drop the pages of the local
// file and of path itself, outside the timed part.
double read_pass(const std::string& path, const std::string& local_file, int64_t size, Cache cache) {
  constexpr size_t kBlock = 1 << 20;
  static std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(4096, kBlock)),
                                                            &std::free);
  if (cache == Cache::Cold) {
    drop_cached_pages(local_file);
    if (path != local_file) drop_cached_pages(path);
  }
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  auto start = std::chrono::steady_clock::now();
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kBlock);
    if (n <= 0) break;
    total += n;
  }
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return total == size ? seconds : -1;
}

struct Result {
  double direct = 1e9;   // best seconds of the direct passes
  double through = 1e9;  // best seconds of the passes through the mount
};

// Best of three passes each, alternating direct and through the mount.
std::optional<Result> measure(const std::string& data, const std::string& mounted, int64_t size, Cache cache) {
  Result result;
  if (cache == Cache::Warm) read_pass(data, data, size, cache);
  for (int pass = 0; pass < 3; ++pass) {
    double d = read_pass(data, data, size, cache);
    double t = read_pass(mounted, data, size, cache);
    if (d < 0 || t < 0) return std::nullopt;
    result.direct = std::min(result.direct, d);
    result.through = std::min(result.through, t);
  }
  return result;
}

int usage() {
  std::fprintf(stderr, "usage: bench_fskit [--size-mib N] [--dir FOLDER] [--file-cache] [--no-splice] [--warm]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 1024;
  std::string dir;
  bool file_cache = false;
  bool splice = true;
  Cache reported = Cache::Cold;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--size-mib" && i + 1 < argc) {
      char* end = nullptr;
      size_mib = std::strtoll(argv[++i], &end, 10);
      if (!end || *end || size_mib <= 0 || size_mib > 65536) return usage();
    } else if (arg == "--file-cache") {
      file_cache = true;
    } else if (arg == "--no-splice") {
      splice = false;
    } else if (arg == "--warm") {
      reported = Cache::Warm;
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      return usage();
    }
  }
  if (dir.empty()) dir = platform::folders::temp_dir() + "/bench_fskit";
  std::filesystem::create_directories(dir);
  const std::string data = dir + "/data.bin";
  const std::string mount_folder = dir + "/mnt";
  const int64_t size = size_mib << 20;

  {
    int fd = ::open(data.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return std::perror("data file"), 1;
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    for (int64_t i = 0; i < size_mib; ++i)
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return std::perror("write"), 1;
    // Clean pages, so that cold passes can drop them.
    if (::fsync(fd) != 0) return std::perror("fsync"), 1;
    ::close(fd);
  }
  int source = ::open(data.c_str(), O_RDONLY);
  if (source < 0) return std::perror("data file"), 1;
  LocalFileProvider provider(source, size, splice);
  fskit::FileSystem kit(provider);
  fskit::MountOptions options;
  options.mount_folder = mount_folder;
  options.fs_name = "B:;Velmo;bench";
  options.file_cache = file_cache;
  try {
    kit.mount(options);
  } catch (const fskit::Error& e) {
    std::fprintf(stderr, "mount failed: %s\n", e.what());
    return 1;
  }

  const std::string mounted = mount_folder + "/data.bin";
  auto cold = measure(data, mounted, size, Cache::Cold);
  auto warm = cold ? measure(data, mounted, size, Cache::Warm) : std::nullopt;
  kit.unmount();
  ::close(source);
  std::filesystem::remove(data);
  if (!cold || !warm) {
    std::fprintf(stderr, "short read\n");
    return 1;
  }

  double mib = static_cast<double>(size_mib);
  for (auto [name, result] : {std::pair{"cold", *cold}, std::pair{"warm", *warm}})
    std::fprintf(stderr, "%s: direct %.0f MiB/s, through the mount %.0f MiB/s, ratio %.3f\n", name,
                 mib / result.direct, mib / result.through, result.direct / result.through);
  const Result& chosen = reported == Cache::Cold ? *cold : *warm;
  std::printf("read_vs_direct %.3f\n", chosen.direct / chosen.through);
  return 0;
}
