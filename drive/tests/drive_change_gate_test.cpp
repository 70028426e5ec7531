// Renames, moves, deletes and new folders while the server was found silent: refused at
// once, with nothing sent and no question per call, while it stays silent; sent once the
// probe in the background finds it answering, then awaited with the full stall limit, so
// that a change the server did is never reported failed.
#include "drive/tests/drive_silence_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class DriveChangeGateTest : public drive_test::DriveSilenceTest {
 protected:
  // The silence stays until a request finds an answer: no probe of its own meanwhile.
  DriveChangeGateTest() : DriveSilenceTest(600s) {}

  // Makes the drive find the server silent: an edit of a cached document read long ago
  // asks the paused service.
  void FindSilence(const std::string& Document) {
    clock->Advance(11s);
    SetPaused(true);
    const int fd = ::open(Document.c_str(), O_WRONLY | O_APPEND);
    if (fd >= 0) ::close(fd);
    ASSERT_TRUE(Eventually([] { return ServerReachability().Silent(); }));
  }

  std::optional<testservice::Item> OnServer(const std::string& Name) {
    for (const auto& item : svc->files().children(alice.id, 0).value_or(std::vector<testservice::Item>{}))
      if (item.name == Name) return item;
    return std::nullopt;
  }
};

struct TCase {
  const char* Name;
  bool Rename;  // else a delete
  const char* Function;
};
const TCase kCases[] = {{"rename", true, "doRenameFile"}, {"delete", false, "doDeleteFile"}};

}  // namespace

// The server was silent but answers again, slower than the short limit: the change goes
// (the probe in the background found the answer), waits the full stall limit, and the
// drive reports what the server did.
TEST_F(DriveChangeGateTest, AChangeSentAfterASilenceIsAwaitedAndNeverReportedFailedWhenDone) {
  if (HasFatalFailure()) return;
  for (const auto& c : kCases) svc->files().create_file(alice.id, 0, std::string(c.Name) + ".txt", "content\n");
  svc->files().create_file(alice.id, 0, "Doc.txt", "doc\n");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ReadFile(m + "/Doc.txt"), "doc\n");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    FindSilence(m + "/Doc.txt");
    SetPaused(false);
    ASSERT_TRUE(ServerReachability().Silent());
    ServerReachability().SetProbeInterval(200ms);
    ASSERT_TRUE(Eventually([] { return !ServerReachability().Silent(); }));
    ServerReachability().SetProbeInterval(600s);
    svc->faults().add(c.Function, {testservice::Fault::stall_for(kShortLimit + 1500ms)});
    const std::string path = m + "/" + c.Name + ".txt";
    const int result = c.Rename ? std::rename(path.c_str(), (m + "/" + c.Name + "-renamed.txt").c_str())
                                : ::unlink(path.c_str());
    EXPECT_EQ(result, 0) << strerror(errno);
    EXPECT_FALSE(OnServer(std::string(c.Name) + ".txt"));
    EXPECT_EQ(static_cast<bool>(OnServer(std::string(c.Name) + "-renamed.txt")), c.Rename);
    EXPECT_FALSE(ServerReachability().Silent());
  }
}

// While the server stays silent, a change is refused at once with EIO and nothing of it
// reaches the server, not even once the server answers again.
TEST_F(DriveChangeGateTest, AChangeWhileTheServerIsSilentIsRefusedAtOnceAndNothingIsSent) {
  if (HasFatalFailure()) return;
  for (const auto& c : kCases) svc->files().create_file(alice.id, 0, std::string(c.Name) + ".txt", "content\n");
  svc->files().create_file(alice.id, 0, "Doc.txt", "doc\n");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ReadFile(m + "/Doc.txt"), "doc\n");
  FindSilence(m + "/Doc.txt");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const std::string path = m + "/" + c.Name + ".txt";
    const auto start = Clock::now();
    errno = 0;
    const int result = c.Rename ? std::rename(path.c_str(), (m + "/" + c.Name + "-renamed.txt").c_str())
                                : ::unlink(path.c_str());
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_LT(Clock::now() - start, kShortLimit + 2s);
  }
  SetPaused(false);
  EXPECT_TRUE(Eventually([&] { return !ServerReachability().Silent() || ReadFile(m + "/Doc.txt").has_value(); }));
  std::this_thread::sleep_for(500ms);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Requests(c.Function), 0u);
    EXPECT_TRUE(OnServer(std::string(c.Name) + ".txt"));
    EXPECT_TRUE(std::filesystem::exists(m + "/" + c.Name + ".txt"));
  }
}

// A program's new file that its own upload already stored, renamed over a document while
// the server stays silent: its own item would have to go from the server, so the rename
// is refused at once and both files stay as they were (sed -i's file, never uploaded,
// still saves the document locally: see the outage tests).
TEST_F(DriveChangeGateTest, ANewFileAlreadyStoredRenamedOverADocumentWhileSilentIsRefused) {
  if (HasFatalFailure()) return;
  const int64_t docId = svc->files().create_file(alice.id, 0, "Doc.txt", "doc\n");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ReadFile(m + "/Doc.txt"), "doc\n");
  ASSERT_TRUE(WriteFile(m + "/tmpq8x2", "new content\n"));
  ASSERT_TRUE(Eventually([&] { return !s.Uploads().empty() && s.Uploads().back().DrivePath == "\\tmpq8x2"; }));
  // Its upload stored it and reported.
  StoreAndReport(s, 0, "\\tmpq8x2", "new content\n");

  FindSilence(m + "/Doc.txt");
  const auto start = Clock::now();
  errno = 0;
  EXPECT_EQ(std::rename((m + "/tmpq8x2").c_str(), (m + "/Doc.txt").c_str()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_LT(Clock::now() - start, kShortLimit + 2s);
  EXPECT_EQ(ReadFile(m + "/tmpq8x2"), "new content\n");
  EXPECT_EQ(ReadFile(m + "/Doc.txt"), "doc\n");
  SetPaused(false);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(OnServer("tmpq8x2"));
  EXPECT_EQ(OnServer("Doc.txt")->id, docId);
}

// While the server is known silent every change that needs it is refused at once, without
// a question per call; the probe in the background finds the server back, and the next
// change goes through.
TEST_F(DriveChangeGateTest, ChangesWhileTheServerIsKnownSilentAreRefusedAtOnceUntilTheProbeFindsItBack) {
  if (HasFatalFailure()) return;
  svc->files().create_file(alice.id, 0, "Doc.txt", "doc\n");
  svc->files().create_file(alice.id, 0, "File.txt", "file\n");
  const auto folder = svc->files().create_folder(alice.id, 0, "Folder");
  svc->files().create_folder(alice.id, folder, "Inner");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ReadFile(m + "/Doc.txt"), "doc\n");
  ASSERT_TRUE(std::filesystem::is_directory(m + "/Folder/Inner"));
  FindSilence(m + "/Doc.txt");

  const std::pair<const char*, std::function<int()>> changes[] = {
      {"rename", [&] { return std::rename((m + "/File.txt").c_str(), (m + "/File2.txt").c_str()); }},
      {"delete", [&] { return ::unlink((m + "/File.txt").c_str()); }},
      {"folder rename", [&] { return std::rename((m + "/Folder").c_str(), (m + "/Folder2").c_str()); }},
      {"mkdir", [&] { return ::mkdir((m + "/New").c_str(), 0755); }},
      {"rmdir", [&] { return ::rmdir((m + "/Folder/Inner").c_str()); }},
  };
  const std::size_t asked = svc->log().entries().size();
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const auto start = Clock::now();
    errno = 0;
    EXPECT_EQ(change(), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_LT(Clock::now() - start, 200ms);
  }
  EXPECT_EQ(svc->log().entries().size(), asked) << "a refusal asked the server";

  SetPaused(false);
  ServerReachability().SetProbeInterval(200ms);
  ASSERT_TRUE(Eventually([] { return !ServerReachability().Silent(); }));
  EXPECT_EQ(std::rename((m + "/File.txt").c_str(), (m + "/File2.txt").c_str()), 0) << strerror(errno);
  EXPECT_EQ(::mkdir((m + "/New").c_str(), 0755), 0) << strerror(errno);
  EXPECT_FALSE(OnServer("File.txt"));
  EXPECT_TRUE(OnServer("File2.txt"));
  EXPECT_TRUE(OnServer("New"));
}

// The server stops answering while nothing asks it: the first change finds that out within
// the short limit (not the full stall limit) and is refused; the next is refused at once.
TEST_F(DriveChangeGateTest, TheFirstChangeAfterTheServerStoppedAnsweringWaitsTheShortLimitOnce) {
  if (HasFatalFailure()) return;
  svc->files().create_file(alice.id, 0, "a.txt", "a\n");
  svc->files().create_file(alice.id, 0, "b.txt", "b\n");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ReadFile(m + "/a.txt"), "a\n");
  // Longer ago than a change trusts the last answer.
  std::this_thread::sleep_for(5500ms);
  SetPaused(true);
  ASSERT_FALSE(ServerReachability().Silent());

  auto start = Clock::now();
  errno = 0;
  EXPECT_EQ(std::rename((m + "/a.txt").c_str(), (m + "/a2.txt").c_str()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_LT(Clock::now() - start, kShortLimit + 2s) << "the first change waited longer than the short limit";
  EXPECT_TRUE(ServerReachability().Silent());
  start = Clock::now();
  errno = 0;
  EXPECT_EQ(::unlink((m + "/b.txt").c_str()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_LT(Clock::now() - start, 200ms);
  SetPaused(false);
  EXPECT_EQ(Requests("doRenameFile") + Requests("doDeleteFile"), 0u);
}
