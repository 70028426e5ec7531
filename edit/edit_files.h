// The edit handler's file rules: which names are uploaded, whether a file is in use, its
// times, where a cloud file lies in the working folder and the name of a saved snapshot.
#pragma once

#include "client/date_time.h"
#include "platform/file_stamp.h"

#include <optional>
#include <string>

// False for an empty name, "thumbs.db", ".ds_store", names beginning with "~" or ".~" or
// ending with "~", and names ending (any case) with ".tmp", ".crdownload", ".opdownload",
// ".dropbox", ".dropbox.attr" or ".laccdb".
bool IsUploadableName(const std::string& Name);
// The file carries the temporary attribute (0x100) in the attribute word that the drive's
// file systems show as the extended attribute user.velmo.attributes; false when it has
// none or cannot be read.
bool HasTemporaryAttribute(const std::string& FileName);
// The file is open in an application: a process of ours holds it open for writing, or an
// office lock file sits beside it (".~lock.<name>#", "~$<name>", "~$" + <name> without its
// first two characters).
bool IsFileLocked(const std::string& FileName);
// An existing file (not a folder) with an uploadable name, an extension and without the
// temporary attribute.
bool IsEditableFile(const std::string& FileName);

struct TEditFileTimes {
  TDateTime Creation = 0;   // local time
  TDateTime LastWrite = 0;  // local time
  // The file system keeps no birth time: the creation then counts as differing from the
  // last write, so that saved files are still found.
  bool HasCreation = false;
  // Full precision, to tell the two apart.
  long long CreationNs = 0;
  long long LastWriteNs = 0;
};
// What tells one saved version of a file from the next: a save in place changes its size,
// modification or change time; a save that writes a new file and renames it over the old
// one changes its inode as well.
using TEditedFileState = platform::files::ContentStamp;
// The state of an existing file; nullopt when it cannot be read.
std::optional<TEditedFileState> ReadEditedFileState(const std::string& FileName);

// Times of an existing file; nullopt when it cannot be read.
std::optional<TEditFileTimes> ReadFileTimes(const std::string& FileName);
// Last-write time in whole seconds since 1970 (UTC); nullopt when unreadable.
std::optional<long long> LastWriteUnixSeconds(const std::string& FileName);
// Sets the last-write (and access) time to UnixSeconds; false on failure.
bool SetLastWriteUnixSeconds(const std::string& FileName, long long UnixSeconds);

// Whether two readable files hold the same bytes (read in blocks, never whole).
bool SameFileContent(const std::string& A, const std::string& B);

// <path without extension> + "_" + yymmddhhnnss of Now + <extension>.
std::string SnapshotFileName(const std::string& LocalFile, TDateTime Now);

// The local place of a cloud file: Root + its full cloud path. Every name of the path must
// be a plain name (not empty, ".", ".." and without "\" or control characters); nullopt
// otherwise, and when the result would not lie below Root.
std::optional<std::string> LocalPathForCloudPath(const std::string& Root, const std::string& CloudPath);
// The cloud path of a file below Root ("a/b.docx"); empty when it does not lie below Root.
std::string CloudPathForLocalPath(const std::string& Root, const std::string& LocalFile);

// A local date-time in the user's format: the short date, a blank and the long time; the
// time is left out when it is exactly midnight.
std::string FormatUserDateTime(TDateTime Value);
