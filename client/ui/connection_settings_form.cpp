/*
 * Edits the session's internet connection. The constructor lays out the controls at fixed
 * positions, and FormCreate then loads the stored settings and fills them in. OK writes every
 * field back into the session under LockSession and saves it; Cancel closes without writing. The
 * combo box index and TInternetAccessType are cast to each other directly, so the items must stay
 * in the enum's order.
 */
#include "client/ui/connection_settings_form.h"

#include "client/tarvik_api_settings.h"
#include "client/ui/form_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

using client_ui::q;
using client_ui::s;

TConnectionSettingsForm::TConnectionSettingsForm(QWidget* Owner) : QDialog(Owner) {
  setObjectName("TConnectionSettingsForm");
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  // The dialog has a fixed size, and every control below is placed at absolute coordinates inside
  // it.
  setFixedSize(474, 253);

  gbProxy = new QGroupBox("Proxy Settings", this);
  gbProxy->setGeometry(8, 8, 458, 198);

  auto label = [this](const char* name, const QString& text, int x, int y, int w) {
    auto* l = new QLabel(text, gbProxy);
    l->setObjectName(name);
    l->setGeometry(x, y, w, 21);
    return l;
  };
  lbAccessType = label("lbAccessType", "Proxy:", 12, 26, 80);
  cbAccessType = new QComboBox(gbProxy);
  cbAccessType->setObjectName("cbAccessType");
  cbAccessType->addItems({"Direct connection (no proxy)", "System settings (recommended)",
                          "Manual proxy configuration"});
  cbAccessType->setGeometry(96, 24, 260, 24);

  lbProxyHost = label("lbProxyHost", "&Server:", 12, 62, 80);
  edProxyHost = new QLineEdit(gbProxy);
  edProxyHost->setObjectName("edProxyHost");
  edProxyHost->setGeometry(96, 60, 240, 24);
  lbPortSeparator = label("lbPortSeparator", " : ", 338, 62, 16);
  // The "80" shows only until FormCreate puts in the stored port.
  edProxyPort = new QLineEdit("80", gbProxy);
  edProxyPort->setObjectName("edProxyPort");
  edProxyPort->setGeometry(356, 60, 60, 24);
  // The buddy lets the "&Server:" mnemonic move focus to the host field.
  lbProxyHost->setBuddy(edProxyHost);

  ckProxyAuth = new QCheckBox("Enable proxy authentication", gbProxy);
  ckProxyAuth->setObjectName("ckProxyAuth");
  ckProxyAuth->setGeometry(96, 96, 320, 22);

  lbProxyUsername = label("lbProxyUsername", "&Username:", 12, 128, 80);
  edProxyUsername = new QLineEdit(gbProxy);
  edProxyUsername->setObjectName("edProxyUsername");
  edProxyUsername->setGeometry(96, 126, 240, 24);
  lbProxyUsername->setBuddy(edProxyUsername);
  lbProxyPassword = label("lbProxyPassword", "&Password:", 12, 160, 80);
  edProxyPassword = new QLineEdit(gbProxy);
  edProxyPassword->setObjectName("edProxyPassword");
  edProxyPassword->setEchoMode(QLineEdit::Password);
  edProxyPassword->setGeometry(96, 158, 240, 24);
  lbProxyPassword->setBuddy(edProxyPassword);

  btSystemSettings = new QPushButton("View...", gbProxy);
  btSystemSettings->setObjectName("btSystemSettings");
  btSystemSettings->setToolTip("Open Internet Options.");
  btSystemSettings->setGeometry(364, 24, 80, 26);
  btSystemSettings->setVisible(false);

  btOK = new QPushButton("OK", this);
  btOK->setObjectName("btOK");
  btOK->setDefault(true);
  btOK->setGeometry(304, 216, 78, 28);
  btCancel = new QPushButton("Cancel", this);
  btCancel->setObjectName("btCancel");
  btCancel->setGeometry(388, 216, 78, 28);

  connect(cbAccessType, &QComboBox::currentIndexChanged, this, [this] { cbAccessTypeChange(); });
  connect(ckProxyAuth, &QCheckBox::toggled, this, [this] { ckProxyAuthClick(); });
  connect(btSystemSettings, &QPushButton::clicked, this, [this] { btSystemSettingsClick(); });
  connect(btOK, &QPushButton::clicked, this, [this] { btOKClick(); });
  connect(btCancel, &QPushButton::clicked, this, [this] { btCancelClick(); });
  // FormCreate runs last, after all the signals are connected.
  FormCreate();
}

void TConnectionSettingsForm::FormCreate() {
  setWindowTitle("Internet Connection");
  // The stored settings are loaded into the session before the snapshot below reads them.
  LoadInternetSettings();
  const TInternetConnection c = SessionSnapshot().InternetConnection;
  const int index = static_cast<int>(c.AccessType);
  // An access type outside the combo's items falls back to atAuto.
  cbAccessType->setCurrentIndex(index >= 0 && index < cbAccessType->count() ? index : atAuto);
  edProxyHost->setText(q(c.Proxy.Host));
  edProxyPort->setText(q(c.Proxy.Port));
  ckProxyAuth->setChecked(c.Proxy.UseAuth);
  edProxyUsername->setText(q(c.Proxy.Username));
  edProxyPassword->setText(q(c.Proxy.Password));
  // These are called directly because setCurrentIndex and setChecked emit nothing when the value
  // does not change. Without these calls, the fields' enabled state would be left unset.
  cbAccessTypeChange();
  ckProxyAuthClick();
}

void TConnectionSettingsForm::cbAccessTypeChange() {
  // Host and port are editable only in manual mode; the sign-in fields follow the check box alone,
  // whatever the access type.
  const bool manual = cbAccessType->currentIndex() == atProxy;
  edProxyHost->setEnabled(manual);
  edProxyPort->setEnabled(manual);
}

void TConnectionSettingsForm::ckProxyAuthClick() {
  const bool on = ckProxyAuth->isChecked();
  edProxyUsername->setEnabled(on);
  edProxyPassword->setEnabled(on);
}

void TConnectionSettingsForm::btSystemSettingsClick() {}

void TConnectionSettingsForm::btOKClick() {
  {
    auto session = LockSession();
    TInternetConnection& c = session->InternetConnection;
    // Disabled fields are stored too, so a manual proxy's host and port survive a switch to
    // another mode.
    c.AccessType = static_cast<TInternetAccessType>(cbAccessType->currentIndex());
    c.Proxy.Host = s(edProxyHost->text());
    c.Proxy.Port = s(edProxyPort->text());
    c.Proxy.UseAuth = ckProxyAuth->isChecked();
    c.Proxy.Username = s(edProxyUsername->text());
    c.Proxy.Password = s(edProxyPassword->text());
  }
  SaveInternetSettings();
  accept();
}

void TConnectionSettingsForm::btCancelClick() { reject(); }

void TConnectionSettingsForm::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // Centred on the owner (the screen without one).
  const QRect area = parentWidget() ? parentWidget()->window()->frameGeometry()
                                    : (screen() ? screen()->availableGeometry() : QRect());
  if (area.isValid()) move(area.center() - rect().center());
}
