// Registration of a program as the desktop's handler of a URL scheme and of a file type
// (in place of the shell's per-user class keys).
//
// What the freedesktop specifications read, all in the user's own folders:
//   $XDG_DATA_HOME/applications/<desktop id>     the desktop entry: Exec "<program>" %u and
//                                                MimeType x-scheme-handler/<scheme> and the
//                                                file type
//   $XDG_DATA_HOME/mime/packages/<stem>.xml      the file type with its glob (shared-mime-info)
//   $XDG_CONFIG_HOME/mimeapps.list               the entry as default of both types
// Afterwards the desktop's caches are rebuilt (update-mime-database, update-desktop-database,
// when installed), which is how running desktops learn of the change. Files are written to a
// temporary name and renamed into place; other lines of mimeapps.list are kept as they are.
#pragma once

#include <string>

namespace platform::url_scheme {

struct Handler {
  std::string desktop_id;      // "velmo-edit.desktop"
  std::string name;            // shown by the desktop
  std::string program;         // absolute path of the executable
  std::string scheme;          // "velmo": the type x-scheme-handler/velmo
  std::string file_type;       // "application/x-velmo"
  std::string file_type_comment;
  std::string file_glob;       // "*.velmo"
};

// Writes the three files and rebuilds the caches. False when a file could not be written
// or a value cannot be stored safely (a line break in a text, a relative program path).
bool register_handler(const Handler& handler);

// Removes the desktop entry and the type file of handler.desktop_id (file type name from
// handler.file_type) and every mention of the entry in mimeapps.list, then rebuilds the
// caches. Missing files are no error. False when something present could not be removed.
bool unregister_handler(const Handler& handler);

// The desktop entry that mimeapps.list names first as default of mime_type; empty when none.
std::string default_handler(const std::string& mime_type);

// The paths used (for tests and messages).
std::string desktop_entry_path(const std::string& desktop_id);
std::string mime_package_path(const std::string& desktop_id);
std::string mimeapps_list_path();

}  // namespace platform::url_scheme
