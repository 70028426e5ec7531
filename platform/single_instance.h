// Single instance: a named lock that a second start of a program detects (in place of a
// named mutex created owned).
//
// The lock is flock on the file folders::runtime_dir()/locks/<name>.lock. The kernel drops
// it when the holder ends in any way, SIGKILL included, so a dead holder never blocks a
// new start. The descriptor is close-on-exec: programs we start do not inherit the lock.
#pragma once

#include <string>
#include <string_view>

namespace platform {

class SingleInstance {
 public:
  enum class State { owned, already_running, failed, released };

  // Takes the lock called name (any text; names are case-sensitive) without waiting.
  explicit SingleInstance(std::string_view name);
  ~SingleInstance();  // releases the lock when owned
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  State state() const { return state_; }
  // This object holds the lock.
  bool owned() const { return state_ == State::owned; }
  // Another holder (another process, or another object in this one) has it.
  bool already_running() const { return state_ == State::already_running; }
  // The lock file could not be made (no private runtime folder).
  bool failed() const { return state_ == State::failed; }

  // Lets the lock go before destruction (state released).
  void release();

  // The lock file's path for name.
  static std::string path_for(std::string_view name);

 private:
  int fd_ = -1;
  State state_ = State::failed;
};

}  // namespace platform
