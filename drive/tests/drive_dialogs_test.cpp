// The drive's small windows on the offscreen platform: the drive editor, the status
// window, the share-link window's policies, and the settings window's controls as
// accessibility clients see them.
#include "client/qxutils.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_session.h"
#include "client/tarvik_api_settings.h"
#include "client/ui/marquee_progress_bar.h"
#include "drive/drive_edit_form.h"
#include "drive/drive_progress_form.h"
#include "drive/drive_settings.h"
#include "drive/drive_share_link_form.h"
#include "drive/tests/settings_form_fixture.h"
#include "drive/ui_automation_controls.h"
#include "drive/velmodrive_settings_form.h"
#include "platform/scripted_prompts.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QValidator>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/mount.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Gathers the text of each box the scripted prompts recorded, in the order shown, so a test can
// compare the whole sequence of messages in one check.
std::vector<std::string> Messages(const platform::ScriptedPrompts& Prompts) {
  std::vector<std::string> out;
  for (const auto& call : Prompts.calls()) out.push_back(call.text);
  return out;
}

class DriveDialogs : public drive_test::SettingsFormTest {
 protected:
  // The window with its mount root in the test's folder.
  TVelmoDriveSettingsForm& CreateForm() {
    // The mount root is written before Create, so the letter folders the editor test uses, such as
    // root/drives/X, lie inside this test's own folder.
    WriteDriveValue("MountRoot", root + "/drives");
    return Create();
  }
};

// ---- drive editor ---------------------------------------------------------------------

TEST_F(DriveDialogs, TheDriveEditorOffersItsOwnLetterAndOnlyFreeOnes) {
  // The drive list becomes just two drives: S:, the one edited at index 0, and Y:, which belongs
  // to another drive and so must not be offered.
  auto& f = CreateForm();
  f.Drives.clear();
  f.Drives.push_back(std::make_unique<TDrive>("S:", "Team", "Projects", f.DriveOptions()));
  f.Drives.push_back(std::make_unique<TDrive>("Y:", "", "", f.DriveOptions()));
  // X: is in use by another file system mounted at its folder.
  const std::string x = root + "/drives/X";
  fs::create_directories(x);
  // Mounting needs root privileges; when the test is not root, or the mount fails, mounted stays
  // false and the X: check below is skipped instead of failing.
  const bool mounted = ::geteuid() == 0 && ::mount("tmpfs", x.c_str(), "tmpfs", 0, "size=64k") == 0;

  auto* editor = new TMountForm(f, 0);
  editor->Prepare();
  QStringList letters;
  for (int i = 0; i < editor->cbDriveLetter->count(); ++i) letters << editor->cbDriveLetter->itemText(i);
  // The unmount comes right after the letters are read and before any assertion, because
  // ASSERT_FALSE can return early and would otherwise leave the tmpfs mounted.
  if (mounted) ::umount2(x.c_str(), MNT_DETACH);
  EXPECT_EQ(editor->windowTitle(), "Edit Velmo Drive");
  ASSERT_FALSE(letters.isEmpty());
  EXPECT_EQ(letters.first(), "S:") << "the drive's own letter first";
  // The drive's own letter appears once, at the top, and is not repeated among the free letters.
  EXPECT_EQ(letters.count("S:"), 1);
  EXPECT_FALSE(letters.contains("Y:")) << "the letter of another drive";
  if (mounted) {
    EXPECT_FALSE(letters.contains("X:")) << "a letter in use";
  }
  // Z: is free and must be offered, while C: must be absent even though no drive in the list holds
  // it.
  EXPECT_TRUE(letters.contains("Z:"));
  EXPECT_FALSE(letters.contains("C:"));
  EXPECT_EQ(editor->edDriveLabel->text(), "Team");
  EXPECT_EQ(editor->edDriveFolder->text(), "Projects");
  EXPECT_TRUE(editor->edDriveFolder->isEnabled());

  // Typing refuses ":", "*", "=", "?" and what a path cannot hold.
  int pos = 0;
  QString typed = QStringLiteral("a:b");
  EXPECT_NE(editor->edDriveFolder->validator()->validate(typed, pos), QValidator::Acceptable);
  typed = QStringLiteral("Team/Sub folder");
  EXPECT_EQ(editor->edDriveFolder->validator()->validate(typed, pos), QValidator::Acceptable);

  // An OK click with messy input shows the stored forms. A label of only spaces becomes "Velmo
  // Drive". For " /Team/Sub/ ", the spaces and outer slashes are dropped and the inner slash
  // becomes a backslash, giving "Team\Sub".
  editor->cbDriveLetter->setCurrentText("Z:");
  editor->edDriveLabel->setText("   ");
  editor->edDriveFolder->setText(" /Team/Sub/ ");
  editor->btOkClick();
  EXPECT_EQ(f.Drives[0]->DriveLetter(), "Z:");
  EXPECT_EQ(f.Drives[0]->DriveLabel(), "Velmo Drive") << "an empty label";
  EXPECT_EQ(f.Drives[0]->DriveFolder(), "Team\\Sub");
}

TEST_F(DriveDialogs, TheEditorOfTheOnlyDriveKeepsItsLetterWhenEveryOtherIsTaken) {
  auto& f = CreateForm();
  f.Drives.clear();
  f.Drives.push_back(std::make_unique<TDrive>("S:", "", "", f.DriveOptions()));
  // Every letter from D: to Z: except S: goes to another drive, 22 drives in all, so the edited S:
  // drive has no free letter besides its own.
  for (char l = 'D'; l <= 'Z'; ++l)
    if (l != 'S') f.Drives.push_back(std::make_unique<TDrive>(std::string(1, l) + ":", "", "", f.DriveOptions()));
  auto* editor = new TMountForm(f, 0);
  editor->Prepare();
  ASSERT_EQ(editor->cbDriveLetter->count(), 1);
  EXPECT_EQ(editor->cbDriveLetter->itemText(0), "S:");
  EXPECT_FALSE(editor->edDriveFolder->isEnabled()) << "a drive of the root keeps its root";
  // No box appears, because the drive still has its own letter to keep.
  EXPECT_TRUE(prompts->calls().empty());
  delete editor;

  // Editing a drive that is not in the list, with no free letter: the error and the end.
  auto* none = new TMountForm(f, 99);
  QPointer<TMountForm> alive(none);
  none->show();
  none->Prepare();
  EXPECT_EQ(Messages(*prompts), std::vector<std::string>{"There are no available drive letters."});
  // processEvents runs the close, and the DeferredDelete pass runs the deleteLater that follows
  // it. Only then does the QPointer read null.
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull()) << "the editor closed and freed itself";
}

TEST(DriveFolderText, TrimmedAsOkStoresIt) {
  // Each case pairs the typed text with the folder that OK keeps.
  struct Case {
    const char* text;
    const char* stored;
  } cases[] = {
      {"  Projects  ", "Projects"},
      {"*?Projects=:", "Projects"},
      {"\"<Projects>|", "Projects"},
      {" :Team\\Sub: ", "Team\\Sub"},
      {"", ""},
  };
  // TrimDriveFolderText strips spaces and the characters * ? = : " < > | from both ends, but a
  // backslash inside the name stays. Empty text stays empty.
  for (const auto& c : cases) EXPECT_EQ(TrimDriveFolderText(c.text), c.stored) << c.text;
}

// ---- status window --------------------------------------------------------------------

TEST(FileProgressForm, ShowsTheTransferAndClosesWhenItEnds) {
  // The percentage has two decimals: 512 of 2048 gives 25.00% and 1 of 3 gives 33.33%. A limit of
  // 0 adds nothing, while a limit of 100 appends "[limited to 100KB/s]".
  EXPECT_EQ(TFileProgressForm::ProgressText(512, 2048, 0),
            "25.00% [" + FormatByteSize(512) + "/" + FormatByteSize(2048) + "]");
  EXPECT_EQ(TFileProgressForm::ProgressText(1, 3, 100),
            "33.33% [" + FormatByteSize(1) + "/" + FormatByteSize(3) + "] [limited to 100KB/s]");

  TFileProgressForm status;
  // The bar starts as a marquee because no sizes are known yet.
  EXPECT_TRUE(status.pbStatus->Marquee());
  EXPECT_EQ(status.windowTitle(), "Status");
  TTarvik client;
  // Attach hooks the window to the client's events. OnStarted then shows the window, puts the
  // action and the status info together in the tooltip, and starts the timer.
  status.Attach(client);
  client.SetStatusInfo("report.docx");
  client.OnStarted(&client, "Downloading");
  EXPECT_TRUE(status.isVisible());
  EXPECT_EQ(status.TarvikControl, &client);
  EXPECT_EQ(status.lbAction->toolTip(), "Downloading report.docx");
  EXPECT_TRUE(status.tmFileProgress->isActive());

  // The timer tick reads the client's FFileSize and FDoneSize directly: 1024 of 2048 gives 50, and
  // the marquee turns off.
  client.FFileSize = 2048;
  client.FDoneSize = 1024;
  status.tmFileProgressTimer();
  EXPECT_FALSE(status.pbStatus->Marquee());
  EXPECT_EQ(status.pbStatus->value(), 50);
  EXPECT_EQ(status.edStatus->text().toStdString(), TFileProgressForm::ProgressText(1024, 2048, 0));
  client.FDoneSize = 2048;
  status.tmFileProgressTimer();
  EXPECT_FALSE(status.tmFileProgress->isActive()) << "the timer stops at 100%";

  // A connection error shows its text and the connection button. OnExecuted with that error keeps
  // the window up, and only a later status with rtOK hides it.
  client.OnStatus(&client, "Could not connect.", rtConnectionError);
  EXPECT_EQ(status.edStatus->text(), "Could not connect.");
  EXPECT_FALSE(status.btConnection->isHidden());
  client.OnExecuted(&client, rtConnectionError);
  EXPECT_TRUE(status.isVisible()) << "a failure stays on screen";
  client.OnStatus(&client, "Trying to sign in...", rtOK);
  EXPECT_FALSE(status.isVisible());

  // A new start hides the connection button again.
  client.OnStarted(&client, "Downloading");
  EXPECT_TRUE(status.btConnection->isHidden());
  // Cancel sets the client's Cancelled flag and hides the window, but leaves the Cancel button
  // enabled for the next transfer.
  status.btCancelClick();
  EXPECT_TRUE(client.Cancelled.load()) << "Cancel stops the client";
  EXPECT_FALSE(status.isVisible());
  EXPECT_TRUE(status.btCancel->isEnabled());
  // Detach clears TarvikControl and also empties the client's OnStatus handler, so later events no
  // longer reach the window.
  status.Detach();
  EXPECT_EQ(status.TarvikControl, nullptr);
  EXPECT_FALSE(static_cast<bool>(client.OnStatus));
}

// ---- share-link window ----------------------------------------------------------------

TEST(ShareExpiry, PolicyTextsAndNumbers) {
  // Each case parses a "days:hours:minutes" text. TotalMinutes is days*1440 + hours*60 + minutes;
  // for example, 2:3:30 gives 2880 + 180 + 30 = 3090.
  struct Case {
    const char* text;
    std::int64_t days, hours, minutes, total;
  } cases[] = {
      {"2:3:30", 2, 3, 30, 3090},
      {"1:0:0", 1, 0, 0, 1440},
      {"0:0:45", 0, 0, 45, 45},
      {"x:2:y", 0, 2, 0, 120},
      {"7", 7, 0, 0, 10080},
      {"1:30", 1, 0, 30, 1470},
      {"-3:1:1", 0, 1, 1, 61},
      // Parts far beyond 32 bits stay within bounds: no wrap to a small or negative length.
      {"99999999999999999999:0:0", 999999999, 0, 0, 999999999LL * 1440},
      {"4294967296:4294967296:4294967296", 999999999, 999999999, 999999999, 999999999LL * 1501},
  };
  // The cases show the parsing rules. A part that is not a number counts as 0, and a lone number
  // means days. Two parts are taken as days and minutes, so "1:30" gives 1440 + 30 = 1470. A
  // negative part becomes 0, and every part is capped at 999999999.
  for (const auto& c : cases) {
    const TShareExpiry e = ParseShareExpiry(c.text);
    EXPECT_EQ(e.Days, c.days) << c.text;
    EXPECT_EQ(e.Hours, c.hours) << c.text;
    EXPECT_EQ(e.Minutes, c.minutes) << c.text;
    EXPECT_EQ(e.TotalMinutes(), c.total) << c.text;
  }
  // ShareNumber gives 0 for an empty text and for a text with trailing letters.
  EXPECT_EQ(ShareNumber(""), 0);
  EXPECT_EQ(ShareNumber("12"), 12);
  EXPECT_EQ(ShareNumber("12a"), 0);
}

class ShareLinkForm : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scripted prompts are installed so the window's message boxes are recorded instead of shown.
    // TearDown removes them so that later tests do not share the recorder.
    prompts = std::make_shared<platform::ScriptedPrompts>();
    platform::set_prompts(prompts);
  }
  void TearDown() override { platform::set_prompts(nullptr); }
  std::shared_ptr<platform::ScriptedPrompts> prompts;
};

TEST_F(ShareLinkForm, AForcedExpiryShowsItsValuesInDisabledEdits) {
  TUserInfo policy;
  policy.LinkSharingExpireTime = "2:3:30";
  // The policy forces its expiry, so the box is checked and locked, and the three edits show the
  // policy's parts but stay disabled.
  TFileShareLinkForm share(nullptr, "77", "report.docx", true, policy);
  share.show();
  EXPECT_EQ(share.windowTitle(), "Secure Share");
  EXPECT_EQ(share.edFiles->toPlainText(), "report.docx");
  EXPECT_TRUE(share.ckExpiration->isChecked());
  EXPECT_FALSE(share.ckExpiration->isEnabled());
  EXPECT_EQ(share.edDays->text(), "2");
  EXPECT_EQ(share.edHours->text(), "3");
  EXPECT_EQ(share.edMinutes->text(), "30");
  EXPECT_FALSE(share.edDays->isEnabled());
  EXPECT_TRUE(share.ckDownloads->isEnabled()) << "a file may limit its downloads";
  EXPECT_FALSE(share.ckDropFolder->isEnabled());
  // A length equal to the policy's own, 3090 minutes, passes the check.
  EXPECT_TRUE(share.CheckPolicies().empty()) << "the policy's own length is allowed";
}

TEST_F(ShareLinkForm, PolicyChecksInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(TUserInfo&)> policy;
    std::function<void(TFileShareLinkForm&)> enter;
    std::string refusal;  // empty: shared
  } cases[] = {
      {"longer than the policy", [](TUserInfo& p) { p.LinkSharingExpireTime = "2:3:30"; },
       [](TFileShareLinkForm& f) { f.edMinutes->setText("31"); },
       "The share expiration time could not be more than 2 day(s), 3 hour(s), 30 minute(s), according to sharing "
       "policies."},
      {"3090 minutes as hours", [](TUserInfo& p) { p.LinkSharingExpireTime = "2:3:30"; },
       [](TFileShareLinkForm& f) {
         // 51 hours and 30 minutes also equal 3090 minutes, so the length is compared as a total
         // rather than part by part.
         f.edDays->setText("0");
         f.edHours->setText("51");
         f.edMinutes->setText("30");
       },
       ""},
      {"zero length", [](TUserInfo& p) { p.LinkSharingExpireTime = "2:3:30"; },
       [](TFileShareLinkForm& f) {
         // Each part is zero, which is refused even though it lies under the limit.
         f.edDays->setText("0");
         f.edHours->setText("0");
         f.edMinutes->setText("0");
       },
       "The share expiration time could not be zero, according to sharing policies."},
      {"huge days do not wrap", [](TUserInfo& p) { p.LinkSharingExpireTime = "2:3:30"; },
       [](TFileShareLinkForm& f) { f.edDays->setText("999999999"); },
       "The share expiration time could not be more than 2 day(s), 3 hour(s), 30 minute(s), according to sharing "
       "policies."},
      {"downloads over the limit", [](TUserInfo& p) { p.LinkSharingDownloadLimit = 5; },
       [](TFileShareLinkForm& f) { f.edDownloads->clear(); },
       "The share is limited to 5 download(s), according to sharing policies."},
      {"password required", [](TUserInfo& p) { p.LinkSharingRequiresPassword = true; },
       [](TFileShareLinkForm& f) { f.edPassword->setText("   "); }, "Password is required by sharing policies."},
      {"short links need a password", [](TUserInfo& p) { p.LinkSharingShortRequiresPassword = true; },
       [](TFileShareLinkForm& f) {
         // Turning on short links marks the password label as required before any check runs.
         f.ckShortLinks->click();
         EXPECT_EQ(f.lbPassword->text(), "Password (required):");
       },
       "Password is required by sharing policies."},
      {"long links need none", [](TUserInfo& p) { p.LinkSharingShortRequiresPassword = true; },
       [](TFileShareLinkForm& f) { EXPECT_EQ(f.lbPassword->text(), "Password:"); }, ""},
      {"confirmation differs", [](TUserInfo&) {},
       [](TFileShareLinkForm& f) {
         f.edPassword->setText("a");
         f.edPasswordConfirm->setText("b");
       },
       "Please enter the same password in both \"Password\" and \"Confirm password\" fields."},
      {"recipient name", [](TUserInfo& p) { p.LinkSharingInfoFields.set(sifName); },
       [](TFileShareLinkForm& f) { EXPECT_FALSE(f.edRecipientName->isHidden()); },
       "The recipient name is required by sharing policies."},
      {"recipient email", [](TUserInfo& p) { p.LinkSharingInfoFields.set(sifEmail); },
       [](TFileShareLinkForm& f) {
         // With only the email field demanded, the name edit stays hidden, and an email of one
         // space counts as empty.
         EXPECT_TRUE(f.edRecipientName->isHidden());
         f.edRecipientEmail->setText(" ");
       },
       "The recipient email is required by sharing policies."},
      {"sharing purpose", [](TUserInfo& p) { p.LinkSharingInfoFields.set(sifReason); },
       [](TFileShareLinkForm&) {}, "The sharing purpose is required by sharing policies."},
      {"every field given",
       [](TUserInfo& p) {
         // set() with no argument turns on every info field, so name, email and purpose are all
         // demanded together with the password.
         p.LinkSharingInfoFields.set();
         p.LinkSharingRequiresPassword = true;
       },
       [](TFileShareLinkForm& f) {
         f.edRecipientName->setText("Ann");
         f.edRecipientEmail->setText("ann@example.org");
         f.edSharingPurpose->setPlainText("Review");
         f.edPassword->setText("pw");
         f.edPasswordConfirm->setText("pw");
       },
       ""},
  };
  // Each case gets a fresh policy and a fresh window, so no state carries over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TUserInfo policy;
    c.policy(policy);
    TFileShareLinkForm share(nullptr, "77", "report.docx", true, policy);
    share.show();
    c.enter(share);
    // The prompt count is taken just before CheckPolicies, so only boxes raised by the check are
    // counted: one for a refusal and none for a pass.
    const size_t before = prompts->calls().size();
    EXPECT_EQ(share.CheckPolicies(), c.refusal);
    EXPECT_EQ(prompts->calls().size() - before, c.refusal.empty() ? 0u : 1u) << "one box per refusal";
  }
}

TEST_F(ShareLinkForm, ADownloadLimitBoundsTheDownloadsEdit) {
  TUserInfo policy;
  policy.LinkSharingDownloadLimit = 5;
  TFileShareLinkForm share(nullptr, "77", "report.docx", true, policy);
  share.show();
  EXPECT_TRUE(share.ckDownloads->isChecked());
  EXPECT_EQ(share.edDownloads->text(), "5");
  // With a limit of 5, a 9 falls back to 5, a 3 is kept, and a 0 also returns to 5 while the box
  // stays checked.
  share.edDownloads->setText("9");
  EXPECT_EQ(share.edDownloads->text(), "5");
  share.edDownloads->setText("3");
  EXPECT_EQ(share.edDownloads->text(), "3");
  share.edDownloads->setText("0");
  EXPECT_EQ(share.edDownloads->text(), "5");
  EXPECT_TRUE(share.ckDownloads->isChecked());

  // Without a limit, the downloads edit starts disabled and the box starts unchecked.
  TFileShareLinkForm free(nullptr, "77", "report.docx", true, TUserInfo{});
  free.show();
  EXPECT_FALSE(free.edDownloads->isEnabled());
  free.ckDownloads->click();
  EXPECT_EQ(free.edDownloads->text(), "1") << "on with an empty edit";
  EXPECT_TRUE(free.edDownloads->isEnabled());
  // Setting 0 turns the box off. The two clicks that follow turn it on and off again, and turning
  // it off leaves the edit empty.
  free.edDownloads->setText("0");
  EXPECT_FALSE(free.ckDownloads->isChecked()) << "no downloads left: the box goes off";
  free.ckDownloads->click();
  free.ckDownloads->click();
  EXPECT_TRUE(free.edDownloads->text().isEmpty()) << "off empties the edit";
}

// ---- accessibility of the settings window ---------------------------------------------

TEST_F(DriveDialogs, TheSettingsWindowsControlsAnswerAccessibilityClients) {
  auto& f = CreateForm();
  struct Case {
    QWidget* widget;
    const char* name;
    QAccessible::Role role;
    QStringList actions;
    bool readOnly;
    const char* className;
  } cases[] = {
      {f.btOk, "btOk", QAccessible::Button, {QAccessibleActionInterface::pressAction()}, false, "TButton"},
      {f.ckCacheClean, "ckCacheClean", QAccessible::CheckBox,
       {QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::toggleAction()}, false, "TCheckBox"},
      {f.edCacheFolder, "edCacheFolder", QAccessible::EditableText, {}, true, "TEdit"},
      {f.lbFolderRefresh, "lbFolderRefresh", QAccessible::Link, {QAccessibleActionInterface::pressAction()}, false,
       "TLinkLabel"},
      {f.lbCacheFolder, "lbCacheFolder", QAccessible::StaticText, {QAccessibleActionInterface::pressAction()}, true,
       "TStaticText"},
  };
  // For every control the case checks the same things. Its accessible name is its object name, and
  // its class name is read through kClassNameText. Its role and read-only state are checked, and
  // its description and help are empty. Its action names must match exactly, in order, which for
  // the edit means an action interface that lists no actions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(c.widget);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(c.widget->objectName(), c.name);
    EXPECT_EQ(a->text(QAccessible::Name), c.name);
    EXPECT_EQ(a->text(UIAutomation::kClassNameText), c.className);
    EXPECT_EQ(a->role(), c.role);
    EXPECT_EQ(a->state().readOnly, c.readOnly);
    EXPECT_TRUE(a->text(QAccessible::Description).isEmpty()) << "other texts are empty";
    EXPECT_TRUE(a->text(QAccessible::Help).isEmpty());
    ASSERT_NE(a->actionInterface(), nullptr);
    EXPECT_EQ(a->actionInterface()->actionNames(), c.actions);
  }

  // The button's value is its caption; pressing it clicks it.
  QAccessibleInterface* ok = QAccessible::queryAccessibleInterface(f.btOk);
  EXPECT_EQ(ok->text(QAccessible::Value), "OK");
  int clicks = 0;
  QObject::connect(f.btOk, &QPushButton::clicked, [&] { ++clicks; });
  // The press action emits clicked exactly once.
  ok->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(clicks, 1);

  // The check box's value as a number; setting it clicks it for the window.
  QAccessibleInterface* box = QAccessible::queryAccessibleInterface(f.ckCacheClean);
  // The box is first set off so that its value starts at "0". setChecked does not emit clicked, so
  // boxClicks counts only the accessibility change.
  f.ckCacheClean->setChecked(false);
  int boxClicks = 0;
  QObject::connect(f.ckCacheClean, &QCheckBox::clicked, [&] { ++boxClicks; });
  EXPECT_EQ(box->text(QAccessible::Value), "0");
  box->setText(QAccessible::Value, "1");
  EXPECT_TRUE(f.ckCacheClean->isChecked());
  EXPECT_EQ(box->text(QAccessible::Value), "1");
  EXPECT_EQ(boxClicks, 1);
  // A value that is not a number turns the box off instead of leaving it unchanged.
  box->setText(QAccessible::Value, "yes");
  EXPECT_FALSE(f.ckCacheClean->isChecked()) << "not a number: off";
  box->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_TRUE(f.ckCacheClean->isChecked());
  EXPECT_TRUE(box->state().checked);

  // The read-only edit refuses a value; a static text takes a caption.
  QAccessibleInterface* edit = QAccessible::queryAccessibleInterface(f.edCacheFolder);
  const QString folder = f.edCacheFolder->text();
  EXPECT_EQ(edit->text(QAccessible::Value), folder);
  // Because the edit is read-only, the new value is ignored and the folder text stays as it was.
  edit->setText(QAccessible::Value, "/tmp/elsewhere");
  EXPECT_EQ(f.edCacheFolder->text(), folder);
  QAccessibleInterface* label = QAccessible::queryAccessibleInterface(f.lbCacheFolder);
  // A static text takes the new value as its caption.
  label->setText(QAccessible::Value, "Cache");
  EXPECT_EQ(f.lbCacheFolder->text(), "Cache");

  // The link label's value is its caption with the link; pressing follows the link.
  QAccessibleInterface* link = QAccessible::queryAccessibleInterface(f.lbFolderRefresh);
  EXPECT_TRUE(link->text(QAccessible::Value).contains("href"));
  QString followed;
  QObject::connect(f.lbFolderRefresh, &QLabel::linkActivated, [&](const QString& l) { followed = l; });
  // Pressing the link emits linkActivated with a non-empty link.
  link->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_FALSE(followed.isEmpty());
  // The link opens another window, so each visible top-level window other than the fixture's form
  // is closed here to keep it from outliving the test.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != form.get() && w->isVisible()) w->close();  // the editor the link opened
}

TEST(AutomationControls, AStandaloneEditAndButtonFollowTheirState) {
  // No settings window is created in this test, so the providers are installed here before any
  // interface is queried.
  InstallAutomationProviders();
  UIAutomation::TEdit edit;
  edit.setObjectName("edName");
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&edit);
  EXPECT_FALSE(a->state().readOnly);
  a->setText(QAccessible::Value, "Anna");
  EXPECT_EQ(edit.text(), "Anna");
  UIAutomation::TButton button("Go");
  button.setObjectName("btGo");
  // A disabled button is reported as read-only, and pressing it through accessibility emits no
  // click.
  button.setEnabled(false);
  QAccessibleInterface* b = QAccessible::queryAccessibleInterface(&button);
  EXPECT_TRUE(b->state().readOnly) << "a disabled button";
  int clicks = 0;
  QObject::connect(&button, &QPushButton::clicked, [&] { ++clicks; });
  b->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(clicks, 0);
  UIAutomation::TStaticText text("Hello");
  int pressed = 0;
  // TStaticText runs its OnClick callback when it receives the press action.
  text.OnClick = [&] { ++pressed; };
  QAccessible::queryAccessibleInterface(&text)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(pressed, 1);
  // A plain label of Qt keeps Qt's own interface.
  QLabel plain("x");
  plain.setObjectName("plain");
  // A plain QLabel is outside the providers, so its accessible name is not its object name.
  EXPECT_NE(QAccessible::queryAccessibleInterface(&plain)->text(QAccessible::Name), "plain");
}

}  // namespace
