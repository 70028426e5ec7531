// A scripted Prompts for tests: answers from queues filled beforehand and records every
// call (what was asked, on which thread). Safe from any thread.
//
//   auto fake = std::make_shared<platform::ScriptedPrompts>();
//   fake->answer_message(platform::MessageResult::Retry);
//   fake->answer_credentials(platform::Credentials{"ann", "secret"});
//   platform::set_prompts(fake);
//   ... code under test ...
//   EXPECT_EQ(fake->calls().at(0).text, "...");
//
// A question with no queued answer of its kind is answered as cancelled (Cancel, nullopt)
// and still recorded.
#pragma once

#include "prompts.h"

#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class ScriptedPrompts : public Prompts {
 public:
  enum class Kind { Message, Credentials, Password, Balloon };
  struct Call {
    Kind kind = Kind::Message;
    std::string title;
    std::string text;
    MessageButtons buttons = MessageButtons::Ok;     // Message
    MessageIcon icon = MessageIcon::None;            // Message
    std::string user;                                // Credentials: the prefilled name
    std::string password;                            // Credentials: the prefilled password
    bool offer_remember = false;                     // Credentials
    bool remember = false;                           // Credentials
    BalloonKind balloon = BalloonKind::None;         // Balloon
    std::thread::id thread;                          // the thread that asked
  };

  void answer_message(MessageResult result);
  void answer_credentials(std::optional<Credentials> answer);
  void answer_password(std::optional<std::string> answer);

  std::vector<Call> calls() const;
  size_t call_count() const;
  // Answers queued but not asked for yet.
  size_t pending_answers() const;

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
  static Call make_call(Kind kind, const std::string& title, const std::string& text);

  mutable std::mutex mutex_;  // guards everything below; taken alone
  std::deque<MessageResult> messages_;
  std::deque<std::optional<Credentials>> credentials_;
  std::deque<std::optional<std::string>> passwords_;
  std::vector<Call> calls_;
};

}  // namespace platform
