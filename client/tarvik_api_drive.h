// Drive calls: what the drive and upload programs add to the client library beyond the
// common server methods. The TTarvik methods themselves are declared in tarvik_api.h
// (section "Drive calls") and implemented in tarvik_api_drive_listing.cpp,
// tarvik_api_drive_items.cpp and tarvik_api_online_editors.cpp; this header holds their
// types and the free routines of the drive programs (tarvik_api_drive_session.cpp).
//
//   TItemInfoMap page;
//   std::int64_t count = 0, total = 0;
//   std::string token;
//   bool refreshing = false;
//   if (t.GetFolderContents(id, page, 0, count, total, true, token, refreshing) && !refreshing)
//     ... page holds up to 1000 items; the next page starts at count - 1 and must begin
//     with the item that ended this one (ReadPageEnds), else the folder changed between ...
#pragma once

#include "client/tarvik_api_records.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

// One page of a folder listing keyed by item id.
using TItemInfoMap = std::map<std::string, TItemInfo>;

// Thrown by GetFolderContents when one listing names an item id twice (or names an id
// the caller's map already holds): the page cannot be trusted. The items read before the
// duplicate stay in the map.
class EDuplicateItemId : public std::runtime_error {
 public:
  explicit EDuplicateItemId(const std::string& Id)
      : std::runtime_error("Duplicates not allowed"), FId(Id) {}
  const std::string& Id() const { return FId; }

 private:
  std::string FId;
};

class TTarvik;

// The ids of the first and the last item of the listing page the client read last, in the
// server's order (the page map is in the ids' order); both empty for a page without items.
// Pages that overlap by one item join when the later one begins where the earlier ended:
// an item added or taken away before that position moves the later page.
struct TPageEnds {
  std::string First;
  std::string Last;
};
TPageEnds ReadPageEnds(const TTarvik& Client);

// A search filter that may be off; the server reads "0", "1" and "" (off).
enum TBooleanState : std::uint8_t { bsFalse, bsTrue, bsEmpty };
std::string_view BooleanStateText(TBooleanState State);

// How the search matches the name; the server reads the letters "e", "a", "o", "s", "d".
enum TSearchType : std::uint8_t { stPhrase, stAllWords, stAnyWord, stStartsWith, stEndsWith };
std::string_view SearchTypeLetter(TSearchType Type);

// The current user's key of the online editors: one string value per editor, named by
// the tool's Name and holding its Title (written by TTarvik::GetOnlineEditors).
inline constexpr const char* kOnlineEditorsKey = "Software\\Tarvik\\Online Editors\\";

// True while the process holds a session token (the "*" placeholder of a token request
// under way is no token).
bool IsSignedIn();

// Signs out and forgets the stored account: ends the session token, empties the user
// name, password and authentication token of LoginInfo, deletes "APIUsername",
// "APIPassword" and "AuthToken" under "Software\Tarvik\" and then, whatever failed
// before, stores the empty login, which broadcasts TarvikSignOutMessage to every program
// of the user (not while a one-time edit token is in use). An error of the first steps is
// rethrown after that.
void SignOutAndForget();

// How long the file-password prompt of the drive programs waits for the user.
inline constexpr std::chrono::milliseconds kFilePasswordTimeout = std::chrono::seconds(60);

// Asks for the password of an encrypted file without holding the calling thread for
// longer than Timeout: the prompt runs on the GUI thread while the calling thread waits;
// after Timeout it counts as cancelled. With a file-password window installed
// (SetFilePasswordHook, tarvik_api_methods.h) that window asks and checks, and its "Use
// this password for current session" box decides whether the accepted password becomes
// SessionFilePassword (else it is cleared). Without one, platform::prompts() asks as
// follows. Any thread except the GUI
// thread itself, where the prompt simply runs. With a FileId the entry is checked with the
// server ("doCheckEncryptionPhrase") and a wrong one asks again, all within Timeout.
// Password is the accepted entry (empty on cancel, time-out or a blank entry); it also
// becomes the session's file password (SessionFilePassword), as the prompt's "Use this
// password for current session" is ticked. Title: FileName, or "File Decryption".
void AskFilePasswordNonModal(const std::string& FileId, const std::string& FileName,
                             std::string& Password,
                             std::chrono::milliseconds Timeout = kFilePasswordTimeout);
