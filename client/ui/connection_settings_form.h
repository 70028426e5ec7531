// The proxy settings window: how the programs reach the Internet (direct, the system's
// settings, or a named proxy with optional credentials). OK stores the settings and tells
// every client object of the user's programs to reload them.
//
//   TConnectionSettingsForm form(owner);
//   form.exec();
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TConnectionSettingsForm : public QDialog {
 public:
  explicit TConnectionSettingsForm(QWidget* Owner = nullptr);

  QGroupBox* gbProxy;
  QLabel* lbAccessType;  // "Proxy:"
  QComboBox* cbAccessType;  // in the order of TInternetAccessType
  QLabel* lbProxyHost;   // "&Server:"
  QLineEdit* edProxyHost;
  QLabel* lbPortSeparator;  // " : "
  QLineEdit* edProxyPort;
  QCheckBox* ckProxyAuth;
  QLabel* lbProxyUsername;  // "&Username:"
  QLineEdit* edProxyUsername;
  QLabel* lbProxyPassword;  // "&Password:"
  QLineEdit* edProxyPassword;
  // Opens the system's connection settings. Linux desktops have no such page to open:
  // the button stays hidden and its handler does nothing.
  QPushButton* btSystemSettings;
  QPushButton* btOK;
  QPushButton* btCancel;

  void FormCreate();
  void cbAccessTypeChange();
  void ckProxyAuthClick();
  void btSystemSettingsClick();
  void btOKClick();
  void btCancelClick();

 protected:
  void showEvent(QShowEvent* Event) override;
};
