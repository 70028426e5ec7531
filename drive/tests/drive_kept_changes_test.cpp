// What a Linux program changes on the drive is kept, or refused with the error of a file
// system that cannot keep it (EPERM, as on vfat); never reported done and then dropped.
// Real mounts against the test service, with the programs users run (cp, rsync, touch).
#include "client/tarvik_api.h"
#include "drive/drive_cache.h"
#include "drive/tests/drive_content_fixture.h"

#include <pugixml.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

namespace {

constexpr time_t k2021 = 1609459200;  // 2021-01-01 00:00:00 UTC
constexpr time_t k2022 = 1640995200;  // 2022-01-01 00:00:00 UTC

class DriveKeptChangesTest : public drive_test::DriveContentTest {
 protected:
  void SetUp() override {
    DriveContentTest::SetUp();
    if (HasFatalFailure()) return;
    // Every stat asks the drive: a time it lost shows at once, not after the kernel's second.
    options->KernelMetadataCache = false;
  }

  // A shell command's exit status; its standard output and error in Output.
  static int Shell(const std::string& Command, std::string& Output) {
    Output.clear();
    FILE* pipe = ::popen((Command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) Output.append(buffer, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static std::string Quoted(const std::string& Path) { return "'" + Path + "'"; }

  static struct stat Stat(const std::string& Path) {
    struct stat st {};
    EXPECT_EQ(::stat(Path.c_str(), &st), 0) << Path;
    return st;
  }
  static mode_t Mode(const std::string& Path) { return Stat(Path).st_mode & 07777; }

  // A local folder of the test's own, empty.
  static std::string LocalDir(const std::string& Name) {
    const std::string dir = tarvik_test::TestDir("kept-" + std::to_string(::getpid()) + "-" + Name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    return dir;
  }
  // A local file with Content, Mode and a whole-second time.
  static void LocalFile(const std::string& Path, const std::string& Content, mode_t FileMode, time_t Time) {
    ASSERT_TRUE(WriteFile(Path, Content));
    ASSERT_EQ(::chmod(Path.c_str(), FileMode), 0);
    const timespec times[2] = {{Time, 0}, {Time, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), times, 0), 0);
  }
  static void SetTimes(const std::string& Path, time_t Time) {
    const timespec times[2] = {{Time, 0}, {Time, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), times, 0), 0) << Path;
  }

  // The root's listing taken from the server again.
  static void Relist(TDrive& Drive, const TCloudFilePtr& Folder = nullptr) {
    bool syncing = false;
    ASSERT_TRUE(Drive.RefreshFolder(Folder ? Folder : Drive.RootFolder(), true, syncing, {}));
  }
  TCloudFilePtr Node(TDrive& Drive, const std::string& Path) {
    std::lock_guard tree(Drive.FTreeLock);
    TCloudFilePtr node;
    return Drive.FindCloudFile(Path, node) ? node : nullptr;
  }

  // The program ends and starts again with the same cache: a new drive object.
  drive_test::TRecordingDrive& Restart() {
    UnmountAll(DrivePointers(), flags);
    drives.clear();
    return MountRecording("S:");
  }
};

// chmod of what the drive shows succeeds; any other mode fails with EPERM and the mode
// stays. Copies with modes (cp -p, rsync -a) of ordinary files work without a word; of an
// executable they carry the content and report the mode they could not keep.
TEST_F(DriveKeptChangesTest, AModeOtherThanTheOneShownIsRefusedAndCopiesReportIt) {
  if (HasFatalFailure()) return;
  svc->files().create_file(alice.id, 0, "app", "#!/bin/sh\necho hi\n");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  const std::string app = m + "/app";
  std::string out;
  EXPECT_NE(Shell("chmod +x " + Quoted(app), out), 0);
  EXPECT_NE(out.find("Operation not permitted"), std::string::npos) << out;
  EXPECT_EQ(Mode(app), 0644u);
  EXPECT_NE(Shell(Quoted(app), out), 0) << "a program on the drive is never runnable";
  EXPECT_EQ(Shell("chmod 644 " + Quoted(app), out), 0) << out;
  EXPECT_EQ(Mode(app), 0644u);

  // A tree of ordinary files and folders, with old times.
  const std::string src = LocalDir("src");
  ASSERT_EQ(::mkdir((src + "/sub").c_str(), 0755), 0);
  LocalFile(src + "/a.txt", "alpha", 0644, k2021);
  LocalFile(src + "/sub/b.txt", "beta", 0644, k2021);
  SetTimes(src + "/sub", k2022);
  struct Copy {
    const char* target;
    std::string command;
  };
  const Copy copies[] = {
      {"cp", "cp -p -r " + Quoted(src) + " " + Quoted(m + "/cp")},
      {"rsync", "rsync -a " + Quoted(src + "/") + " " + Quoted(m + "/rsync")},
  };
  for (const auto& c : copies) {
    SCOPED_TRACE(c.target);
    const std::string target = m + "/" + c.target;
    EXPECT_EQ(Shell(c.command, out), 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(ReadFile(target + "/a.txt").value_or("<missing>"), "alpha");
    EXPECT_EQ(ReadFile(target + "/sub/b.txt").value_or("<missing>"), "beta");
    EXPECT_EQ(Stat(target + "/a.txt").st_mtime, k2021);
    EXPECT_EQ(Stat(target + "/sub").st_mtime, k2022);
  }

  // An executable file: copied, and its mode reported as not kept.
  const std::string tool = src + "/tool.sh";
  LocalFile(tool, "#!/bin/sh\n", 0755, k2021);
  EXPECT_NE(Shell("cp -p " + Quoted(tool) + " " + Quoted(m + "/tool-cp.sh"), out), 0);
  EXPECT_NE(out.find("preserving permissions"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(m + "/tool-cp.sh").value_or("<missing>"), "#!/bin/sh\n");
  EXPECT_EQ(Mode(m + "/tool-cp.sh"), 0644u);
  // rsync -a gives the copy it writes the owner's execute bit at once: it reports that
  // file as not transferred and leaves nothing of it behind. Without modes it copies the
  // content and reports the mode; with the execute bits taken off, it copies in silence.
  EXPECT_EQ(Shell("rsync -a " + Quoted(tool) + " " + Quoted(m + "/tool-rsync.sh"), out), 23) << out;
  EXPECT_NE(out.find("Operation not permitted"), std::string::npos) << out;
  EXPECT_EQ(ListNames(m), (std::vector<std::string>{"app", "cp", "rsync", "tool-cp.sh"}));
  EXPECT_EQ(Shell("rsync -a --no-perms " + Quoted(tool) + " " + Quoted(m + "/tool-rsync.sh"), out), 23) << out;
  EXPECT_NE(out.find("failed to set permissions"), std::string::npos) << out;
  EXPECT_EQ(Shell("rsync -a --chmod=F-x " + Quoted(tool) + " " + Quoted(m + "/tool-plain.sh"), out), 0) << out;
  EXPECT_EQ(out, "");
  for (const char* name : {"tool-rsync.sh", "tool-plain.sh"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(m + "/" + name).value_or("<missing>"), "#!/bin/sh\n");
    EXPECT_EQ(Mode(m + "/" + name), 0644u);
    EXPECT_EQ(Stat(m + "/" + name).st_mtime, k2021);
  }
}

// A time set on a file stays what was set (in whole seconds) through a listing and a
// restart, until the upload that the close queued carries it to the server as the file's
// time; from then on the server's listing brings it.
TEST_F(DriveKeptChangesTest, ATimeSetOnAFileStaysUntilItsUploadCarriesIt) {
  if (HasFatalFailure()) return;
  const int64_t id = svc->files().create_file(alice.id, 0, "t1.txt", "server content", "2024-05-01 10:00:00");
  auto* s = &MountRecording("S:");
  const std::string file = s->MountFolder() + "/t1.txt";
  std::string out;
  ASSERT_EQ(Shell("touch -d @1609459200.7 " + Quoted(file), out), 0) << out;
  EXPECT_EQ(Stat(file).st_mtim.tv_sec, k2021);
  EXPECT_EQ(Stat(file).st_mtim.tv_nsec, 0) << "the service keeps whole seconds";
  // The close hands the file over for the upload that carries the time.
  ASSERT_TRUE(Eventually([&] { return !s->Uploads().empty(); }));
  EXPECT_EQ(s->Uploads().front().Id, std::to_string(id));

  Relist(*s);
  EXPECT_EQ(Stat(file).st_mtime, k2021) << "a listing before the upload keeps the time set";

  // A file written here is shown in whole seconds from the start, as after a restart.
  ASSERT_TRUE(WriteFile(s->MountFolder() + "/new.txt", "n"));
  EXPECT_EQ(Stat(s->MountFolder() + "/new.txt").st_mtim.tv_nsec, 0);

  s = &Restart();
  // new.txt is not on the server yet: its changed copy keeps it in sight.
  EXPECT_EQ(ListNames(s->MountFolder()), (std::vector<std::string>{"new.txt", "t1.txt"}));
  EXPECT_EQ(Stat(file).st_mtim.tv_sec, k2021) << "a restart keeps the time set";
  EXPECT_EQ(Stat(file).st_mtim.tv_nsec, 0);
  EXPECT_EQ(ReadFile(file).value_or("<missing>"), "server content");

  // The upload, as the upload program makes it from the copy.
  const std::string copy = cacheFolder + "/t1.txt";
  ASSERT_TRUE(IsCacheFileChanged(copy));
  TTarvik client;
  TItemInfo uploaded;
  std::string resume;
  ASSERT_TRUE(client.UploadFile("0", std::to_string(id), "t1.txt", "", "", copy, "", "", laNone, uploaded, resume))
      << client.LastStatus();
  EXPECT_EQ(svc->files().item(id)->local_time, "2021-01-01 00:00:00");
  // The report clears the mark; the server's own listing now shows the time.
  ClearCacheFileChanged(copy);
  Relist(*s);
  EXPECT_EQ(Stat(file).st_mtime, k2021);
  EXPECT_EQ(ReadFile(file).value_or("<missing>"), "server content");
}

// Times the service does not take (a folder's, a file's access time) stay on the drive
// until the server brings a newer time of the item: rsync finds nothing to do a second
// time, and no upload is made for them.
TEST_F(DriveKeptChangesTest, TimesTheServiceCannotTakeStayUntilTheServerHasANewerOne) {
  if (HasFatalFailure()) return;
  const int64_t folder = svc->files().create_folder(alice.id, 0, "d", "2024-05-01 10:00:00");
  const int64_t file = svc->files().create_file(alice.id, 0, "a.txt", "a", "2024-05-01 10:00:00");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  std::string out;
  ASSERT_EQ(Shell("touch -d @1609459200 " + Quoted(m + "/d"), out), 0) << out;
  ASSERT_EQ(Shell("touch -a -d @1640995200 " + Quoted(m + "/a.txt"), out), 0) << out;
  EXPECT_EQ(Stat(m + "/d").st_mtime, k2021);
  EXPECT_EQ(Stat(m + "/a.txt").st_atime, k2022);
  Relist(s);
  EXPECT_EQ(Stat(m + "/d").st_mtime, k2021) << "the server's time of the folder did not change";
  EXPECT_EQ(Stat(m + "/a.txt").st_atime, k2022);
  EXPECT_EQ(Stat(m + "/a.txt").st_mtime, 1714557600);

  const std::string src = LocalDir("tree");
  ASSERT_EQ(::mkdir((src + "/inner").c_str(), 0755), 0);
  LocalFile(src + "/inner/x.txt", "x", 0644, k2021);
  SetTimes(src + "/inner", k2022);
  SetTimes(src, k2022);
  ASSERT_EQ(Shell("rsync -a " + Quoted(src + "/") + " " + Quoted(m + "/d/tree"), out), 0) << out;
  Relist(s);
  Relist(s, Node(s, "\\d"));
  Relist(s, Node(s, "\\d\\tree"));
  EXPECT_EQ(Shell("rsync -ai " + Quoted(src + "/") + " " + Quoted(m + "/d/tree"), out), 0) << out;
  EXPECT_EQ(out, "") << "a second run changes nothing";

  for (const auto& upload : s.Uploads()) EXPECT_EQ(upload.LocalName.find("a.txt"), std::string::npos);

  // Both changed on the server: their newer times win.
  for (const int64_t id : {folder, file}) {
    auto item = *svc->files().item(id);
    item.modified = item.last_accessed = "2025-06-01 12:00:00";
    ASSERT_TRUE(svc->files().update(item));
  }
  Relist(s);
  EXPECT_EQ(Stat(m + "/d").st_mtime, 1748779200);
  EXPECT_EQ(Stat(m + "/a.txt").st_atime, 1748779200);
}

// A clone checks its scripts out (git creates them with mode 755, which the drive does not
// refuse), finds that the drive keeps no modes and keeps them in its index instead: they
// stay 100755 and nothing shows changed.
TEST_F(DriveKeptChangesTest, GitKeepsTheModesOfItsIndexOnTheDrive) {
  if (HasFatalFailure()) return;
  const std::string origin = LocalDir("origin");
  const std::string git = "git -c user.name=a -c user.email=a@example.org -c init.defaultBranch=main ";
  std::string out;
  ASSERT_EQ(Shell("cd " + Quoted(origin) + " && " + git + "init -q && printf '#!/bin/sh\\n' > run.sh && chmod +x run.sh && " +
                      git + "add run.sh && " + git + "commit -qm one",
                  out),
            0)
      << out;
  auto& s = MountRecording("S:");
  const std::string clone = s.MountFolder() + "/clone";
  ASSERT_EQ(Shell(git + "clone -q " + Quoted(origin) + " " + Quoted(clone), out), 0) << out;
  EXPECT_EQ(Shell("cd " + Quoted(clone) + " && git config core.filemode", out), 0);
  EXPECT_EQ(out, "false\n");
  EXPECT_EQ(Mode(clone + "/run.sh"), 0644u);
  EXPECT_EQ(Shell("cd " + Quoted(clone) + " && git status --porcelain", out), 0);
  EXPECT_EQ(out, "");
  // A script added on the drive keeps the mode given to the index.
  ASSERT_TRUE(WriteFile(clone + "/two.sh", "#!/bin/sh\n"));
  ASSERT_EQ(Shell("cd " + Quoted(clone) + " && git add two.sh && git update-index --chmod=+x two.sh && " + git +
                      "commit -qm two && git ls-files -s",
                  out),
            0)
      << out;
  EXPECT_NE(out.find("100755 "), std::string::npos) << out;
  EXPECT_EQ(out.find("100644 "), std::string::npos) << out;
}

// Requests the drive cannot keep fail with their error and change nothing, on the drive or
// on the server.
TEST_F(DriveKeptChangesTest, RequestsTheDriveCannotKeepFailWithTheirErrorAndChangeNothing) {
  if (HasFatalFailure()) return;
  svc->files().create_file(alice.id, 0, "f.txt", "f", "2024-05-01 10:00:00");
  svc->files().create_file(alice.id, 0, "ro.bin", "r", "2024-05-01 10:00:00");
  svc->files().create_folder(alice.id, 0, "d", "2024-05-01 10:00:00");
  // The service answers "no write access" for ro.bin.
  auto spec = *svc->functions().find("getFolderContents");
  spec.handler = [inner = spec.handler](testservice::FunctionCall& call, testservice::Reply& reply) {
    inner(call, reply);
    if (!reply.is_xml()) return;
    for (auto it : reply.root().child("filelist").children())
      if (std::string(it.child_value("fi_name")) == "ro.bin") it.child("fi_access").text().set("1");
  };
  svc->functions().add(spec);
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  const std::string f = m + "/f.txt";
  const timespec old[2] = {{k2021, 0}, {k2021, 0}};
  struct Case {
    const char* what;
    std::function<int()> call;
    int error;
  };
  const Case cases[] = {
      {"chown to another user", [&] { return ::chown(f.c_str(), ::getuid() + 1000, static_cast<gid_t>(-1)); }, EPERM},
      {"chgrp to another group", [&] { return ::chown(f.c_str(), static_cast<uid_t>(-1), ::getgid() + 1000); }, EPERM},
      {"chmod +x", [&] { return ::chmod(f.c_str(), 0755); }, EPERM},
      {"chmod 775 of a folder", [&] { return ::chmod((m + "/d").c_str(), 0775); }, EPERM},
      {"symlink", [&] { return ::symlink("f.txt", (m + "/link").c_str()); }, EPERM},
      {"hard link", [&] { return ::link(f.c_str(), (m + "/hard").c_str()); }, EPERM},
      {"mkfifo", [&] { return ::mkfifo((m + "/fifo").c_str(), 0644); }, EPERM},
      {"time of a file the user may not change", [&] { return ::utimensat(AT_FDCWD, (m + "/ro.bin").c_str(), old, 0); },
       EACCES},
  };
  auto state = [&] {
    std::vector<std::string> out = ListNames(m);
    for (const char* name : {"f.txt", "ro.bin", "d"}) {
      const struct stat st = Stat(m + "/" + name);
      out.push_back(std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_gid) +
                    " " + std::to_string(st.st_mtime));
    }
    for (const auto& server : svc->files().all())
      out.push_back(server.name + " " + server.modified + " " + server.local_time);
    return out;
  };
  const auto before = state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
    EXPECT_EQ(state(), before);
  }
  EXPECT_TRUE(s.Uploads().empty());
  EXPECT_EQ(Requests("doInitUpload"), 0u);
}

// A folder the user may only read takes no new file or folder: the drive refuses it at
// once (EACCES) instead of keeping a copy that no upload could ever place, and leaves the
// server, the cache and the folder's listing as they were. A writable folder beside it
// takes the same requests.
TEST_F(DriveKeptChangesTest, NothingIsMadeInAFolderTheUserMayOnlyRead) {
  if (HasFatalFailure()) return;
  const int64_t ro = svc->files().create_folder(alice.id, 0, "ro", "2024-05-01 10:00:00");
  svc->files().create_file(alice.id, ro, "inside.txt", "i", "2024-05-01 10:00:00");
  svc->files().create_folder(alice.id, 0, "rw", "2024-05-01 10:00:00");
  // The service answers "no write access" for the folder ro.
  auto spec = *svc->functions().find("getFolderContents");
  spec.handler = [inner = spec.handler](testservice::FunctionCall& call, testservice::Reply& reply) {
    inner(call, reply);
    if (!reply.is_xml()) return;
    for (auto it : reply.root().child("filelist").children())
      if (std::string(it.child_value("fi_name")) == "ro") it.child("fi_access").text().set("1");
  };
  svc->functions().add(spec);
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m + "/ro"), std::vector<std::string>{"inside.txt"});
  const auto cacheBefore = CacheFiles();
  struct Case {
    const char* what;
    std::function<int(const std::string& folder)> call;
  };
  const Case cases[] = {
      {"create", [](const std::string& folder) {
         const int fd = ::open((folder + "/new.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
         if (fd >= 0) ::close(fd);
         return fd < 0 ? -1 : 0;
       }},
      {"mkdir", [](const std::string& folder) { return ::mkdir((folder + "/sub").c_str(), 0755); }},
      {"mknod", [](const std::string& folder) { return ::mknod((folder + "/node.txt").c_str(), S_IFREG | 0644, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(m + "/ro"), -1);
    EXPECT_EQ(errno, EACCES) << std::strerror(errno);
  }
  EXPECT_EQ(ListNames(m + "/ro"), std::vector<std::string>{"inside.txt"});
  EXPECT_EQ(CacheFiles(), cacheBefore);
  EXPECT_TRUE(s.Uploads().empty());
  EXPECT_EQ(Requests("doInitUpload"), 0u);
  EXPECT_EQ(Requests("doCreateNewFolder"), 0u);
  EXPECT_EQ(svc->files().listing(alice.id, ro)->items.size(), 1u);
  // The writable folder beside it takes each of them.
  for (const auto& c : cases) EXPECT_EQ(c.call(m + "/rw"), 0) << c.what << ": " << std::strerror(errno);
}

// The drive's own attributes answer by name (the suite's programs ask for them) but are
// never listed, so a copy off the drive does not carry them.
TEST_F(DriveKeptChangesTest, TheDrivesOwnAttributesAreReadByNameButNeverListedOrCopied) {
  if (HasFatalFailure()) return;
  const int64_t docs = svc->files().create_folder(alice.id, 0, "docs");
  const int64_t a = svc->files().create_file(alice.id, docs, "a.txt", "alpha");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  EXPECT_EQ(Xattr(m + "/docs/a.txt", "user.velmo.fileindex"), std::to_string(a));
  const std::string attributes = Xattr(m + "/docs/a.txt", "user.velmo.attributes");
  EXPECT_FALSE(attributes.empty());
  EXPECT_EQ(attributes.find_first_not_of("0123456789"), std::string::npos) << attributes;
  for (const std::string& path : {m, m + "/docs", m + "/docs/a.txt"}) {
    SCOPED_TRACE(path);
    char names[512];
    EXPECT_EQ(::llistxattr(path.c_str(), names, sizeof names), 0);
  }

  const std::string local = LocalDir("off-drive");
  // The local disk must be able to take user attributes, or the copy could show nothing.
  ASSERT_EQ(::setxattr(local.c_str(), "user.probe", "1", 1, 0), 0) << std::strerror(errno);
  ASSERT_EQ(::removexattr(local.c_str(), "user.probe"), 0);
  std::string out;
  ASSERT_EQ(Shell("cp -a " + Quoted(m + "/docs") + " " + Quoted(local + "/docs"), out), 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(LocalContent(local + "/docs/a.txt"), "alpha");
  for (const std::string& path : {local + "/docs", local + "/docs/a.txt"}) {
    SCOPED_TRACE(path);
    char names[512];
    EXPECT_EQ(::llistxattr(path.c_str(), names, sizeof names), 0);
  }
}

}  // namespace
