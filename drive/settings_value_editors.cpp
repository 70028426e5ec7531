/*
 * Builds three modeless value editors on one base class. The base frees each editor on close and
 * rejects it when it loses activation after having had it, unless a box of its own is open. Each
 * form lays out its widgets and, where it has a Tag, enables OK only above that threshold. On OK
 * it reads its value, accepts, then passes the value to OnOk; Cancel rejects without calling
 * anything.
 */
#include "drive/settings_value_editors.h"

#include "drive/drive_settings.h"
#include "platform/path_match.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace {

// Builds the right-aligned OK/Cancel row for the number and choice editors. Cancel is wired to
// reject here; each caller connects OK itself.
QHBoxLayout* ok_cancel_row(QDialog* dialog, QPushButton*& ok, QPushButton*& cancel) {
  auto* row = new QHBoxLayout;
  row->addStretch();
  ok = new QPushButton(QStringLiteral("OK"), dialog);
  ok->setObjectName(QStringLiteral("btOk"));
  ok->setDefault(true);
  cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
  cancel->setObjectName(QStringLiteral("btCancel"));
  row->addWidget(ok);
  row->addWidget(cancel);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  return row;
}

}  // namespace

TValueEditorBase::TValueEditorBase(QWidget* Owner) : QDialog(Owner) {
  // Modeless and deleted on close, so callers neither keep nor free the editor, and results arrive
  // only through OnOk.
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);
}

void TValueEditorBase::changeEvent(QEvent* Event) {
  QDialog::changeEvent(Event);
  // FWasActive is set the first time the editor is active, so losing the focus before that does
  // not close it. A later loss rejects it unless it is hidden or one of its own boxes (FOwnBoxes
  // above 0) took the focus.
  if (Event->type() != QEvent::ActivationChange) return;
  if (isActiveWindow())
    FWasActive = true;
  else if (FWasActive && isVisible() && FOwnBoxes == 0)
    reject();
}

TNumberValueForm::TNumberValueForm(QWidget* Owner, const QString& Caption, std::int64_t Value,
                                   std::int64_t Tag, std::function<void(std::int64_t)> OnOk)
    : TValueEditorBase(Owner) {
  setObjectName(QStringLiteral("TNumberValueForm"));
  setWindowTitle(Caption);
  auto* layout = new QVBoxLayout(this);
  lbNumberValue = new QLabel(Caption + QStringLiteral(":"), this);
  lbNumberValue->setObjectName(QStringLiteral("lbNumberValue"));
  edNumberValue = new QLineEdit(QString::number(Value), this);
  edNumberValue->setObjectName(QStringLiteral("edNumberValue"));
  // Ten digits stay far below the int64 limit, and the validator admits only digits, so toLongLong
  // never sees a sign; an empty field reads as 0.
  edNumberValue->setMaxLength(10);
  edNumberValue->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edNumberValue));
  layout->addWidget(lbNumberValue);
  layout->addWidget(edNumberValue);
  layout->addLayout(ok_cancel_row(this, btOk, btCancel));
  // OK is enabled while the number is at least Tag: with Tag 1, an empty field or "0" disables it
  // and "1" enables it. The first call sets the state for the initial Value.
  auto update = [this, Tag] { btOk->setEnabled(edNumberValue->text().toLongLong() >= Tag); };
  connect(edNumberValue, &QLineEdit::textChanged, this, update);
  update();
  connect(btOk, &QPushButton::clicked, this, [this, OnOk] {
    // The value is read before accept(), so OnOk gets the field as it was at the click and runs
    // after the editor is accepted.
    const std::int64_t value = edNumberValue->text().toLongLong();
    accept();
    if (OnOk) OnOk(value);
  });
}

TComboValueForm::TComboValueForm(QWidget* Owner, const QString& Caption, const QStringList& Items,
                                 int Index, int Tag, std::function<void(int)> OnOk)
    : TValueEditorBase(Owner) {
  setObjectName(QStringLiteral("TComboValueForm"));
  setWindowTitle(Caption);
  auto* layout = new QVBoxLayout(this);
  lbComboValue = new QLabel(Caption + QStringLiteral(":"), this);
  lbComboValue->setObjectName(QStringLiteral("lbComboValue"));
  cbComboValue = new QComboBox(this);
  cbComboValue->setObjectName(QStringLiteral("cbComboValue"));
  cbComboValue->setMaxVisibleItems(12);
  cbComboValue->addItems(Items);
  cbComboValue->setCurrentIndex(Index);
  layout->addWidget(lbComboValue);
  layout->addWidget(cbComboValue);
  layout->addLayout(ok_cancel_row(this, btOk, btCancel));
  // The same rule as the number editor, applied to the index: with Tag 1, the first item (index 0)
  // can be shown but not confirmed.
  auto update = [this, Tag] { btOk->setEnabled(cbComboValue->currentIndex() >= Tag); };
  connect(cbComboValue, &QComboBox::currentIndexChanged, this, update);
  update();
  connect(btOk, &QPushButton::clicked, this, [this, OnOk] {
    // An empty list leaves the index at -1, which is passed on as 0.
    const int index = std::max(0, cbComboValue->currentIndex());
    accept();
    if (OnOk) OnOk(index);
  });
}

TMultipleValueForm::TMultipleValueForm(QWidget* Owner, const QString& Caption, const QStringList& InitialValues,
                                       std::function<void(const QStringList&)> OnOk,
                                       std::function<QStringList()> OnReset)
    : TValueEditorBase(Owner) {
  setObjectName(QStringLiteral("TMultipleValueForm"));
  setWindowTitle(Caption);
  setMinimumSize(300, 400);
  setMaximumSize(500, 600);
  auto* layout = new QHBoxLayout(this);
  lbMultipleValue = new QListWidget(this);
  lbMultipleValue->setObjectName(QStringLiteral("lbMultipleValue"));
  lbMultipleValue->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lbMultipleValue->addItems(InitialValues);
  layout->addWidget(lbMultipleValue, 1);
  auto* buttons = new QVBoxLayout;
  auto button = [&](const char* name, const QString& text) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(QLatin1String(name));
    buttons->addWidget(b);
    return b;
  };
  btAdd = button("btAdd", QStringLiteral("&Add"));
  btRemove = button("btRemove", QStringLiteral("&Remove"));
  btReset = button("btReset", QStringLiteral("Re&set"));
  btTest = button("btTest", QStringLiteral("&Test"));
  buttons->addStretch();
  btOk = button("btOk", QStringLiteral("OK"));
  btCancel = button("btCancel", QStringLiteral("Cancel"));
  layout->addLayout(buttons);
  // Starts disabled because nothing is selected yet; the selection handler below keeps it in step.
  btRemove->setEnabled(false);

  connect(lbMultipleValue, &QListWidget::itemSelectionChanged, this,
          [this] { btRemove->setEnabled(!lbMultipleValue->selectedItems().isEmpty()); });
  connect(btAdd, &QPushButton::clicked, this, [this] {
    bool ok = false;
    // WithOwnBox keeps FOwnBoxes above 0 while the input box holds the focus, so changeEvent does
    // not reject the editor underneath it.
    const QString text = WithOwnBox([&] {
      return QInputDialog::getText(this, QStringLiteral("Exclude File"), QStringLiteral("File name: "),
                                   QLineEdit::Normal, {}, &ok);
    });
    // A cancelled or blank entry is ignored. Any other text is added as typed, spaces included,
    // and duplicates are not checked.
    if (ok && !text.trimmed().isEmpty()) lbMultipleValue->addItem(text);
  });
  auto remove_selected = [this] { qDeleteAll(lbMultipleValue->selectedItems()); };
  connect(btRemove, &QPushButton::clicked, this, remove_selected);
  connect(btReset, &QPushButton::clicked, this, [this, OnReset, remove_selected] {
    // Without OnReset, Reset only removes the selected entries; with it, the whole list is
    // replaced by what OnReset returns.
    if (!OnReset) {
      remove_selected();
      return;
    }
    lbMultipleValue->clear();
    lbMultipleValue->addItems(OnReset());
  });
  connect(btTest, &QPushButton::clicked, this, [this] {
    bool ok = false;
    const QString text = WithOwnBox([&] {
      return QInputDialog::getText(this, QStringLiteral("Test File Name"), QStringLiteral("File name: "),
                                   QLineEdit::Normal, {}, &ok);
    });
    if (!ok) return;
    QMessageBox box(QMessageBox::Information, QString::fromLatin1(kApplicationTitle), TestMessage(text),
                    QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("TestResult"));
    // Plain text, so a tested name shows as typed even if it looks like markup.
    box.setTextFormat(Qt::PlainText);
    WithOwnBox([&] { return box.exec(); });
  });
  connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(btOk, &QPushButton::clicked, this, [this, OnOk] {
    // Values are read in list order before accept() and handed to OnOk afterwards.
    const QStringList values = this->Values();
    accept();
    if (OnOk) OnOk(values);
  });
}

QStringList TMultipleValueForm::Values() const {
  QStringList values;
  for (int i = 0; i < lbMultipleValue->count(); ++i) values << lbMultipleValue->item(i)->text();
  return values;
}

QString TMultipleValueForm::TestMessage(const QString& Name) const {
  // A blank name gets the no-match message without being tested. Otherwise the message names the
  // first entry, in list order, for which path_match_spec holds.
  if (!Name.trimmed().isEmpty())
    for (const QString& entry : Values())
      if (platform::path_match_spec(Name.toStdString(), entry.toStdString()))
        return QStringLiteral("The file name \"%1\" matches the exclusion item \"%2\".").arg(Name, entry);
  return QStringLiteral("The file name \"%1\" does not match an exclusion item.").arg(Name);
}
