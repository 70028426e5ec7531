// Programs' own ways of saving, run for real on a drive of the real Velmo.Drive and
// Velmo.Drive.Uploader against the test service: mv onto a file or an empty folder in
// another folder, sed -i, rsync, a temporary file and os.replace, git's "NAME.lock"
// renamed over NAME in a tight loop, git itself, and a rename to a temporary name. Each
// ends with the server holding what the drive shows, with the items' ids and versions
// as a user of the service expects them, at rest and again after a restart.
#include "client/qxutils.h"
#include "client/tests/tarvik_test_support.h"
#include "client/velmoapps_common.h"
#include "drive/tests/drive_program_fixture.h"
#include "drive/tests/mount_test_support.h"
#include "platform/processes.h"
#include "platform/tests/process_test_support.h"
#include "testservice/test_service.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>

namespace fs = std::filesystem;
using process_test::eventually;

namespace {

using drive_test::MountInfoOf;

constexpr int patience_ms = 60000;
constexpr std::chrono::seconds long_patience{120};

using Tree = std::map<std::string, std::string>;  // path below a folder ("/" after folders) -> bytes

// One way of saving: the server items it starts from, what the program does in its
// folder on the drive, and what the server's items must be afterwards.
struct Row {
  std::string folder;
  // Makes the row's server items below its folder; Ids names those the checks follow.
  std::function<void(std::int64_t Folder)> seed;
  std::string script;  // /bin/sh, run in the row's folder on the drive
  // path -> the seeded item that must be there (keeps its id), with at least one version
  // when the save gave it new content.
  std::map<std::string, std::pair<std::string, bool>> keeps;
  std::vector<std::string> replaced;   // seeded items that went where deleted items go
  std::set<std::string> localOnly;     // new files under excluded names: on the drive only
};

class SaveStylesProcess : public drive_test::DriveProgramTest {
 protected:
  void SetUp() override {
    DriveProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Replaced items go to the recycle bin, where a test can see them.
    auto user = svc->users().find_login("alice");
    ASSERT_TRUE(user);
    user->options.emplace_back("workwithtrash", "y");
    svc->users().update(*user);
    local = process_test::test_root() + "/local";
    fs::create_directories(local);
    Install(VELMO_UPLOADER, "Velmo.Drive.Uploader");
  }

  void StartDrive() { DriveProgramTest::StartDrive(long_patience); }
  void StopDrive() { DriveProgramTest::StopDrive(false); }

  // The service's live items below Folder, files with their bytes, folders with "/".
  void ServerTree(std::int64_t Folder, const std::string& Prefix, Tree& Out) {
    for (const auto& item : svc->files().children(alice, Folder).value_or(std::vector<testservice::Item>{})) {
      if (item.folder) {
        Out[Prefix + item.name + "/"] = "";
        ServerTree(item.id, Prefix + item.name + "/", Out);
      } else {
        Out[Prefix + item.name] = process_test::read_file(svc->files().content_path(item.id));
      }
    }
  }

  // The same through the mount.
  static void DriveTree(const std::string& Folder, const std::string& Prefix, Tree& Out) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(Folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->is_directory(ec)) {
        Out[Prefix + name + "/"] = "";
        DriveTree(it->path().string(), Prefix + name + "/", Out);
      } else {
        Out[Prefix + name] = process_test::read_file(it->path().string());
      }
    }
  }

  // The server item at a path below the row's folder.
  std::optional<testservice::Item> ServerItemAt(std::int64_t Folder, const std::string& Path) {
    std::int64_t at = Folder;
    std::optional<testservice::Item> found;
    std::stringstream parts(Path);
    for (std::string name; std::getline(parts, name, '/');) {
      found.reset();
      for (const auto& item : svc->files().children(alice, at).value_or(std::vector<testservice::Item>{}))
        if (item.name == name) found = item;
      if (!found) return std::nullopt;
      at = found->id;
    }
    return found;
  }

  std::size_t Versions(std::int64_t Id) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(svc->options().data_dir / "versions" / std::to_string(Id), ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }

  // Copies below the row's folder in the cache that still carry the "changed" mark.
  std::set<std::string> MarkedCopies(const std::string& Row) {
    std::set<std::string> marked;
    std::error_code ec;
    const fs::path top = cache + "/Projects/" + Row;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      char value[8];
      if (it->is_regular_file(ec) && ::getxattr(it->path().c_str(), "user.velmo.changed", value, sizeof value) >= 0)
        marked.insert(it->path().lexically_relative(top).string());
    }
    return marked;
  }

  // Whether the server holds what the drive shows (new files under excluded names aside),
  // and no copy keeps its mark but theirs.
  bool AtRest(const Row& R, std::string& Why) {
    Tree server, shown;
    ServerTree(rowIds[R.folder], "", server);
    DriveTree(mount + "/" + R.folder, "", shown);
    for (const auto& name : R.localOnly) shown.erase(name);
    std::set<std::string> marked = MarkedCopies(R.folder);
    for (const auto& name : R.localOnly) marked.erase(name);
    std::ostringstream why;
    if (server != shown) {
      why << "server and drive differ:";
      for (const auto& [k, v] : server)
        if (!shown.count(k) || shown[k] != v) why << " server " << k << "=" << v.substr(0, 40);
      for (const auto& [k, v] : shown)
        if (!server.count(k)) why << " drive " << k;
    }
    if (!marked.empty()) why << " marked:" << *marked.begin() << " (" << marked.size() << ")";
    Why = why.str();
    return Why.empty();
  }

  void CheckRow(const Row& R) {
    SCOPED_TRACE(R.folder);
    std::string why;
    EXPECT_TRUE(eventually([&] { return AtRest(R, why); }, long_patience)) << why;
    for (const auto& [path, expected] : R.keeps) {
      SCOPED_TRACE(path);
      const auto item = ServerItemAt(rowIds[R.folder], path);
      ASSERT_TRUE(item) << "not on the server";
      EXPECT_EQ(item->id, seeded[expected.first]) << "another item than " << expected.first;
      if (expected.second) {
        EXPECT_GE(Versions(item->id), 1u) << "no version of the former content";
      }
    }
    for (const auto& key : R.replaced) {
      const auto item = svc->files().item(seeded[key]);
      EXPECT_TRUE(item && item->trashed) << key << " is not where deleted items go";
    }
    for (const auto& name : R.localOnly) {
      EXPECT_TRUE(fs::exists(mount + "/" + R.folder + "/" + name)) << name;
      EXPECT_FALSE(ServerItemAt(rowIds[R.folder], name)) << name << " reached the server";
    }
  }

  std::size_t Uploads() { return svc->log().entries_for("doInitUpload").size(); }

  int Sh(const std::string& Folder, const std::string& Script) {
    QProcess sh;
    sh.setProcessChannelMode(QProcess::ForwardedChannels);
    sh.setWorkingDirectory(QString::fromStdString(Folder));
    sh.start("/bin/sh", {"-c", QString::fromStdString(Script)});
    if (!sh.waitForFinished(300000)) return -1;
    return sh.exitStatus() == QProcess::NormalExit ? sh.exitCode() : -1;
  }

  std::int64_t File(std::int64_t Folder, const std::string& Key, const std::string& Name, const std::string& Content) {
    return seeded[Key] = svc->files().create_file(alice, Folder, Name, Content);
  }

  std::string local;  // files outside the drive that a row's programs copy in
  std::map<std::string, std::int64_t> seeded;  // key -> id
  std::map<std::string, std::int64_t> rowIds;  // row folder -> id
};

TEST_F(SaveStylesProcess, EachProgramsWayOfSavingKeepsTheServerAsTheDriveShowsIt) {
  const std::string py = "/usr/bin/python3";
  std::vector<Row> rows;
  rows.push_back({"mv-files",
                  [&](std::int64_t f) {
                    const auto d1 = svc->files().create_folder(alice, f, "dir1");
                    const auto d2 = svc->files().create_folder(alice, f, "dir2");
                    const auto d3 = svc->files().create_folder(alice, f, "dir3");
                    File(d1, "a", "a.txt", "a from dir1\n");
                    File(d2, "old a", "a.txt", "a that was in dir2\n");
                    File(d1, "p", "p.txt", "p from dir1\n");
                    File(d2, "old q", "q.txt", "q that was in dir2\n");
                    File(d3, "y", "y.txt", "y from dir3\n");
                    File(d2, "old y", "y.txt", "y that was in dir2\n");
                  },
                  "mv dir1/a.txt dir2/a.txt && mv -f dir1/p.txt dir2/q.txt && mv dir3/y.txt dir2/",
                  {{"dir2/a.txt", {"a", false}}, {"dir2/q.txt", {"p", false}}, {"dir2/y.txt", {"y", false}}},
                  {"old a", "old q", "old y"},
                  {}});
  rows.push_back({"mv-folder",
                  [&](std::int64_t f) {
                    seeded["emptyA"] = svc->files().create_folder(alice, f, "emptyA");
                    seeded["emptyB"] = svc->files().create_folder(alice, f, "emptyB");
                  },
                  "mv -T emptyA emptyB",
                  {{"emptyB", {"emptyA", false}}},
                  {"emptyB"},
                  {}});
  rows.push_back({"sed",
                  [&](std::int64_t f) { File(f, "sed", "sed.txt", "alpha\nbeta\n"); },
                  "sed -i s/alpha/gamma/ sed.txt",
                  {{"sed.txt", {"sed", true}}},
                  {},
                  {}});
  rows.push_back({"rsync",
                  [&](std::int64_t f) { File(f, "rsync", "r.txt", "before rsync\n"); },
                  "printf 'sent by rsync\\n' > '" + local + "/r.txt' && rsync '" + local + "/r.txt' r.txt",
                  {{"r.txt", {"rsync", true}}},
                  {},
                  {}});
  rows.push_back({"python",
                  [&](std::int64_t f) { File(f, "python", "p.txt", "before python\n"); },
                  py + " -c \"import os, tempfile\n"
                       "f = tempfile.NamedTemporaryFile('w', dir='.', delete=False)\n"
                       "f.write('written by python\\n'); f.close()\n"
                       "os.replace(f.name, 'p.txt')\"",
                  {{"p.txt", {"python", true}}},
                  {},
                  {}});
  Row locks{"lock-files", nullptr, "", {}, {}, {}};
  locks.seed = [&](std::int64_t f) {
    for (int i = 0; i < 100; ++i) {
      char name[8];
      std::snprintf(name, sizeof name, "r%03d", i);
      File(f, name, name, std::string("old ") + name + "\n");
    }
  };
  // As git writes a ref: NAME.lock written and at once renamed over NAME, in one process.
  locks.script = py + " -c \"import os\n"
                      "for i in range(100):\n"
                      "    n = 'r%03d' % i\n"
                      "    with open(n + '.lock', 'w') as f: f.write('new %s\\n' % n)\n"
                      "    os.rename(n + '.lock', n)\"";
  for (int i = 0; i < 100; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "r%03d", i);
    locks.keeps[name] = {name, true};
  }
  rows.push_back(locks);
  rows.push_back({"git",
                  [](std::int64_t) {},
                  "git init -q -b main . && git config user.email a@example.org && git config user.name A && "
                  "printf 'one\\n' > one.txt && git add one.txt && git commit -q -m one && "
                  "git checkout -q -b other && printf 'two\\n' > two.txt && git add two.txt && "
                  "git commit -q -m two && git checkout -q main",
                  {},
                  {},
                  {}});
  rows.push_back({"tmp-name",
                  [&](std::int64_t f) { File(f, "notes", "notes.txt", "notes\n"); },
                  "mv notes.txt notes.tmp && printf 'more\\n' >> notes.tmp && printf 'local only\\n' > new.tmp",
                  {{"notes.tmp", {"notes", true}}},
                  {},
                  {"new.tmp"}});

  for (auto& r : rows) {
    rowIds[r.folder] = svc->files().create_folder(alice, projects, r.folder);
    r.seed(rowIds[r.folder]);
  }
  StartDrive();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.folder);
    const std::string at = mount + "/" + r.folder;
    Tree before;
    DriveTree(at, "", before);  // lists the row's folders first, as a user's shell would
    EXPECT_EQ(Sh(at, r.script), 0) << r.script;
  }
  for (const auto& r : rows) CheckRow(r);
  // Nothing is ever named with a drive path.
  for (const auto& item : svc->files().all()) EXPECT_EQ(item.name.find(':'), std::string::npos) << item.name;

  // A colleague's change on the server afterwards is what the drive shows after a
  // restart: no copy kept a mark that would send the old content again.
  const std::int64_t changed = seeded["r007"];
  const std::string source = local + "/colleague.txt";
  std::ofstream(source) << "the colleague's r007\n";
  ASSERT_TRUE(svc->files().replace_content_from(changed, source, {}));
  StopDrive();
  const std::size_t uploads = Uploads();
  StartDrive();
  EXPECT_TRUE(eventually([&] {
    return process_test::read_file(mount + "/lock-files/r007") == "the colleague's r007\n";
  }, long_patience));
  for (const auto& r : rows) CheckRow(r);
  eventually([] { return false; }, std::chrono::seconds(3));
  EXPECT_EQ(Uploads(), uploads) << "the restart uploaded again";
  EXPECT_EQ(process_test::read_file(svc->files().content_path(changed)), "the colleague's r007\n");
}

// Server names with a backslash are shown with its look-alike U+FF3C. Saves through the
// shown name (an append, vim's safe-save that moves the file aside and writes a new one,
// an overwrite) go to the item under its own name: it keeps its id and gains a version,
// and no item with the shown name appears on the server.
TEST_F(SaveStylesProcess, SavesOfAFileShownUnderALookAlikeNameGoToItsItem) {
  const std::string shown = "\xEF\xBC\xBC";  // U+FF3C
  struct Save {
    std::string key, left, right, before, script, after;  // the server name is left + "\\" + right
  };
  const std::vector<Save> saves = {
      {"p", "p", "q.txt", "p\n", "printf 'appended\\n' >> 'p" + shown + "q.txt'", "p\nappended\n"},
      {"v", "v", "w.txt", "v\n",
       "vim -u NONE -N -i NONE -n -es -c 'call append(line(\"$\"), \"by vim\")' -c wq 'v" + shown + "w.txt'",
       "v\nby vim\n"},
      {"o", "o", "x.txt", "o\n", "printf 'overwritten\\n' > 'o" + shown + "x.txt'", "overwritten\n"},
  };
  const std::int64_t row = rowIds["look-alike"] = svc->files().create_folder(alice, projects, "look-alike");
  for (const auto& s : saves) File(row, s.key, s.left + "\\" + s.right, s.before);
  StartDrive();
  const std::string at = mount + "/look-alike";
  Tree listed;
  DriveTree(at, "", listed);
  ASSERT_EQ(listed.size(), saves.size());
  for (const auto& s : saves) EXPECT_EQ(Sh(at, s.script), 0) << s.script;

  for (const auto& s : saves) {
    SCOPED_TRACE(s.key);
    const std::int64_t id = seeded[s.key];
    EXPECT_TRUE(eventually([&] {
      const auto item = svc->files().item(id);
      return item && !item->trashed && process_test::read_file(svc->files().content_path(id)) == s.after;
    }, long_patience)) << "the item did not get the save";
    const auto item = svc->files().item(id);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->name.find(shown), std::string::npos) << item->name;
    EXPECT_NE(item->name.find('\\'), std::string::npos) << item->name;
    EXPECT_GE(Versions(id), 1u) << "no version of the former content";
  }
  // Let any upload that would make a second item land, then look for one.
  eventually([] { return false; }, std::chrono::seconds(3));
  const auto children = svc->files().children(alice, row).value_or(std::vector<testservice::Item>{});
  EXPECT_EQ(children.size(), saves.size());
  for (const auto& item : children) EXPECT_EQ(item.name.find(shown), std::string::npos) << "a new item " << item.name;
  Tree after;
  DriveTree(at, "", after);
  for (const auto& s : saves) {
    EXPECT_EQ(after[s.left + shown + s.right], s.after) << s.left + shown + s.right;
  }
  EXPECT_EQ(after.size(), saves.size());
}

}  // namespace
