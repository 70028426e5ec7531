// Renames onto items that exist, with real system calls on a mounted drive against the
// test service: rename(2) replaces a file or an empty folder, in one folder or across
// folders; a program's new file renamed over a document is that document's next version
// (its id stays, nothing of the new file stays on the server); a rename to a temporary
// name by a program that is no editor reaches the server, and the item's edits follow it.
#include "drive/drive_cache.h"
#include "drive/tests/drive_content_fixture.h"

#include <cstring>
#include <filesystem>

namespace {

using drive_test::DriveContentTest;
using testservice::Fault;

class DriveRenameOverTest : public DriveContentTest {
 protected:
  void SetUp() override {
    DriveContentTest::SetUp();
    if (HasFatalFailure()) return;
    // Deleted items go to the recycle bin, where the test can see them.
    alice.options.emplace_back("workwithtrash", "y");
    svc->users().update(alice);
  }

  std::optional<testservice::Item> ServerItem(int64_t folder, const std::string& name) {
    for (const auto& item : svc->files().children(alice.id, folder).value_or(std::vector<testservice::Item>{}))
      if (item.name == name) return item;
    return std::nullopt;
  }
  std::string Content(int64_t id) { return LocalContent(svc->files().content_path(id).string()); }
  bool Trashed(int64_t id) {
    auto item = svc->files().item(id);
    return item && item->trashed;
  }
  // Every upload handed over names the item's place on the drive.
  static void ExpectDrivePaths(drive_test::TRecordingDrive& Drive) {
    for (const auto& upload : Drive.Uploads())
      EXPECT_EQ(upload.DrivePath.rfind('\\', 0), 0u) << "an upload without a place: " << upload.DrivePath;
  }
};

// mv onto a file or an empty folder: the moved item takes the target's place on the
// server, and the target goes where deleted items go. Nothing is uploaded: the content
// is on the server already.
TEST_F(DriveRenameOverTest, AMoveOntoAFileOrAnEmptyFolderReplacesItInOneFolderOrAcross) {
  if (HasFatalFailure()) return;
  const int64_t d1 = svc->files().create_folder(alice.id, 0, "d1");
  const int64_t d2 = svc->files().create_folder(alice.id, 0, "d2");
  struct Case {
    const char* from;
    const char* to;
    int64_t movedId = 0, replacedId = 0, targetFolder = 0;
    const char* targetName;
    bool folder = false;
  };
  std::vector<Case> cases = {
      {"aaaa.txt", "b.txt", 0, 0, 0, "b.txt"},              // one folder, bytes of the same size
      {"d1/x.txt", "d2/x.txt", 0, 0, d2, "x.txt"},          // across, the same name
      {"d1/p.txt", "d2/q.txt", 0, 0, d2, "q.txt"},          // across, another name (d2 has p.txt too)
      {"fa", "fb", 0, 0, 0, "fb", true},                    // an empty folder in one folder
      {"d1/ga", "d2/ga", 0, 0, d2, "ga", true},             // across
  };
  auto folderOf = [&](const std::string& path) { return path.rfind("d1/", 0) == 0 ? d1 : path.rfind("d2/", 0) == 0 ? d2 : 0; };
  auto leaf = [](const std::string& path) { return path.substr(path.find('/') == std::string::npos ? 0 : path.find('/') + 1); };
  for (auto& c : cases) {
    if (c.folder) {
      c.movedId = svc->files().create_folder(alice.id, folderOf(c.from), leaf(c.from));
      svc->files().create_file(alice.id, c.movedId, "inside.txt", std::string("in ") + c.from);
      c.replacedId = svc->files().create_folder(alice.id, folderOf(c.to), leaf(c.to));
    } else {
      c.movedId = svc->files().create_file(alice.id, folderOf(c.from), leaf(c.from), std::string("moved ") + c.from);
      c.replacedId = svc->files().create_file(alice.id, folderOf(c.to), leaf(c.to), std::string("replaced ") + c.to);
    }
  }
  const int64_t keptP = svc->files().create_file(alice.id, d2, "p.txt", "p that stays in d2");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  // The targets the drive has in its cache: the moved item must not show their bytes.
  EXPECT_EQ(ReadFile(m + "/b.txt"), "replaced b.txt");
  EXPECT_EQ(ReadFile(m + "/d2/x.txt"), "replaced d2/x.txt");
  ListNames(m + "/d1");

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    ASSERT_EQ(::rename((m + "/" + c.from).c_str(), (m + "/" + c.to).c_str()), 0) << strerror(errno);
    auto there = ServerItem(c.targetFolder, c.targetName);
    ASSERT_TRUE(there);
    EXPECT_EQ(there->id, c.movedId) << "the moved item takes the place";
    EXPECT_TRUE(Trashed(c.replacedId)) << "the replaced item goes where deleted items go";
    EXPECT_FALSE(ServerItem(folderOf(c.from), leaf(c.from))) << "left at the old place";
    if (c.folder) {
      EXPECT_EQ(ReadFile(m + "/" + c.to + "/inside.txt"), std::string("in ") + c.from);
    } else {
      EXPECT_EQ(ReadFile(m + "/" + c.to), std::string("moved ") + c.from);
      EXPECT_EQ(Content(c.movedId), std::string("moved ") + c.from);
      EXPECT_EQ(Xattr(m + "/" + c.to, "user.velmo.fileindex"), std::to_string(c.movedId));
    }
  }
  EXPECT_EQ(Content(keptP), "p that stays in d2");
  EXPECT_EQ(ServerItem(d2, "p.txt")->id, keptP);
  EXPECT_EQ(ListNames(m + "/d1"), std::vector<std::string>{});
  EXPECT_EQ(ListNames(m + "/d2"), (std::vector<std::string>{"ga", "p.txt", "q.txt", "x.txt"}));
  for (const auto& item : svc->files().all()) EXPECT_EQ(item.name.find("velmo-move"), std::string::npos) << item.name;
  EXPECT_TRUE(s.Uploads().empty());
}

// A move that meets the item's own name in the target folder gives the item a passing
// name first; when the move then fails, the item takes its name back and stays.
TEST_F(DriveRenameOverTest, AFailedMoveOntoAFileLeavesBothItemsAsTheyWere) {
  if (HasFatalFailure()) return;
  const int64_t d1 = svc->files().create_folder(alice.id, 0, "d1");
  const int64_t d2 = svc->files().create_folder(alice.id, 0, "d2");
  const int64_t x1 = svc->files().create_file(alice.id, d1, "x.txt", "x of d1");
  const int64_t x2 = svc->files().create_file(alice.id, d2, "x.txt", "x of d2");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ListNames(m + "/d1");
  ListNames(m + "/d2");
  svc->faults().add("doMoveFiles", {Fault::api_error("error", "The storage is busy.")});
  errno = 0;
  EXPECT_NE(::rename((m + "/d1/x.txt").c_str(), (m + "/d2/x.txt").c_str()), 0);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(svc->files().item(x1)->name, "x.txt");
  EXPECT_EQ(svc->files().item(x1)->parent_id, d1);
  EXPECT_FALSE(Trashed(x2));
  EXPECT_EQ(ReadFile(m + "/d1/x.txt"), "x of d1");
  EXPECT_EQ(ReadFile(m + "/d2/x.txt"), "x of d2");
}

// sed -i, rsync, a temporary file and os.replace, git's NAME.lock: the program writes a
// new file and renames it over the document. The document keeps its id and its upload is
// the new content; the new file leaves nothing on the server, also when its own first
// upload stored it there before the rename. In one folder or from another one, whether
// the new file is closed before the rename or after it.
TEST_F(DriveRenameOverTest, ANewFileRenamedOverADocumentIsTheDocumentsNextVersion) {
  if (HasFatalFailure()) return;
  svc->files().create_folder(alice.id, 0, "other");
  enum class Style { ClosedFirst, OpenAtTheRename, UploadedFirst, FromAnotherFolder };
  struct Case {
    const char* doc;
    const char* temp;
    Style style;
  } cases[] = {
      {"sed.txt", "sedAb12Cd", Style::ClosedFirst},
      {"ref", "ref.lock", Style::OpenAtTheRename},
      {"py.txt", "tmpq8x2", Style::UploadedFirst},
      {"moved.txt", "other/moved.txt.new", Style::FromAnotherFolder},
  };
  std::map<std::string, int64_t> ids;
  for (const auto& c : cases) ids[c.doc] = svc->files().create_file(alice.id, 0, c.doc, "old content");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ListNames(m + "/other");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const std::string doc = m + "/" + c.doc, temp = m + "/" + c.temp;
    const std::string content = std::string("new content of ") + c.doc;
    int64_t strayId = 0;
    if (c.style == Style::OpenAtTheRename) {
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "new ", 4), 4);
      ASSERT_EQ(::rename(temp.c_str(), doc.c_str()), 0) << strerror(errno);
      ASSERT_EQ(::write(fd, content.data() + 4, content.size() - 4), static_cast<ssize_t>(content.size() - 4));
      ASSERT_EQ(::close(fd), 0);
    } else {
      ASSERT_TRUE(WriteFile(temp, content));
      if (c.style == Style::UploadedFirst) {
        // Its own upload stored it and reported before the rename.
        ASSERT_TRUE(Eventually([&] { return !s.Uploads().empty() && s.Uploads().back().DrivePath == "\\tmpq8x2"; }));
        strayId = StoreAndReport(s, 0, std::string("\\") + c.temp, content);
        ASSERT_EQ(Xattr(temp, "user.velmo.fileindex"), std::to_string(strayId));
      }
      ASSERT_EQ(::rename(temp.c_str(), doc.c_str()), 0) << strerror(errno);
    }
    EXPECT_EQ(ReadFile(doc), content);
    EXPECT_EQ(Xattr(doc, "user.velmo.fileindex"), std::to_string(ids[c.doc])) << "the document keeps its id";
    EXPECT_EQ(Content(ids[c.doc]), "old content") << "nothing but the upload changes the document";
    ASSERT_TRUE(Eventually([&] {
      const auto uploads = s.Uploads();
      return !uploads.empty() && uploads.back().LocalName == cacheFolder + "/" + c.doc;
    })) << "the new content is not handed over";
    const auto last = s.Uploads().back();
    EXPECT_EQ(last.Id, std::to_string(ids[c.doc]));
    EXPECT_EQ(last.DrivePath, std::string("\\") + c.doc);
    EXPECT_EQ(LocalContent(last.LocalName), content);
    if (strayId) {
      EXPECT_FALSE(ServerItem(0, c.temp)) << "the new file's own item stays on the server";
    }
  }
  EXPECT_EQ(Requests("doRenameFile"), 0u);
  EXPECT_EQ(Requests("doMoveFiles"), 0u);
  EXPECT_EQ(Requests("doDeleteFile"), 1u) << "only the new file's own item goes";
  EXPECT_EQ(ListNames(m), (std::vector<std::string>{"moved.txt", "other", "py.txt", "ref", "sed.txt"}));
  EXPECT_EQ(ListNames(m + "/other"), std::vector<std::string>{});
  ExpectDrivePaths(s);
}

// The server stops answering just when the new file's own item is to go: the rename is
// done, and the item goes once the server answers again (else the file would come back at
// its old place at the next listing).
TEST_F(DriveRenameOverTest, TheNewFilesOwnItemGoesWhenTheServerAnswersAgain) {
  if (HasFatalFailure()) return;
  const int64_t other = svc->files().create_folder(alice.id, 0, "other");
  const int64_t doc = svc->files().create_file(alice.id, 0, "doc.txt", "old content");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ListNames(m + "/other");
  ASSERT_TRUE(WriteFile(m + "/other/doc.txt.new", "new content"));
  ASSERT_TRUE(Eventually([&] { return !s.Uploads().empty() && s.Uploads().back().DrivePath == "\\other\\doc.txt.new"; }));
  const int64_t stray = StoreAndReport(s, other, "\\other\\doc.txt.new", "new content");
  ASSERT_TRUE(ServerItem(other, "doc.txt.new"));
  svc->faults().add("doDeleteFile", {Fault::close(), Fault::close()});
  ASSERT_EQ(::rename((m + "/other/doc.txt.new").c_str(), (m + "/doc.txt").c_str()), 0) << strerror(errno);
  EXPECT_EQ(ReadFile(m + "/doc.txt"), "new content");
  EXPECT_EQ(Xattr(m + "/doc.txt", "user.velmo.fileindex"), std::to_string(doc));
  EXPECT_TRUE(Eventually([&] { return !svc->files().item(stray) || Trashed(stray); }))
      << "the new file's own item stays on the server";
  EXPECT_FALSE(ServerItem(other, "doc.txt.new"));
  EXPECT_EQ(ListNames(m + "/other"), std::vector<std::string>{});
}

// An editor's new file renamed over the document while it is still open: the document's
// node takes the new file's place, and the close hands the content over as the document's.
TEST_F(DriveRenameOverTest, ASafeSaveWhoseNewFileIsOpenAtTheRenameIsHandedOverAtItsClose) {
  if (HasFatalFailure()) return;
  const int64_t doc = svc->files().create_file(alice.id, 0, "doc.txt", "old");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  EXPECT_EQ(ReadFile(m + "/doc.txt"), "old");
  const int fd = ::open((m + "/.goutputstream-Q1W2E3").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "saved ", 6), 6);
  ASSERT_EQ(::rename((m + "/.goutputstream-Q1W2E3").c_str(), (m + "/doc.txt").c_str()), 0);
  ASSERT_EQ(::write(fd, "by gedit", 8), 8);
  ASSERT_EQ(::close(fd), 0);
  ASSERT_TRUE(Eventually([&] { return !s.Uploads().empty(); })) << "the save is never handed over";
  const auto last = s.Uploads().back();
  EXPECT_EQ(last.Id, std::to_string(doc));
  EXPECT_EQ(last.DrivePath, "\\doc.txt");
  EXPECT_EQ(LocalContent(last.LocalName), "saved by gedit");
  EXPECT_EQ(ReadFile(m + "/doc.txt"), "saved by gedit");
  ExpectDrivePaths(s);
}

// mv notes.txt notes.tmp: the server item is renamed whatever its new name, and its edits
// under that name go to the same item; only a new file under such a name stays local.
TEST_F(DriveRenameOverTest, AServerFileRenamedToATemporaryNameKeepsTakingItsEdits) {
  if (HasFatalFailure()) return;
  const int64_t notes = svc->files().create_file(alice.id, 0, "notes.txt", "notes");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(::rename((m + "/notes.txt").c_str(), (m + "/notes.tmp").c_str()), 0) << strerror(errno);
  EXPECT_EQ(svc->files().item(notes)->name, "notes.tmp");
  ASSERT_TRUE(WriteFile(m + "/notes.tmp", "notes, edited"));
  ASSERT_TRUE(WriteFile(m + "/new.tmp", "scratch"));
  ASSERT_TRUE(Eventually([&] { return !s.Uploads().empty(); })) << "the edit is never handed over";
  // The kernel sends the last release after close(2): the unmount waits for both.
  UnmountAll(DrivePointers(), flags);
  const auto uploads = s.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Id, std::to_string(notes));
  EXPECT_EQ(uploads[0].DrivePath, "\\notes.tmp");
  EXPECT_EQ(LocalContent(uploads[0].LocalName), "notes, edited");
}

// A server name with a backslash or a slash is shown with their look-alikes: the file
// reads, takes its saves under its own id and keeps its name on the server; a file renamed
// onto its shown name replaces it there.
TEST_F(DriveRenameOverTest, AServerNameWithASeparatorIsShownUnderALookAlike) {
  if (HasFatalFailure()) return;
  const std::string shownFile = "a\xEF\xBC\xBC" "b.txt", shownFolder = "x\xEF\xBC\x8F" "y";
  const int64_t file = svc->files().create_file(alice.id, 0, "a\\b.txt", "back");
  const int64_t folder = svc->files().create_folder(alice.id, 0, "x/y");
  svc->files().create_file(alice.id, folder, "in.txt", "inside");
  const int64_t other = svc->files().create_file(alice.id, 0, "other.txt", "other");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  EXPECT_EQ(ListNames(m), (std::vector<std::string>{shownFile, "other.txt", shownFolder}));
  EXPECT_EQ(ReadFile(m + "/" + shownFile), "back");
  EXPECT_EQ(Xattr(m + "/" + shownFile, "user.velmo.fileindex"), std::to_string(file));
  EXPECT_EQ(ReadFile(m + "/" + shownFolder + "/in.txt"), "inside");

  // A save goes to the item by its id; its report (with the server's name) keeps the name.
  ASSERT_TRUE(WriteFile(m + "/" + shownFile, "edited"));
  ASSERT_TRUE(Eventually([&] { return !s.Uploads().empty(); }));
  EXPECT_EQ(s.Uploads().back().Id, std::to_string(file));
  EXPECT_EQ(s.Uploads().back().DrivePath, "\\" + shownFile);
  TItemInfo report;
  report.Id = std::to_string(file);
  report.Name = "a\\b.txt";
  report.FullName = "\\" + shownFile;
  report.Size = "6";
  s.UpdateFileAttributes(report);
  bool syncing = false;
  ASSERT_TRUE(s.RefreshFolder(s.RootFolder(), true, syncing, {}));
  EXPECT_EQ(ListNames(m), (std::vector<std::string>{shownFile, "other.txt", shownFolder}));
  EXPECT_EQ(svc->files().item(file)->name, "a\\b.txt");

  // A file renamed onto the shown name replaces the item of the server's name.
  ASSERT_EQ(::rename((m + "/other.txt").c_str(), (m + "/" + shownFile).c_str()), 0) << strerror(errno);
  EXPECT_TRUE(Trashed(file));
  EXPECT_EQ(svc->files().item(other)->name, shownFile);
  ASSERT_TRUE(s.RefreshFolder(s.RootFolder(), true, syncing, {}));
  EXPECT_EQ(ListNames(m), (std::vector<std::string>{shownFile, shownFolder}));
  EXPECT_EQ(ReadFile(m + "/" + shownFile), "other");
}

}  // namespace
