// The name prompt and the about box: captions by action, characters a name cannot hold,
// the empty-name refusal, and the about box built from the installation's defaults.
#include "client/tarvik_api_settings.h"
#include "client/ui/about_form.h"
#include "client/ui/connection_settings_form.h"
#include "client/ui/file_attributes_form.h"
#include "client/ui/file_decryption_form.h"
#include "client/ui/form_support.h"
#include "client/ui/sign_in_form.h"
#include "client/ui/tests/accelerator_marks.h"
#include "platform/scripted_prompts.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

// name is the text after show: creating actions replace "old" with a default name, renaming
// actions keep it. Only folder creation shows the organization-folder box.
TEST(AttrForm, EachActionHasItsCaptionButtonNameAndHeight) {
  const struct {
    TActionType action;
    const char* caption;
    const char* button;
    const char* name;  // after showing, with "old" filled in by the creator
    bool orgFolder;
  } cases[] = {
      {akCreateFolder, "Create Folder", "Create", "New Folder", true},
      {akRenameFolder, "Rename Folder", "Rename", "old", false},
      {akRenameFile, "Rename File", "Rename", "old", false},
      {akCreateGroup, "Create Group", "Create", "New Group", false},
      {akRenameGroup, "Rename Group", "Rename", "old", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption);
    TAttrForm form;
    form.ActionType = c.action;
    // Filled in before show, as a caller would, to tell whether show keeps or replaces it.
    form.edName->setText("old");
    form.show();
    EXPECT_EQ(form.windowTitle(), c.caption);
    EXPECT_EQ(form.btOk->text(), c.button);
    EXPECT_EQ(form.edName->text(), c.name);
    EXPECT_EQ(form.ckOrgFold->isVisible(), c.orgFolder);
    EXPECT_EQ(form.ckOrgFold->text(), "Organization Folder");
    // The last input shown, the buttons and a margin of 20 pixels.
    const QWidget* last = c.orgFolder ? static_cast<QWidget*>(form.ckOrgFold) : form.edName;
    EXPECT_EQ(form.height(), last->geometry().bottom() + 1 + form.btOk->height() + 20);
    EXPECT_GT(form.btOk->geometry().top(), last->geometry().bottom());
  }
}

TEST(AttrForm, CharactersANameCannotHoldAreNotTyped) {
  TAttrForm form;
  form.ActionType = akRenameFile;
  form.show();
  form.edName->clear();
  QTest::keyClicks(form.edName, "a:b?c*d/e\\f<g>h|i\"j");
  EXPECT_EQ(form.edName->text(), "abcdefghij");
  QTest::keyClick(form.edName, Qt::Key_Backspace);
  EXPECT_EQ(form.edName->text(), "abcdefghi");
  QTest::keyClick(form.edName, Qt::Key_Home);
  QTest::keyClick(form.edName, Qt::Key_Delete);
  EXPECT_EQ(form.edName->text(), "bcdefghi");
  // Text set from code is limited as well: 300 characters are cut to 255.
  form.edName->setText(QString(300, 'x'));
  EXPECT_EQ(form.edName->text().size(), 255);
}

TEST(AttrForm, AnEmptyNameIsRefusedWithAMessage) {
  auto prompts = std::make_shared<platform::ScriptedPrompts>();
  platform::set_prompts(prompts);
  TAttrForm form;
  form.ActionType = akCreateGroup;
  form.show();
  // A name of blanks only counts as empty: OK shows one information message titled with the form's
  // caption, and the form stays open.
  form.edName->setText("   ");
  form.btOk->click();
  EXPECT_TRUE(form.isVisible());
  ASSERT_EQ(prompts->calls().size(), 1u);
  EXPECT_EQ(prompts->calls()[0].title, "Create Group");
  EXPECT_EQ(prompts->calls()[0].text, "Name attribute cannot be empty.");
  EXPECT_EQ(prompts->calls()[0].icon, platform::MessageIcon::Information);
  form.edName->setText("Team");
  form.btOk->click();
  EXPECT_EQ(form.result(), QDialog::Accepted);
  // Clears the scripted prompts so later tests do not use them.
  platform::set_prompts(nullptr);
}

TEST(AboutForm, ShowsTheInstallationsLabelVersionAndLinks) {
  InitializeTarvikAPI();
  // The session is copied first and written back at the end, because the about box reads these
  // values from the session and this test changes them.
  const TSessionValues saved = SessionSnapshot();
  auto restore = [&] { *LockSession() = saved; };
  {
    auto s = LockSession();
    s->ProductLabel = "Northwind Files";
    s->Entity = "Tarvik";
    s->UpdateVersion = "23.1.23.0";
    s->UpdateURL = "https://updates.example/velmo.txt";
    s->WikiURL = "";
    s->PrivacyPolicyURL = "https://northwind.example/privacy";
    s->TermsOfUseURL = "https://northwind.example/terms";
    s->SupportEmail = "help@northwind.example";
  }
  {
    TAboutForm form;
    form.show();
    EXPECT_EQ(form.windowTitle(), "About Northwind Files");
    EXPECT_EQ(form.lbAppName->text(), "Northwind Files");
    EXPECT_TRUE(form.lbAppName->font().bold());
    EXPECT_EQ(form.lbAppName->font().pointSize(), 12);
    EXPECT_EQ(form.lbVersion->text().toStdString(), VersionCaption(false));
    // The version line joins a fixed prefix with UpdateVersion; with these values it is visible,
    // and so is the update link pointing at UpdateURL.
    EXPECT_EQ(form.lbUpdateVersion->text(), "Package version 23.1.23.0");
    EXPECT_TRUE(form.lbUpdateVersion->isVisible());
    EXPECT_TRUE(form.lnCheckUpdate->isVisible());
    EXPECT_EQ(form.lnCheckUpdate->Address(), "https://updates.example/velmo.txt");
    // The update link sits 8 pixels to the right of the version label: its left edge minus the
    // label's right edge minus one.
    EXPECT_EQ(form.lnCheckUpdate->geometry().left() - form.lbUpdateVersion->geometry().right() - 1, 8);
    EXPECT_TRUE(form.lbCopy->isVisible());
    EXPECT_EQ(form.lbCopy->text(), "Powered by Tarvik");
    EXPECT_TRUE(form.lnLink->isVisible());
    // With WikiURL empty the help link is hidden, while the privacy link shows because its address
    // is set.
    EXPECT_FALSE(form.lnHelp->isVisible());
    EXPECT_TRUE(form.lnPrivacyPolicy->isVisible());
    EXPECT_EQ(form.lnTermsOfUse->Address(), "https://northwind.example/terms");
    // The support address is turned into a mailto: link.
    EXPECT_EQ(form.lnSupport->Address(), "mailto:help@northwind.example");
    EXPECT_TRUE(form.lnSupport->text().startsWith("Get support at "));
  }
  {
    auto s = LockSession();
    // Second set of values: the update fields are cleared, a wiki address is set, the privacy
    // address is emptied and Entity changes; the form below shows which parts then hide or appear.
    s->Entity = "Northwind";
    s->UpdateVersion = "";
    s->UpdateURL = "";
    s->WikiURL = "https://wiki.northwind.example/";
    s->PrivacyPolicyURL = "";
  }
  {
    TAboutForm form;
    form.show();
    EXPECT_FALSE(form.lbCopy->isVisible());
    EXPECT_FALSE(form.lnLink->isVisible());
    EXPECT_FALSE(form.lbUpdateVersion->isVisible());
    EXPECT_FALSE(form.lnCheckUpdate->isVisible());
    EXPECT_TRUE(form.lnHelp->isVisible());
    EXPECT_FALSE(form.lnPrivacyPolicy->isVisible());
    EXPECT_TRUE(form.lnTermsOfUse->isVisible());
    form.btOk->click();
    EXPECT_FALSE(form.isVisible());
  }
  restore();
}

TEST(FormSupport, OnlyWebAndMailAddressesAreOpened) {
  // Each of these is refused: empty text, a local file, a script, other schemes, a plain path, a
  // network share and a scheme with no host.
  for (const char* refused : {"", "file:///etc/passwd", "javascript:alert(1)", "velmo:open?id=1",
                              "/usr/bin/xterm", "smb://host/share", "https://"})
    EXPECT_FALSE(client_ui::OpenWebAddress(refused)) << refused;
  EXPECT_TRUE(client_ui::IsWebAddress("https://files.example/a?b=c"));
  EXPECT_TRUE(client_ui::IsWebAddress("HTTP://files.example"));
  // The scheme's case does not matter, and mailto does not count as a web address.
  EXPECT_FALSE(client_ui::IsWebAddress("mailto:help@files.example"));
}

TEST(FormSupport, LinkCaptionsStayText) {
  client_ui::TLinkLabel label;
  QString clicked;
  label.OnClick = [&](const QString& Address) { clicked = Address; };
  // The caption is escaped as text and the address is kept out of the label's markup; the click
  // handler receives the stored address, whatever text the activated link carries.
  label.SetLink("<b>x</b>", "https://files.example/\"><script>");
  EXPECT_TRUE(label.text().contains("&lt;b&gt;x&lt;/b&gt;"));
  EXPECT_FALSE(label.text().contains("script"));
  emit label.linkActivated("link");
  EXPECT_EQ(clicked, "https://files.example/\"><script>");
}

// Captions such as "&Password:" name an accelerator: every such label has the field it
// leads to as its buddy, so no window shows the "&" itself.
TEST(SharedForms, AcceleratorCaptionsLeadToTheirFields) {
  TConnectionSettingsForm settings;
  TFileDecryptionForm password;
  TSignInForm signIn;
  TAttrForm name;
  TAboutForm about;
  // Each form is built but not shown; an empty list means none of its labels shows an accelerator
  // mark.
  for (const QWidget* form : std::initializer_list<const QWidget*>{&settings, &password, &signIn, &name, &about}) {
    SCOPED_TRACE(form->objectName().toStdString() + " " + form->windowTitle().toStdString());
    EXPECT_EQ(ui_test::LabelsShowingAcceleratorMarks(*form), QStringList());
  }
  // Two of the pairings are checked directly: each caption's buddy is the field it names.
  EXPECT_EQ(settings.lbProxyHost->buddy(), settings.edProxyHost);
  EXPECT_EQ(password.lbPassword->buddy(), password.edPassword);
}
