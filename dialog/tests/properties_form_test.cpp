// The properties window against the local service: what it shows for a file and a folder,
// rename, description and tags, lock and unlock, and the previous versions (list, save,
// delete).
#include "client/qxutils.h"
#include "client/ui/tests/accelerator_marks.h"
#include "client/ui/tests/ui_test_support.h"
#include "dialog/action_forms.h"
#include "dialog/dialog_hooks.h"
#include "dialog/item_properties_form.h"
#include "dialog/shared_module.h"
#include "dialog/tests/dialog_service_test.h"
#include "dialog/verb_actions.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>

#include <fstream>
#include <functional>
#include <memory>

namespace {

// Fixture on ActionFormsTest: SetUp makes a folder "Projects" holding the 1234-byte file
// "plan.docx" with a description and tags, then a TSharedData whose CloudControl each Open hands
// to a new properties form.
class PropertiesTest : public dialog_test::ActionFormsTest {
 protected:
  void SetUp() override {
    ActionFormsTest::SetUp();
    // If the base SetUp failed fatally, nothing more is built, so the steps below never run on a
    // fixture that was not set up.
    if (HasFatalFailure()) return;
    folder = svc->files().create_folder(alice.id, 0, "Projects");
    file = svc->files().create_file(alice.id, folder, "plan.docx", std::string(1234, 'x'));
    // The item is copied, edited and written back with update, since create_file takes no
    // description or tags.
    auto item = *svc->files().item(file);
    item.description = "the plan";
    item.tags = "work";
    svc->files().update(item);
    data = std::make_unique<TSharedData>();
  }
  void TearDown() override {
    // The form goes first, then the shared data its CloudControl came from, then the base
    // teardown.
    form.reset();
    data.reset();
    ActionFormsTest::TearDown();
  }
  // Each Open replaces and destroys any earlier form, so one test can open the file and then the
  // folder. ItemId is set as the decimal id before show, and the tests read the loaded fields as
  // soon as Open returns.
  TItemPropForm& Open(int64_t Id) {
    form = std::make_unique<TItemPropForm>(*data->CloudControl);
    form->ItemId = std::to_string(Id);
    form->show();
    return *form;
  }
  bool VersionsTab() const { return form->IsVersionsPageShown(); }
  // Making tsVersions the current page is what starts the versions read; the test of previous
  // versions checks that nothing is asked before it.
  void ShowVersions() { form->PageControl1->setCurrentWidget(form->tsVersions); }
  // Collects column 0, the version name, of every top-level row in the order shown.
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    for (int i = 0; i < form->lvVersions->topLevelItemCount(); ++i)
      out.push_back(form->lvVersions->topLevelItem(i)->text(0).toStdString());
    return out;
  }

  int64_t folder = 0, file = 0;
  std::unique_ptr<TSharedData> data;
  std::unique_ptr<TItemPropForm> form;
};

TEST_F(PropertiesTest, AFileShowsItsPropertiesAndItsLockRow) {
  Open(file);
  EXPECT_EQ(form->windowTitle(), "plan.docx Properties");
  EXPECT_EQ(form->edName->text(), "plan.docx");
  EXPECT_EQ(form->edDesc->text(), "the plan");
  EXPECT_EQ(form->edTags->text(), "work");
  EXPECT_TRUE(form->edTags->isEnabled());
  EXPECT_EQ(form->edType->text().toStdString(), FileTypeName("plan.docx"));
  // The size field joins the formatted size with the exact byte count and its thousands separator,
  // here "1,234 bytes".
  EXPECT_EQ(form->edSize->text().toStdString(), FormatByteSizeText("1234") + " (1,234 bytes)");
  EXPECT_TRUE(VersionsTab());
  EXPECT_TRUE(form->btLocking->isVisible());
  EXPECT_EQ(form->edLocking->text(), "This file is not locked.");
  EXPECT_EQ(form->btLocking->text(), "Lock");
  EXPECT_FALSE(form->btApply->isEnabled()) << "loading the fields is no change";
  EXPECT_EQ(form->PageControl1->currentWidget(), form->tsGeneral);
}

// A folder shows "File Folder" and an unknown size, and it has no tags field, no versions page and
// no lock row.
TEST_F(PropertiesTest, AFolderHasNoVersionsNoLockAndNoTags) {
  Open(folder);
  EXPECT_EQ(form->edType->text(), "File Folder");
  EXPECT_EQ(form->edSize->text(), "(unknown)");
  EXPECT_FALSE(form->edTags->isEnabled());
  EXPECT_FALSE(VersionsTab());
  EXPECT_FALSE(form->btLocking->isVisible());
  EXPECT_FALSE(form->lbLocking->isVisible());
}

TEST_F(PropertiesTest, RenameDescribeAndTagAreApplied) {
  Open(file);
  form->edName->setText("plan v2.docx");
  form->edDesc->setText("second plan");
  form->edTags->setText("work, draft");
  // Any edit enables Apply; clicking it sends all three changes, disables Apply again and reloads
  // the item.
  EXPECT_TRUE(form->btApply->isEnabled());
  form->btApply->click();
  const auto item = *svc->files().item(file);
  EXPECT_EQ(item.name, "plan v2.docx");
  EXPECT_EQ(item.description, "second plan");
  EXPECT_EQ(item.tags, "work, draft");
  EXPECT_FALSE(form->btApply->isEnabled());
  EXPECT_EQ(form->windowTitle(), "plan v2.docx Properties") << "reloaded";

  // A folder: name and description.
  Open(folder);
  form->edName->setText("Archive");
  form->edDesc->setText("old things");
  // OK applies the folder's changes and also accepts the dialog.
  form->btOk->click();
  EXPECT_EQ(svc->files().item(folder)->name, "Archive");
  EXPECT_EQ(svc->files().item(folder)->description, "old things");
  EXPECT_EQ(form->result(), QDialog::Accepted);
}

// A name of spaces only counts as blank. Apply shows exactly one warning and sends no doRenameFile
// request; OK shows a second warning and still closes without sending.
TEST_F(PropertiesTest, ABlankNameIsRefusedAndSendsNothing) {
  Open(file);
  form->edName->setText("   ");
  form->btApply->click();
  ASSERT_EQ(prompts->calls().size(), 1u);
  EXPECT_EQ(prompts->calls()[0].text, "Name attribute cannot be empty.");
  EXPECT_EQ(prompts->calls()[0].icon, platform::MessageIcon::Warning);
  EXPECT_FALSE(form->btApply->isEnabled());
  EXPECT_TRUE(svc->log().entries_for("doRenameFile").empty());
  form->edName->setText(" ");
  form->btOk->click();
  EXPECT_EQ(prompts->calls().size(), 2u);
  EXPECT_FALSE(form->isVisible()) << "OK warns and closes";
  EXPECT_TRUE(svc->log().entries_for("doRenameFile").empty());
  EXPECT_EQ(svc->files().item(file)->name, "plan.docx");
}

// The locker "999" has a name made of markup. The lock text keeps the tags as they are, and the
// PlainText format stops them from being rendered.
TEST_F(PropertiesTest, ALockHeldByAnotherUserNamesThemAsText) {
  auto item = *svc->files().item(file);
  item.locker = "999";
  item.locker_name = "<b>Mallory</b>";
  item.locked_time = "2024-03-04 05:06:07";
  svc->files().update(item);
  Open(file);
  EXPECT_EQ(form->edLocking->text(), "This file is locked by <b>Mallory</b> on 2024-03-04 05:06:07.");
  EXPECT_EQ(form->edLocking->textFormat(), Qt::PlainText);
  EXPECT_EQ(form->btLocking->text(), "Unlock");
}

TEST_F(PropertiesTest, AcceleratorCaptionsLeadToTheirFields) {
  Open(file);
  // The helper returns the labels that show their accelerator marks; an empty list is expected.
  EXPECT_EQ(ui_test::LabelsShowingAcceleratorMarks(*form), QStringList());
}

TEST_F(PropertiesTest, LockAndUnlock) {
  Open(file);
  form->btLocking->click();
  EXPECT_EQ(svc->files().item(file)->locker, alice.id);
  const auto locked = *svc->files().item(file);
  EXPECT_EQ(form->edLocking->text().toStdString(),
            "This file is locked by " + locked.locker_name + " on " + locked.locked_time + ".");
  EXPECT_EQ(form->btLocking->text(), "Unlock");
  form->btLocking->click();
  // After Unlock the service records the locker as "0", and the row goes back to "not locked".
  EXPECT_EQ(svc->files().item(file)->locker, "0");
  EXPECT_EQ(form->edLocking->text(), "This file is not locked.");
  EXPECT_EQ(form->btLocking->text(), "Lock");
}

// Two versions share a first time. The one whose second time is later ("2024-02-02") is listed
// first and selected first.
TEST_F(PropertiesTest, PreviousVersionsAreListedSavedAndDeleted) {
  auto& versions = svc->records().versions;
  versions.add_with_content(file, "plan.docx", "first", "2024-01-01 10:00:00", "2024-01-02 10:00:00");
  versions.add_with_content(file, "plan (old).docx", "second", "2024-01-01 10:00:00", "2024-02-02 10:00:00");
  Open(file);
  EXPECT_TRUE(svc->log().entries_for("getFileVersions").empty()) << "read only when the page shows";
  ShowVersions();
  EXPECT_TRUE(form->VersionPageLoaded);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"plan (old).docx", "plan.docx"}));
  EXPECT_EQ(form->lvVersions->topLevelItem(0)->text(1).toStdString(), FormatServerDateTime("2024-02-02 10:00:00"));
  EXPECT_TRUE(form->lvVersions->topLevelItem(0)->isSelected()) << "the first row is selected";
  EXPECT_TRUE(form->btVersionOpen->isEnabled());

  // Save the selected version.
  std::string title, filter, ext, proposed;
  const std::string target = tarvik_test::TestDir("versions") + "/saved.docx";
  // This hook stands in for the save dialog. It records what the form proposes and answers with
  // target, and returning true lets the save go on.
  form->ChooseSaveFile = [&](const std::string& Title, std::string& FileName, const std::string& Filter,
                             const std::string& DefaultExt) {
    title = Title;
    proposed = FileName;
    filter = Filter;
    ext = DefaultExt;
    FileName = target;
    return true;
  };
  form->btVersionOpen->click();
  EXPECT_EQ(title, "Save As");
  EXPECT_EQ(proposed, "plan (old).docx");
  // The filter comes from the extension: an upper-case name, the pattern with a trailing "*", then
  // the plain pattern, each followed by "|".
  EXPECT_EQ(filter, "DOCX Files (*.docx*)|*.docx|");
  EXPECT_EQ(ext, "DOCX");
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second");

  // Delete: No keeps it, Yes removes it; the last one leaves an empty list.
  prompts->answer_message(platform::MessageResult::No);
  form->btVersionDelete->click();
  EXPECT_EQ(prompts->calls().back().text, "Would you like to delete version plan (old).docx?");
  EXPECT_EQ(versions.of_file(file).size(), 2u);
  prompts->answer_message(platform::MessageResult::Yes);
  form->btVersionDelete->click();
  EXPECT_EQ(versions.of_file(file).size(), 1u);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"plan.docx"}));
  EXPECT_TRUE(form->VersionPageModified);
  EXPECT_FALSE(form->btVersionDelete->isEnabled()) << "nothing selected after the deletion";
  // After a deletion no row is selected, so the remaining row is selected by hand before the last
  // delete.
  form->lvVersions->topLevelItem(0)->setSelected(true);
  prompts->answer_message(platform::MessageResult::Yes);
  form->btVersionDelete->click();
  EXPECT_TRUE(versions.of_file(file).empty());
  EXPECT_TRUE(Rows().empty());
}

TEST_F(PropertiesTest, AFailedVersionReadIsTriedAgain) {
  // Six 500 answers make the read fail. VersionPageLoaded stays false, so leaving the page and
  // coming back reads the versions again once the faults are cleared.
  svc->faults().add_statuses("getFileVersions", {500, 500, 500, 500, 500, 500});
  Open(file);
  ShowVersions();
  EXPECT_FALSE(form->VersionPageLoaded);
  svc->faults().clear();
  form->PageControl1->setCurrentWidget(form->tsGeneral);
  ShowVersions();
  EXPECT_TRUE(form->VersionPageLoaded);
}

// A name like "odd.v(2)" gets its extension "v(2)" added again. Path separators in "../../x.txt"
// become "_". A bare ".." falls back to "version". With no extension, the filter and extension are
// both empty.
TEST(VersionSave, FilterAndProposedName) {
  struct Case {
    std::string name, filter, ext, proposed;
  };
  for (const Case& c : std::vector<Case>{
           {"report.docx", "DOCX Files (*.docx*)|*.docx|", "DOCX", "report.docx"},
           {"odd.v(2)", "V(2) Files (*.v(2)*)|*.v(2)|", "V(2)", "odd.v(2).v(2)"},
           {"noext", "", "", "noext"},
           {"../../x.txt", "TXT Files (*.txt*)|*.txt|", "TXT", ".._.._x.txt"},
           {"..", "", "", "version"},
       }) {
    const auto s = TItemPropForm::VersionSaveChoice(c.name);
    EXPECT_EQ(s.Filter, c.filter) << c.name;
    EXPECT_EQ(s.DefaultExt, c.ext) << c.name;
    EXPECT_EQ(s.FileName, c.proposed) << c.name;
  }
}

TEST_F(PropertiesTest, ThePropertiesVerbOpensTheWindow) {
  // The window reads the item while it shows: it is answered once the title says so.
  bool shown = false;
  // The poll is held in a shared_ptr that it captures itself, so the function stays alive while it
  // queues itself again every 10 ms until the form's title shows the loaded name.
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [&shown, poll] {
    TItemPropForm* f = ui_test::VisibleWindow<TItemPropForm>();
    if (f && f->windowTitle() == "plan.docx Properties") {
      shown = true;
      f->btCancel->click();
      return;
    }
    QTimer::singleShot(10, *poll);
  };
  QTimer::singleShot(0, *poll);
  // The fixture's shared data is dropped, so the verb runs with only its own TSharedData.
  data.reset();
  const TDialogCommandLine cl = ParseDialogCommandLine({"/properties", "plan.docx", std::to_string(file)});
  TSharedData verbData;
  RunVerbMode(cl, verbData);
  EXPECT_TRUE(shown);
}

}  // namespace
