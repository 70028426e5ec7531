/*
 * Implements the scripted Prompts fake. Each question method builds a Call stamped with the asking
 * thread and appends it to calls_. It then pops the oldest answer from that kind's own deque, or
 * gives a cancelled answer when the deque is empty. The answer_* methods push onto the back of the
 * same deques, so answers come out in the order they were queued, separately per kind. Every
 * member is touched only under mutex_.
 */
#include "scripted_prompts.h"

namespace platform {
namespace {

// Pops the front of queue, or returns fallback as a T when the queue is empty. Callers already
// hold mutex_, so the empty check and the pop cannot race.
template <class T, class D>
T take(std::deque<T>& queue, D fallback) {
  if (queue.empty()) return fallback;
  T value = std::move(queue.front());
  queue.pop_front();
  return value;
}

}  // namespace

ScriptedPrompts::Call ScriptedPrompts::make_call(Kind kind, const std::string& title,
                                                 const std::string& text) {
  Call call;
  call.kind = kind;
  call.title = title;
  call.text = text;
  // Runs on the caller's thread inside each question method, so tests can check which thread
  // raised the prompt.
  call.thread = std::this_thread::get_id();
  return call;
}

void ScriptedPrompts::answer_message(MessageResult result) {
  std::lock_guard lock(mutex_);
  messages_.push_back(result);
}

void ScriptedPrompts::answer_credentials(std::optional<Credentials> answer) {
  std::lock_guard lock(mutex_);
  credentials_.push_back(std::move(answer));
}

void ScriptedPrompts::answer_password(std::optional<std::string> answer) {
  std::lock_guard lock(mutex_);
  passwords_.push_back(std::move(answer));
}

std::vector<ScriptedPrompts::Call> ScriptedPrompts::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

size_t ScriptedPrompts::call_count() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

size_t ScriptedPrompts::pending_answers() const {
  std::lock_guard lock(mutex_);
  // Balloon has no queue, because balloon returns nothing, so only three kinds are summed.
  return messages_.size() + credentials_.size() + passwords_.size();
}

MessageResult ScriptedPrompts::message_box(const std::string& title, const std::string& text,
                                           MessageButtons buttons, MessageIcon icon) {
  std::lock_guard lock(mutex_);
  Call call = make_call(Kind::Message, title, text);
  call.buttons = buttons;
  call.icon = icon;
  calls_.push_back(std::move(call));
  // Example: after one answer_message(Retry), the first message_box returns Retry and the second
  // returns Cancel. Both calls are recorded.
  return take(messages_, MessageResult::Cancel);
}

std::optional<Credentials> ScriptedPrompts::ask_credentials(const std::string& title,
                                                            const std::string& text,
                                                            const std::string& user,
                                                            const std::string& password,
                                                            bool offer_remember,
                                                            bool remember) {
  std::lock_guard lock(mutex_);
  Call call = make_call(Kind::Credentials, title, text);
  call.user = user;
  call.password = password;
  call.offer_remember = offer_remember;
  call.remember = remember;
  calls_.push_back(std::move(call));
  // A queued nullopt and an empty queue give the same nullopt. A test can therefore script an
  // explicit cancel ahead of a later real answer.
  return take(credentials_, std::optional<Credentials>());
}

std::optional<std::string> ScriptedPrompts::ask_password(const std::string& title,
                                                         const std::string& text) {
  std::lock_guard lock(mutex_);
  Call call = make_call(Kind::Password, title, text);
  calls_.push_back(std::move(call));
  return take(passwords_, std::optional<std::string>());
}

void ScriptedPrompts::balloon(const std::string& title, const std::string& text,
                              BalloonKind kind) {
  std::lock_guard lock(mutex_);
  Call call = make_call(Kind::Balloon, title, text);
  call.balloon = kind;
  calls_.push_back(std::move(call));
}

}  // namespace platform
