/*
 * Builds the window that asks for the drive letter and WebDAV address of a mapping, with OK
 * accepting and Cancel rejecting the modal dialog. FillDrives fills the letter list from
 * FillFreeDriveLetters. The event override reruns FillDrives on every activation while the list is
 * visible, so a caller that hides cbDrives gets an address-only window whose list is never
 * touched.
 */
#include "controlpanel/map_drive.h"

#include "controlpanel/velmodav_utils.h"

#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

TMapDriveForm::TMapDriveForm(QWidget* Owner) : QDialog(Owner) {
  setObjectName(QStringLiteral("TMapDriveForm"));
  setWindowTitle(QStringLiteral("Map VelmoDAV Drive"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  lbDrives = new QLabel(QStringLiteral("Drive letter:"), this);
  cbDrives = new QComboBox(this);
  cbDrives->setObjectName(QStringLiteral("cbDrives"));
  cbDrives->setMaxVisibleItems(16);
  lbDAVEndpoint = new QLabel(QStringLiteral("VelmoDAV address:"), this);
  edDAVEndpoint = new QLineEdit(this);
  edDAVEndpoint->setObjectName(QStringLiteral("edDAVEndpoint"));
  edDAVEndpoint->setMinimumWidth(360);
  form->addRow(lbDrives, cbDrives);
  form->addRow(lbDAVEndpoint, edDAVEndpoint);
  layout->addLayout(form);
  auto* buttons = new QHBoxLayout;
  btOk = new QPushButton(QStringLiteral("OK"), this);
  btOk->setObjectName(QStringLiteral("btOk"));
  btOk->setDefault(true);
  btCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btCancel->setObjectName(QStringLiteral("btCancel"));
  buttons->addStretch();
  buttons->addWidget(btOk);
  buttons->addWidget(btCancel);
  layout->addLayout(buttons);
  // accept and reject end exec() with Accepted or Rejected, so the caller learns from the return
  // value which button closed the window.
  connect(btOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TMapDriveForm::FillDrives() {
  std::vector<std::string> letters;
  FillFreeDriveLetters(letters);
  cbDrives->clear();
  for (const std::string& l : letters) cbDrives->addItem(QString::fromStdString(l));
  // When no letter is free the list stays empty with no current index, so currentText() gives an
  // empty string.
  if (cbDrives->count() > 0) cbDrives->setCurrentIndex(0);
}

bool TMapDriveForm::event(QEvent* Event) {
  // Each activation refills the list: drives may have come or gone meanwhile.
  if (Event->type() == QEvent::WindowActivate && cbDrives->isVisible()) FillDrives();
  return QDialog::event(Event);
}
