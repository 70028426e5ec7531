/*
 * Gives five widget classes Qt accessibility interfaces, so that screen readers and test tools can
 * read and drive them. Once InstallAutomationProviders registers AutomationFactory, the factory
 * matches each widget to a provider. TProvider answers the name, value, class name and read-only
 * state. Each subclass supplies Value and SetValue, and some add a press or toggle action that
 * works the widget as a user's click would. TLinkLabel::Click and TStaticText::Click are where the
 * press action lands for the two label kinds.
 */
#include "drive/ui_automation_controls.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QRegularExpression>

#include <charconv>
#include <string>

namespace UIAutomation {

void TLinkLabel::Click() {
  // Finds the first double-quoted href attribute in the label's markup. For the text <a
  // href="x">go</a> this emits linkActivated("x"); text without such an attribute emits nothing.
  static const QRegularExpression href(QStringLiteral("href\\s*=\\s*\"([^\"]*)\""));
  const auto match = href.match(text());
  if (match.hasMatch()) emit linkActivated(match.captured(1));
}

void TStaticText::Click() {
  // An empty OnClick makes a press do nothing.
  if (OnClick) OnClick();
}

}  // namespace UIAutomation

namespace {

using namespace UIAutomation;

// The part the five share: the component name as name, nothing for the other texts.
class TProvider : public QAccessibleWidget {
 public:
  TProvider(QWidget* Widget, QAccessible::Role Role) : QAccessibleWidget(Widget, Role) {}

  QString text(QAccessible::Text Kind) const override {
    switch (Kind) {
      case QAccessible::Name: return widget()->objectName();
      case QAccessible::Value: return Value();
      case kClassNameText: {
        // The class's own name, without its namespace.
        const QString name = QString::fromLatin1(widget()->metaObject()->className());
        // lastIndexOf returns -1 when the name has no colon, so mid(0) keeps the whole name. For
        // UIAutomation::TButton it returns TButton.
        return name.mid(name.lastIndexOf(QLatin1Char(':')) + 1);
      }
      default: return {};
    }
  }
  void setText(QAccessible::Text Kind, const QString& Text) override {
    // Like a value provider refusing a disabled or read-only control, except static
    // texts, whose caption may be set although they report read-only.
    if (Kind == QAccessible::Value && (!IsReadOnly() || AlwaysSettable())) SetValue(Text);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    // Read-only comes from the subclass: by default a disabled widget, for TEdit the edit's own
    // flag, and always for TStaticText.
    s.readOnly = IsReadOnly();
    return s;
  }
  // By default a control offers no actions, and doAction ignores any name; the subclasses with a
  // press or toggle override both.
  QStringList actionNames() const override { return {}; }
  void doAction(const QString&) override {}

 protected:
  virtual QString Value() const = 0;
  virtual void SetValue(const QString& Text) = 0;
  virtual bool IsReadOnly() const { return !widget()->isEnabled(); }
  virtual bool AlwaysSettable() const { return false; }
};

class TButtonProvider : public TProvider {
 public:
  explicit TButtonProvider(TButton* B) : TProvider(B, QAccessible::Button), FButton(B) {}
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& Name) override {
    if (Name == pressAction() && FButton->isEnabled()) FButton->click();
  }

 protected:
  QString Value() const override { return FButton->text(); }
  void SetValue(const QString& Text) override { FButton->setText(Text); }

 private:
  TButton* FButton;
};

class TCheckBoxProvider : public TProvider {
 public:
  explicit TCheckBoxProvider(TCheckBox* B) : TProvider(B, QAccessible::CheckBox), FBox(B) {}
  QStringList actionNames() const override { return {pressAction(), toggleAction()}; }
  void doAction(const QString& Name) override {
    if (!FBox->isEnabled()) return;
    if (Name == pressAction() || Name == toggleAction()) FBox->click();
  }
  QAccessible::State state() const override {
    QAccessible::State s = TProvider::state();
    s.checkable = true;
    s.checked = FBox->checkState() == Qt::Checked;
    // Mixed is reported only when the box is tristate, whatever checkState returns.
    s.checkStateMixed = FBox->checkState() == Qt::PartiallyChecked && FBox->isTristate();
    return s;
  }

 protected:
  QString Value() const override {
    switch (FBox->checkState()) {
      case Qt::Checked: return QStringLiteral("1");
      case Qt::PartiallyChecked: return QStringLiteral("2");
      default: return QStringLiteral("0");
    }
  }
  // The state from a number: 1 on, 2 grayed (where the box allows it), anything else off.
  void SetValue(const QString& Text) override {
    const std::string t = Text.trimmed().toStdString();
    int value = 0;
    // If parsing fails or characters follow the number, the value becomes 0. So " 1 " trims to "1"
    // and checks the box, while "1x" and an empty text uncheck it. A "2" on a box that is not
    // tristate also unchecks it.
    auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (error != std::errc() || end != t.data() + t.size()) value = 0;
    Qt::CheckState state = value == 1 ? Qt::Checked
                           : value == 2 && FBox->isTristate() ? Qt::PartiallyChecked
                                                              : Qt::Unchecked;
    // An unchanged state returns here, so no clicked signal is emitted for it.
    if (state == FBox->checkState()) return;
    FBox->setCheckState(state);
    emit FBox->clicked(state == Qt::Checked);  // a change of state is a click for the window
  }

 private:
  TCheckBox* FBox;
};

class TEditProvider : public TProvider {
 public:
  explicit TEditProvider(TEdit* E) : TProvider(E, QAccessible::EditableText), FEdit(E) {}

 protected:
  QString Value() const override { return FEdit->text(); }
  void SetValue(const QString& Text) override { FEdit->setText(Text); }
  // The edit's read-only flag replaces the enabled test; a disabled but writable edit still takes
  // a value.
  bool IsReadOnly() const override { return FEdit->isReadOnly(); }

 private:
  TEdit* FEdit;
};

class TLinkLabelProvider : public TProvider {
 public:
  explicit TLinkLabelProvider(TLinkLabel* L) : TProvider(L, QAccessible::Link), FLabel(L) {}
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& Name) override {
    if (Name == pressAction() && FLabel->isEnabled()) FLabel->Click();
  }

 protected:
  QString Value() const override { return FLabel->text(); }
  void SetValue(const QString& Text) override { FLabel->setText(Text); }

 private:
  TLinkLabel* FLabel;
};

class TStaticTextProvider : public TProvider {
 public:
  explicit TStaticTextProvider(TStaticText* L) : TProvider(L, QAccessible::StaticText), FLabel(L) {}
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& Name) override {
    // Unlike the other press actions, this one does not check whether the label is enabled.
    if (Name == pressAction()) FLabel->Click();
  }

 protected:
  QString Value() const override { return FLabel->text(); }
  void SetValue(const QString& Text) override { FLabel->setText(Text); }
  bool IsReadOnly() const override { return true; }
  bool AlwaysSettable() const override { return true; }

 private:
  TStaticText* FLabel;
};

QAccessibleInterface* AutomationFactory(const QString&, QObject* Object) {
  // The order of the casts does not matter, since the five classes do not derive from one another.
  // Any other object gets nullptr, which leaves it to Qt's other interfaces.
  if (auto* b = dynamic_cast<TButton*>(Object)) return new TButtonProvider(b);
  if (auto* c = dynamic_cast<TCheckBox*>(Object)) return new TCheckBoxProvider(c);
  if (auto* e = dynamic_cast<TEdit*>(Object)) return new TEditProvider(e);
  if (auto* l = dynamic_cast<TLinkLabel*>(Object)) return new TLinkLabelProvider(l);
  if (auto* s = dynamic_cast<TStaticText*>(Object)) return new TStaticTextProvider(s);
  return nullptr;
}

}  // namespace

void InstallAutomationProviders() {
  // The static flag makes later calls return at once, so the factory is installed only once.
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(AutomationFactory);
}
