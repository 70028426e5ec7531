// The WebDAV face over HTTP: authentication, PROPFIND depths, ranged reads, writes,
// folders, moves and deletes, and paths that leave the account's root.
#include "testservice/mime_base64.h"
#include "testservice/test_service.h"
#include "testservice/tests/http_fetch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

using namespace testservice;
using namespace testservice::testing;

namespace {

// Each test gets a service in a fresh data directory with users alice and bob. Alice owns the
// folder Docs, which holds the ten-byte file "a b.txt"; bob owns nothing.
class WebDavFaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceOptions options;
    // The test root must be set in the environment. The shared counter gives each test its own
    // directory (dav-1, dav-2 and so on), so tests in one run never share data.
    options.data_dir = std::filesystem::path(std::getenv("VELMO_TEST_ROOT")) / ("dav-" + std::to_string(++counter));
    service = std::make_unique<TestService>(options);
    ASSERT_TRUE(service->start());
    // Only alice's id is kept, because items are created under it; bob is only ever reached
    // through his credentials.
    alice = service->users().add_user("alice", "secret").id;
    service->users().add_user("bob", "hunter2");
    root = service->webdav_address();
    // Folder 0 is alice's root here, so Docs sits directly under the WebDAV root.
    folder = service->files().create_folder(alice, 0, "Docs");
    service->files().create_file(alice, folder, "a b.txt", "0123456789");
  }
  // headers is taken by value, so the Authorization line goes onto a copy. An empty user sends no
  // Authorization header at all, which is one of the refused cases.
  Fetched dav(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
              const std::string& body = {}, const std::string& user = "alice:secret") {
    FetchOptions o;
    o.method = method;
    o.body = body;
    if (!user.empty()) headers.push_back("Authorization: Basic " + base64_encode(user));
    o.headers = std::move(headers);
    // path is appended to root as given, so callers percent-encode names themselves, as in
    // a%20b.txt.
    return fetch(root + path, o);
  }

  static inline int counter = 0;
  std::unique_ptr<TestService> service;
  std::string alice;
  std::string root;
  int64_t folder = 0;
};

}  // namespace

TEST_F(WebDavFaceTest, AddressIsNamedByTheApplianceAnswer) {
  // rfind from position 0 checks that root starts with the loopback prefix.
  EXPECT_EQ(root.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_NE(root.find("/webdav/"), std::string::npos);
  const Fetched info = fetch(service->address() + "/api/*/getApplianceInfo/");
  EXPECT_NE(info.body.find("<velmodavendpoint>" + root + "</velmodavendpoint>"), std::string::npos);
}

TEST_F(WebDavFaceTest, EveryRequestNeedsAUserOfTheService) {
  // The four users cover no credentials, a wrong password, an unknown name, and a name with no
  // colon or password.
  for (const std::string user : {"", "alice:wrong", "nobody:secret", "alice"}) {
    const Fetched r = dav("PROPFIND", "", {"Depth: 0"}, {}, user);
    EXPECT_EQ(r.status, 401) << user;
    EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"VelmoDAV\"");
  }
  const Fetched options = dav("OPTIONS", "");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.header("DAV"), "1");
  // Another user sees only their own (empty) root.
  const Fetched bob = dav("PROPFIND", "", {"Depth: 1"}, {}, "bob:hunter2");
  EXPECT_EQ(bob.status, 207);
  EXPECT_EQ(bob.body.find("Docs"), std::string::npos);
  // The path is resolved against bob's own root, where it does not exist, so the answer is 404 and
  // not 403.
  EXPECT_EQ(dav("GET", "Docs/a%20b.txt", {}, {}, "bob:hunter2").status, 404);
}

TEST_F(WebDavFaceTest, PropfindDepths) {
  const Fetched zero = dav("PROPFIND", "Docs/", {"Depth: 0"});
  EXPECT_EQ(zero.status, 207);
  // At depth 0 only the folder itself is listed, and its href ends in a slash.
  EXPECT_NE(zero.body.find("<D:href>/webdav/Docs/</D:href>"), std::string::npos);
  EXPECT_EQ(zero.body.find("a%20b.txt"), std::string::npos);
  // Without the trailing slash the path still names the same folder.
  const Fetched one = dav("PROPFIND", "Docs", {"Depth: 1"});
  EXPECT_EQ(one.status, 207);
  EXPECT_NE(one.body.find("<D:href>/webdav/Docs/a%20b.txt</D:href>"), std::string::npos);
  // Ten is the length of "0123456789".
  EXPECT_NE(one.body.find("<D:getcontentlength>10</D:getcontentlength>"), std::string::npos);
  // A whole-tree listing is refused with 403 instead of being walked.
  EXPECT_EQ(dav("PROPFIND", "", {"Depth: infinity"}).status, 403);
  EXPECT_EQ(dav("PROPFIND", "Nope/", {"Depth: 0"}).status, 404);
}

TEST_F(WebDavFaceTest, RangedReads) {
  struct Case {
    const char* range;
    long status;
    const char* body;
  } cases[] = {
      {"", 200, "0123456789"},      {"bytes=2-4", 206, "234"}, {"bytes=7-", 206, "789"},
      {"bytes=-3", 206, "789"},     {"bytes=8-100", 206, "89"}, {"bytes=10-", 416, ""},
  };
  // Each range applies to the ten bytes 0123456789. 2-4 gives indices 2 to 4, "234"; -3 gives the
  // last three, "789"; 8-100 is cut at the last byte, index 9, giving "89"; 10- starts at the
  // size, so nothing can be served and 416 is expected.
  for (const Case& c : cases) {
    std::vector<std::string> headers;
    // An empty range string means the request has no Range header and gets the whole file with
    // 200.
    if (*c.range) headers.push_back(std::string("Range: ") + c.range);
    const Fetched r = dav("GET", "Docs/a%20b.txt", headers);
    EXPECT_EQ(r.status, c.status) << c.range;
    // The body of a 416 answer is not checked.
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body) << c.range;
    }
  }
  // Content-Range gives the first and last byte and then the total size, 10.
  EXPECT_EQ(dav("GET", "Docs/a%20b.txt", {"Range: bytes=2-4"}).header("Content-Range"), "bytes 2-4/10");
}

// A client that ends the connection after one exchange (curl -H 'Connection: close',
// Python's urllib) gets the whole answer, the body included, and the end of the connection.
TEST_F(WebDavFaceTest, AnAnswerThatEndsTheConnectionCarriesItsBody) {
  const Fetched get = dav("GET", "Docs/a%20b.txt", {"Connection: close"});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "0123456789");
  // The service repeats Connection: close in its answer.
  EXPECT_EQ(get.header("Connection"), "close");
  const Fetched ranged = dav("GET", "Docs/a%20b.txt", {"Connection: close", "Range: bytes=2-4"});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "234");
  // The same holds for a multi-status listing body.
  const Fetched listing = dav("PROPFIND", "Docs", {"Connection: close", "Depth: 1"});
  EXPECT_EQ(listing.status, 207);
  EXPECT_NE(listing.body.find("a%20b.txt"), std::string::npos);
}

TEST_F(WebDavFaceTest, WritesFoldersMovesAndDeletes) {
  // Creating a file answers 201; replacing an existing one answers 204.
  EXPECT_EQ(dav("PUT", "Docs/new.txt", {}, "fresh").status, 201);
  EXPECT_EQ(dav("PUT", "Docs/new.txt", {}, "replaced").status, 204);
  EXPECT_EQ(dav("GET", "Docs/new.txt").body, "replaced");
  // A missing parent folder gives 409, and a PUT onto a folder gives 405.
  EXPECT_EQ(dav("PUT", "Missing/new.txt", {}, "x").status, 409);
  EXPECT_EQ(dav("PUT", "Docs", {}, "x").status, 405);

  EXPECT_EQ(dav("MKCOL", "Docs/Sub").status, 201);
  // A second MKCOL of the same name gives 405; a missing parent gives 409.
  EXPECT_EQ(dav("MKCOL", "Docs/Sub").status, 405);
  EXPECT_EQ(dav("MKCOL", "No/Sub").status, 409);

  // Destination can be a full URL under root, as here, or a bare path, as in the checks below.
  EXPECT_EQ(dav("MOVE", "Docs/new.txt", {"Destination: " + root + "Docs/Sub/moved.txt"}).status, 201);
  EXPECT_EQ(dav("GET", "Docs/Sub/moved.txt").body, "replaced");
  EXPECT_EQ(dav("GET", "Docs/new.txt").status, 404);
  // Overwrite: F refuses an existing destination, T (the default) replaces it.
  EXPECT_EQ(dav("MOVE", "Docs/a%20b.txt", {"Destination: /webdav/Docs/Sub/moved.txt", "Overwrite: F"}).status, 412);
  // With no Overwrite header the existing moved.txt is replaced, hence 204 and not 201.
  EXPECT_EQ(dav("MOVE", "Docs/a%20b.txt", {"Destination: /webdav/Docs/Sub/moved.txt"}).status, 204);
  EXPECT_EQ(dav("GET", "Docs/Sub/moved.txt").body, "0123456789");

  // Never into itself, never over a folder that holds it.
  EXPECT_EQ(dav("MOVE", "Docs/Sub", {"Destination: /webdav/Docs"}).status, 409);
  // Moving Docs into its own subfolder is refused as well.
  EXPECT_EQ(dav("MOVE", "Docs", {"Destination: /webdav/Docs/Sub/Docs"}).status, 409);
  // Neither refused move changed the file's content.
  EXPECT_EQ(dav("GET", "Docs/Sub/moved.txt").body, "0123456789");

  // Deleting Docs takes its subfolder Sub with it.
  EXPECT_EQ(dav("DELETE", "Docs").status, 204);
  EXPECT_EQ(dav("PROPFIND", "Docs/Sub/", {"Depth: 0"}).status, 404);
  // The root itself can't be deleted.
  EXPECT_EQ(dav("DELETE", "").status, 403);
  // LOCK is not supported, which matches the DAV: 1 answer to OPTIONS.
  EXPECT_EQ(dav("LOCK", "x").status, 405);
}

TEST_F(WebDavFaceTest, WhatLandsOnAnItemTakesTheRequestsTimeAsItsLocalTime) {
  const std::string old_time = "2001-02-03 04:05:06";
  // named returns a copy of the item with that name in Docs, or nullopt when the folder has none.
  auto named = [&](const std::string& name) {
    const auto* item = service->files().listing(alice, folder)->named(name);
    return item ? std::optional<Item>(*item) : std::nullopt;
  };
  // age sets an item's local time to old_time and stores it, so any newer time seen later must
  // come from a request.
  auto age = [&](const std::string& name) {
    auto item = named(name);
    ASSERT_TRUE(item) << name;
    item->local_time = old_time;
    ASSERT_TRUE(service->files().update(*item));
  };
  EXPECT_EQ(dav("PUT", "Docs/keep.txt", {}, "keep").status, 201);
  age("keep.txt");
  age("a b.txt");
  // spare.txt is the source that the COPY case copies later.
  EXPECT_EQ(dav("PUT", "Docs/spare.txt", {}, "spare").status, 201);
  age("spare.txt");

  struct Case {
    const char* what;
    std::string method, path;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string changed;  // the item whose local time is the request's afterwards
  };
  const std::vector<Case> cases = {
      {"a PUT of a new file", "PUT", "Docs/new.txt", {}, "fresh", 201, "new.txt"},
      {"a PUT over a file", "PUT", "Docs/a%20b.txt", {}, "replaced", 204, "a b.txt"},
      {"a MOVE onto a file", "MOVE", "Docs/keep.txt", {"Destination: /webdav/Docs/new.txt"}, {}, 204, "new.txt"},
      {"a COPY onto a file", "COPY", "Docs/spare.txt", {"Destination: /webdav/Docs/a%20b.txt"}, {}, 204, "a b.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The source of a MOVE or COPY is aged first. substr(5) drops the "Docs/" prefix, so
    // "Docs/keep.txt" becomes "keep.txt".
    if (c.method != "PUT") age(c.path.substr(5));
    // The target is aged too when it already exists, so a fresh time on it can only come from this
    // request.
    if (named(c.changed)) age(c.changed);
    // The item's new time must fall between two readings taken around the request. The comparison
    // is of text, so it orders correctly only while both sides share one fixed-width date form.
    const std::string before = utc_now_text();
    EXPECT_EQ(dav(c.method, c.path, c.headers, c.body).status, c.status);
    const std::string after = utc_now_text();
    const auto item = named(c.changed);
    ASSERT_TRUE(item);
    EXPECT_GE(item->local_time, before);
    EXPECT_LE(item->local_time, after);
  }
  // The MOVE put keep's content onto new.txt, and the COPY put spare's content onto "a b.txt".
  EXPECT_EQ(dav("GET", "Docs/new.txt").body, "keep");
  EXPECT_EQ(dav("GET", "Docs/a%20b.txt").body, "spare");
  EXPECT_EQ(dav("GET", "Docs/spare.txt").body, "spare") << "a copy leaves its source";

  // A move or copy to a free name is a rename: the file keeps its time.
  age("spare.txt");
  EXPECT_EQ(dav("COPY", "Docs/spare.txt", {"Destination: /webdav/Docs/twin.txt"}).status, 201);
  EXPECT_EQ(dav("MOVE", "Docs/spare.txt", {"Destination: /webdav/Docs/renamed.txt"}).status, 201);
  // Both destinations were free names, so both items keep old_time.
  EXPECT_EQ(named("twin.txt")->local_time, old_time);
  EXPECT_EQ(named("renamed.txt")->local_time, old_time);
  EXPECT_FALSE(named("spare.txt"));
  // Overwrite F holds for COPY too: renamed.txt exists, so the answer is 412.
  EXPECT_EQ(dav("COPY", "Docs/twin.txt", {"Destination: /webdav/Docs/renamed.txt", "Overwrite: F"}).status, 412);
}

TEST_F(WebDavFaceTest, PathsStayInsideTheRoot) {
  // Encoded dot segments, an escape that is not hex, and an encoded NUL all answer 404 instead of
  // reaching some other item.
  for (const char* path : {"Docs/.%2e/Docs", "Docs/%2e%2e/Docs", "Docs/%zz", "Docs/a%00b"}) {
    const Fetched r = dav("GET", path);
    EXPECT_EQ(r.status, 404) << path;
  }
  // root ends in "/webdav/", which is eight characters. Dropping them and adding "/other/"
  // addresses a sibling path outside the WebDAV root, sent with valid credentials.
  const Fetched outside = fetch(root.substr(0, root.size() - 8) + "/other/", [] {
    FetchOptions o;
    o.headers = {"Authorization: Basic " + base64_encode("alice:secret")};
    return o;
  }());
  EXPECT_EQ(outside.status, 404);
}
