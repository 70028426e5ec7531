// The sharing forms: the organisation's rules as one table of OK checks, the fields that
// follow the rules, the e-mail form's contacts and recipient, the fax form's fields, and
// the group-share form against the local service (groups, members, a new group).
#include "client/tarvik_api_session.h"
#include "client/ui/file_attributes_form.h"
#include "client/ui/form_support.h"
#include "client/ui/tests/ui_test_support.h"
#include "dialog/action_forms.h"
#include "dialog/dialog_hooks.h"
#include "dialog/file_fax_form.h"
#include "dialog/file_share_form.h"
#include "dialog/file_share_link.h"
#include "dialog/file_share_mail_form.h"
#include "dialog/shared_module.h"
#include "dialog/tests/dialog_service_test.h"
#include "dialog/verb_actions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>

#include <algorithm>
#include <functional>

namespace {

using platform::MessageIcon;

// Builds the sharing rules for a test: the sender name "Alice A.", an optional maximum expiry
// given as "d:h:m", and a download limit where 0 means none.
TUserInfo Policy(const std::string& Expire = {}, int Downloads = 0) {
  TUserInfo u;
  u.Name = "Alice A.";
  u.LinkSharingExpireTime = Expire;
  u.LinkSharingDownloadLimit = Downloads;
  return u;
}

// Installs scripted prompts, so message boxes are recorded rather than shown; TearDown takes them
// away again by setting nullptr.
class SharingFormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prompts = std::make_shared<platform::ScriptedPrompts>();
    platform::set_prompts(prompts);
  }
  void TearDown() override { platform::set_prompts(nullptr); }
  // The texts of the boxes shown so far.
  std::vector<std::string> Boxes() const {
    std::vector<std::string> out;
    for (const auto& c : prompts->calls()) out.push_back(c.text);
    return out;
  }
  std::shared_ptr<platform::ScriptedPrompts> prompts;
};

// ExpiryMinutes adds up days, hours and minutes: 2·1440 + 0·60 + 30 = 2910. Spaces around a number
// are ignored, and "x" or an empty field counts as 0. The result is wide enough to hold
// 2982616·1440 without wrapping.
TEST(SharePolicy, ExpiryMinutesIsWideAndBounded) {
  EXPECT_EQ(ExpiryMinutes("2", "0", "30"), 2910);
  EXPECT_EQ(ExpiryMinutes(" 1 ", "x", ""), 1440) << "a non-number counts as 0";
  // 2982616 days are 4294967040 minutes: in 32 bits that wraps to -256.
  EXPECT_EQ(ExpiryMinutes("2982616", "0", "0"), 4294967040LL);
  EXPECT_GT(ExpiryMinutes("99999999999999999999999", "0", "0"), ExpiryMinutes("1000000", "0", "0"))
      << "a long row of digits counts as very large, not as 0";
  // A long row of digits is clamped to kShareNumberBound. A number with trailing letters such as
  // "12a" gives 0.
  EXPECT_EQ(ShareFieldNumber("99999999999999999999999"), kShareNumberBound);
  EXPECT_EQ(ShareFieldNumber("12a"), 0);

  // With three parts, SplitMaxExpiry fills days, hours and minutes. With two, it fills days and
  // minutes and leaves hours empty. One part is taken as minutes, and an empty string means no
  // maximum.
  const TMaxExpiry full = SplitMaxExpiry("2:0:30");
  EXPECT_TRUE(full.Present);
  EXPECT_EQ(full.Days + "|" + full.Hours + "|" + full.Minutes, "2|0|30");
  EXPECT_EQ(full.TotalMinutes, 2910);
  const TMaxExpiry two = SplitMaxExpiry("1:5");
  EXPECT_EQ(two.Days + "|" + two.Hours + "|" + two.Minutes, "1||5");
  const TMaxExpiry bare = SplitMaxExpiry("45");
  EXPECT_EQ(bare.Days + "|" + bare.Hours + "|" + bare.Minutes, "||45");
  EXPECT_FALSE(SplitMaxExpiry("").Present);
}

// One row of the OK-check table of the share-link form.
struct LinkCase {
  const char* what;
  std::function<void(TUserInfo&)> rules;
  std::function<void(TShareLinkForm&)> fill;
  std::string message;  // "" = the form closes
  // When set, this gives the widget that should hold focus after the message; when null, focus is
  // not checked.
  std::function<QWidget*(TShareLinkForm&)> focus = nullptr;
};

TEST_F(SharingFormsTest, TheShareLinkFormChecksTheSharingRulesInOrder) {
  auto none = [](TUserInfo&) {};
  auto nothing = [](TShareLinkForm&) {};
  const std::string more = "The share expiration time could not be more than 2 day(s), 0 hour(s), 30 minute(s), "
                           "according to sharing policies.";
  const std::vector<LinkCase> cases = {
      {"no rules", none, nothing, ""},
      {"maximum shown and kept", [](TUserInfo& u) { u.LinkSharingExpireTime = "2:0:30"; }, nothing, ""},
      {"above the maximum", [](TUserInfo& u) { u.LinkSharingExpireTime = "2:0:30"; },
       [](TShareLinkForm& f) { f.edMinutes->setText("31"); }, more},
      {"a day count that wraps in 32 bits", [](TUserInfo& u) { u.LinkSharingExpireTime = "2:0:30"; },
       [](TShareLinkForm& f) { f.edDays->setText("2982616"); }, more},
      {"zero maximum", [](TUserInfo& u) { u.LinkSharingExpireTime = "0:0:0"; }, nothing,
       "The share expiration time could not be zero, according to sharing policies."},
      {"download limit kept", [](TUserInfo& u) { u.LinkSharingDownloadLimit = 5; }, nothing, ""},
      {"download limit emptied", [](TUserInfo& u) { u.LinkSharingDownloadLimit = 5; },
       [](TShareLinkForm& f) {
         // The field is cleared again after ticking, because ticking the box can put a number back
         // into it.
         f.edDownloads->clear();
         f.ckDownloads->setChecked(true);
         f.edDownloads->clear();
       },
       "The share is limited to 5 download(s), according to sharing policies.",
       [](TShareLinkForm& f) { return f.edDownloads; }},
      {"password required", [](TUserInfo& u) { u.LinkSharingRequiresPassword = true; }, nothing,
       "Password is required by sharing policies.", [](TShareLinkForm& f) { return f.edPassword; }},
      {"password required and given", [](TUserInfo& u) { u.LinkSharingRequiresPassword = true; },
       [](TShareLinkForm& f) {
         f.edPassword->setText("pw");
         f.edPasswordConfirm->setText("pw");
       },
       ""},
      {"short-link password without short links", [](TUserInfo& u) { u.LinkSharingShortRequiresPassword = true; },
       nothing, ""},
      {"short-link password with short links", [](TUserInfo& u) { u.LinkSharingShortRequiresPassword = true; },
       [](TShareLinkForm& f) { f.ckShortLinks->setChecked(true); }, "Password is required by sharing policies."},
      {"passwords differ", none,
       [](TShareLinkForm& f) {
         f.edPassword->setText("pw");
         // The trailing space alone makes the two passwords differ; they are compared without
         // trimming.
         f.edPasswordConfirm->setText("pw ");
       },
       "Please enter the same password in both \"Password\" and \"Confirm password\" fields.",
       [](TShareLinkForm& f) { return f.edPassword; }},
      {"recipient name required", [](TUserInfo& u) { u.LinkSharingInfoFields.set(sifName); },
       [](TShareLinkForm& f) { f.edRecipientName->setText("   "); },
       "The recipient name is required by sharing policies.", [](TShareLinkForm& f) { return f.edRecipientName; }},
      {"recipient e-mail after the name", [](TUserInfo& u) { u.LinkSharingInfoFields.set(sifName).set(sifEmail); },
       [](TShareLinkForm& f) { f.edRecipientName->setText("Ann"); },
       "The recipient email is required by sharing policies.",
       [](TShareLinkForm& f) { return f.edRecipientEmail; }},
      {"sharing purpose", [](TUserInfo& u) { u.LinkSharingInfoFields.set(sifReason); }, nothing,
       "The sharing purpose is required by sharing policies.",
       [](TShareLinkForm& f) { return f.edSharingPurpose; }},
      {"all details given",
       [](TUserInfo& u) { u.LinkSharingInfoFields.set(sifName).set(sifEmail).set(sifReason); },
       [](TShareLinkForm& f) {
         f.edRecipientName->setText("Ann");
         f.edRecipientEmail->setText("ann@example.com");
         f.edSharingPurpose->setPlainText("review");
       },
       ""},
      {"expiry is checked before the password",
       [](TUserInfo& u) {
         u.LinkSharingExpireTime = "0:0:0";
         u.LinkSharingRequiresPassword = true;
       },
       nothing, "The share expiration time could not be zero, according to sharing policies."},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets fresh prompts, so Boxes() only sees the boxes of that case.
    prompts = std::make_shared<platform::ScriptedPrompts>();
    platform::set_prompts(prompts);
    TUserInfo rules = Policy();
    c.rules(rules);
    TShareLinkForm form(rules, nullptr);
    // HasFile marks the share as covering a file, and download-limit rules only apply then.
    form.HasFile = true;
    form.show();
    c.fill(form);
    form.btOk->click();
    if (c.message.empty()) {
      // Any unexpected box is printed through Boxes().front() when the check fails.
      EXPECT_TRUE(Boxes().empty()) << Boxes().front();
      EXPECT_EQ(form.result(), QDialog::Accepted);
    } else {
      // A failing check shows exactly one Information box, and the form stays open.
      ASSERT_EQ(Boxes().size(), 1u);
      EXPECT_EQ(Boxes()[0], c.message);
      EXPECT_EQ(prompts->calls()[0].icon, MessageIcon::Information);
      EXPECT_TRUE(form.isVisible()) << "the form stays open";
      if (c.focus) {
        EXPECT_EQ(form.focusWidget(), c.focus(form));
      }
    }
  }
}

// With a maximum, the expiry box is ticked and locked, and its fields show the maximum but cannot
// be edited.
TEST_F(SharingFormsTest, AMaximumExpiryIsShownNotEdited) {
  TShareLinkForm form(Policy("2:0:30"), nullptr);
  EXPECT_TRUE(form.ckExpiration->isChecked());
  EXPECT_FALSE(form.ckExpiration->isEnabled());
  EXPECT_EQ(form.edDays->text() + "," + form.edHours->text() + "," + form.edMinutes->text(), "2,0,30");
  EXPECT_FALSE(form.edDays->isEnabled());
  EXPECT_FALSE(form.edMinutes->isEnabled());

  // Without a maximum, the expiry starts unticked with days "0" and disabled fields. Choice
  // reports days "0" while unticked, even after "3" was typed.
  TShareLinkForm free(Policy(), nullptr);
  EXPECT_FALSE(free.ckExpiration->isChecked());
  EXPECT_EQ(free.edDays->text(), "0");
  EXPECT_FALSE(free.edDays->isEnabled());
  free.ckExpiration->click();
  EXPECT_TRUE(free.edDays->isEnabled());
  free.edDays->setText("3");
  EXPECT_EQ(free.Choice().Days, "3");
  free.ckExpiration->click();
  EXPECT_EQ(free.Choice().Days, "0") << "an unticked expiry is handed on as none";
}

TEST_F(SharingFormsTest, TheDownloadFieldKeepsToTheLimit) {
  // With a limit of 5 the field starts at "5". After it is cleared, a typed 7 or 0 still leaves
  // "5", and letters are not taken.
  TShareLinkForm form(Policy({}, 5), nullptr);
  form.HasFile = true;
  form.show();
  EXPECT_TRUE(form.ckDownloads->isChecked());
  EXPECT_EQ(form.edDownloads->text(), "5");
  form.edDownloads->clear();
  QTest::keyClicks(form.edDownloads, "7");
  EXPECT_EQ(form.edDownloads->text(), "5");
  form.edDownloads->clear();
  QTest::keyClicks(form.edDownloads, "0");
  EXPECT_EQ(form.edDownloads->text(), "5");
  QTest::keyClicks(form.edDownloads, "x");
  EXPECT_EQ(form.edDownloads->text(), "5") << "only digits are typed";

  // Without a limit: ticking puts in 1, a typed 0 unticks and empties the field.
  TShareLinkForm free(Policy(), nullptr);
  free.HasFile = true;
  free.show();
  EXPECT_TRUE(free.ckDownloads->isEnabled());
  // With no limit, ticking the box puts in 1. Selecting all and typing 0 unticks the box and
  // empties the field, and Choice then reports "0".
  free.ckDownloads->click();
  EXPECT_EQ(free.edDownloads->text(), "1");
  free.edDownloads->selectAll();
  QTest::keyClicks(free.edDownloads, "0");
  EXPECT_FALSE(free.ckDownloads->isChecked());
  EXPECT_EQ(free.edDownloads->text(), "");
  EXPECT_EQ(free.Choice().DownloadLimit, "0");

  // A folder alone: no download limit, but a drop folder.
  TShareLinkForm folder(Policy(), nullptr);
  folder.HasFolder = true;
  folder.show();
  EXPECT_FALSE(folder.ckDownloads->isEnabled());
  EXPECT_TRUE(folder.ckDropFolder->isEnabled());
}

TEST_F(SharingFormsTest, TheShortLinkPasswordRuleFollowsTheBox) {
  TUserInfo rules = Policy();
  rules.LinkSharingShortRequiresPassword = true;
  TShareLinkForm form(rules, nullptr);
  EXPECT_EQ(form.lbPassword->text(), "Password:");
  form.ckShortLinks->click();
  // The label shows the password as required only while short links are ticked.
  EXPECT_EQ(form.lbPassword->text(), "Password (required):");
  form.ckShortLinks->click();
  EXPECT_EQ(form.lbPassword->text(), "Password:");

  // The e-mail form knows only the general password rule.
  TShareMailForm mail(nullptr, rules, nullptr);
  EXPECT_EQ(mail.lbPassword->text(), "Password:");
  mail.cbAddr->setEditText("ann@example.com");
  mail.ckShortLinks->setChecked(true);
  EXPECT_TRUE(mail.CheckFields());
}

TEST_F(SharingFormsTest, HiddenRecipientRowsCloseUp) {
  TUserInfo rules = Policy();
  TShareLinkForm plain(rules, nullptr);
  // With no recipient rows, the form keeps its designed height kClientHeight.
  EXPECT_EQ(plain.height(), TShareLinkForm::kClientHeight) << "no rows: as designed";
  EXPECT_TRUE(plain.lbRecipientName->isHidden());

  rules.LinkSharingInfoFields.set(sifName).set(sifReason);
  TShareLinkForm form(rules, nullptr);
  form.show();
  EXPECT_TRUE(form.edRecipientName->isVisible());
  EXPECT_FALSE(form.edRecipientEmail->isVisible());
  EXPECT_TRUE(form.edSharingPurpose->isVisible());
  TShareLinkForm all(Policy(), nullptr);
  // full turns on every info field and gives the reference y of each row when none is hidden.
  TUserInfo allRules = Policy();
  allRules.LinkSharingInfoFields.set();
  TShareLinkForm full(allRules, nullptr);
  // Hidden rows close up: with name and reason set, the reason row moves into the e-mail row's
  // place.
  EXPECT_EQ(form.edSharingPurpose->y(), full.edRecipientEmail->y()) << "the reason row takes the e-mail row's place";
  EXPECT_EQ(form.lbSharingPurpose->y(), full.lbRecipientEmail->y());
  // The height is the bottom of the last row, plus 1, plus the button height, plus a margin of 24.
  EXPECT_EQ(form.height(), form.edSharingPurpose->geometry().bottom() + 1 + form.btOk->height() + 24);
  EXPECT_EQ(form.btOk->geometry().bottom() < form.height(), true);
  EXPECT_GT(form.btOk->y(), form.edSharingPurpose->geometry().bottom()) << "the buttons stay below the rows";

  TUserInfo reasonOnly = Policy();
  reasonOnly.LinkSharingInfoFields.set(sifReason);
  TShareLinkForm alone(reasonOnly, nullptr);
  EXPECT_EQ(alone.edSharingPurpose->y(), full.edRecipientName->y()) << "alone it takes the name row's place";
  TUserInfo emailReason = Policy();
  emailReason.LinkSharingInfoFields.set(sifEmail).set(sifReason);
  TShareLinkForm two(emailReason, nullptr);
  // With e-mail and reason set, each row moves up one place: e-mail into the name row, reason into
  // the e-mail row.
  EXPECT_EQ(two.edRecipientEmail->y(), full.edRecipientName->y());
  EXPECT_EQ(two.edSharingPurpose->y(), full.edRecipientEmail->y());
}

TEST_F(SharingFormsTest, TheMailFormHandsOnTheAddressAndKeepsTheRules) {
  struct Extract {
    std::string in, out;
  };
  // ExtractEmail takes the address out of "Name (address)". A bracketed part without "@", or
  // brackets out of order, leaves the text whole.
  for (const Extract& e : std::vector<Extract>{{"Ann Lee (ann@example.com)", "ann@example.com"},
                                               {"ann@example.com", "ann@example.com"},
                                               {"Ann (no address)", "Ann (no address)"},
                                               {"x@y ) odd (", "x@y ) odd ("}})
    EXPECT_EQ(TShareMailForm::ExtractEmail(e.in), e.out) << e.in;

  struct MailCase {
    const char* what;
    TUserInfo rules;
    std::function<void(TShareMailForm&)> fill;
    std::string message;
  };
  TUserInfo pw = Policy();
  pw.LinkSharingRequiresPassword = true;
  const std::vector<MailCase> cases = {
      {"a name without an address", Policy(), [](TShareMailForm& f) { f.cbAddr->setEditText("Ann"); },
       "There is no email entered.\rPlease enter an email address."},
      {"an address", Policy(), [](TShareMailForm& f) { f.cbAddr->setEditText("Ann (ann@example.com)"); }, ""},
      {"above the maximum", Policy("1:2:3"),
       [](TShareMailForm& f) {
         // The fields start at the maximum of 1 day, 2 hours and 3 minutes. Setting the hours to 3
         // gives 1443+60 minutes, which is above the 1443+... that is, 1623 minutes against 1563,
         // so the maximum message comes up.
         f.cbAddr->setEditText("ann@example.com");
         f.edHours->setText("3");
       },
       "Shared link(s) expiration timeout could not be more than 1 day(s), 2 hour(s), 3 minute(s), according to "
       "your organization sharing policies."},
      {"zero maximum", Policy("0:0:0"), [](TShareMailForm& f) { f.cbAddr->setEditText("ann@example.com"); },
       "Shared link(s) expiration timeout could not be zero, according to your organization sharing policies."},
      {"password required", pw, [](TShareMailForm& f) { f.cbAddr->setEditText("ann@example.com"); },
       "Password is required by your organization sharing policies."},
      {"passwords differ", Policy(),
       [](TShareMailForm& f) {
         f.cbAddr->setEditText("ann@example.com");
         // Only the confirmation is filled, so "" and "x" differ.
         f.edPasswordConfirm->setText("x");
       },
       "Please enter the same password in both \"Password\" and \"Confirm\" fields."},
  };
  for (const MailCase& c : cases) {
    SCOPED_TRACE(c.what);
    prompts = std::make_shared<platform::ScriptedPrompts>();
    platform::set_prompts(prompts);
    TShareMailForm form(nullptr, c.rules, nullptr);
    // The sender field shows the Name from the rules.
    EXPECT_EQ(form.edFrom->text(), "Alice A.");
    form.show();
    c.fill(form);
    form.btOk->click();
    if (c.message.empty()) {
      EXPECT_TRUE(Boxes().empty());
      EXPECT_EQ(form.result(), QDialog::Accepted);
      // In the accepted case, Choice hands on only the address taken from the box.
      EXPECT_EQ(form.Choice().Recipient, "ann@example.com");
    } else {
      ASSERT_EQ(Boxes().size(), 1u);
      EXPECT_EQ(Boxes()[0], c.message);
      EXPECT_TRUE(form.isVisible());
    }
  }
}

TEST_F(SharingFormsTest, TheFaxFormStartsWithAPlus) {
  TFaxForm form;
  EXPECT_EQ(form.windowTitle(), "Send File(s) by Fax");
  // The fax recipients start as "+" with the caret after it, so typed digits follow the plus.
  // Choice joins the lines with "\r\n".
  EXPECT_EQ(form.edRecipients->toPlainText(), "+");
  EXPECT_EQ(form.edRecipients->textCursor().position(), 1) << "the caret after the +";
  QTest::keyClicks(form.edRecipients, "4930123");
  form.edRecipients->appendPlainText("+4940456");
  form.edFaxHeader->setText("From Alice");
  const TFaxChoice c = form.Choice();
  EXPECT_EQ(c.Recipients, "+4930123\r\n+4940456");
  EXPECT_EQ(c.FaxHeader, "From Alice");
  EXPECT_EQ(form.lbRegister->Address().toStdString(), kFaxRegistrationAddress);
}

// ---- Against the service ------------------------------------------------------------------

class SharingServiceTest : public dialog_test::ActionFormsTest {
 protected:
  // The service fixture adds alice's folder "Folder" holding report.docx.
  void SetUp() override {
    ActionFormsTest::SetUp();
    if (HasFatalFailure()) return;
    folder = svc->files().create_folder(alice.id, 0, "Folder");
    report = svc->files().create_file(alice.id, folder, "report.docx", "doc");
  }
  // Walks the tree in NodesInOrder order and puts two spaces in front of any node that has a
  // parent.
  std::vector<std::string> Names(TShareForm& Form) {
    std::vector<std::string> out;
    for (const QModelIndex& i : Form.NodesInOrder())
      out.push_back(std::string(i.parent().isValid() ? "  " : "") + i.data().toString().toStdString());
    return out;
  }
  int64_t folder = 0, report = 0;
};

TEST_F(SharingServiceTest, TheShareFormListsGroupsWithTheirMembers) {
  // Only alice's groups are listed, so "Not mine", owned by bob, is left out. The tree shows alice
  // under "Team" as well as the added member bob.
  auto bob = svc->users().add_user("bob", "pw-bob");
  auto& groups = svc->records().groups;
  const int64_t team = groups.create_group(alice.id, "Team");
  groups.add_member(team, bob.id);
  groups.create_group(bob.id, "Not mine");
  TSharedData data;
  TShareForm form(*data.CloudControl);
  EXPECT_EQ(Names(form), (std::vector<std::string>{"Team", "  alice", "  bob"}));
  form.show();
  // OK stays disabled until a node is chosen. Choosing a member gives both its group's id and the
  // user's id.
  EXPECT_FALSE(form.btOk->isEnabled());
  EXPECT_TRUE(form.ckSubFolders->isHidden());
  const QModelIndex bobNode = form.NodesInOrder()[2];
  form.tvUsers->setCurrentIndex(bobNode);
  EXPECT_TRUE(form.btOk->isEnabled());
  form.btOk->click();
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_EQ(form.GroupId, std::to_string(team));
  EXPECT_EQ(form.UserId, bob.id);

  // A member whose group is not in the list stands at the top level.
  TFileInfo group, member, stray;
  group.Kind = fkGroup;
  group.Id = group.GroupId = "1";
  group.Name = "G";
  member.Kind = stray.Kind = fkUser;
  member.PId = "1";
  member.Name = "in G";
  stray.PId = "2";
  stray.Name = "stray";
  form.FillTreeFrom({group, member, stray});
  EXPECT_EQ(Names(form), (std::vector<std::string>{"G", "  in G", "stray"}));
}

TEST_F(SharingServiceTest, ANewGroupIsSharedWithByItsReturnedId) {
  // The name form's handler is registered before New Group is clicked, since that click opens the
  // name form. Afterwards the tree holds only the new group, because alice had none before.
  ui_test::WhenShown<TShareForm>([](TShareForm& form) {
    EXPECT_EQ(form.windowTitle(), "Share File with Group or User");
    ui_test::WhenShown<TAttrForm>([](TAttrForm& name) {
      name.edName->setText("Reviewers");
      name.btOk->click();
    });
    form.btNewGroup->click();
    const auto nodes = form.NodesInOrder();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].data().toString(), "Reviewers");
    form.tvUsers->setCurrentIndex(nodes[0]);
    form.edComment->setPlainText("please look");
    form.btOk->click();
  });
  RunVerb({"/share", "report.docx", std::to_string(report)});
  EXPECT_TRUE(prompts->calls().empty()) << prompts->calls().front().text;
  const auto shares = svc->records().groups.shares_of_item(report);
  ASSERT_EQ(shares.size(), 1u) << "the share reached the service";
  const auto created = svc->records().groups.groups_of(alice.id);
  ASSERT_EQ(created.size(), 1u);
  // The share goes to the group id the service returned for the new group.
  EXPECT_EQ(shares[0].group_id, created[0].id);
  EXPECT_EQ(shares[0].comment, "please look");
}

TEST_F(SharingServiceTest, AFolderShareOffersSubfolders) {
  const int64_t team = svc->records().groups.create_group(alice.id, "Team");
  ui_test::WhenShown<TShareForm>([](TShareForm& form) {
    EXPECT_EQ(form.windowTitle(), "Share folder with Business Group or User");
    EXPECT_EQ(form.lbLink->text(), "Share folder:");
    EXPECT_TRUE(form.ckSubFolders->isVisible());
    // For a folder the subfolders box is shown; unticking it sends the share with subfolders off.
    form.ckSubFolders->setChecked(false);
    form.tvUsers->setCurrentIndex(form.NodesInOrder()[0]);
    form.btOk->click();
  });
  RunVerb({"/share", "Folder", std::to_string(folder)});
  const auto shares = svc->records().groups.shares_of_item(folder);
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].group_id, team);
  EXPECT_FALSE(shares[0].subfolders);
}

TEST_F(SharingServiceTest, TheMailFormListsContactsWithTheirAddresses) {
  // "Family" is a contact group, as its true flag marks, and is not listed. A contact without an
  // address is listed by its name alone.
  const int64_t family = svc->records().contacts.add(alice.id, {0, 0, "Family", "", true});
  svc->records().contacts.add(alice.id, {0, family, "Ann Lee", "ann@example.com", false});
  svc->records().contacts.add(alice.id, {0, family, "No Mail", "", false});
  ui_test::WhenShown<TShareMailForm>([](TShareMailForm& form) {
    QStringList entries;
    for (int i = 0; i < form.cbAddr->count(); ++i) entries << form.cbAddr->itemText(i);
    EXPECT_EQ(entries, (QStringList{"Ann Lee (ann@example.com)", "No Mail"}));
    EXPECT_EQ(form.edLink->text(), "report.docx");
    form.cbAddr->setCurrentIndex(0);
    form.edMess->setPlainText("see\nthis");
    form.btOk->click();
  });
  RunVerb({"/email", "report.docx", std::to_string(report)});
  const auto sent = svc->log().entries_for("doSendEmail");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(prompts->calls().empty()) << prompts->calls().front().text;
}

TEST_F(SharingServiceTest, TheEmailVerbSendsTheAddressTheFormTook) {
  // The form's rule is the only one: what it took from the address box goes out as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ann Lee (ann@example.com)", "ann@example.com"},
      {"Ann <ann@example.com>", "Ann <ann@example.com>"},
      {"bob@example.com ", "bob@example.com "},
  };
  for (const auto& [typed, sent] : cases) {
    SCOPED_TRACE(typed);
    // The init-capture copies the typed string, so the callback has its own copy when it runs
    // later.
    ui_test::WhenShown<TShareMailForm>([typed = typed](TShareMailForm& form) {
      form.cbAddr->setEditText(QString::fromStdString(typed));
      form.btOk->click();
    });
    // Counting the requests before and after checks that each run adds exactly one doSendEmail
    // request. Argument 1 is then the recipient as the form took it, angle brackets and trailing
    // space included.
    const size_t before = svc->log().entries_for("doSendEmail").size();
    RunVerb({"/email", "report.docx", std::to_string(report)});
    const auto asked = svc->log().entries_for("doSendEmail");
    ASSERT_EQ(asked.size(), before + 1);
    ASSERT_GE(asked.back().arguments.size(), 2u);
    EXPECT_EQ(asked.back().arguments[1], sent);
  }
}

TEST_F(SharingServiceTest, TheLinkFormsChoiceReachesTheService) {
  // The "shareddownloadlimit" option on alice's account becomes the download limit of 3, which is
  // filled in before the form shows and reaches getFileURL as "downloadlimit=3".
  alice.options = {{"shareddownloadlimit", "3"}};
  svc->users().update(alice);
  ui_test::WhenShown<TShareLinkForm>([](TShareLinkForm& form) {
    EXPECT_EQ(form.edDownloads->text(), "3") << "the rules were read before the form";
    EXPECT_EQ(form.edFiles->toPlainText(), "report.docx");
    form.ckExpiration->click();
    form.edDays->setText("4");
    form.btOk->click();
  });
  RunVerb({"/sharelink", "report.docx", std::to_string(report)});
  const auto asked = svc->log().entries_for("getFileURL");
  ASSERT_EQ(asked.size(), 1u);
  const auto& args = asked[0].arguments;
  EXPECT_NE(std::find(args.begin(), args.end(), "days=4"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "downloadlimit=3"), args.end());
}

// Cancelling the fax form and the mail form sends no fax and no e-mail request.
TEST_F(SharingServiceTest, CancelledFormsSendNothing) {
  ui_test::WhenShown<TFaxForm>([](TFaxForm& form) { form.btCancel->click(); });
  RunVerb({"/fax", "report.docx", std::to_string(report)});
  ui_test::WhenShown<TShareMailForm>([](TShareMailForm& form) { form.btCancel->click(); });
  RunVerb({"/email", "report.docx", std::to_string(report)});
  EXPECT_TRUE(svc->log().entries_for("doFaxDocuments").empty());
  EXPECT_TRUE(svc->log().entries_for("doSendEmail").empty());
}

}  // namespace
