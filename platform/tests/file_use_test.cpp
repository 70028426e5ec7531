// Whether a file is open for writing: through the lease and through /proc, with writers
// in this process and in a child.
#include "platform/file_use.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::files::WriterState;

// Creates or truncates name under VELMO_TEST_ROOT (or /tmp when that is unset), writes "content"
// and returns the path. The temporary ofstream closes at the end of the statement, so the test
// itself keeps no descriptor on the file.
std::string test_file(const std::string& name) {
  const char* root = std::getenv("VELMO_TEST_ROOT");
  std::string path = std::string(root ? root : "/tmp") + "/" + name;
  std::ofstream(path) << "content";
  return path;
}

TEST(FileUse, WritersInThisProcessAreSeenByBothChecks) {
  const std::string path = test_file("held.txt");
  struct Case {
    const char* name;
    int flags;  // -1: no descriptor held
    WriterState expected;
  };
  for (const Case& c : {Case{"nobody", -1, WriterState::none}, Case{"reader", O_RDONLY, WriterState::none},
                        Case{"writer", O_WRONLY, WriterState::writing},
                        Case{"reader and writer", O_RDWR, WriterState::writing}}) {
    // The descriptor stays open across both checks below, and is closed only after them, before
    // the next case opens its own.
    const int fd = c.flags < 0 ? -1 : ::open(path.c_str(), c.flags);
    // Both checks must agree case by case: a read-only holder counts as none, and any mode that
    // can write counts as writing.
    EXPECT_EQ(platform::files::open_for_writing(path), c.expected) << c.name;
    EXPECT_EQ(platform::files::open_for_writing_by_proc(path), c.expected) << c.name << " (proc)";
    if (fd >= 0) ::close(fd);
  }
}

TEST(FileUse, AWriterInAnotherProcessIsSeenUntilItCloses) {
  const std::string path = test_file("child.txt");
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child opens the file for writing, signals through ready, then blocks on release, so the
  // parent's checks run while the writer surely holds it.
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    char c = 'r';
    [[maybe_unused]] auto w = ::write(ready[1], &c, 1);
    [[maybe_unused]] auto r = ::read(release[0], &c, 1);
    ::close(fd);
    ::_exit(0);
  }
  char c;
  // This read blocks until the child has its descriptor open.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(platform::files::open_for_writing(path), WriterState::writing);
  EXPECT_EQ(platform::files::open_for_writing_by_proc(path), WriterState::writing);
  // Lets the child close the file and exit; the waitpid below ensures the writer is gone before
  // the next check.
  ASSERT_EQ(::write(release[1], &c, 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  bool readable = false;
  EXPECT_EQ(platform::files::open_for_writing(path, &readable), WriterState::none);
  EXPECT_TRUE(readable) << "the lease was taken on a descriptor open for reading";
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST(FileUse, MissingFilesAndFoldersAreMissing) {
  const char* root = std::getenv("VELMO_TEST_ROOT");
  EXPECT_EQ(platform::files::open_for_writing(std::string(root) + "/no-such-file"), WriterState::missing);
  bool readable = true;
  // root is a folder, not a file, so it reports missing like a path that does not exist, and
  // readable is cleared from its true start value.
  EXPECT_EQ(platform::files::open_for_writing(root, &readable), WriterState::missing);
  EXPECT_FALSE(readable);
  EXPECT_EQ(platform::files::open_for_writing_by_proc(std::string(root) + "/no-such-file"), WriterState::missing);
}

}  // namespace
