// A mounted drive while the test service takes requests and answers none (paused): work
// on cached documents goes on at local speed, what needs the server fails within the
// short stall limit once the silence is known, the silence is told once, and the drive
// works as before as soon as the service answers again. Documents age on the fake clock.
#include "drive/tests/drive_silence_fixture.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What a request that must not wait for the server may take on a loaded machine.
constexpr auto kLocalSpeed = 700ms;

class DriveOutageTest : public drive_test::DriveSilenceTest {
 protected:
  DriveOutageTest() : DriveSilenceTest(300ms) {}

  size_t SilenceNotes() {
    size_t count = 0;
    for (const auto& [text, kind] : Notes())
      if (text.find("The server does not answer") != std::string::npos) ++count;
    return count;
  }
  size_t FailureNotes() {
    size_t count = 0;
    for (const auto& [text, kind] : Notes())
      if (text.starts_with("Could not")) ++count;
    return count;
  }

  // Appends Text to the file at Path as ">>" does; the time it took.
  static Clock::duration Append(const std::string& Path, const std::string& Text, bool& Ok) {
    const auto start = Clock::now();
    const int fd = ::open(Path.c_str(), O_WRONLY | O_APPEND);
    Ok = fd >= 0 && ::write(fd, Text.data(), Text.size()) == ssize_t(Text.size());
    if (fd >= 0) Ok = ::close(fd) == 0 && Ok;
    return Clock::now() - start;
  }
};

TEST_F(DriveOutageTest, EditsOfCachedDocumentsGoOnWhileTheServiceIsPaused) {
  if (HasFatalFailure()) return;
  constexpr int kDocs = 5;
  auto name = [](int i) { return "Doc" + std::to_string(i) + ".txt"; };
  for (int i = 0; i < kDocs; ++i) svc->files().create_file(alice.id, 0, name(i), "v" + std::to_string(i) + "\n");
  const int64_t notes = svc->files().create_folder(alice.id, 0, "Notes");
  svc->files().create_file(alice.id, notes, "inner.txt", "inside\n");
  svc->files().create_file(alice.id, 0, "Uncached.txt", "never read\n");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  for (int i = 0; i < kDocs; ++i) ASSERT_EQ(ReadFile(m + "/" + name(i)), "v" + std::to_string(i) + "\n");

  // Read more than 10 seconds ago: each open would check the document with the server.
  clock->Advance(11s);
  SetPaused(true);

  // The first edit finds the silence within the short limit, the others ask nothing.
  for (int i = 0; i < kDocs; ++i) {
    bool ok = false;
    const auto took = Append(m + "/" + name(i), "added\n", ok);
    EXPECT_TRUE(ok) << name(i);
    EXPECT_LT(took, i == 0 ? kShortLimit + 2s : kLocalSpeed) << name(i);
  }
  // "cp" over another document: an O_TRUNC open of a cached copy.
  {
    const auto start = Clock::now();
    EXPECT_TRUE(WriteFile(m + "/" + name(1), "copied over\n"));
    EXPECT_LT(Clock::now() - start, kLocalSpeed);
  }
  EXPECT_TRUE(ServerReachability().Silent());
  for (int i = 0; i < kDocs; ++i)
    EXPECT_EQ(ReadFile(m + "/" + name(i)), i == 1 ? "copied over\n" : "v" + std::to_string(i) + "\nadded\n");
  // Each save is handed to the upload program, which sends it once the service answers.
  EXPECT_TRUE(Eventually([&] {
    std::set<std::string> queued;
    for (const auto& upload : s.Uploads()) queued.insert(std::filesystem::path(upload.LocalName).filename());
    return queued.size() == kDocs;
  }));

  // What needs the server fails at once, within the short limit: a folder never listed
  // and the first read of a file not in the cache.
  {
    const auto start = Clock::now();
    std::error_code ec;
    std::filesystem::directory_iterator it(m + "/Notes", ec);
    EXPECT_EQ(ec.value(), EIO);
    EXPECT_LT(Clock::now() - start, kShortLimit + 2s);
  }
  {
    const auto start = Clock::now();
    const size_t downloads = Requests("GetFile");
    int error = 0;
    EXPECT_FALSE(ReadFile(m + "/Uncached.txt", &error));
    EXPECT_EQ(error, EIO);
    EXPECT_LT(Clock::now() - start, kShortLimit + 2s);
    // One attempt: the kernel's second read after the failed one does not ask again.
    EXPECT_EQ(Requests("GetFile"), downloads + 1);
  }
  // The silence is told once; the failures of each request are not shown one by one.
  EXPECT_EQ(SilenceNotes(), 1u);
  EXPECT_EQ(FailureNotes(), 0u);

  // The service answers again: so does the drive, without a restart.
  SetPaused(false);
  EXPECT_TRUE(Eventually([&] { return !ServerReachability().Silent(); }));
  EXPECT_EQ(ListNames(m + "/Notes"), std::vector<std::string>{"inner.txt"});
  EXPECT_EQ(ReadFile(m + "/Uncached.txt"), "never read\n");
  EXPECT_EQ(SilenceNotes(), 1u);
}

TEST_F(DriveOutageTest, AListedFolderIsServedFromMemoryWhileTheServerIsSilent) {
  if (HasFatalFailure()) return;
  const int64_t docs = svc->files().create_folder(alice.id, 0, "Docs");
  svc->files().create_file(alice.id, docs, "a.txt", "a");
  svc->files().create_file(alice.id, docs, "b.bin", "b");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m + "/Docs"), (std::vector<std::string>{"a.txt", "b.bin"}));

  // Past the refresh period the listing is taken again; the paused service answers
  // nothing, so the folder is shown as the drive has it, not as an error.
  clock->Advance(std::chrono::seconds(options->FolderRefreshTimeout + 1));
  SetPaused(true);
  const auto start = Clock::now();
  EXPECT_EQ(ListNames(m + "/Docs"), (std::vector<std::string>{"a.txt", "b.bin"}));
  // A refresh does not keep the caller past the short limit, although a request may
  // wait the full stall limit.
  EXPECT_LT(Clock::now() - start, kShortLimit + 2s);
  EXPECT_TRUE(ServerReachability().Silent());
  // From now on without asking.
  const auto listed = ListingRequests();
  const auto again = Clock::now();
  EXPECT_EQ(ListNames(m + "/Docs"), (std::vector<std::string>{"a.txt", "b.bin"}));
  EXPECT_LT(Clock::now() - again, kLocalSpeed);
  EXPECT_EQ(ListingRequests(), listed);
  EXPECT_EQ(FailureNotes(), 0u);
}

TEST_F(DriveOutageTest, ARequestWithoutAnAnswerMakesTheServerSilentWithinTheShortLimit) {
  if (HasFatalFailure()) return;
  svc->files().create_file(alice.id, 0, "Big.bin", std::string(1000, 'b'));
  svc->files().create_file(alice.id, 0, "Other.txt", "o");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m).size(), 2u);

  // A first read waits for its download as long as the full stall limit allows; the rest
  // of the drive learns of the silence after the short one.
  SetPaused(true);
  const auto start = Clock::now();
  std::thread reader([&] { ReadFile(m + "/Big.bin"); });
  EXPECT_TRUE(Eventually([&] { return ServerReachability().Silent(); }, kShortLimit + 2s));
  EXPECT_LT(Clock::now() - start, kShortLimit + 2s);
  SetPaused(false);
  reader.join();
  EXPECT_TRUE(Eventually([&] { return !ServerReachability().Silent(); }));
  EXPECT_EQ(ReadFile(m + "/Other.txt"), "o");
}

TEST_F(DriveOutageTest, AnEditorsLockFileNeverWaitsAndItsLockIsTakenOnceTheServerAnswers) {
  if (HasFatalFailure()) return;
  const int64_t report = svc->files().create_file(alice.id, 0, "report.odt", "odt");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m).size(), 1u);

  SetPaused(true);
  const auto start = Clock::now();
  ASSERT_TRUE(WriteFile(m + "/.~lock.report.odt#", "lock"));
  EXPECT_LT(Clock::now() - start, kLocalSpeed) << "the editor waited for the server's lock";
  // The lock's own request finds the silence; the lock waits for the server.
  EXPECT_TRUE(Eventually([&] { return ServerReachability().Silent(); }, kShortLimit + 3s));
  EXPECT_FALSE(s.WaitForServerLocks(500ms));
  EXPECT_EQ(svc->files().item(report)->locker, "0");

  SetPaused(false);
  ASSERT_TRUE(s.WaitForServerLocks(20s));
  EXPECT_EQ(svc->files().item(report)->locker, alice.id);
  std::vector<std::string> texts;
  for (const auto& n : Notes()) texts.push_back(n.first);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "report.odt has been locked."), texts.end());
  EXPECT_EQ(FailureNotes(), 0u) << "a lock that waited for the server is no failure";
}

TEST_F(DriveOutageTest, AfterARestartCachedDocumentsAreUsableBeforeTheirFolderIsListedAgain) {
  if (HasFatalFailure()) return;
  const int64_t sub = svc->files().create_folder(alice.id, 0, "Sub");
  const int64_t doc = svc->files().create_file(alice.id, sub, "doc.txt", "first\n");
  const int64_t deeper = svc->files().create_folder(alice.id, sub, "Deeper");
  const int64_t inner = svc->files().create_file(alice.id, deeper, "inner.txt", "inner\n");
  svc->files().create_file(alice.id, sub, "never-read.txt", "n");
  {
    auto& s = MountRecording("S:");
    const std::string m = s.MountFolder();
    ASSERT_EQ(ReadFile(m + "/Sub/doc.txt"), "first\n");
    ASSERT_EQ(ReadFile(m + "/Sub/Deeper/inner.txt"), "inner\n");
    // A folder made on the drive, and a document saved in it whose upload reported its item.
    ASSERT_EQ(::mkdir((m + "/Sub/Made").c_str(), 0755), 0) << strerror(errno);
    ASSERT_TRUE(WriteFile(m + "/Sub/Made/saved.txt", "saved\n"));
    ASSERT_TRUE(Eventually([&] { return !s.Uploads().empty() && s.Uploads().back().DrivePath == "\\Sub\\Made\\saved.txt"; }));
    std::optional<testservice::Item> made;
    for (const auto& item : svc->files().children(alice.id, sub).value_or(std::vector<testservice::Item>{}))
      if (item.name == "Made") made = item;
    ASSERT_TRUE(made);
    StoreAndReport(s, made->id, "\\Sub\\Made\\saved.txt", "saved\n");
    s.Unmount();
    drives.clear();
  }
  // The program starts again; the root is listed, Sub is not, and the server goes silent.
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m), std::vector<std::string>{"Sub"});
  SetPaused(true);

  bool ok = false;
  const auto took = Append(m + "/Sub/doc.txt", "second\n", ok);
  EXPECT_TRUE(ok) << "a cached document of a folder not listed since the start";
  EXPECT_LT(took, kShortLimit + 2s);
  EXPECT_EQ(ReadFile(m + "/Sub/doc.txt"), "first\nsecond\n");
  EXPECT_EQ(ReadFile(m + "/Sub/Deeper/inner.txt"), "inner\n");
  // The folder as the drive last listed it: every server item, whether or not the cache
  // holds a copy of it, and what an upload reported.
  EXPECT_EQ(ListNames(m + "/Sub"), (std::vector<std::string>{"Deeper", "Made", "doc.txt", "never-read.txt"}));
  const auto savedTook = Append(m + "/Sub/Made/saved.txt", "more\n", ok);
  EXPECT_TRUE(ok) << "an uploaded document in a folder made on the drive";
  EXPECT_LT(savedTook, kShortLimit + 2s);
  EXPECT_EQ(ReadFile(m + "/Sub/Made/saved.txt"), "saved\nmore\n");
  // The save goes to the document's own server item.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& upload : s.Uploads())
      if (upload.Id == std::to_string(doc) && upload.ParentId == std::to_string(sub)) return true;
    return false;
  })) << "no upload to the document's item";

  // The server answers: the folder's listing takes over, the document keeps its id.
  SetPaused(false);
  EXPECT_TRUE(Eventually([&] { return !ServerReachability().Silent(); }));
  clock->Advance(std::chrono::seconds(options->FolderRefreshTimeout + 1));
  EXPECT_TRUE(Eventually([&] { return ListNames(m + "/Sub").size() == 4; }));
  EXPECT_EQ(Xattr(m + "/Sub/doc.txt", "user.velmo.fileindex"), std::to_string(doc));
  EXPECT_EQ(Xattr(m + "/Sub/Deeper/inner.txt", "user.velmo.fileindex"), std::to_string(inner));
  EXPECT_EQ(ReadFile(m + "/Sub/doc.txt"), "first\nsecond\n") << "the unsent save stays";
}

// The service is gone (its connections refused): the look-up of a new name in a listed
// folder, due for a new listing, is the first request to meet it. The folder is served as
// the drive holds it and the new file is made, as after the silence is known.
TEST_F(DriveOutageTest, TheLookUpThatFindsTheServiceGoneServesTheListedFolder) {
  if (HasFatalFailure()) return;
  const int64_t folder = svc->files().create_folder(alice.id, 0, "Listed");
  svc->files().create_file(alice.id, folder, "kept.txt", "kept");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m + "/Listed"), std::vector<std::string>{"kept.txt"});
  clock->Advance(std::chrono::seconds(options->FolderRefreshTimeout + 1));
  svc->stop();
  const auto start = Clock::now();
  EXPECT_TRUE(WriteFile(m + "/Listed/new.txt", "made while the service is gone")) << strerror(errno);
  EXPECT_LT(Clock::now() - start, kShortLimit + 2s);
  EXPECT_EQ(ReadFile(m + "/Listed/new.txt"), "made while the service is gone");
  EXPECT_EQ(ListNames(m + "/Listed"), (std::vector<std::string>{"kept.txt", "new.txt"}));
}

TEST_F(DriveOutageTest, AServerThatAnswersWithErrorsIsNotSilent) {
  if (HasFatalFailure()) return;
  svc->files().create_file(alice.id, 0, "Plan.txt", "plan");
  const int64_t other = svc->files().create_folder(alice.id, 0, "Other");
  svc->files().create_file(alice.id, other, "x.txt", "x");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ReadFile(m + "/Plan.txt"), "plan");

  // Every request answered 503: the listing of a new folder fails as before and says so,
  // the re-check of a cached document is dropped, and the drive does not take the errors
  // for silence.
  auto conditions = svc->conditions();
  conditions.fail_fraction = 1;
  conditions.fail_status = 503;
  svc->set_conditions(conditions);
  clock->Advance(11s);
  EXPECT_EQ(ReadFile(m + "/Plan.txt"), "plan");
  std::error_code ec;
  std::filesystem::directory_iterator it(m + "/Other", ec);
  EXPECT_EQ(ec.value(), EIO);
  EXPECT_FALSE(ServerReachability().Silent());
  EXPECT_EQ(SilenceNotes(), 0u);
  EXPECT_GE(FailureNotes(), 1u);
}

}  // namespace
