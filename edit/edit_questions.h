// Where Velmo.Edit's questions appear, and which ones it leaves unasked.
//
// A transfer window stays above other windows until the user first turns to it. A question
// it asks (the newer-local question, the sign-in window, a password prompt) would open
// behind it, unseen while it holds the program. So every dialog that opens while a
// transfer window is on screen becomes that window's own (transient for it, which window
// managers keep above it), comes to the front and takes the focus.
#pragma once

#include "platform/prompts.h"

#include <QObject>

#include <functional>
#include <memory>

class QWidget;
class TEditMonitorForm;

class TQuestionPlacement : public QObject {
 public:
  // Asker: the window a dialog opening now belongs to (null: none on screen).
  TQuestionPlacement(std::function<QWidget*()> Asker, QObject* Parent);

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  std::function<QWidget*()> FAsker;
};

// The prompts of Velmo.Edit: Inner's, except that the client library's question whether
// to retry a failed sign-in is answered Cancel unseen while a transfer signs in with its
// link's one-time token: the token cannot be tried again, and the transfer window says
// what failed and what to do, so a box asking for a password would only mislead.
std::shared_ptr<platform::Prompts> MakeEditPrompts(std::shared_ptr<platform::Prompts> Inner,
                                                   TEditMonitorForm* Monitor);
