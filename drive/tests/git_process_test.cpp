// git at work on the drive between the real programs, on a slow uplink: a clone, a
// checkout, a rebase and a merge, with the first uploads of the files each step wrote
// completing before the next step. git's index pairs each file with its inode number, so
// a number that changed when an upload gave the file its id would make git take the file
// for changed and refuse to overwrite it.
#include "drive/tests/drive_program_fixture.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/xattr.h>
#include <vector>

namespace fs = std::filesystem;
using process_test::eventually;

namespace {

constexpr std::chrono::seconds kUploadPatience{180};

struct TGitResult {
  int Code = -1;
  std::string Output;
};

// git with Arguments in Folder, with no configuration but its own: a fixed author.
TGitResult Git(const std::string& Folder, const QStringList& Arguments) {
  QProcess git;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("GIT_CONFIG_NOSYSTEM", "1");
  env.insert("GIT_CONFIG_GLOBAL", "/dev/null");
  env.insert("GIT_AUTHOR_NAME", "Anna");
  env.insert("GIT_AUTHOR_EMAIL", "anna@example.com");
  env.insert("GIT_COMMITTER_NAME", "Anna");
  env.insert("GIT_COMMITTER_EMAIL", "anna@example.com");
  env.insert("GIT_TERMINAL_PROMPT", "0");
  git.setProcessEnvironment(env);
  git.setWorkingDirectory(QString::fromStdString(Folder));
  git.setProcessChannelMode(QProcess::MergedChannels);
  git.start("git", Arguments);
  TGitResult result;
  if (!git.waitForStarted(30000) || !git.waitForFinished(300000)) return result;
  result.Output = git.readAll().toStdString();
  result.Code = git.exitStatus() == QProcess::NormalExit ? git.exitCode() : -1;
  return result;
}

void WriteText(const std::string& Path, const std::string& Text) {
  fs::create_directories(fs::path(Path).parent_path());
  std::ofstream(Path, std::ios::binary | std::ios::trunc) << Text;
}

// Lines enough that a change of one is a small part of the file.
std::string Lines(const std::string& Tag, int Count) {
  std::string text;
  for (int i = 0; i < Count; ++i) text += Tag + " line " + std::to_string(i) + "\n";
  return text;
}

std::string FileIndex(const std::string& Path) {
  char value[64];
  const ssize_t n = ::getxattr(Path.c_str(), "user.velmo.fileindex", value, sizeof value);
  return n < 0 ? std::string() : std::string(value, static_cast<std::size_t>(n));
}

class GitProcess : public drive_test::DriveProgramTest {
 protected:
  // The source repository on the local disk: main with two commits, feature branched
  // from the first with one commit of its own.
  std::string MakeSource() {
    const std::string source = process_test::test_root() + "/source";
    fs::create_directories(source);
    EXPECT_EQ(Git(source, {"init", "-q", "-b", "main"}).Code, 0);
    WriteText(source + "/a.txt", Lines("a", 40));
    WriteText(source + "/b.txt", Lines("b", 40));
    WriteText(source + "/c.txt", Lines("c", 40));
    WriteText(source + "/src/lib.c", Lines("// lib", 60));
    EXPECT_EQ(Git(source, {"add", "-A"}).Code, 0);
    EXPECT_EQ(Git(source, {"commit", "-q", "-m", "first"}).Code, 0);
    EXPECT_EQ(Git(source, {"checkout", "-q", "-b", "feature"}).Code, 0);
    WriteText(source + "/b.txt", Lines("b", 40) + "feature's b\n");
    WriteText(source + "/src/lib.c", Lines("// lib", 60) + "int feature(void);\n");
    WriteText(source + "/feature.txt", Lines("feature", 20));
    EXPECT_EQ(Git(source, {"add", "-A"}).Code, 0);
    EXPECT_EQ(Git(source, {"commit", "-q", "-m", "feature"}).Code, 0);
    EXPECT_EQ(Git(source, {"checkout", "-q", "main"}).Code, 0);
    WriteText(source + "/a.txt", "main's a\n" + Lines("a", 40));
    WriteText(source + "/d.txt", Lines("d", 30));
    EXPECT_EQ(Git(source, {"add", "-A"}).Code, 0);
    EXPECT_EQ(Git(source, {"commit", "-q", "-m", "second"}).Code, 0);
    return source;
  }

  // Waits until each of Names (below the clone) went up as a whole and the drive took
  // the upload's report: the file shows its remote id.
  bool Uploaded(const std::vector<std::string>& Names) {
    return eventually([&] {
      for (const auto& name : Names) {
        const std::string index = FileIndex(mount + "/repo/" + name);
        if (index.empty() || index == "0") return false;
      }
      return true;
    }, kUploadPatience);
  }

  // The content the service holds at Path below the drive's folder ("" when none).
  std::string ServiceContent(const std::string& Path) {
    std::int64_t folder = projects;
    const auto parts = fs::path(Path);
    for (auto part = parts.begin(); part != parts.end(); ++part) {
      const auto items = svc->files().children(alice, folder);
      if (!items) return {};
      const bool last = std::next(part) == parts.end();
      std::int64_t found = 0;
      for (const auto& item : *items)
        if (item.name == part->string() && item.folder != last) found = item.id;
      if (!found) return {};
      if (last) return process_test::read_file(svc->files().content_path(found));
      folder = found;
    }
    return {};
  }
};

}  // namespace

TEST_F(GitProcess, CloneCheckoutRebaseAndMergeSucceedWhileFirstUploadsComplete) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  const std::string source = MakeSource();
  ASSERT_FALSE(HasFailure());
  Install(VELMO_UPLOADER, "Velmo.Drive.Uploader");
  StartDrive();
  testservice::NetworkConditions slow;
  slow.rate_up = 64 * 1024;
  svc->set_conditions(slow);

  const auto step = [&](const QStringList& Arguments) {
    const auto result = Git(mount + "/repo", Arguments);
    EXPECT_EQ(result.Code, 0) << "git " << Arguments.join(' ').toStdString() << "\n" << result.Output;
    return result.Code == 0;
  };

  auto clone = Git(mount, {"clone", "-q", "file://" + QString::fromStdString(source), "repo"});
  ASSERT_EQ(clone.Code, 0) << clone.Output;
  ASSERT_TRUE(Uploaded({"a.txt", "b.txt", "c.txt", "d.txt", "src/lib.c"}));

  ASSERT_TRUE(step({"checkout", "-q", "feature"}));
  ASSERT_TRUE(Uploaded({"b.txt", "src/lib.c", "feature.txt"}));

  ASSERT_TRUE(step({"rebase", "-q", "main"}));
  ASSERT_TRUE(Uploaded({"a.txt", "b.txt", "d.txt", "src/lib.c", "feature.txt"}));

  ASSERT_TRUE(step({"checkout", "-q", "main"}));
  ASSERT_TRUE(Uploaded({"b.txt", "src/lib.c"}));

  ASSERT_TRUE(step({"merge", "-q", "--no-edit", "feature"}));
  const auto status = Git(mount + "/repo", {"status", "--porcelain"});
  EXPECT_EQ(status.Code, 0) << status.Output;
  EXPECT_EQ(status.Output, "") << "git takes files for changed";
  const auto log = Git(mount + "/repo", {"log", "--format=%s", "main"});
  EXPECT_EQ(log.Output, "feature\nsecond\nfirst\n");

  // The drive and, once the last uploads are in, the service hold what git made.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a.txt", "main's a\n" + Lines("a", 40)},
      {"b.txt", Lines("b", 40) + "feature's b\n"},
      {"c.txt", Lines("c", 40)},
      {"d.txt", Lines("d", 30)},
      {"feature.txt", Lines("feature", 20)},
      {"src/lib.c", Lines("// lib", 60) + "int feature(void);\n"},
  };
  for (const auto& [name, content] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(process_test::read_file(mount + "/repo/" + name), content);
    EXPECT_TRUE(eventually([&] { return ServiceContent("repo/" + name) == content; }, kUploadPatience));
  }
}
