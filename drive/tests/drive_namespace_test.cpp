// Namespace changes and server locks with real system calls on a mounted drive against
// the test service: copies in, folders, moves and renames, deletes, editors' safe-saves
// with old handles open, lock files, and the cache's clean-up around unsent work.
#include "drive/drive_cache.h"
#include "drive/tests/drive_content_fixture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

using drive_test::DriveContentTest;
using testservice::Fault;

class DriveNamespaceTest : public DriveContentTest {
 protected:
  std::optional<testservice::Item> ServerItem(int64_t folder, const std::string& name) {
    auto items = svc->files().children(alice.id, folder);
    if (!items) return std::nullopt;
    for (const auto& item : *items)
      if (item.name == name) return item;
    return std::nullopt;
  }
};

TEST_F(DriveNamespaceTest, CopyInMakeFoldersMoveRenameAndRemoveReachTheServer) {
  if (HasFatalFailure()) return;
  const int64_t docs = svc->files().create_folder(alice.id, 0, "docs");
  const int64_t a = svc->files().create_file(alice.id, 0, "a.txt", "alpha");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();

  // cp of a local file: made in the cache only, handed to the upload on close.
  const std::string local = tarvik_test::TestDir("local") + "/new.txt";
  ASSERT_TRUE(WriteFile(local, "fresh bytes"));
  EXPECT_EQ(Run("cp '" + local + "' '" + m + "/docs/' && echo ok"), "ok\n");
  EXPECT_EQ(LocalContent(cacheFolder + "/docs/new.txt"), "fresh bytes");
  EXPECT_EQ(Xattr(m + "/docs/new.txt", "user.velmo.fileindex"), "0");
  // The kernel sends the release that hands the file over after cp's close returned; the
  // last close names the process, so this test opens the file only after it.
  ASSERT_TRUE(Eventually([&] { return !s.Uploads().empty(); }));
  auto uploads = s.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].LocalName, cacheFolder + "/docs/new.txt");
  EXPECT_EQ(uploads[0].Id, "");
  EXPECT_EQ(uploads[0].ParentId, std::to_string(docs));
  EXPECT_EQ(uploads[0].Process, "cp");
  EXPECT_EQ(ReadFile(m + "/docs/new.txt"), "fresh bytes");

  // A file made where a stale copy was left starts empty.
  ASSERT_TRUE(WriteFile(cacheFolder + "/docs/stale.txt", "stale bytes"));
  const int made = ::open((m + "/docs/stale.txt").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(made, 0);
  char byte;
  EXPECT_EQ(::read(made, &byte, 1), 0);
  ::close(made);
  EXPECT_EQ(LocalContent(cacheFolder + "/docs/stale.txt"), "");

  // mkdir: on the server at once.
  ASSERT_EQ(::mkdir((m + "/docs/sub").c_str(), 0755), 0);
  auto sub = ServerItem(docs, "sub");
  ASSERT_TRUE(sub.has_value());
  EXPECT_TRUE(sub->folder);

  // mv across folders with a new name: moved and renamed on the server, the copy along.
  EXPECT_EQ(ReadFile(m + "/a.txt"), "alpha");
  EXPECT_EQ(Run("mv '" + m + "/a.txt' '" + m + "/docs/sub/b.txt' && echo ok"), "ok\n");
  auto moved = svc->files().item(a);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->parent_id, sub->id);
  EXPECT_EQ(moved->name, "b.txt");
  EXPECT_EQ(Requests("doMoveFiles"), 1u);
  EXPECT_EQ(Requests("doRenameFile"), 1u);
  EXPECT_EQ(LocalContent(cacheFolder + "/docs/sub/b.txt"), "alpha");
  EXPECT_EQ(ListNames(m + "/docs/sub"), std::vector<std::string>{"b.txt"});

  // A rename in place.
  ASSERT_EQ(::rename((m + "/docs/sub/b.txt").c_str(), (m + "/docs/sub/c.txt").c_str()), 0);
  EXPECT_EQ(svc->files().item(a)->name, "c.txt");
  EXPECT_EQ(ReadFile(m + "/docs/sub/c.txt"), "alpha");
  EXPECT_EQ(Requests("GetFile"), 1u) << "the copy moved with the file";

  // A file the server does not have yet moves on the drive (its upload goes from there).
  const auto newContent = ReadFile(m + "/docs/new.txt");
  ASSERT_EQ(::rename((m + "/docs/new.txt").c_str(), (m + "/new.txt").c_str()), 0) << strerror(errno);
  EXPECT_EQ(ReadFile(m + "/new.txt"), newContent);
  EXPECT_FALSE(std::filesystem::exists(m + "/docs/new.txt"));
  EXPECT_EQ(Requests("doMoveFiles"), 1u) << "nothing to move on the server";

  // rm: deleted on the server, the copy goes.
  ASSERT_EQ(::unlink((m + "/docs/sub/c.txt").c_str()), 0);
  EXPECT_FALSE(ServerItem(sub->id, "c.txt").has_value());
  EXPECT_FALSE(std::filesystem::exists(cacheFolder + "/docs/sub/c.txt"));
  ASSERT_EQ(::rmdir((m + "/docs/sub").c_str()), 0);
  EXPECT_FALSE(ServerItem(docs, "sub").has_value());
}

TEST_F(DriveNamespaceTest, FailuresOnTheServerFailTheRequestAndKeepTheItem) {
  if (HasFatalFailure()) return;
  const int64_t full = svc->files().create_folder(alice.id, 0, "full");
  svc->files().create_file(alice.id, full, "inside.txt", "x");
  svc->files().create_file(alice.id, 0, "keep.txt", "k");
  svc->files().create_file(alice.id, 0, "taken.txt", "t");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();

  // A folder never listed is listed before it may be removed.
  errno = 0;
  EXPECT_NE(::rmdir((m + "/full").c_str()), 0);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(Requests("doDeleteFolder"), 0u);
  EXPECT_TRUE(ServerItem(0, "full").has_value());

  // A delete the server refuses is an error and the item stays.
  svc->faults().add("doDeleteFile", {Fault::api_error("error", "Permission denied.")});
  errno = 0;
  EXPECT_NE(::unlink((m + "/keep.txt").c_str()), 0);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(ServerItem(0, "keep.txt").has_value());
  EXPECT_EQ(ReadFile(m + "/keep.txt"), "k");
  bool noted = false;
  for (const auto& n : Notes()) noted |= n.first.rfind("Could not delete file. ", 0) == 0;
  EXPECT_TRUE(noted);

  // A rename onto a name the server has is refused with "already exists".
  svc->faults().add("doRenameFile", {Fault::api_error("error", "A file with this name already exists.")});
  errno = 0;
  EXPECT_NE(::rename((m + "/keep.txt").c_str(), (m + "/other.txt").c_str()), 0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(ServerItem(0, "keep.txt").has_value());
  EXPECT_EQ(ListNames(m), (std::vector<std::string>{"full", "keep.txt", "taken.txt"}));
}

TEST_F(DriveNamespaceTest, ASafeSaveKeepsTheDocumentsIdAndOldHandlesKeepTheirOwnContent) {
  if (HasFatalFailure()) return;
  const int64_t doc = svc->files().create_file(alice.id, 0, "doc.txt", "old content");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();

  const int old = ::open((m + "/doc.txt").c_str(), O_RDONLY);
  ASSERT_GE(old, 0);
  char buffer[64] = {};
  ASSERT_EQ(::pread(old, buffer, sizeof buffer, 0), 11);

  // gedit: the new content in a temporary file renamed over the document.
  ASSERT_TRUE(WriteFile(m + "/.goutputstream-AB12CD", "brand new content"));
  ASSERT_EQ(::rename((m + "/.goutputstream-AB12CD").c_str(), (m + "/doc.txt").c_str()), 0);
  EXPECT_EQ(ReadFile(m + "/doc.txt"), "brand new content");
  EXPECT_EQ(Xattr(m + "/doc.txt", "user.velmo.fileindex"), std::to_string(doc));
  std::memset(buffer, 0, sizeof buffer);
  EXPECT_EQ(::pread(old, buffer, sizeof buffer, 0), 11) << "the old handle reads its own file";
  EXPECT_EQ(std::string(buffer), "old content");
  ::close(old);
  EXPECT_EQ(Requests("doRenameFile"), 0u);
  EXPECT_EQ(ListNames(m), std::vector<std::string>{"doc.txt"});
  ASSERT_TRUE(Eventually([&] { return !s.Uploads().empty(); }));  // handed over on the release
  auto uploads = s.Uploads();
  EXPECT_EQ(uploads.back().Id, std::to_string(doc)) << "the upload replaces the document's content";
  EXPECT_EQ(uploads.back().LocalName, cacheFolder + "/doc.txt");

  // vim: the document moved aside as a backup, a new file written, the backup removed.
  // The move is vim's own (a program of that name): the same name given by another
  // program is a rename the user means.
  const std::string tools = tarvik_test::TestDir("safe-save-tools");
  std::filesystem::copy_file("/bin/mv", tools + "/vim", std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(std::system(("'" + tools + "/vim' '" + m + "/doc.txt' '" + m + "/doc.txt~'").c_str()), 0);
  ASSERT_TRUE(WriteFile(m + "/doc.txt", "vim content"));
  ASSERT_EQ(::unlink((m + "/doc.txt~").c_str()), 0);
  EXPECT_EQ(Requests("doRenameFile"), 0u);
  EXPECT_EQ(Requests("doDeleteFile"), 0u) << "the document stays on the server";
  EXPECT_TRUE(svc->files().item(doc).has_value() && !svc->files().item(doc)->trashed);
  EXPECT_EQ(Xattr(m + "/doc.txt", "user.velmo.fileindex"), std::to_string(doc));
  EXPECT_EQ(ReadFile(m + "/doc.txt"), "vim content");
}

TEST_F(DriveNamespaceTest, ALockFileLocksItsDocumentAndItsRemovalUnlocksIt) {
  if (HasFatalFailure()) return;
  const int64_t report = svc->files().create_file(alice.id, 0, "report.odt", "odt");
  svc->files().create_file(alice.id, 0, "notes.txt", "n");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m).size(), 2u);

  // The locks are taken behind the editor's back: its calls never wait for them.
  ASSERT_TRUE(WriteFile(m + "/.~lock.report.odt#", "lock"));
  ASSERT_TRUE(s.WaitForServerLocks(std::chrono::seconds(10)));
  EXPECT_EQ(Requests("lockFile"), 1u);
  EXPECT_EQ(svc->files().item(report)->locker, alice.id);
  ASSERT_EQ(::unlink((m + "/.~lock.report.odt#").c_str()), 0);
  ASSERT_TRUE(s.WaitForServerLocks(std::chrono::seconds(10)));
  EXPECT_EQ(Requests("unlockFile"), 1u);
  EXPECT_EQ(svc->files().item(report)->locker, "0");

  // vim's swap file locks the same way.
  ASSERT_TRUE(WriteFile(m + "/.notes.txt.swp", "swap"));
  ASSERT_TRUE(s.WaitForServerLocks(std::chrono::seconds(10)));
  EXPECT_EQ(Requests("lockFile"), 2u);
  ASSERT_EQ(::unlink((m + "/.notes.txt.swp").c_str()), 0);
  ASSERT_TRUE(s.WaitForServerLocks(std::chrono::seconds(10)));
  EXPECT_EQ(Requests("unlockFile"), 2u);

  std::vector<std::string> texts;
  for (const auto& n : Notes()) texts.push_back(n.first);
  EXPECT_EQ(texts, (std::vector<std::string>{"report.odt has been locked.", "report.odt has been unlocked.",
                                             "notes.txt has been locked.", "notes.txt has been unlocked."}));
  EXPECT_TRUE(s.Uploads().empty()) << "lock files are never uploaded";
  EXPECT_EQ(Requests("doDeleteFile"), 0u);
}

TEST_F(DriveNamespaceTest, CleanUpAndClearKeepCopiesThatHoldUnsentWork) {
  if (HasFatalFailure()) return;
  svc->files().create_file(alice.id, 0, "read.txt", "downloaded");
  svc->files().create_file(alice.id, 0, "open.txt", "held open");
  svc->files().create_file(alice.id, 0, "edited.txt", "remote");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  EXPECT_EQ(ReadFile(m + "/read.txt"), "downloaded");
  const int held = ::open((m + "/open.txt").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  char c;
  ASSERT_EQ(::read(held, &c, 1), 1);
  ASSERT_TRUE(WriteFile(m + "/edited.txt", "changed here"));

  // Ten hours on, with copies kept for eight.
  const auto deleted = CleanCacheFolder(cacheFolder, 8, std::time(nullptr) + 10 * 3600, false);
  EXPECT_EQ(deleted, std::vector<std::string>{cacheFolder + "/read.txt"});
  EXPECT_EQ(CacheFiles(), (std::vector<std::string>{"edited.txt", "open.txt"}));
  EXPECT_TRUE(CleanCacheFolder(cacheFolder, 8, std::time(nullptr), false).empty()) << "young copies stay";
  ::close(held);
  // The kernel reports the last close after close(2) returned.
  for (int i = 0; i < 200 && IsCacheFileProtected(cacheFolder + "/open.txt"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Clear: the unsent copy stays, the rest goes; the marker is made again.
  EXPECT_TRUE(CacheClear({&s}, cacheFolder, false, true, false));
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{"edited.txt"});
  EXPECT_TRUE(std::filesystem::exists(cacheFolder + "/.velmo-drive-cache"));
  EXPECT_EQ(ReadFile(m + "/edited.txt"), "changed here");

  // A folder that is not the cache's is never cleared.
  const std::string other = tarvik_test::TestDir("not-a-cache");
  ASSERT_TRUE(WriteFile(other + "/precious.txt", "mine"));
  EXPECT_TRUE(CacheClear({}, other, false, true, false));
  EXPECT_TRUE(CleanCacheFolder(other, 0, std::time(nullptr) + 3600, false).empty());
  EXPECT_FALSE(DeleteCacheFolder(other, false));
  EXPECT_EQ(LocalContent(other + "/precious.txt"), "mine");
}

}  // namespace
