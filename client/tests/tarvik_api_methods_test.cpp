// TTarvik's server methods against the local test service: the exact argument list each
// method sends (one table per family, read back from the service's request log), paging,
// answers read into records, API errors, locks seen by another user, and secrets kept out
// of every log.
#include "client/qxutils.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_methods.h"
#include "client/tarvik_api_settings.h"
#include "client/tests/service_test_fixture.h"
#include "client/tests/tarvik_test_support.h"
#include "platform/scripted_prompts.h"
#include "testservice/test_service.h"

#include <gtest/gtest.h>

#include <functional>

using testservice::Fault;
using tarvik_test::PointAt;
using tarvik_test::StatusLog;
using Args = std::vector<std::string>;

namespace {

// The service's log writes this placeholder where a secret argument was. Expected rows put it at
// password positions, so a raw password in the recorded arguments fails the comparison.
constexpr const char* kRedacted = testservice::kRedacted;

// Each field list travels as the last argument of a listing call: the first word names the list
// element and the rest name the fields asked for each item. kListA goes with a whole-folder read.
const std::string kListA =
    "filelist|fi_id|fi_name|fi_type|fi_size|fi_created|fi_modified|fi_localtime|locker";
// kListB goes with a one-page read; it adds the parent, encryption, organisation, access and
// last-access fields and refreshonbackgroundonly to kListA.
const std::string kListB =
    "filelist|fi_id|fi_pid|fi_name|fi_type|fi_size|fi_created|fi_modified|fi_localtime|"
    "fi_encrypted|fi_orgid|locker|fi_access|fi_lastaccessed|refreshonbackgroundonly";
// kListC is kListB without refreshonbackgroundonly; both recycle-bin calls send it.
const std::string kListC =
    "filelist|fi_id|fi_pid|fi_name|fi_type|fi_size|fi_created|fi_modified|fi_localtime|"
    "fi_encrypted|fi_orgid|locker|fi_access|fi_lastaccessed";
// kListD goes with folder lists; it adds fi_public and fi_favorite and leaves out fi_lastaccessed.
const std::string kListD =
    "filelist|fi_id|fi_pid|fi_name|fi_type|fi_size|fi_created|fi_modified|fi_localtime|"
    "fi_public|fi_encrypted|fi_orgid|fi_favorite|locker|fi_access";

// One method call and the argument list the service must have received for it.
struct ArgRow {
  // label only appears in failure messages, while function is the server method whose log entries
  // are read back.
  const char* label;
  const char* function;
  // The call's return value is ignored; only the request it sends counts.
  std::function<void(TTarvik&)> call;
  // The whole recorded list must equal this one, so an extra trailing empty argument also fails.
  Args expected;
};

class TarvikMethods : public tarvik_test::ServiceTest {
 protected:
  void SetUp() override {
    // StartService can fail with a fatal assertion; returning here keeps SetUp from using a
    // service that did not start.
    StartService({});
    if (HasFatalFailure()) return;
    // bob serves as a share target and as the second signed-in user in the lock test.
    bob = svc->users().add_user("bob", "pw-bob");
  }

  void TearDown() override {
    // Clears any file password hook before the base teardown, so a hook does not carry over into
    // the next test.
    SetFilePasswordHook(nullptr);
    ServiceTest::TearDown();
  }

  // Runs each row on a fresh log and compares the last request of its function.
  void CheckArguments(const std::vector<ArgRow>& rows) {
    for (const ArgRow& row : rows) {
      // Clearing the log for each row leaves only this row's requests. back() then takes the last
      // one, so a call that sends the same function more than once is judged by its final request.
      svc->log().clear();
      TTarvik t;
      row.call(t);
      const auto entries = svc->log().entries_for(row.function);
      // ASSERT ends the loop at the first row that sent nothing, since back() on an empty list
      // must not run.
      ASSERT_FALSE(entries.empty()) << row.label;
      EXPECT_EQ(entries.back().arguments, row.expected) << row.label;
    }
  }

  // Replaces a function's answer by a recorded XML text.
  void Answer(const std::string& function, const std::string& xml) {
    // The spec is copied from the registered one, so only its handler changes. Adding it again
    // replaces the earlier answer, which the repeated Answer calls in OddAnswersReadByTheMethods
    // rely on.
    testservice::FunctionSpec spec = *svc->functions().find(function);
    // xml is captured by value, so the handler keeps its own copy after Answer returns.
    spec.handler = [xml](testservice::FunctionCall&, testservice::Reply& reply) {
      reply.http(200, xml, "text/xml");
    };
    svc->functions().add(spec);
  }

  std::string File(const std::string& name, int64_t parent = 0) {
    // Creates a file owned by alice with fixed content under parent (0 is the root) and returns
    // its id as decimal text, the form the client methods take.
    return std::to_string(svc->files().create_file(alice.id, parent, name, "content"));
  }

  testservice::UserRecord bob;
};

}  // namespace

// ---- Argument positions, one table per family ----------------------------------------------

TEST_F(TarvikMethods, ListingArguments) {
  // These out parameters are shared by the rows; only the requests are checked, not what the
  // answers fill in.
  std::vector<TItemInfo> items;
  std::int64_t count = 0, total = 0;
  // The rows show how paging reaches the wire. The whole-folder read sends an empty first index
  // and page size 1000. The one-page read sends first index 2000, "y" at position 11 and an extra
  // empty argument after the field list.
  CheckArguments({
      {"whole folder", "getFolderContents", [&](TTarvik& t) { t.GetFolderContents("0", items); },
       {"0", "", "1000", "", "n", "nothing", "", "n", "", "a", "n", "n", "", kListA}},
      {"one page", "getFolderContents",
       [&](TTarvik& t) { t.GetFolderContents("0", items, 2000, count, total); },
       {"0", "2000", "1000", "", "n", "", "", "n", "", "a", "n", "y", "", kListB, ""}},
      {"recycle bin", "getFolderContentsFromTrash",
       [&](TTarvik& t) { t.GetFolderContentsFromTrash("0", items); },
       {"0", "", "1000", "", "nothing", "n", kListC}},
      {"folder list", "getFolderContents", [&](TTarvik& t) { t.GetFolderList("0", items, false); },
       {"0", "", "", "1", "n", "nothing", "n", "n", "", "a", "n", "n", "", kListD}},
      {"folder list from bin", "getFolderContentsFromTrash",
       [&](TTarvik& t) { t.GetFolderList("0", items, true); },
       {"0", "", "", "1", "nothing", "n", kListC}},
  });
}

TEST_F(TarvikMethods, ItemArguments) {
  const std::string id = File("a.txt");
  TItemInfo item;
  TFileInfo file;
  bool flag = false;
  std::vector<TItemInfo> items;
  std::vector<std::string> names;
  std::string text;
  // lockWith builds a call that locks and then unlocks the same file. The lock rows therefore see
  // the lockFile request and the unlock row sees the unlockFile request from the same call.
  // AutoUnlock true sends 3600 as the second argument and false sends 0.
  auto lockWith = [&](bool autoUnlock) {
    // autoUnlock is captured by value because it is a parameter of lockWith; id and the rest are
    // captured by reference and stay alive through CheckArguments.
    return [&, autoUnlock](TTarvik& t) {
      LockSession()->AutoUnlock = autoUnlock;
      t.LockFile(id);
      t.UnlockFile(id);
    };
  };
  // In these rows the replace flag true goes out as "y", stSync as "s", stContact as "c", and the
  // organisation flag as "1" or "0".
  CheckArguments({
      {"rename file", "doRenameFile",
       [&](TTarvik& t) { t.RenameFile(id, "b.txt", "desc", "t1,t2", true, item); },
       {id, "b.txt", "desc", "t1,t2", "0", "n", "y"}},
      {"rename file, no replace", "doRenameFile",
       [&](TTarvik& t) { t.RenameFile(id, "c.txt", "", "", false, item); },
       {id, "c.txt", "", "", "0", "n", "n"}},
      {"delete file", "doDeleteFile", [&](TTarvik& t) { t.DeleteFile("77"); }, {"77"}},
      {"fax", "doFaxDocuments", [&](TTarvik& t) { t.FaxFiles(id, "+1 555", "Hdr"); },
       {id, "+1 555", "Hdr"}},
      {"public", "doPublicFile", [&](TTarvik& t) { t.PublicFile(id, true); }, {id, "1"}},
      {"private", "doPublicFile", [&](TTarvik& t) { t.PublicFile(id, false); }, {id, "0"}},
      {"lock, auto unlock", "lockFile", lockWith(true), {id, "3600"}},
      {"lock", "lockFile", lockWith(false), {id, "0"}},
      {"unlock", "unlockFile", lockWith(false), {id}},
      {"create folder", "doCreateNewFolder",
       [&](TTarvik& t) { t.CreateFolder("Sync", "0", stSync, false, item, flag); },
       {"Sync", "", "0", "s", "0", "y"}},
      {"create org folder", "doCreateNewFolder",
       [&](TTarvik& t) { t.CreateFolder("Org", "5", stContact, true, item, flag); },
       {"Org", "", "5", "c", "1", "y"}},
      {"rename folder", "doRenameFolder",
       [&](TTarvik& t) { t.RenameFolder("9", "New", "About", item); }, {"9", "New", "About"}},
      {"delete folder", "doDeleteFolder", [&](TTarvik& t) { t.DeleteFolder("9"); }, {"9"}},
      {"check password", "doCheckEncryptionPhrase",
       [&](TTarvik& t) { t.CheckFilePassword(id, "secret"); }, {id, kRedacted}},
      {"file info", "getFileInfo", [&](TTarvik& t) { t.GetFileInfo(id, false, file); }, {id}},
      {"full info", "getFileFullInfo", [&](TTarvik& t) { t.GetFileInfo(id, true, file); }, {id}},
      {"path exists", "checkPathExists",
       [&](TTarvik& t) { t.CheckPathExists("/x/y.txt", "0", file, flag); }, {"/x/y.txt", "0"}},
      {"versions", "getFileVersions", [&](TTarvik& t) { t.GetFileVersions(id, items); }, {id, "y"}},
      {"metadata names", "getFileMetadataNames",
       [&](TTarvik& t) { t.GetFileMetadataNames(id, "3", names); }, {id, "3"}},
      {"metadata", "getFileMetadata", [&](TTarvik& t) { t.GetFileMetadata(id, text); },
       {id, "n", "y"}},
  });
}

TEST_F(TarvikMethods, SharingArguments) {
  const std::string id = File("a.txt");
  std::vector<TFileInfo> groups;
  std::vector<TShareLink> links;
  std::vector<TContact> contacts;
  TItemInfo item;
  TFileInfo file;
  // The mail password sits in the seventh position and is recorded redacted, while the three
  // counts go out as plain numbers after it.
  CheckArguments({
      {"mail", "doSendEmail",
       [&](TTarvik& t) { t.SendEmail(id, "x@y.z", "Ann", "Hi", 3, 4, 5, "pw", true); },
       {id, "x@y.z", "Ann", "Hi", "3", "", kRedacted, "4", "5", "y"}},
      // One empty argument travels as an empty tail, as no argument does.
      {"groups", "getGroupsList", [&](TTarvik& t) { t.GetGroups("12", groups); }, {}},
      {"create group", "doCreateGroup", [&](TTarvik& t) { t.CreateGroup("Team", item); }, {"Team"}},
      {"share file", "doShareFileWithGroup",
       [&](TTarvik& t) { t.ShareFile("0", id, "note", bob.id, file); },
       {"0", id, "", "note", bob.id}},
      {"share folder", "doShareFolderWithGroup",
       [&](TTarvik& t) { t.ShareFolder("7", "8", "note", "0", "n"); },
       {"7", "8", "", "note", "0", "n"}},
      {"twitter", "doSendFileLinkToTwitter",
       [&](TTarvik& t) { t.SendFileLinkToTwitter(id, "look"); }, {id, "look"}},
      {"share links", "getFileURL",
       [&](TTarvik& t) {
         // GetShareLinks sends named key=value arguments instead of positions, so its expected row
         // lists them in that form, with the password redacted.
         t.GetShareLinks(id, 1, 2, 3, 4, "pw", "Ann", "a@b.c", "why", false, true, links);
       },
       {"fi_id=" + id, "days=1", "hours=2", "minutes=3", std::string("password=") + kRedacted,
        "shorturl=n", "downloadlimit=4", "options=withname|canupload", "infoname=Ann",
        "infoemail=a@b.c", "inforeason=why"}},
      {"contacts", "getContactsList", [&](TTarvik& t) { t.GetContactsList(contacts); }, {}},
  });
}

TEST_F(TarvikMethods, CommentAndAccountArguments) {
  const std::string id = File("a.txt");
  std::vector<TFileComment> comments;
  std::string text, other;
  bool oauth = false;
  // The token status row shows the token "tmp" recorded redacted, so the log treats it like a
  // password.
  CheckArguments({
      {"comments", "getFileComments", [&](TTarvik& t) { t.GetFileComments(id, comments); }, {id}},
      {"add comment", "addFileComment", [&](TTarvik& t) { t.AddFileComment(id, "hello"); },
       {id, "hello"}},
      {"update comment", "updateFileComment", [&](TTarvik& t) { t.UpdateFileComment("5", "x"); },
       {"5", "x"}},
      {"remove comment", "removeFileComment", [&](TTarvik& t) { t.DeleteFileComment("5"); },
       {"5"}},
      {"annotations", "getDocumentAnnotationsUrl",
       [&](TTarvik& t) { t.GetFileAnnotationsUrl(id, text); }, {id, "0", "y"}},
      {"user info", "getMyInfo", [&](TTarvik& t) { t.GetUserInfo(); }, {}},
      {"appliance", "getApplianceInfo", [&](TTarvik& t) { t.GetApplianceInfo(oauth); }, {}},
      {"temporary token", "getTempAuthToken",
       [&](TTarvik& t) { t.GetTempAuthToken("Velmo", text, other); }, {"Velmo"}},
      {"token status", "getAuthTokenStatus", [&](TTarvik& t) { t.GetAuthToken("tmp", text); },
       {kRedacted}},
  });
}

// ---- Paging ------------------------------------------------------------------------------

namespace {

// A folder of `items` entries that answers pages as the service does (first index, page
// size, "total"), without storing thousands of files.
void ScriptFolder(testservice::TestService& svc, const char* function, const int& items) {
  // items is captured by reference, so a test can change the folder's size between calls without
  // registering the handler again.
  svc.functions().add({function, true, {}, {},
                       [&items](testservice::FunctionCall& call, testservice::Reply& reply) {
                         // Argument 1 is the first index and argument 2 the page size. An empty
                         // first index means 0, and an empty page size means the rest of the
                         // folder.
                         const int first = call.arg(1).empty() ? 0 : std::stoi(call.arg(1));
                         const int page = call.arg(2).empty() ? items : std::stoi(call.arg(2));
                         auto root = reply.answer();
                         // total is sent with every page and is what a one-page read reports back.
                         testservice::add_text(root, "total", std::to_string(items));
                         auto list = root.append_child("filelist");
                         // For example, 2500 items from first index 2000 with page 1000 runs i
                         // from 2000 to 2499, giving 500 entries.
                         for (int i = first; i < std::min(first + page, items); ++i)
                           testservice::add_text(list.append_child("file"), "fi_id",
                                                 std::to_string(i));
                       }});
}

}  // namespace

TEST_F(TarvikMethods, AFolderIsReadAcrossItsPages) {
  // The handler reads size on each request, so the assignments below resize the folder in place.
  int size = 1000;
  ScriptFolder(*svc, "getFolderContents", size);
  TTarvik t;
  // Returns the first-index argument of each listing request since the last call, then clears the
  // log so the next read starts fresh.
  auto firstIndexes = [&] {
    Args firsts;
    for (const auto& e : svc->log().entries_for("getFolderContents")) firsts.push_back(e.arguments[1]);
    svc->log().clear();
    return firsts;
  };

  // Exactly 1000: a second request from 1000 finds nothing and ends the loop.
  std::vector<TItemInfo> items{TItemInfo{}};
  ASSERT_TRUE(t.GetFolderContents("5", items));
  EXPECT_EQ(items.size(), 1000u);  // cleared first
  EXPECT_EQ(firstIndexes(), (Args{"", "1000"}));

  // 2500 items take pages from "", 1000 and 2000. The last page holds 500, fewer than 1000, so no
  // fourth request is sent.
  size = 2500;
  ASSERT_TRUE(t.GetFolderContents("5", items));
  ASSERT_EQ(items.size(), 2500u);
  EXPECT_EQ(items[1000].Id, "1000");
  EXPECT_EQ(items.back().Id, "2499");
  EXPECT_EQ(firstIndexes(), (Args{"", "1000", "2000"}));

  // 999 items fit in a first page that is not full, so the read ends after a single request.
  size = 999;
  ASSERT_TRUE(t.GetFolderContents("5", items));
  EXPECT_EQ(items.size(), 999u);
  EXPECT_EQ(firstIndexes(), Args{""});

  // One page on request, appended, with the folder's total.
  size = 1001;
  std::int64_t count = 0, total = 0;
  // Asking from index 1000 over 1001 items returns one item: count is 1, total comes from the
  // answer, and 999 left over from the previous read plus 1 makes 1000.
  ASSERT_TRUE(t.GetFolderContents("5", items, 1000, count, total));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(total, 1001);
  EXPECT_EQ(items.size(), 1000u);
  // Called only to clear the log; the indexes are not checked here.
  firstIndexes();

  // A server that ignores the first index repeats its first page: the read ends there
  // instead of looping forever, without the repeated items.
  svc->functions().add({"getFolderContents", true, {}, {},
                        [](testservice::FunctionCall&, testservice::Reply& reply) {
                          auto list = reply.answer().append_child("filelist");
                          for (int i = 0; i < 1000; ++i)
                            testservice::add_text(list.append_child("file"), "fi_id",
                                                  std::to_string(i));
                        }});
  ASSERT_TRUE(t.GetFolderContents("5", items));
  EXPECT_EQ(items.size(), 1000u);
  EXPECT_EQ(firstIndexes(), (Args{"", "1000"}));
}

TEST_F(TarvikMethods, PagesOfTheBinAreAppendedAndAFailedPageEndsFalse) {
  // A bin of 1500 items: two pages, the second asked from 1000.
  const int size = 1500;
  ScriptFolder(*svc, "getFolderContentsFromTrash", size);
  TTarvik t;
  // The bin read keeps what the vector held: one empty item plus 1000 and 500 gives 1501, whereas
  // GetFolderContents clears first.
  std::vector<TItemInfo> items{TItemInfo{}};
  ASSERT_TRUE(t.GetFolderContentsFromTrash("0", items));
  ASSERT_EQ(items.size(), 1501u);  // appended to what was there
  EXPECT_EQ(items.back().Id, "1499");
  auto calls = svc->log().entries_for("getFolderContentsFromTrash");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].arguments[1], "1000");

  // A failing second page ends the read with false; the first page's items stay.
  svc->faults().add("getFolderContentsFromTrash",
                    {Fault::pass(), Fault::api_error("error", "Bin unavailable.")});
  items.clear();
  EXPECT_FALSE(t.GetFolderContentsFromTrash("0", items));
  EXPECT_EQ(items.size(), 1000u);
  // The error text from the fault becomes LastStatus.
  EXPECT_EQ(t.LastStatus(), "Bin unavailable.");
}

// ---- Answers into records ---------------------------------------------------------------------

TEST_F(TarvikMethods, FilesAndFoldersRoundTrip) {
  TTarvik t;
  ASSERT_TRUE(t.GetUserInfo());
  TItemInfo folder;
  // exists starts as true, so the false after the first create shows that the method sets it.
  bool exists = true;
  ASSERT_TRUE(t.CreateFolder("Mail", "0", stEmailBackup, false, folder, exists));
  EXPECT_FALSE(exists);
  EXPECT_EQ(folder.Name, "Mail");
  EXPECT_EQ(folder.Kind, fkFolder);
  // The same name again: success, reported as existing, with the folder.
  TItemInfo again;
  // The second create uses a different folder type but the same name and parent, and still finds
  // the existing folder.
  ASSERT_TRUE(t.CreateFolder("Mail", "0", stGeneral, false, again, exists));
  EXPECT_TRUE(exists);
  EXPECT_EQ(again.Id, folder.Id);

  // The file is made directly in the service inside the new folder; folder.Id is parsed to a
  // number for the service's own API.
  const std::string id = File("Report 10.txt", std::stoll(folder.Id));
  TItemInfo renamed;
  // A name with accented and CJK characters has to survive the trip through both the request and
  // the answer.
  ASSERT_TRUE(t.RenameFile(id, "Zpráva 日本.txt", "about", "a,b", false, renamed));
  EXPECT_EQ(renamed.Name, "Zpráva 日本.txt");
  TFileInfo info;
  ASSERT_TRUE(t.GetFileInfo(id, true, info));
  EXPECT_EQ(info.FullName, "/Mail/Zpráva 日本.txt");
  EXPECT_EQ(info.Description, "about");
  EXPECT_EQ(info.Tags, "a,b");
  bool found = false;
  // The path is given without a leading slash and resolved from folder "0".
  ASSERT_TRUE(t.CheckPathExists("Mail/Zpráva 日本.txt", "0", info, found));
  EXPECT_TRUE(found);
  EXPECT_EQ(info.Id, id);
  // A missing path still succeeds, with found false and the out record's Id cleared.
  ASSERT_TRUE(t.CheckPathExists("Mail/none", "0", info, found));
  EXPECT_FALSE(found);
  EXPECT_TRUE(info.Id.empty());

  std::vector<TItemInfo> list;
  ASSERT_TRUE(t.GetFolderList(folder.Id, list, false));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "Zpráva 日本.txt");
  ASSERT_TRUE(t.DeleteFile(id));
  // The list is reused, so its being empty after the delete also shows that GetFolderList replaces
  // the contents rather than appending.
  ASSERT_TRUE(t.GetFolderList(folder.Id, list, false));
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(t.RenameFolder(folder.Id, "Old mail", "", renamed));
  EXPECT_EQ(renamed.Name, "Old mail");
  ASSERT_TRUE(t.DeleteFolder(folder.Id));
}

TEST_F(TarvikMethods, SharingAndCommentsRoundTrip) {
  const std::string id = File("a.txt");
  TTarvik t;
  ASSERT_TRUE(t.GetUserInfo());
  TItemInfo group;
  ASSERT_TRUE(t.CreateGroup("Team", group));
  EXPECT_EQ(group.Kind, fkGroup);
  EXPECT_EQ(group.Name, "Team");
  // Membership is added straight in the service's records, without going through the client.
  svc->records().groups.add_member(std::stoll(group.Id), bob.id);
  std::vector<TFileInfo> groups;
  ASSERT_TRUE(t.GetGroups("", groups));
  // The answer is flattened into rows: the group first, then its users, each of which carries the
  // group's name.
  ASSERT_GE(groups.size(), 3u);  // the group, then its creator and bob
  EXPECT_EQ(groups[0].Kind, fkGroup);
  EXPECT_EQ(groups.back().Kind, fkUser);
  EXPECT_EQ(groups.back().UserGroupName, "Team");

  TFileInfo shared;
  // Shared with the group and no single user; the lock test instead shares with group "0" and
  // bob's id.
  ASSERT_TRUE(t.ShareFile(group.Id, id, "see", "", shared));
  EXPECT_EQ(shared.Id, id);
  EXPECT_EQ(shared.GroupId, group.Id);

  // The pre-existing entry stays, so GetShareLinks appends: 1 kept plus 1 new makes 2.
  std::vector<TShareLink> links{{"kept", "kept"}};
  ASSERT_TRUE(t.GetShareLinks(id, 1, 0, 0, 0, "", "", "", "", true, false, links));
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[1].FileName, "a.txt");
  EXPECT_NE(links[1].FileLink.find("/s/"), std::string::npos);

  ASSERT_TRUE(t.AddFileComment(id, "first"));
  std::vector<TFileComment> comments;
  ASSERT_TRUE(t.GetFileComments(id, comments));
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].Comment, "first");
  EXPECT_EQ(comments[0].UserId, alice.id);
  // CanEdit is true for the author's own comment.
  EXPECT_TRUE(comments[0].CanEdit);
  ASSERT_TRUE(t.UpdateFileComment(comments[0].Id, "second"));
  ASSERT_TRUE(t.DeleteFileComment(comments[0].Id));
  comments.clear();
  ASSERT_TRUE(t.GetFileComments(id, comments));  // true without comments
  EXPECT_TRUE(comments.empty());
  std::string url;
  ASSERT_TRUE(t.GetFileAnnotationsUrl(id, url));
  EXPECT_NE(url.find("/annotate/" + id), std::string::npos);
}

// Answers of odd shapes, read by the methods themselves.
TEST_F(TarvikMethods, OddAnswersReadByTheMethods) {
  TTarvik t;
  // A reply with status ok that each case completes with its own elements and the closing tag.
  const std::string ok = "<response><status>ok</status>";

  // "exists" set to y without a file element still gives found false, so found follows the file
  // element.
  Answer("checkPathExists", ok + "<exists>y</exists></response>");
  TFileInfo info;
  bool found = true;
  EXPECT_TRUE(t.CheckPathExists("a", "0", info, found));
  EXPECT_FALSE(found);
  // An id too large for 32 bits must come back unchanged as text.
  Answer("checkPathExists", ok + "<file><fi_id>8589934593</fi_id><fi_name>é</fi_name></file></response>");
  EXPECT_TRUE(t.CheckPathExists("a", "0", info, found));
  EXPECT_TRUE(found);
  EXPECT_EQ(info.Id, "8589934593");

  // Only a checkresult of exactly 0 passes; a missing element and 1 both return false.
  Answer("doCheckEncryptionPhrase", ok + "</response>");
  EXPECT_FALSE(t.CheckFilePassword("1", "x"));
  Answer("doCheckEncryptionPhrase", ok + "<checkresult>1</checkresult></response>");
  EXPECT_FALSE(t.CheckFilePassword("1", "x"));
  Answer("doCheckEncryptionPhrase", ok + "<checkresult>0</checkresult></response>");
  EXPECT_TRUE(t.CheckFilePassword("1", "x"));

  std::vector<std::string> names;
  // Even an empty list yields the fixed first entry "0=Tags".
  Answer("getFileMetadataNames", ok + "<metanames/></response>");
  ASSERT_TRUE(t.GetFileMetadataNames("1", "0", names));
  EXPECT_EQ(names, Args{"0=Tags"});
  names.clear();
  // Each entry becomes id=title, and extra elements are ignored. A missing id leaves the left side
  // empty, as in "=no id".
  Answer("getFileMetadataNames", ok + "<metanames><n><txn_id>7</txn_id><txn_title>Ünï</txn_title>"
                                      "<x>extra</x></n><n><txn_title>no id</txn_title></n></metanames></response>");
  ASSERT_TRUE(t.GetFileMetadataNames("1", "0", names));
  EXPECT_EQ(names, (Args{"0=Tags", "7=Ünï", "=no id"}));

  std::string metadata = "old";
  // The earlier "old" text is replaced. Each entry is written as id=value plus CRLF, and a missing
  // value leaves nothing after "=".
  Answer("getFileMetadata", ok + "<metadata><m><txn_metaid>7</txn_metaid><txn_value>a b</txn_value></m>"
                                 "<m><txn_metaid>9</txn_metaid></m></metadata></response>");
  ASSERT_TRUE(t.GetFileMetadata("1", metadata));
  EXPECT_EQ(metadata, "7=a b\r\n9=\r\n");

  std::vector<TShareLink> links;
  // The link at the root comes first, then each entry in order, and entries without fi_name get an
  // empty FileName.
  Answer("getFileURL", ok + "<urls><u><fi_name>b</fi_name><fi_url>B</fi_url></u>"
                            "<u><fi_url>C</fi_url></u></urls><fi_url>A</fi_url></response>");
  ASSERT_TRUE(t.GetShareLinks("1", 0, 0, 0, 0, "", "", "", "", false, false, links));
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].FileLink, "A");  // the root's link first, without a name
  EXPECT_EQ(links[0].FileName, "");
  EXPECT_EQ(links[2].FileLink, "C");

  TItemInfo folder;
  bool exists = false;
  // Status ERROR_Already_Exists without a file element makes the call return false while exists is
  // still set.
  Answer("doCreateNewFolder", "<response><status>ERROR_Already_Exists</status></response>");
  EXPECT_FALSE(t.CreateFolder("x", "0", stGeneral, false, folder, exists));  // no "file"
  EXPECT_TRUE(exists);

  std::vector<TItemInfo> versions{TItemInfo{}};
  // The list is emptied even though the answer holds no versions.
  Answer("getFileVersions", ok + "</response>");
  ASSERT_TRUE(t.GetFileVersions("1", versions));
  EXPECT_TRUE(versions.empty());

  bool oauth = true;
  Answer("getApplianceInfo", ok + "</response>");
  ASSERT_TRUE(t.GetApplianceInfo(oauth));
  EXPECT_TRUE(oauth);  // untouched without the element
  Answer("getApplianceInfo", ok + "<oauthloginsupport>Y</oauthloginsupport></response>");
  ASSERT_TRUE(t.GetApplianceInfo(oauth));
  EXPECT_FALSE(oauth);  // only exactly "y"

  // The token is taken from the answer and authUrl is emptied when the answer lacks it.
  std::string token = "old", authUrl = "old";
  Answer("getTempAuthToken", ok + "<token>T</token></response>");
  ASSERT_TRUE(t.GetTempAuthToken("app", token, authUrl));
  EXPECT_EQ(token, "T");
  EXPECT_EQ(authUrl, "");

  std::vector<TFileInfo> groups{TFileInfo{}};
  // A successful call with no group returns false and leaves the list empty.
  Answer("getGroupsList", ok + "<grouplist/></response>");
  EXPECT_FALSE(t.GetGroups("", groups));  // a successful call, but no group
  EXPECT_TRUE(groups.empty());
}

TEST_F(TarvikMethods, UserInfoIsFilledAfterSignIn) {
  // The user record is changed in the service before the client reads it.
  svc->users().update([&] {
    auto u = alice;
    u.name = "Alice Á";
    u.is_org = "2";
    // " 12 " is read as 12 despite the spaces. "email,reason" sets bits 1 and 2 (0b110) and leaves
    // bit 0 clear. is_org "2" makes the user both admin and member.
    u.options = {{"workwithtrash", "y"}, {"shareddownloadlimit", " 12 "},
                 {"sharedinfofields", "email,reason"}, {"extra_lockfile", "0"}};
    return u;
  }());
  TTarvik t;
  ASSERT_TRUE(t.GetUserInfo(true));
  // The results land in the session snapshot, not in the TTarvik object.
  TUserInfo u = SessionSnapshot().UserInfo;
  EXPECT_EQ(u.Id, alice.id);
  EXPECT_EQ(u.Name, "Alice Á");
  EXPECT_EQ(u.UserName, "alice");
  EXPECT_TRUE(u.IsOrgAdmin);
  EXPECT_TRUE(u.IsOrgMember);
  EXPECT_FALSE(u.CanLockFiles);  // "extra_lockfile" 0 takes it away
  EXPECT_TRUE(u.RecycleBin);
  EXPECT_EQ(u.LinkSharingDownloadLimit, 12);
  EXPECT_EQ(u.LinkSharingInfoFields.to_ulong(), 0b110u);

  // A failed call leaves the fields that each answer sets afresh at their reset values.
  svc->faults().add("getMyInfo", {Fault::api_error("error", "Down.")});
  EXPECT_FALSE(t.GetUserInfo());
  u = SessionSnapshot().UserInfo;
  // Id "0" and Name "Unknown" are the reset values.
  EXPECT_EQ(u.Id, "0");
  EXPECT_EQ(u.Name, "Unknown");
  EXPECT_FALSE(u.RecycleBin);
  EXPECT_EQ(u.UserName, "alice");  // kept
}

// ---- Errors, locks, secrets -------------------------------------------------------------------

TEST_F(TarvikMethods, AnApiErrorReachesLastStatusAndOnStatus) {
  TTarvik t;
  // StatusLog records each status text with its result type.
  StatusLog log;
  log.Attach(t);
  TItemInfo renamed;
  // Id is set beforehand so that the check below shows the failure emptied it.
  renamed.Id = "x";
  // An id the service does not hold, so the call ends in an API error.
  EXPECT_FALSE(t.RenameFile("424242424242", "n.txt", "", "", false, renamed));
  EXPECT_EQ(t.LastStatus(), "File not found.");
  EXPECT_EQ(t.LastResult(), rtAPIError);
  EXPECT_TRUE(renamed.Id.empty());  // an out record is empty after a failure
  bool seen = false;
  for (const auto& [text, result] : log.texts)
    if (text == "File not found." && result == rtAPIError) seen = true;
  EXPECT_TRUE(seen);

  std::vector<TFileComment> comments{TFileComment{}};
  // This is the opposite rule: on failure an out list keeps its entries, whereas an out record is
  // cleared.
  EXPECT_FALSE(t.GetFileComments("424242424242", comments));
  EXPECT_EQ(comments.size(), 1u);  // an out list stays as it was
}

TEST_F(TarvikMethods, ALockByOneUserIsSeenByAnother) {
  const std::string id = File("shared.txt");
  {
    TTarvik t;
    ASSERT_TRUE(t.GetUserInfo());
    TFileInfo shared;
    ASSERT_TRUE(t.ShareFile("0", id, "", bob.id, shared));
    // With AutoUnlock the lock request carries 3600, and the lock is still held after this client
    // is gone.
    LockSession()->AutoUnlock = true;
    ASSERT_TRUE(t.LockFile(id));
    TFileInfo mine;
    ASSERT_TRUE(t.GetFileInfo(id, false, mine));
    EXPECT_TRUE(mine.IsLocked);
    EXPECT_FALSE(mine.IsReadOnly);  // held by the signed-in user
  }
  // PointAt switches the client settings to bob's credentials on the same service.
  PointAt(svc->address(), "bob", "pw-bob");
  TTarvik t;
  ASSERT_TRUE(t.GetUserInfo());
  TFileInfo theirs;
  ASSERT_TRUE(t.GetFileInfo(id, true, theirs));
  EXPECT_TRUE(theirs.IsLocked);
  EXPECT_TRUE(theirs.IsReadOnly);
  EXPECT_EQ(theirs.LockedUserId, alice.id);
  EXPECT_FALSE(theirs.LockedDate.empty());
  // bob can neither lock nor unlock a file that alice holds.
  EXPECT_FALSE(t.LockFile(id));
  EXPECT_FALSE(t.UnlockFile(id));
}

TEST_F(TarvikMethods, SharePasswordsAndFilePasswordsStayOutOfEveryLog) {
  const std::string id = File("a.txt");
  TTarvik t;
  StatusLog log;
  log.Attach(t);
  std::vector<TShareLink> links;
  t.SendEmail(id, "x@y.z", "Ann", "Hi", 1, 0, 0, "mail-secret", false);
  t.GetShareLinks(id, 1, 0, 0, 0, "link-secret", "", "", "", false, false, links);
  t.CheckFilePassword(id, "file-secret");
  std::string everything;
  // Gathers the formatted entry, its path, each argument and every status text into one string, so
  // a secret appearing anywhere fails the search.
  for (const auto& e : svc->log().entries()) {
    everything += e.format() + "\n" + e.path + "\n";
    for (const auto& a : e.arguments) everything += a + "\n";
  }
  for (const auto& text : log.Texts()) everything += text + "\n";
  for (const char* secret : {"mail-secret", "link-secret", "file-secret"})
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  // They did reach the service.
  EXPECT_EQ(svc->log().entries_for("doSendEmail").back().secrets.at("arg6"), "mail-secret");
  EXPECT_EQ(svc->log().entries_for("getFileURL").back().secrets.at("password"), "link-secret");
  EXPECT_EQ(svc->log().entries_for("doCheckEncryptionPhrase").back().secrets.at("arg1"),
            "file-secret");
}
