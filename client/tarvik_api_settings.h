// Session settings: the start-up of the client library and the loaders that fill the
// session values (tarvik_api_session.h) from the per-user registry.
//
// Registry values (HKCU, strings):
//   "Software\Tarvik\"                    APIHost, APIUsername*, APIPassword*, AuthToken*,
//                                         DontAskForFileTags, DontAskForFileEncryption and
//                                         the transfer values read by
//                                         TTarvik::LoadTransferSettings
//   "Software\Tarvik\Internet Settings\"  AccessType, ProxyHost, ProxyPort, ProxyAuth,
//                                         ProxyUsername*, ProxyPassword*, CAFile,
//                                         StallTimeout, ShortStallTimeout
// (* protected with ProtectText, aes.h). "CAFile" names a PEM file of certificate
// authorities trusted for the service instead of the system's; when it is empty the
// environment variable VELMO_CA_FILE is used. "StallTimeout" is the stall limit of every
// request in whole seconds (StallLimit in the session values; default 60);
// "ShortStallTimeout" the bound of the requests that may do without their answer and of
// every request while the server is known silent (ShortStallLimit; default 3).
#pragma once

#include "client/ini_file.h"
#include "client/tarvik_api_session.h"
#include "platform/messages.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr const char* kTarvikKey = "Software\\Tarvik\\";
inline constexpr const char* kInternetSettingsKey = "Software\\Tarvik\\Internet Settings\\";

// The App Paths entry of the dialog program: its default value names the installed
// program, whose folder holds the defaults file for Velmo.Dialog (see InitializeTarvikAPI).
inline constexpr const char* kDialogAppPathsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Velmo.Dialog.exe";

// Built-in addresses of the organisation that runs the service.
inline constexpr const char* kBuiltInEndpoint = "https://ambrel.tarvik.example";
inline constexpr const char* kBuiltInWikiURL = "https://help.tarvik.example/";
inline constexpr const char* kBuiltInDriveWikiURL = "https://help.tarvik.example/drive-faq";
inline constexpr const char* kBuiltInTermsOfUseURL = "https://tarvik.example/terms";
inline constexpr const char* kBuiltInPrivacyPolicyURL = "https://tarvik.example/privacy";
inline constexpr const char* kBuiltInSupportEmail = "support@tarvik.example";

// Start-up of the library, once per process (later calls do nothing): program-name
// switches, registered messages, built-in defaults, the data folder (for the program named
// exactly "Velmo.Dialog": the folder of its App Paths entry when that folder exists), the
// defaults file (ReadDefaultsFile), transfer defaults, LoadLoginInfo and the cache-list
// name. Programs call it at the start of main; creating a TTarvik calls it
// too, so code that only uses client objects needs nothing else.
void InitializeTarvikAPI();

// Sets ExeFileName and the switches IsDriveProgram, IsUploaderProgram and IsEditProgram
// from a program file name ("Velmo.Drive"; a ".exe" ending is allowed).
void ApplyProgramNameSwitches(const std::string& ExeFileName);

// Reads "Software\Tarvik\Internet Settings\" into InternetConnection, CAFile,
// StallLimit and ShortStallLimit.
void LoadInternetSettings();
// LoadInternetSettings, empties the session token, reads the account (address, user name,
// password, authentication token), ends an account for this run only and runs
// ParseServerAddress.
void LoadLoginInfo();
// Normalises LoginInfo.Address and splits it into ServerHost, ServerPath and ServerPort;
// empties DAVEndpoint.
void ParseServerAddress();

// Stores Info as the account: empties the session token and SessionFilePassword, copies
// Info into LoginInfo and runs ParseServerAddress. Unless TemporaryAuthToken or
// AccountForThisRun is set, then
// writes "APIHost" and the protected "APIUsername"/"APIPassword" (both deleted without a
// user name) and "AuthToken" (deleted when empty), and, with Broadcast, tells every
// client object of the user's programs to reload: "TarvikSignInMessage" when a token or a
// user name and a password are stored, else "TarvikSignOutMessage" (wParam
// ApplicationWindow(), lParam 0); the broadcast goes out also when a write failed.
// Registry errors are ignored. Windows of the calling thread reload before it returns.
void SaveLoginInfo(const TLoginInfo& Info, bool Broadcast = true);
// Writes InternetConnection to "Software\Tarvik\Internet Settings\" ("AccessType" as the
// decimal ordinal, "ProxyAuth" "1" or "0", credentials protected) and broadcasts
// "TarvikConnectSettings" (0, 0): every client object disconnects and reloads them.
// Registry errors are ignored.
void SaveInternetSettings();

// The program's main window, sent as wParam of the sign-in broadcasts so that a program
// can tell its own broadcast from another's (the drive ignores its own). 0 until set.
void SetApplicationWindow(platform::messages::WindowHandle Window);
platform::messages::WindowHandle ApplicationWindow();

// ---- Defaults file ------------------------------------------------------------------------

// Reads an encrypted defaults file (aes.h for the layout; a UTF-8 or UTF-16 byte-order mark
// decides the text's encoding) with DefaultsPassphrase() into Ini. False, and Ini left
// empty, when the file is missing, unreadable, or does not decode or decrypt.
bool LoadDefaultsIni(const std::string& FileName, TMemIniFile& Ini);
// The same for a defaults file's content Bytes.
bool LoadDefaultsText(const std::string& Bytes, TMemIniFile& Ini);
// Start-up step of the defaults file: when FileName (normally DefaultsFileName) exists and
// decrypts, its [Default] keys replace the built-in values of the session (integer keys
// count as on only when they read 1; "Label" missing gives "Tarvik Ambrel", "ShowVelmoDAV"
// missing gives off). "WikiURL": in the drive programs the built-in help address becomes
// the drive FAQ page; a value not starting with "http" gets "http://" in front. Any
// failure leaves the session as it was, silently. True when the file was read.
bool ReadDefaultsFile(const std::string& FileName);

// ---- Temporary cache list -----------------------------------------------------------------
//
// CacheListFileName ("Velmo.Cache.tmp" in the private temporary folder) remembers the remote
// id of files the dialog downloaded or uploaded: UTF-8 with byte-order mark, lines
// "<full local path>=<remote id>" separated by CR LF, newest first, at most 1000 lines,
// each path once. Paths are compared with letter case, as Linux file names are; the name
// of a line is the text before its last "=" (paths may hold "=", ids do not).

inline constexpr std::size_t kCacheListMaxLines = 1000;

// Moves or adds the line Name=Value to the top and drops lines beyond 1000. The list is
// written to a new private file and renamed into place; an existing list is read without
// following a link. Names or values with line breaks, and every error, are ignored.
void SaveCacheEntry(const std::string& Name, const std::string& Value);
// The entries of the list as (name, value), newest first; empty when there is none.
std::vector<std::pair<std::string, std::string>> ReadCacheList();
// The entries of a list's content Text (what ReadCacheList reads from the file).
std::vector<std::pair<std::string, std::string>> ParseCacheList(std::string_view Text);
// The value stored for Name, or empty.
std::string FindCacheEntry(const std::string& Name);

// ---- Version ------------------------------------------------------------------------------

// The suite's version: Compact gives the four numbers with at least two digits each, run
// together ("23012300" for 23.1.23.0); otherwise "Version 23.1.23.0". Without a version
// both forms are "Version 23.1.23".
std::string VersionCaption(bool Compact);
