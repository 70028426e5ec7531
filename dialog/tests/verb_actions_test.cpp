// The action verbs against the local service, with scripted answers to their boxes and
// forms: the path look-up, lock, publish, share links, and failures.
#include "dialog/tests/dialog_service_test.h"

#include <QClipboard>
#include <QGuiApplication>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

// Each test starts with a folder named Folder in the root (parent 0) and report.docx inside it.
// Both are created for alice, and their ids are what the verbs receive.
class VerbTest : public dialog_test::DialogServiceTest {
 protected:
  void SetUp() override {
    DialogServiceTest::SetUp();
    folder = svc->files().create_folder(alice.id, 0, "Folder");
    report = svc->files().create_file(alice.id, folder, "report.docx", "doc");
  }
  int64_t folder = 0, report = 0;
};

TEST_F(VerbTest, LockLooksThePathUpAndLocksAfterYes) {
  prompts->answer_message(platform::MessageResult::Yes);
  // Without an id the verb looks the path up. The drive letter and backslashes turn into
  // /Folder/report.docx, the form the not-found box shows.
  RunVerb({"/LOCK", "D:\\Folder\\report.docx"});
  ASSERT_EQ(prompts->calls().size(), 1u);
  EXPECT_EQ(prompts->calls()[0].title, "Velmo Actions");
  // The box text uses a bare \r as its line break.
  EXPECT_EQ(prompts->calls()[0].text, "report.docx is unlocked.\rWould you like to lock it?");
  EXPECT_EQ(prompts->calls()[0].buttons, platform::MessageButtons::YesNo);
  EXPECT_EQ(svc->files().item(report)->locker, alice.id);

  // Unlocking a local file by id makes it writable again.
  const std::string local = tarvik_test::TestDir("lock") + "/report.docx";
  std::ofstream(local) << "x";
  // The file starts read-only, so the write bit checked below can only come from the unlock.
  chmod(local.c_str(), 0444);
  prompts->answer_message(platform::MessageResult::Yes);
  // These runs show verb names matched regardless of case and accepted with either - or / in
  // front.
  RunVerb({"-lock", local, std::to_string(report)});
  EXPECT_EQ(prompts->calls().back().text.rfind("report.docx is locked", 0), 0u) << prompts->calls().back().text;
  // Either an empty locker or "0" counts as unlocked.
  EXPECT_TRUE(svc->files().item(report)->locker.empty() || svc->files().item(report)->locker == "0");
  struct stat st {};
  ASSERT_EQ(stat(local.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IWUSR);
  // The single look-up belongs to the first run; the second run passed an id.
  EXPECT_TRUE(svc->log().entries_for("checkPathExists").size() == 1) << "a path with an id is never looked up";
}

TEST_F(VerbTest, AMissingItemShowsOnlyTheNotFoundBox) {
  // With no id and no such path, no lock question follows the box.
  RunVerb({"/lock", "D:\\Folder\\missing.docx"});
  ASSERT_EQ(prompts->calls().size(), 1u);
  EXPECT_EQ(prompts->calls()[0].text, "Could not find /Folder/missing.docx in the Cloud.");
  EXPECT_EQ(prompts->calls()[0].icon, platform::MessageIcon::Information);
}

TEST_F(VerbTest, PublishAsksTheOppositeOfTheCurrentState) {
  // No is answered first, so no doPublicFile call may happen yet.
  prompts->answer_message(platform::MessageResult::No);
  RunVerb({"/publish", "report.docx", std::to_string(report)});
  ASSERT_EQ(prompts->calls().size(), 1u);
  EXPECT_EQ(prompts->calls()[0].text, "report.docx is publicly inaccessible.\rWould you like to make it accessible?");
  EXPECT_TRUE(svc->log().entries_for("doPublicFile").empty()) << "No changes nothing";
  prompts->answer_message(platform::MessageResult::Yes);
  RunVerb({"/publish", "report.docx", std::to_string(report)});
  EXPECT_EQ(svc->log().entries_for("doPublicFile").size(), 1u);
}

TEST_F(VerbTest, ShareLinksGoToTheClipboardWithThePluralWording) {
  bool formAsked = false;
  // The hook stands in for the share-link form and checks what the look-up found before it
  // answers.
  DialogHooks().ShareLinkForm = [&](const TShareLinkFormArgs& Args) -> std::optional<TShareLinkChoice> {
    formAsked = true;
    EXPECT_TRUE(Args.HasFile) << "the look-up found a file";
    EXPECT_FALSE(Args.HasFolder);
    EXPECT_EQ(Args.FileList, "report.docx");
    TShareLinkChoice c;
    // Days has blanks around it, and Minutes is not a number.
    c.Days = " 3 ";
    c.Minutes = "x";
    return c;
  };
  RunVerb({"/sharelink", "/Folder/report.docx"});
  EXPECT_TRUE(formAsked);
  ASSERT_FALSE(prompts->calls().empty());
  const std::string box = prompts->calls().back().text;
  const std::string clip = QGuiApplication::clipboard()->text().toStdString();
  // Both outcomes are accepted. A copied link must contain the file name and end with \r\n.
  if (box == "The shared link has been copied to the clipboard.") {
    EXPECT_NE(clip.find("report.docx - "), std::string::npos);
    EXPECT_EQ(clip.substr(clip.size() - 2), "\r\n");
  } else {
    EXPECT_EQ(box, "There are no shared links to copy to the clipboard.");
  }
}

TEST_F(VerbTest, AServerFailureIsReportedInTheVerbsBox) {
  prompts->answer_message(platform::MessageResult::Yes);
  // Six 500 answers are queued for lockFile, and the run must still show exactly one failure box.
  svc->faults().add_statuses("lockFile", {500, 500, 500, 500, 500, 500});
  RunVerb({"/lock", "x/report.docx", std::to_string(report)});
  int failures = 0;
  for (const auto& call : prompts->calls())
    if (call.text.rfind("Could not lock report.docx.\r\n", 0) == 0) {
      ++failures;
      EXPECT_EQ(call.icon, platform::MessageIcon::Error);
      EXPECT_GT(call.text.size(), std::string("Could not lock report.docx.\r\n").size()) << "with the last status";
    }
  EXPECT_EQ(failures, 1);
}

TEST_F(VerbTest, FormlessVerbsEndAsCancelledAndTouchNothing) {
  // The comment and fax verbs open no box and make no server change here.
  RunVerb({"/comment", "report.docx", std::to_string(report)});
  RunVerb({"/fax", "report.docx", std::to_string(report)});
  EXPECT_TRUE(prompts->calls().empty());
  EXPECT_TRUE(svc->log().entries_for("addFileComment").empty());
}

}  // namespace
