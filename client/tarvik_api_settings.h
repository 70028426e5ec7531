// Session settings: the start-up of the client library and the loaders that fill the
// session values (tarvik_api_session.h) from the per-user registry.
//
// Registry values (HKCU, strings):
//   "Software\Tarvik\"                    APIHost, APIUsername*, APIPassword*, AuthToken*,
//                                         DontAskForFileTags, DontAskForFileEncryption and
//                                         the transfer values read by
//                                         TTarvik::LoadTransferSettings
//   "Software\Tarvik\Internet Settings\"  AccessType, ProxyHost, ProxyPort, ProxyAuth,
//                                         ProxyUsername*, ProxyPassword*, CAFile
// (* protected with ProtectText, aes.h). "CAFile" names a PEM file of certificate
// authorities trusted for the service instead of the system's; when it is empty the
// environment variable VELMO_CA_FILE is used.
#pragma once

#include <string>

inline constexpr const char* kTarvikKey = "Software\\Tarvik\\";
inline constexpr const char* kInternetSettingsKey = "Software\\Tarvik\\Internet Settings\\";

// Built-in addresses of the organisation that runs the service.
inline constexpr const char* kBuiltInEndpoint = "https://ambrel.tarvik.example";
inline constexpr const char* kBuiltInWikiURL = "https://help.tarvik.example/";
inline constexpr const char* kBuiltInDriveWikiURL = "https://help.tarvik.example/drive-faq";
inline constexpr const char* kBuiltInTermsOfUseURL = "https://tarvik.example/terms";
inline constexpr const char* kBuiltInPrivacyPolicyURL = "https://tarvik.example/privacy";
inline constexpr const char* kBuiltInSupportEmail = "support@tarvik.example";

// Start-up of the library, once per process (later calls do nothing): program-name
// switches, registered messages, built-in defaults, transfer defaults, LoadLoginInfo and
// the cache-list name. Programs call it at the start of main; creating a TTarvik calls it
// too, so code that only uses client objects needs nothing else.
void InitializeTarvikAPI();

// Sets ExeFileName and the switches IsDriveProgram, IsUploaderProgram and IsEditProgram
// from a program file name ("Velmo.Drive"; a ".exe" ending is allowed).
void ApplyProgramNameSwitches(const std::string& ExeFileName);

// Reads "Software\Tarvik\Internet Settings\" into InternetConnection and CAFile.
void LoadInternetSettings();
// LoadInternetSettings, empties the session token, reads the account (address, user name,
// password, authentication token) and runs ParseServerAddress.
void LoadLoginInfo();
// Normalises LoginInfo.Address and splits it into ServerHost, ServerPath and ServerPort;
// empties DAVEndpoint.
void ParseServerAddress();
