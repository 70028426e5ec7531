// A drive mounted in this process hands its changed files to the real upload program
// (Velmo.Drive.Uploader) against the test service, and takes the program's reports through
// a window of the drive's class: a file whose hand-over its last close decides in an
// unusual state reaches the server then.
#include "client/drive_messages.h"
#include "client/tests/tarvik_test_support.h"
#include "drive/drive_cache.h"
#include "drive/drive_upload_handoff.h"
#include "drive/tests/drive_content_fixture.h"
#include "drive/tests/real_uploader_fixture.h"
#include "platform/messages.h"
#include "platform/tests/process_test_support.h"

#include <QProcess>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <memory>
#include <unistd.h>

namespace msg = platform::messages;
using process_test::eventually;

namespace {

constexpr std::chrono::seconds kPatience{90};

// A drive whose hand-over a test calls as a close does.
struct TExposedDrive : TUploadDrive {
  using TUploadDrive::TUploadDrive;
  using TUploadDrive::QueueUpload;
};

class HandoffUploaderTest : public drive_test::RealUploaderTest<drive_test::DriveContentTest, TExposedDrive> {
 protected:
  // The content of the root's file Name on the service, if it has one.
  std::optional<std::pair<int64_t, std::string>> ServerFile(const std::string& Name) {
    for (const auto& item : svc->files().children(alice.id, 0).value_or(std::vector<testservice::Item>{}))
      if (item.name == Name && !item.folder)
        return std::make_pair(item.id, process_test::read_file(svc->files().content_path(item.id)));
    return std::nullopt;
  }

};

// A file open with changes not sent yet whose item the server loses: the listing takes it
// out of the tree, the last close hands its copy over, and the server gets the changes as
// a new file of that name, whose id the drive then shows; the copy keeps its changed mark
// until that upload is reported.
TEST_F(HandoffUploaderTest, ChangesOfAFileTheServerLostWhileItWasOpenReachTheServerAtItsLastClose) {
  if (HasFatalFailure()) return;
  const int64_t lost = svc->files().create_file(alice.id, 0, "lost.txt", "the server's content");
  auto& s = MountUploading();
  const std::string path = s.MountFolder() + "/lost.txt";
  const std::string copy = cacheFolder + "/lost.txt";
  const int fd = ::open(path.c_str(), O_RDWR | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "changes ", 8), 8);
  ASSERT_TRUE(svc->files().remove(lost));
  bool syncing = false;
  ASSERT_TRUE(s.RefreshFolder(s.RootFolder(), true, syncing, {}));
  ASSERT_EQ(::pwrite(fd, "not sent yet", 12, 8), 12);
  EXPECT_TRUE(IsCacheFileChanged(copy));
  ASSERT_EQ(::close(fd), 0);

  ASSERT_TRUE(eventually([&] {
    auto file = ServerFile("lost.txt");
    return file && file->second == "changes not sent yet";
  }, kPatience));
  const int64_t id = ServerFile("lost.txt")->first;
  EXPECT_NE(id, lost);
  EXPECT_TRUE(eventually([&] { return reports > 0 && !IsCacheFileChanged(copy); }, kPatience));
  EXPECT_EQ(Xattr(path, "user.velmo.fileindex"), std::to_string(id));
  EXPECT_EQ(ReadFile(path), "changes not sent yet");
}

// A new file changes while its first upload runs, and the drive has not handed the change
// over yet (the close of the save that wrote it is still on its way): the upload program
// sends the newer content after the first upload, which already told the drive the item's
// id. A delete on the drive in between waits for that second upload (or takes it back), so
// the item it stores is deleted too and nothing comes back on the server.
TEST_F(HandoffUploaderTest, ADeleteBetweenTheTwoUploadsOfAChangedNewFileLeavesNothingOnTheServer) {
  if (HasFatalFailure()) return;
  svc->faults().add("doCompleteUpload", {testservice::Fault::stall_until_released(),
                                         testservice::Fault::stall_until_released()});
  auto& s = MountUploading();
  const std::string path = s.MountFolder() + "/draft.txt";
  const std::string copy = cacheFolder + "/draft.txt";
  {
    std::ofstream out(path);
    out << "version 1";
  }
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doCompleteUpload").size() == 1; }, kPatience));
  // The drive's write of the next save, whose close it has not seen yet.
  {
    std::ofstream out(copy, std::ios::app);
    out << ", version 2";
  }
  svc->release_stalls();
  ASSERT_TRUE(eventually([&] { return moreFollows == 1; }, kPatience));
  ASSERT_TRUE(eventually([&] { return svc->log().entries_for("doCompleteUpload").size() == 2; }, kPatience));

  auto removed = std::async(std::launch::async, [&] { return ::unlink(path.c_str()) == 0 ? 0 : errno; });
  // The second upload runs: the delete waits for it (the reports come through this
  // thread's messages meanwhile).
  auto done = [&] { return removed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  EXPECT_FALSE(eventually(done, std::chrono::milliseconds(500)));
  svc->release_stalls();
  ASSERT_TRUE(eventually(done, kPatience));
  EXPECT_EQ(removed.get(), 0);
  ASSERT_TRUE(eventually([&] { return reports == 2; }, kPatience));
  eventually([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_FALSE(ServerFile("draft.txt")) << "the deleted file came back on the server";
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A close finds its file's copy and hands it over; a move of the file that runs in between
// (it waited for the closing file's lock) takes the copy along. The hand-over goes from
// the copy's new place and names the file's new folder, and the change reaches the server.
TEST_F(HandoffUploaderTest, AHandOverThatAMoveOvertookGoesFromTheFilesNewPlace) {
  if (HasFatalFailure()) return;
  const int64_t a = svc->files().create_folder(alice.id, 0, "a");
  const int64_t b = svc->files().create_folder(alice.id, 0, "b");
  svc->files().create_file(alice.id, a, "doc.txt", "first");
  auto& s = MountUploading();
  const std::string m = s.MountFolder();
  ASSERT_EQ(ReadFile(m + "/a/doc.txt"), "first");
  TCloudFilePtr node;
  ASSERT_TRUE(s.FindCloudFile("\\a\\doc.txt", node));
  const std::string oldCopy = cacheFolder + "/a/doc.txt";
  const std::string oldParent = std::to_string(a);

  ASSERT_EQ(::rename((m + "/a/doc.txt").c_str(), (m + "/b/doc.txt").c_str()), 0);
  // The save whose close found the copy at its former place.
  {
    std::ofstream out(cacheFolder + "/b/doc.txt", std::ios::app);
    out << ", then changed";
  }
  s.QueueUpload(oldCopy, node, oldParent, "");

  const auto stored = [&] {
    const auto in = svc->files().children(alice.id, b).value_or(std::vector<testservice::Item>{});
    for (const auto& item : in)
      if (item.name == "doc.txt")
        return process_test::read_file(svc->files().content_path(item.id)) == "first, then changed";
    return false;
  };
  EXPECT_TRUE(eventually(stored, std::chrono::seconds(30)));
  EXPECT_TRUE(eventually([&] { return !IsCacheFileChanged(cacheFolder + "/b/doc.txt"); }, std::chrono::seconds(30)));
  EXPECT_TRUE(svc->files().children(alice.id, a).value_or(std::vector<testservice::Item>{}).empty());
  EXPECT_EQ(ServerFile("doc.txt"), std::nullopt);
}

}  // namespace
