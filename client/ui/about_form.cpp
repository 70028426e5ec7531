/*
 * Builds the about box in code: the labels and links, owned by the dialog, are laid out in nested
 * boxes. FormCreate then fills them from one session snapshot and shows or hides them by which
 * values exist. showEvent centres the box on its owner's window or on the screen, and changeEvent
 * closes it once another window becomes active.
 */
#include "client/ui/about_form.h"

#include "client/tarvik_api_settings.h"
#include "client/ui/check_update.h"
#include "client/ui/form_support.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

using client_ui::q;
using client_ui::s;
using client_ui::TLinkLabel;

// Every child gets this as parent, so Qt deletes them with the dialog. FormCreate runs last
// because it needs every widget.
TAboutForm::TAboutForm(QWidget* Owner) : QDialog(Owner) {
  setObjectName("TAboutForm");
  // Removes the context help button from the title bar.
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);

  imIcon = new client_ui::TClickImage(this);
  imIcon->setObjectName("imIcon");
  imIcon->setFixedSize(48, 48);
  imIcon->setAlignment(Qt::AlignCenter);
  lbAppName = new QLabel(this);
  lbAppName->setObjectName("lbAppName");
  lbVersion = new QLabel(this);
  lbVersion->setObjectName("lbVersion");
  lbUpdateVersion = new QLabel(this);
  lbUpdateVersion->setObjectName("lbUpdateVersion");
  lbUpdateVersion->hide();
  lnCheckUpdate = new TLinkLabel(this);
  lnCheckUpdate->setObjectName("lnCheckUpdate");
  lbCopy = new QLabel("Powered by Tarvik", this);
  lbCopy->setObjectName("lbCopy");
  lnLink = new TLinkLabel(this);
  lnLink->setObjectName("lnLink");
  lnHelp = new TLinkLabel(this);
  lnHelp->setObjectName("lnHelp");
  lnTermsOfUse = new TLinkLabel(this);
  lnTermsOfUse->setObjectName("lnTermsOfUse");
  lnPrivacyPolicy = new TLinkLabel(this);
  lnPrivacyPolicy->setObjectName("lnPrivacyPolicy");
  lnSupport = new TLinkLabel(this);
  lnSupport->setObjectName("lnSupport");
  btOk = new QPushButton("OK", this);
  btOk->setObjectName("btOk");
  // As the default button, OK is triggered by Enter.
  btOk->setDefault(true);

  auto* top = new QHBoxLayout;
  top->addWidget(imIcon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->addWidget(lbAppName);
  texts->addWidget(lbVersion);
  auto* update = new QHBoxLayout;
  update->setSpacing(8);
  update->addWidget(lbUpdateVersion);
  update->addWidget(lnCheckUpdate);
  update->addStretch();
  texts->addLayout(update);
  texts->addSpacing(8);
  texts->addWidget(lbCopy);
  texts->addWidget(lnLink);
  texts->addSpacing(8);
  // Help, terms, privacy and support are stacked in this order. The casts give the initializer
  // list a single element type.
  for (QWidget* w : {static_cast<QWidget*>(lnHelp), static_cast<QWidget*>(lnTermsOfUse),
                     static_cast<QWidget*>(lnPrivacyPolicy), static_cast<QWidget*>(lnSupport)})
    texts->addWidget(w);
  top->addLayout(texts, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btOk);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(buttons);
  // The layout fixes the dialog at its size hint, so showing or hiding a label resizes the box.
  layout->setSizeConstraint(QLayout::SetFixedSize);  // single border: not resizable

  connect(btOk, &QPushButton::clicked, this, [this] { close(); });
  FormCreate();
}

void TAboutForm::FormCreate() {
  // All texts come from one snapshot. The icon's click handler instead takes a fresh snapshot, so
  // it opens the address that is current at click time.
  const TSessionValues v = SessionSnapshot();
  const QPixmap icon = client_ui::BrandIcon(48);
  // Without an icon, the image stays empty.
  if (!icon.isNull()) imIcon->setPixmap(icon);
  imIcon->OnClick = [] { client_ui::OpenWebAddress(SessionSnapshot().LoginInfo.Address); };

  setWindowTitle("About " + q(v.ProductLabel));
  lbAppName->setText(q(v.ProductLabel));
  QFont bold = lbAppName->font();
  bold.setPointSize(12);
  bold.setBold(true);
  lbAppName->setFont(bold);
  lbVersion->setText(q(VersionCaption(false)));

  auto open = [](const QString& Address) { client_ui::OpenWebAddress(s(Address)); };
  if (!v.UpdateVersion.empty()) {
    lbUpdateVersion->setText("Package version " + q(v.UpdateVersion));
    lbUpdateVersion->show();
  }
  // The link is hidden without an update address. A click ignores the link and calls
  // CheckForUpdate(true).
  lnCheckUpdate->setVisible(!v.UpdateURL.empty());
  lnCheckUpdate->SetLink("Check for updates", q(v.UpdateURL));
  lnCheckUpdate->OnClick = [](const QString&) { CheckForUpdate(true); };

  // The maker's line and link appear only when Entity is exactly "Tarvik".
  const bool maker = v.Entity == "Tarvik";
  lbCopy->setVisible(maker);
  lnLink->setVisible(maker);
  lnLink->SetLink(QString(kMakerWebSite).remove("https://").remove('/'), kMakerWebSite);
  lnLink->OnClick = open;

  // Terms of Use and support stay visible even when their values are empty, unlike help and
  // privacy.
  lnTermsOfUse->SetLink("Terms of Use", q(v.TermsOfUseURL));
  lnTermsOfUse->OnClick = open;
  lnHelp->SetLink("Wiki (Help)", q(v.WikiURL));
  lnHelp->setVisible(!v.WikiURL.empty());
  lnHelp->OnClick = open;
  lnPrivacyPolicy->SetLink("Privacy Policy", q(v.PrivacyPolicyURL));
  lnPrivacyPolicy->setVisible(!v.PrivacyPolicyURL.empty());
  lnPrivacyPolicy->OnClick = open;
  // The support link's target is a mailto: address built from the same e-mail.
  lnSupport->SetLink("Get support at ", q(v.SupportEmail), "mailto:" + q(v.SupportEmail));
  lnSupport->OnClick = open;
}

void TAboutForm::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // Spontaneous show events come from the window system, for example on restore. Only a show made
  // by the program recentres the box.
  if (Event->spontaneous()) return;
  // Centred on the main form (the screen without an owner).
  const QRect area = parentWidget() ? parentWidget()->window()->frameGeometry()
                                    : (screen() ? screen()->availableGeometry() : QRect());
  // The box's centre is moved onto the area's centre. For a 1920×1080 screen at 0,0 (centre
  // 959,539) and a 400×300 box (centre 199,149), it moves to 760,390. Without a valid area, the
  // window system places the box.
  if (area.isValid()) move(area.center() - rect().center());
}

void TAboutForm::changeEvent(QEvent* Event) {
  QDialog::changeEvent(Event);
  // The box goes away when the user turns to another window.
  if (Event->type() == QEvent::ActivationChange && !isActiveWindow() && isVisible()) close();
}
