// Unit MapDrive: TMapDriveForm, the small window that asks for the drive letter and the
// WebDAV address of a mapping (or, with cbDrives hidden, only shows the address).
#pragma once

#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TMapDriveForm : public QDialog {
 public:
  explicit TMapDriveForm(QWidget* Owner = nullptr);

  QLabel* lbDrives;
  QComboBox* cbDrives;
  QLabel* lbDAVEndpoint;
  QLineEdit* edDAVEndpoint;
  QPushButton* btOk;
  QPushButton* btCancel;

  // Refills cbDrives with the free letters and selects the first.
  void FillDrives();

 protected:
  bool event(QEvent* Event) override;
};
