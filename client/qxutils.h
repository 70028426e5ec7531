// QXUtils: the small text, path, shell and date routines shared by the client library and
// the programs. Every routine is a free function without state of its own and never
// throws (except RegWriteString on a failed write); failures give the empty text, 0, -1
// or false as documented per call.
// Texts are UTF-8; "8-bit text" means a byte string.
#pragma once

#include "client/date_time.h"
#include "platform/file_stamp.h"
#include "platform/messages.h"
#include "platform/registry.h"

#include <QIcon>

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// ---- Text conversions ------------------------------------------------------------------

// The one base64 of the client: MIME form (RFC 2045), standard alphabet, "=" padding,
// lines of 76 characters separated by CR LF, no line break after the last line.
std::string Base64EncodeBytes(const void* Data, std::size_t Size);
std::string Base64EncodeBytes(const std::vector<std::uint8_t>& Bytes);
// Decodes base64, skipping CR and LF anywhere. Any other character outside the alphabet,
// padding that is not at the end, or a dangling single character makes it fail: false and
// Bytes cleared. Missing final padding is accepted.
bool Base64DecodeBytes(std::string_view Base64, std::vector<std::uint8_t>& Bytes);

// Base64EncodeBytes of the UTF-8 bytes of Text.
std::string Base64EncodeText(const std::string& Text);
// The decoded bytes read as UTF-8 (invalid sequences become U+FFFD); empty when the input
// is not valid base64.
std::string Base64DecodeText(std::string_view Base64);

// Form encoding of the UTF-8 bytes of Text: A-Z a-z 0-9 and ! ' ( ) * - . _ ~ stay, a
// blank becomes "+", every other byte "%XX" with upper-case hex digits.
std::string UrlEncodeForm(std::string_view Text);
// Whether UrlEncodeForm keeps the byte as it is.
bool IsUrlSafeChar(unsigned char Byte);

// MD5 of the bytes as 32 lower-case hex digits.
std::string MD5Hex(std::string_view Bytes);
// MD5Hex of the current local date-time value written as a decimal number without its
// ".": a multipart boundary.
std::string NewUniqueId();
// The account name of the user the process runs as; "Unknown" when it cannot be read,
// never empty.
std::string WindowsUserName();

// ---- Text order ----------------------------------------------------------------------

// The shell's logical order of names: letters compared without regard to case, runs of
// the digits 0-9 compared by their value ("file2" before "file10", "a01" equal to "a1").
// Negative, 0 or positive as A sorts before, with or after B.
int CompareTextLogical(std::string_view A, std::string_view B);

// ---- Paths and shell -------------------------------------------------------------------

// Long-path form of a full path. Linux paths have no length prefix and "\" is an ordinary
// character in a file name, so the path comes back unchanged.
std::string LongPath(const std::string& Path);
// The user's local application-data folder (XDG data home), no trailing "/".
std::string LocalAppDataFolder();
// The user's documents folder, no trailing "/".
std::string DocumentsFolder();
// The user's private temporary folder (0700, never the shared /tmp), with a trailing "/",
// created when missing.
std::string TempFolder();
// The desktop theme's icon for a path judged by its name alone (the file need not exist);
// a folder icon when IsFolder. Theme icons scale, so Large (32 px instead of 16 px) is the
// size the caller should draw it at. A null icon when the theme has none.
QIcon ShellIcon(const std::string& Path, bool Large, bool IsFolder);
// The type name of the path judged by its name alone ("Plain text document"); for an
// extension the mime database does not know, "<EXT> File", and "File" without extension.
std::string FileTypeName(const std::string& Path);
// Size of the file (0 for a folder) and its last-write time in UTC as
// "yyyy-mm-dd hh:nn:ss" in LastWrite; -1 and an empty LastWrite when it cannot be read.
// Stamp (when given) gets the file's content stamp of the same look (nullopt with -1).
std::int64_t FileSizeAndTime(const std::string& Path, std::string& LastWrite,
                             std::optional<platform::files::ContentStamp>* Stamp = nullptr);
// The program of the default application for files with this extension (".odt" or "odt"):
// the first word of its desktop entry's Exec line (the part between the first two quotes
// when it is quoted). Empty when the extension has no known type or no default application.
std::string AssociatedApp(const std::string& Extension);
// Executable of the process owning the active window on an X server (its _NET_WM_PID);
// empty on Wayland, without a display, or when the window does not name its process:
// callers treat that as "unknown program".
std::string ForegroundProcessPath();
// The suite's version (major.minor.release.build, missing parts 0); true when known.
bool FileVersion(int& Major, int& Minor, int& Release, int& Build);
// Process privileges do not exist here; always 0 (success).
unsigned SetPrivilege(const std::string& Name, bool Enable);
// True: the system offers everything the suite checks Windows 8 for.
bool CheckWindows8();

// ---- Size and date texts ---------------------------------------------------------------

// Kilobytes rounded up with digit groups: "0 KB", "1 KB", "1,234 KB". Negative counts
// show as 0.
std::string FormatKBSize(std::int64_t Bytes);
// FormatKBSize of a decimal text; of 0 when the text is not a whole number.
std::string FormatKBSizeText(const std::string& Text);
// "532 bytes" below 1000 bytes, else KB, MB, GB, TB, PB or EB (powers of 1024) with three
// significant digits, truncated; a unit moves up once the number would reach 1000:
// "0.97 KB", "1.30 KB", "22.9 KB", "2.05 MB", "999 MB", "0.97 GB". Negative counts show as 0.
std::string FormatByteSize(std::int64_t Bytes);
// FormatByteSize of a decimal text; of 0 when the text is not a whole number.
std::string FormatByteSizeText(const std::string& Text);
// The integer part, plus 1 when the fraction is above 0.
std::int64_t RoundUp(double Value);
// Text without "-", " ", ":", "T", "Z" and the locale's date and time separators, trimmed.
std::string StripDateSeparators(const std::string& Text);
// A server date ("yyyy-mm-dd hh:nn:ss", ISO "yyyy-mm-ddThh:nn:ssZ" or the bare digits)
// as a value; missing trailing parts count 0; 0 when it is no valid date.
TDateTime ParseServerDateTime(const std::string& Text);
// A UTC value in the local time zone (with the daylight rule of that date); unchanged
// when it cannot be converted.
TDateTime UtcToLocal(TDateTime Value);
// "yyyy-mm-dd hh:nn:ss"; empty when the value is outside years 1..9999.
std::string DateTimeToServerText(TDateTime Value);
// A server date for display: local time in the user's short date and short time format;
// empty for an empty or blank text, "0000-00-00 00:00:00" and any text that is no date.
std::string FormatServerDateTime(const std::string& Text);
// As FormatServerDateTime with the seconds shown.
std::string FormatServerDateTimeLong(const std::string& Text);
// Distance between two values in whole seconds, rounded, never negative.
std::int64_t SecondsBetween(TDateTime A, TDateTime B);

// ---- Registry --------------------------------------------------------------------------
//
// Each routine opens its own registry object on Root (the HKCU or HKLM hive) and closes
// it again. Key paths use "\" separators.

using TRegRoot = platform::Registry::Hive;

// A failed registry write (RegWriteString); what() is the registry's error text.
class ERegistryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The string value; empty when the key or value is missing, is a DWORD, or anything fails.
std::string RegReadString(TRegRoot Root, const std::string& Key, const std::string& Name);
// The DWORD value read as a signed 32-bit number; Default when the key or value is missing
// or is a string.
int RegReadInteger(TRegRoot Root, const std::string& Key, const std::string& Name, int Default);
// Writes a string value, creating the key when missing. False when the key cannot be
// opened or created; throws ERegistryException when the key opened but the write failed.
bool RegWriteString(TRegRoot Root, const std::string& Key, const std::string& Name,
                    const std::string& Value);
// Writes a DWORD value, creating the key when missing; every error is swallowed.
void RegWriteInteger(TRegRoot Root, const std::string& Key, const std::string& Name, int Value);
// Deletes a value without creating the key; true only when the value existed and is gone.
bool RegRemoveValue(TRegRoot Root, const std::string& Key, const std::string& Name);

// ---- Program messages ------------------------------------------------------------------

// How long SendCopyData waits for the receiver's answer.
inline constexpr std::chrono::milliseconds kCopyDataTimeout = std::chrono::seconds(30);

// Sends Text as copy-data to Target: dwData Code, wParam the Sender window, the bytes the
// UTF-16 (little-endian) units of Text without a terminator, so an empty text sends no
// bytes. Waits for the receiver (at most Timeout) and ignores its answer. Nothing when
// Target is 0. Code may be a plain number or a registered message number.
void SendCopyData(const std::string& Text, std::uintptr_t Code, platform::messages::WindowHandle Target,
                  platform::messages::WindowHandle Sender,
                  std::chrono::milliseconds Timeout = kCopyDataTimeout);
// The text of copy-data sent by SendCopyData (UTF-16LE bytes back to UTF-8; a dangling
// odd byte is dropped, unpaired surrogates become U+FFFD).
std::string CopyDataText(std::string_view Bytes);

// The registered name under which a dropped file travels between programs.
inline constexpr const char* kDropFilesMessageName = "Velmo.DropFiles";

// Hands FileName to Window as a dropped file. Programs here have no drop-files message:
// the file name goes as copy-data with dwData the registered message "Velmo.DropFiles" and
// the name as SendCopyData writes it. The call returns once the receiver has taken it (at
// most 5 s); the receiver's answer does not matter. Nothing when Window is 0.
void PostDropFiles(platform::messages::WindowHandle Window, const std::string& FileName);
// Whether Data is such a drop; FileName then holds the file name.
bool IsDropFiles(const platform::messages::CopyData& Data, std::string& FileName);
