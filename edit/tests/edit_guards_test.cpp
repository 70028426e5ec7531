// What a link from any web page, a repeated link, a dismissed question and the computer's
// sleep must never do to the documents being edited or to the stored account.
#include "client/aes.h"
#include "client/ui/client_dialogs.h"
#include "client/ui/sign_in_form.h"
#include "edit/tests/edit_cycle_fixture.h"
#include "platform/session_end.h"

#include <QApplication>
#include <QLineEdit>
#include <QMetaObject>

namespace {

class EditGuards : public EditCycle {
 protected:
  void SetUp() override {
    EditCycle::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    fs::remove_all(TempEditFolder());
  }
  // The document is open and watched, with the scan timer running.
  void OpenDocument() {
    monitor->AddEditedFile(Link(*svc, file_id));
    ASSERT_TRUE(TransfersDone());
    ASSERT_EQ(monitor->EditedFiles, std::vector<std::string>{local});
    monitor->tmScan->start();
  }
  std::string StoredUser() {
    return UnprotectText(RegReadString(platform::Registry::CurrentUser, kTarvikKey, "APIUsername"));
  }
  std::vector<platform::ScriptedPrompts::Call> Questions() {
    std::vector<platform::ScriptedPrompts::Call> asked;
    for (const auto& c : prompts->calls())
      if (c.kind == platform::ScriptedPrompts::Kind::Message) asked.push_back(c);
    return asked;
  }
};

TEST_F(EditGuards, ADismissedOverwriteQuestionKeepsTheNewerLocalCopy) {
  OpenDocument();
  const size_t downloads = Calls(*svc, "GetFile");
  write_file(local, "unsaved elsewhere");  // written now: newer than the server's copy
  // No answer queued: the question is closed without Yes or No.
  monitor->AddEditedFile(Link(*svc, file_id));
  ASSERT_TRUE(TransfersDone());
  ASSERT_EQ(Questions().size(), 1u);
  EXPECT_EQ(process_test::read_file(local), "unsaved elsewhere");
  EXPECT_EQ(Calls(*svc, "GetFile"), downloads);
  EXPECT_EQ(monitor->EditedFiles, std::vector<std::string>{local});
  // Kept as the user's newest edit: it goes up.
  EXPECT_EQ(process_test::read_file(svc->files().content_path(file_id)), "unsaved elsewhere");
}

// The newer local copy that the user keeps goes up once the link's own step is through,
// after the lock it takes: the upload then releases that lock, as every save's does,
// however long the lock takes.
TEST_F(EditGuards, AKeptLocalCopyGoesUpAfterTheLockOfItsLink) {
  OpenDocument();
  monitor->tmScan->stop();
  ASSERT_TRUE(svc->files().update([&] {
    auto item = *svc->files().item(file_id);
    item.locker = "0";
    return item;
  }()));
  write_file(local, "kept");
  SetLastWrite(::time(nullptr) + 60);
  prompts->answer_message(platform::MessageResult::No);
  svc->faults().add("lockFile", {testservice::Fault::stall_until_released()});
  QTimer::singleShot(1500, [&] { svc->release_stalls(); });
  monitor->AddEditedFile(Link(*svc, file_id));
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(process_test::read_file(svc->files().content_path(file_id)), "kept");
  EXPECT_EQ(Locker(), "0") << "the lock outlived the upload of the kept copy";
}

// A double click on a link opens two windows for one document: it is watched once, and
// each save is uploaded once.
TEST_F(EditGuards, TwoLinksToOneFileWatchItOnce) {
  // The second click comes while the first window downloads; the second window opens the
  // file before the first one is done.
  svc->faults().add("GetFile", {testservice::Fault::stall_until_released()}, "GET");
  int step = 0;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (step == 0 && !svc->log().entries_for("GetFile").empty()) {
      step = 1;
      monitor->AddEditedFile(Link(*svc, file_id));
    } else if (step == 1 && !monitor->EditedFiles.empty()) {
      step = 2;
      svc->release_stalls();
    }
  });
  poll.start();
  monitor->AddEditedFile(Link(*svc, file_id));
  EXPECT_TRUE(QTest::qWaitFor([&] { return step == 2; }, 30000));
  ASSERT_TRUE(TransfersDone());
  poll.stop();
  EXPECT_EQ(monitor->EditedFiles, std::vector<std::string>{local});
  monitor->tmScan->start();
  write_file(local, "saved once");
  FireScan();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(Calls(*svc, "doInitUpload"), 1u);
  EXPECT_EQ(Snapshots(), std::vector<std::string>{"saved once"});
}

// A repeated link takes the document off the watch list while it looks at the server;
// when it fails or is cancelled, the document is watched again and its next save goes up.
TEST_F(EditGuards, ARepeatLinkThatFailsOrIsCancelledKeepsTheDocumentWatched) {
  OpenDocument();
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  // Failing for good, whatever the client's retries.
  const std::vector<testservice::Fault> failing(20, testservice::Fault::api_error("error", "Try later."));
  const std::vector<Case> cases{
      {"the file information fails", [&] { svc->faults().add("getFileFullInfo", failing); }},
      {"the download fails",
       [&] {
         // The server's copy is the newer one: the link downloads it.
         svc->files().write_content(file_id, "newer on the server");
         SetLastWrite(1577836800);
         svc->faults().add("GetFile", std::vector<testservice::Fault>(20, testservice::Fault::status(500)));
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fail();
    monitor->AddEditedFile(Link(*svc, file_id));
    EXPECT_FALSE(TransfersDone());
    for (auto* t : monitor->Transfers()) t->close();
    ASSERT_TRUE(TransfersDone());
    svc->faults().clear();
    EXPECT_EQ(monitor->EditedFiles, std::vector<std::string>{local});
    const std::string text = "saved after a failed link " + std::to_string(++round);
    write_file(local, text);
    FireScan();
    ASSERT_TRUE(TransfersDone());
    EXPECT_EQ(process_test::read_file(svc->files().content_path(file_id)), text);
  }

  // A save not yet found by a scan, then a repeat link whose download fails before it
  // writes anything: the save still goes up.
  svc->files().write_content(file_id, "newer on the server once more");
  write_file(local, "saved just before the link");
  SetLastWrite(1577836800);  // older than the server's copy: the link downloads
  svc->faults().add("GetFile", std::vector<testservice::Fault>(20, testservice::Fault::status(500)));
  monitor->AddEditedFile(Link(*svc, file_id));
  EXPECT_FALSE(TransfersDone());
  for (auto* t : monitor->Transfers()) t->close();
  ASSERT_TRUE(TransfersDone());
  svc->faults().clear();
  ASSERT_EQ(process_test::read_file(local), "saved just before the link");
  FireScan();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(process_test::read_file(svc->files().content_path(file_id)), "saved just before the link");

  // Cancelled while the download waits for the server.
  svc->files().write_content(file_id, "newer on the server again");
  SetLastWrite(1577836800);
  svc->faults().add("GetFile", {testservice::Fault::stall_until_released()}, "GET");
  QPointer<TEditProgressForm> form;
  bool clicked = false;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (clicked || monitor->Transfers().empty()) return;
    form = monitor->Transfers()[0];
    if (!form->Running() || svc->log().entries_for("GetFile").empty()) return;
    clicked = true;
    form->btCancel->click();
  });
  poll.start();
  monitor->AddEditedFile(Link(*svc, file_id));
  EXPECT_TRUE(QTest::qWaitFor([&] { return clicked && form.isNull(); }, 30000));
  poll.stop();
  svc->release_stalls();
  svc->faults().clear();
  EXPECT_EQ(monitor->EditedFiles, std::vector<std::string>{local});
  write_file(local, "saved after a cancelled link");
  FireScan();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(process_test::read_file(svc->files().content_path(file_id)), "saved after a cancelled link");
}

// A download answered with the service's failure document instead of the file keeps the
// document the user has, and is logged as failed with the server's message.
TEST_F(EditGuards, AnErrorAnswerInPlaceOfTheDocumentKeepsTheLocalCopy) {
  OpenDocument();
  svc->files().write_content(file_id, "newer on the server");
  write_file(local, "the user's own copy");
  SetLastWrite(1577836800);  // older than the server's copy: the link downloads
  svc->faults().add("GetFile", {testservice::Fault::api_error("error", "The storage is not reachable.")}, "GET");
  auto downloaded = [&] {
    const std::vector<std::string> lines = monitor->LogLines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find(" Downloaded ") != std::string::npos; });
  };
  const auto downloadedBefore = downloaded();
  monitor->AddEditedFile(Link(*svc, file_id));
  EXPECT_FALSE(TransfersDone());  // the failed window stays up
  for (auto* t : monitor->Transfers()) t->close();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(process_test::read_file(local), "the user's own copy");
  EXPECT_TRUE(Logged("Download failed " + fs::path(local).filename().string() + " [The storage is not reachable.]"));
  EXPECT_EQ(downloaded(), downloadedBefore) << "never reported as downloaded";
  EXPECT_EQ(monitor->EditedFiles, std::vector<std::string>{local});
}

TEST_F(EditGuards, NoScanRunsWhileTheComputerSleeps) {
  OpenDocument();
  platform::ResumeWatcher* power = monitor->PowerWatcher();
  ASSERT_NE(power, nullptr);
  ASSERT_TRUE(QMetaObject::invokeMethod(power, "prepare_for_sleep", Q_ARG(bool, true)));
  EXPECT_FALSE(monitor->tmScan->isActive());
  write_file(local, "saved before the lid closed");
  ASSERT_TRUE(QMetaObject::invokeMethod(power, "prepare_for_sleep", Q_ARG(bool, false)));
  // The first scan after the resume finds what was saved meanwhile.
  FireScan();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(process_test::read_file(svc->files().content_path(file_id)), "saved before the lid closed");
}

// A link naming another user of the same server: "velmo:http://HOST/api/ID,dmljdGlt,.velmo".
TEST_F(EditGuards, ALinkNeverChangesTheStoredAccountUnasked) {
  const std::string link = "velmo:" + svc->address() + "/" + std::to_string(file_id) + "," +
                           Base64EncodeText("victim") + ",.velmo";
  // Dismissed, then No: the account stays, and the document opens with it.
  for (const auto answer : {platform::MessageResult::Cancel, platform::MessageResult::No}) {
    prompts->answer_message(answer);
    monitor->AddEditedFile(link);
    ASSERT_TRUE(TransfersDone());
    EXPECT_EQ(StoredUser(), "alice");
    EXPECT_EQ(LockSession()->LoginInfo.UserName, "alice");
    EXPECT_EQ(monitor->EditedFiles, std::vector<std::string>{local});
  }
  const auto asked = Questions();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].buttons, platform::MessageButtons::YesNoDefaultNo);
  EXPECT_NE(asked[0].text.find("victim"), std::string::npos);

  // Yes signs in as that user for this run only, never with the stored password.
  prompts->answer_message(platform::MessageResult::Yes);
  monitor->AddEditedFile(link);
  TransfersDone();
  for (auto* t : monitor->Transfers()) t->close();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(StoredUser(), "alice");
  EXPECT_EQ(UnprotectText(RegReadString(platform::Registry::CurrentUser, kTarvikKey, "APIPassword")), "pw-alice");
  for (const auto& e : svc->log().entries()) {
    if (e.user == "victim" || std::find(e.arguments.begin(), e.arguments.end(), "us_login=victim") != e.arguments.end()) {
      for (const auto& [name, secret] : e.secrets) EXPECT_NE(secret, "pw-alice") << e.format();
    }
  }

  // Alice's document, saved now, still goes up as alice.
  monitor->tmScan->start();
  write_file(local, "alice's words");
  FireScan();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(process_test::read_file(svc->files().content_path(file_id)), "alice's words");
  EXPECT_EQ(svc->log().entries_for("doInitUpload").back().user, "alice");
}

// "Sign in as that user for this run only", answered Yes: the real sign-in window asks for
// that user's password; the run works as that user, and nothing typed there is stored.
TEST_F(EditGuards, ThisRunOnlyHoldsThroughTheSignInWindow) {
  // Alice's stored account, with an authentication token beside her password.
  RegWriteString(platform::Registry::CurrentUser, kTarvikKey, "AuthToken",
                 ProtectText(svc->users().issue_auth_token(alice.id)));
  LoadLoginInfo();
  auto storedAccount = [] {
    std::vector<std::string> values;
    for (const char* name : {"APIUsername", "APIPassword", "AuthToken"})
      values.push_back(UnprotectText(RegReadString(platform::Registry::CurrentUser, kTarvikKey, name)));
    values.push_back(RegReadString(platform::Registry::CurrentUser, kTarvikKey, "APIHost"));
    return values;
  };
  const auto before = storedAccount();
  ASSERT_EQ(before[0], "alice");
  ASSERT_FALSE(before[2].empty());

  const auto bob = svc->users().add_user("bob", "pw-bob");
  const int64_t bobs = svc->files().create_file(bob.id, 0, "bobs.txt", "bob's words", "2024-01-02 03:04:05");
  InstallClientDialogs();
  prompts->answer_message(platform::MessageResult::Yes);
  // The window is modal inside the transfer: the user acts on it from the event loop.
  std::string shownUser, shownPassword;
  int clicks = 0;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    TSignInForm* form = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* f = dynamic_cast<TSignInForm*>(w); f && f->isVisible()) form = f;
    if (!form || !form->btSignIn->isEnabled()) return;
    if (form->edPassword->isHidden()) {
      if (clicks == 0) {
        ++clicks;
        form->btSignIn->click();  // the server is asked how to sign in
      }
      return;
    }
    if (clicks != 1) return;
    ++clicks;
    shownUser = form->edUsername->text().toStdString();
    shownPassword = form->edPassword->text().toStdString();
    QTest::keyClicks(form->edPassword, "pw-bob");
    form->btSignIn->click();
  });
  poll.start();
  monitor->AddEditedFile("velmo:" + svc->address() + "/" + std::to_string(bobs) + "," + Base64EncodeText("bob") +
                         ",.velmo");
  const bool done = TransfersDone();
  poll.stop();
  RemoveClientDialogs();
  ASSERT_TRUE(done);
  EXPECT_EQ(clicks, 2);
  EXPECT_EQ(shownUser, "bob") << "the window asks for the link's user";
  EXPECT_EQ(shownPassword, "") << "alice's password is never offered under bob's name";
  EXPECT_EQ(process_test::read_file(AccountDir(svc->address(), "bob") + "/bobs.txt"), "bob's words");
  EXPECT_EQ(svc->files().item(bobs)->locker, bob.id);
  EXPECT_EQ(storedAccount(), before);

  // Alice's next link opens her document as alice again.
  monitor->AddEditedFile(Link(*svc, file_id));
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(svc->files().item(file_id)->locker, alice.id);
  monitor.reset();  // the program ends
  EXPECT_EQ(storedAccount(), before);
}

// Two accounts in one run: alice's stored one and bob's, whose password was given at his
// link. Each file's saves go up as its own account whichever signed in last, also on
// Retry; his password is not asked again, and the log names each file's account.
TEST_F(EditGuards, EachFilesSavesGoUpAsItsOwnAccount) {
  const auto bob = svc->users().add_user("bob", "pw-bob");
  const int64_t bobs = svc->files().create_file(bob.id, 0, "bobs.txt", "bob's words", "2024-01-02 03:04:05");
  const std::string bobsLocal = AccountDir(svc->address(), "bob") + "/bobs.txt";
  const std::string bobsLink =
      "velmo:" + svc->address() + "/" + std::to_string(bobs) + "," + Base64EncodeText("bob") + ",.velmo";
  OpenDocument();
  InstallClientDialogs();
  prompts->answer_message(platform::MessageResult::Yes);
  // Bob's password is typed once; any later sign-in window is counted and closed.
  int windows = 0;
  bool typed = false;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    TSignInForm* form = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* f = dynamic_cast<TSignInForm*>(w); f && f->isVisible()) form = f;
    if (!form || !form->btSignIn->isEnabled()) return;
    if (typed) {
      ++windows;
      form->close();
      return;
    }
    if (form->edPassword->isHidden()) {
      ++windows;
      form->btSignIn->click();
      return;
    }
    typed = true;
    QTest::keyClicks(form->edPassword, "pw-bob");
    form->btSignIn->click();
  });
  poll.start();
  monitor->AddEditedFile(bobsLink);
  ASSERT_TRUE(TransfersDone());
  ASSERT_EQ(process_test::read_file(bobsLocal), "bob's words");
  ASSERT_EQ(windows, 1);
  auto uploader = [&] { return svc->log().entries_for("doInitUpload").back().user; };

  // Alice's save, then bob's.
  write_file(local, "alice's save");
  FireScan();
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(uploader(), "alice");
  write_file(bobsLocal, "bob's save");
  FireScan();
  EXPECT_TRUE(TransfersDone()) << monitor->Transfers().front()->edStatus->toPlainText().toStdString();
  EXPECT_EQ(process_test::read_file(svc->files().content_path(bobs)), "bob's save");
  EXPECT_EQ(uploader(), "bob");
  EXPECT_TRUE(Logged("Uploaded bobs.txt [modified "));
  auto namesBob = [&](const std::string& head) {
    for (const auto& line : monitor->LogLines())
      if (line.find(head) != std::string::npos && line.find("] for bob on " + svc->address()) != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(namesBob("Downloaded bobs.txt [")) << "the log does not say whose file came down";
  EXPECT_TRUE(namesBob("Uploaded bobs.txt [")) << "the log does not say whose file went up";

  // Bob's next save fails; alice saves meanwhile; Retry sends bob's as bob.
  svc->faults().add("doInitUpload", {testservice::Fault::api_error("error", "No space left.")});
  write_file(bobsLocal, "bob's second save");
  FireScan();
  EXPECT_FALSE(TransfersDone());
  ASSERT_EQ(monitor->Transfers().size(), 1u);
  QPointer<TEditProgressForm> failed = monitor->Transfers()[0];
  svc->faults().clear();
  EXPECT_TRUE(namesBob("Upload failed bobs.txt ["));
  write_file(local, "alice's second save");
  FireScan();
  EXPECT_TRUE(QTest::qWaitFor([&] { return process_test::read_file(svc->files().content_path(file_id)) == "alice's second save"; }, 30000));
  EXPECT_EQ(uploader(), "alice");
  ASSERT_FALSE(failed.isNull());
  failed->btRetry->click();
  EXPECT_TRUE(TransfersDone());
  EXPECT_EQ(process_test::read_file(svc->files().content_path(bobs)), "bob's second save");
  EXPECT_EQ(uploader(), "bob");

  // Bob's link again: his session goes on, without a question or a password.
  const size_t questions = Questions().size();
  monitor->AddEditedFile(bobsLink);
  EXPECT_TRUE(TransfersDone());
  poll.stop();
  RemoveClientDialogs();
  EXPECT_EQ(windows, 1) << "bob's password was asked again";
  EXPECT_EQ(Questions().size(), questions);
  EXPECT_EQ(StoredUser(), "alice");
}

TEST_F(EditGuards, TheQuestionForAnotherServerDefaultsToNo) {
  // Alice's stored account holds an authentication token of her server beside her password.
  RegWriteString(platform::Registry::CurrentUser, kTarvikKey, "AuthToken",
                 ProtectText(svc->users().issue_auth_token(alice.id)));
  LoadLoginInfo();
  testservice::ServiceOptions options;
  options.base_path = "/other";
  options.data_dir = tarvik_test::TestDir("foreign-default");
  testservice::TestService foreign(options);
  ASSERT_TRUE(foreign.start());
  const auto mallory = foreign.users().add_user("mallory", "pw-mallory");
  const int64_t bait = foreign.files().create_file(mallory.id, 0, "bait.txt", "bait");
  monitor->AddEditedFile(Link(foreign, bait));
  ASSERT_TRUE(TransfersDone());
  const auto asked = Questions();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].buttons, platform::MessageButtons::YesNoDefaultNo);
  EXPECT_TRUE(foreign.log().entries().empty());

  // Yes signs in there with the stored user name, whatever user the link names.
  prompts->answer_message(platform::MessageResult::Yes);
  monitor->AddEditedFile(Link(foreign, bait, "mallory"));
  TransfersDone();
  for (auto* t : monitor->Transfers()) t->close();
  ASSERT_TRUE(TransfersDone());
  const auto tokens = foreign.log().entries_for("getToken");
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(tokens[0].arguments.at(0), "us_login=alice");
  // The token her own server gave never goes to another one.
  EXPECT_TRUE(foreign.log().entries_for("getTokenByAuthToken").empty());
  EXPECT_EQ(StoredUser(), "alice");
  // Alice is no user there: the sign-in failed, and the server is not stored.
  EXPECT_EQ(RegReadString(platform::Registry::CurrentUser, kTarvikKey, "APIHost"), svc->address());
  foreign.release_stalls();
}

// A user without a stored account: the link's server is another than the built-in one;
// agreed to, the sign-in window asks for the account there, and the server and account are
// stored once that sign-in has worked.
TEST_F(EditGuards, WithoutAnAccountTheLinksServerIsStoredOnceSignedIn) {
  for (const char* name : {"APIHost", "APIUsername", "APIPassword", "AuthToken"})
    RegRemoveValue(platform::Registry::CurrentUser, kTarvikKey, name);
  LoadLoginInfo();
  ASSERT_FALSE(SameServer(ConfiguredAddress(), svc->address()));
  InstallClientDialogs();
  int clicks = 0;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    TSignInForm* form = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* f = dynamic_cast<TSignInForm*>(w); f && f->isVisible()) form = f;
    if (!form || !form->btSignIn->isEnabled()) return;
    if (form->edPassword->isHidden()) {
      if (clicks == 0) {
        ++clicks;
        form->btSignIn->click();  // the server is asked how to sign in
      }
      return;
    }
    if (clicks != 1) return;
    ++clicks;
    // Nothing stored before the sign-in has worked.
    EXPECT_EQ(RegReadString(platform::Registry::CurrentUser, kTarvikKey, "APIHost"), "");
    form->edUsername->setText("alice");
    QTest::keyClicks(form->edPassword, "pw-alice");
    form->btSignIn->click();
  });
  poll.start();
  monitor->AddEditedFile(Link(*svc, file_id));
  const bool done = TransfersDone();
  poll.stop();
  RemoveClientDialogs();
  ASSERT_TRUE(done);
  EXPECT_EQ(clicks, 2);
  // No stored account to ask about: the link's server is simply offered for sign-in.
  EXPECT_TRUE(Questions().empty()) << Questions().front().text;
  EXPECT_EQ(process_test::read_file(local), "first");
  EXPECT_TRUE(SameServer(RegReadString(platform::Registry::CurrentUser, kTarvikKey, "APIHost"), svc->address()));
  EXPECT_EQ(StoredUser(), "alice");
}

// Copies of the working folder's former layout (no folder per account) stay usable: the
// stored account takes its own over when it opens the file; another account's link never
// takes such a copy.
TEST_F(EditGuards, CopiesOfTheFormerLayoutServeTheStoredAccountOnly) {
  const std::string earlier = TempEditFolder() + "/Docs/report.txt";
  fs::create_directories(fs::path(earlier).parent_path());
  write_file(earlier, "kept from before");
  tm t{};
  strptime("2024-01-02 03:04:05", "%Y-%m-%d %H:%M:%S", &t);
  timespec times[2]{};
  times[0].tv_sec = times[1].tv_sec = timegm(&t);
  ASSERT_EQ(::utimensat(AT_FDCWD, earlier.c_str(), times, 0), 0);

  // The server's time to the second: the copy is the server's version, opened as it is.
  monitor->AddEditedFile(Link(*svc, file_id));
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(Calls(*svc, "GetFile"), 0u);
  EXPECT_EQ(process_test::read_file(local), "kept from before");
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_EQ(opener->opened, std::vector<std::string>{local});

  // Bob's file at a path where the former layout holds a copy: his own is downloaded.
  const auto bob = svc->users().add_user("bob", "pw-bob");
  const int64_t bobDocs = svc->files().create_folder(bob.id, 0, "Docs");
  const int64_t notes = svc->files().create_file(bob.id, bobDocs, "notes.txt", "bob's notes", "2024-01-02 03:04:05");
  const std::string earlierNotes = TempEditFolder() + "/Docs/notes.txt";
  write_file(earlierNotes, "alice's old notes");
  monitor->AddEditedFile(Link(*svc, notes, "bob", svc->users().issue_temporary_token(bob.id)));
  ASSERT_TRUE(TransfersDone());
  EXPECT_EQ(process_test::read_file(AccountDir(svc->address(), "bob") + "/Docs/notes.txt"), "bob's notes");
  EXPECT_EQ(process_test::read_file(earlierNotes), "alice's old notes");
}

// Programs, scripts and desktop entries are downloaded but never handed to the desktop's
// opener, nor locked or watched; documents open as before.
TEST_F(EditGuards, RunnableFilesAreDownloadedButNeverOpened) {
  const std::string elf = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(64, '\0');
  const struct {
    const char* name;
    std::string content;
    bool opens;
  } cases[] = {
      {"run.sh", "#!/bin/sh\necho owned\n", false},
      {"evil.desktop", "[Desktop Entry]\nType=Application\nName=x\nExec=sh -c true\n", false},
      {"program.bin", elf, false},
      {"notes.txt", "just words\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opener->opened.clear();
    const int64_t id = svc->files().create_file(alice.id, docs, c.name, c.content, "2024-01-02 03:04:05");
    monitor->AddEditedFile(Link(*svc, id));
    ASSERT_TRUE(TransfersDone());
    const std::string path = Home() + "/Docs/" + c.name;
    EXPECT_EQ(process_test::read_file(path), c.content);
    EXPECT_EQ(opener->opened, c.opens ? std::vector<std::string>{path} : std::vector<std::string>{});
    const bool watched = std::find(monitor->EditedFiles.begin(), monitor->EditedFiles.end(), path) !=
                         monitor->EditedFiles.end();
    EXPECT_EQ(watched, c.opens);
    EXPECT_EQ(svc->files().item(id)->locker, c.opens ? alice.id : std::string("0"));
    if (!c.opens) {
      EXPECT_TRUE(Logged(std::string("Not opened ") + c.name)) << "the user is told";
    }
  }
}

// A name holding "/" would be stored as folders of the path: refused like other hostile
// names, before anything is opened or locked.
TEST_F(EditGuards, AServerNameHoldingASlashIsRefused) {
  const int64_t id = svc->files().create_file(alice.id, docs, "a/b.txt", "x");
  if (!id) GTEST_SKIP() << "the service keeps no such name";
  monitor->AddEditedFile(Link(*svc, id));
  EXPECT_FALSE(TransfersDone());
  ASSERT_EQ(monitor->Transfers().size(), 1u);
  EXPECT_FALSE(monitor->Transfers()[0]->Succeeded());
  EXPECT_TRUE(opener->opened.empty());
  EXPECT_TRUE(monitor->EditedFiles.empty());
  EXPECT_FALSE(fs::exists(Home() + "/Docs/a/b.txt"));
  EXPECT_EQ(svc->files().item(id)->locker, "0");
  EXPECT_EQ(Calls(*svc, "lockFile"), 0u);
  EXPECT_TRUE(Logged("Download failed a/b.txt [unsafe path "));
  monitor->Transfers()[0]->close();
}

}  // namespace
