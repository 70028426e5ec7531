/*
 * Checks the per-user folders built under the XDG locations. The temporary, runtime and settings
 * folders must be private directories with mode 0700, and a loosened temporary folder is tightened
 * on the next call. A folder that others may write, or that another user owns, is refused with
 * folders::UnsafeFolder and left unchanged. Its users (data protection, registry, atoms,
 * single-instance lock) must then fail rather than write into it. Each case points an XDG variable
 * at a fresh folder under VELMO_TEST_ROOT and restores the variable afterwards.
 */
#include "platform/folders.h"

#include "platform/atoms.h"
#include "platform/data_protection.h"
#include "platform/registry.h"
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace platform;
namespace fs = std::filesystem;

TEST(Folders, TempAndRuntimeArePrivateAndNotTheSharedTmp) {
  for (const auto& dir : {folders::temp_dir(), folders::runtime_dir(), folders::settings_dir()}) {
    SCOPED_TRACE(dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the permission bits are compared: 0700 gives the owner read, write and search, and
    // nothing to group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(dir, "/tmp");
  }
  // The temporary folder must lie inside the cache home.
  EXPECT_EQ(folders::temp_dir().rfind(folders::cache_home(), 0), 0u);
}

TEST(Folders, TempDirWithLooseModeIsTightened) {
  auto dir = folders::temp_dir();
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);  // others could look in, not put anything there
  // 0755 lets others read and search but not write, so this second call tightens the folder back
  // to 0700 instead of refusing it, unlike the 0777 temporary case below.
  dir = folders::temp_dir();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A private folder that others could write, or that another user owns, may already hold
// what they put there: it is refused with a clear error, and nothing is written into it.
TEST(Folders, AFolderOthersMayWriteOrOwnIsRefusedAndLeftAlone) {
  struct Case {
    const char* what;
    const char* variable;   // the XDG variable the folder lies under
    const char* below;      // the folder below it
    mode_t mode;
    uid_t owner;
    std::function<bool()> use;  // a user of the folder; false when it refused
  };
  const uid_t me = ::getuid();
  const Case cases[] = {
      {"settings writable by others", "XDG_CONFIG_HOME", "tarvik", 0777, me,
       [] { return data_protection::protect("secret").has_value(); }},
      {"settings writable by the group", "XDG_CONFIG_HOME", "tarvik", 0770, me,
       [] {
         Registry r(Registry::CurrentUser);
         return r.open_key("Software\\Test", true) && r.write_string("a", "b");
       }},
      {"settings of another user", "XDG_CONFIG_HOME", "tarvik", 0700, 65534,
       [] { return data_protection::protect("secret").has_value(); }},
      {"temporary folder writable by others", "XDG_CACHE_HOME", "tarvik/tmp", 0777, me, nullptr},
      {"runtime folder writable by others", "XDG_RUNTIME_DIR", "tarvik", 0777, me,
       [] { return atoms::add("Test.Atom") != 0 || SingleInstance("Test.Lock").owned(); }},
  };
  const std::string root = std::getenv("VELMO_TEST_ROOT");
  // Numbers each case's base folder, so no case meets another's leftovers.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != me && me != 0) continue;  // only root can give a folder away
    // The variable must already be set, since its value is copied here and restored at the end of
    // the case.
    const std::string saved = std::getenv(c.variable);
    const std::string base = root + "/unsafe" + std::to_string(n++);
    const std::string folder = base + "/" + c.below;
    fs::create_directories(folder);
    // The base is kept private, so only the folder below it carries the loose mode or foreign
    // owner under test.
    ASSERT_EQ(::chmod(base.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    // A group of -1 leaves the group unchanged; only the owner is set.
    ASSERT_EQ(::chown(folder.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ::setenv(c.variable, base.c_str(), 1);

    // Chooses the folder call that reads this case's variable: settings for XDG_CONFIG_HOME,
    // temporary for XDG_CACHE_HOME, runtime otherwise.
    const auto dir_of = [&] {
      return std::string(c.variable) == "XDG_CONFIG_HOME"  ? folders::settings_dir()
             : std::string(c.variable) == "XDG_CACHE_HOME" ? folders::temp_dir()
                                                           : folders::runtime_dir();
    };
    try {
      dir_of();
      ADD_FAILURE() << "the folder was accepted";
    } catch (const folders::UnsafeFolder& e) {
      // The error message must name the refused folder's own path.
      EXPECT_NE(std::string(e.what()).find(folder), std::string::npos) << e.what();
    }
    // The temporary-folder case has no user, so only the refusal and the untouched folder are
    // checked for it.
    if (c.use) {
      EXPECT_FALSE(c.use()) << "its user went on";
    }
    // Neither the folder call nor its user may leave anything inside, such as a key file or a
    // lock.
    EXPECT_TRUE(fs::is_empty(folder)) << "something was written into it";
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << "refused, not changed";
    ::setenv(c.variable, saved.c_str(), 1);
  }
}

TEST(Folders, ProgramFolderIsThatOfTheRunningExecutable) {
  // Only the executable's file name, without its folder, is expected here.
  EXPECT_EQ(folders::program_file_name(), "platform_folders_test");
  EXPECT_FALSE(folders::program_dir().empty());
}
