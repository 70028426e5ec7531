// Every link ends in an answer: a malformed or empty one is refused at once with a message,
// a server that never answers ends with the stall limit's error, a failed look-up shows
// its reason, a folder's link says it names a folder, a failed one-time sign-in says what
// failed (and asks for no password first), and Retry only comes when the step has ended.
#include "client/tarvik_api_methods.h"
#include "edit/edit_questions.h"
#include "edit/tests/edit_cycle_fixture.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QScrollBar>

namespace {

class EditLinkAnswers : public EditCycle {
 protected:
  std::vector<platform::ScriptedPrompts::Call> Messages() {
    std::vector<platform::ScriptedPrompts::Call> shown;
    for (const auto& c : prompts->calls())
      if (c.kind == platform::ScriptedPrompts::Kind::Message) shown.push_back(c);
    return shown;
  }
  // The status text of the only transfer window.
  std::string Status() {
    const auto open = monitor->Transfers();
    return open.size() == 1 ? open[0]->edStatus->toPlainText().toStdString() : std::string("(no single window)");
  }
};

TEST_F(EditLinkAnswers, MalformedLinksAreRefusedAtOnceWithAMessage) {
  const std::string base = "velmo:" + svc->address();  // http://127.0.0.1:PORT/tarvik
  const std::vector<std::string> links{
      base + "/1069/../../x",
      base + "/-1",
      base + "/1069;touch x",
      base + "/",                                   // no id
      base + "/99999999999999999999999999",         // beyond any id
      base + "/%00",
      base + "/5/../" + std::to_string(file_id),     // a segment that is no plain name
      base + "/0",
      "",
      "velmo:",
      "VELMO:.VELMO",
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link);
    const size_t before = Messages().size();
    QElapsedTimer took;
    took.start();
    monitor->AddEditedFile(link);
    // Refused before any window opens: nothing left to wait for.
    EXPECT_TRUE(monitor->Transfers().empty());
    EXPECT_LT(took.elapsed(), 2000);
    const auto shown = Messages();
    ASSERT_EQ(shown.size(), before + 1) << "the user is told";
    const bool empty = link.size() <= 12;
    const std::string said = empty ? "The link is empty: it names no file." : "The link is not valid";
    EXPECT_NE(shown.back().text.find(said), std::string::npos) << shown.back().text;
    EXPECT_TRUE(Logged("Link refused: " + said));
  }
  EXPECT_TRUE(svc->log().entries().empty()) << "nothing reaches the server";
  EXPECT_TRUE(opener->opened.empty());
}

// The service takes the request and never answers: the window ends with the stall
// limit's error and Retry, which never shows while the step runs.
TEST_F(EditLinkAnswers, AServerThatNeverAnswersEndsWithTheStallError) {
  RegWriteString(platform::Registry::CurrentUser, kInternetSettingsKey, "StallTimeout", "1");
  LoadInternetSettings();
  // The session is signed in already: the pause meets the file's information.
  TTarvik warmup;
  ASSERT_TRUE(warmup.GetUserInfo(false));
  testservice::NetworkConditions paused;
  paused.paused = true;
  svc->set_conditions(paused);

  bool retryWhileRunning = false;
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (auto* t : monitor->Transfers())
      if (t->Running() && (t->btRetry->isVisible() || !t->btRetry->isHidden())) retryWhileRunning = true;
  });
  poll.start();
  QElapsedTimer took;
  took.start();
  monitor->AddEditedFile(Link(*svc, file_id));
  EXPECT_FALSE(TransfersDone());
  poll.stop();
  EXPECT_LT(took.elapsed(), 25000) << "ends after the stall limit, not never";
  svc->set_conditions({});

  ASSERT_EQ(monitor->Transfers().size(), 1u);
  TEditProgressForm* form = monitor->Transfers()[0];
  EXPECT_FALSE(form->Running());
  EXPECT_EQ(Status(), "The request timed out.");
  EXPECT_FALSE(retryWhileRunning) << "Retry could be clicked while the step ran";
  EXPECT_FALSE(form->btRetry->isHidden());
  // The service answers again: Retry opens the file.
  form->btRetry->click();
  EXPECT_TRUE(TransfersDone());
  EXPECT_EQ(opener->opened, std::vector<std::string>{local});
}

// A call of the step fails and the step goes on (an encrypted file: the first download
// asks for its password, then downloads with it): Retry stays away until the step ends.
TEST_F(EditLinkAnswers, RetryNeverShowsWhileTheStepRuns) {
  ASSERT_TRUE(svc->files().set_file_password(file_id, "sesame"));
  bool retryWhileAsked = true;
  SetFilePasswordHook([&](const std::string&, const std::string&) {
    auto open = monitor->Transfers();
    retryWhileAsked = open.size() == 1 && !open[0]->btRetry->isHidden();
    return TFilePasswordAnswer{true, "sesame", false};
  });
  monitor->AddEditedFile(Link(*svc, file_id));
  const bool done = TransfersDone();
  SetFilePasswordHook(nullptr);
  ASSERT_TRUE(done);
  EXPECT_FALSE(retryWhileAsked) << "Retry could be clicked while the step ran";
  EXPECT_EQ(process_test::read_file(local), "first");
}

// Two links at once: each window can be seen, none exactly over another.
TEST_F(EditLinkAnswers, WindowsOpenAtOnceDoNotHideEachOther) {
  const int64_t other = svc->files().create_file(alice.id, docs, "other.txt", "x", "2024-01-02 03:04:05");
  monitor->AddEditedFile(Link(*svc, file_id));
  monitor->AddEditedFile(Link(*svc, other));
  const auto open = monitor->Transfers();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_NE(open[0]->pos(), open[1]->pos());
  ASSERT_TRUE(TransfersDone());
}

// A link to another server whose one-time token fails says what failed and what to do.
TEST_F(EditLinkAnswers, AFailedOneTimeSignInSaysWhatToDo) {
  testservice::ServiceOptions options;
  options.base_path = "/other";
  options.data_dir = tarvik_test::TestDir("token-fails");
  testservice::TestService foreign(options);
  ASSERT_TRUE(foreign.start());
  const auto bob = foreign.users().add_user("bob", "pw-bob");
  const int64_t theirs = foreign.files().create_file(bob.id, 0, "theirs.txt", "t");
  struct Case {
    const char* name;
    std::string link, expected;
  };
  // A token used once already.
  const std::string spent = foreign.users().issue_temporary_token(bob.id);
  ASSERT_TRUE(foreign.users().consume_temporary_token(spent).has_value());
  const std::string wrongPath = "velmo:http://127.0.0.1:" + std::to_string(foreign.port()) + "/nowhere/" +
                                std::to_string(theirs) + "," + Base64EncodeText("bob") + "," +
                                Base64EncodeText(foreign.users().issue_temporary_token(bob.id)) + ".velmo";
  // The program's own prompts: the library's question whether to retry a sign-in (which
  // would then ask for a password) is not asked for a one-time token.
  platform::set_prompts(MakeEditPrompts(prompts, monitor.get()));
  const std::vector<Case> cases{
      {"a spent token", Link(foreign, theirs, "bob", spent),
       "did not accept the link's one-time sign-in: the link has expired or was used already"},
      {"no service at the link's address", wrongPath, "did not sign you in with the link (Not Found)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    monitor->AddEditedFile(c.link);
    EXPECT_FALSE(TransfersDone());
    ASSERT_EQ(monitor->Transfers().size(), 1u);
    TEditProgressForm* form = monitor->Transfers()[0];
    EXPECT_NE(Status().find(c.expected), std::string::npos) << Status();
    EXPECT_EQ(form->lbAction->toolTip().toStdString(), "Could not sign in with the link");
    EXPECT_FALSE(form->btRetry->isHidden());
    for (const auto& m : Messages()) EXPECT_NE(m.buttons, platform::MessageButtons::RetryCancel) << m.text;
    form->close();
    ASSERT_TRUE(TransfersDone());
  }
  platform::set_prompts(prompts);
  EXPECT_EQ(foreign.log().entries_for("getFileFullInfo").size(), 0u);
  // Nothing of it was stored.
  EXPECT_EQ(RegReadString(platform::Registry::CurrentUser, kTarvikKey, "APIHost"), svc->address());
}

// A look-up that fails (an id the server does not know, a file of another user) ends with
// the server's reason in the window, however the client's own texts arrive meanwhile.
TEST_F(EditLinkAnswers, AFailedLookUpEndsWithItsReason) {
  const auto bob = svc->users().add_user("bob", "pw-bob");
  const int64_t bobs = svc->files().create_file(bob.id, 0, "bobs.txt", "b");
  for (int round = 0; round < 8; ++round) {
    const int64_t id = round % 2 ? bobs : 987654;
    SCOPED_TRACE("round " + std::to_string(round) + ", id " + std::to_string(id));
    monitor->AddEditedFile(Link(*svc, id));
    EXPECT_FALSE(TransfersDone());
    ASSERT_EQ(monitor->Transfers().size(), 1u);
    QTest::qWait(50);  // late texts of the client's worker
    TEditProgressForm* form = monitor->Transfers()[0];
    const std::string status = Status();
    for (const char* passing : {"Executing...", "Retrieving token...", "Waiting for authentication...", ""})
      EXPECT_NE(status, passing);
    EXPECT_TRUE(Logged("Download failed " + std::to_string(id) + " [" + status + "]")) << status;
    EXPECT_FALSE(form->btRetry->isHidden());
    form->close();
    ASSERT_TRUE(TransfersDone());
  }
  EXPECT_TRUE(opener->opened.empty());
}

// A link to a folder says so; nothing is asked, opened or locked.
TEST_F(EditLinkAnswers, AFoldersLinkSaysItNamesAFolder) {
  fs::create_directories(Home() + "/Docs");  // a local folder of that name is no newer file
  monitor->AddEditedFile(Link(*svc, docs));
  EXPECT_FALSE(TransfersDone());
  ASSERT_EQ(monitor->Transfers().size(), 1u);
  EXPECT_NE(Status().find("The link names the folder /Docs, not a file."), std::string::npos) << Status();
  EXPECT_TRUE(Messages().empty()) << Messages().front().text;
  EXPECT_TRUE(opener->opened.empty());
  EXPECT_TRUE(monitor->EditedFiles.empty());
  EXPECT_EQ(svc->files().item(docs)->locker, "0");
  // Another try gives the same answer: no Retry, and the busy bar has stopped.
  EXPECT_TRUE(monitor->Transfers()[0]->btRetry->isHidden());
  EXPECT_FALSE(monitor->Transfers()[0]->pbStatus->Marquee());
  monitor->Transfers()[0]->close();
  ASSERT_TRUE(TransfersDone());
}

// The log window shows each line from its start (time and action), also after a line
// wider than the window, and when it is opened again.
TEST_F(EditLinkAnswers, TheLogWindowOpensAtTheLeft) {
  monitor->mnShow->trigger();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(monitor.get()));
  monitor->SendLogLine("Uploading " + std::string(400, 'x') + ".txt [modified now]");
  QScrollBar* across = monitor->edLog->horizontalScrollBar();
  EXPECT_GT(across->maximum(), 0) << "the line fits: nothing to scroll";
  EXPECT_EQ(across->value(), 0);
  across->setValue(across->maximum());
  monitor->hide();
  monitor->mnShow->trigger();
  EXPECT_EQ(across->value(), 0);
  monitor->hide();
}

}  // namespace
