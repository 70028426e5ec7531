/*
 * Feeds recorded server XML answers through the record readers and checks the fields they fill,
 * with ids, sizes and dates kept as the server's text. Answer parses a literal with pugixml and
 * holds the document, so the nodes handed to the readers stay valid while it lives. Most cases run
 * the same XML through both ReadFileInfo and ReadItemInfo to show where the full record and the
 * listing record agree and where they differ. Several readers apply their rules element by
 * element, so the tests vary only document order to pin down which value wins. User-information
 * cases reset a TUserInfo first and then read into it.
 */
#include "client/tarvik_api_records.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Parses a recorded answer and keeps the document alive with the returned root element.
struct Answer {
  // A parse failure is reported with pugixml's description but does not stop the test, so the
  // readers then see an empty document.
  explicit Answer(const char* Xml) {
    const pugi::xml_parse_result result = doc.load_string(Xml);
    EXPECT_TRUE(result) << result.description();
  }
  // The returned node points into doc, so an Answer must outlive every node taken from it; a
  // temporary Answer is enough within one full expression.
  pugi::xml_node Root() const { return doc.document_element(); }
  pugi::xml_node Child(const char* Name) const { return Root().child(Name); }
  pugi::xml_document doc;
};

// The signed-in user's id as the readers receive it; a lock held by this id locks the file without
// making it read-only.
constexpr const char* kMe = "42";

// An item as the server sends it for the full information call, with the odd shapes a
// reader must survive: an id beyond 32 bits, a non-ASCII name in CDATA, escaped text,
// unknown and nested elements, a comment, and whitespace between elements.
constexpr const char* kFullFile = R"(<?xml version="1.0" encoding="UTF-8"?>
<response>
  <status>ok</status>
  <file>
    <fi_id>98765432109876</fi_id>
    <fi_pid>4294967297</fi_pid>
    <fi_name><![CDATA[Šťastný & Žluťoučký 日本.docx]]></fi_name>
    <fi_unknown_new_field>ignored</fi_unknown_new_field>
    <fi_path>/Velmo/Šťastný &amp; Žluťoučký 日本.docx</fi_path>
    <!-- a comment the server may leave -->
    <fi_size>18446744073709551615</fi_size>
    <fi_created>2020-01-02 03:04:05</fi_created>
    <fi_modified>2021-02-03 04:05:06</fi_modified>
    <fi_lastaccessed>2022-03-04 05:06:07</fi_lastaccessed>
    <fi_description>Quarterly &lt;draft&gt;</fi_description>
    <fi_tags>a,b</fi_tags>
    <gr_id>7</gr_id>
    <us_id>5000000001</us_id>
    <gr_sharedid>9</gr_sharedid>
    <fi_orgid>3</fi_orgid>
    <fi_versionof>12</fi_versionof>
    <fi_type>0</fi_type>
    <fi_public>1</fi_public>
    <fi_structtype>s</fi_structtype>
    <fi_encrypted>1</fi_encrypted>
    <fi_favorite>1</fi_favorite>
    <us_name>Ann</us_name>
    <lockedusername>Bob</lockedusername>
    <whenlocked>2023-01-01 00:00:00</whenlocked>
    <extra><nested><fi_name>not mine</fi_name></nested></extra>
  </file>
</response>)";

}  // namespace

// Ids past 32 and 53 bits and a size of 2^64-1 come back exactly as sent, and CDATA and entities
// arrive decoded. The unknown element and the fi_name nested under "extra" are ignored, so Name is
// the direct child's text. The size stays because only a size of "1" is rewritten. With no lock
// element, IsLocked and IsReadOnly stay false.
TEST(ReadFileInfo, ReadsEveryFieldAsTheServersText) {
  Answer a(kFullFile);
  TFileInfo info;
  ASSERT_TRUE(ReadFileInfo(a.Child("file"), info, kMe));
  EXPECT_EQ(info.Id, "98765432109876");
  EXPECT_EQ(info.PId, "4294967297");
  EXPECT_EQ(info.Name, "Šťastný & Žluťoučký 日本.docx");
  EXPECT_EQ(info.FullName, "/Velmo/Šťastný & Žluťoučký 日本.docx");
  EXPECT_EQ(info.Size, "18446744073709551615");
  EXPECT_EQ(info.CreationTime, "2020-01-02 03:04:05");
  EXPECT_EQ(info.LastWriteTime, "2021-02-03 04:05:06");
  EXPECT_EQ(info.LastAccessTime, "2022-03-04 05:06:07");
  EXPECT_EQ(info.Description, "Quarterly <draft>");
  EXPECT_EQ(info.Tags, "a,b");
  EXPECT_EQ(info.GroupId, "7");
  EXPECT_EQ(info.UserId, "5000000001");
  EXPECT_EQ(info.SharedId, "9");
  EXPECT_EQ(info.OrgId, "3");
  EXPECT_EQ(info.VersionOf, "12");
  EXPECT_EQ(info.Kind, fkFile);
  EXPECT_FALSE(info.IsFolder);
  EXPECT_TRUE(info.IsPublic);
  EXPECT_EQ(info.StructType, stSync);
  EXPECT_TRUE(info.IsEncrypted);
  EXPECT_TRUE(info.IsFavorite);
  EXPECT_EQ(info.Sharer, "Ann");
  EXPECT_EQ(info.LockedUserName, "Bob");
  EXPECT_EQ(info.LockedDate, "2023-01-01 00:00:00");
  EXPECT_FALSE(info.IsLocked);
  EXPECT_FALSE(info.IsReadOnly);
  EXPECT_FALSE(info.IsShared);
  EXPECT_FALSE(info.Loaded);
  EXPECT_EQ(info.UserGroupName, "");
}

// Reading starts from a fresh record: an empty file element clears the stale Id and lock and
// returns true, with UserId defaulting to "0". A null node returns false yet still empties the
// record, leaving UserId "" instead of "0".
TEST(ReadFileInfo, MissingElementsKeepDefaultsAndNoElementEmptiesTheRecord) {
  Answer a("<response><file/><file2><fi_id>1</fi_id></file2></response>");
  TFileInfo info;
  info.Id = "stale";
  info.IsLocked = true;
  ASSERT_TRUE(ReadFileInfo(a.Child("file"), info, kMe));
  EXPECT_EQ(info.Id, "");
  EXPECT_EQ(info.Kind, fkFile);
  EXPECT_EQ(info.UserId, "0");
  EXPECT_EQ(info.FullName, "");
  EXPECT_FALSE(info.IsLocked);

  info.Name = "stale";
  EXPECT_FALSE(ReadFileInfo(a.Child("missing"), info, kMe));
  EXPECT_EQ(info.Name, "");
  EXPECT_EQ(info.UserId, "");

  TItemInfo item;
  item.Name = "stale";
  EXPECT_FALSE(ReadItemInfo(a.Child("missing"), item));
  EXPECT_EQ(item.Name, "");
}

// "0" gives a file; "1" a folder with IsFolder set; "2" or empty text a folder without it; a
// missing fi_type keeps the file default. Both readers agree on Kind.
TEST(ReadFileInfo, TypeGivesKindAndFolderFlag) {
  const struct {
    const char* Xml;
    TCloudItemType Kind;
    bool IsFolder;
  } cases[] = {
      {"<f><fi_type>0</fi_type></f>", fkFile, false},
      {"<f><fi_type>1</fi_type></f>", fkFolder, true},
      {"<f><fi_type>2</fi_type></f>", fkFolder, false},
      {"<f><fi_type></fi_type></f>", fkFolder, false},
      {"<f><fi_name>no type</fi_name></f>", fkFile, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Xml);
    Answer a(c.Xml);
    TFileInfo info;
    ReadFileInfo(a.Root(), info, kMe);
    EXPECT_EQ(info.Kind, c.Kind);
    EXPECT_EQ(info.IsFolder, c.IsFolder);
    TItemInfo item;
    ReadItemInfo(a.Root(), item);
    EXPECT_EQ(item.Kind, c.Kind);
  }
}

// A size of exactly "1" on a name ending ".docx" or ".pptx" in any case becomes "0", and the
// second row, with size before name, shows this is decided after all elements are read. "2", "01",
// ".txt" and a bare "docx" keep their size. FullName takes the last of path, fi_path and link, and
// an empty one falls back to the name; no fi_size leaves Size "".
TEST(ReadFileInfo, ClosingRulesForFullNameAndOfficePlaceholderSize) {
  const struct {
    const char* Xml;
    const char* FullName;
    const char* Size;
  } cases[] = {
      {"<f><fi_name>Report.DOCX</fi_name><fi_size>1</fi_size></f>", "Report.DOCX", "0"},
      {"<f><fi_size>1</fi_size><fi_name>deck.pPtX</fi_name></f>", "deck.pPtX", "0"},
      {"<f><fi_name>notes.txt</fi_name><fi_size>1</fi_size></f>", "notes.txt", "1"},
      {"<f><fi_name>Report.docx</fi_name><fi_size>2</fi_size></f>", "Report.docx", "2"},
      {"<f><fi_name>Report.docx</fi_name><fi_size>01</fi_size></f>", "Report.docx", "01"},
      {"<f><fi_name>docx</fi_name><fi_size>1</fi_size></f>", "docx", "1"},
      // The last of the three path elements wins, whatever its name.
      {"<f><fi_name>a</fi_name><path>/p</path><fi_path>/fp</fi_path><link>/l</link></f>", "/l", ""},
      {"<f><fi_name>a</fi_name><link>/l</link><path>/p</path></f>", "/p", ""},
      {"<f><fi_name>a</fi_name><fi_path></fi_path></f>", "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Xml);
    Answer a(c.Xml);
    TFileInfo info;
    ReadFileInfo(a.Root(), info, kMe);
    EXPECT_EQ(info.FullName, c.FullName);
    EXPECT_EQ(info.Size, c.Size);
    TItemInfo item;
    ReadItemInfo(a.Root(), item);
    EXPECT_EQ(item.FullName, c.FullName);
    EXPECT_EQ(item.Size, c.Size);
  }
}

// Time rules apply as each element is read. A zero fi_modified copies the CreationTime read so
// far, so after fi_created it takes that date, and before it stays "" even once the creation date
// arrives. A real fi_localtime beats fi_modified in either order, while a zero one is ignored. A
// zero fi_lastaccessed likewise copies only the LastWriteTime read so far.
TEST(ReadFileInfo, TimeRulesInDocumentOrder) {
  constexpr const char* created = "<fi_created>2020-01-02 03:04:05</fi_created>";
  constexpr const char* zeroModified = "<fi_modified>0000-00-00 00:00:00</fi_modified>";
  const struct {
    std::string Elements;
    const char* LastWrite;
    const char* LastAccess;
  } cases[] = {
      // A zero modification date takes the creation date read so far...
      {std::string(created) + zeroModified, "2020-01-02 03:04:05", ""},
      // ...and a zero local time leaves that.
      {std::string(created) + zeroModified + "<fi_localtime>0000-00-00 00:00:00</fi_localtime>",
       "2020-01-02 03:04:05", ""},
      // Before any creation date it takes the creation date read so far: none.
      {std::string(zeroModified) + created, "", ""},
      // A real local time wins over the modification date, before or after it.
      {"<fi_modified>2021-01-01 00:00:00</fi_modified><fi_localtime>2021-06-06 06:06:06</fi_localtime>",
       "2021-06-06 06:06:06", ""},
      {"<fi_localtime>2021-06-06 06:06:06</fi_localtime><fi_modified>2021-01-01 00:00:00</fi_modified>",
       "2021-06-06 06:06:06", ""},
      // A second modification date does not replace a real first one.
      {"<fi_modified>2021-01-01 00:00:00</fi_modified><fi_modified>2022-01-01 00:00:00</fi_modified>",
       "2021-01-01 00:00:00", ""},
      // A zero last access takes the last write time read so far.
      {"<fi_modified>2021-01-01 00:00:00</fi_modified><fi_lastaccessed>0000-00-00 00:00:00</fi_lastaccessed>",
       "2021-01-01 00:00:00", "2021-01-01 00:00:00"},
      {"<fi_lastaccessed>0000-00-00 00:00:00</fi_lastaccessed><fi_modified>2021-01-01 00:00:00</fi_modified>",
       "2021-01-01 00:00:00", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Elements);
    Answer a(("<f>" + c.Elements + "</f>").c_str());
    TFileInfo info;
    ReadFileInfo(a.Root(), info, kMe);
    EXPECT_EQ(info.LastWriteTime, c.LastWrite);
    EXPECT_EQ(info.LastAccessTime, c.LastAccess);
    TItemInfo item;
    ReadItemInfo(a.Root(), item);
    EXPECT_EQ(item.LastWriteTime, c.LastWrite);
    EXPECT_EQ(item.LastAccessTime, c.LastAccess);
  }
}

// locker, fi_locker and lockeduser all name the holder, and any holder but "0" locks. TFileInfo
// turns read-only when the holder differs from kMe ("5000000001" does, "42" does not), while
// TItemInfo takes read-only only from fi_access. A later fi_access "0" clears the lock's
// read-only, and in the last row the second locker unlocks, yet the read-only set by the first
// stays.
TEST(ReadFileInfo, LockHolderDecidesReadOnlyButOnlyInTheFullRecord) {
  const struct {
    const char* Xml;
    bool Locked;
    bool FileReadOnly;
    bool ItemReadOnly;
    const char* Holder;
  } cases[] = {
      {"<f><locker>42</locker></f>", true, false, false, "42"},
      {"<f><fi_locker>5000000001</fi_locker></f>", true, true, false, "5000000001"},
      {"<f><lockeduser>7</lockeduser></f>", true, true, false, "7"},
      {"<f><locker>0</locker></f>", false, false, false, "0"},
      // A later "fi_access" decides read-only again from its own text.
      {"<f><locker>7</locker><fi_access>0</fi_access></f>", true, false, false, "7"},
      {"<f><fi_access>1</fi_access><locker>0</locker></f>", false, true, true, "0"},
      // The last lock element wins for the holder; read-only, once set, stays.
      {"<f><locker>7</locker><locker>0</locker></f>", false, true, false, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Xml);
    Answer a(c.Xml);
    TFileInfo info;
    ReadFileInfo(a.Root(), info, kMe);
    EXPECT_EQ(info.IsLocked, c.Locked);
    EXPECT_EQ(info.IsReadOnly, c.FileReadOnly);
    EXPECT_EQ(info.LockedUserId, c.Holder);
    TItemInfo item;
    ReadItemInfo(a.Root(), item);
    EXPECT_EQ(item.IsLocked, c.Locked);
    EXPECT_EQ(item.IsReadOnly, c.ItemReadOnly);
  }
}

// A zero fi_versionof is read as no version parent, leaving VersionOf empty rather than "0".
TEST(ReadFileInfo, VersionOfZeroMeansNone) {
  Answer a("<f><fi_versionof>0</fi_versionof></f>");
  TFileInfo info;
  ReadFileInfo(a.Root(), info, kMe);
  EXPECT_EQ(info.VersionOf, "");
}

// 9007199254740993 is 2^53+1, which a double cannot hold, so it shows that the id is kept as text.
// FullName falls back to the name without a path element, the zero fi_localtime leaves fi_modified
// standing, and the real fi_lastaccessed is kept as sent.
TEST(ReadItemInfo, ReadsAListingEntryWithCreationAndAccessTimes) {
  Answer a(R"(<response><filelist><item>
      <fi_id>9007199254740993</fi_id><fi_pid>1</fi_pid><fi_name>Ünïcødé 📄.txt</fi_name>
      <fi_type>0</fi_type><fi_size>6000000000</fi_size>
      <fi_created>2020-01-02 03:04:05</fi_created><fi_modified>2021-01-01 00:00:00</fi_modified>
      <fi_localtime>0000-00-00 00:00:00</fi_localtime><fi_encrypted>1</fi_encrypted>
      <fi_orgid>3</fi_orgid><locker>0</locker><fi_access>0</fi_access>
      <fi_lastaccessed>2022-02-02 02:02:02</fi_lastaccessed>
      <refreshonbackgroundonly>1</refreshonbackgroundonly>
    </item></filelist></response>)");
  TItemInfo item;
  ASSERT_TRUE(ReadItemInfo(a.Child("filelist").first_child(), item));
  EXPECT_EQ(item.Id, "9007199254740993");
  EXPECT_EQ(item.Name, "Ünïcødé 📄.txt");
  EXPECT_EQ(item.FullName, "Ünïcødé 📄.txt");
  EXPECT_EQ(item.Size, "6000000000");
  EXPECT_EQ(item.Kind, fkFile);
  EXPECT_TRUE(item.IsEncrypted);
  EXPECT_FALSE(item.IsLocked);
  EXPECT_FALSE(item.IsReadOnly);
  EXPECT_EQ(item.CreationTime, "2020-01-02 03:04:05");
  EXPECT_EQ(item.LastWriteTime, "2021-01-01 00:00:00");
  EXPECT_EQ(item.LastAccessTime, "2022-02-02 02:02:02");
}

// The mapping is exact both ways: any other text, including an upper-case letter, a doubled letter
// or a leading space, reads as stGeneral with no trimming or case folding.
TEST(StructType, LettersBothWays) {
  const struct {
    TStructType Type;
    const char* Letter;
  } cases[] = {{stGeneral, "g"}, {stEmailBackup, "e"}, {stSync, "s"}, {stContact, "c"}};
  for (const auto& c : cases) {
    EXPECT_EQ(StructTypeLetter(c.Type), c.Letter);
    EXPECT_EQ(StructTypeFromText(c.Letter), c.Type);
  }
  for (const char* other : {"", "x", "E", "ss", " s"}) EXPECT_EQ(StructTypeFromText(other), stGeneral);
}

// The comment record nests a "comment" element inside "comment", and its text becomes Comment.
// fc_id fills Id and fi_id fills FileId. Either commentedat or commentdate gives Date, and the
// unknown "bogus" element is ignored. For contacts, fi_pid fills GroupId, iscategory "1" sets
// IsGroup, and the unsent EntryId stays empty. An editor service's "type" becomes Kind.
TEST(SmallReaders, CommentContactAndOnlineEditor) {
  Answer a(R"(<response>
    <comments>
      <comment><fc_id>10000000000</fc_id><fi_id>5</fi_id><comment>Ça va? 👍</comment>
        <commentedat>2024-01-01 10:00:00</commentedat><us_id>42</us_id><us_name>Zoë</us_name>
        <us_login>zoe</us_login><us_email>zoe@example.org</us_email><canedit>y</canedit></comment>
      <comment><commentdate>2024-02-02 10:00:00</commentdate><canedit>1</canedit><bogus/></comment>
    </comments>
    <contacts>
      <contact><fi_id>8</fi_id><fi_pid>2</fi_pid><name>Ærø</name><email>a@b.c</email>
        <iscategory>1</iscategory></contact>
      <contact><name>Lone</name></contact>
    </contacts>
    <services><service><name>zoho</name><type>Editor</type></service></services>
  </response>)");

  TFileComment first, second;
  ASSERT_TRUE(ReadFileComment(a.Child("comments").first_child(), first));
  EXPECT_EQ(first.Id, "10000000000");
  EXPECT_EQ(first.FileId, "5");
  EXPECT_EQ(first.Comment, "Ça va? 👍");
  EXPECT_EQ(first.Date, "2024-01-01 10:00:00");
  EXPECT_EQ(first.UserId, "42");
  EXPECT_EQ(first.UserName, "Zoë");
  EXPECT_EQ(first.UserLogin, "zoe");
  EXPECT_EQ(first.UserEmail, "zoe@example.org");
  EXPECT_TRUE(first.CanEdit);
  ASSERT_TRUE(ReadFileComment(a.Child("comments").last_child(), second));
  EXPECT_EQ(second.Date, "2024-02-02 10:00:00");
  EXPECT_FALSE(second.CanEdit);  // only "y" grants editing
  EXPECT_EQ(second.Id, "");

  TContact group, lone;
  ASSERT_TRUE(ReadContact(a.Child("contacts").first_child(), group));
  EXPECT_EQ(group.Id, "8");
  EXPECT_EQ(group.GroupId, "2");
  EXPECT_EQ(group.Name, "Ærø");
  EXPECT_EQ(group.Email, "a@b.c");
  EXPECT_TRUE(group.IsGroup);
  EXPECT_EQ(group.EntryId, "");
  ASSERT_TRUE(ReadContact(a.Child("contacts").last_child(), lone));
  EXPECT_EQ(lone.Name, "Lone");
  EXPECT_FALSE(lone.IsGroup);

  TOnlineEditor editor;
  ASSERT_TRUE(ReadOnlineEditor(a.Child("services").first_child(), editor));
  EXPECT_EQ(editor.Name, "zoho");
  EXPECT_EQ(editor.Kind, "Editor");
  EXPECT_EQ(editor.Title, "");  // a missing title is no error
}

// The group reader marks the record fkGroup and takes gr_id and gr_title; a null node returns
// false and empties the record, as the file readers do.
TEST(ReadGroupInfo, GroupElement) {
  Answer a("<response><group><gr_title>Team ☕</gr_title><gr_id>4294967296</gr_id></group></response>");
  TItemInfo info;
  ASSERT_TRUE(ReadGroupInfo(a.Child("group"), info));
  EXPECT_EQ(info.Kind, fkGroup);
  EXPECT_EQ(info.Id, "4294967296");
  EXPECT_EQ(info.Name, "Team ☕");
  EXPECT_FALSE(ReadGroupInfo(a.Child("file"), info));
  EXPECT_EQ(info.Id, "");
}

// ReadGroupList appends, so the pre-existing entry keeps index 0. Each group adds one fkGroup
// entry (Id and GroupId from gr_id, PId from gr_creator) followed by one fkUser entry per user,
// each with PId and GroupId set to the group's id and UserGroupName set to its title, although the
// users come first in the document. A user without us_id gets an empty Id, and a group with no
// users adds only itself: 1 + 3 + 1 = 5 entries.
TEST(ReadGroupList, GroupsFollowedByTheirMembers) {
  // Members come before the group's title here: they still carry the title.
  Answer a(R"(<response><grouplist>
    <group><gr_users><user><us_id>42</us_id><us_name>Me</us_name></user>
                     <user><us_name>Nameless id</us_name></user></gr_users>
           <gr_id>5000000000</gr_id><gr_creator>42</gr_creator><gr_title>Übergruppe</gr_title>
           <gr_description>d</gr_description></group>
    <group><gr_id>2</gr_id><gr_title>Empty</gr_title><gr_users/></group>
  </grouplist></response>)");
  std::vector<TFileInfo> list(1);  // the reader appends; clearing is the caller's choice
  ReadGroupList(a.Root(), list);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[1].Kind, fkGroup);
  EXPECT_EQ(list[1].Id, "5000000000");
  EXPECT_EQ(list[1].GroupId, "5000000000");
  EXPECT_EQ(list[1].PId, "42");
  EXPECT_EQ(list[1].Name, "Übergruppe");
  EXPECT_EQ(list[1].Description, "d");
  EXPECT_EQ(list[2].Kind, fkUser);
  EXPECT_EQ(list[2].Id, "42");
  EXPECT_EQ(list[2].UserId, "42");
  EXPECT_EQ(list[2].Name, "Me");
  EXPECT_EQ(list[2].PId, "5000000000");
  EXPECT_EQ(list[2].GroupId, "5000000000");
  EXPECT_EQ(list[2].UserGroupName, "Übergruppe");
  EXPECT_EQ(list[3].Kind, fkUser);
  EXPECT_EQ(list[3].Id, "");
  EXPECT_EQ(list[4].Name, "Empty");

  // A grouplist with no groups and an answer with no grouplist both append nothing.
  Answer none("<response><grouplist/></response>");
  std::vector<TFileInfo> empty;
  ReadGroupList(none.Root(), empty);
  ReadGroupList(Answer("<response/>").Root(), empty);
  EXPECT_TRUE(empty.empty());
}

// The root-level fi_url becomes the first link with an empty FileName, even though it follows
// "urls" in the document, and each url then adds one link in document order; a url without fi_name
// gets an empty FileName.
TEST(ReadShareLinks, RootLinkFirstThenEachUrl) {
  Answer a(R"(<response><urls>
      <url><fi_name>b.txt</fi_name><fi_url>https://x/b</fi_url></url>
      <url><fi_url>https://x/c</fi_url></url></urls>
    <fi_url>https://x/a</fi_url></response>)");
  std::vector<TShareLink> links;
  ReadShareLinks(a.Root(), links);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].FileLink, "https://x/a");
  EXPECT_EQ(links[0].FileName, "");
  EXPECT_EQ(links[1].FileName, "b.txt");
  EXPECT_EQ(links[1].FileLink, "https://x/b");
  EXPECT_EQ(links[2].FileName, "");
  EXPECT_EQ(links[2].FileLink, "https://x/c");

  std::vector<TShareLink> none;
  ReadShareLinks(Answer("<response><urls/></response>").Root(), none);
  EXPECT_TRUE(none.empty());
}

// The total must be a whole signed 64-bit number: INT64_MAX is accepted, one more reads as 0, and
// trailing letters, empty text, a lone "-" or a missing element also give 0.
TEST(ReadTotalCount, SixtyFourBitsOrZero) {
  const struct {
    const char* Xml;
    std::int64_t Total;
  } cases[] = {
      {"<r><total>5000000000</total></r>", 5000000000},
      {"<r><total>9223372036854775807</total></r>", INT64_MAX},
      {"<r><total>9223372036854775808</total></r>", 0},
      {"<r><total>12abc</total></r>", 0},
      {"<r><total></total></r>", 0},
      {"<r><total>-</total></r>", 0},
      {"<r/>", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Xml);
    EXPECT_EQ(ReadTotalCount(Answer(c.Xml).Root()), c.Total);
  }
}

// The answer readers read "file" first, then let the root-level filepath, lockedtime,
// lockedusername and lockeduser override it. Here lockeduser 77 overrides the file's locker "0",
// and because 77 is not kMe both records turn read-only, unlike ReadItemInfo, where a lock never
// sets read-only.
TEST(ReadFileInfoAnswer, RootElementsOverrideTheFileAndApplyWithoutIt) {
  Answer a(R"(<response><file><fi_id>1</fi_id><fi_name>a.txt</fi_name><locker>0</locker></file>
    <filepath>/Docs/a.txt</filepath><lockedtime>2024-05-05 05:05:05</lockedtime>
    <lockedusername>Eve</lockedusername><lockeduser>77</lockeduser></response>)");
  TFileInfo info;
  ASSERT_TRUE(ReadFileInfoAnswer(a.Root(), info, kMe));
  EXPECT_EQ(info.Id, "1");
  EXPECT_EQ(info.FullName, "/Docs/a.txt");
  EXPECT_EQ(info.LockedDate, "2024-05-05 05:05:05");
  EXPECT_EQ(info.LockedUserName, "Eve");
  EXPECT_EQ(info.LockedUserId, "77");
  EXPECT_TRUE(info.IsLocked);
  EXPECT_TRUE(info.IsReadOnly);

  TItemInfo item;
  ASSERT_TRUE(ReadItemInfoAnswer(a.Root(), item, kMe));
  EXPECT_EQ(item.FullName, "/Docs/a.txt");
  EXPECT_TRUE(item.IsLocked);
  EXPECT_TRUE(item.IsReadOnly);

  // Locked by the signed-in user, and no "file": false, yet the root elements count.
  Answer mine("<response><filepath>/x</filepath><lockeduser>42</lockeduser></response>");
  EXPECT_FALSE(ReadFileInfoAnswer(mine.Root(), info, kMe));
  EXPECT_EQ(info.FullName, "/x");
  EXPECT_TRUE(info.IsLocked);
  EXPECT_FALSE(info.IsReadOnly);
  EXPECT_FALSE(ReadItemInfoAnswer(mine.Root(), item, kMe));
  EXPECT_TRUE(item.IsLocked);
  EXPECT_FALSE(item.IsReadOnly);
}

namespace {

// The code starts as "before" so a caller can tell whether the reader wrote an auto-login code at
// all.
TUserInfo ReadUser(const char* Xml, std::string* AutoLoginCode = nullptr) {
  TUserInfo info;
  ResetUserInfo(info);
  std::string code = "before";
  ReadUserInfo(Answer(Xml).Root(), info, code);
  if (AutoLoginCode) *AutoLoginCode = code;
  return info;
}

}  // namespace

// us_isorg "1" makes a member but not an admin, and membership alone permits locking. " 25 " still
// reads as 25, while the user's own " 7d " expiry keeps its spaces. HasVelmoDAV is true here with
// extra_webdav "0" and extra_webdavfree "1". Permissions and integrations are read from the root,
// outside userinfo.
TEST(UserInfo, FullAnswer) {
  std::string code;
  const TUserInfo u = ReadUser(R"(<response><userinfo>
      <us_id>6000000000</us_id><us_name>Jürgen 山田</us_name><us_login>jy</us_login>
      <us_organization>12</us_organization><us_isorg>1</us_isorg>
      <us_autologincode>alc</us_autologincode>
      <us_options><workwithtrash>y</workwithtrash><enablefax>y</enablefax>
        <pwdrequireforshare>y</pwdrequireforshare><pwdrequireforshortshare>n</pwdrequireforshortshare>
        <forceshareexpiretime> 7d </forceshareexpiretime><shareddownloadlimit> 25 </shareddownloadlimit>
        <sharedinfofields>name,reason</sharedinfofields><extra_webdav>0</extra_webdav>
        <extra_webdavfree>1</extra_webdavfree><extra_lockfile>1</extra_lockfile>
        <unknown>1</unknown></us_options>
    </userinfo>
    <permissions><cancreateorgfolder>y</cancreateorgfolder><candeleteorgfolder>n</candeleteorgfolder></permissions>
    <integrations><solr>y</solr></integrations></response>)", &code);
  EXPECT_EQ(u.Id, "6000000000");
  EXPECT_EQ(u.Name, "Jürgen 山田");
  EXPECT_EQ(u.UserName, "jy");
  EXPECT_EQ(u.OrgId, "12");
  EXPECT_TRUE(u.IsOrgMember);
  EXPECT_FALSE(u.IsOrgAdmin);
  EXPECT_TRUE(u.CanLockFiles);
  EXPECT_EQ(code, "alc");
  EXPECT_TRUE(u.RecycleBin);
  EXPECT_TRUE(u.FaxEnabled);
  EXPECT_TRUE(u.LinkSharingRequiresPassword);
  EXPECT_FALSE(u.LinkSharingShortRequiresPassword);
  EXPECT_EQ(u.LinkSharingExpireTime, " 7d ");  // the user's own expiry is kept as sent
  EXPECT_EQ(u.LinkSharingDownloadLimit, 25);
  EXPECT_EQ(u.LinkSharingInfoFields, TShareInfoFields("101"));  // reason, name
  EXPECT_TRUE(u.HasVelmoDAV);
  EXPECT_TRUE(u.CanCreateOrgFolder);
  EXPECT_FALSE(u.CanDeleteOrgFolder);
  EXPECT_TRUE(u.Integrations.FullText);
}

// Organisation options beat the user's own although they come first in the document. Unlike the
// user's own expiry, the organisation's is trimmed (" 30 " to "30"). The organisation's unreadable
// limit "x" gives 0 rather than falling back to the user's 3, and only the organisation's field
// list counts.
TEST(UserInfo, OrganisationOptionsOverrideTheUsersOwn) {
  const TUserInfo u = ReadUser(R"(<response><userinfo>
      <orgoptions><pwdrequireforshare>n</pwdrequireforshare><pwdrequireforshortshare>y</pwdrequireforshortshare>
        <forceshareexpiretime> 30 </forceshareexpiretime><shareddownloadlimit>x</shareddownloadlimit>
        <sharedinfofields>email</sharedinfofields></orgoptions>
      <us_options><pwdrequireforshare>y</pwdrequireforshare><forceshareexpiretime>1</forceshareexpiretime>
        <shareddownloadlimit>3</shareddownloadlimit><sharedinfofields>name reason</sharedinfofields></us_options>
    </userinfo></response>)");
  EXPECT_FALSE(u.LinkSharingRequiresPassword);
  EXPECT_TRUE(u.LinkSharingShortRequiresPassword);
  EXPECT_EQ(u.LinkSharingExpireTime, "30");
  EXPECT_EQ(u.LinkSharingDownloadLimit, 0);
  EXPECT_EQ(u.LinkSharingInfoFields, TShareInfoFields().set(sifEmail));
}

// us_isorg "2" makes member and admin, "1" member only, "0" and "3" neither. Without
// extra_lockfile, locking follows membership. "0" forbids locking even for an admin, while "1"
// permits it for "3" but not for "0".
TEST(UserInfo, OrganisationRoleAndLockingPermission) {
  const struct {
    const char* IsOrg;
    const char* ExtraLockFile;  // nullptr: element absent
    bool Member, Admin, CanLock;
  } cases[] = {
      {"2", nullptr, true, true, true},   {"1", nullptr, true, false, true},
      {"0", nullptr, false, false, false}, {"2", "0", true, true, false},
      {"0", "1", false, false, false},     {"3", "1", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.IsOrg) + "/" + (c.ExtraLockFile ? c.ExtraLockFile : "-"));
    // The options come first in the document: they still apply after "us_isorg".
    std::string xml = "<response><userinfo><us_options>";
    if (c.ExtraLockFile) xml += std::string("<extra_lockfile>") + c.ExtraLockFile + "</extra_lockfile>";
    xml += std::string("</us_options><us_isorg>") + c.IsOrg + "</us_isorg></userinfo></response>";
    const TUserInfo u = ReadUser(xml.c_str());
    EXPECT_EQ(u.IsOrgMember, c.Member);
    EXPECT_EQ(u.IsOrgAdmin, c.Admin);
    EXPECT_EQ(u.CanLockFiles, c.CanLock);
  }
}

// 4294967296 is 2^32, one past the 32-bit range, so the limit reads as 0. The text-only
// permissions block and the empty integrations element leave their flags false.
TEST(UserInfo, OddShapesAndOutOfRangeLimit) {
  std::string code;
  // No userinfo at all: the reset values stand and the login code is untouched.
  TUserInfo none = ReadUser("<response><status>ok</status></response>", &code);
  EXPECT_EQ(none.Id, "0");
  EXPECT_EQ(none.Name, "Unknown");
  EXPECT_EQ(code, "before");

  // An empty name becomes "Unknown"; a limit beyond 32 bits reads as none; a
  // permissions block without its children changes nothing.
  TUserInfo odd = ReadUser(R"(<response><userinfo><us_name></us_name>
      <us_options><shareddownloadlimit>4294967296</shareddownloadlimit></us_options></userinfo>
      <permissions>broken</permissions><integrations/></response>)");
  EXPECT_EQ(odd.Name, "Unknown");
  EXPECT_EQ(odd.LinkSharingDownloadLimit, 0);
  EXPECT_FALSE(odd.CanCreateOrgFolder);
  EXPECT_FALSE(odd.Integrations.FullText);
}

// Reset sets Id to "0" and Name to "Unknown" and clears the org roles, recycle bin, DAV,
// org-folder creation, link-password, expiry, limit and full-text values. It leaves UserName,
// FaxEnabled, CanDeleteOrgFolder, CanLockFiles and LinkSharingShortRequiresPassword as they were,
// so those keep stale values unless a reader writes them.
TEST(UserInfo, ResetClearsOnlyTheFieldsEachAnswerSetsAfresh) {
  TUserInfo u;
  u.Id = "9";
  u.Name = "Old";
  u.UserName = "old";
  u.IsOrgAdmin = u.IsOrgMember = u.RecycleBin = u.HasVelmoDAV = u.CanCreateOrgFolder = true;
  u.LinkSharingRequiresPassword = u.LinkSharingShortRequiresPassword = true;
  u.FaxEnabled = u.CanDeleteOrgFolder = u.CanLockFiles = true;
  u.LinkSharingExpireTime = "1";
  u.LinkSharingDownloadLimit = 5;
  u.Integrations.FullText = true;
  ResetUserInfo(u);
  EXPECT_EQ(u.Id, "0");
  EXPECT_EQ(u.Name, "Unknown");
  EXPECT_FALSE(u.IsOrgAdmin || u.IsOrgMember || u.RecycleBin || u.HasVelmoDAV ||
               u.CanCreateOrgFolder || u.LinkSharingRequiresPassword || u.Integrations.FullText);
  EXPECT_EQ(u.LinkSharingExpireTime, "");
  EXPECT_EQ(u.LinkSharingDownloadLimit, 0);
  EXPECT_EQ(u.UserName, "old");
  EXPECT_TRUE(u.FaxEnabled && u.CanDeleteOrgFolder && u.CanLockFiles &&
              u.LinkSharingShortRequiresPassword);
}
