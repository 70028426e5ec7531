// The update check: version numbers, the update text in all its shapes, the notice, the
// download of the text from a loopback server, and the thread that carries it.
#include "client/tarvik_api_settings.h"
#include "client/ui/anon_thread.h"
#include "client/ui/check_update.h"
#include "client/ui/form_support.h"
#include "client/ui/tests/ui_test_support.h"
#include "platform/scripted_prompts.h"
#include "platform/tests/http_test_support.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using V = TUpdateVerdict;

// A loopback server with the update texts the tests ask for.
class UpdateServer {
 public:
  // Registers three routes before starting: "/v.txt" answers with the current body and records the
  // request's User-Agent and Cache-Control headers, "/old" redirects to "/v.txt", and "/elsewhere"
  // redirects to a file address that is not a web address. Any other path, such as "/missing", has
  // no handler.
  UpdateServer() {
    server_.http().Get("/v.txt", [this](const httplib::Request& req, httplib::Response& res) {
      agent_ = req.get_header_value("User-Agent");
      cache_ = req.get_header_value("Cache-Control");
      // body_ is read when each request arrives, so a SetBody between requests changes the next
      // answer without restarting the server.
      res.set_content(body_, "text/plain");
    });
    server_.http().Get("/old", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/v.txt");
    });
    server_.http().Get("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
    server_.start();
  }
  std::string Url(const std::string& Path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + Path;
  }
  void SetBody(std::string Body) { body_ = std::move(Body); }
  std::string Agent() const { return agent_; }
  std::string Cache() const { return cache_; }

 private:
  http_test::LoopbackServer server_;
  std::string body_;
  std::string agent_, cache_;  // of the last request
};

// Session values of the update check for one test.
class UpdateSession {
 public:
  // Snapshots all session values before setting the update address and version, and the destructor
  // writes the snapshot back. Each test block therefore leaves the session as it found it, even
  // when an assertion returns early.
  UpdateSession(const std::string& Url, const std::string& Version) : saved_(SessionSnapshot()) {
    auto s = LockSession();
    s->UpdateURL = Url;
    s->UpdateVersion = Version;
  }
  // The lock returned by LockSession here is a temporary that lives only for this assignment.
  ~UpdateSession() { *LockSession() = saved_; }

 private:
  TSessionValues saved_;
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  // Installs scripted prompts, so any message the update check shows is recorded in
  // prompts->calls(), where the tests count and read it.
  void SetUp() override {
    InitializeTarvikAPI();
    prompts = std::make_shared<platform::ScriptedPrompts>();
    platform::set_prompts(prompts);
  }
  void TearDown() override {
    // Deletes every update notice still open, so a notice left by a failing test cannot be found
    // by the next test's VisibleWindow or Eventually checks.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (dynamic_cast<TUpdateMessageForm*>(w)) delete w;
    platform::set_prompts(nullptr);
  }
  std::shared_ptr<platform::ScriptedPrompts> prompts;
};

}  // namespace

// The table pins the rule by example. Each part between dots is trimmed and zero-padded to at
// least two digits ("7" → "07", " 23. 1.23.0" → "23012300"). Longer parts are kept whole
// ("100.5.1" → "1000501"). Non-numbers and overflowing parts become "00" ("a.b" → "0000",
// "99999999999.1" → "0001"). An empty part between dots adds nothing ("1..2" → "0102"), and empty
// text stays empty.
TEST(NormalizeVersion, PartsOfTwoDigitsAndSixDigitsPadded) {
  const std::pair<const char*, const char*> cases[] = {
      {"22.11", "2211"},         {"1.2.3", "01020300"},     {"1.2.3.4", "01020304"},
      {"22.11.0.1234", "2211001234"}, {"22.11.0.999", "221100999"}, {"23.1.23.0", "23012300"},
      {" 23. 1.23.0", "23012300"}, {"1..2", "0102"},        {"a.b", "0000"},
      {"100.5.1", "1000501"},    {"", ""},                  {"7", "07"},
      {"99999999999.1", "0001"},
  };
  for (const auto& [text, normal] : cases) EXPECT_EQ(NormalizeVersion(text), normal) << text;
}

TEST(ReadUpdateText, EveryShapeOfUpdateText) {
  // 200000 note lines check that every note is kept, with no cap on the count.
  const std::string many = [] {
    std::string t = "99.0\nhttps://updates.example/setup\n";
    for (int i = 0; i < 200000; ++i) t += "note " + std::to_string(i) + "\n";
    return t;
  }();
  const struct {
    std::string text;
    const char* local;
    V::TKind kind;
    size_t notes;
  } cases[] = {
      {"", "1.0", V::ukNoUpdate, 0},
      {"22.11.0.1234\r\nhttps://updates.example/s", "22.11.0.999", V::ukNoUpdate, 0},
      {"23.1.23.0\r\nhttps://updates.example/s\r\nfirst\r\nsecond", "22.12.0.0", V::ukUpdate, 2},
      {"22.11\r\nhttps://updates.example/s", "22.11.0.0", V::ukNoUpdate, 0},
      {"99.0\rhttps://updates.example/s\rone note", "22.0", V::ukUpdate, 1},
      {"99.0\nhttps://updates.example/s\n", "22.0", V::ukUpdate, 0},
      {"99.0", "22.0", V::ukNoUpdate, 0},
      {"99.0\r\n", "22.0", V::ukNoUpdate, 0},
      {"\r\n99.0\r\nhttps://updates.example/s", "22.0", V::ukSilent, 0},
      {"   \nhttps://updates.example/s", "22.0", V::ukSilent, 0},
      {"99.0\nfile:///etc/passwd", "22.0", V::ukNoUpdate, 0},
      {"99.0\njavascript:alert(1)", "22.0", V::ukNoUpdate, 0},
      {many, "22.0", V::ukUpdate, 200000},
      {std::string(5 * 1024 * 1024, '9'), "22.0", V::ukNoUpdate, 0},
  };
  for (const auto& c : cases) {
    // Only the first 60 characters are traced, so a failing multi-megabyte case stays readable.
    SCOPED_TRACE(c.text.substr(0, 60));
    const V v = ReadUpdateText(c.text, c.local);
    EXPECT_EQ(v.Kind, c.kind);
    EXPECT_EQ(v.ReleaseNotes.size(), c.notes);
    if (c.kind == V::ukUpdate) {
      // rfind with position 0 is a starts-with test on PackURL.
      EXPECT_EQ(v.PackURL.rfind("https://updates.example/s", 0), 0u);
    }
  }
  // "\r\n" counts as one break, a lone "\r" or "\n" as one each, and "\n\n" yields an empty line
  // between them.
  EXPECT_EQ(SplitUpdateLines("a\r\nb\rc\nd\n\ne"), (std::vector<std::string>{"a", "b", "c", "d", "", "e"}));
}

TEST_F(UpdateCheckTest, TheNoticeShowsNotesOnlyWhenThereAreTwoOrMore) {
  UpdateSession session("https://updates.example/v.txt", "22.0");
  // ShowUpdateResult returns the notice or nullptr; QPointer becomes null once the form is
  // destroyed.
  QPointer<TUpdateMessageForm> one = ShowUpdateResult("99.0\nhttps://updates.example/setup\nonly note", true);
  ASSERT_FALSE(one.isNull());
  EXPECT_EQ(one->windowTitle(), "Velmo Tools Update");
  EXPECT_EQ(one->lbMessage->text(),
            "There is a newer version of application(s) available.\n"
            "It is recommended to download and install the new version.");
  EXPECT_EQ(one->UpdatePackURL, "https://updates.example/setup");
  EXPECT_EQ(one->lbPackLink->Address(), "https://updates.example/setup");
  EXPECT_FALSE(one->lbReleaseNotes->isVisible());
  EXPECT_EQ(one->height(), 170);
  one->btOk->click();
  // The form frees itself after OK; the test waits with Eventually because the pointer clears only
  // when destruction has happened.
  ASSERT_TRUE(ui_test::Eventually([&] { return one.isNull(); }));  // frees itself

  QPointer<TUpdateMessageForm> two = ShowUpdateResult("99.0\r\nhttps://updates.example/setup\r\nfirst\r\nsecond", true);
  ASSERT_FALSE(two.isNull());
  EXPECT_TRUE(two->lbReleaseNotes->isVisible());
  EXPECT_TRUE(two->lbReleaseNotes->isReadOnly());
  EXPECT_EQ(two->lbReleaseNotes->toPlainText(), "first\nsecond");
  EXPECT_EQ(two->minimumSize(), two->size());
  EXPECT_TRUE(prompts->calls().empty());

  EXPECT_EQ(ShowUpdateResult("1.0\nhttps://updates.example/setup", true), nullptr);
  EXPECT_EQ(ShowUpdateResult("1.0\nhttps://updates.example/setup", false), nullptr);
  EXPECT_EQ(ShowUpdateResult("\n99.0", true), nullptr);
  // Of the three calls returning nullptr, only the user-asked no-update one prompts. The unasked
  // one stays quiet, and the silent verdict prompts nobody even when asked.
  ASSERT_EQ(prompts->calls().size(), 1u);
  EXPECT_EQ(prompts->calls()[0].text, "No application(s) update found.");
}

TEST_F(UpdateCheckTest, TheTextComesFromTheUpdateAddress) {
  UpdateServer server;
  // Appending '\0' keeps a zero byte inside the body; the expected text stops at it.
  server.SetBody(std::string("23.1\nhttps://updates.example/s\n") + '\0' + "after the zero");
  std::string text;
  EXPECT_TRUE(HttpGetText(server.Url("/v.txt"), text));
  EXPECT_EQ(text, "23.1\nhttps://updates.example/s\n");
  EXPECT_EQ(server.Agent(), "Velmo.ControlPanel");
  EXPECT_EQ(server.Cache(), "no-cache");

  server.SetBody("1.0\n");
  EXPECT_TRUE(HttpGetText(server.Url("/old"), text));  // redirected
  EXPECT_EQ(text, "1.0\n");
  // A redirect to a non-web address fails and leaves text empty.
  EXPECT_FALSE(HttpGetText(server.Url("/elsewhere"), text));  // only to web addresses
  EXPECT_EQ(text, "");
  // An unrouted path is still an answer from the server: success, with empty text.
  EXPECT_TRUE(HttpGetText(server.Url("/missing"), text));  // answered, but not a text
  EXPECT_EQ(text, "");

  server.SetBody(std::string(3 * 1024 * 1024, 'n'));
  EXPECT_TRUE(HttpGetText(server.Url("/v.txt"), text));
  // A 3 MiB body is cut to kUpdateTextLimit bytes.
  EXPECT_EQ(text.size(), kUpdateTextLimit);

  // free_port gives a port nothing listens on, so the connection fails. An ftp address and an
  // empty address fail as well, and each failure leaves text empty.
  EXPECT_FALSE(HttpGetText("http://127.0.0.1:" + std::to_string(http_test::free_port()) + "/v.txt", text));
  EXPECT_FALSE(HttpGetText("ftp://127.0.0.1/v.txt", text));
  EXPECT_FALSE(HttpGetText("", text));
  EXPECT_EQ(text, "");
}

TEST_F(UpdateCheckTest, CheckForUpdateRunsInTheBackgroundAndEndsQuietlyWhenUnreachable) {
  UpdateServer server;
  server.SetBody("23.1.23.5\r\nhttps://updates.example/setup\r\nfixes\r\nmore fixes");
  {
    UpdateSession session(server.Url("/v.txt"), "23.1.23.4");
    CheckForUpdate(false);
    ASSERT_TRUE(ui_test::Eventually([] { return ui_test::VisibleWindow<TUpdateMessageForm>() != nullptr; }));
    EXPECT_EQ(ui_test::VisibleWindow<TUpdateMessageForm>()->UpdatePackURL, "https://updates.example/setup");
  }
  {
    // Asked by the user: busy cursor while it runs, and a message when nothing is newer.
    UpdateSession session(server.Url("/v.txt"), "24.0");
    CheckForUpdate(true);
    // The busy cursor is set before CheckForUpdate returns, and is removed by the time the prompt
    // has been shown.
    EXPECT_NE(QApplication::overrideCursor(), nullptr);
    ASSERT_TRUE(ui_test::Eventually([&] { return prompts->call_count() == 1; }));
    EXPECT_EQ(prompts->calls()[0].text, "No application(s) update found.");
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }
  {
    UpdateSession session("http://127.0.0.1:" + std::to_string(http_test::free_port()) + "/v.txt", "1.0");
    // An unreachable server gives the same "no update" message, not an error.
    CheckForUpdate(true);
    ASSERT_TRUE(ui_test::Eventually([&] { return prompts->call_count() == 2; }));
    EXPECT_EQ(prompts->calls()[1].text, "No application(s) update found.");
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }
  {
    // Without both values there is nothing to check.
    UpdateSession session(server.Url("/v.txt"), "");
    // With an empty version the check returns at once: no cursor and no prompt.
    CheckForUpdate(true);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }
}

// The work runs on the worker thread (so the result is "worker"), while the result or error
// procedure runs on the main thread. Without an error procedure, an exception leads to the
// finished procedure running once with an empty result.
TEST(AnonymousThread, HandsItsResultOrItsExceptionToTheMainThread) {
  const auto main = QThread::currentThread();
  struct Outcome {
    std::atomic<int> done{0};
    std::string result, error;
    bool onMain = true;
  };
  auto run = [&](std::function<std::string()> fn, bool withError) {
    // Outcome is shared with the callbacks so it outlives run whatever order the threads finish
    // in. done is atomic because the Eventually loop polls it.
    auto o = std::make_shared<Outcome>();
    TAnonymousThread<std::string>::TOnErrorProc onError;
    if (withError)
      onError = [o, main](const std::exception& E) {
        o->error = E.what();
        // onMain only ever turns false, recording whether any callback ran off the main thread.
        o->onMain = o->onMain && QThread::currentThread() == main;
        ++o->done;
      };
    (new TAnonymousThread<std::string>(std::move(fn), onError, [o, main](const std::string& R) {
      o->result = R;
      o->onMain = o->onMain && QThread::currentThread() == main;
      ++o->done;
    }))->Start();
    EXPECT_TRUE(ui_test::Eventually([&] { return o->done > 0; }));
    return o;
  };
  auto ok = run([main] { return QThread::currentThread() == main ? "main" : "worker"; }, true);
  EXPECT_EQ(ok->result, "worker");
  EXPECT_TRUE(ok->onMain);

  auto failed = run([]() -> std::string { throw std::runtime_error("no route"); }, true);
  EXPECT_EQ(failed->error, "no route");
  EXPECT_TRUE(failed->result.empty());

  auto odd = run([]() -> std::string { throw 42; }, true);
  EXPECT_EQ(odd->error, "int");  // wrapped, carrying the thrown type's name

  auto unhandled = run([]() -> std::string { throw std::runtime_error("x"); }, false);
  EXPECT_EQ(unhandled->result, "");  // no error procedure: the finished one, with nothing
  EXPECT_EQ(unhandled->done, 1);
}
