/*
 * Test helpers for the client core: a clock that jumps ahead instead of sleeping, two ways to give
 * the client an account (stored in the settings, or only in the running session), a recorder of
 * status texts and a folder per test. FakeClock's time and pause list share one mutex, so a test
 * thread and the client's threads may use them together.
 */
#include "client/tests/tarvik_test_support.h"

#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"

#include <cstdlib>
#include <filesystem>

namespace tarvik_test {

TDateTime FakeClock::Now() {
  std::lock_guard l(lock_);
  return now_;
}

// now_ counts days, so a pause moves it on by Rule/86,400,000. For example, 1500 ms adds about
// 0.0000174. Returning zero means the caller never actually waits.
std::chrono::milliseconds FakeClock::PauseLength(std::chrono::milliseconds Rule) {
  {
    std::lock_guard l(lock_);
    pauses_.push_back(Rule);
    now_ += double(Rule.count()) / 86400000.0;
  }
  // The handler runs after the lock is released, so it may call Now, Advance or Pauses without
  // blocking on the same mutex.
  if (OnPause) OnPause(Rule);
  return std::chrono::milliseconds(0);
}

void FakeClock::Advance(std::chrono::seconds Seconds) {
  std::lock_guard l(lock_);
  now_ += double(Seconds.count()) / 86400.0;
}

// Returns a copy, so the caller can look at it while other threads keep adding pauses.
std::vector<std::chrono::milliseconds> FakeClock::Pauses() {
  std::lock_guard l(lock_);
  return pauses_;
}

void SaveAccount(const std::string& Address, const std::string& User, const std::string& Password) {
  InitializeTarvikAPI();
  RegWriteString(platform::Registry::CurrentUser, kInternetSettingsKey, "AccessType", "0");
  TLoginInfo login;
  login.Address = Address;
  login.UserName = User;
  login.Password = Password;
  SaveLoginInfo(login, false);
}

// Changes only the session in memory and leaves the stored settings alone. Tokens from an earlier
// account are dropped, and ParseServerAddress runs last, after the new address is set.
void PointAt(const std::string& Address, const std::string& User, const std::string& Password) {
  InitializeTarvikAPI();
  auto s = LockSession();
  s->LoginInfo = TLoginInfo{};
  s->LoginInfo.Address = Address;
  s->LoginInfo.UserName = User;
  s->LoginInfo.Password = Password;
  s->TemporaryAuthToken.clear();
  s->SessionToken.clear();
  s->SessionTokenTime = 0;
  ParseServerAddress();
}

void StatusLog::Attach(TTarvik& Client) {
  // The callback captures this, so the log must outlive the client or be replaced on it. The lock
  // is there because status may be reported from any thread.
  Client.OnStatus = [this](TTarvik*, const std::string& text, TResultType result) {
    std::lock_guard l(lock);
    texts.emplace_back(text, result);
  };
}

std::vector<std::string> StatusLog::Texts() {
  std::lock_guard l(lock);
  std::vector<std::string> out;
  for (auto& [t, r] : texts) out.push_back(t);
  return out;
}

std::string TestDir(const std::string& Name) {
  const char* root = std::getenv("VELMO_TEST_ROOT");
  // Falls back to /tmp when the variable is unset. create_directories leaves an existing folder as
  // it is.
  std::string dir = std::string(root ? root : "/tmp") + "/" + Name;
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace tarvik_test
