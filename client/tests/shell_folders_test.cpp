/*
 * Checks the translation of folder placeholders and environment variables in paths on this
 * platform. The expected results are built from the process's own XDG variables and HOME, so the
 * tests need those variables set. The first test sets TEMP and VELMO_TEST_VALUE and unsets
 * LOCALAPPDATA and APPDATA, and these changes stay for the rest of the process. SpecialFolderPath
 * is checked against a user-dirs.dirs file the test writes under XDG_CONFIG_HOME.
 */
#include "client/shell_folders.h"

#include "client/qxutils.h"
#include "platform/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

// The result of getenv goes straight into a string, so each variable read here must be set in the
// test environment.
std::string env(const char* name) { return std::getenv(name); }

TEST(ExpandPath, PlaceholdersAndVariables) {
  const std::string data = env("XDG_DATA_HOME");      // local application data
  const std::string config = env("XDG_CONFIG_HOME");  // roaming application data
  const std::string home = env("HOME");
  // TempFolder's last character is dropped because %TEMP% and %tmp% expand to the folder without
  // it.
  std::string temp = TempFolder();
  temp.pop_back();
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("APPDATA");
  ::setenv("TEMP", "/tmp", 1);  // the shared folder never stands in for the user's own
  ::setenv("VELMO_TEST_VALUE", "v", 1);

  // Each row pairs an input with its expected expansion. Placeholders match without regard to
  // case, and one path may hold several placeholders.
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {
      {"%CSIDL_LOCAL_APPDATA%\\Cache", data + "\\Cache"},
      {"%CSIDL_LOCAL_APPDATA%/Cache", data + "/Cache"},
      {"%csidl_appdata%/X", config + "/X"},
      {"%CSIDL_PROFILE%/a/%CSIDL_PERSONAL%/b", home + "/a/" + platform::folders::documents() + "/b"},
      {"%CSIDL_LOCAL_APPDATA%|%Csidl_Local_AppData%", data + "|" + data},
      // Names that begin like another are told apart by their closing "%".
      {"%CSIDL_PROGRAM_FILES%|%CSIDL_PROGRAM_FILESX86%|%CSIDL_PROGRAM_FILES_COMMON%", "/opt|/opt|/usr/share"},
      {"%CSIDL_COMMON_STARTUP%|%CSIDL_STARTUP%", "/etc/xdg/autostart|" + config + "/autostart"},
      // A folder without an equivalent here is empty, as for the desktop's virtual folders.
      {"%CSIDL_BITBUCKET%/x", "/x"},
      // Unknown placeholders stay; variables are not expanded beside placeholders.
      {"%CSIDL_NOSUCH%/x", "%CSIDL_NOSUCH%/x"},
      {"%CSIDL_PROFILE%/%HOME%", home + "/%HOME%"},
      // Without a placeholder: environment variables.
      {"%TEMP%/Y", temp + "/Y"},
      {"%tmp%", temp},
      {"%HOME%/a", home + "/a"},
      {"%velmo_test_value%-%VELMO_TEST_VALUE%", "v-v"},
      {"%LOCALAPPDATA%/x|%APPDATA%", data + "/x|" + config},
      {"%VELMO_NOT_SET%/a", "%VELMO_NOT_SET%/a"},
      {"50% of %VELMO_TEST_VALUE%", "50% of v"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"", ""},
      {"/plain/path", "/plain/path"},
  };
  // Streaming the input names the failing row in the test output.
  for (const auto& c : cases) EXPECT_EQ(ExpandPath(c.text), c.expected) << c.text;
}

// Each name must be recognised: any '%' left in the result means the placeholder stayed
// unexpanded.
TEST(ExpandPath, KnowsAllFiftySixPlaceholders) {
  const char* names[] = {
      "CSIDL_DESKTOP", "CSIDL_INTERNET", "CSIDL_PROGRAMS", "CSIDL_CONTROLS", "CSIDL_PRINTERS",
      "CSIDL_PERSONAL", "CSIDL_FAVORITES", "CSIDL_STARTUP", "CSIDL_RECENT", "CSIDL_SENDTO",
      "CSIDL_BITBUCKET", "CSIDL_STARTMENU", "CSIDL_MYDOCUMENTS", "CSIDL_MYMUSIC", "CSIDL_MYVIDEO",
      "CSIDL_DESKTOPDIRECTORY", "CSIDL_DRIVES", "CSIDL_NETWORK", "CSIDL_NETHOOD", "CSIDL_FONTS",
      "CSIDL_TEMPLATES", "CSIDL_COMMON_STARTMENU", "CSIDL_COMMON_PROGRAMS", "CSIDL_COMMON_STARTUP",
      "CSIDL_COMMON_DESKTOPDIRECTORY", "CSIDL_APPDATA", "CSIDL_PRINTHOOD", "CSIDL_LOCAL_APPDATA",
      "CSIDL_ALTSTARTUP", "CSIDL_COMMON_ALTSTARTUP", "CSIDL_COMMON_FAVORITES", "CSIDL_INTERNET_CACHE",
      "CSIDL_COOKIES", "CSIDL_HISTORY", "CSIDL_COMMON_APPDATA", "CSIDL_WINDOWS", "CSIDL_SYSTEM",
      "CSIDL_PROGRAM_FILES", "CSIDL_MYPICTURES", "CSIDL_PROFILE", "CSIDL_SYSTEMX86",
      "CSIDL_PROGRAM_FILESX86", "CSIDL_PROGRAM_FILES_COMMON", "CSIDL_PROGRAM_FILES_COMMONX86",
      "CSIDL_COMMON_TEMPLATES", "CSIDL_COMMON_DOCUMENTS", "CSIDL_COMMON_ADMINTOOLS",
      "CSIDL_ADMINTOOLS", "CSIDL_CONNECTIONS", "CSIDL_COMMON_MUSIC", "CSIDL_COMMON_PICTURES",
      "CSIDL_COMMON_VIDEO", "CSIDL_RESOURCES", "CSIDL_RESOURCES_LOCALIZED",
      "CSIDL_COMMON_OEM_LINKS", "CSIDL_CDBURN_AREA"};
  // The count guards the list itself, so a name dropped or added by mistake stops the test here.
  ASSERT_EQ(std::size(names), 56u);
  for (const char* name : names) {
    const std::string result = ExpandPath(std::string("%") + name + "%/end");
    EXPECT_EQ(result.find('%'), std::string::npos) << name << " stayed: " << result;
    // The suffix must survive even for folders that expand to nothing, where "%X%/end" becomes
    // "/end".
    EXPECT_TRUE(result.ends_with("/end")) << name;
  }
  // The two names for the documents folder are the same folder.
  EXPECT_EQ(ExpandPath("%CSIDL_MYDOCUMENTS%"), ExpandPath("%CSIDL_PERSONAL%"));
  // Without this check, two empty results would pass the equality above.
  EXPECT_FALSE(ExpandPath("%CSIDL_MYDOCUMENTS%").empty());
}

TEST(SpecialFolderPath, UserFoldersFollowXdg) {
  const std::string home = env("HOME");
  {
    // The inner block closes the stream, so the file is written in full before SpecialFolderPath
    // reads it. The $HOME inside it resolves to the HOME variable, as the expected "/Vorlagen"
    // path shows.
    std::ofstream dirs(env("XDG_CONFIG_HOME") + "/user-dirs.dirs");
    dirs << "# written by xdg-user-dirs-update\n"
         << "XDG_TEMPLATES_DIR=\"$HOME/Vorlagen\"\n";
  }
  EXPECT_EQ(SpecialFolderPath(CSIDL_TEMPLATES), home + "/Vorlagen");
  EXPECT_EQ(SpecialFolderPath(CSIDL_PROFILE), home);
  EXPECT_EQ(SpecialFolderPath(CSIDL_LOCAL_APPDATA), LocalAppDataFolder());
  // The internet cache maps to XDG_CACHE_HOME, not to a folder inside it.
  EXPECT_EQ(SpecialFolderPath(CSIDL_INTERNET_CACHE), env("XDG_CACHE_HOME"));
  EXPECT_EQ(SpecialFolderPath(CSIDL_DESKTOPDIRECTORY), SpecialFolderPath(CSIDL_DESKTOP));
  // A folder with no equivalent here, an id this function does not map and a negative id all give
  // the empty string rather than failing.
  EXPECT_EQ(SpecialFolderPath(CSIDL_DRIVES), "");
  EXPECT_EQ(SpecialFolderPath(0x3c), "");
  EXPECT_EQ(SpecialFolderPath(-1), "");
}

}  // namespace
