/*
 * Tests TLogWriter against real files in folders under the VELMO_TEST_ROOT environment variable.
 * It covers rotation by size across numbered files, lines written by many threads at once, the
 * line format, a file that already exists and a folder that cannot be created. Files are read only
 * after the writer is destroyed or flushed. A second TLogWriter with the same options is used only
 * to get paths from FileName(tag, number), where 0 is the current file and higher numbers are
 * older.
 */
#include "client/log_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each test works in its own named subfolder of the test root.
std::string TestFolder(const std::string& Name) {
  return std::string(std::getenv("VELMO_TEST_ROOT")) + "/" + Name;
}

std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> FileNames(const std::string& Folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(Folder)) names.insert(entry.path().filename());
  return names;
}

// Writes Lines lines from each of Threads threads at once, each line "w<thread> n<i> "
// padded to about 60 bytes, then ends the writer (which writes what is queued).
void WriteFromThreads(const TLogWriterOptions& Options, int Threads, int Lines) {
  TLogWriter writer(Options);
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&writer, t, Lines] {
      for (int i = 0; i < Lines; ++i)
        writer.Write("w" + std::to_string(t) + " n" + std::to_string(i) + " " +
                         std::string(20, 'x'),
                     "queue", false);
    });
  for (auto& thread : threads) thread.join();
}

// Per writing thread, the line numbers found in the files, oldest file first.
std::map<int, std::vector<int>> LinesByThread(const TLogWriter& Names, int Files) {
  std::map<int, std::vector<int>> seen;
  // Each line must match fully: any text, a thread id, then the writer thread's number, its line
  // number and the padding. Any other line is reported as a failure.
  const std::regex line(R"(.* \[TID \d+\] w(\d+) n(\d+) x+)");
  for (int number = Files - 1; number >= 0; --number) {
    std::istringstream in(ReadFile(Names.FileName("queue", number)));
    std::string text;
    std::smatch match;
    while (std::getline(in, text))
      if (std::regex_match(text, match, line))
        seen[std::stoi(match[1])].push_back(std::stoi(match[2]));
      else
        ADD_FAILURE() << "unexpected line: " << text;
  }
  return seen;
}

TEST(LogWriter, RotationKeepsFiveOlderFilesAndTheNewestLinesWithoutGaps) {
  // With a size option of 1, each file must stay at or under 1024 bytes, and 5 older files are
  // kept besides file 00.
  TLogWriterOptions options{TestFolder("rotate"), "Velmo.Drive", 5, 1};
  const int threads = 8, lines = 300;  // about 140 KB: the files turn over many times
  WriteFromThreads(options, threads, lines);

  const TLogWriter names(options);
  std::set<std::string> expected;
  for (int number = 0; number <= 5; ++number) {
    const std::string path = names.FileName("queue", number);
    expected.insert(fs::path(path).filename());
    EXPECT_LE(fs::file_size(path), 1024u) << path;
    if (number > 0) {
      // An older file must be nearly full. Rotation leaves at most one line's worth of room, taken
      // here as under 80 bytes.
      EXPECT_GT(fs::file_size(path), 1024u - 80) << path;  // filled, then turned
    }
  }
  // Only the six numbered files are left in the folder; nothing older than 05 remains.
  EXPECT_EQ(FileNames(options.Folder), expected);
  EXPECT_TRUE(expected.count("Velmo.Drive.00.queue.log") && expected.count("Velmo.Drive.05.queue.log"));

  // The kept files hold the newest lines: of each thread found there, its last lines in
  // order and without a gap. (Threads that finished early may have turned over already.)
  const auto seen = LinesByThread(names, 6);
  ASSERT_FALSE(seen.empty());
  for (const auto& [thread, numbers] : seen) {
    ASSERT_FALSE(numbers.empty());
    // Every thread seen must end at its last line, 299. The consecutive check then shows that,
    // inside the files kept, no line of that thread was lost or reordered.
    EXPECT_EQ(numbers.back(), lines - 1) << "thread " << thread;
    for (std::size_t k = 1; k < numbers.size(); ++k)
      ASSERT_EQ(numbers[k], numbers[k - 1] + 1) << "thread " << thread;
  }
}

TEST(LogWriter, EveryLineFromSeveralThreadsArrivesWhileTheFilesHoldThem) {
  TLogWriterOptions options{TestFolder("all"), "Velmo.Drive.Uploader", 5, 4};
  const int threads = 6, lines = 40;  // about 16 KB: four or five files, none deleted yet
  WriteFromThreads(options, threads, lines);

  const TLogWriter names(options);
  // A file 02 exists but no 05, so the writer has rotated without deleting anything. That is why
  // every thread must show all its lines, 0 to 39, in order.
  EXPECT_TRUE(fs::exists(names.FileName("queue", 2)));
  EXPECT_FALSE(fs::exists(names.FileName("queue", 5)));
  const auto seen = LinesByThread(names, 6);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(threads));
  for (const auto& [thread, numbers] : seen) {
    std::vector<int> all(lines);
    for (int i = 0; i < lines; ++i) all[i] = i;
    EXPECT_EQ(numbers, all) << "thread " << thread;
  }
}

TEST(LogWriter, LineCarriesTimeStampWritingThreadAndMessage) {
  TLogWriterOptions options{TestFolder("format"), "Velmo.Edit", 5, 20480};
  TLogWriter writer(options);
  long writing_thread = 0;
  std::thread([&] {
    // The id is taken on the thread that calls Write. The lines must carry this id, so it names
    // the caller.
    writing_thread = static_cast<long>(::gettid());
    writer.Write("Mounting cloud folder Größe ✓ as M", "mount", false);
    writer.Write("Failed mounting M: 5 access denied", "mount", true);
  }).join();
  writer.Write("outside the folder?", "../x/y", false);
  writer.Flush();

  const std::string text = ReadFile(options.Folder + "/Velmo.Edit.00.mount.log");
  const std::string tid = "[TID " + std::to_string(writing_thread) + "] ";
  const std::string line = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[TID \d+\] [^\n]*\n)";
  // The mount file must hold exactly two lines, each with a date, a time in milliseconds, the
  // thread id and the message. The error flag on the second write does not change that format.
  EXPECT_TRUE(std::regex_match(text, std::regex("(" + line + "){2}"))) << text;
  EXPECT_NE(text.find(tid + "Mounting cloud folder Größe ✓ as M\n"), std::string::npos) << text;
  EXPECT_NE(text.find(tid + "Failed mounting M: 5 access denied\n"), std::string::npos) << text;
  // A tag never leads out of the folder.
  EXPECT_TRUE(fs::exists(options.Folder + "/Velmo.Edit.00..._x_y.log"));
}

// The 1001-byte file already there leaves no room under the 1024-byte limit for the new line. The
// writer therefore moves it, unchanged, to 01 and starts a new 00.
TEST(LogWriter, ExistingFileCountsTowardsTheLimit) {
  TLogWriterOptions options{TestFolder("reopen"), "Velmo.Drive", 5, 1};
  fs::create_directories(options.Folder);
  std::ofstream(options.Folder + "/Velmo.Drive.00.mount.log") << std::string(1000, 'o') << "\n";
  {
    TLogWriter writer(options);
    writer.Write(std::string(40, 'n'), "mount", false);
  }
  EXPECT_EQ(ReadFile(options.Folder + "/Velmo.Drive.01.mount.log"), std::string(1000, 'o') + "\n");
  EXPECT_NE(ReadFile(options.Folder + "/Velmo.Drive.00.mount.log").find(std::string(40, 'n')),
            std::string::npos);
}

// A regular file where the folder's parent should be stops the folder from being made. The 100
// writes must neither throw nor create anything.
TEST(LogWriter, UnwritableFolderLosesLinesSilentlyAndRecovers) {
  const std::string blocker = TestFolder("blocker");
  std::ofstream(blocker) << "a file where the folder's parent should be";
  TLogWriterOptions options{blocker + "/logs", "Velmo.Drive", 5, 1};
  {
    TLogWriter writer(options);
    for (int i = 0; i < 100; ++i) writer.Write("lost " + std::to_string(i), "mount", i % 2 == 0);
    writer.Flush();
    EXPECT_FALSE(fs::exists(options.Folder));

    fs::remove(blocker);  // the folder can be made now
    // Once the blocker is gone, the same writer makes the folder on its next write.
    writer.Write("kept", "mount", false);
    writer.Flush();
  }
  const std::string text = ReadFile(options.Folder + "/Velmo.Drive.00.mount.log");
  EXPECT_NE(text.find("] kept\n"), std::string::npos);
  // The earlier lines were dropped, not kept back and written late.
  EXPECT_EQ(text.find("lost"), std::string::npos);
}

}  // namespace
