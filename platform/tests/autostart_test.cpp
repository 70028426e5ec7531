/*
 * Tests autostart desktop entries. A quoted command is written, read back unchanged, found at the
 * config home's autostart path with a second layer of escaping, and removed. Names that are not a
 * single file-name component are refused.
 */
#include "platform/autostart.h"
#include "platform/folders.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace platform;

TEST(Autostart, CommandsRoundTripThroughTheDesktopEntry) {
  EXPECT_FALSE(autostart::read_command("Velmo Drive"));
  const std::string command = autostart::quote_exec_argument("/opt/My \"Apps\"/$HOME\\Velmo.Drive") + " /tray";
  // Quoting wraps the argument in double quotes and puts a backslash before each quote, dollar
  // sign and backslash.
  EXPECT_EQ(command, "\"/opt/My \\\"Apps\\\"/\\$HOME\\\\Velmo.Drive\" /tray");
  ASSERT_TRUE(autostart::write_command("Velmo Drive", command));
  EXPECT_EQ(autostart::read_command("Velmo Drive").value_or(""), command);
  const std::string path = folders::config_home() + "/autostart/Velmo Drive.desktop";
  EXPECT_EQ(autostart::entry_path("Velmo Drive"), path);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The desktop-entry escapes double the backslashes of the quoting.
  EXPECT_NE(text.find("Exec=\"/opt/My \\\\\"Apps\\\\\"/\\\\$HOME\\\\\\\\Velmo.Drive\" /tray\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  ASSERT_TRUE(autostart::remove("Velmo Drive"));
  EXPECT_FALSE(autostart::read_command("Velmo Drive"));
  // The entry is already gone, so a second remove reports false.
  EXPECT_FALSE(autostart::remove("Velmo Drive"));
}

TEST(Autostart, NamesMustBeOneFileNameComponent) {
  // Each of these is empty, a dot name, or contains a slash, so it is not a single plain component
  // inside the autostart folder.
  for (const char* bad : {"", ".", "..", "../evil", "a/b"}) {
    EXPECT_EQ(autostart::entry_path(bad), "") << bad;
    EXPECT_FALSE(autostart::write_command(bad, "x")) << bad;
  }
}
