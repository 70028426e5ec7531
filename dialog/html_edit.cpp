/*
 * Builds the comment editor: the THTMLEdit frame fills the window above right-aligned Post and
 * Cancel buttons, which accept and reject. The dialog starts at 552 by 280 and is centred by
 * CenterOnMainForm.
 */
#include "dialog/html_edit.h"

#include "dialog/action_form_support.h"
#include "dialog/html_edit_frame.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

THTMLEditForm::THTMLEditForm(QWidget* Owner) : QDialog(Owner) {
  setWindowTitle("HTML Editor");
  heText = new THTMLEdit(this);
  btOk = new QPushButton("Post", this);
  btCancel = new QPushButton("Cancel", this);
  connect(btOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btOk);
  buttons->addWidget(btCancel);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  // Stretch 1 gives the editor all the space gained on resize.
  layout->addWidget(heText, 1);
  layout->addLayout(buttons);
  resize(552, 280);
  action_forms::CenterOnMainForm(this, Owner);
}
