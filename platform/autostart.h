// Autostart entries: programs that the desktop starts when the user logs in (in place of
// the Run values of the user's hive), kept as XDG autostart files
// config_home()/autostart/<name>.desktop.
//
// An entry is read and written as its command line (the Exec key). The text is stored
// with the desktop-entry string escapes (\s \n \t \r \\) and read back without them, so
// what was written is what is read. Quoting of the program path inside the command is the
// caller's (quote_exec_argument).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::autostart {

// The file of the entry name; empty for a name that is not one plain file-name component
// (empty, ".", "..", holding "/" or NUL).
std::string entry_path(std::string_view name);

// The command line of the entry; nullopt when there is no such entry, it cannot be read,
// or it has no Exec key.
std::optional<std::string> read_command(std::string_view name);

// Creates or replaces the entry: an application called name that runs command.
// Written to a temporary file and renamed into place. False on a bad name or any error.
bool write_command(std::string_view name, std::string_view command);

// Deletes the entry; false when there was none or it could not be deleted.
bool remove(std::string_view name);

// argument in double quotes for an Exec line, with the characters that the desktop-entry
// rules reserve inside quotes (" ` $ \) led by a backslash.
std::string quote_exec_argument(std::string_view argument);

}  // namespace platform::autostart
