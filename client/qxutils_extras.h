// QXUtils, the larger build of the drive and upload programs: program messages, processes,
// files, dates and registry routines beyond qxutils.h. Folder placeholders (ExpandPath)
// are in shell_folders.h.
//
// Program messages: each program of the suite answers messages named after its own
// executable's file name: "<name>.Show", ".Search", ".Folder" and ".Close"
// ("Velmo.Drive.Show", "Velmo.Drive.Uploader.Close"). Executables here have no extension;
// a name given with ".exe" loses it, any other dot belongs to the name.
#pragma once

#include "client/date_time.h"
#include "client/qxutils.h"
#include "platform/messages.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// ---- Program messages and processes ------------------------------------------------------

// The program-message name for ExeName (a file name or a path with "/" or "\" separators;
// empty for the running program) and Suffix (".Show" ...): the file-name part without a
// trailing ".exe" (any case), followed by Suffix.
std::string ProgramMessageName(const std::string& ExeName, const std::string& Suffix);

// Register the program message of ExeName (empty: the running program) and return its
// number in this process (0 when the name cannot be registered).
unsigned RegisterShowMessage(const std::string& ExeName = {});
unsigned RegisterSearchMessage(const std::string& ExeName = {});
unsigned RegisterFolderMessage(const std::string& ExeName = {});
unsigned RegisterCloseMessage(const std::string& ExeName = {});

// A folder id as a ".Folder" message carries it: whole decimal digits (no sign, blanks or
// other characters) that fit a signed 64-bit number. nullopt for anything else, so that a
// mistyped id never turns into folder 0.
std::optional<std::int64_t> ParseFolderId(std::string_view Text);
// Broadcasts the ".Folder" message of ExeName with the whole id in wParam (64 bits wide
// here) and lParam 0. False, and nothing sent, when FolderId is not a number.
bool BroadcastFolderMessage(const std::string& ExeName, const std::string& FolderId);
// The folder id a received ".Folder" message carries; nullopt for a wParam beyond the
// signed 64-bit range.
std::optional<std::int64_t> FolderIdFromMessage(platform::messages::WParam WParam);

// Force: KillProcessByName(ExeName). Otherwise broadcasts the ".Close" message of ExeName
// to every window of the user's programs without waiting (wParam and lParam 0) and returns
// whether the broadcast went out. Never throws.
bool CloseApplication(const std::string& ExeName, bool Force);

// Ends every process of our own user whose executable's file name equals ExeName without
// regard to case ("Velmo.Sync.Monitor.exe" also matches Velmo.Sync.Monitor): SIGTERM,
// then SIGKILL for those still running after Grace. The calling program is not spared
// (it gets its SIGTERM last). True when at least one process was ended; false when none
// matched or on any error. Other users' processes are never touched.
bool KillProcessByName(const std::string& ExeName,
                       std::chrono::milliseconds Grace = std::chrono::seconds(5));

// Splits a Windows-style parameter text into arguments (blanks separate, double quotes
// group, backslashes escape quotes as the usual command-line rules say). Nothing else is
// interpreted: no variables, globs or redirections.
std::vector<std::string> SplitParameters(const std::string& Parameters);

// Starts FileName with administrator rights through the process's elevator
// (platform/elevation.h) and waits until the start is handed over. True when it started.
bool RunElevated(const std::string& FileName, const std::vector<std::string>& Parameters);
// The same with a parameter text (SplitParameters).
bool RunElevated(const std::string& FileName, const std::string& Parameters);

// Opens FileName as the desktop does. With Parameters: starts FileName as a program with
// them (SplitParameters, no shell). Without: an http, https or mailto address opens in its
// handler; an existing local file or folder (a path or a file: URL) opens with the
// application of its type and is never executed. Anything else (other schemes, missing
// files) is refused. True when the start or open succeeded.
bool ShellOpen(const std::string& FileName, const std::string& Parameters = {});

// Waits Milliseconds while the calling thread keeps handling its messages (the event loop
// on the main thread, program messages on any other thread).
void DelayWithMessages(unsigned Milliseconds);

// Throws std::system_error with errno when Value is 0; returns Value otherwise.
template <class T>
T RaiseLastErrorIfZero(T Value) {
  if (Value == 0) {
    const int err = errno;
    throw std::system_error(err != 0 ? err : EIO, std::system_category(),
                            "A call to an OS function failed");
  }
  return Value;
}

// Whether Text, lower-cased, equals one of List's texts exactly.
bool TextInList(const std::string& Text, const std::vector<std::string>& List);

// ---- Files and paths ----------------------------------------------------------------------

// Whether a new file can be made in Folder: an anonymous file (or, where the file system
// has none, one named by a fresh GUID of 32 hex digits and removed at once).
bool IsFolderWritable(const std::string& Folder);
// Size of the file (0 for a folder); -1 when it cannot be read.
std::int64_t GetFileSize64(const std::string& Path);

// The attribute bits the drive works with (the desktop's values).
inline constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr std::uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr std::uint32_t FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr std::uint32_t FILE_ATTRIBUTE_OFFLINE = 0x1000;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000;
inline constexpr std::uint32_t FILE_ATTRIBUTE_PINNED = 0x80000;
inline constexpr std::uint32_t FILE_ATTRIBUTE_UNPINNED = 0x100000;

// Bit 0x10 (directory) is set.
bool IsDirectoryAttr(std::uint32_t Attributes);
// Keeps read-only, hidden, directory, archive, temporary, offline, not content indexed,
// pinned and unpinned; clears every other bit.
std::uint32_t FileAttrMask(std::uint32_t Attributes);

// Deletes Folder with its contents: to the desktop's trash unless Permanent. With ShowUI
// the user confirms first through the prompt interface (platform/prompts.h; ProgressTitle
// is its title) and a "No" or no answer deletes nothing. True when everything was
// deleted. A folder the trash cannot take (another file system without a trash) stays
// and gives false: it is never deleted for good instead. The root "/" and an empty name
// are refused.
bool ShellDeleteFolder(const std::string& Folder, const std::string& ProgressTitle, bool ShowUI,
                       bool Permanent);
// ShellDeleteFolder's question (titled ProgressTitle) for Folder: true on "Yes".
bool ConfirmShellDelete(const std::string& Folder, const std::string& ProgressTitle, bool Permanent);

// URL decoding: "+" becomes a blank; "%" with two hex digits the byte they name. A run of
// such bytes that is valid UTF-8 gives its characters (file URLs here carry UTF-8); other
// bytes each give the character of that code (U+0000..U+00FF). "%" with two characters
// that are not hex digits gives U+FFFF for the three; a "%" with fewer than two characters
// after it gives U+FFFF and the rest is copied.
std::string UrlDecode(const std::string& Text);

// ---- Dates ----------------------------------------------------------------------------------

// The date plus the time; 0 when the date is impossible; the date alone when only the
// time is impossible.
TDateTime EncodeDateTimeSafe(int Year, int Month, int Day, int Hour, int Minute, int Second,
                             int MilliSecond);
// A file time (UTC) as a local date-time value through EncodeDateTimeSafe; 0 when it
// cannot be converted.
TDateTime FileTimeToLocalDateTime(const timespec& FileTime);
// The same for a desktop file time: 100-ns intervals since 1601-01-01 UTC.
TDateTime FileTimeToLocalDateTime(std::int64_t FileTime);

// ---- Registry ---------------------------------------------------------------------------

// The version of the registered spreadsheet program: the default value of
// "Software\Classes\Excel.Application\CurVer" (HKCU first, then HKLM), cut to its last two
// characters ("Excel.Application.16" gives "16"); empty when there is none.
std::string ExcelVersion();
// Whether the key exists; false on any error.
bool RegKeyExists(TRegRoot Root, const std::string& Key);
// Whether the key exists and holds the value (of either type).
bool RegValueExists(TRegRoot Root, const std::string& Key, const std::string& Name);
// Writes a DWORD value, creating the key; 0 on success, else a desktop error code:
// 5 (access denied) when the key cannot be opened or created or the write fails, 87
// (invalid parameter) for a malformed key path.
unsigned RegWriteDWORD(TRegRoot Root, const std::string& Key, const std::string& Name,
                       std::uint32_t Value);
// The DWORD value; 0 when the key or value cannot be read or the value is a string.
std::uint32_t RegReadDWORD(TRegRoot Root, const std::string& Key, const std::string& Name);
