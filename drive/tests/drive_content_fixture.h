// A drive whose upload hand-off is recorded, for the tests of file content and namespace
// changes, and small helpers for files on the mount and in the cache.
#pragma once

#include "client/velmoapps_common.h"
#include "drive/drive_file_content.h"
#include "drive/tests/drive_test_fixture.h"
#include "platform/file_use.h"

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace drive_test {

class TRecordingDrive : public TDrive {
 public:
  using TDrive::TDrive;
  struct TUpload {
    std::string LocalName, Id, ParentId, Process;
    std::string DrivePath;  // the node's FullName at the hand-over
    // Whether the copy was open for writing anywhere (this program too) at the hand-over.
    bool OpenForWriting = false;
  };
  std::vector<TUpload> Uploads() {
    std::lock_guard lock(FLock);
    return FUploads;
  }

 protected:
  void QueueUpload(const std::string& LocalName, const TCloudFilePtr& Node, const std::string& ParentId,
                   const std::string& ProcessName) override {
    std::string id, path;
    {
      std::lock_guard tree(FTreeLock);
      id = Node->Id();
      path = Node->FullName();
    }
    const bool writing = platform::files::open_for_writing(LocalName) == platform::files::WriterState::writing;
    std::lock_guard lock(FLock);
    FUploads.push_back({LocalName, id, ParentId, ProcessName, path, writing});
  }

 private:
  std::mutex FLock;  // guards FUploads
  std::vector<TUpload> FUploads;
};

class DriveContentTest : public DriveServiceTest {
 protected:
  TRecordingDrive& MountRecording(const std::string& letter, const std::string& folder = {}) {
    auto drive = std::make_unique<TRecordingDrive>(letter, "", folder, options);
    auto* raw = drive.get();
    drives.push_back(std::move(drive));
    EXPECT_TRUE(MountAll(DrivePointers(), flags));
    EXPECT_TRUE(raw->IsMounted());
    return *raw;
  }

  size_t Requests(const std::string& function) { return svc->log().entries_for(function).size(); }

  // What the upload program does with a new file the drive handed over: the service stores
  // Content under DrivePath's last name in Folder, and the drive takes the report of the
  // stored item. The item's id.
  int64_t StoreAndReport(TRecordingDrive& Drive, int64_t Folder, const std::string& DrivePath,
                         const std::string& Content) {
    TItemInfo item;
    item.Name = DrivePath.substr(DrivePath.find_last_of('\\') + 1);
    const int64_t id = svc->files().create_file(alice.id, Folder, item.Name, Content);
    item.Id = std::to_string(id);
    item.FullName = DrivePath;
    item.Size = std::to_string(Content.size());
    Drive.UpdateFileAttributes(item);
    return id;
  }

  // Polls Condition until it holds or Limit passed (work the drive finishes on its own
  // threads, such as a download's rename after its last byte was read).
  static bool Eventually(const std::function<bool()>& Condition,
                         std::chrono::steady_clock::duration Limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    while (!Condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  static std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random() & 0xff);
    return out;
  }

  // The whole file through read(2); nullopt with errno kept when a call fails.
  static std::optional<std::string> ReadFile(const std::string& path, int* error = nullptr) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      if (error) *error = errno;
      return std::nullopt;
    }
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (error) *error = errno;
        ::close(fd);
        return std::nullopt;
      }
      if (n == 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  static bool WriteFile(const std::string& path, const std::string& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return ::close(fd) == 0 && ok;
  }

  // Plain read of a local file (the cache), "" when missing.
  static std::string LocalContent(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The bytes of the largest part file a running download writes (-1 when none runs).
  std::int64_t PartBytes() {
    std::int64_t most = -1;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(cacheFolder, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().rfind(".~velmo-download-", 0) == 0)
        most = std::max<std::int64_t>(most, static_cast<std::int64_t>(it->file_size(ec)));
    return most;
  }

  // The lines this process logged under Tag (when the drive's logging is on).
  static std::vector<std::string> LogLines(const std::string& Tag) {
    FlushLog();
    std::vector<std::string> lines;
    const std::string end = ".00." + Tag + ".log";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(LogsFolder(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() <= end.size() || name.compare(name.size() - end.size(), end.size(), end) != 0) continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

  // The node at a drive path ("\a.txt"), or null.
  static TCloudFilePtr NodeAt(TDrive& Drive, const std::string& Path) {
    std::lock_guard tree(Drive.FTreeLock);
    TCloudFilePtr node;
    return Drive.FindCloudFile(Path, node) ? node : nullptr;
  }

  // Files below the cache root other than its marker.
  std::vector<std::string> CacheFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(cacheFolder, ec), end; !ec && it != end; it.increment(ec))
      // The copies: not the marker, not the record of listed folders.
      if (it->is_regular_file() && it->path().filename() != ".velmo-drive-cache" &&
          it->path().filename().string().rfind(".velmo-listed-folders", 0) != 0)
        out.push_back(std::filesystem::relative(it->path(), cacheFolder).string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace drive_test
