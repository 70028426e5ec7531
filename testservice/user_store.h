// The service's accounts and every kind of token it hands out.
//
// Accounts (with salted password hashes) and authentication-token hashes are kept in
// <data>/users.xml; session tokens, one-time temporary tokens and pending browser
// sign-ins live in memory only, so a restart signs every client out. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testservice {

struct UserRecord {
  std::string id;                  // numeric text, never "0"
  std::string login;               // us_login, the sign-in name
  std::string name;                // us_name (display name)
  std::string email;
  std::string organization = "0";  // us_organization
  std::string is_org = "1";        // us_isorg: "0" none, "1" member (may lock), "2" admin
  bool has_provider = true;        // false: the token answer carries notice "2"
  // Children of "us_options" in the user information, in order (e.g. workwithtrash=y).
  std::vector<std::pair<std::string, std::string>> options;
};

enum class TokenState { Valid, Expired, Unknown };

struct SessionCheck {
  TokenState state = TokenState::Unknown;
  std::string user_id;
  std::string label;  // log form: "session:<login>#<n>", never the token itself
};

class UserStore {
 public:
  // Loads <data_dir>/users.xml when it exists. Throws std::runtime_error when it is
  // unreadable.
  explicit UserStore(std::filesystem::path data_dir);

  // Creates the account, or sets a new password for an existing login. Returns it.
  UserRecord add_user(const std::string& login, const std::string& password);
  std::optional<UserRecord> find_login(const std::string& login) const;
  std::optional<UserRecord> find_id(const std::string& id) const;
  // Replaces the stored fields (matched by id; the password stays). False when unknown.
  bool update(const UserRecord& user);
  std::vector<UserRecord> users() const;

  // The account when login and password match, else nullopt.
  std::optional<UserRecord> check_password(const std::string& login,
                                           const std::string& password) const;

  // Session tokens: valid for session_lifetime after they are handed out, until expired.
  std::string open_session(const std::string& user_id);
  SessionCheck check_session(const std::string& token) const;
  // Forces every session of the user (all users when empty) to count as expired.
  void expire_sessions(const std::string& user_id = {});
  void set_session_lifetime(std::chrono::seconds lifetime);

  // Long-lived authentication tokens (browser sign-in, getTokenByAuthToken).
  std::string issue_auth_token(const std::string& user_id);
  std::optional<UserRecord> user_for_auth_token(const std::string& token) const;
  void revoke_auth_tokens(const std::string& user_id);

  // One-time temporary tokens (sign-in with us_login "TEMPAUTHTOKEN"): the first use
  // consumes it, whatever the outcome.
  std::string issue_temporary_token(const std::string& user_id);
  std::optional<UserRecord> consume_temporary_token(const std::string& token);

  // Browser sign-in: getTempAuthToken starts one, the browser page (or a test) approves
  // it for a user, getAuthTokenStatus then collects the authentication token once.
  std::string begin_browser_sign_in();
  bool approve_browser_sign_in(const std::string& temporary_token, const std::string& user_id);
  enum class BrowserSignIn { Unknown, Waiting, Approved };
  BrowserSignIn collect_browser_sign_in(const std::string& temporary_token,
                                        std::string& auth_token);

  // What the request log shows for a token: "*", "session:<login>#<n>", "expired:...",
  // "unknown" or "" for an empty token.
  std::string label_for(const std::string& token) const;

 private:
  struct Session {
    std::string user_id;
    uint64_t serial = 0;
    std::chrono::steady_clock::time_point issued;
    bool forced_expired = false;
  };
  struct Account {
    UserRecord user;
    std::string password_hash;
  };
  struct Pending {
    std::string approved_user;  // empty while waiting
  };

  void save_locked() const;
  const Account* find_login_locked(const std::string& login) const;
  bool session_valid_locked(const Session& s) const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;  // guards everything below; taken last, never while waiting
  std::vector<Account> accounts_;
  std::map<std::string, std::string> auth_tokens_;  // token digest -> user id (saved)
  std::map<std::string, Session> sessions_;         // token -> session
  std::map<std::string, std::string> temporary_;    // token -> user id
  std::map<std::string, Pending> pending_;          // temporary token -> state
  std::chrono::seconds lifetime_{3600};
  uint64_t next_serial_ = 1;
  uint64_t next_user_id_ = 101;
};

}  // namespace testservice
