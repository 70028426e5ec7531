/*
 * Brings each dialog in front of the transfer window that asked it, and filters the client
 * library's prompts. TQuestionPlacement is an event filter: on a dialog's Show event it makes the
 * dialog transient for the window its Asker callback returns, then queues a raise and activation.
 * TEditPrompts passes every call to an inner Prompts object, except the sign-in retry question. It
 * answers that one Cancel when the monitor's asking transfer is signing in with its link token.
 */
#include "edit/edit_questions.h"

#include "edit/editmonitor_form.h"
#include "edit/editprogress_form.h"
#include "platform/main_thread.h"

#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

TQuestionPlacement::TQuestionPlacement(std::function<QWidget*()> Asker, QObject* Parent)
    : QObject(Parent), FAsker(std::move(Asker)) {}

bool TQuestionPlacement::eventFilter(QObject* Watched, QEvent* Event) {
  // The event comes before the window is mapped: what is set now is there from the start.
  if (Event->type() != QEvent::Show) return false;
  auto* dialog = qobject_cast<QDialog*>(Watched);
  // Only top-level dialogs without a parent widget are handled; those with a parent are left as Qt
  // places them.
  if (!dialog || !dialog->isWindow() || dialog->parentWidget()) return false;
  QWidget* asker = FAsker ? FAsker() : nullptr;
  if (!asker || asker == dialog || !asker->isVisible()) return false;
  QWindow* own = dialog->windowHandle();
  QWindow* above = asker->windowHandle();
  if (!own || !above) return false;
  own->setTransientParent(above);
  QPointer<QDialog> shown(dialog);
  // The raise is deferred to a later turn of the event loop, after the window is shown; the
  // guarded pointer skips it if the dialog was closed or destroyed in between.
  QTimer::singleShot(0, dialog, [shown] {
    if (!shown || !shown->isVisible()) return;
    shown->raise();
    shown->activateWindow();
  });
  return false;
}

namespace {

class TEditPrompts : public platform::Prompts {
 public:
  TEditPrompts(std::shared_ptr<platform::Prompts> Inner, TEditMonitorForm* Monitor)
      : FInner(std::move(Inner)), FMonitor(Monitor) {}

  platform::MessageResult message_box(const std::string& title, const std::string& text,
                                      platform::MessageButtons buttons, platform::MessageIcon icon) override {
    // rfind from position 0 can only match at the start, so this is a prefix test on the message
    // text.
    if (buttons == platform::MessageButtons::RetryCancel && text.rfind("Could not sign in", 0) == 0 &&
        SigningInWithLinkToken())
      return platform::MessageResult::Cancel;
    return FInner->message_box(title, text, buttons, icon);
  }
  std::optional<platform::Credentials> ask_credentials(const std::string& title, const std::string& text,
                                                       const std::string& user, const std::string& password,
                                                       bool offer_remember, bool remember) override {
    return FInner->ask_credentials(title, text, user, password, offer_remember, remember);
  }
  std::optional<std::string> ask_password(const std::string& title, const std::string& text) override {
    return FInner->ask_password(title, text);
  }
  void balloon(const std::string& title, const std::string& text, platform::BalloonKind kind) override {
    FInner->balloon(title, text, kind);
  }

 private:
  bool SigningInWithLinkToken() const {
    // The library asks on the thread that runs the call: the window thread here.
    if (!platform::is_main_thread() || !FMonitor) return false;
    const TEditProgressForm* asker = FMonitor->AskingTransfer();
    return asker && asker->SigningInWithLinkToken();
  }

  std::shared_ptr<platform::Prompts> FInner;
  QPointer<TEditMonitorForm> FMonitor;
};

}  // namespace

std::shared_ptr<platform::Prompts> MakeEditPrompts(std::shared_ptr<platform::Prompts> Inner,
                                                   TEditMonitorForm* Monitor) {
  return std::make_shared<TEditPrompts>(std::move(Inner), Monitor);
}
