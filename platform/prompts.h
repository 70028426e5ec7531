// User prompts and notifications: message boxes, credential and password prompts, tray
// balloons.
//
// Code anywhere in the suite asks through prompts(), the process-wide implementation.
// Programs install the Qt one at start (prompts_qt.h: make_qt_prompts()); tests install
// a ScriptedPrompts (scripted_prompts.h). Until something is installed every question is
// answered "cancelled" and balloons are dropped.
//
// MainThreadPrompts makes any implementation callable from any thread: each call is
// carried to the main thread and waited for with a time-out (rules in main_thread.h); a
// call that times out answers "cancelled". Balloons never wait.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// YesNoDefaultNo: Yes and No with No as the default button, for questions where a hasty
// Return must not agree.
enum class MessageButtons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel, AbortRetryIgnore, YesNoDefaultNo };
enum class MessageIcon { None, Information, Warning, Error, Question };
// Cancel is also the answer when nobody answered: time-out, window closed, no GUI.
enum class MessageResult { Cancel, Ok, Yes, No, Retry, Abort, Ignore };
enum class BalloonKind { None, Information, Warning, Error };

struct Credentials {
  std::string user;
  std::string password;
  bool remember = false;  // only meaningful when the prompt offered it
};

class Prompts {
 public:
  virtual ~Prompts() = default;

  // A modal message with the given buttons and icon; the button pressed.
  virtual MessageResult message_box(const std::string& title, const std::string& text,
                                    MessageButtons buttons, MessageIcon icon) = 0;
  // Asks for a user name and password (sign-in, proxy), prefilled with user and password;
  // offer_remember shows a "remember" choice, prefilled with remember.
  // nullopt when cancelled.
  virtual std::optional<Credentials> ask_credentials(const std::string& title,
                                                     const std::string& text,
                                                     const std::string& user,
                                                     const std::string& password,
                                                     bool offer_remember, bool remember) = 0;
  // Asks for a password alone (file password); nullopt when cancelled.
  virtual std::optional<std::string> ask_password(const std::string& title,
                                                  const std::string& text) = 0;
  // A passing notification; returns at once.
  virtual void balloon(const std::string& title, const std::string& text, BalloonKind kind) = 0;
};

// How long a prompt carried to the main thread waits for the user before it counts as
// cancelled.
inline constexpr std::chrono::milliseconds kDefaultPromptTimeout = std::chrono::minutes(5);

// Carries every call of inner to the main thread (see above).
class MainThreadPrompts : public Prompts {
 public:
  explicit MainThreadPrompts(std::shared_ptr<Prompts> inner,
                             std::chrono::milliseconds timeout = kDefaultPromptTimeout);
  MessageResult message_box(const std::string& title, const std::string& text,
                            MessageButtons buttons, MessageIcon icon) override;
  std::optional<Credentials> ask_credentials(const std::string& title, const std::string& text,
                                             const std::string& user,
                                             const std::string& password, bool offer_remember,
                                             bool remember) override;
  std::optional<std::string> ask_password(const std::string& title,
                                          const std::string& text) override;
  void balloon(const std::string& title, const std::string& text, BalloonKind kind) override;

 private:
  std::shared_ptr<Prompts> inner_;
  std::chrono::milliseconds timeout_;
};

// Installs the process-wide implementation (nullptr restores the cancelling default).
void set_prompts(std::shared_ptr<Prompts> p);
// The installed implementation; never nullptr. Safe from any thread.
std::shared_ptr<Prompts> prompts();

}  // namespace platform
