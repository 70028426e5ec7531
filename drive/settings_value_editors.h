// The small value editors that the settings window opens from its links: a number, a
// choice from a list, and a list of texts (the upload exclusion list). Each is modeless,
// frees itself when closed, closes itself after OK, and closes without change when it
// loses the focus after having had it (to anything but a box it opened itself).
#pragma once

#include <QDialog>
#include <QStringList>

#include <cstdint>
#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

class TValueEditorBase : public QDialog {
 public:
  explicit TValueEditorBase(QWidget* Owner);

 protected:
  void changeEvent(QEvent* Event) override;
  // Runs a box of the editor's own (an input box, a message): the editor loses the focus
  // to it without leaving, so it stays open for the answer.
  template <class F>
  auto WithOwnBox(F Box) {
    ++FOwnBoxes;
    struct TDone {
      int& Count;
      ~TDone() { --Count; }
    } done{FOwnBoxes};
    return Box();
  }

 private:
  bool FWasActive = false;
  int FOwnBoxes = 0;
};

// A whole number of up to 10 digits; OK is enabled while the number (0 when there is
// none) is at least Tag.
class TNumberValueForm : public TValueEditorBase {
 public:
  TNumberValueForm(QWidget* Owner, const QString& Caption, std::int64_t Value, std::int64_t Tag,
                   std::function<void(std::int64_t)> OnOk);
  QLabel* lbNumberValue;
  QLineEdit* edNumberValue;
  QPushButton* btOk;
  QPushButton* btCancel;
};

// One of Items; OK is enabled while an index of at least Tag is chosen.
class TComboValueForm : public TValueEditorBase {
 public:
  TComboValueForm(QWidget* Owner, const QString& Caption, const QStringList& Items, int Index,
                  int Tag, std::function<void(int)> OnOk);
  QLabel* lbComboValue;
  QComboBox* cbComboValue;
  QPushButton* btOk;
  QPushButton* btCancel;
};

// A list of file-name patterns with Add, Remove, Reset and Test.
class TMultipleValueForm : public TValueEditorBase {
 public:
  TMultipleValueForm(QWidget* Owner, const QString& Caption, const QStringList& InitialValues,
                     std::function<void(const QStringList&)> OnOk, std::function<QStringList()> OnReset);
  QStringList Values() const;
  // The message "Test" gives for Name.
  QString TestMessage(const QString& Name) const;

  QListWidget* lbMultipleValue;
  QPushButton* btAdd;
  QPushButton* btRemove;
  QPushButton* btReset;
  QPushButton* btTest;
  QPushButton* btOk;
  QPushButton* btCancel;
};
