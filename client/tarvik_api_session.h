// Session state: the values that every TTarvik object of a program shares (the account,
// the proxy settings, the session token and its age, the server address in parts, the
// installation defaults, the transfer limits and the program-name switches).
//
// The values live in one TSessionValues per process. Several threads read and write them
// (the sign-in on the calling thread, token requests on call workers, the drive's many
// callback threads), so every access goes through the process lock:
//
//   { auto s = LockSession(); s->SessionToken.clear(); s->SessionTokenTime = 0; }
//   std::string host = SessionSnapshot().ServerHost;   // a copy of everything
//
// Hold a TSessionAccess only briefly: never across a request, a registry access, a prompt
// or a callback. The lock is recursive, so helpers that lock may be called under it.
// Loading and storing the values is in tarvik_api_settings.h.
#pragma once

#include "client/date_time.h"
#include "client/tarvik_api_records.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

// How the program reaches the Internet; the ordinal is what the registry stores, in the
// order of the connection dialog's choices.
enum TInternetAccessType : int {
  atDirect = 0,  // no proxy, not even one from the environment
  atAuto = 1,    // the system's settings (the proxy environment variables)
  atProxy = 2,   // the proxy named in TInternetAccessProxy
};

struct TInternetAccessProxy {
  std::string Host;
  std::string Port;  // the port as text, may be empty
  bool UseAuth = false;
  std::string Username;
  std::string Password;
};

struct TInternetConnection {
  TInternetAccessType AccessType = atAuto;
  TInternetAccessProxy Proxy;
};

struct TLoginInfo {
  std::string Address;    // as typed, or as normalised by ParseServerAddress
  std::string UserName;
  std::string Password;
  std::string AuthToken;  // the long-lived token of a browser sign-in
  // The storage-provider identity of the account; nothing fills these, they travel along.
  std::string ProviderId;
  std::string ProviderTypeId;
  std::string ProviderName;
  std::string ProviderTitle;
};

inline constexpr std::chrono::milliseconds kDefaultStallLimit{60000};
inline constexpr std::chrono::milliseconds kDefaultShortStallLimit{3000};

// One set per process. Field names are the suite's variable names.
struct TSessionValues {
  TLoginInfo LoginInfo;
  TInternetConnection InternetConnection;
  // The token every request carries: "*" while one is requested and while a token-free
  // function runs; empty when there is none.
  std::string SessionToken;
  TDateTime SessionTokenTime = 0;  // local time of receipt; 0 whenever the token is emptied
  std::string TemporaryAuthToken;  // one-time token of an edit link
  // LoginInfo is an account given for this run only (an edit link's other user or
  // server): SaveLoginInfo and the sign-in keep it in memory and store nothing, and the
  // sign-in window shows it instead of the stored one. LoadLoginInfo ends it.
  bool AccountForThisRun = false;
  std::string AutoLoginCode;
  std::string SessionFilePassword;

  // Derived from LoginInfo.Address by ParseServerAddress, its only writer.
  std::string ServerHost;
  std::string ServerPath;  // "" or "/segment...", put in front of every request path
  std::uint16_t ServerPort = 443;

  std::string UserAgent = "JVQ.Win.Free";
  std::string ExeFileName;  // file name of the running program
  std::string DataFolder;   // folder of the defaults file, with a trailing "/"
  std::string DefaultsFileName;
  std::string CacheListFileName;
  // PEM file of the certificate authorities trusted for the service instead of the
  // system's ("" = the system's). Registry value "CAFile" of the Internet settings, else
  // the environment variable VELMO_CA_FILE.
  std::string CAFile;
  // A request that receives and sends nothing for this long fails as a broken connection
  // does (registry value "StallTimeout" of the Internet settings, in seconds).
  std::chrono::milliseconds StallLimit = kDefaultStallLimit;
  // The bound of a request that may do without its answer (a client that asked for it,
  // TTarvik::UseShortStallLimit), and of every request while ServerSilent is set: it fails
  // when the server sends nothing, or a connection cannot be made, for this long
  // (registry value "ShortStallTimeout" of the Internet settings, in seconds; never above
  // StallLimit).
  std::chrono::milliseconds ShortStallLimit = kDefaultShortStallLimit;
  // Set while the program knows the server does not answer (a request found it silent and
  // none has been answered since): requests then wait for it ShortStallLimit at most.
  bool ServerSilent = false;

  // Installation defaults ([Default] of the defaults file).
  std::string Entity = "Tarvik";
  std::string ProductLabel = "Tarvik Ambrel Apps";
  std::string DefaultEndpoint;
  std::string WikiURL;
  std::string TermsOfUseURL;
  std::string PrivacyPolicyURL;
  std::string SupportEmail;
  std::string UpdateURL;
  std::string UpdateVersion;
  bool ForceEndpoint = false;
  bool Secure = false;
  bool ForceSecure = false;
  bool UseOSUsername = false;
  bool ShowVelmoDAV = true;
  bool AutoUnlock = false;
  bool DontAskForFileTags = false;
  bool DontAskForFileEncryption = false;

  // Transfer limits (TTarvik::LoadTransferSettings).
  std::int64_t DownloadByteRate = 0;  // units of 1000 bytes per second; 0 = unlimited
  std::int64_t UploadByteRate = 0;
  bool MultiStreamDownload = false;
  bool MultiStreamUpload = false;
  bool MultiStreamDownloadDrive = false;  // never true while MultiStreamDownload is false
  bool MultiStreamUploadDrive = false;
  std::int64_t MultiStreamDownloadSize = 157286400;  // bytes
  std::int64_t MultiStreamUploadSize = 104857600;
  std::uint32_t MultiStreamDownloadCount = 4;  // at most 64
  std::uint32_t MultiStreamUploadCount = 4;
  // Connections per server that the transfer settings call for (16 plus the stream
  // counts). The HTTP session opens one connection per running request, so this is
  // advisory for code that runs parts in parallel.
  std::uint32_t ConnectionsPerServer = 16;

  // Program-name switches.
  bool IsDriveProgram = false;     // Velmo.Drive or Velmo.Drive.Uploader
  bool IsUploaderProgram = false;  // Velmo.Drive.Uploader
  bool IsEditProgram = false;      // a name starting with Velmo.Edit
  bool IsWindows8OrLater = true;

  TUserInfo UserInfo;
  std::string DAVEndpoint;  // emptied by every ParseServerAddress
};

// Exclusive access to the process's session values while it lives.
class TSessionAccess {
 public:
  TSessionAccess();
  TSessionValues* operator->() { return values_; }
  TSessionValues& operator*() { return *values_; }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  TSessionValues* values_;
};

TSessionAccess LockSession();
// A copy of all values, taken under the lock.
TSessionValues SessionSnapshot();

// Shorthands for the values the call machinery reads and writes most.
std::string SessionToken();
std::string TemporaryAuthToken();
// Empties SessionToken and sets SessionTokenTime to 0.
void ClearSessionToken();

// The critical section of the multi-stream download; each instance fills a cache line of
// its own, so parts that take it do not share a line with other hot data.
class alignas(64) TFixedCriticalSection {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void Enter() { lock(); }
  void Leave() { unlock(); }

 private:
  std::mutex mutex_;
};

// The one lock of the multi-stream download.
extern TFixedCriticalSection DownloadLock;

// Identifiers of the library's registered messages (set at start-up, read-only after).
extern unsigned TarvikSignInMessage;
extern unsigned TarvikSignOutMessage;
extern unsigned TarvikRefreshTools;
extern unsigned VelmoSettingsMessage;
extern unsigned TarvikSpeedLimit;
extern unsigned TarvikConnectSettings;
extern unsigned VelmoFolderRefreshMessage;
extern unsigned TarvikNotify;
