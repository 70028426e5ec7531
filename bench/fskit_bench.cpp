// Sequential read of a large file through the kit, against a direct read of the local
// file that the provider serves from, in the same run. Prints one line:
//   read_vs_direct VALUE   (throughput through the mount / direct throughput)
// Usage: bench_fskit [--size-mib N] [--dir FOLDER] [--file-cache]
// (defaults: 1024 MiB, the private temp folder, no kernel file cache as the drive mounts)
#include "platform/folders.h"
#include "platform/fskit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fskit = platform::fskit;

namespace {

// Serves one file, "\data.bin", from a local file.
class LocalFileProvider : public fskit::Provider {
 public:
  LocalFileProvider(int fd, int64_t size) : fd_(fd), size_(size) {}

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
    return fskit::DirEntry{"data.bin", *get_file_info("\\data.bin")};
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
};

// Seconds for one sequential pass over path with 1 MiB reads; -1 on a short read.
double read_pass(const std::string& path, int64_t size) {
  std::vector<char> buffer(1 << 20);
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  auto start = std::chrono::steady_clock::now();
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    total += n;
  }
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return total == size ? seconds : -1;
}

int usage() {
  std::fprintf(stderr, "usage: bench_fskit [--size-mib N] [--dir FOLDER] [--file-cache]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 1024;
  std::string dir;
  bool file_cache = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--size-mib" && i + 1 < argc) {
      char* end = nullptr;
      size_mib = std::strtoll(argv[++i], &end, 10);
      if (!end || *end || size_mib <= 0 || size_mib > 65536) return usage();
    } else if (arg == "--file-cache") {
      file_cache = true;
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
    ::close(fd);
  }
  int source = ::open(data.c_str(), O_RDONLY);
  LocalFileProvider provider(source, size);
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

  // Best of three passes each, alternating, with the file already in the page cache.
  read_pass(data, size);
  double direct = 1e9, through = 1e9;
  for (int pass = 0; pass < 3; ++pass) {
    double d = read_pass(data, size);
    double t = read_pass(mount_folder + "/data.bin", size);
    if (d < 0 || t < 0) {
      std::fprintf(stderr, "short read\n");
      kit.unmount();
      return 1;
    }
    direct = std::min(direct, d);
    through = std::min(through, t);
  }
  kit.unmount();
  ::close(source);
  std::filesystem::remove(data);

  double mib = static_cast<double>(size_mib);
  std::fprintf(stderr, "direct %.0f MiB/s, through the mount %.0f MiB/s\n", mib / direct, mib / through);
  std::printf("read_vs_direct %.3f\n", direct / through);
  return 0;
}
