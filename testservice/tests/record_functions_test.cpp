// Share links and sending, comments, versions, classification, contacts, path look-up,
// file passwords and favourites, over HTTP.
#include "world.h"

#include "http_fetch.h"

using namespace testservice;
using namespace testservice::testing;

namespace {

// Builds a getFileURL call for a one-day link with no short URL, taking the password, the download
// limit ("0" by default) and the options from the caller, plus fixed requester details. ids may be
// a comma list; the answer then holds urls and no fi_url.
std::vector<std::pair<std::string, std::string>> link_fields(const std::string& ids,
                                                             const std::string& password,
                                                             const std::string& limit = "0",
                                                             const std::string& options = "withname") {
  return {{"fi_id", ids},       {"days", "1"},        {"hours", "0"},
          {"minutes", "0"},     {"password", password}, {"shorturl", "n"},
          {"downloadlimit", limit}, {"options", options}, {"infoname", "Ann"},
          {"infoemail", "ann@example.com"}, {"inforeason", "review"}};
}

// Without a password, a plain GET. With one, the password goes form-encoded in a POST body.
Fetched open_link(const std::string& url, const std::string& password) {
  if (password.empty()) return fetch(url);
  FetchOptions o;
  o.method = "POST";
  o.body = "password=" + form_value(password);
  o.headers = {"Content-Type: application/x-www-form-urlencoded"};
  return fetch(url, o);
}

// No request the log shows carries the secret.
void expect_not_logged(TestService& service, const std::string& secret) {
  // Both the formatted line and each raw argument of every entry are searched for the secret.
  for (const auto& e : service.log().entries()) {
    EXPECT_EQ(e.format().find(secret), std::string::npos) << e.format();
    for (const auto& a : e.arguments) EXPECT_EQ(a.find(secret), std::string::npos) << a;
  }
}

}  // namespace

TEST(ShareLinks, PasswordLimitAndSeveralFiles) {
  World w;
  // The secret holds a space, "&" and "=", all of which form encoding must escape.
  const std::string secret = "pa55 word&=";
  Answer one = w.as->rpc("getFileURL", link_fields(S(w.readme), secret, "1"));
  ASSERT_EQ(one.status(), "ok") << one.body;
  EXPECT_EQ(one.text("fi_name"), "readme.txt");
  const std::string url = one.text("fi_url");
  ASSERT_EQ(url.rfind(w.service->address() + "/share/", 0), 0u) << url;
  // A single id gives fi_url and no urls list.
  EXPECT_FALSE(one.has("urls"));
  auto links = w.service->records().links.of_file(w.readme);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].info_reason, "review");
  // The stored hash must not contain the password as plain text.
  EXPECT_EQ(links[0].password_hash.find(secret), std::string::npos);

  // No password or a wrong one gets 401. The right one serves the file once, and the limit of 1
  // then ends the link.
  EXPECT_EQ(open_link(url, "").status, 401);
  EXPECT_EQ(open_link(url, "wrong").status, 401);
  Fetched got = open_link(url, secret);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello");
  EXPECT_EQ(open_link(url, secret).status, 403);  // the limit was one download
  expect_not_logged(*w.service, secret);
  // The log keeps the password apart from the arguments, in the entry's secrets map.
  EXPECT_EQ(w.service->log().entries_for("getFileURL").at(0).secrets.at("password"), secret);

  // With two ids the answer lists one url per file, in id order, and has no single fi_url.
  Answer two = w.as->rpc("getFileURL", link_fields(S(w.a_txt) + "," + S(w.b_txt), ""));
  auto urls = two.children("urls");
  ASSERT_EQ(urls.size(), 2u) << two.body;
  EXPECT_EQ(std::string(urls[1].child_value("fi_name")), "b.txt");
  EXPECT_EQ(open_link(urls[1].child_value("fi_url"), "").body, "beta");
  EXPECT_FALSE(two.has("fi_url"));

  // Each case must be refused: another user's file, a non-numeric id, a negative limit, the upload
  // option on a file, and an unknown option.
  struct Refused {
    std::vector<std::pair<std::string, std::string>> fields;
  } refused[] = {
      {link_fields(S(w.bobs), "")},                  // not alice's
      {link_fields("x", "")},                        // no id
      {link_fields(S(w.readme), "", "-1")},          // bad limit
      {link_fields(S(w.readme), "", "0", "withname|canupload")},  // drop folder of a file
      {link_fields(S(w.readme), "", "0", "everything")},
  };
  for (const auto& r : refused) EXPECT_EQ(w.as->rpc("getFileURL", r.fields).status(), "error");
  // A folder link may carry canupload, which a file link may not.
  EXPECT_EQ(w.as->rpc("getFileURL", link_fields(S(w.docs), "", "0", "withname|canupload")).status(), "ok");

  // An account that demands passwords on links gets no link without one.
  w.alice.options.emplace_back("pwdrequireforshare", "y");
  // The option takes effect only after update stores the changed account.
  w.service->users().update(w.alice);
  EXPECT_EQ(w.as->rpc("getFileURL", link_fields(S(w.readme), "")).status(), "error");
  EXPECT_EQ(w.as->rpc("getFileURL", link_fields(S(w.readme), "x")).status(), "ok");
}

TEST(Sending, MailPostAndFaxCarryTheLinkAndKeepThePasswordOut) {
  World w;
  const std::string secret = "mail-secret";
  // The ten-argument email with a password succeeds. A bad address fails, a nine-argument call is
  // refused on the wire, and bob's fax fails.
  run_steps({
      {w.as.get(), "doSendEmail",
       {S(w.readme), "ann@example.com, bo@example.org", "Alice", "Have a look", "2", "", secret, "3",
        "4", "y"},
       "ok"},
      {w.as.get(), "doSendEmail", {S(w.readme), "not an address", "A", "t", "1", "", "", "0", "0", "n"}, "error"},
      {w.as.get(), "doSendEmail", {S(w.readme), "a@b.c", "A", "t", "1", "", "", "0", "0"}, kRefusedOnTheWire},
      {w.as.get(), "doSendFileLinkToTwitter", {S(w.readme), "New report"}, "ok"},
      {w.as.get(), "doFaxDocuments", {S(w.readme), "+1 555 0100", "Header"}, "ok"},
      {w.as.get(), "doFaxDocuments", {S(w.readme), "nobody", "Header"}, "error"},
      {w.bs.get(), "doFaxDocuments", {S(w.bobs), "+1 555 0100", "Header"}, "error"},  // no fax
  });
  // Only the three sends that succeeded are recorded, in call order: email, twitter, fax.
  auto sent = w.service->records().links.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].kind, "email");
  EXPECT_EQ(sent[0].recipients, "ann@example.com, bo@example.org");
  // The emailed link uses /s/, not /share/, and needs the password from the seventh argument.
  ASSERT_EQ(sent[0].link.rfind(w.service->address() + "/s/", 0), 0u) << sent[0].link;
  EXPECT_EQ(open_link(sent[0].link, "").status, 401);
  EXPECT_EQ(open_link(sent[0].link, secret).body, "hello");
  EXPECT_EQ(sent[1].kind, "twitter");
  EXPECT_EQ(sent[1].text, "New report");
  EXPECT_EQ(sent[2].kind, "fax");
  // That seventh argument is logged as kRedacted.
  EXPECT_EQ(w.service->log().entries_for("doSendEmail").at(0).arguments.at(6), kRedacted);
  expect_not_logged(*w.service, secret);
}

TEST(Comments, AuthorsEditTheirOwnOwnersRemoveAny) {
  World w;
  int64_t group = w.service->records().groups.create_group(w.alice.id, "Team");
  w.service->records().groups.add_member(group, w.bob.id);
  // The readme is shared with the group directly in the store, so bob may comment on it.
  w.service->records().groups.add_share({0, group, "", w.readme, w.alice.id, "", true, false, ""});
  const ApiSession *A = w.as.get(), *B = w.bs.get();
  std::string first = A->call("addFileComment", {S(w.readme), "Looks good"}).text("fc_id");
  std::string second = B->call("addFileComment", {S(w.readme), "Typo on page 2 — ü"}).text("fc_id");
  ASSERT_GT(std::stoll(first), 4294967296LL);  // ids beyond 32 bits
  ASSERT_FALSE(second.empty());

  Answer list = B->call("getFileComments", {S(w.readme)});
  auto comments = list.children("comments");
  ASSERT_EQ(comments.size(), 2u) << list.body;
  // Comments come in creation order. canedit depends on who lists: for bob it is "n" on alice's
  // comment and "y" on his own.
  EXPECT_EQ(std::string(comments[0].child_value("us_login")), "alice");
  EXPECT_EQ(std::string(comments[0].child_value("canedit")), "n");
  EXPECT_EQ(std::string(comments[1].child_value("comment")), "Typo on page 2 — ü");
  EXPECT_EQ(std::string(comments[1].child_value("canedit")), "y");
  EXPECT_EQ(std::string(comments[1].child_value("fi_id")), S(w.readme));
  EXPECT_FALSE(std::string(comments[1].child_value("commentedat")).empty());

  // Blank text fails, as does commenting on a file that is not shared. Only a comment's author may
  // edit it. Removal is allowed for the author and for the file's owner. Annotation URLs are given
  // for files but not for folders.
  run_steps({
      {A, "addFileComment", {S(w.readme), "  "}, "error"},
      {B, "addFileComment", {S(w.a_txt), "not shared"}, "error"},
      {B, "updateFileComment", {first, "changed by bob"}, "error"},
      {A, "updateFileComment", {first, "Looks very good"}, "ok"},
      {B, "removeFileComment", {first}, "error"},
      {A, "removeFileComment", {second}, "ok"},  // the file's owner
      {A, "getFileComments", {S(w.readme)}, "ok", "comments/comment/comment", "Looks very good"},
      {A, "getFileComments", {S(w.a_txt)}, "ok"},
      {A, "getDocumentAnnotationsUrl", {S(w.readme), "0", "y"}, "ok", "url",
       w.service->address() + "/annotate/" + S(w.readme)},
      {A, "getDocumentAnnotationsUrl", {S(w.docs), "0", "y"}, "error"},
  });
  EXPECT_EQ(A->call("getFileComments", {S(w.readme)}).children("comments").size(), 1u);
}

// A version gets an id of its own. GetFile and doDeleteFile accept it like a file id, with the
// same owner check, and deleting it leaves the current file untouched.
TEST(Records, AnEarlierVersionDownloadsAndIsDeletedByItsOwnId) {
  World w;
  auto& r = w.service->records();
  int64_t old = r.versions.add_with_content(w.readme, "readme.txt", "old bytes", "2024-01-01 00:00:00",
                                            "2024-01-02 00:00:00");
  Answer got = w.as->call("GetFile", {S(old), ""});
  EXPECT_EQ(got.http_status, 200);
  EXPECT_EQ(got.body, "old bytes");
  EXPECT_EQ(w.bs->call("GetFile", {S(old), ""}).http_status, 404) << "bob does not see alice's file";
  EXPECT_EQ(w.bs->call("doDeleteFile", {S(old)}).status(), "error");
  EXPECT_EQ(w.as->call("doDeleteFile", {S(old)}).status(), "ok");
  EXPECT_TRUE(w.as->call("getFileVersions", {S(w.readme), "y"}).children("versions").empty());
  EXPECT_EQ(w.as->call("GetFile", {S(old), ""}).http_status, 404);
  EXPECT_EQ(w.as->call("doDeleteFile", {S(old)}).status(), "error") << "gone";
  EXPECT_EQ(w.as->call("GetFile", {S(w.readme), ""}).body, "hello") << "the file itself stays";
}

TEST(Records, VersionsClassificationAndContacts) {
  World w;
  auto& r = w.service->records();
  r.versions.add(w.readme, "readme.txt", 3, "2024-01-01 00:00:00", "2024-01-02 00:00:00");
  int64_t newest = r.versions.add(w.readme, "readme.txt", 4, "2024-01-01 00:00:00", "2024-02-02 00:00:00");
  r.metadata.add_name("5", "11", "Confidential");
  r.metadata.add_name("5", "12", "Project");
  r.metadata.set_value(w.readme, "12", "Apollo");
  r.metadata.set_value(w.readme, "11", "yes");
  // Setting 11 to an empty value clears it, so only the Apollo value comes back below.
  r.metadata.set_value(w.readme, "11", "");
  // The Family entry is a category, and the Ann entry is filed under it by its id.
  int64_t family = r.contacts.add(w.alice.id, {0, 0, "Family", "", true});
  r.contacts.add(w.alice.id, {0, family, "Ann Émile", "ann@example.com", false});

  // Newest first: v[0] is the version added last and v[1] the earlier one of size 3.
  Answer versions = w.as->call("getFileVersions", {S(w.readme), "y"});
  auto v = versions.children("versions");
  ASSERT_EQ(v.size(), 2u) << versions.body;
  EXPECT_EQ(std::string(v[0].child_value("fi_id")), S(newest));
  EXPECT_GT(newest, 4294967296LL);
  EXPECT_EQ(std::string(v[0].child_value("fi_versionof")), S(w.readme));
  EXPECT_EQ(std::string(v[1].child_value("fi_size")), "3");
  EXPECT_TRUE(w.as->call("getFileVersions", {S(w.a_txt), "y"}).children("versions").empty());

  // Organisation "0" has no names, "5" has both, and an organisation that is not a number is an
  // error.
  EXPECT_TRUE(w.as->call("getFileMetadataNames", {S(w.readme), "0"}).children("metanames").empty());
  auto names = w.as->call("getFileMetadataNames", {S(w.readme), "5"}).children("metanames");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(std::string(names[1].child_value("txn_title")), "Project");
  EXPECT_EQ(w.as->call("getFileMetadataNames", {S(w.readme), "x"}).status(), "error");
  EXPECT_EQ(w.as->call("getFileMetadataNames", {"0", "5"}).children("metanames").size(), 2u)
      << "before a file is chosen: the organisation's names";
  EXPECT_EQ(w.as->call("getFileMetadataNames", {"999999", "5"}).status(), "error");
  auto meta = w.as->call("getFileMetadata", {S(w.readme), "n", "y"}).children("metadata");
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(std::string(meta[0].child_value("txn_metaid")), "12");
  EXPECT_EQ(std::string(meta[0].child_value("txn_value")), "Apollo");
  EXPECT_EQ(w.bs->call("getFileMetadata", {S(w.readme), "n", "y"}).status(), "error");

  auto contacts = w.as->call("getContactsList", {""}).children("contacts");
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(std::string(contacts[0].child_value("iscategory")), "1");
  EXPECT_EQ(std::string(contacts[1].child_value("fi_pid")), S(family));
  EXPECT_EQ(std::string(contacts[1].child_value("name")), "Ann Émile");
  EXPECT_TRUE(w.bs->call("getContactsList", {""}).children("contacts").empty());
}

TEST(Lookup, PathsPasswordsAndFavourites) {
  World w;
  const ApiSession *A = w.as.get(), *B = w.bs.get();
  const std::string secret = "file key";
  w.service->files().set_file_password(w.b_txt, secret);
  // Paths also take backslashes and can start from a given folder. "..", a missing name and a file
  // used as a folder all answer exists "n". An empty path, a file as the start and another user's
  // folder are errors. checkresult is "0" when the phrase matches and "1" otherwise, including for
  // a file without one. Favourite accepts "1", "y" and "n".
  run_steps({
      {A, "checkPathExists", {"Documents/a.txt", "0"}, "ok", "file/fi_id", S(w.a_txt)},
      {A, "checkPathExists", {"\\Documents\\b.txt", "0"}, "ok", "exists", "y"},
      {A, "checkPathExists", {"a.txt", S(w.docs)}, "ok", "exists", "y"},
      {A, "checkPathExists", {"Documents/../readme.txt", "0"}, "ok", "exists", "n"},
      {A, "checkPathExists", {"Documents/missing.txt", "0"}, "ok", "exists", "n"},
      {A, "checkPathExists", {"readme.txt/a.txt", "0"}, "ok", "exists", "n"},
      {B, "checkPathExists", {"Documents", "0"}, "ok", "exists", "n"},
      {A, "checkPathExists", {"", "0"}, "error"},
      {A, "checkPathExists", {"a.txt", S(w.readme)}, "error"},
      {B, "checkPathExists", {"a.txt", S(w.docs)}, "error"},
      {A, "doCheckEncryptionPhrase", {S(w.b_txt), secret}, "ok", "checkresult", "0"},
      {A, "doCheckEncryptionPhrase", {S(w.b_txt), "guess"}, "ok", "checkresult", "1"},
      {A, "doCheckEncryptionPhrase", {S(w.a_txt), ""}, "ok", "checkresult", "1"},  // no key
      {A, "doFavouriteFile", {S(w.readme), "1"}, "ok"},
      {A, "doFavouriteFile", {S(w.a_txt), "y"}, "ok"},
      {A, "doFavouriteFile", {S(w.a_txt), "n"}, "ok"},
      {A, "doFavouriteFile", {S(w.a_txt), "maybe"}, "error"},
      {A, "getFileInfo", {S(w.readme)}, "ok", "file/fi_favorite", "1"},
      {A, "getMyFavouriteFiles", {"filelist|fi_id|fi_name"}, "ok", "total", "1"},
      {A, "getMyFavouriteFiles", {"filelist|fi_id|fi_name"}, "ok", "filelist/file/fi_name", "readme.txt"},
      {B, "getMyFavouriteFiles", {""}, "ok", "total", "0"},
  });
  expect_not_logged(*w.service, secret);
}
