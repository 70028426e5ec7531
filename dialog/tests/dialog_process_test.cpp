// Real starts of Velmo.Dialog: command lines that are refused end at once with exit code 2,
// a reason on standard error and nothing touched; accepted ones run their verb or the
// dialog, as the program's log tells.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

// Start fills these in. A kill after a timeout leaves finished false, so exitCode means nothing
// unless finished is true.
struct Outcome {
  int exitCode = -1;
  bool finished = false;
  std::string err;
};

// Runs the program and waits up to WaitMs. On a timeout it kills the process and waits again, so
// the QProcess is not destroyed while the program is still running. Standard error is read after
// the process has ended.
Outcome Start(const QStringList& Args, int WaitMs = 30000) {
  QProcess p;
  p.setProgram(VELMO_DIALOG_EXE);
  p.setArguments(Args);
  p.start();
  Outcome r;
  r.finished = p.waitForFinished(WaitMs);
  if (!r.finished) {
    p.kill();
    p.waitForFinished();
  }
  r.exitCode = p.exitCode();
  r.err = p.readAllStandardError().toStdString();
  return r;
}

std::string LogsFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // Follows the XDG base directory rule: XDG_DATA_HOME if it is set, otherwise $HOME/.local/share.
  const std::string base = data ? data : std::string(std::getenv("HOME")) + "/.local/share";
  return base + "/Tarvik/Logs";
}

std::string ReadLog() {
  std::string all;
  std::error_code ec;
  // The error_code overload turns a missing logs folder into an empty result instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(LogsFolder(), ec)) {
    const std::string name = e.path().filename().string();
    // rfind with position 0 is a prefix test, so only the program's own log files are read.
    if (name.rfind("Velmo.Dialog.", 0) != 0) continue;
    std::ifstream in(e.path());
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

std::string Home() { return std::getenv("HOME"); }

TEST(DialogProcess, RefusedCommandLinesEndAtOnceAndTouchNothing) {
  const std::string keep = Home() + "/attach.pdf";
  std::ofstream(keep) << "pdf";
  const std::vector<std::pair<QStringList, std::string>> cases = {
      {{"/frobnicate", "a"}, "unknown verb \"/frobnicate\""},
      {{"/lock"}, "\"lock\" needs the item's path as the second argument"},
      {{"/comments", "a.txt", "4x"}, "the remote id \"4x\" is not a whole number"},
      {{"/openmso3", "handle"}, "the caller window \"handle\" is not a whole number"},
      {{"/openmso3", "7", "1", QString::fromStdString(Home() + "/x/../attach.pdf")},
       "the path \"" + Home() + "/x/../attach.pdf\" has a \"..\" part"},
      {{"/lock", "/a/../../etc/passwd"}, "the path \"/a/../../etc/passwd\" has a \"..\" part"},
  };
  for (const auto& [args, reason] : cases) {
    SCOPED_TRACE(args.join(' ').toStdString());
    const Outcome r = Start(args);
    ASSERT_TRUE(r.finished);
    // A refused line exits with 2 and writes one line to standard error: the prefix, the reason
    // and a newline.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "Velmo Actions: " + reason + "\n");
  }
  EXPECT_TRUE(std::filesystem::exists(keep)) << "the attach file stays";
  EXPECT_EQ(ReadLog(), "") << "a refused start writes no log";
}

// Starts the program and waits until its log holds Text; the verb's form then waits for
// the user, so the process is ended. True when the text came.
bool StartUntilLogged(const QStringList& Args, const std::string& Text, std::string& Log) {
  QProcess p;
  p.setProgram(VELMO_DIALOG_EXE);
  p.setArguments(Args);
  p.start();
  bool found = false;
  // Up to 600 rounds, each waiting at most 50 ms for the process to end, about 30 seconds in all.
  // If it ends, the log is read once more, because the text may have been written just before
  // exit.
  for (int i = 0; i < 600 && !found; ++i) {
    Log = ReadLog();
    found = Log.find(Text) != std::string::npos;
    if (!found && p.waitForFinished(50)) {
      Log = ReadLog();
      found = Log.find(Text) != std::string::npos;
      break;
    }
  }
  if (p.state() != QProcess::NotRunning) {
    p.kill();
    p.waitForFinished();
  }
  return found;
}

// A verb in argument 4 does not override one in argument 1 unless it comes earlier in the verb
// list. Properties beats download, and fax beats properties.
TEST(DialogProcess, VerbsDispatchInTheirOrder) {
  struct Case {
    QStringList args;
    std::string verbLine;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {{"/comments", "a.txt", "5"}, "Verb \"comments\" for \"a.txt\" (id 5)", "The comments pane opens for a.txt"},
      {{"/comment", "a.txt", "6"}, "Verb \"comment\" for \"a.txt\" (id 6)", "The comment editor opens: a.txt Comment"},
      {{"/properties", "b.txt", "7", "/download"}, "Verb \"properties\" for \"b.txt\" (id 7)",
       "The properties window opens for item 7"},
      {{"-FAX", "c.txt", "8", "-Properties"}, "Verb \"fax\" for \"c.txt\" (id 8)", "The fax form opens for c.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    std::error_code ec;
    // Old logs are removed, so lines from an earlier case cannot satisfy this one.
    std::filesystem::remove_all(LogsFolder(), ec);
    std::string log;
    EXPECT_TRUE(StartUntilLogged(c.args, c.outcome, log)) << log;
    EXPECT_NE(log.find(c.verbLine), std::string::npos) << log;
  }
}

TEST(DialogProcess, NoVerbStartsTheDialogInTheAskedMode) {
  QProcess p;
  p.setProgram(VELMO_DIALOG_EXE);
  p.setArguments({"/savemso1", "book.xlsx"});
  p.start();
  ASSERT_TRUE(p.waitForStarted());
  std::string log;
  // Polls for up to 300 rounds of 50 ms until the mode line appears. The dialog then keeps waiting
  // for input, so the process must be killed.
  for (int i = 0; i < 300 && log.find("Dialog in") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = ReadLog();
  }
  EXPECT_NE(log.find("Dialog in save mode, calling application 2, filter 2, caller 0, file \"book.xlsx\""),
            std::string::npos)
      << log;
  EXPECT_EQ(p.state(), QProcess::Running) << "the dialog waits for its user";
  p.kill();
  p.waitForFinished();
}

}  // namespace
