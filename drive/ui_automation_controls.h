// The settings window's controls that screen readers and test tools can drive: buttons,
// check boxes, edits, link labels and static texts that answer Qt accessibility with the
// component name (its objectName) as name and identity, their class name under
// kClassNameText, their value as text ("0", "1" or "2" for a check box), and press and
// toggle actions.
//
//   InstallAutomationProviders();               // once, in main() or a test
//   auto* ok = new UIAutomation::TButton("OK", parent);
//   ok->setObjectName("btOk");
//   QAccessible::queryAccessibleInterface(ok)->text(QAccessible::Name);   // "btOk"
#pragma once

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <functional>

namespace UIAutomation {

// The text kind under which each control answers its class name ("TButton", "TCheckBox",
// "TEdit", "TLinkLabel", "TStaticText"): the class-name property of the automation tools.
inline constexpr QAccessible::Text kClassNameText = QAccessible::UserText;

// Each class names itself to Qt (Q_OBJECT), so that accessibility asks for its own
// interface before the one of the Qt control it extends.

class TButton : public QPushButton {
  Q_OBJECT

 public:
  using QPushButton::QPushButton;
};

class TCheckBox : public QCheckBox {
  Q_OBJECT

 public:
  using QCheckBox::QCheckBox;
};

class TEdit : public QLineEdit {
  Q_OBJECT

 public:
  using QLineEdit::QLineEdit;
};

// A label with link markup; pressing it activates its first link, as a click on it would.
class TLinkLabel : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;
  void Click();
};

// A label of plain text; pressing it runs OnClick.
class TStaticText : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;
  std::function<void()> OnClick;
  void Click();
};

}  // namespace UIAutomation

// Registers the accessibility interfaces of the five classes (idempotent).
void InstallAutomationProviders();
