// Creating, renaming, deleting, the recycle bin, locks, groups and shares, over HTTP.
#include "world.h"

#include "testservice/wire_rules.h"

using namespace testservice;
using namespace testservice::testing;

namespace {

// Asks for the locker and fi_access columns as well as the names. The trash and lock steps read
// those columns.
const std::string kListC =
    "filelist|fi_id|fi_pid|fi_name|fi_type|fi_size|fi_created|fi_modified|fi_localtime|"
    "fi_encrypted|fi_orgid|locker|fi_access|fi_lastaccessed";

// Keeps answer order, so comparing the result with a vector checks the order too.
std::vector<std::string> names_in(const Answer& a) {
  std::vector<std::string> names;
  for (auto f : a.children("filelist")) names.push_back(f.child_value("fi_name"));
  return names;
}

// A 14-argument listing of folder 0 that asks only for id and name. Callers read nothing but the
// names.
Answer root_listing(const ApiSession& s) {
  return s.call("getFolderContents", {"0", "", "1000", "", "n", "nothing", "", "n", "", "a",
                                      "n", "n", "", "filelist|fi_id|fi_name"});
}

// Folder 0 is the top of the bin. first is an offset and page a size: ("1", "1") returns only the
// second entry, while total still counts both.
Answer trash_listing(const ApiSession& s, int64_t folder, const std::string& first = "",
                     const std::string& page = "1000") {
  return s.call("getFolderContentsFromTrash", {S(folder), first, page, "", "nothing", "n", kListC});
}

}  // namespace

TEST(Items, CreateRenamePublishAndTheirRefusals) {
  World w;
  const ApiSession *A = w.as.get(), *B = w.bs.get();
  run_steps({
      {A, "doCreateNewFolder", {"Projects", "", "0", "s", "0", "y"}, "ok", "file/fi_structtype", "s"},
      {A, "doCreateNewFolder", {"Projects", "", "0", "g", "0", "y"}, "error_already_exists",
       "file/fi_name", "Projects"},
      {A, "doCreateNewFolder", {"Sub", "", S(w.docs), "g", "0", "y"}, "ok", "file/fi_pid", S(w.docs)},
      {A, "doCreateNewFolder", {"readme.txt", "", "0", "g", "0", "y"}, "error"},
      {A, "doCreateNewFolder", {"X", "", "0", "q", "0", "y"}, "error"},
      {A, "doCreateNewFolder", {"X", "", "0", "g", "y"}, kRefusedOnTheWire},  // shifted by one
      {A, "doCreateNewFolder", {"X", "", "abc", "g", "0", "y"}, "error"},
      {A, "doCreateNewFolder", {"X", "", S(w.readme), "g", "0", "y"}, "error"},
      {A, "doCreateNewFolder", {"..", "", "0", "g", "0", "y"}, "error"},
      // A control character would make every later answer that names the item unreadable.
      {A, "doCreateNewFolder", {"bad\x01name", "", "0", "g", "0", "y"}, "error"},
      {A, "doCreateNewFolder", {"tab\tname", "", "0", "g", "0", "y"}, "error"},
      {A, "doCreateGroup", {"line\nbreak"}, "error"},
      {B, "doCreateNewFolder", {"Y", "", S(w.docs), "g", "0", "y"}, "error"},
      {A, "doRenameFile", {S(w.readme), "notes.txt", "about", "t1", "0", "n", "n"}, "ok",
       "file/fi_name", "notes.txt"},
      {A, "getFileInfo", {S(w.readme)}, "ok", "file/fi_description", "about"},
      // Empty description and tags keep what is there.
      {A, "doRenameFile", {S(w.readme), "n2.txt", "", "", "0", "n", "y"}, "ok", "file/fi_tags", "t1"},
      {A, "doRenameFile", {S(w.a_txt), "b.txt", "", "", "0", "n", "n"}, "error_already_exists"},
      {A, "doRenameFile", {S(w.a_txt), "b.txt", "", "", "0", "n", "y"}, "ok", "file/fi_name", "b.txt"},
      {A, "getFileInfo", {S(w.b_txt)}, "error"},  // the replaced file went to the bin
      {A, "doRenameFile", {S(w.readme), "a/b", "", "", "0", "n", "n"}, "error"},
      {A, "doRenameFile", {S(w.readme), "a\x1f" "b", "", "", "0", "n", "n"}, "error"},
      {A, "doRenameFile", {S(w.readme), "x.txt", "", "", "0", "n"}, kRefusedOnTheWire},  // no replace switch
      {A, "doRenameFile", {S(w.docs), "x", "", "", "0", "n", "n"}, "error"},
      {B, "doRenameFile", {S(w.readme), "mine.txt", "", "", "0", "n", "n"}, "error"},
      {A, "doRenameFolder", {S(w.docs), "Docs", "papers"}, "ok", "file/fi_description", "papers"},
      {A, "doRenameFolder", {S(w.docs), "Projects"}, "error_already_exists"},
      {A, "doRenameFolder", {S(w.readme), "Other"}, "error"},
      {A, "doPublicFile", {S(w.readme), "1"}, "ok"},
      {A, "getFileInfo", {S(w.readme)}, "ok", "file/fi_public", "1"},
      {A, "doPublicFile", {S(w.readme), "y"}, "error"},
      {A, "doCopyFile", {S(w.readme), S(w.docs)}, "ok", "filelist/file/fi_pid", S(w.docs)},
      {A, "doCopyFolders", {S(w.docs), S(w.docs)}, "error"},  // into itself
  });
  // Read from the store, not the API: two renames left the readme called n2.txt.
  EXPECT_EQ(w.service->files().item(w.readme)->name, "n2.txt");
  std::vector<std::string> in_docs;
  // After the copy, Documents holds Sub, the a.txt renamed to b.txt and the copy of the readme
  // under its current name. The b.txt that was replaced no longer appears. The expected vector is
  // compared in the order children returns the items.
  auto children = w.service->files().children(w.alice.id, w.docs);
  ASSERT_TRUE(children);
  for (const auto& it : *children) in_docs.push_back(it.name);
  EXPECT_EQ(in_docs, (std::vector<std::string>{"Sub", "b.txt", "n2.txt"}));
}

// Each id is sent to each function and every answer must have status error. A last valid call
// shows the session and store still work after all the refusals.
TEST(Items, BadIdsAnswerAnErrorNeverACrash) {
  World w;
  const char* functions[] = {"doDeleteFile",  "doDeleteFolder",   "doRenameFolder",
                             "lockFile",      "unlockFile",       "getFileComments",
                             "getFileVersions", "getFileMetadata", "doCheckEncryptionPhrase",
                             "getFileInfo",   "doRestoreFromTrash", "updateFileComment",
                             "removeFileComment", "getDocumentAnnotationsUrl", "doFavouriteFile"};
  // Empty, zero, non-numeric, negative, trailing-letter and very large ids.
  const char* ids[] = {"", "0", "abc", "-5", "12x", "99999999999", "18446744073709551616"};
  for (const char* f : functions)
    for (const char* id : ids) {
      // As many arguments as the client sends, the id first.
      std::vector<std::string> args = {id, "0", "y"};
      // When the wire rules know the function, the list is cut, or padded with empty strings, to
      // its first accepted argument count. The refusal must then come from the id and not from a
      // wrong number of arguments. Unknown functions get three arguments.
      if (const WireRule* rule = find_wire_rule(f); rule && !rule->arg_counts.empty())
        args.resize(rule->arg_counts.front());
      // The failure message names the function, the id and the whole body.
      Answer a = w.as->call(f, args);
      EXPECT_EQ(a.status(), "error") << f << "(" << id << "): " << a.body;
    }
  EXPECT_EQ(w.as->call("getFileInfo", {S(w.readme)}).status(), "ok");
}

// Deleting Documents takes its files with it into alice's bin. The bin's top level shows only the
// folder, with fi_access 0, and the folder's own bin listing shows its two files.
TEST(Trash, DeleteListRestoreAndPurge) {
  World w;
  const ApiSession *A = w.as.get(), *B = w.bs.get();
  run_steps({{A, "doDeleteFolder", {S(w.docs)}, "ok"},
             {A, "getFileInfo", {S(w.a_txt)}, "error"},
             {A, "doDeleteFile", {S(w.docs)}, "error"}});  // a folder is no file
  EXPECT_EQ(names_in(root_listing(*A)), std::vector<std::string>{"readme.txt"});
  Answer bin = trash_listing(*A, 0);
  EXPECT_EQ(bin.text("total"), "1");
  EXPECT_EQ(names_in(bin), std::vector<std::string>{"Documents"});
  EXPECT_EQ(bin.text("filelist/file/fi_access"), "0");
  EXPECT_EQ(names_in(trash_listing(*A, w.docs)), (std::vector<std::string>{"a.txt", "b.txt"}));
  // Offset 1 with page size 1 returns b.txt alone, while total is still 2.
  Answer page = trash_listing(*A, w.docs, "1", "1");
  EXPECT_EQ(page.text("total"), "2");
  EXPECT_EQ(names_in(page), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(trash_listing(*B, w.docs).status(), "error");  // not bob's bin

  // Only the owner can restore, and only from the bin. The restored folder brings a.txt back under
  // it.
  run_steps({{B, "doRestoreFromTrash", {S(w.docs)}, "error"},
             {A, "doRestoreFromTrash", {S(w.readme)}, "error"},  // not in the bin
             {A, "doRestoreFromTrash", {S(w.docs)}, "ok"},
             {A, "getFileInfo", {S(w.a_txt)}, "ok", "file/fi_pid", S(w.docs)}});
  // Nothing is left at the top of the bin after the restore.
  EXPECT_EQ(trash_listing(*A, 0).text("total"), "0");

  // A file trashed before its folder comes back to the root when the folder stays in.
  run_steps({{A, "doDeleteFile", {S(w.a_txt)}, "ok"},
             {A, "doDeleteFolder", {S(w.docs)}, "ok"},
             {A, "doRestoreFromTrash", {S(w.a_txt)}, "ok"},
             {A, "getFileInfo", {S(w.a_txt)}, "ok", "file/fi_pid", "0"},
             {A, "doDeleteFromTrash", {S(w.docs)}, "ok"},
             {A, "doDeleteFromTrash", {S(w.readme)}, "error"}});
  // Purging Documents removed the b.txt still inside it from the store. a.txt had been restored
  // first and survives.
  EXPECT_FALSE(w.service->files().item(w.b_txt));
  EXPECT_TRUE(w.service->files().item(w.a_txt));

  // Without a recycle bin a deletion is final.
  run_steps({{B, "doDeleteFile", {S(w.bobs)}, "ok"}});
  // Both the store and bob's bin listing show nothing of the file.
  EXPECT_FALSE(w.service->files().item(w.bobs));
  EXPECT_EQ(trash_listing(*B, 0).text("total"), "0");
}

// First phase: on a read-only group share, bob sees alice's lock through lockeduser,
// lockedusername and locker, and may not lock himself. Second phase: once the share is writable,
// only the holder can unlock. A lock held by one user blocks the other's rename, and bob's lock on
// a.txt blocks alice's delete of Documents.
TEST(Locks, OneUsersLockIsSeenAndHonouredByTheOther) {
  World w;
  const ApiSession *A = w.as.get(), *B = w.bs.get();
  // The group id comes from the create answer. An empty id stops the test here, before stoll could
  // throw.
  std::string group = A->call("doCreateGroup", {"Team"}).text("group/gr_id");
  ASSERT_FALSE(group.empty());
  // Bob joins the group through the store, not through the API.
  w.service->records().groups.add_member(std::stoll(group), w.bob.id);
  run_steps({
      {B, "getFileInfo", {S(w.a_txt)}, "error"},  // not shared yet
      {A, "doShareFolderWithGroup", {group, S(w.docs), "", "have a look", "", "y"}, "ok"},
      {B, "getFileInfo", {S(w.a_txt)}, "ok", "file/fi_access", "1"},
      {B, "getFileInfo", {S(w.a_txt)}, "ok", "lockeduser", "0"},
      {A, "lockFile", {S(w.a_txt), "soon"}, "error"},
      {A, "lockFile", {S(w.docs), "0"}, "error"},  // folders are not locked
      {A, "lockFile", {S(w.a_txt), "3600"}, "ok", "lockeduser", w.alice.id},
      {B, "getFileInfo", {S(w.a_txt)}, "ok", "lockeduser", w.alice.id},
      {B, "getFileInfo", {S(w.a_txt)}, "ok", "lockedusername", "alice"},
      {B, "getFileInfo", {S(w.a_txt)}, "ok", "file/locker", w.alice.id},
      {B, "lockFile", {S(w.a_txt), "0"}, "error"},  // read-only share
  });
  // When the holder locks the file again, the answer carries a lock end time.
  EXPECT_FALSE(A->call("lockFile", {S(w.a_txt), "3600"}).text("lockendon").empty());

  // Makes the share on Documents writable in the store. fi_access for bob then reads 0, where it
  // read 1 while the share was read-only.
  w.service->records().groups.set_writable(w.docs, true);
  run_steps({
      {B, "getFileInfo", {S(w.a_txt)}, "ok", "file/fi_access", "0"},
      {B, "lockFile", {S(w.a_txt), "0"}, "error"},  // alice holds it
      {B, "doRenameFile", {S(w.a_txt), "c.txt", "", "", "0", "n", "n"}, "error"},
      {B, "unlockFile", {S(w.a_txt)}, "error"},
      {A, "unlockFile", {S(w.a_txt)}, "ok"},
      {B, "lockFile", {S(w.a_txt), "0"}, "ok"},
      {A, "getFileInfo", {S(w.a_txt)}, "ok", "lockeduser", w.bob.id},
      {A, "doRenameFile", {S(w.a_txt), "c.txt", "", "", "0", "n", "n"}, "error"},
      {A, "doDeleteFolder", {S(w.docs)}, "error"},  // a file below is bob's to release
      {A, "unlockFile", {S(w.a_txt)}, "error"},
      {B, "getLockedFiles", {kListC}, "ok", "filelist/file/fi_id", S(w.a_txt)},
      {A, "getLockedFiles", {kListC}, "ok", "total", "0"},
      {B, "unlockFile", {S(w.a_txt)}, "ok"},
      {A, "getFileInfo", {S(w.a_txt)}, "ok", "lockeduser", "0"},
      {A, "doRenameFile", {S(w.a_txt), "c.txt", "", "", "0", "n", "n"}, "ok"},
  });
}

TEST(Groups, CreateListAndShareWithGroupsAndUsers) {
  World w;
  const ApiSession *A = w.as.get(), *B = w.bs.get();
  run_steps({{A, "doCreateGroup", {"Team"}, "ok", "group/gr_title", "Team"},
             {A, "doCreateGroup", {"Team"}, "error_already_exists"},
             {A, "doCreateGroup", {" "}, "error"}});
  // The two refused creations added no group, so alice's first group is the Team just made.
  int64_t group = w.service->records().groups.groups_of(w.alice.id).at(0).id;
  w.service->records().groups.add_member(group, w.bob.id);

  // As a member, bob sees one group. Its gr_users holds two entries and bob is the second.
  Answer list = B->call("getGroupsList", {""});
  ASSERT_EQ(list.children("grouplist").size(), 1u) << list.body;
  EXPECT_EQ(list.text("grouplist/group/gr_creator"), w.alice.id);
  auto users = list.children("grouplist/group/gr_users");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(std::string(users[1].child_value("us_id")), w.bob.id);
  EXPECT_EQ(std::string(users[1].child_value("us_name")), "bob");
  EXPECT_EQ(w.as->call("getGroupsList", {""}).children("grouplist").size(), 1u);

  // Sub and deep.txt are made in the store to test how far a folder share reaches.
  int64_t sub = w.service->files().create_folder(w.alice.id, w.docs, "Sub");
  int64_t deep = w.service->files().create_file(w.alice.id, sub, "deep.txt", "d");
  // Sharing the same file twice succeeds. With an empty or zero group and a user id as the last
  // argument, the file goes to that one user; alice herself and unknown users are refused. The
  // folder share's last switch sets the depth: with "n" bob sees Sub but not deep.txt inside it,
  // with "y" he also sees deep.txt and its full path.
  run_steps({
      {A, "doShareFileWithGroup", {S(group), S(w.readme), "", "read this", ""}, "ok",
       "sharedforme/fi_name", "readme.txt"},
      {A, "doShareFileWithGroup", {S(group), S(w.readme), "", "again", ""}, "ok",
       "sharedforme/us_name", "alice"},
      {B, "getFileInfo", {S(w.readme)}, "ok"},
      {A, "doShareFileWithGroup", {"7999", S(w.readme), "", "", ""}, "error"},
      {A, "doShareFileWithGroup", {S(group), S(w.docs), "", "", ""}, "error"},  // a folder
      {B, "doShareFileWithGroup", {S(group), S(w.a_txt), "", "", ""}, "error"},  // not bob's
      {A, "doShareFileWithGroup", {"", S(w.a_txt), "", "", w.alice.id}, "error"},  // oneself
      {A, "doShareFileWithGroup", {"", S(w.a_txt), "", "", "999"}, "error"},
      {A, "doShareFileWithGroup", {"0", S(w.a_txt), "", "just you", w.bob.id}, "ok"},
      {B, "getFileInfo", {S(w.a_txt)}, "ok"},
      {B, "getFileInfo", {S(w.b_txt)}, "error"},
      {A, "doShareFolderWithGroup", {S(group), S(w.docs), "", "", ""}, kRefusedOnTheWire},  // no switch
      {A, "doShareFolderWithGroup", {S(group), S(w.docs), "", "", "", "n"}, "ok"},
      {B, "getFileInfo", {S(w.b_txt)}, "ok"},
      {B, "getFileInfo", {S(sub)}, "ok"},
      {B, "getFileInfo", {S(deep)}, "error"},  // below a subfolder, not shared with it
      {A, "doShareFolderWithGroup", {S(group), S(w.docs), "", "", "", "y"}, "ok"},
      {B, "getFileInfo", {S(deep)}, "ok", "filepath", "/Documents/Sub/deep.txt"},
  });
}
