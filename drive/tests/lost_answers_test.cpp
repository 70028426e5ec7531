// Renames, moves, deletes and new folders whose answer is cut on the way back, on a drive
// mounted in this process that hands its saves to the real upload program: the drive reads
// the change back from the service before it answers, so that the call's result is what the
// service did, and the saves then reach the service under the item's name there.
#include "client/drive_messages.h"
#include "client/tests/tarvik_test_support.h"
#include "drive/drive_upload_handoff.h"
#include "drive/tests/drive_silence_fixture.h"
#include "drive/tests/real_uploader_fixture.h"
#include "platform/messages.h"
#include "platform/tests/process_test_support.h"

#include <QProcess>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace msg = platform::messages;
using process_test::eventually;
using testservice::Fault;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kPatience{90};

class LostAnswersTest : public drive_test::RealUploaderTest<drive_test::DriveSilenceTest> {
 protected:
  // A silent server is asked again every half second.
  LostAnswersTest() : RealUploaderTest(500ms) {}

  // The service's items of Folder by name (its oracle), and a file's content.
  std::map<std::string, testservice::Item> ServerItems(int64_t Folder) {
    std::map<std::string, testservice::Item> out;
    for (auto& item : svc->files().children(alice.id, Folder).value_or(std::vector<testservice::Item>{}))
      out[item.name] = item;
    return out;
  }
  std::string ServerContent(const testservice::Item& Item) {
    return process_test::read_file(svc->files().content_path(Item.id));
  }

  // Every save handed over is stored and reported, and none waits.
  bool UploadsSettled() { return handoff->Pending() == 0 && handoff->Outstanding() == 0; }

  // A system call made as another program makes it: off this thread, which takes the upload
  // program's reports that a change may wait for. Its result, and errno in Error.
  static int Call(const std::function<int()>& SystemCall, int& Error) {
    auto done = std::async(std::launch::async, [&] {
      errno = 0;
      const int result = SystemCall();
      return std::make_pair(result, errno);
    });
    EXPECT_TRUE(eventually([&] { return done.wait_for(0s) == std::future_status::ready; }, kPatience));
    const auto [result, error] = done.get();
    Error = error;
    return result;
  }
  static int Rename(const std::string& From, const std::string& To, int& Error) {
    return Call([&] { return std::rename(From.c_str(), To.c_str()); }, Error);
  }

  // Saves new content into the file at Path through the mount.
  static void Save(const std::string& Path, const std::string& Content) {
    const int fd = ::open(Path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(::write(fd, Content.data(), Content.size()), static_cast<ssize_t>(Content.size()));
    ASSERT_EQ(::close(fd), 0);
  }

};

enum class TChange { Rename, Move, Delete };
struct TCase {
  const char* Name;
  TChange Change;
  const char* Function;
};
const TCase kCases[] = {
    {"rename", TChange::Rename, "doRenameFile"},
    {"move", TChange::Move, "doMoveFiles"},
    {"delete", TChange::Delete, "doDeleteFile"},
};

}  // namespace

// The service does the change and its answer is cut: the call succeeds, and the save made
// just before it reaches the service under the item's new name (or, deleted, not at all).
TEST_F(LostAnswersTest, AChangeTheServiceDidWhoseAnswerIsCutSucceedsAndTheSaveFollowsIt) {
  if (HasFatalFailure()) return;
  const int64_t dest = svc->files().create_folder(alice.id, 0, "dest");
  for (const auto& c : kCases) svc->files().create_file(alice.id, 0, std::string(c.Name) + ".txt", "old\n");
  auto& s = MountUploading();
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m + "/dest"), std::vector<std::string>{});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const std::string name = std::string(c.Name) + ".txt";
    const std::string path = m + "/" + name;
    ASSERT_EQ(ReadFile(path), "old\n");
    Save(path, std::string("saved by ") + c.Name + "\n");
    svc->faults().add(c.Function, {Fault::cut_body(0)});
    const std::string renamed = std::string(c.Name) + "-new.txt";
    int result = 0, error = 0;
    switch (c.Change) {
      case TChange::Rename: result = Rename(path, m + "/" + renamed, error); break;
      case TChange::Move: result = Rename(path, m + "/dest/" + name, error); break;
      case TChange::Delete: result = Call([&] { return ::unlink(path.c_str()); }, error); break;
    }
    // The oracle: the service did the change, so the call must have succeeded.
    const bool done = c.Change == TChange::Rename ? ServerItems(0).contains(renamed)
                      : c.Change == TChange::Move ? ServerItems(dest).contains(name)
                                                  : !ServerItems(0).contains(name);
    ASSERT_TRUE(done) << "the cut answer's change was not done by the service";
    EXPECT_EQ(result, 0) << strerror(error);
    EXPECT_EQ(Requests(c.Function), 1u);

    // The save goes up under the name the service has now, and never again under the old.
    const std::string content = std::string("saved by ") + c.Name + "\n";
    ASSERT_TRUE(eventually([&] {
      if (!UploadsSettled()) return false;
      if (c.Change == TChange::Delete) return true;
      auto items = ServerItems(c.Change == TChange::Move ? dest : 0);
      const auto it = items.find(c.Change == TChange::Rename ? renamed : name);
      return it != items.end() && ServerContent(it->second) == content;
    }, kPatience));
    EXPECT_FALSE(ServerItems(0).contains(name)) << "the old name came back";
    if (c.Change == TChange::Delete) {
      EXPECT_FALSE(ServerItems(dest).contains(name));
    }
    // The drive shows what the service holds.
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    if (c.Change == TChange::Rename) {
      EXPECT_EQ(ReadFile(m + "/" + renamed), content);
    } else if (c.Change == TChange::Move) {
      EXPECT_EQ(ReadFile(m + "/dest/" + name), content);
    }
  }
}

// A new folder whose answer is cut is there, and holds what is saved into it.
TEST_F(LostAnswersTest, ANewFolderWhoseAnswerIsCutIsMadeAndTakesFiles) {
  if (HasFatalFailure()) return;
  auto& s = MountUploading();
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m), std::vector<std::string>{});
  svc->faults().add("doCreateNewFolder", {Fault::cut_body(0)});
  int error = 0;
  ASSERT_EQ(Call([&] { return ::mkdir((m + "/made").c_str(), 0755); }, error), 0) << strerror(error);
  const auto made = ServerItems(0);
  ASSERT_TRUE(made.contains("made"));
  EXPECT_TRUE(made.at("made").folder);
  struct stat st {};
  ASSERT_EQ(::stat((m + "/made").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  ASSERT_TRUE(WriteFile(m + "/made/inner.txt", "inner\n"));
  ASSERT_TRUE(eventually([&] {
    auto items = ServerItems(made.at("made").id);
    return UploadsSettled() && items.contains("inner.txt") && ServerContent(items.at("inner.txt")) == "inner\n";
  }, kPatience));
  EXPECT_EQ(ServerItems(0).size(), 1u);
}

// A rename lost before the service did it fails with EIO, and the save goes up under the
// name the service still has.
TEST_F(LostAnswersTest, ARenameTheServiceDidNotDoFailsAndTheSaveKeepsTheOldName) {
  if (HasFatalFailure()) return;
  svc->files().create_file(alice.id, 0, "a.txt", "old\n");
  auto& s = MountUploading();
  const std::string m = s.MountFolder();
  ASSERT_EQ(ReadFile(m + "/a.txt"), "old\n");
  Save(m + "/a.txt", "saved\n");
  svc->faults().add("doRenameFile", {Fault::close(), Fault::close()});
  int error = 0;
  EXPECT_NE(Rename(m + "/a.txt", m + "/b.txt", error), 0);
  EXPECT_EQ(error, EIO);
  ASSERT_TRUE(ServerItems(0).contains("a.txt"));
  ASSERT_TRUE(eventually([&] {
    auto items = ServerItems(0);
    return UploadsSettled() && items.contains("a.txt") && ServerContent(items.at("a.txt")) == "saved\n";
  }, kPatience));
  EXPECT_FALSE(ServerItems(0).contains("b.txt"));
  EXPECT_EQ(ListNames(m), std::vector<std::string>{"a.txt"});
}

// The answer is cut and the service then says nothing for a while: the call fails with EIO
// and the change waits unsettled, holding the save back; once the service answers, the
// read-back finds the change done, the drive shows what the service holds, and the save
// goes up under the item's new name (deleted: not at all).
TEST_F(LostAnswersTest, AChangeWhoseAnswerIsLostWhileTheServiceIsSilentIsSettledWhenItAnswers) {
  if (HasFatalFailure()) return;
  const int64_t dest = svc->files().create_folder(alice.id, 0, "dest");
  for (const auto& c : kCases) svc->files().create_file(alice.id, 0, std::string(c.Name) + ".txt", "old\n");
  auto& s = MountUploading();
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m + "/dest"), std::vector<std::string>{});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const std::string name = std::string(c.Name) + ".txt";
    const std::string renamed = std::string(c.Name) + "-new.txt";
    const std::string path = m + "/" + name;
    const std::string content = std::string("saved by ") + c.Name + "\n";
    ASSERT_EQ(ReadFile(path), "old\n");
    Save(path, content);
    svc->faults().add(c.Function, {Fault::cut_body(0)});
    svc->faults().add("getFolderContents", {Fault::stall_for(kShortLimit + 1500ms)});
    int error = 0;
    switch (c.Change) {
      case TChange::Rename: EXPECT_NE(Rename(path, m + "/" + renamed, error), 0); break;
      case TChange::Move: EXPECT_NE(Rename(path, m + "/dest/" + name, error), 0); break;
      case TChange::Delete: EXPECT_NE(Call([&] { return ::unlink(path.c_str()); }, error), 0); break;
    }
    EXPECT_EQ(error, EIO);
    ASSERT_FALSE(ServerItems(0).contains(name)) << "the service did the change";

    ASSERT_TRUE(eventually([&] { return s.UnsettledChanges() == 0; }, kPatience));
    // The drive shows what the service holds, without another listing.
    const auto root = ListNames(m);
    EXPECT_EQ(std::count(root.begin(), root.end(), name), 0);
    EXPECT_EQ(std::count(root.begin(), root.end(), renamed), c.Change == TChange::Rename ? 1 : 0);
    const auto inDest = ListNames(m + "/dest");
    EXPECT_EQ(std::count(inDest.begin(), inDest.end(), name), c.Change == TChange::Move ? 1 : 0);
    ASSERT_TRUE(eventually([&] {
      if (!UploadsSettled()) return false;
      if (c.Change == TChange::Delete) return true;
      auto items = ServerItems(c.Change == TChange::Move ? dest : 0);
      const auto it = items.find(c.Change == TChange::Rename ? renamed : name);
      return it != items.end() && ServerContent(it->second) == content;
    }, kPatience));
    EXPECT_FALSE(ServerItems(0).contains(name)) << "the old name came back";
    if (c.Change == TChange::Rename) {
      EXPECT_EQ(ReadFile(m + "/" + renamed), content);
    } else if (c.Change == TChange::Move) {
      EXPECT_EQ(ReadFile(m + "/dest/" + name), content);
    } else {
      EXPECT_FALSE(ServerItems(dest).contains(name));
    }
  }

  // A new folder: shown once the service tells it made it, and it takes files.
  svc->faults().add("doCreateNewFolder", {Fault::cut_body(0)});
  svc->faults().add("getFolderContents", {Fault::stall_for(kShortLimit + 1500ms)});
  int error = 0;
  EXPECT_NE(Call([&] { return ::mkdir((m + "/made").c_str(), 0755); }, error), 0);
  EXPECT_EQ(error, EIO);
  const auto made = ServerItems(0);
  ASSERT_TRUE(made.contains("made"));
  ASSERT_TRUE(eventually([&] { return s.UnsettledChanges() == 0; }, kPatience));
  struct stat st {};
  ASSERT_EQ(::stat((m + "/made").c_str(), &st), 0) << strerror(errno);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_TRUE(WriteFile(m + "/made/inner.txt", "inner\n"));
  ASSERT_TRUE(eventually([&] {
    auto items = ServerItems(made.at("made").id);
    return UploadsSettled() && items.contains("inner.txt") && ServerContent(items.at("inner.txt")) == "inner\n";
  }, kPatience));
}
