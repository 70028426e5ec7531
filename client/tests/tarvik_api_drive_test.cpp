// The drive programs' calls against the local test service over loopback: paged listings
// with the server-side refresh, the quick-filter search, moves and short renames, online
// editors, sign-out and the file-password prompt; argument positions per family through
// the service's request log.
#include "client/qxutils.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_drive.h"
#include "client/tarvik_api_settings.h"
#include "client/tests/service_test_fixture.h"
#include "client/tests/tarvik_test_support.h"
#include "platform/messages.h"
#include "platform/registry.h"
#include "platform/scripted_prompts.h"
#include "testservice/functions/item_answer.h"
#include "testservice/test_service.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace std::chrono_literals;
using tarvik_test::PointAt;
using Args = std::vector<std::string>;

namespace {

const auto HKCU = platform::Registry::CurrentUser;

const char* kListB =
    "filelist|fi_id|fi_pid|fi_name|fi_type|fi_size|fi_created|fi_modified|fi_localtime|"
    "fi_encrypted|fi_orgid|locker|fi_access|fi_lastaccessed|refreshonbackgroundonly";

std::string S(int64_t id) { return std::to_string(id); }

class DriveCalls : public tarvik_test::ServiceTest {
 protected:
  void SetUp() override {
    StartService({}, "drive-service");
    if (HasFatalFailure()) return;
    bob = svc->users().add_user("bob", "pw-bob");
    LockSession()->UserInfo.Id = alice.id;
  }

  // The decoded arguments of every request of fn, in order.
  std::vector<Args> sent(const std::string& fn) {
    std::vector<Args> out;
    for (const auto& e : svc->log().entries_for(fn)) out.push_back(e.arguments);
    return out;
  }

  // Replaces a server function by one that answers the given XML body.
  void answer_with(const std::string& fn, const std::string& xml) {
    svc->functions().add({fn, true, {}, {}, [xml](testservice::FunctionCall&,
                                                  testservice::Reply& reply) {
                            pugi::xml_document doc;
                            doc.load_string(xml.c_str());
                            auto root = reply.answer();
                            for (auto child : doc.document_element().children())
                              root.append_copy(child);
                          }});
  }

  testservice::UserRecord bob;
};

// The listing as the drive sends it, with the refresh switch and the token.
Args listing(const std::string& folder, int64_t start, const std::string& sw,
             const std::string& token) {
  return {folder, S(start), "1000", "", "n", "fi_type DESC", "", "n", sw, "a", "n", "y", "",
          kListB, token};
}

}  // namespace

namespace {

// Runs fn on a thread of its own while this (the main) thread processes events.
void run_beside_event_loop(const std::function<void()>& fn, bool pump = true) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    fn();
    done = true;
  });
  while (pump && !done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  worker.join();
}

}  // namespace

// A folder of 1200 items: a refresh hands out a token, the second page never carries it,
// the token then meets a folder still syncing (nothing touched) and finally the listing;
// a plain listing sends "s" and no token. Items carry the drive's longer record.
TEST_F(DriveCalls, ListingPagesWithRefreshTokenAndStillSyncing) {
  auto& files = svc->files();
  const int64_t big = files.create_folder(alice.id, 0, "Big");
  std::vector<std::string> names;
  for (int i = 0; i < 1199; ++i) names.push_back("sub" + std::to_string(i));
  files.create_folders(alice.id, big, names, "2023-05-06 07:08:09");
  const int64_t doc = files.create_file(alice.id, big, "z.txt", "hello", "2021-01-02 03:04:05");
  {
    auto item = *files.item(doc);
    item.last_accessed = "2022-02-03 04:05:06";
    files.update(item);
  }
  svc->folder_sync().start(big, 1);  // a token, then one busy answer

  TTarvik t;
  TItemInfoMap map;
  std::int64_t count = -1, total = -1;
  std::string token;
  bool refreshing = true;

  ASSERT_TRUE(t.GetFolderContents(S(big), map, 0, count, total, true, token, refreshing));
  EXPECT_FALSE(refreshing);
  EXPECT_EQ(count, 1000);
  EXPECT_EQ(total, 1200);
  EXPECT_EQ(map.size(), 1000u);
  ASSERT_FALSE(token.empty());
  const std::string first_token = token;

  ASSERT_TRUE(t.GetFolderContents(S(big), map, 1000, count, total, true, token, refreshing));
  EXPECT_EQ(count, 200);
  EXPECT_EQ(total, 1200);
  EXPECT_EQ(map.size(), 1200u);
  EXPECT_EQ(token, first_token);
  const TItemInfo& z = map.at(S(doc));
  EXPECT_EQ(z.Name, "z.txt");
  EXPECT_EQ(z.Kind, fkFile);
  EXPECT_EQ(z.Size, "5");
  EXPECT_EQ(z.CreationTime, "2021-01-02 03:04:05");
  EXPECT_EQ(z.LastWriteTime, "2021-01-02 03:04:05");
  EXPECT_EQ(z.LastAccessTime, "2022-02-03 04:05:06");
  EXPECT_EQ(map.begin()->second.Kind, fkFolder);
  // An item whose last access is the zero date takes its last write.
  EXPECT_EQ(map.begin()->second.LastAccessTime, map.begin()->second.LastWriteTime);

  // Still syncing: true, Refreshing, nothing else touched.
  TItemInfoMap untouched{{"x", TItemInfo{}}};
  count = total = 77;
  ASSERT_TRUE(t.GetFolderContents(S(big), untouched, 0, count, total, true, token, refreshing));
  EXPECT_TRUE(refreshing);
  EXPECT_EQ(count, 77);
  EXPECT_EQ(total, 77);
  EXPECT_EQ(untouched.size(), 1u);
  EXPECT_EQ(token, first_token);

  // The refresh is over: the listing again, the token kept.
  TItemInfoMap again;
  ASSERT_TRUE(t.GetFolderContents(S(big), again, 0, count, total, true, token, refreshing));
  EXPECT_FALSE(refreshing);
  EXPECT_EQ(count, 1000);
  EXPECT_EQ(token, first_token);

  // Without refresh: "s", no token, whatever the caller holds.
  TItemInfoMap plain;
  ASSERT_TRUE(t.GetFolderContents(S(big), plain, 1000, count, total, false, token, refreshing));
  EXPECT_EQ(count, 200);

  const std::vector<Args> expected = {
      listing(S(big), 0, "", ""),              // refresh starts without a token
      listing(S(big), 1000, "", ""),           // a second page never carries the token
      listing(S(big), 0, "s", first_token),    // first page with the token
      listing(S(big), 0, "s", first_token),
      listing(S(big), 1000, "s", ""),          // no refresh
  };
  EXPECT_EQ(sent("getFolderContents"), expected);
}

// Answers the service does not give on its own: an id twice in one page ends the listing
// with the duplicate error; a "total" that is no number counts the page.
TEST_F(DriveCalls, ListingDuplicateIdThrowsAndBadTotalCountsThePage) {
  TTarvik t;
  std::int64_t count = 0, total = 0;
  std::string token;
  bool refreshing = false;

  answer_with("getFolderContents",
              "<r><total>12x</total><filelist><file><fi_id>7</fi_id><fi_name>a</fi_name></file>"
              "<file><fi_id>8</fi_id><fi_name>b</fi_name></file></filelist>"
              "<refreshresult><token>T2</token></refreshresult></r>");
  TItemInfoMap map;
  ASSERT_TRUE(t.GetFolderContents("5", map, 0, count, total, true, token, refreshing));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(total, 2);
  EXPECT_EQ(token, "T2");

  answer_with("getFolderContents",
              "<r><filelist><file><fi_id>9</fi_id><fi_name>c</fi_name></file>"
              "<file><fi_id>9</fi_id><fi_name>d</fi_name></file></filelist></r>");
  TItemInfoMap dup;
  EXPECT_THROW(t.GetFolderContents("5", dup, 0, count, total, false, token, refreshing),
               EDuplicateItemId);
  EXPECT_EQ(dup.at("9").Name, "c");
}

// Two pages of a search with its total; the list grows across pages; paths come back.
TEST_F(DriveCalls, SearchPagesWithTotal) {
  auto& files = svc->files();
  const int64_t root = files.create_folder(alice.id, 0, "Root");
  const int64_t sub = files.create_folder(alice.id, root, "Sub");
  std::vector<std::string> in_root, in_sub;
  for (int i = 0; i < 510; ++i) (i % 2 ? in_root : in_sub).push_back("report" + std::to_string(i));
  files.create_folders(alice.id, root, in_root);
  files.create_folders(alice.id, sub, in_sub);
  files.create_folder(alice.id, root, "other");

  TTarvik t;
  std::vector<TItemInfo> list;
  std::int64_t count = -1, total = -1;
  ASSERT_TRUE(t.SearchFilesByFilter(S(root), "report", "", "", "", "", bsEmpty, bsEmpty, bsEmpty,
                                    true, false, false, stStartsWith, list, 0, count, total));
  EXPECT_EQ(count, 500);
  EXPECT_EQ(total, 510);
  ASSERT_TRUE(t.SearchFilesByFilter(S(root), "report", "", "", "", "", bsEmpty, bsEmpty, bsEmpty,
                                    true, false, false, stStartsWith, list, 500, count, total));
  EXPECT_EQ(count, 10);
  EXPECT_EQ(total, 510);
  ASSERT_EQ(list.size(), 510u);
  for (const auto& item : list) EXPECT_EQ(item.FullName.rfind("/Root/", 0), 0u) << item.FullName;

  // A search that finds nothing: 0 and 0; a failed one: false, counts 0, list kept.
  ASSERT_TRUE(t.SearchFilesByFilter(S(root), "nothing-like-this", "", "", "", "", bsEmpty,
                                    bsEmpty, bsEmpty, false, false, false, stPhrase, list, 0,
                                    count, total));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(total, 0);
  EXPECT_FALSE(t.SearchFilesByFilter("999999", "x", "", "", "", "", bsEmpty, bsEmpty, bsEmpty,
                                     false, false, false, stPhrase, list, 0, count, total));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list.size(), 510u);
}

// The 27 places of the search, one row per combination of switches.
TEST_F(DriveCalls, SearchArgumentPositions) {
  struct Row {
    TBooleanState is_public, is_favorite, is_encrypted;
    bool with_path, ft_name_and_contents, ft_contents;
    TSearchType type;
    std::string p6, p8, p10, p12, letter;
  };
  const std::vector<Row> rows = {
      {bsEmpty, bsEmpty, bsEmpty, false, false, false, stPhrase, "", "", "", "n", "e"},
      {bsTrue, bsFalse, bsTrue, true, false, false, stAllWords, "1", "1", "0", "y", "a"},
      {bsFalse, bsTrue, bsFalse, false, false, false, stAnyWord, "0", "0", "1", "n", "o"},
      {bsEmpty, bsEmpty, bsEmpty, false, false, false, stStartsWith, "", "", "", "n", "s"},
      {bsEmpty, bsEmpty, bsEmpty, false, false, false, stEndsWith, "", "", "", "n", "d"},
      {bsEmpty, bsEmpty, bsEmpty, false, true, false, stStartsWith, "", "", "", "n", "n"},
      {bsEmpty, bsEmpty, bsEmpty, false, false, true, stEndsWith, "", "", "", "n", "c"},
      {bsEmpty, bsEmpty, bsEmpty, false, true, true, stAnyWord, "", "", "", "n", "c"},
  };
  TTarvik t;
  std::vector<Args> expected;
  for (const Row& r : rows) {
    std::vector<TItemInfo> list;
    std::int64_t count = 0, total = 0;
    ASSERT_TRUE(t.SearchFilesByFilter("", "name", "txt", "desc", "tag1", "prov", r.is_public,
                                      r.is_favorite, r.is_encrypted, r.with_path,
                                      r.ft_name_and_contents, r.ft_contents, r.type, list, 1500,
                                      count, total));
    Args a(27);
    a[0] = "";
    a[1] = "1500";
    a[2] = "500";
    a[3] = "name";
    a[4] = "txt";
    a[5] = "desc";
    a[6] = r.p6;
    a[7] = "prov";
    a[8] = r.p8;
    a[10] = r.p10;
    a[11] = "n";
    a[12] = r.p12;
    a[13] = "tag1";
    a[15] = a[16] = a[17] = a[19] = "n";
    a[20] = r.letter;
    a[26] = "wx";
    expected.push_back(a);
  }
  EXPECT_EQ(sent("getFilesByQuickFilter"), expected);
}

// A description set by a rename is found by the description filter.
TEST_F(DriveCalls, SearchByDescription) {
  auto& files = svc->files();
  const int64_t f = files.create_file(alice.id, 0, "plan.txt", "x");
  files.create_file(alice.id, 0, "other.txt", "x");
  auto item = *files.item(f);
  item.description = "quarterly budget";
  files.update(item);
  TTarvik t;
  std::vector<TItemInfo> list;
  std::int64_t count = 0, total = 0;
  ASSERT_TRUE(t.SearchFilesByFilter("", "", "", "budget", "", "", bsEmpty, bsEmpty, bsEmpty,
                                    false, false, false, stPhrase, list, 0, count, total));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "plan.txt");
}

// Moves, short renames and creation: answers including "already exists" and the
// background-task flag.
TEST_F(DriveCalls, MoveRenameAndCreateAnswers) {
  auto& files = svc->files();
  const int64_t docs = files.create_folder(alice.id, 0, "Docs");
  const int64_t archive = files.create_folder(alice.id, 0, "Archive");
  const int64_t a = files.create_file(alice.id, 0, "a.txt", "a");
  const int64_t b = files.create_file(alice.id, 0, "b.txt", "b");
  files.create_file(alice.id, docs, "a.txt", "other a");

  TTarvik t;
  bool task = true;
  // Same name in the target: fails with the server's text.
  EXPECT_FALSE(t.MoveFiles(S(a), S(docs), task));
  EXPECT_NE(t.LastStatus().find("already exists"), std::string::npos) << t.LastStatus();
  EXPECT_TRUE(task);  // nothing read after a failure
  // A plain move: "addedtobackground" "n" turns the flag off.
  EXPECT_TRUE(t.MoveFiles(S(b), S(docs), task));
  EXPECT_FALSE(task);
  EXPECT_EQ(files.item(b)->parent_id, docs);
  // A move the server queues.
  svc->set_move_task_limit(0);
  EXPECT_TRUE(t.MoveFolders(S(docs), S(archive), task));
  EXPECT_TRUE(task);
  EXPECT_EQ(files.item(docs)->parent_id, archive);

  // Short renames. A file replaces a file of the new name (the short form asks for
  // that), never a folder.
  files.create_folder(alice.id, docs, "Sub");
  EXPECT_FALSE(t.RenameFile(S(b), "Sub"));
  EXPECT_NE(t.LastStatus().find("already exists"), std::string::npos) << t.LastStatus();
  EXPECT_EQ(files.item(b)->name, "b.txt");
  EXPECT_TRUE(t.RenameFile(S(b), "a.txt"));  // b.txt sits beside Docs/a.txt now
  EXPECT_EQ(files.item(b)->name, "a.txt");
  ASSERT_EQ(files.children(alice.id, docs)->size(), 2u);  // Sub and the renamed file
  EXPECT_TRUE(t.RenameFolder(S(archive), "Old"));
  EXPECT_EQ(files.item(archive)->name, "Old");
  EXPECT_FALSE(t.RenameFolder(S(archive), "a.txt"));
  EXPECT_NE(t.LastStatus().find("already exists"), std::string::npos) << t.LastStatus();

  // Creation: a new folder, then the same name again (success with the existing one).
  TItemInfo info;
  ASSERT_TRUE(t.CreateFolder("New", "", info));
  EXPECT_EQ(info.Name, "New");
  EXPECT_EQ(info.Kind, fkFolder);
  const std::string new_id = info.Id;
  ASSERT_TRUE(t.CreateFolder("New", "", info));
  EXPECT_EQ(info.Id, new_id);
  // A file of that name: failure, the record emptied.
  EXPECT_FALSE(t.CreateFolder("a.txt", "", info));
  EXPECT_TRUE(info.Id.empty());
}

// A move answered without "addedtobackground" leaves the caller's flag alone.
TEST_F(DriveCalls, MoveWithoutBackgroundElementKeepsFlag) {
  answer_with("doMoveFiles", "<r/>");
  TTarvik t;
  for (bool initial : {true, false}) {
    bool task = initial;
    EXPECT_TRUE(t.MoveFiles("1", "2", task));
    EXPECT_EQ(task, initial);
  }
}

// Exact argument positions of the item, lookup and online-editor families.
TEST_F(DriveCalls, ArgumentPositionsPerFamily) {
  auto& files = svc->files();
  const int64_t f = files.create_file(alice.id, 0, "f.docx", "x");
  const int64_t d = files.create_folder(alice.id, 0, "D");
  TTarvik t;
  bool flag = false;
  TItemInfo info;
  std::vector<TOnlineEditor> tools;
  std::string url;
  struct Row {
    std::string fn;
    std::function<void()> run;
    Args args;
  };
  const std::vector<Row> rows = {
      {"doRenameFile", [&] { t.RenameFile(S(f), "g.docx"); },
       {S(f), "g.docx", "", "", "0", "n", "y"}},
      {"doRenameFolder", [&] { t.RenameFolder(S(d), "E"); }, {S(d), "E"}},
      {"doMoveFiles", [&] { t.MoveFiles(S(f), S(d), flag); }, {S(f), S(d)}},
      {"doMoveFolders", [&] { t.MoveFolders("11,12", "0", flag); }, {"11,12", "0"}},
      {"doCreateNewFolder", [&] { t.CreateFolder("N", S(d), info); },
       {"N", "", S(d), "g", "0", "y"}},
      {"getFileInfo", [&] { t.GetFileInfo(S(f), false, info); }, {S(f)}},
      {"getFileFullInfo", [&] { t.GetFileInfo(S(f), true, info); }, {S(f)}},
      {"checkPathExists", [&] { t.CheckPathExists("E/g.docx", "", info, flag); },
       {"E/g.docx", ""}},
      {"getFileTypeTools",
       [&] { t.GetFileTypeTools(S(f), "code", "pw", "2fa", "a@b.example", tools); },
       {S(f), "code", testservice::kRedacted, testservice::kRedacted, "a@b.example"}},
      {"getFileViewEditUrl", [&] { t.GetFileViewEditUrl(S(f), "zoho", url); }, {S(f), "zoho"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fn);
    svc->log().clear();
    r.run();
    EXPECT_EQ(sent(r.fn), std::vector<Args>{r.args});
  }
  // The two secret places of the tools call travel as given.
  svc->log().clear();
  t.GetFileTypeTools(S(f), "code", "pw", "2fa", "a@b.example", tools);
  const auto tool_calls = svc->log().entries_for("getFileTypeTools");
  ASSERT_EQ(tool_calls.size(), 1u);
  EXPECT_EQ(tool_calls[0].secrets.at("arg2"), "pw");
  EXPECT_EQ(tool_calls[0].secrets.at("arg3"), "2fa");
  svc->log().clear();
  ASSERT_TRUE(t.GetOnlineEditors());
  const auto editor_calls = svc->log().entries_for("getFileTypeTools");
  ASSERT_EQ(editor_calls.size(), 1u);
  EXPECT_EQ(editor_calls[0].arguments,
            (Args{"", "", testservice::kRedacted, testservice::kRedacted, ""}));
  EXPECT_EQ(editor_calls[0].secrets.at("arg2"), "");
  EXPECT_EQ(editor_calls[0].secrets.at("arg3"), "");
}

// File information in the item form, and path lookups.
TEST_F(DriveCalls, FileInfoAndPathLookup) {
  auto& files = svc->files();
  const int64_t d = files.create_folder(alice.id, 0, "D");
  const int64_t f = files.create_file(alice.id, d, "f.txt", "abc", "2020-01-02 03:04:05");
  auto item = *files.item(f);
  item.locker = bob.id;
  item.locker_name = "bob";
  files.update(item);

  TTarvik t;
  TItemInfo info;
  ASSERT_TRUE(t.GetFileInfo(S(f), true, info));
  EXPECT_EQ(info.Id, S(f));
  EXPECT_EQ(info.FullName, "/D/f.txt");
  EXPECT_TRUE(info.IsLocked);
  EXPECT_TRUE(info.IsReadOnly);  // held by another user
  EXPECT_EQ(info.CreationTime, "2020-01-02 03:04:05");

  item.locker = alice.id;
  files.update(item);
  ASSERT_TRUE(t.GetFileInfo(S(f), false, info));
  EXPECT_TRUE(info.IsLocked);
  EXPECT_FALSE(info.IsReadOnly);  // held by the signed-in user

  EXPECT_FALSE(t.GetFileInfo("424242", false, info));
  EXPECT_TRUE(info.Id.empty());

  bool exists = false;
  ASSERT_TRUE(t.CheckPathExists("D/f.txt", "", info, exists));
  EXPECT_TRUE(exists);
  EXPECT_EQ(info.Id, S(f));
  ASSERT_TRUE(t.CheckPathExists("D/none.txt", "", info, exists));
  EXPECT_FALSE(exists);
  EXPECT_TRUE(info.Id.empty());
  // "exists" other than "n" without "file": the call's result, nothing found.
  answer_with("checkPathExists", "<r><exists>y</exists></r>");
  ASSERT_TRUE(t.CheckPathExists("x", "", info, exists));
  EXPECT_FALSE(exists);
}

// The stored editors follow the server's tools of kind "Editor"; a failed call leaves the
// key deleted.
TEST_F(DriveCalls, OnlineEditorsAndViewEditUrl) {
  svc->online_tools().set({{"zoho", "Editor", "Zoho", {"docx"}},
                           {"webdocs", "Editor", "Web Docs", {}},
                           {"preview", "Viewer", "Preview", {}}});
  RegWriteString(HKCU, kOnlineEditorsKey, "stale", "Gone");

  TTarvik t;
  ASSERT_TRUE(t.GetOnlineEditors());
  platform::Registry reg(HKCU);
  ASSERT_TRUE(reg.open_key(kOnlineEditorsKey, false));
  EXPECT_EQ(reg.value_names(), (std::vector<std::string>{"zoho", "zohoteam", "webdocs"}));
  EXPECT_EQ(RegReadString(HKCU, kOnlineEditorsKey, "zoho"), "Zoho");
  EXPECT_EQ(RegReadString(HKCU, kOnlineEditorsKey, "zohoteam"), "Zoho Team");
  EXPECT_EQ(RegReadString(HKCU, kOnlineEditorsKey, "webdocs"), "Web Docs");
  reg.close_key();

  svc->faults().add("getFileTypeTools", {testservice::Fault::api_error("error", "Down")});
  EXPECT_FALSE(t.GetOnlineEditors());
  EXPECT_FALSE(platform::Registry(HKCU).key_exists(kOnlineEditorsKey));

  // The tools of one file, appended; its editing address.
  const int64_t f = svc->files().create_file(alice.id, 0, "r.docx", "x");
  std::vector<TOnlineEditor> tools{{"keep", "", ""}};
  ASSERT_TRUE(t.GetFileTypeTools(S(f), "", "", "", "", tools));
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[1].Name, "zoho");
  EXPECT_EQ(tools[1].Kind, "Editor");
  EXPECT_EQ(tools[1].Title, "Zoho");
  std::string url = "old";
  ASSERT_TRUE(t.GetFileViewEditUrl(S(f), "zoho", url));
  EXPECT_EQ(url, svc->address() + "/online/zoho/" + S(f));
  EXPECT_FALSE(t.GetFileViewEditUrl("424242", "zoho", url));
  EXPECT_TRUE(url.empty());
}

// Sign-out forgets the stored account and tells every program.
TEST_F(DriveCalls, SignOutAndForgetClearsCredentialsAndBroadcasts) {
  TTarvik t;
  ASSERT_TRUE(t.ExecuteFunction(ssGetMyInfo, {""}));
  ASSERT_TRUE(IsSignedIn());
  RegWriteString(HKCU, kTarvikKey, "APIUsername", "u");
  RegWriteString(HKCU, kTarvikKey, "APIPassword", "p");
  RegWriteString(HKCU, kTarvikKey, "AuthToken", "a");
  LockSession()->SessionFilePassword = "file-pw";
  LockSession()->LoginInfo.AuthToken = "long-lived";

  int heard = 0;
  platform::messages::Window window;
  window.on_message([&](unsigned m, platform::messages::WParam, platform::messages::LParam) {
    if (m == TarvikSignOutMessage) ++heard;
  });
  const std::string host = SessionSnapshot().ServerHost;
  SignOutAndForget();
  EXPECT_EQ(heard, 1);
  EXPECT_FALSE(IsSignedIn());
  const TSessionValues s = SessionSnapshot();
  EXPECT_TRUE(s.SessionToken.empty());
  EXPECT_TRUE(s.LoginInfo.UserName.empty());
  EXPECT_TRUE(s.LoginInfo.Password.empty());
  EXPECT_TRUE(s.LoginInfo.AuthToken.empty());
  EXPECT_TRUE(s.SessionFilePassword.empty());
  EXPECT_EQ(s.ServerHost, host);  // the address stays
  EXPECT_FALSE(host.empty());
  platform::Registry reg(HKCU);
  ASSERT_TRUE(reg.open_key(kTarvikKey, false));
  for (const char* name : {"APIUsername", "APIPassword", "AuthToken"})
    EXPECT_FALSE(reg.value_exists(name)) << name;
  EXPECT_EQ(RegReadString(HKCU, kTarvikKey, "APIHost"), s.LoginInfo.Address);

  // While a one-time edit token is in use nothing is stored and nobody is told.
  RegWriteString(HKCU, kTarvikKey, "APIHost", "kept");
  LockSession()->TemporaryAuthToken = "one-time";
  SignOutAndForget();
  LockSession()->TemporaryAuthToken.clear();
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(RegReadString(HKCU, kTarvikKey, "APIHost"), "kept");
}

TEST(DriveSession, IsSignedInIgnoresTheRequestPlaceholder) {
  LockSession()->SessionToken = "*";
  EXPECT_FALSE(IsSignedIn());
  LockSession()->SessionToken = "tok";
  EXPECT_TRUE(IsSignedIn());
  ClearSessionToken();
  EXPECT_FALSE(IsSignedIn());
}

// The prompt runs on the main thread for a caller on another thread; OK stores the
// session's file password; cancel and a blank entry give nothing.
TEST(DrivePasswordPrompt, AsksOnTheMainThread) {
  auto fake = std::make_shared<platform::ScriptedPrompts>();
  platform::set_prompts(fake);
  fake->answer_password(std::string("s3cret"));
  fake->answer_password(std::nullopt);
  fake->answer_password(std::string("  "));
  LockSession()->SessionFilePassword.clear();

  std::string password = "x";
  run_beside_event_loop([&] { AskFilePasswordNonModal("", "secret.pdf", password); });
  EXPECT_EQ(password, "s3cret");
  EXPECT_EQ(SessionSnapshot().SessionFilePassword, "s3cret");

  run_beside_event_loop([&] { AskFilePasswordNonModal("", "", password); });
  EXPECT_EQ(password, "");
  run_beside_event_loop([&] { AskFilePasswordNonModal("", "", password); });
  EXPECT_EQ(password, "");
  EXPECT_EQ(SessionSnapshot().SessionFilePassword, "s3cret");  // kept by a cancel

  const auto calls = fake->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, platform::ScriptedPrompts::Kind::Password);
  EXPECT_EQ(calls[0].title, "secret.pdf");
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(calls[1].title, "File Decryption");
  EXPECT_NE(calls[0].text.find("This file is encrypted."), std::string::npos);
  platform::set_prompts(nullptr);
}

// A main thread that does not answer lets the caller go after the time-out, empty-handed.
TEST(DrivePasswordPrompt, GivesUpAfterTimeout) {
  auto fake = std::make_shared<platform::ScriptedPrompts>();
  platform::set_prompts(fake);
  fake->answer_password(std::string("too late"));
  std::string password = "x";
  const auto start = std::chrono::steady_clock::now();
  run_beside_event_loop([&] { AskFilePasswordNonModal("", "f", password, 200ms); },
                        /*pump=*/false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(password, "");
  QCoreApplication::processEvents();  // the abandoned prompt is skipped, not shown
  EXPECT_EQ(fake->call_count(), 0u);
  platform::set_prompts(nullptr);
}

// With a file id the entry is checked by the server: a wrong one asks again, and only the
// right one becomes the session's file password.
TEST_F(DriveCalls, FilePasswordIsCheckedBeforeItIsTaken) {
  const int64_t f = svc->files().create_file(alice.id, 0, "locked.pdf", "x");
  ASSERT_TRUE(svc->files().set_file_password(f, "right"));
  LockSession()->SessionFilePassword.clear();
  prompts->answer_password(std::string("wrong"));
  prompts->answer_password(std::string("right"));
  prompts->answer_password(std::string("wrong again"));
  prompts->answer_password(std::nullopt);

  std::string password;
  run_beside_event_loop([&] { AskFilePasswordNonModal(S(f), "locked.pdf", password); });
  EXPECT_EQ(password, "right");
  EXPECT_EQ(SessionSnapshot().SessionFilePassword, "right");
  auto calls = prompts->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text.find("not correct"), std::string::npos);
  EXPECT_NE(calls[1].text.find("The entered file password is not correct."), std::string::npos);
  EXPECT_EQ(svc->log().entries_for("doCheckEncryptionPhrase").size(), 2u);

  // Wrong, then cancelled: nothing, and the session keeps its password.
  run_beside_event_loop([&] { AskFilePasswordNonModal(S(f), "locked.pdf", password); });
  EXPECT_EQ(password, "");
  EXPECT_EQ(SessionSnapshot().SessionFilePassword, "right");
}
