// Saves as real programs make them, each followed by the monitor's 5-second scan: every
// save reaches the server once, as a snapshot of its own bytes, in the order of the saves.
#include "edit/tests/edit_cycle_fixture.h"

#include <QProcess>
#include <QStandardPaths>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

namespace {

class EditSaves : public EditCycle {
 protected:
  void SetUp() override {
    EditCycle::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    fs::remove_all(TempEditFolder());  // no snapshots of an earlier test
    monitor->AddEditedFile(Link(*svc, file_id));
    ASSERT_TRUE(TransfersDone());
    ASSERT_EQ(monitor->EditedFiles, std::vector<std::string>{local});
    monitor->tmScan->start();
  }

  // The uploads the server received, as the sizes they announced, in order.
  std::vector<std::string> UploadedSizes() {
    std::vector<std::string> sizes;
    for (const auto& e : svc->log().entries_for("doInitUpload")) sizes.push_back(e.arguments.at(16));
    return sizes;
  }
  std::string ServerContent() { return process_test::read_file(svc->files().content_path(file_id)); }
};

void write_all(int fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Truncate and write the document itself (also vim with "nobackup nowritebackup").
void save_in_place(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  write_all(fd, bytes);
  ::close(fd);
}

// Overwrite the bytes without truncating: same file, same size.
void save_over_same_size(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::ftruncate(fd, static_cast<off_t>(bytes.size()));
  ::close(fd);
}

// Write a new file beside the document and rename it over the document: a new inode whose
// birth time is its write time.
void save_by_rename(const std::string& path, const std::string& bytes, bool sync) {
  const std::string temp = path + ".new-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  write_all(fd, bytes);
  if (sync) ::fsync(fd);
  ::close(fd);
  ASSERT_EQ(::rename(temp.c_str(), path.c_str()), 0);
}

// vim's default on Linux: the document is renamed to its backup, a new file is written in
// its place and the backup goes.
void save_like_vim_rename_backup(const std::string& path, const std::string& bytes) {
  const std::string backup = path + "~";
  ASSERT_EQ(::rename(path.c_str(), backup.c_str()), 0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  write_all(fd, bytes);
  ::fsync(fd);
  ::close(fd);
  ::unlink(backup.c_str());
}

// vim with "backupcopy=yes": the backup is a copy, the document is written in place.
void save_like_vim_copy_backup(const std::string& path, const std::string& bytes) {
  const std::string backup = path + "~";
  fs::copy_file(path, backup, fs::copy_options::overwrite_existing);
  save_in_place(path, bytes);
  ::unlink(backup.c_str());
}

struct SaveStyle {
  const char* name;
  // Saves bytes into the document; the test is at hand for the monitor and the clock.
  std::function<void(EditSaves&, const std::string& path, const std::string& bytes)> save;
};

void PrintTo(const SaveStyle& Style, std::ostream* Out) { *Out << Style.name; }

class EditSaveStyles : public EditSaves, public ::testing::WithParamInterface<SaveStyle> {
 public:
  // Stamps the file with the time of the latest scan itself, as a file system does whose
  // clock is coarser than the scan's: a save right after a scan looks no newer than it.
  void StampWithLastScan() {
    timespec times[2]{};
    times[0].tv_sec = times[1].tv_sec = DateTimeToUnix(monitor->LastScanned);
    ASSERT_EQ(::utimensat(AT_FDCWD, local.c_str(), times, 0), 0);
  }
};

TEST_P(EditSaveStyles, EverySaveGivesOneSnapshotWithItsBytes) {
  // Same sizes on purpose: only the times or the file itself tell the versions apart.
  const std::vector<std::string> versions{"version 1", "version 2", "version 3"};
  std::vector<std::string> expected;
  for (const auto& bytes : versions) {
    SCOPED_TRACE(bytes);
    GetParam().save(*this, local, bytes);
    ASSERT_FALSE(HasFatalFailure());
    FireScan();
    ASSERT_TRUE(TransfersDone());
    expected.push_back(bytes);
    EXPECT_EQ(Snapshots(), expected);
    EXPECT_EQ(ServerContent(), bytes);
  }
  // Nothing saved since: nothing more goes up.
  FireScan();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(Calls(*svc, "doInitUpload"), versions.size());
  EXPECT_EQ(Snapshots(), expected);
  EXPECT_EQ(monitor->EditedFiles, std::vector<std::string>{local});
}

INSTANTIATE_TEST_SUITE_P(
    RealSaves, EditSaveStyles,
    ::testing::Values(
        SaveStyle{"InPlace", [](EditSaves&, const std::string& p, const std::string& b) { save_in_place(p, b); }},
        SaveStyle{"OverwriteSameSize",
                  [](EditSaves&, const std::string& p, const std::string& b) { save_over_same_size(p, b); }},
        SaveStyle{"TempFileRenamedOver",
                  [](EditSaves&, const std::string& p, const std::string& b) { save_by_rename(p, b, false); }},
        SaveStyle{"TempFileSyncedAndRenamedOver",
                  [](EditSaves&, const std::string& p, const std::string& b) { save_by_rename(p, b, true); }},
        SaveStyle{"VimDefaultRenameBackup",
                  [](EditSaves&, const std::string& p, const std::string& b) { save_like_vim_rename_backup(p, b); }},
        SaveStyle{"VimBackupCopy",
                  [](EditSaves&, const std::string& p, const std::string& b) { save_like_vim_copy_backup(p, b); }},
        SaveStyle{"WithinTheClockTickOfTheScan",
                  [](EditSaves& t, const std::string& p, const std::string& b) {
                    save_in_place(p, b);
                    static_cast<EditSaveStyles&>(t).StampWithLastScan();
                  }},
        SaveStyle{"RenamedOverWithinTheClockTickOfTheScan",
                  [](EditSaves& t, const std::string& p, const std::string& b) {
                    save_by_rename(p, b, false);
                    static_cast<EditSaveStyles&>(t).StampWithLastScan();
                  }}),
    [](const ::testing::TestParamInfo<SaveStyle>& info) { return std::string(info.param.name); });

TEST_F(EditSaves, TwoSavesWithinOneScanPeriodGoUpOnceWithTheLaterBytes) {
  save_in_place(local, "draft");
  save_by_rename(local, "final version", false);
  FireScan();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(Snapshots(), std::vector<std::string>{"final version"});
  EXPECT_EQ(ServerContent(), "final version");
  EXPECT_EQ(Calls(*svc, "doInitUpload"), 1u);
}

// Saves made while an older upload of the file still runs wait for it, keep their own
// bytes, and go up in their order; the lock goes with the last of them.
TEST_F(EditSaves, SavesDuringARunningUploadFollowItInOrder) {
  ASSERT_EQ(Locker(), alice.id);
  svc->faults().add("doInitUpload", {testservice::Fault::stall_until_released()});
  save_in_place(local, "one");
  FireScan();

  // The first upload now waits for the server inside the event loop: the test acts from
  // a timer, as further saves and scans come while it runs.
  std::vector<QPointer<TEditProgressForm>> waiting;
  std::vector<std::string> statuses;
  int step = 0;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (step == 0 && !svc->log().entries_for("doInitUpload").empty()) {
      save_by_rename(local, "two 22", false);
      FireScan();
      save_in_place(local, "three 333");
      FireScan();
      step = 1;
    } else if (step == 1) {
      // The later windows have had their turn: they wait.
      for (auto* t : monitor->Transfers())
        if (!t->Running()) {
          waiting.emplace_back(t);
          statuses.push_back(t->edStatus->toPlainText().toStdString());
        }
      step = 2;
      svc->release_stalls();
    }
  });
  poll.start();
  EXPECT_TRUE(QTest::qWaitFor([&] { return step == 2; }, 30000));
  ASSERT_TRUE(TransfersDone());
  poll.stop();

  ASSERT_EQ(waiting.size(), 2u) << "the later saves wait for the running upload";
  for (const auto& s : statuses) EXPECT_EQ(s, "Waiting for the previous upload of this file...");
  EXPECT_EQ(Snapshots(), (std::vector<std::string>{"one", "two 22", "three 333"}));
  EXPECT_EQ(UploadedSizes(), (std::vector<std::string>{"3", "6", "9"}));
  EXPECT_EQ(ServerContent(), "three 333");

  // One unlock, after the last upload was complete.
  const auto entries = svc->log().entries();
  size_t lastUpload = 0, unlock = 0, unlocks = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].function == "doCompleteUpload") lastUpload = i;
    if (entries[i].function == "unlockFile") {
      unlock = i;
      ++unlocks;
    }
  }
  EXPECT_EQ(unlocks, 1u);
  EXPECT_GT(unlock, lastUpload);
  EXPECT_EQ(Locker(), "0");
}

// The clock set back (a time server's correction) gives a later save the name of an older
// snapshot still waiting to go up: it takes the next free name and leaves the older alone.
TEST_F(EditSaves, ASnapshotNeverReplacesAnotherSavesSnapshot) {
  svc->faults().add("doInitUpload", {testservice::Fault::stall_until_released()});
  save_in_place(local, "one");
  FireScan();
  bool done = false;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done || svc->log().entries_for("doInitUpload").empty()) return;
    done = true;
    save_in_place(local, "two!");
    clock->Advance(std::chrono::seconds(-5));
    FireScan();
    svc->release_stalls();
  });
  poll.start();
  EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 30000));
  ASSERT_TRUE(TransfersDone());
  poll.stop();
  EXPECT_EQ(UploadedSizes(), (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(Snapshots(), (std::vector<std::string>{"one", "two!"}));
  EXPECT_EQ(ServerContent(), "two!");
}

// Closing a waiting upload window drops that save's upload only; the next save still
// goes up after the running one.
TEST_F(EditSaves, ClosingAWaitingUploadLetsTheNextOneRun) {
  svc->faults().add("doInitUpload", {testservice::Fault::stall_until_released()});
  save_in_place(local, "one");
  FireScan();
  bool done = false;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done || svc->log().entries_for("doInitUpload").empty()) return;
    done = true;
    save_in_place(local, "two");
    FireScan();
    for (auto* t : monitor->Transfers())
      if (!t->Running()) t->btCancel->click();
    save_in_place(local, "three");
    FireScan();
    svc->release_stalls();
  });
  poll.start();
  EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 30000));
  ASSERT_TRUE(TransfersDone());
  poll.stop();
  EXPECT_EQ(ServerContent(), "three");
  EXPECT_EQ(Calls(*svc, "doInitUpload"), 2u);
}

// A save that writes a new file and renames it over the document may keep its size and
// every time (a coarse clock, a copy that keeps the times): only its device and inode
// tell it from the last version. Fed to the scan through its stamp reader, such a save
// gives one snapshot and one upload.
TEST_F(EditSaves, ANewFileInPlaceOfTheDocumentIsASaveThoughNothingElseChanged) {
  const auto seen = ReadEditedFileState(local);
  ASSERT_TRUE(seen);
  TEditedFileState next = *seen;
  next.device += 1;
  next.inode += 7;
  bool replaced = false;
  monitor->SetStampReader([&](const std::string& path) -> std::optional<TEditedFileState> {
    if (path != local) return ReadEditedFileState(path);
    return replaced ? next : *seen;
  });
  FireScan();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(Calls(*svc, "doInitUpload"), 0u) << "nothing changed yet";

  // The bytes change, the stamp only in its device and inode.
  write_file(local, "fresh!");
  ASSERT_TRUE(SetLastWriteUnixSeconds(local, DateTimeToUnix(monitor->LastScanned)));
  replaced = true;
  FireScan();
  ASSERT_TRUE(TransfersDone());
  FireScan();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(Snapshots(), std::vector<std::string>{"fresh!"});
  EXPECT_EQ(Calls(*svc, "doInitUpload"), 1u);
  EXPECT_EQ(ServerContent(), "fresh!");
}

// A real editor saves the document twice, once with its defaults and once without backup
// files; each save is found and uploaded with its bytes.
TEST_F(EditSaves, ARealEditorsSavesAreUploaded) {
  const QString vim = QStandardPaths::findExecutable("vim");
  if (vim.isEmpty()) GTEST_SKIP() << "vim is not installed (scripts/deps.sh installs it)";
  const std::vector<std::pair<QStringList, std::string>> runs{
      {{}, "saved by vim"},
      {{"-c", "set nobackup nowritebackup"}, "saved again by vim"},
      {{"-c", "set backup backupcopy=yes"}, "and once more"},
  };
  std::vector<std::string> expected;
  for (const auto& [settings, text] : runs) {
    SCOPED_TRACE(text);
    QStringList args{"-N", "-u", "NONE", "-i", "NONE", "-n", "-es"};
    args << settings << "-c" << "%d" << "-c" << QString::fromStdString("call setline(1, '" + text + "')") << "-c"
         << "wq" << QString::fromStdString(local);
    QProcess editor;
    editor.setProcessChannelMode(QProcess::ForwardedChannels);
    editor.start(vim, args);
    ASSERT_TRUE(editor.waitForFinished(30000));
    ASSERT_EQ(editor.exitCode(), 0);
    ASSERT_EQ(process_test::read_file(local), text + "\n");
    FireScan();
    ASSERT_TRUE(TransfersDone());
    expected.push_back(text + "\n");
    EXPECT_EQ(Snapshots(), expected);
    EXPECT_EQ(ServerContent(), text + "\n");
  }
  EXPECT_EQ(Calls(*svc, "doInitUpload"), runs.size());
}

}  // namespace
