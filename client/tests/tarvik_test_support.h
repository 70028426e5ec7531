// Helpers of the client-core tests: a fake clock for the session rules, a client pointed
// at an in-process test service and a folder per test. Loopback servers for answers the
// service does not give (a raw server, tinyproxy) are in platform/tests/http_test_support.h.
#pragma once

#include "client/tarvik_api.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tarvik_test {

// Moves time on by each pause instead of waiting; records the pauses.
class FakeClock : public TTarvikClock {
 public:
  TDateTime Now() override;
  std::chrono::milliseconds PauseLength(std::chrono::milliseconds Rule) override;
  void Advance(std::chrono::seconds Seconds);
  std::vector<std::chrono::milliseconds> Pauses();
  // Called on the pausing thread at each pause.
  std::function<void(std::chrono::milliseconds)> OnPause;

 private:
  std::mutex lock_;  // guards the two below
  TDateTime now_ = ::Now();
  std::vector<std::chrono::milliseconds> pauses_;
};

// Session values for a client of address (account user/password; both may be empty).
void PointAt(const std::string& Address, const std::string& User = {},
             const std::string& Password = {});

// Records every OnStatus text and result.
struct StatusLog {
  std::mutex lock;  // guards texts
  std::vector<std::pair<std::string, TResultType>> texts;
  void Attach(TTarvik& Client);
  std::vector<std::string> Texts();
};

// What a program that a test starts reads at start: Address's account User (Password) as
// the user's stored sign-in, and a direct connection. Initialises the client library.
void SaveAccount(const std::string& Address, const std::string& User, const std::string& Password);

// The folder Name under the test's private folder (VELMO_TEST_ROOT), created if missing.
std::string TestDir(const std::string& Name);

}  // namespace tarvik_test
