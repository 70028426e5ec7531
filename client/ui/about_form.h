// The about box: the product label, version, package version with its update check, and
// the installation's links (help, terms, privacy, support). Modeless; closes when it
// loses the focus or on OK.
//
//   auto* about = new TAboutForm(mainWindow);   // freed with its owner
//   about->show();
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
namespace client_ui {
class TClickImage;
class TLinkLabel;
}  // namespace client_ui

// The maker's web site behind lnLink.
inline constexpr const char* kMakerWebSite = "https://tarvik.example/";

class TAboutForm : public QDialog {
 public:
  explicit TAboutForm(QWidget* Owner = nullptr);

  client_ui::TClickImage* imIcon;
  QLabel* lbAppName;
  QLabel* lbVersion;
  QLabel* lbUpdateVersion;
  client_ui::TLinkLabel* lnCheckUpdate;
  QLabel* lbCopy;
  client_ui::TLinkLabel* lnLink;
  client_ui::TLinkLabel* lnHelp;
  client_ui::TLinkLabel* lnTermsOfUse;
  client_ui::TLinkLabel* lnPrivacyPolicy;
  client_ui::TLinkLabel* lnSupport;
  QPushButton* btOk;

  void FormCreate();

 protected:
  void changeEvent(QEvent* Event) override;
  void showEvent(QShowEvent* Event) override;
};
