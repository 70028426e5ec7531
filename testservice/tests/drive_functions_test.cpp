// The functions the drive and upload programs call beyond plain listings: refreshing
// listings, the quick-filter search, moves, online editors; over loopback with libcurl.
#include "http_fetch.h"

#include "testservice/test_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

using namespace testservice;
using namespace testservice::testing;

namespace {

// Every text of the elements called name, in document order.
std::vector<std::string> texts(const std::string& xml, const std::string& name) {
  // Matches only the exact open tag "<name>", so elements with attributes or written as "<name/>"
  // are skipped; each text runs to the next close tag, e.g. "<a>1</a><a>2</a>" gives {"1", "2"}.
  std::vector<std::string> out;
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  for (size_t pos = xml.find(open); pos != std::string::npos; pos = xml.find(open, pos + 1)) {
    size_t end = xml.find(close, pos);
    out.push_back(xml.substr(pos + open.size(), end - pos - open.size()));
  }
  return out;
}

// Whether an element called name is there, empty ("<name />") or not.
bool has(const std::string& xml, const std::string& name) {
  // The character after the name must be '>', '/' or a space, so "<fi_id>" is not found when
  // looking for "fi".
  for (const char* end : {">", "/>", " "})
    if (xml.find("<" + name + end) != std::string::npos) return true;
  return false;
}

// Sent at position 13 of a listing; the fourteen names after "filelist" are exactly the fields the
// longer-record test counts on each item.
const char* kListB =
    "filelist|fi_id|fi_pid|fi_name|fi_type|fi_size|fi_created|fi_modified|fi_localtime|"
    "fi_encrypted|fi_orgid|locker|fi_access|fi_lastaccessed|refreshonbackgroundonly";

// The listing of one page as the drive sends it: position 8 is the refresh switch,
// position 14 the refresh token.
std::vector<std::string> listing(int64_t folder, int start, int page, const std::string& sw,
                                 const std::string& token) {
  // Fifteen places: folder, start and page size first, the sort "fi_type DESC" at 6, the field
  // list at 13. Under that sort the folder Reports (fi_type 1) comes before the files.
  return {std::to_string(folder), std::to_string(start), std::to_string(page), "", "n",
          "", "fi_type DESC", "n", sw, "a", "n", "y", "", kListB, token};
}

// The 27 places of the quick-filter search.
struct Search {
  // Places not named here stay empty in args; the defaults are the letter "e", paths included, and
  // pages of 500.
  std::string folder, name, letter = "e", with_path = "y";
  std::string extension, is_public, is_encrypted, is_favorite;
  int start = 0;
  std::string page = "500";
  std::vector<std::string> args() const {
    // Starts as 27 empty strings, so every unset place is sent as "" and the request still has all
    // 27 places.
    std::vector<std::string> a(27);
    a[0] = folder;
    a[1] = std::to_string(start);
    a[2] = page;
    a[3] = name;
    a[4] = extension;
    a[6] = is_public;
    a[8] = is_encrypted;
    a[10] = is_favorite;
    a[11] = "n";
    a[12] = with_path;
    a[15] = a[16] = a[17] = a[19] = "n";
    a[20] = letter;
    a[26] = "wx";
    return a;
  }
};

struct Fixture {
  // Each fixture gets its own service on a cleared folder named by process id and a counter. Alice
  // owns Documents (doc0..doc4, then Reports with two files inside it) and readme.txt at the root.
  // Bob has one root file.
  Fixture() {
    static std::atomic<int> n{0};
    const char* root = std::getenv("VELMO_TEST_ROOT");
    ServiceOptions o;
    o.data_dir = std::filesystem::path(root ? root : "/tmp") /
                 ("drive-fn-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(o.data_dir);
    service = std::make_unique<TestService>(o);
    // EXPECT rather than ASSERT: a failed start is reported but the setup goes on.
    EXPECT_TRUE(service->start());
    alice = service->users().add_user("alice", "pw-a");
    bob = service->users().add_user("bob", "pw-b");
    auto& f = service->files();
    docs = f.create_folder(alice.id, 0, "Documents", "2024-01-02 03:04:05");
    for (int i = 0; i < 5; ++i)
      f.create_file(alice.id, docs, "doc" + std::to_string(i) + ".txt", "x",
                    "2024-02-0" + std::to_string(i + 1) + " 10:00:00");
    reports = f.create_folder(alice.id, docs, "Reports");
    annual = f.create_file(alice.id, reports, "Annual Report 2024.docx", "budget figures");
    f.create_file(alice.id, reports, "report-old.txt", "old budget");
    readme = f.create_file(alice.id, 0, "readme.txt", "hello");
    f.create_file(bob.id, 0, "doc-of-bob.txt", "x");
    a = service->address();
    token = sign_in(a, "alice", "pw-a");
    EXPECT_FALSE(token.empty());
  }
  Fetched call(const std::string& function, const std::vector<std::string>& args) {
    // Returns the raw answer, so these tests read the XML as text with element, texts and has.
    return fetch(function_url(a, token, function, args));
  }

  std::unique_ptr<TestService> service;
  UserRecord alice, bob;
  int64_t docs = 0, reports = 0, annual = 0, readme = 0;
  std::string a, token;
};

}  // namespace

TEST(ServiceListing, RefreshTokenStillSyncingAndPages) {
  Fixture fx;
  fx.service->folder_sync().start(fx.docs, 2);  // hand a token, then two busy answers
  // Documents holds Reports and doc0..doc4 (folders first); pages of four.
  enum Token { None, Issued, Wrong };
  // One listing request and its expected answer. Empty stillsyncing and total mean the element
  // must be absent. items counts fi_id elements.
  struct Step {
    int start;
    const char* sw;
    Token token;
    std::string status, stillsyncing;
    bool gets_token;
    size_t items;
    std::string total;
  } steps[] = {
      {0, "", None, "ok", "0", true, 4, "6"},     // a refresh starts: listing + token
      {4, "", None, "ok", "", false, 2, "6"},     // a later page never refreshes
      {4, "s", Issued, "error", "", false, 0, ""},  // the token belongs to page one
      {0, "s", Wrong, "error", "", false, 0, ""},   // a token never handed out
      {0, "s", None, "ok", "", false, 4, "6"},    // plain listing, busy answers kept
      {0, "s", Issued, "ok", "1", false, 0, ""},  // still syncing, twice
      {0, "s", Issued, "ok", "1", false, 0, ""},
      {0, "s", Issued, "ok", "0", false, 4, "7"},  // done, with what arrived meanwhile
      {0, "s", Issued, "ok", "0", false, 4, "7"},  // an old token lists plainly
  };
  // Stays empty until step 0 hands out a token, which the Issued steps then send.
  std::string issued;
  int64_t arrived = 0;
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    // None sends "", Issued the token from step 0, and Wrong a token the service never handed out.
    std::string token = s.token == None ? "" : s.token == Issued ? issued : "0123abcd";
    // Pages of four over six items: start 0 gives four items, start 4 the remaining two.
    Fetched f = fx.call("getFolderContents", listing(fx.docs, s.start, 4, s.sw, token));
    EXPECT_EQ(element(f.body, "status"), s.status);
    EXPECT_EQ(element(f.body, "stillsyncing"), s.stillsyncing);
    // stillsyncing must appear exactly when a value is expected, so the steps that expect "" prove
    // it is absent.
    EXPECT_EQ(has(f.body, "stillsyncing"), !s.stillsyncing.empty());
    EXPECT_EQ(has(f.body, "refreshresult"), s.gets_token);
    EXPECT_EQ(count_elements(f.body, "fi_id"), s.items);
    EXPECT_EQ(element(f.body, "total"), s.total);
    // A file is created only during the first busy answer, which raises the total from 6 to 7 in
    // the last two steps.
    if (s.stillsyncing == "1") {
      EXPECT_FALSE(has(f.body, "filelist"));
      // The provider delivers a file while the folder is being synchronised.
      if (!arrived) arrived = fx.service->files().create_file(fx.alice.id, fx.docs, "new.txt", "");
    }
    if (s.gets_token) {
      // The token sits inside refreshresult and must be 32 characters long.
      issued = element(element(f.body, "refreshresult"), "token");
      EXPECT_EQ(issued.size(), 32u);
    }
  }
  EXPECT_FALSE(fx.service->folder_sync().busy(fx.docs));
  // Position 14 reads back from the request log as sent.
  EXPECT_EQ(fx.service->log().entries_for("getFolderContents")[5].arguments.at(14), issued);

  // A token is bound to its user and folder.
  fx.service->folder_sync().start(fx.docs, 1);
  // One busy answer is set up. A first-page listing with an empty switch hands a new token, read
  // straight from the body.
  issued = element(fx.call("getFolderContents", listing(fx.docs, 0, 4, "", "")).body, "token");
  // The same token used on Reports is refused, and so is Bob's use of it on his root folder.
  EXPECT_EQ(element(fx.call("getFolderContents", listing(fx.reports, 0, 4, "s", issued)).body,
                    "status"), "error");
  std::string bob = sign_in(fx.a, "bob", "pw-b");
  EXPECT_EQ(element(fetch(function_url(fx.a, bob, "getFolderContents",
                                       listing(0, 0, 4, "s", issued))).body, "status"),
            "error");
  // The token still works for Alice on Documents and gets the one busy answer set up above.
  EXPECT_EQ(element(fx.call("getFolderContents", listing(fx.docs, 0, 4, "s", issued)).body,
                    "stillsyncing"), "1");
}

TEST(ServiceListing, BusyWithoutTokenAndTheLongerItemRecord) {
  Fixture fx;
  // With false, the busy answers come without a token: neither answer has a total.
  fx.service->folder_sync().start(fx.docs, 2, false);
  for (const char* expected : {"1", "1"}) {
    Fetched f = fx.call("getFolderContents", listing(fx.docs, 0, 1000, "", ""));
    EXPECT_EQ(element(f.body, "stillsyncing"), expected);
    EXPECT_FALSE(has(f.body, "total"));
  }
  // Index 1 because Reports is listed first; the ASSERT stops the test if the order differs.
  Item doc0 = fx.service->files().children(fx.alice.id, fx.docs)->at(1);
  ASSERT_EQ(doc0.name, "doc0.txt");
  doc0.last_accessed = "2024-03-04 05:06:07";
  // Bob's id as locker must come back in doc0's locker field.
  doc0.locker = fx.bob.id;
  fx.service->files().update(doc0);

  Fetched f = fx.call("getFolderContents", listing(fx.docs, 0, 1000, "", ""));
  EXPECT_FALSE(has(f.body, "stillsyncing"));
  EXPECT_FALSE(has(f.body, "refreshresult"));
  EXPECT_EQ(element(f.body, "total"), "6");
  // Each item carries exactly list B's fields, creation and last-access times included.
  EXPECT_EQ(count_elements(f.body, "file"), 6u);
  for (const char* field : {"fi_id", "fi_pid", "fi_name", "fi_type", "fi_size", "fi_created",
                            "fi_modified", "fi_localtime", "fi_encrypted", "fi_orgid", "locker",
                            "fi_access", "fi_lastaccessed", "refreshonbackgroundonly"})
    EXPECT_EQ(count_elements(f.body, field), 6u) << field;
  EXPECT_FALSE(has(f.body, "fi_public"));
  std::string doc0_xml = f.body.substr(f.body.find("<fi_id>" + std::to_string(doc0.id) + "<"));
  doc0_xml = doc0_xml.substr(0, doc0_xml.find("</file>"));
  EXPECT_EQ(element(doc0_xml, "fi_created"), "2024-02-01 10:00:00");
  EXPECT_EQ(element(doc0_xml, "fi_lastaccessed"), "2024-03-04 05:06:07");
  EXPECT_EQ(element(doc0_xml, "fi_pid"), std::to_string(fx.docs));
  EXPECT_EQ(element(doc0_xml, "locker"), fx.bob.id);
  // The single folder first, then the five files.
  EXPECT_EQ(texts(f.body, "fi_type"), (std::vector<std::string>{"1", "0", "0", "0", "0", "0"}));
}

TEST(ServiceSearch, PagesCarryTheTotalOfAllHits) {
  Fixture fx;
  // Three pages of two over the five documents: items in path order, total always 5.
  std::vector<std::string> paths;
  // Starts 0, 2 and 4 with pages of two: 2 + 2 + 1 items, while the total stays 5 on every page.
  for (int start : {0, 2, 4}) {
    Search s;
    s.name = "doc";
    s.letter = "s";
    s.extension = "txt";
    s.start = start;
    s.page = "2";
    Fetched f = fx.call("getFilesByQuickFilter", s.args());
    EXPECT_EQ(element(f.body, "status"), "ok");
    EXPECT_EQ(element(f.body, "total"), "5");
    EXPECT_EQ(count_elements(f.body, "file"), start == 4 ? 1u : 2u);
    for (auto& p : texts(f.body, "fi_path")) paths.push_back(p);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/Documents/doc0.txt", "/Documents/doc1.txt",
                                             "/Documents/doc2.txt", "/Documents/doc3.txt",
                                             "/Documents/doc4.txt"}));
  // The log keeps all 27 places as sent, empty ones included.
  EXPECT_EQ(fx.service->log().entries_for("getFilesByQuickFilter")[0].arguments.size(), 27u);
}

TEST(ServiceSearch, LettersAndFilters) {
  Fixture fx;
  // Readme is made public so the "1" public filter finds it. The password on the annual report
  // makes it the one excluded by the encrypted filter "0".
  Item readme = *fx.service->files().item(fx.readme);
  readme.is_public = true;
  fx.service->files().update(readme);
  fx.service->files().set_file_password(fx.annual, "k");
  struct Case {
    std::string name, letter, folder, extension, is_public, is_encrypted;
    // The expected results pin each letter. With "a" both words of "annual old" must match and
    // nothing does; with "o" either word will do. With "c" the file content "budget" matches,
    // while "e" ignores it.
    std::vector<std::string> names;
  } cases[] = {
      {"report", "e", "", "", "", "", {"Reports", "Annual Report 2024.docx", "report-old.txt"}},
      {"annual 2024", "a", "", "", "", "", {"Annual Report 2024.docx"}},
      {"annual old", "a", "", "", "", "", {}},
      {"annual old", "o", "", "", "", "", {"Annual Report 2024.docx", "report-old.txt"}},
      {"rep", "s", "", "", "", "", {"Reports", "report-old.txt"}},
      {"old", "d", "", "", "", "", {"report-old.txt"}},  // before the extension
      {"budget", "e", "", "", "", "", {}},
      {"budget", "c", "", "", "", "", {"Annual Report 2024.docx", "report-old.txt"}},
      {"hello", "n", "", "", "", "", {"readme.txt"}},
      {"report", "e", "", "docx", "", "", {"Annual Report 2024.docx"}},
      {"", "e", "", "", "1", "", {"readme.txt"}},
      {"report", "e", "", "", "", "0", {"Reports", "report-old.txt"}},
      {"doc", "e", "reports", "", "", "", {"Annual Report 2024.docx"}},
      {"doc", "x", "", "", "", "", {}},  // unknown letter: error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.letter);
    Search s;
    s.name = c.name;
    s.letter = c.letter;
    // "reports" marks the case that searches inside Reports by its id; the other cases send an
    // empty folder.
    s.folder = c.folder == "reports" ? std::to_string(fx.reports) : "";
    s.extension = c.extension;
    s.is_public = c.is_public;
    s.is_encrypted = c.is_encrypted;
    // Paths are switched off, so no result may carry fi_path.
    s.with_path = "n";
    Fetched f = fx.call("getFilesByQuickFilter", s.args());
    EXPECT_EQ(element(f.body, "status"), c.letter == "x" ? "error" : "ok");
    EXPECT_EQ(texts(f.body, "fi_name"), c.names);
    EXPECT_FALSE(has(f.body, "fi_path"));
    EXPECT_EQ(f.body.find("of-bob"), std::string::npos);
  }
}

TEST(ServiceMove, AnswersIncludingAlreadyExists) {
  Fixture fx;
  auto& files = fx.service->files();
  // "README.TXT" in Reports makes moving readme.txt there fail as already existing, so names clash
  // regardless of case.
  int64_t clash = files.create_file(fx.alice.id, fx.reports, "README.TXT", "other");
  int64_t bobs = files.children(fx.bob.id, 0)->front().id;
  auto id = [](int64_t v) { return std::to_string(v); };
  struct Case {
    const char* function;
    std::string ids, target, status, message_part, queued;
    int64_t moved;
    // Expected parent id after the call, 0 being the root. It is checked only when moved is
    // nonzero.
    int64_t parent_after;
  } cases[] = {
      {"doMoveFiles", id(fx.readme), id(fx.reports), "error_already_exists",
       "already exists", "", fx.readme, 0},
      {"doMoveFiles", id(clash), id(fx.docs), "ok", "", "n", clash, fx.docs},
      {"doMoveFiles", id(fx.readme), id(fx.docs), "error_already_exists", "\"readme.txt\"",
       "", fx.readme, 0},
      {"doMoveFolders", id(fx.docs), id(fx.reports), "error", "into itself", "", fx.docs, 0},
      {"doMoveFolders", id(fx.readme), "0", "error", "not found", "", fx.readme, 0},
      {"doMoveFiles", id(bobs), "0", "error", "not found", "", bobs, 0},
      {"doMoveFiles", id(fx.annual), id(bobs), "error", "destination", "", fx.annual,
       fx.reports},
      {"doMoveFiles", "", "0", "error", "Invalid", "", 0, 0},
      {"doMoveFolders", id(fx.reports), "0", "ok", "", "n", fx.reports, 0},
  };
  // Order matters: case 2 moves README.TXT into Documents, which makes case 3 clash. The last case
  // moves Reports to the root, which the background move below depends on.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + c.ids + " -> " + c.target);
    Fetched f = fx.call(c.function, {c.ids, c.target});
    EXPECT_EQ(element(f.body, "status"), c.status);
    // An empty message_part matches any message, since find("") returns 0.
    EXPECT_NE(element(f.body, "statusmessage").find(c.message_part), std::string::npos)
        << element(f.body, "statusmessage");
    EXPECT_EQ(element(f.body, "addedtobackground"), c.queued);
    if (c.moved) {
      EXPECT_EQ(files.item(c.moved)->parent_id, c.parent_after);
    }
  }

  // Several files at once, all or none; a large move is queued as a background task.
  std::string two = id(fx.readme) + "," + id(fx.annual);
  // Two ids joined by a comma. The annual report stays in Reports, so the clash with readme moves
  // neither file.
  EXPECT_EQ(element(fx.call("doMoveFiles", {two, id(fx.docs)}).body, "status"),
            "error_already_exists");  // README.TXT is in Documents now
  EXPECT_EQ(files.item(fx.annual)->parent_id, fx.reports);
  // With the limit at 2, moving Documents counts as large: it is queued in the background, and its
  // parent has still changed when the answer arrives.
  fx.service->set_move_task_limit(2);
  Fetched f = fx.call("doMoveFolders", {id(fx.docs), id(fx.reports)});  // Reports is at root
  EXPECT_EQ(element(f.body, "status"), "ok");
  EXPECT_EQ(element(f.body, "addedtobackground"), "y");
  EXPECT_EQ(files.item(fx.docs)->parent_id, fx.reports);
}

TEST(ServiceOnlineEditors, ToolsAndTheirAddresses) {
  Fixture fx;
  Fetched all = fx.call("getFileTypeTools", {"", "", "", "", ""});
  // The default tools, in this order: two editors and a viewer.
  EXPECT_EQ(texts(all.body, "name"), (std::vector<std::string>{"zoho", "webdocs", "preview"}));
  EXPECT_EQ(texts(all.body, "type"), (std::vector<std::string>{"Editor", "Editor", "Viewer"}));
  EXPECT_EQ(texts(all.body, "title"),
            (std::vector<std::string>{"Zoho", "Web Documents", "Preview"}));
  EXPECT_EQ(count_elements(all.body, "service"), 3u);
  // For one file only the tools that open it; the folder password stays out of the log.
  Fetched one = fx.call("getFileTypeTools", {std::to_string(fx.readme), "c", "folder-pw", "2fa", ""});
  EXPECT_EQ(texts(one.body, "name"), (std::vector<std::string>{"webdocs", "preview"}));
  auto logged = fx.service->log().entries_for("getFileTypeTools").back();
  EXPECT_EQ(logged.arguments.at(2), kRedacted);
  EXPECT_EQ(logged.arguments.at(3), kRedacted);

  // set replaces the whole tool list: afterwards only Drawing is listed.
  fx.service->online_tools().set({{"draw", "Editor", "Drawing", {"svg"}}});
  EXPECT_EQ(texts(fx.call("getFileTypeTools", {"", "", "", "", ""}).body, "title"),
            (std::vector<std::string>{"Drawing"}));

  // "Plan.SVG" opens with a tool registered for "svg", so extensions match regardless of case.
  int64_t svg = fx.service->files().create_file(fx.alice.id, 0, "Plan.SVG", "<svg/>");
  int64_t bobs = fx.service->files().children(fx.bob.id, 0)->front().id;
  struct Case {
    int64_t file;
    std::string tool, status, url;
  } cases[] = {
      {svg, "draw", "ok", fx.a + "/online/draw/" + std::to_string(svg)},
      {fx.readme, "draw", "error", ""},  // the tool does not open .txt
      {svg, "nothing", "error", ""},
      {bobs, "draw", "error", ""},
      {fx.docs, "draw", "error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.file) + " " + c.tool);
    Fetched f = fx.call("getFileViewEditUrl", {std::to_string(c.file), c.tool});
    EXPECT_EQ(element(f.body, "status"), c.status);
    EXPECT_EQ(element(f.body, "url"), c.url);
  }
}

TEST(ServiceSignOut, ASignedOutClientGetsNothing) {
  Fixture fx;
  // Signing out sends nothing: the client drops its token and its stored credentials.
  // What it may send afterwards (no token, then a sign-in with empty credentials) must
  // be refused.
  Fetched f = fetch(function_url(fx.a, "", "getFolderContents", listing(0, 0, 1000, "s", "")));
  // With no token at all the request is rejected with HTTP 400 rather than an XML status.
  EXPECT_EQ(f.status, 400);  // a session function without a token is not the client's form
  EXPECT_FALSE(has(f.body, "filelist"));
  // An unknown token gets login_token_expired and no listing.
  f = fetch(function_url(fx.a, "gone", "getFolderContents", listing(0, 0, 1000, "s", "")));
  EXPECT_EQ(element(f.body, "status"), "login_token_expired");
  EXPECT_FALSE(has(f.body, "filelist"));
  // Empty credentials give no token, and the answer left in f carries login_fail.
  EXPECT_TRUE(sign_in(fx.a, "", "", {}, &f).empty());
  EXPECT_EQ(element(f.body, "status"), "login_fail");
}
