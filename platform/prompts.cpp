/*
 * Holds the process-wide Prompts implementation behind a mutex. It lazily installs a default that
 * answers every question with Cancel or nullopt and drops balloons. MainThreadPrompts wraps
 * another implementation: each question becomes a closure with copies of its arguments and the
 * shared inner pointer. call_on_main_thread runs it with the stored time-out, and an empty result
 * (no answer in time) becomes Cancel or nullopt. Balloons are only posted and never waited for.
 */
#include "prompts.h"

#include "main_thread.h"

#include <mutex>

namespace platform {
namespace {

// Default until set_prompts installs something: Cancel for message boxes, nullopt for both
// prompts, and balloons ignored.
class CancellingPrompts : public Prompts {
 public:
  MessageResult message_box(const std::string&, const std::string&, MessageButtons,
                            MessageIcon) override {
    return MessageResult::Cancel;
  }
  std::optional<Credentials> ask_credentials(const std::string&, const std::string&,
                                             const std::string&, const std::string&, bool,
                                             bool) override {
    return std::nullopt;
  }
  std::optional<std::string> ask_password(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  void balloon(const std::string&, const std::string&, BalloonKind) override {}
};

std::mutex g_mutex;  // guards g_prompts; taken alone
// Null until set_prompts or the first prompts() call fills it.
std::shared_ptr<Prompts> g_prompts;

}  // namespace

MainThreadPrompts::MainThreadPrompts(std::shared_ptr<Prompts> inner,
                                     std::chrono::milliseconds timeout)
    : inner_(std::move(inner)), timeout_(timeout) {}

// Each call copies its arguments into the carried work: it may outlive this call.
MessageResult MainThreadPrompts::message_box(const std::string& title, const std::string& text,
                                             MessageButtons buttons, MessageIcon icon) {
  // Captures inner_ by shared_ptr copy, so the inner implementation stays alive while the work
  // waits on the main thread, even if this wrapper is gone.
  std::function<MessageResult()> fn = [inner = inner_, title, text, buttons, icon] {
    return inner->message_box(title, text, buttons, icon);
  };
  // An empty result, as after a time-out, answers Cancel, the same as a user who cancelled.
  return call_on_main_thread(std::move(fn), timeout_).value_or(MessageResult::Cancel);
}

std::optional<Credentials> MainThreadPrompts::ask_credentials(
    const std::string& title, const std::string& text, const std::string& user,
    const std::string& password, bool offer_remember, bool remember) {
  std::function<std::optional<Credentials>()> fn = [inner = inner_, title, text, user,
                                                    password, offer_remember, remember] {
    return inner->ask_credentials(title, text, user, password, offer_remember, remember);
  };
  // value_or(std::nullopt) flattens the two layers: a time-out and a cancelled dialog both give
  // nullopt.
  return call_on_main_thread(std::move(fn), timeout_).value_or(std::nullopt);
}

std::optional<std::string> MainThreadPrompts::ask_password(const std::string& title,
                                                           const std::string& text) {
  std::function<std::optional<std::string>()> fn = [inner = inner_, title, text] {
    return inner->ask_password(title, text);
  };
  // As in ask_credentials, a time-out and a cancel both come back as nullopt.
  return call_on_main_thread(std::move(fn), timeout_).value_or(std::nullopt);
}

void MainThreadPrompts::balloon(const std::string& title, const std::string& text,
                                BalloonKind kind) {
  // Posted without waiting, so a busy main thread never blocks the caller.
  post_to_main_thread([inner = inner_, title, text, kind] { inner->balloon(title, text, kind); });
}

void set_prompts(std::shared_ptr<Prompts> p) {
  std::lock_guard lock(g_mutex);
  g_prompts = std::move(p);
}

std::shared_ptr<Prompts> prompts() {
  std::lock_guard lock(g_mutex);
  // Created under the lock, so concurrent first callers share one instance; after
  // set_prompts(nullptr), a fresh cancelling default is made here.
  if (!g_prompts) g_prompts = std::make_shared<CancellingPrompts>();
  return g_prompts;
}

}  // namespace platform
