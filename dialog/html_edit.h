// THTMLEditForm: the modal editor of one comment, the HTML editor frame with "Post" and
// "Cancel". The caller sets the caption and, for an edit, the text (heText->SetHTMLText),
// and on OK reads heText->GetHTMLText().
#pragma once

#include <QDialog>

class QPushButton;
class THTMLEdit;

class THTMLEditForm : public QDialog {
 public:
  explicit THTMLEditForm(QWidget* Owner = nullptr);

  THTMLEdit* heText;
  QPushButton* btOk;
  QPushButton* btCancel;
};
