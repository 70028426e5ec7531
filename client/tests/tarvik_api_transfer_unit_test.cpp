// Transfer helpers without a server: the byte-rate limit's waits, multipart framing, the
// Content-Range check and preallocation.
#include "client/tarvik_api.h"
#include "client/tarvik_api_transfers.h"
#include "client/tests/tarvik_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

class RateLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<tarvik_test::FakeClock>();
    SetTarvikClock(clock);
  }
  void TearDown() override {
    SetTarvikClock(nullptr);
    LockSession()->DownloadByteRate = 0;
    LockSession()->UploadByteRate = 0;
  }
  std::shared_ptr<tarvik_test::FakeClock> clock;
};

TEST_F(RateLimit, WaitsOnlyAtWholeSecondsReachedTooEarly) {
  struct Case {
    std::int64_t rate;
    std::int64_t done;
    std::int64_t started_ms_ago;
    std::int64_t wait_at_least, wait_at_most;  // -1: no wait
  } cases[] = {
      {500, 499999, 0, -1, -1},         // less than a second's worth: never waits
      {500, 500000, 200, 780, 800},     // one second due, 200 ms gone
      {500, 1000000, 1500, 480, 500},   // two seconds due, 1.5 s gone
      {500, 500000, 1200, -1, -1},      // late already
      {2147484, 1LL << 40, 0, -1, -1},  // the 32-bit product wraps: no limit
      {0, 1LL << 40, 0, -1, -1},        // no limit set
  };
  for (const Case& c : cases) {
    TTarvik t;  // loads the settings; the case's rate goes over them
    LockSession()->DownloadByteRate = c.rate;
    t.FDoneSize = c.done;
    t.FTransferStartTime = TransferTickCount() - c.started_ms_ago;
    const auto before = clock->Pauses().size();
    t.LimitByteRate(ttDownload);
    const auto pauses = clock->Pauses();
    if (c.wait_at_least < 0) {
      EXPECT_EQ(pauses.size(), before) << c.rate << " " << c.done;
    } else {
      ASSERT_EQ(pauses.size(), before + 1) << c.rate << " " << c.done;
      EXPECT_GE(pauses.back().count(), c.wait_at_least);
      EXPECT_LE(pauses.back().count(), c.wait_at_most);
    }
    EXPECT_EQ(t.LimitedByteRate.load(), c.rate);
  }
}

TEST_F(RateLimit, EachDirectionHasItsOwnRate) {
  TTarvik t;
  LockSession()->UploadByteRate = 1;
  t.FDoneSize = 5000;
  t.FTransferStartTime = TransferTickCount();
  t.LimitByteRate(ttDownload);
  EXPECT_TRUE(clock->Pauses().empty());
  t.LimitByteRate(ttUpload);
  ASSERT_EQ(clock->Pauses().size(), 1u);
  EXPECT_GE(clock->Pauses()[0], 4900ms);
}

TEST(Multipart, TheFileNameCannotLeaveItsParameter) {
  EXPECT_EQ(MultipartPrefix("b0", "report.txt"),
            "--b0\r\nContent-Disposition: form-data; name=\"file_1\"; filename=\"report.txt\"\r\n\r\n");
  EXPECT_EQ(EscapeFormFileName("a\"b\r\nc"), "a%22b%0D%0Ac");
  EXPECT_EQ(EscapeFormFileName("naïve.txt"), "naïve.txt");
  EXPECT_EQ(MultipartSuffix("b0"), "\r\n--b0--\r\n");
}

TEST(ContentRange, OnlyOneWholeRangeIsRead) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t first, last, total;
  } cases[] = {
      {"bytes 0-99/1000", true, 0, 99, 1000},
      {"bytes 900-999/*", true, 900, 999, -1},
      {"bytes 5-4/10", false, 0, 0, 0},
      {"bytes 0-10/10", false, 0, 0, 0},
      {"bytes */1000", false, 0, 0, 0},
      {"items 0-1/2", false, 0, 0, 0},
      {"bytes 0-1", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::int64_t f = 0, l = 0, t = 0;
    EXPECT_EQ(ParseContentRange(c.text, f, l, t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(f, c.first);
      EXPECT_EQ(l, c.last);
      EXPECT_EQ(t, c.total);
    }
  }
}

// Space is reserved without making the file look longer than what was written.
TEST(Preallocate, ReservesWithoutChangingTheLength) {
  const char* root = std::getenv("VELMO_TEST_ROOT");
  const std::string path = std::string(root ? root : "/tmp") + "/prealloc.bin";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(PreallocateFile(fd, 8 << 20));
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // Either reserved (length unchanged) or, where reserving is impossible, extended.
  EXPECT_TRUE(st.st_size == 0 || st.st_size == (8 << 20));
  ::close(fd);
}

}  // namespace
