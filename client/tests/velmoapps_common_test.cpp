/*
 * Google Test cases for the data and log folder helpers and for WriteLog: where the folders lie
 * and their permissions, file names per program and tag, first use from many threads, silence
 * after the application quits, tolerance of an unusable folder, and masking of secrets. The tests
 * read XDG_DATA_HOME and VELMO_TEST_ROOT from the environment. The quit test needs a
 * QCoreApplication instance (qApp).
 */
#include "client/velmoapps_common.h"

#include "client/log_writer.h"
#include "platform/folders.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Checks both changes of LogFolder: filled by InitializeLogFolder and emptied again by
// FinalizeLogFolder.
TEST(VelmoAppsCommon, LogFolderIsCreatedUnderLocalAppData) {
  const std::string data_home = std::getenv("XDG_DATA_HOME");
  EXPECT_EQ(AppDataFolder(), data_home + "/Tarvik/");
  EXPECT_TRUE(LogFolder.empty());

  InitializeLogFolder();
  EXPECT_EQ(LogFolder, data_home + "/Tarvik/Logs");
  struct stat st {};
  ASSERT_EQ(::stat(LogFolder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Masking with 077 keeps only the group and other bits. A mode of 0700 passes, while 0755 leaves
  // 055 and fails.
  EXPECT_EQ(st.st_mode & 077, 0u);  // the user's own, like every folder the logs live in

  FinalizeLogFolder();
  EXPECT_TRUE(LogFolder.empty());
}

// chmod follows mkdir because mkdir's mode is reduced by the umask. LogsFolder must then narrow a
// folder that already exists with 0777.
TEST(VelmoAppsCommon, ExistingFolderIsReusedAndTightened) {
  const std::string data_home = std::getenv("XDG_DATA_HOME");
  ::mkdir((data_home + "/Tarvik").c_str(), 0777);
  ::chmod((data_home + "/Tarvik").c_str(), 0777);
  EXPECT_EQ(LogsFolder(), data_home + "/Tarvik/Logs");
  struct stat st {};
  ASSERT_EQ(::stat((data_home + "/Tarvik").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// The file is named <program>.00.<tag>.log in the logs folder. When the file is absent, the text
// comes out empty and the callers' find checks fail.
std::string ReadLog(const std::string& Tag) {
  std::ifstream in(LogsFolder() + "/" + platform::folders::program_file_name() + ".00." + Tag +
                   ".log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WriteLog, WritesUnderLogsFolderNamedAfterTheProgramAndTag) {
  WriteLog("Creating storage for M", "mount");
  WriteLog("Failed creating storage for M: 2", "mount", true);
  // Written lines can still be queued, so the log is flushed before the file is read.
  FlushLog();
  const std::string text = ReadLog("mount");
  // The search starts at the closing bracket, so it matches whatever prefix comes before the
  // message.
  EXPECT_NE(text.find("] Creating storage for M\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] Failed creating storage for M: 2\n"), std::string::npos) << text;
}

// Eight threads make their first CreateLogger call at the same time. All of them must receive the
// one shared writer, and all 400 lines (8 × 50) must reach the file.
TEST(WriteLog, FirstCallsFromManyThreadsShareOneWriterAndKeepEveryLine) {
  std::vector<std::shared_ptr<TLogWriter>> writers(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &writers] {
      CreateLogger(writers[t]);
      for (int i = 0; i < 50; ++i)
        WriteLog("line " + std::to_string(t) + "." + std::to_string(i), "list");
    });
  for (auto& thread : threads) thread.join();
  ASSERT_NE(writers[0], nullptr);
  for (const auto& writer : writers) EXPECT_EQ(writer, writers[0]);

  // Drops the test's own references, so they do not keep the writer alive past FinalizeLogFolder.
  writers.clear();
  FinalizeLogFolder();  // releases the writer, which writes what is still queued
  const std::string text = ReadLog("list");
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 50; ++i)
      EXPECT_NE(text.find("] line " + std::to_string(t) + "." + std::to_string(i) + "\n"),
                std::string::npos);
}

TEST(WriteLog, NothingIsWrittenOnceTheApplicationQuits) {
  InitializeLogFolder();
  WriteLog("before", "main");
  // A zero-delay timer makes exec start its loop and return at once, so the application has
  // properly quit.
  QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
  WriteLog("after", "main");
  WriteLog("after", "other");
  FlushLog();
  const std::string text = ReadLog("main");
  EXPECT_NE(text.find("] before\n"), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);
  // After the quit, no new tag file may be created either.
  EXPECT_FALSE(std::filesystem::exists(LogsFolder() + "/" +
                                       platform::folders::program_file_name() + ".00.other.log"));
}

// XDG_DATA_HOME stays set to this file for any tests that run later in the same process.
TEST(WriteLog, UnwritableLogFolderNeverRaises) {
  // The data folder is a file, so no log folder can be made below it.
  const std::string blocker = std::string(std::getenv("VELMO_TEST_ROOT")) + "/data-is-a-file";
  std::ofstream(blocker) << "x";
  setenv("XDG_DATA_HOME", blocker.c_str(), 1);
  for (int i = 0; i < 20; ++i) EXPECT_NO_THROW(WriteLog("lost", "mount", true));
  EXPECT_NO_THROW(FlushLog());
  EXPECT_NO_THROW(FinalizeLogFolder());
}

// The token segment and the call arguments in the path become ***, and so do the token and us_pwd
// query values. us_login is kept.
TEST(WriteLog, SecretsNeverReachTheFile) {
  WriteLog("GET https://h/root/api/Tok3nValue/getFile/MTIz,c2VjcmV0UGFzcw== failed", "get");
  WriteLog("token=Tok3nValue&function=getToken&us_login=ann&us_pwd=Pa55word", "get");
  FlushLog();
  const std::string text = ReadLog("get");
  EXPECT_EQ(text.find("Tok3nValue"), std::string::npos) << text;
  EXPECT_EQ(text.find("c2VjcmV0UGFzcw"), std::string::npos) << text;
  EXPECT_EQ(text.find("Pa55word"), std::string::npos) << text;
  EXPECT_NE(text.find("/root/api/***/getFile/*** failed"), std::string::npos) << text;
  EXPECT_NE(text.find("token=***&function=getToken&us_login=ann&us_pwd=***"), std::string::npos)
      << text;
}

TEST(RedactRequestTarget, HidesTokensArgumentsAndSecretQueryValues) {
  const struct {
    const char* target;
    const char* logged;
  } cases[] = {
      {"/api/abc/getFileInfo/MTIz,", "/api/***/getFileInfo/***"},
      {"/root/api/abc/getFolderContents/", "/root/api/***/getFolderContents/"},
      // Long arguments carry CR LF inside the path.
      {"/api/abc/doSearch/QUFB\r\nQkJC,Q0ND", "/api/***/doSearch/***"},
      {"/api/*/getApplianceInfo/", "/api/*/getApplianceInfo/"},
      {"/API/abc/getFile/MTIz?ticket=1", "/API/***/getFile/***?ticket=1"},
      {"/api/rpc.php", "/api/rpc.php"},
      {"/dl?id=5&access_token=xyz&FilePassword=p", "/dl?id=5&access_token=***&FilePassword=***"},
      {"/api/abc", "/api/***"},
      {"/files/report.pdf", "/files/report.pdf"},
  };
  // On a failure, the target is printed, which shows the case that went wrong.
  for (const auto& c : cases) EXPECT_EQ(RedactRequestTarget(c.target), c.logged) << c.target;
}

}  // namespace
