// Names on a mounted drive against the test service: names that are not UTF-8, names
// that differ only in the case of non-ASCII letters, one cached copy whatever spelling
// opened a file, and renames to names that look like an editor's backup.
#include "drive/tests/drive_content_fixture.h"

#include "client/tarvik_api.h"
#include "platform/path_match.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace {

using drive_test::DriveContentTest;

class DriveNamesTest : public DriveContentTest {
 protected:
  std::vector<std::string> ServerNames(int64_t folder) {
    std::vector<std::string> names;
    for (const auto& item : svc->files().children(alice.id, folder).value_or(std::vector<testservice::Item>{}))
      names.push_back(item.name);
    std::sort(names.begin(), names.end());
    return names;
  }

  // errno of open(path, flags), 0 when it opened (the descriptor is closed again).
  static int OpenError(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }
};

TEST_F(DriveNamesTest, NamesThatAreNotUtf8AreRefusedAndNeverReachAnotherFile) {
  if (HasFatalFailure()) return;
  // A server file whose name holds U+FFFD, the character a lossy decoding of a stray
  // byte would give.
  const std::string replacement = "caf\xEF\xBF\xBD.txt";
  const int64_t kept = svc->files().create_file(alice.id, 0, replacement, "keep me");
  svc->files().create_file(alice.id, 0, "a.txt", "a");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m), (std::vector<std::string>{"a.txt", replacement}));

  struct Case {
    const char* name;
    int flags;
  } cases[] = {
      {"caf\xE9.txt", O_WRONLY | O_CREAT | O_TRUNC},  // Latin-1 "é"
      {"caf\xE8.txt", O_WRONLY | O_CREAT | O_TRUNC},  // differs from it in one byte
      {"caf\xE9.txt", O_RDONLY},
      {"\xFF\xFE", O_WRONLY | O_CREAT | O_EXCL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int error = OpenError(m + "/" + c.name, c.flags);
    EXPECT_EQ(error, (c.flags & O_CREAT) ? EINVAL : ENOENT);
  }
  EXPECT_EQ(::mkdir((m + "/dir\xE9").c_str(), 0755), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(::rename((m + "/a.txt").c_str(), (m + "/caf\xE9.txt").c_str()), -1);
  EXPECT_EQ(errno, EINVAL);

  // Nothing reached the file with U+FFFD, nor the server.
  EXPECT_EQ(ReadFile(m + "/" + replacement), "keep me");
  EXPECT_EQ(svc->files().item(kept)->size, 7);
  EXPECT_EQ(ServerNames(0), (std::vector<std::string>{"a.txt", replacement}));
  EXPECT_EQ(ListNames(m), (std::vector<std::string>{"a.txt", replacement}));
  EXPECT_TRUE(s.Uploads().empty());
}

// A server name the service would refuse for an upload (a control character) shows on
// the drive and reads, but nothing on the drive takes such a name anew: a new item
// named so could never be uploaded.
TEST_F(DriveNamesTest, NamesTheUploadRefusesAreShownButNeverMadeAnew) {
  if (HasFatalFailure()) return;
  const std::string served = "Two\nlines.txt";
  svc->files().create_file(alice.id, 0, served, "server version");
  svc->files().create_file(alice.id, 0, "a.txt", "a");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m), (std::vector<std::string>{served, "a.txt"}));
  EXPECT_EQ(ReadFile(m + "/" + served), "server version");

  for (const std::string name : {"New\nline.txt", "bell\x07.txt", "del\x7F.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(OpenError(m + "/" + name, O_WRONLY | O_CREAT | O_EXCL), EINVAL);
    EXPECT_EQ(::mkdir((m + "/dir" + name).c_str(), 0755), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(::rename((m + "/a.txt").c_str(), (m + "/" + name).c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(ListNames(m), (std::vector<std::string>{served, "a.txt"}));
  EXPECT_EQ(ServerNames(0), (std::vector<std::string>{served, "a.txt"}));
  EXPECT_TRUE(s.Uploads().empty());
}

TEST_F(DriveNamesTest, NamesDifferingOnlyInTheCaseOfNonAsciiLettersAreOneNameOnDriveAndService) {
  if (HasFatalFailure()) return;
  const int64_t upper = svc->files().create_file(alice.id, 0, "Ärger.txt", "upper");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();

  // The drive: one node whatever the case.
  struct stat a {}, b {};
  ASSERT_EQ(::stat((m + "/Ärger.txt").c_str(), &a), 0);
  ASSERT_EQ(::stat((m + "/äRGER.TXT").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(static_cast<int64_t>(a.st_ino), upper);
  EXPECT_EQ(OpenError(m + "/ärger.txt", O_WRONLY | O_CREAT | O_EXCL), EEXIST);
  ASSERT_EQ(::mkdir((m + "/Übersicht").c_str(), 0755), 0);
  EXPECT_EQ(::mkdir((m + "/übersicht").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ListNames(m), (std::vector<std::string>{"Ärger.txt", "Übersicht"}));

  // The service: the same rule for every way a name arrives.
  TTarvik client;
  TItemInfo item;
  client.CreateFolder("ÜBERSICHT", "0", item);  // answered with the existing folder
  bool exists = false;
  ASSERT_TRUE(client.CheckPathExists("/ärger.TXT", "0", item, exists));
  EXPECT_TRUE(exists);
  EXPECT_EQ(item.Id, std::to_string(upper));
  const int64_t other = svc->files().create_file(alice.id, 0, "other.txt", "o");
  // A rename onto the name in another case replaces that file, as onto the same name.
  ASSERT_TRUE(client.RenameFile(std::to_string(other), "ÄRGER.txt"));
  EXPECT_TRUE(svc->files().in_trash(upper) || !svc->files().item(upper).has_value());
  EXPECT_TRUE(client.RenameFile(std::to_string(other), "ärger.txt")) << "a change of case of itself";
  EXPECT_EQ(svc->files().item(other)->name, "ärger.txt");
  // "ß" has no simple upper case of its own: "STRASSE" is another name on both sides.
  ASSERT_TRUE(client.CreateFolder("Straße", "0", item));
  EXPECT_TRUE(client.CreateFolder("STRASSE", "0", item));
  EXPECT_EQ(ServerNames(0),
            (std::vector<std::string>{"STRASSE", "Straße", "Übersicht", "ärger.txt"}));
}

TEST_F(DriveNamesTest, TwoSpellingsOfOneFileShareOneCachedCopy) {
  if (HasFatalFailure()) return;
  const int64_t folder = svc->files().create_folder(alice.id, 0, "Docs");
  svc->files().create_file(alice.id, folder, "report.txt", "hello");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();

  EXPECT_EQ(ReadFile(m + "/DOCS/REPORT.TXT"), "hello");
  EXPECT_EQ(ReadFile(m + "/docs/report.txt"), "hello");
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{"Docs/report.txt"}) << "downloaded once, under the node's name";

  // A writer of one spelling and a reader of the other see the same bytes.
  const int writer = ::open((m + "/docs/Report.Txt").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::pwrite(writer, "HELLO", 5, 0), 5);
  EXPECT_EQ(ReadFile(m + "/Docs/REPORT.txt"), "HELLO");
  // The kernel keeps pages per spelling: those read before are told of the change.
  ASSERT_TRUE(s.FileSystem()->flush_notifications());
  EXPECT_EQ(ReadFile(m + "/DOCS/REPORT.TXT"), "HELLO") << "a spelling read before";
  EXPECT_EQ(ReadFile(m + "/docs/report.txt"), "HELLO") << "the tree's spelling, read before";
  ::close(writer);
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{"Docs/report.txt"});
  // The kernel reports the last close after close(2) returns.
  for (int i = 0; i < 500 && s.Uploads().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto uploads = s.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].LocalName, cacheFolder + "/Docs/report.txt");

  // A new file in a folder given in another case lands beside its siblings.
  ASSERT_TRUE(WriteFile(m + "/DOCS/new.txt", "new"));
  EXPECT_EQ(CacheFiles(), (std::vector<std::string>{"Docs/new.txt", "Docs/report.txt"}));
  // A change of case alone moves the copy to the new name.
  ASSERT_EQ(::rename((m + "/docs/new.txt").c_str(), (m + "/docs/NEW.txt").c_str()), 0);
  EXPECT_EQ(CacheFiles(), (std::vector<std::string>{"Docs/NEW.txt", "Docs/report.txt"}));
  EXPECT_EQ(ReadFile(m + "/Docs/NEW.txt"), "new");
}

TEST_F(DriveNamesTest, ABackupLikeNameGivenByTheUserIsARenameOnTheServer) {
  if (HasFatalFailure()) return;
  const int64_t notes = svc->files().create_file(alice.id, 0, "notes.txt", "n");
  const int64_t draft = svc->files().create_file(alice.id, 0, "draft.txt", "d");
  const int64_t plan = svc->files().create_file(alice.id, 0, "plan.odt", "p");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m).size(), 3u);

  // A program of its own name, to stand for an editor that saves by moving aside.
  const std::string tools = tarvik_test::TestDir("names-tools");
  std::filesystem::copy_file("/bin/mv", tools + "/vim", std::filesystem::copy_options::overwrite_existing);
  auto move = [&](const std::string& program, const std::string& from, const std::string& to) {
    const std::string command = "'" + program + "' '" + m + "/" + from + "' '" + m + "/" + to + "' 2>&1";
    return std::system(command.c_str());
  };

  struct Case {
    std::string program, from, to;
    int64_t id;
    bool onServer;  // the server item carries the new name
  } cases[] = {
      {"/bin/mv", "notes.txt", "notes.txt~", notes, true},
      {"/bin/mv", "draft.txt", "#draft.txt#", draft, true},
      {tools + "/vim", "plan.odt", "plan.odt~", plan, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.to);
    ASSERT_EQ(move(c.program, c.from, c.to), 0);
    EXPECT_EQ(svc->files().item(c.id)->name, c.onServer ? c.to : c.from);
    EXPECT_EQ(Xattr(m + "/" + c.to, "user.velmo.fileindex"), std::to_string(c.id));
  }
  EXPECT_EQ(Requests("doRenameFile"), 2u);
}

// Renames that change only the case of a name, made with mv: the item takes the new
// spelling on the server and on the drive (a folder with what it holds), nothing is moved
// into itself and no notice is shown. A file not on the server yet is renamed locally.
TEST_F(DriveNamesTest, ARenameThatChangesOnlyTheCaseRenamesTheItem) {
  if (HasFatalFailure()) return;
  const int64_t dir = svc->files().create_folder(alice.id, 0, "Dir1");
  svc->files().create_file(alice.id, dir, "inside.txt", "in the folder");
  const int64_t file = svc->files().create_file(alice.id, 0, "File1.txt", "a file");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_TRUE(WriteFile(m + "/new1.txt", "not uploaded"));
  ASSERT_EQ(ReadFile(m + "/Dir1/inside.txt"), "in the folder");
  ASSERT_EQ(::mkdir((m + "/Made").c_str(), 0755), 0);
  const int64_t made = std::stoll(Xattr(m + "/Made", "user.velmo.fileindex"));

  struct Case {
    const char* from;
    const char* to;
    int64_t id;  // 0: not on the server
    bool withMv;  // else rename(2) itself: mv refuses two names of one file (one inode)
  };
  const Case cases[] = {
      {"Dir1", "dir1", dir, true},
      {"File1.txt", "file1.txt", file, false},
      {"new1.txt", "New1.TXT", 0, false},
      {"Made", "MADE", made, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const std::string from = m + "/" + c.from, to = m + "/" + c.to;
    if (c.withMv) {
      EXPECT_EQ(Run("mv '" + from + "' '" + to + "' 2>&1; echo $?"), "0\n");
    } else {
      EXPECT_EQ(::rename(from.c_str(), to.c_str()), 0) << std::strerror(errno);
    }
    const auto names = ListNames(m);
    EXPECT_EQ(std::count(names.begin(), names.end(), c.to), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), c.from), 0);
    if (c.id) {
      EXPECT_EQ(svc->files().item(c.id)->name, c.to);
      EXPECT_EQ(svc->files().item(c.id)->parent_id, 0);
    }
  }
  EXPECT_EQ(ListNames(m + "/dir1"), std::vector<std::string>{"inside.txt"});
  EXPECT_EQ(ReadFile(m + "/dir1/inside.txt"), "in the folder");
  EXPECT_EQ(ReadFile(m + "/file1.txt"), "a file");
  EXPECT_EQ(ReadFile(m + "/New1.TXT"), "not uploaded");
  EXPECT_EQ(Requests("doMoveFolders") + Requests("doMoveFiles"), 0u);
  EXPECT_TRUE(Notes().empty()) << Notes().front().first;

  // The server's listing agrees.
  bool syncing = false;
  ASSERT_TRUE(s.RefreshFolder(s.RootFolder(), true, syncing, {}));
  ASSERT_TRUE(s.FileSystem()->flush_notifications());
  EXPECT_EQ(ListNames(m), (std::vector<std::string>{"MADE", "New1.TXT", "dir1", "file1.txt"}));
}

// The exclusion rules that ignore case ignore it for every letter: a name is kept local or
// handed over alike whatever the case of its letters.
TEST_F(DriveNamesTest, ExclusionRulesThatIgnoreCaseIgnoreItAlike) {
  if (HasFatalFailure()) return;
  options->ExcludedByUser = [](const std::string& Name) {
    return platform::path_match_spec(Name, "*.bak; *.ärger; Thumbs.db");
  };
  struct Case {
    const char* name;
    bool handedOver;
  };
  // Each name once: the drive's names ignore case, so "x.tmp" and "X.TMP" are one file.
  const Case cases[] = {
      {"x.tmp", false},      {"Y.TMP", false},        {"z.Tmp", false},       {"a.ac$", false},
      {"B.AC$", false},      {"c.Dbl", false},        {"d.DWL", false},       {"e.DwL2", false},
      {"f.bak", false},      {"G.BAK", false},        {"h.ärger", false},     {"I.ÄRGER", false},
      {"thumbs.DB", false},  {"~$Doc.docx", false},   {"notes~", false},      {"j.txt", true},
      {"K.TXT", true},       {"Ärger.txt", true},     {"tmp", true},          {"l.tmpl", true},
  };
  auto& s = MountRecording("S:");
  for (const auto& c : cases) ASSERT_TRUE(WriteFile(s.MountFolder() + "/" + c.name, "content")) << c.name;
  // The last close reaches the drive after close(2) returned: the unmount waits for it.
  UnmountAll(DrivePointers(), flags);
  std::set<std::string> handed;
  for (const auto& upload : s.Uploads()) handed.insert(std::filesystem::path(upload.LocalName).filename().string());
  for (const auto& c : cases) EXPECT_EQ(handed.count(c.name), c.handedOver ? 1u : 0u) << c.name;
}

}  // namespace

namespace {

// A name longer than 255 bytes is refused as every Linux file system refuses it, with
// ENAMETOOLONG, for a new file, a new folder and a rename; 255 bytes are a name.
TEST_F(DriveNamesTest, NamesLongerThan255BytesAreTooLong) {
  if (HasFatalFailure()) return;
  svc->files().create_file(alice.id, 0, "short.txt", "short");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  const std::string longest = std::string(251, 'n') + ".txt";
  const std::string tooLong = std::string(252, 'n') + ".txt";
  ASSERT_EQ(longest.size(), 255u);
  EXPECT_EQ(OpenError(m + "/" + tooLong, O_WRONLY | O_CREAT | O_EXCL), ENAMETOOLONG);
  EXPECT_EQ(::mkdir((m + "/" + tooLong).c_str(), 0755) == 0 ? 0 : errno, ENAMETOOLONG);
  EXPECT_EQ(::rename((m + "/short.txt").c_str(), (m + "/" + tooLong).c_str()) == 0 ? 0 : errno, ENAMETOOLONG);
  EXPECT_EQ(ServerNames(0), (std::vector<std::string>{"short.txt"}));
  EXPECT_EQ(::rename((m + "/short.txt").c_str(), (m + "/" + longest).c_str()), 0) << strerror(errno);
  EXPECT_EQ(ServerNames(0), (std::vector<std::string>{longest}));
}

}  // namespace
