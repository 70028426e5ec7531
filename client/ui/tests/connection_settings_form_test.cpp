// The proxy window: what it shows from the stored settings, which boxes it enables, and
// OK storing the settings and reaching a client object in another program.
#include "client/aes.h"
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "client/ui/connection_settings_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

constexpr auto HKCU = platform::Registry::CurrentUser;
// The upper bound for each wait on the helper program's output and on its exit.
constexpr int patience_ms = 30000;

// Reads the raw stored value, so credential values come back still protected.
std::string Stored(const char* Name) { return RegReadString(HKCU, kInternetSettingsKey, Name); }

}  // namespace

TEST(ConnectionSettingsForm, ShowsTheStoredSettingsAndEnablesBoxesByChoice) {
  InitializeTarvikAPI();
  // Writes the settings before creating the form, which shows them as soon as it is built.
  // AccessType "2" appears as the manual proxy choice, and the protected user name appears
  // decrypted.
  RegWriteString(HKCU, kInternetSettingsKey, "AccessType", "2");
  RegWriteString(HKCU, kInternetSettingsKey, "ProxyHost", "cache.example.org");
  RegWriteString(HKCU, kInternetSettingsKey, "ProxyPort", "3128");
  RegWriteString(HKCU, kInternetSettingsKey, "ProxyAuth", "0");
  RegWriteString(HKCU, kInternetSettingsKey, "ProxyUsername", ProtectText("erin"));

  TConnectionSettingsForm form;
  EXPECT_EQ(form.windowTitle(), "Internet Connection");
  EXPECT_EQ(form.size(), QSize(474, 253));
  EXPECT_EQ(form.cbAccessType->currentText(), "Manual proxy configuration");
  EXPECT_EQ(form.edProxyHost->text(), "cache.example.org");
  EXPECT_EQ(form.edProxyPort->text(), "3128");
  EXPECT_EQ(form.edProxyUsername->text(), "erin");
  EXPECT_EQ(form.edProxyPassword->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(form.edProxyHost->isEnabled());
  EXPECT_FALSE(form.edProxyUsername->isEnabled());  // authentication is off
  // No system page to open on this platform.
  EXPECT_TRUE(form.btSystemSettings->isHidden());

  // Only the manual proxy choice enables the host and port boxes; the direct and automatic choices
  // disable them.
  form.cbAccessType->setCurrentIndex(atDirect);
  EXPECT_FALSE(form.edProxyHost->isEnabled());
  EXPECT_FALSE(form.edProxyPort->isEnabled());
  form.cbAccessType->setCurrentIndex(atAuto);
  EXPECT_FALSE(form.edProxyHost->isEnabled());
  form.cbAccessType->setCurrentIndex(atProxy);
  EXPECT_TRUE(form.edProxyPort->isEnabled());

  // Each click toggles authentication, and the credential boxes follow it both ways.
  form.ckProxyAuth->click();
  EXPECT_TRUE(form.edProxyUsername->isEnabled());
  EXPECT_TRUE(form.edProxyPassword->isEnabled());
  form.ckProxyAuth->click();
  EXPECT_FALSE(form.edProxyUsername->isEnabled());
  EXPECT_FALSE(form.edProxyPassword->isEnabled());

  // Cancel stores nothing.
  form.edProxyHost->setText("changed.example.org");
  // Cancel rejects the dialog, and the changed host never reaches the stored settings.
  form.btCancel->click();
  EXPECT_EQ(form.result(), QDialog::Rejected);
  EXPECT_EQ(Stored("ProxyHost"), "cache.example.org");
}

TEST(ConnectionSettingsForm, OkStoresTheSettingsAndAClientInAnotherProgramReloadsThem) {
  InitializeTarvikAPI();
  QProcess other;
  // The helper is started with "listen", and the test waits for its "ready" line before pressing
  // OK so the change notice cannot arrive before the helper listens.
  other.start(VELMO_SETTINGS_HELPER, {"listen"});
  // Returns one trimmed line from the helper. If a wait times out, it returns the helper's error
  // output instead, so the failing comparison shows why.
  auto nextLine = [&]() -> std::string {
    while (!other.canReadLine())
      if (!other.waitForReadyRead(patience_ms))
        return "(nothing: " + other.readAllStandardError().toStdString() + ")";
    return other.readLine().trimmed().toStdString();
  };
  ASSERT_EQ(nextLine(), "ready");

  TConnectionSettingsForm form;
  form.cbAccessType->setCurrentIndex(atProxy);
  form.edProxyHost->setText("proxy.example.net");
  form.edProxyPort->setText("8080");
  form.ckProxyAuth->setChecked(true);
  form.edProxyUsername->setText("dave");
  form.edProxyPassword->setText("pw-dave");
  form.btOK->click();
  EXPECT_EQ(form.result(), QDialog::Accepted);

  // The other program reports reloading the new host and user after OK.
  EXPECT_EQ(nextLine(), "connect proxy.example.net dave");
  EXPECT_EQ(Stored("AccessType"), "2");
  EXPECT_EQ(Stored("ProxyHost"), "proxy.example.net");
  EXPECT_EQ(Stored("ProxyPort"), "8080");
  EXPECT_EQ(Stored("ProxyAuth"), "1");
  // Credentials are stored protected, never as typed.
  EXPECT_NE(Stored("ProxyPassword"), "pw-dave");
  // The stored password differs from what was typed but unprotects back to it; the user name is
  // stored protected too.
  EXPECT_EQ(UnprotectText(Stored("ProxyPassword")), "pw-dave");
  EXPECT_EQ(UnprotectText(Stored("ProxyUsername")), "dave");
  EXPECT_EQ(SessionSnapshot().InternetConnection.Proxy.Host, "proxy.example.net");

  // The helper is stopped and reaped so it does not outlive the test.
  other.kill();
  other.waitForFinished(patience_ms);
}
