/*
 * Holds the service's accounts and tokens in memory under one mutex. Accounts and
 * authentication-token digests are loaded from users.xml at start, and the whole file is written
 * again after each change to them. Passwords are kept as hash_secret hashes and checked with
 * secret_matches; authentication tokens are kept only as token_digest values. Sessions, one-time
 * temporary tokens and pending browser sign-ins live in maps that are never saved. A browser
 * sign-in moves through begin, approve and collect; collect removes the pending entry and hands
 * out an authentication token.
 */
#include "testservice/user_store.h"

#include "testservice/atomic_file.h"
#include "testservice/secret_hash.h"

#include <pugixml.hpp>

#include <sstream>
#include <stdexcept>

namespace testservice {

UserStore::UserStore(std::filesystem::path data_dir) : file_(data_dir / "users.xml") {
  std::error_code ec;
  // A missing file, or one whose existence cannot be checked, leaves the store empty, with new ids
  // starting at 101.
  if (!std::filesystem::exists(file_, ec)) return;
  pugi::xml_document doc;
  auto result = doc.load_file(file_.c_str());
  if (!result)
    throw std::runtime_error("cannot read " + file_.string() + ": " + result.description());
  for (auto node : doc.child("users").children("user")) {
    Account a;
    a.user.id = node.attribute("id").value();
    a.user.login = node.attribute("login").value();
    a.user.name = node.attribute("name").value();
    a.user.email = node.attribute("email").value();
    // Missing attributes take the UserRecord defaults: organization "0", isorg "1" and provider
    // true.
    a.user.organization = node.attribute("organization").as_string("0");
    a.user.is_org = node.attribute("isorg").as_string("1");
    a.user.has_provider = node.attribute("provider").as_bool(true);
    a.password_hash = node.attribute("password").value();
    for (auto opt : node.children("option"))
      a.user.options.emplace_back(opt.attribute("name").value(), opt.text().get());
    // Entries without an id or a login are skipped and do not move the id counter.
    if (a.user.id.empty() || a.user.login.empty()) continue;
    // The next id stays above every loaded one: ids 101 and 105 make it 106. stoull throws on a
    // non-numeric id, which ends the constructor with that exception.
    next_user_id_ = std::max<uint64_t>(next_user_id_, std::stoull(a.user.id) + 1);
    accounts_.push_back(std::move(a));
  }
  for (auto node : doc.child("users").children("authtoken"))
    auth_tokens_[node.attribute("digest").value()] = node.attribute("user").value();
}

// Rebuilds the whole document from memory and writes it with write_file_atomically. Sessions,
// temporary tokens and pending sign-ins are not written. Callers must hold mutex_.
void UserStore::save_locked() const {
  pugi::xml_document doc;
  auto root = doc.append_child("users");
  for (const auto& a : accounts_) {
    auto n = root.append_child("user");
    n.append_attribute("id") = a.user.id.c_str();
    n.append_attribute("login") = a.user.login.c_str();
    n.append_attribute("name") = a.user.name.c_str();
    n.append_attribute("email") = a.user.email.c_str();
    n.append_attribute("organization") = a.user.organization.c_str();
    n.append_attribute("isorg") = a.user.is_org.c_str();
    n.append_attribute("provider") = a.user.has_provider;
    n.append_attribute("password") = a.password_hash.c_str();
    for (const auto& [name, value] : a.user.options) {
      auto o = n.append_child("option");
      o.append_attribute("name") = name.c_str();
      o.text() = value.c_str();
    }
  }
  for (const auto& [digest, user] : auth_tokens_) {
    auto n = root.append_child("authtoken");
    n.append_attribute("digest") = digest.c_str();
    n.append_attribute("user") = user.c_str();
  }
  std::ostringstream out;
  doc.save(out);
  write_file_atomically(file_, out.str());
}

const UserStore::Account* UserStore::find_login_locked(const std::string& login) const {
  for (const auto& a : accounts_)
    if (a.user.login == login) return &a;
  return nullptr;
}

UserRecord UserStore::add_user(const std::string& login, const std::string& password) {
  std::lock_guard lock(mutex_);
  // An existing login only gets a new password hash; its id, names and options stay as they were.
  for (auto& a : accounts_) {
    if (a.user.login == login) {
      a.password_hash = hash_secret(password);
      save_locked();
      return a.user;
    }
  }
  Account a;
  a.user.id = std::to_string(next_user_id_++);
  a.user.login = login;
  // A new account uses the login as its display name and builds a placeholder email from it.
  a.user.name = login;
  a.user.email = login + "@example.invalid";
  a.password_hash = hash_secret(password);
  accounts_.push_back(a);
  save_locked();
  return a.user;
}

std::optional<UserRecord> UserStore::find_login(const std::string& login) const {
  std::lock_guard lock(mutex_);
  if (auto a = find_login_locked(login)) return a->user;
  return std::nullopt;
}

std::optional<UserRecord> UserStore::find_id(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& a : accounts_)
    if (a.user.id == id) return a.user;
  return std::nullopt;
}

bool UserStore::update(const UserRecord& user) {
  std::lock_guard lock(mutex_);
  for (auto& a : accounts_) {
    if (a.user.id == user.id) {
      // The whole record is replaced, options included. The password hash lives in Account and is
      // not touched.
      a.user = user;
      save_locked();
      return true;
    }
  }
  return false;
}

std::vector<UserRecord> UserStore::users() const {
  std::lock_guard lock(mutex_);
  std::vector<UserRecord> out;
  for (const auto& a : accounts_) out.push_back(a.user);
  return out;
}

std::optional<UserRecord> UserStore::check_password(const std::string& login,
                                                    const std::string& password) const {
  std::lock_guard lock(mutex_);
  auto a = find_login_locked(login);
  if (!a || !secret_matches(password, a->password_hash)) return std::nullopt;
  return a->user;
}

bool UserStore::session_valid_locked(const Session& s) const {
  // A session is valid while it is younger than lifetime_ and not forced expired. With the default
  // of 3600 s, one issued 3599 s ago passes and one issued 3600 s ago counts as Expired.
  return !s.forced_expired && std::chrono::steady_clock::now() - s.issued < lifetime_;
}

std::string UserStore::open_session(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  std::string token = random_token();
  // Each session takes the next serial, so the third session opened is labelled
  // "session:<login>#3".
  sessions_[token] = Session{user_id, next_serial_++, std::chrono::steady_clock::now(), false};
  return token;
}

SessionCheck UserStore::check_session(const std::string& token) const {
  std::lock_guard lock(mutex_);
  SessionCheck check;
  auto it = sessions_.find(token);
  if (it == sessions_.end()) {
    // Unknown tokens still get a label, and the token text never reaches the log: empty stays
    // empty, "*" stays "*", anything else becomes "unknown". The state stays Unknown.
    check.label = token.empty() ? "" : token == "*" ? "*" : "unknown";
    return check;
  }
  std::string login;
  // The login is looked up by user id; a session whose account is gone gets an empty login in its
  // label.
  for (const auto& a : accounts_)
    if (a.user.id == it->second.user_id) login = a.user.login;
  bool valid = session_valid_locked(it->second);
  check.state = valid ? TokenState::Valid : TokenState::Expired;
  check.user_id = it->second.user_id;
  // An expired session keeps its user id and takes an "expired:" label, so callers can tell it
  // apart from an unknown token.
  check.label = std::string(valid ? "session:" : "expired:") + login + "#" +
                std::to_string(it->second.serial);
  return check;
}

void UserStore::expire_sessions(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  for (auto& [token, s] : sessions_)
    if (user_id.empty() || s.user_id == user_id) s.forced_expired = true;
}

void UserStore::set_session_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  // The lifetime is read when a session is checked, so a change also applies to sessions already
  // handed out.
  lifetime_ = lifetime;
}

std::string UserStore::issue_auth_token(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  // The token is two random tokens joined together. Only its digest is stored and saved, so the
  // token text exists only in the return value.
  std::string token = random_token() + random_token();
  auth_tokens_[token_digest(token)] = user_id;
  save_locked();
  return token;
}

std::optional<UserRecord> UserStore::user_for_auth_token(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = auth_tokens_.find(token_digest(token));
  // An empty token always gives nullopt, and so does a digest whose user no longer exists.
  if (token.empty() || it == auth_tokens_.end()) return std::nullopt;
  for (const auto& a : accounts_)
    if (a.user.id == it->second) return a.user;
  return std::nullopt;
}

void UserStore::revoke_auth_tokens(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  // Removes every token of the user and saves the file, even when none matched.
  std::erase_if(auth_tokens_, [&](const auto& kv) { return kv.second == user_id; });
  save_locked();
}

std::string UserStore::issue_temporary_token(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  std::string token = random_token();
  temporary_[token] = user_id;
  return token;
}

std::optional<UserRecord> UserStore::consume_temporary_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  auto it = temporary_.find(token);
  if (it == temporary_.end()) return std::nullopt;
  std::string user_id = it->second;
  // The token is erased before the account is looked up, so it is used up even when no account
  // matches.
  temporary_.erase(it);
  for (const auto& a : accounts_)
    if (a.user.id == user_id) return a.user;
  return std::nullopt;
}

std::string UserStore::begin_browser_sign_in() {
  std::lock_guard lock(mutex_);
  std::string token = random_token();
  // A new entry has no approved user, which collect reports as Waiting.
  pending_[token] = Pending{};
  return token;
}

bool UserStore::approve_browser_sign_in(const std::string& temporary_token,
                                        const std::string& user_id) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(temporary_token);
  if (it == pending_.end()) return false;
  // A second approval overwrites the first; the user id is not checked against the accounts.
  it->second.approved_user = user_id;
  return true;
}

UserStore::BrowserSignIn UserStore::collect_browser_sign_in(const std::string& temporary_token,
                                                            std::string& auth_token) {
  std::string user_id;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(temporary_token);
    if (it == pending_.end()) return BrowserSignIn::Unknown;
    if (it->second.approved_user.empty()) return BrowserSignIn::Waiting;
    user_id = it->second.approved_user;
    pending_.erase(it);
  }
  // The lock is released first because issue_auth_token takes mutex_ itself. The pending entry was
  // already erased, so a second collect for the same token answers Unknown.
  auth_token = issue_auth_token(user_id);
  return BrowserSignIn::Approved;
}

std::string UserStore::label_for(const std::string& token) const {
  // The same label that check_session builds, with the same lookup under the lock.
  return check_session(token).label;
}

}  // namespace testservice
