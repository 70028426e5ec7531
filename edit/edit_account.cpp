#include "edit/edit_account.h"

#include "client/aes.h"
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "platform/prompts.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '/')) s.pop_back();
  return s;
}

std::tuple<std::string, std::string, int, std::string> server_of(const std::string& address) {
  std::string a = trim_end(address);
  if (lower(a).size() >= 4 && lower(a).compare(a.size() - 4, 4, "/api") == 0) a.resize(a.size() - 4);
  std::string scheme = "https";
  if (const size_t at = a.find("://"); at != std::string::npos) {
    scheme = lower(a.substr(0, at));
    a.erase(0, at + 3);
  }
  std::string host = a, path;
  if (const size_t slash = a.find('/'); slash != std::string::npos) {
    host = a.substr(0, slash);
    path = trim_end(a.substr(slash));
  }
  int port = scheme == "http" ? 80 : 443;
  if (const size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    try {
      port = std::stoi(host.substr(colon + 1));
    } catch (...) {
      port = -1;
    }
    host.resize(colon);
  }
  return {scheme, lower(host), port, path};
}

}  // namespace

std::string ConfiguredAddress() {
  InitializeTarvikAPI();
  std::string endpoint;
  bool forced;
  {
    auto s = LockSession();
    endpoint = s->DefaultEndpoint;
    forced = s->ForceEndpoint;
  }
  if (forced) return endpoint;
  const std::string stored = RegReadString(platform::Registry::CurrentUser, kTarvikKey, "APIHost");
  return stored.empty() ? endpoint : stored;
}

bool SameServer(const std::string& A, const std::string& B) { return server_of(A) == server_of(B); }

void EditSaveLoginInfo(const TLoginInfo& Info) { SaveLoginInfo(Info, false); }

std::string StoredUserName() {
  return UnprotectText(RegReadString(platform::Registry::CurrentUser, kTarvikKey, "APIUsername"));
}

std::string AccountFolderName(const std::string& Address, const std::string& UserName) {
  const auto [scheme, host, port, path] = server_of(Address);
  (void)scheme;
  auto escaped = [](const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f || c == '%' || c == '/' || c == '\\') {
        out += '%';
        out += hex[u >> 4];
        out += hex[u & 15];
      } else {
        out += c;
      }
    }
    return out;
  };
  return escaped(UserName) + "@" + escaped(host) + ":" + std::to_string(port) + escaped(path);
}

namespace {

// The account a link switched to, waiting for a sign-in there to work.
std::optional<TLoginInfo>& pending_switch() {
  static std::optional<TLoginInfo> pending;
  return pending;
}

// No server, user name, password or authentication token is stored, and no server is
// forced: the user has not chosen a server yet.
bool NothingStored() {
  if (LockSession()->ForceEndpoint) return false;
  for (const char* name : {"APIHost", "APIUsername", "APIPassword", "AuthToken"})
    if (!RegReadString(platform::Registry::CurrentUser, kTarvikKey, name).empty()) return false;
  return true;
}

// The account of this run only: the stored one stays as it is.
void UseForThisRun(const TLoginInfo& Info) {
  {
    auto s = LockSession();
    s->AccountForThisRun = true;  // nothing of it is stored, also not by the sign-in window
    s->UserInfo = TUserInfo{};    // the lock decisions ask for this user's information
    s->SessionToken.clear();
    s->SessionTokenTime = 0;
    s->SessionFilePassword.clear();
    s->LoginInfo = Info;
  }
  ParseServerAddress();
}

// Uses Info for this run and stores it once a sign-in there has worked.
TLinkAccount SwitchAfterSignIn(const TLoginInfo& Info) {
  UseForThisRun(Info);
  pending_switch() = LockSession()->LoginInfo;
  return TLinkAccount::Saved;
}

}  // namespace

TLinkAccount ApplyLinkAccount(const TEditLink& Link) {
  // A switch that an earlier link asked for and no sign-in confirmed is not stored later.
  pending_switch().reset();
  if (Link.Address.empty()) return TLinkAccount::Unchanged;
  const std::string configured = ConfiguredAddress();
  TLoginInfo current = LockSession()->LoginInfo;

  if (configured.empty() && Link.Token.empty()) {
    // No server yet: the link's becomes it once a sign-in there has worked, so that an
    // address that leads nowhere is never kept.
    current.Address = Link.Address;
    if (!Link.UserName.empty()) current.UserName = Link.UserName;
    LockSession()->TemporaryAuthToken.clear();
    return SwitchAfterSignIn(current);
  }

  if (configured.empty() || SameServer(Link.Address, configured)) {
    const bool forThisRun = LockSession()->AccountForThisRun;
    const bool sameRunUser = forThisRun && !Link.UserName.empty() && Link.UserName == current.UserName;
    if ((!SameServer(current.Address, configured) && !configured.empty()) || (forThisRun && !sameRunUser)) {
      // Back from another server or user: the stored account again.
      LoadLoginInfo();
      auto s = LockSession();
      s->UserInfo = TUserInfo{};
      current = s->LoginInfo;
    }
    const bool otherUser = !Link.UserName.empty() && Link.UserName != current.UserName;
    if (Link.Address == current.Address && !otherUser) return TLinkAccount::Unchanged;
    if (otherUser && !current.UserName.empty()) {
      // A link from any web page may name any user: the stored account never changes
      // for it, and its password never goes out under another name.
      TLoginInfo info;
      info.Address = Link.Address;
      info.UserName = Link.UserName;
      if (!Link.Token.empty()) {
        LockSession()->TemporaryAuthToken = Link.Token;
        UseForThisRun(info);
        return TLinkAccount::TokenOnly;
      }
      // Agreed to and signed in earlier in this run: that session goes on, unasked.
      if (UseRememberedAccount(Link.Address, Link.UserName)) return TLinkAccount::OtherUser;
      const auto answer = platform::prompts()->message_box(
          "Velmo Edit",
          "The link opens a file as the user " + Link.UserName + ", but you are signed in as " +
              current.UserName + ".\r\n\r\nSign in as " + Link.UserName + " for this file?",
          platform::MessageButtons::YesNoDefaultNo, platform::MessageIcon::Warning);
      if (answer != platform::MessageResult::Yes) return TLinkAccount::Unchanged;
      LockSession()->TemporaryAuthToken.clear();
      UseForThisRun(info);  // without the stored password: the sign-in asks for it
      return TLinkAccount::OtherUser;
    }
    current.Address = Link.Address;
    // No account yet: the link's user name is the one to sign in with.
    if (!Link.UserName.empty()) current.UserName = Link.UserName;
    // A link that signs in with its own token changes this run only.
    LockSession()->TemporaryAuthToken = Link.Token;
    EditSaveLoginInfo(current);
    return TLinkAccount::Saved;
  }

  if (!Link.Token.empty()) {
    TLoginInfo info;
    info.Address = Link.Address;
    info.UserName = Link.UserName;
    LockSession()->TemporaryAuthToken = Link.Token;
    UseForThisRun(info);
    return TLinkAccount::TokenOnly;
  }

  if (NothingStored()) {
    // A first link: no account to keep, nothing of one to send anywhere. The link's
    // server is offered for sign-in, and kept once a sign-in there has worked.
    current.Address = Link.Address;
    current.UserName = Link.UserName;
    current.Password.clear();
    current.AuthToken.clear();
    LockSession()->TemporaryAuthToken.clear();
    return SwitchAfterSignIn(current);
  }

  const auto answer = platform::prompts()->message_box(
      "Velmo Edit",
      "The link opens a file on " + Link.Address + ", not on your server " + configured +
          ".\r\n\r\nSign in there with your stored user name and password, and make it your "
          "server?",
      platform::MessageButtons::YesNoDefaultNo, platform::MessageIcon::Warning);
  if (answer != platform::MessageResult::Yes) return TLinkAccount::Refused;
  if (!SameServer(current.Address, configured)) {
    LoadLoginInfo();
    current = LockSession()->LoginInfo;
  }
  // What the user agreed to: the stored user name and password, never the link's name,
  // and not the authentication token, which the configured server gave.
  current.Address = Link.Address;
  current.AuthToken.clear();
  LockSession()->TemporaryAuthToken.clear();
  return SwitchAfterSignIn(current);
}

void CommitLinkAccount() {
  auto& pending = pending_switch();
  if (!pending) return;
  TLoginInfo info;
  std::string token;
  TDateTime tokenTime;
  {
    auto s = LockSession();
    // The user the link or the stored account named; without one, whoever signed in
    // there in the sign-in window.
    const bool otherUser = !pending->UserName.empty() && s->LoginInfo.UserName != pending->UserName;
    if (s->SessionToken.empty() || s->SessionToken == "*" || !s->AccountForThisRun ||
        !SameServer(s->LoginInfo.Address, pending->Address) || otherUser)
      return;
    info = s->LoginInfo;  // with a password typed in the sign-in window meanwhile
    token = s->SessionToken;
    tokenTime = s->SessionTokenTime;
    s->AccountForThisRun = false;
  }
  pending.reset();
  EditSaveLoginInfo(info);
  // Storing the account ends no session: the one that proved it goes on.
  auto s = LockSession();
  s->SessionToken = token;
  s->SessionTokenTime = tokenTime;
}

namespace {

struct TRunAccount {
  TLoginInfo Login;
  std::string SessionToken;
  TDateTime SessionTokenTime = 0;
  TUserInfo UserInfo;
  bool ForThisRun = false;
};

std::vector<TRunAccount>& run_accounts() {
  static std::vector<TRunAccount> accounts;
  return accounts;
}

}  // namespace

void RememberSessionAccount() {
  TRunAccount a;
  {
    auto s = LockSession();
    if (s->SessionToken.empty() || s->SessionToken == "*" || s->LoginInfo.Address.empty()) return;
    a = {s->LoginInfo, s->SessionToken, s->SessionTokenTime, s->UserInfo, s->AccountForThisRun};
  }
  auto& accounts = run_accounts();
  std::erase_if(accounts, [&](const TRunAccount& k) {
    return SameServer(k.Login.Address, a.Login.Address) && k.Login.UserName == a.Login.UserName;
  });
  accounts.push_back(std::move(a));
}

bool SessionIsAccount(const std::string& Server, const std::string& UserName) {
  const TLoginInfo current = LockSession()->LoginInfo;
  return SameServer(Server, current.Address) && (UserName.empty() || UserName == current.UserName);
}

bool UseRememberedAccount(const std::string& Server, const std::string& UserName) {
  const auto& accounts = run_accounts();
  const TRunAccount* found = nullptr;
  for (const auto& k : accounts) {
    if (!SameServer(k.Login.Address, Server) || (!UserName.empty() && k.Login.UserName != UserName)) continue;
    if (found && UserName.empty()) return false;  // which one is meant cannot be told
    found = &k;
  }
  if (!found) return false;
  const TRunAccount chosen = *found;
  RememberSessionAccount();
  pending_switch().reset();
  {
    auto s = LockSession();
    s->LoginInfo = chosen.Login;
    s->SessionToken = chosen.SessionToken;
    s->SessionTokenTime = chosen.SessionTokenTime;
    s->UserInfo = chosen.UserInfo;
    s->AccountForThisRun = chosen.ForThisRun;
    s->SessionFilePassword.clear();
    s->TemporaryAuthToken.clear();
  }
  ParseServerAddress();
  return true;
}
