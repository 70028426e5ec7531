// A random exerciser of one file on a mounted drive against the test service: reads,
// writes, cuts and growths (by handle and by name), appends through a second handle,
// closes and reopens (some with O_TRUNC) and dropped kernel pages, each step checked
// against a model of the file (its size by fstat and its whole content through a fresh
// open); at the end the cached copy, and the file read back through a new mount of the
// same cache, hold the model's bytes.
//
// Seeded: a failure prints the seed and the steps so far. VELMO_FSX_SEED=N and
// VELMO_FSX_OPS=N repeat or lengthen a run; VELMO_FSX_SEED=random draws a seed.
#include "drive/drive_cache.h"
#include "drive/tests/drive_content_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <random>
#include <sstream>

namespace {

using drive_test::DriveContentTest;

constexpr size_t kLimit = 256 * 1024;      // largest offset a step touches
constexpr size_t kLongest = 48 * 1024;     // longest read or write
constexpr size_t kServerSize = 100 * 1000; // the remote file's size before the first step

unsigned long EnvNumber(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  if (std::string(text) == "random") return std::random_device{}();
  return std::strtoul(text, nullptr, 10);
}

struct FsxCase {
  bool kernelFileCache;
  unsigned long seed;
};

void PrintTo(const FsxCase& c, std::ostream* out) {
  *out << "seed " << c.seed << ", kernel file cache " << (c.kernelFileCache ? "on" : "off");
}

class DriveFsxTest : public DriveContentTest, public ::testing::WithParamInterface<FsxCase> {
 protected:
  // The file's whole content through a handle of its own; a note on the error otherwise.
  static std::string WholeFile(const std::string& path) {
    int error = 0;
    auto content = ReadFile(path, &error);
    return content ? *content : "<read failed: errno " + std::to_string(error) + ">";
  }
};

// Which byte differs first, for a message short enough to read.
std::string FirstDifference(const std::string& got, const std::string& want) {
  if (got == want) return "same";
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  std::ostringstream out;
  out << "size " << got.size() << " (model " << want.size() << "), first difference at byte " << i;
  return out.str();
}

TEST_P(DriveFsxTest, RandomStepsMatchAModelOfTheFile) {
  if (HasFatalFailure()) return;
  options->KernelFileCache = GetParam().kernelFileCache;
  const unsigned long seed = EnvNumber("VELMO_FSX_SEED", GetParam().seed);
  const unsigned long steps = EnvNumber("VELMO_FSX_OPS", 300);
  std::vector<std::string> done;  // the steps so far, printed on failure
  auto history = [&] {
    std::ostringstream out;
    out << "seed " << seed << " (VELMO_FSX_SEED=" << seed << "), kernel file cache "
        << (GetParam().kernelFileCache ? "on" : "off") << ", steps:\n";
    for (size_t i = 0; i < done.size(); ++i) out << "  " << i << ": " << done[i] << "\n";
    return out.str();
  };
  std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
  auto below = [&](size_t n) { return n == 0 ? size_t(0) : size_t(random() % n); };

  std::string model = RandomBytes(kServerSize, static_cast<unsigned>(seed));
  svc->files().create_file(alice.id, 0, "fsx.bin", model, "2021-06-07 08:09:10");
  auto* drive = &MountRecording("S:");
  const std::string path = drive->MountFolder() + "/fsx.bin";
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << "errno " << errno;

  for (unsigned long step = 0; step < steps; ++step) {
    std::ostringstream what;
    switch (below(16)) {
      case 0:
      case 1:
      case 2:
      case 3: {  // read, also across and past the end
        const size_t at = below(model.size() + 4096);
        const size_t length = 1 + below(kLongest);
        what << "pread " << length << " at " << at;
        done.push_back(what.str());
        std::string got(length, '\0');
        const ssize_t n = ::pread(fd, got.data(), length, static_cast<off_t>(at));
        ASSERT_GE(n, 0) << "errno " << errno << "\n" << history();
        got.resize(static_cast<size_t>(n));
        const std::string want = at < model.size() ? model.substr(at, length) : std::string();
        ASSERT_TRUE(got == want) << FirstDifference(got, want) << "\n" << history();
        break;
      }
      case 4:
      case 5:
      case 6:
      case 7: {  // write, also past the end (the gap reads as zeros)
        const size_t at = below(kLimit);
        const std::string data = RandomBytes(1 + below(kLongest), static_cast<unsigned>(random()));
        what << "pwrite " << data.size() << " at " << at;
        done.push_back(what.str());
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)), static_cast<ssize_t>(data.size()))
            << "errno " << errno << "\n" << history();
        if (model.size() < at + data.size()) model.resize(at + data.size(), '\0');
        model.replace(at, data.size(), data);
        break;
      }
      case 8:
      case 9: {  // cut or grow through the handle, now and then to nothing
        const size_t size = below(4) == 0 ? 0 : below(kLimit);
        what << "ftruncate " << size;
        done.push_back(what.str());
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << "errno " << errno << "\n" << history();
        model.resize(size, '\0');
        break;
      }
      case 10: {  // cut or grow by name while the handle stays open
        const size_t size = below(kLimit);
        what << "truncate by name " << size;
        done.push_back(what.str());
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << "errno " << errno << "\n" << history();
        model.resize(size, '\0');
        break;
      }
      case 11:
      case 12: {  // an append through a second handle, opened and closed around it
        const std::string data = RandomBytes(1 + below(kLongest / 4), static_cast<unsigned>(random()));
        what << "append " << data.size() << " by a second handle";
        done.push_back(what.str());
        const int other = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(other, 0) << "errno " << errno << "\n" << history();
        const ssize_t n = ::write(other, data.data(), data.size());
        const int closed = ::close(other);
        ASSERT_EQ(n, static_cast<ssize_t>(data.size())) << "errno " << errno << "\n" << history();
        ASSERT_EQ(closed, 0) << "errno " << errno << "\n" << history();
        model += data;
        break;
      }
      case 13:
      case 14: {  // close and reopen, now and then emptying the file on the way
        const bool empty = below(4) == 0;
        what << (empty ? "close, reopen with O_TRUNC" : "close, reopen");
        done.push_back(what.str());
        ASSERT_EQ(::close(fd), 0) << "errno " << errno << "\n" << history();
        fd = ::open(path.c_str(), O_RDWR | (empty ? O_TRUNC : 0));
        ASSERT_GE(fd, 0) << "errno " << errno << "\n" << history();
        if (empty) model.clear();
        break;
      }
      default: {  // the kernel forgets the file's pages: the next reads come from the drive
        done.push_back("drop the kernel's pages");
        ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0) << history();
        break;
      }
    }
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0) << "errno " << errno << "\n" << history();
    ASSERT_EQ(static_cast<size_t>(st.st_size), model.size()) << "fstat\n" << history();
    const std::string whole = WholeFile(path);
    ASSERT_TRUE(whole == model) << "whole file: " << FirstDifference(whole, model) << "\n" << history();
  }
  ASSERT_EQ(::close(fd), 0) << history();
  EXPECT_TRUE(WholeFile(path) == model) << history();
  const std::string copy = LocalContent(cacheFolder + "/fsx.bin");
  EXPECT_TRUE(copy == model) << "cached copy: " << FirstDifference(copy, model) << "\n" << history();
  EXPECT_TRUE(IsCacheFileChanged(cacheFolder + "/fsx.bin")) << "the copy holds work not yet on the server";
  EXPECT_LE(Requests("GetFile"), 1u) << "downloaded once at most (not at all when emptied first)\n" << history();

  // A new mount of the same cache reads the changed copy, not the server's older bytes.
  UnmountAll(DrivePointers(), flags);
  drives.clear();
  drive = &MountRecording("S:");
  const std::string reread = WholeFile(drive->MountFolder() + "/fsx.bin");
  EXPECT_TRUE(reread == model) << "new mount: " << FirstDifference(reread, model) << "\n" << history();
}

// A copy changed on the drive and not yet uploaded keeps its own size on the next mount
// (a new start of the program before the upload): with the server's older, smaller size
// readers would see the copy cut, and an editor saving what it read would lose the rest.
TEST_F(DriveContentTest, ANewMountShowsTheSizeOfAChangedCopy) {
  if (HasFatalFailure()) return;
  svc->files().create_file(alice.id, 0, "grown.txt", "0123456789", "2021-06-07 08:09:10");
  svc->files().create_file(alice.id, 0, "cut.txt", "0123456789", "2021-06-07 08:09:10");
  auto* drive = &MountRecording("S:");
  int fd = ::open((drive->MountFolder() + "/grown.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abcde", 5), 5);
  ASSERT_EQ(::close(fd), 0);
  ASSERT_EQ(::truncate((drive->MountFolder() + "/cut.txt").c_str(), 4), 0);

  UnmountAll(DrivePointers(), flags);
  drives.clear();
  drive = &MountRecording("S:");
  EXPECT_EQ(ReadFile(drive->MountFolder() + "/grown.txt"), "0123456789abcde");
  EXPECT_EQ(ReadFile(drive->MountFolder() + "/cut.txt"), "0123");
}

INSTANTIATE_TEST_SUITE_P(Seeds, DriveFsxTest,
                         ::testing::Values(FsxCase{true, 1801}, FsxCase{false, 1802}, FsxCase{true, 1803}),
                         [](const ::testing::TestParamInfo<FsxCase>& info) {
                           return std::string(info.param.kernelFileCache ? "KernelCache" : "DirectIo") + "Seed" +
                                  std::to_string(info.param.seed);
                         });

}  // namespace
