// The node tree: child look-ups, the lock-file pairing, full names and path look-ups.
#include "drive/cloud_file.h"
#include "drive/drive_editor_files.h"
#include "drive/inode_numbers.h"

#include "platform/fskit_types.h"

#include <gtest/gtest.h>

namespace {

// \docs\report.txt, \docs\sub\, \b.txt
TCloudFilePtr SampleTree() {
  auto root = TCloudFile::Create("\\", true);
  auto docs = TCloudFile::Create("docs", true);
  root->Add(docs);
  docs->Add(TCloudFile::Create("report.txt", false));
  docs->Add(TCloudFile::Create("sub", true));
  root->Add(TCloudFile::Create("b.txt", false));
  return root;
}

TEST(CloudFile, NewNodesCarryTheirKindInTheAttributes) {
  auto file = TCloudFile::Create("a", false);
  auto folder = TCloudFile::Create("f", true);
  EXPECT_EQ(file->FileAttributes(), 0x2000u);
  EXPECT_EQ(folder->FileAttributes(), 0x2010u);
  EXPECT_FALSE(file->IsFolder());
  EXPECT_TRUE(folder->IsFolder());
  EXPECT_TRUE(folder->IsEmpty());
  EXPECT_EQ(file->Items(), nullptr);
}

TEST(CloudFile, FullNamesHaveOneSeparatorPerLevel) {
  auto root = SampleTree();
  TCloudFilePtr node;
  ASSERT_TRUE(FindCloudFileIn(root, "\\docs\\report.txt", node));
  EXPECT_EQ(node->FullName(), "\\docs\\report.txt");
  ASSERT_TRUE(FindCloudFileIn(root, "\\b.txt", node));
  EXPECT_EQ(node->FullName(), "\\b.txt");
  EXPECT_EQ(root->FullName(), "\\");
}

TEST(CloudFile, PathLookUpsIgnoreCaseAndEmptyNames) {
  auto root = SampleTree();
  struct Case {
    const char* path;
    bool found;
    const char* full;
  } cases[] = {
      {"", true, "\\"},
      {"\\", true, "\\"},
      {"\\\\", true, "\\"},
      {"\\DOCS\\REPORT.TXT", true, "\\docs\\report.txt"},
      {"docs\\\\sub\\", true, "\\docs\\sub"},
      {"\\docs\\b.txt", false, ""},      // b.txt exists only in the root
      {"\\a\\b.txt", false, ""},         // a does not exist
      {"\\b.txt\\x", false, ""},         // below a file
  };
  for (const auto& c : cases) {
    TCloudFilePtr node;
    EXPECT_EQ(FindCloudFileIn(root, c.path, node), c.found) << c.path;
    if (c.found) {
      EXPECT_EQ(node->FullName(), c.full) << c.path;
    }
  }
}

TEST(CloudFile, ParentAndFolderOrParentLookUps) {
  auto root = SampleTree();
  TCloudFilePtr node;
  ASSERT_TRUE(FindParentFolderIn(root, "\\docs\\new.txt", node));
  EXPECT_EQ(node->FullName(), "\\docs");
  ASSERT_TRUE(FindParentFolderIn(root, "\\x.txt", node));
  EXPECT_EQ(node, root);
  EXPECT_FALSE(FindParentFolderIn(root, "\\nope\\x.txt", node));

  EXPECT_TRUE(FindFolderOrParentIn(root, "\\docs\\sub", node));
  EXPECT_EQ(node->Name(), "sub");
  EXPECT_FALSE(FindFolderOrParentIn(root, "\\docs\\report.txt", node));  // a file: false, with it
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Name(), "report.txt");
  EXPECT_TRUE(FindFolderOrParentIn(root, "\\docs\\missing.txt", node));
  EXPECT_EQ(node->Name(), "docs");
}

TEST(CloudFile, NonAsciiNamesCompareWithoutCase) {
  auto root = TCloudFile::Create("\\", true);
  root->Add(TCloudFile::Create("Ärger.txt", false));
  TCloudFilePtr node;
  EXPECT_TRUE(root->GetItemByName("ärger.TXT", node));
  EXPECT_TRUE(SameCloudName("STRASSE", "strasse"));
  EXPECT_FALSE(SameCloudName("a", "b"));
}

TEST(CloudFile, OneCaseRuleForEveryName) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Ä.txt", "ä.TXT", true},
      {"ÉTÉ", "été", true},
      {"ΣΟΦΊΑ", "σοφία", true},
      {"ς", "Σ", true},               // final sigma has the upper case of sigma
      {"ı", "I", true},               // dotless i upper-cases to I
      {"straße", "STRASSE", false},   // no single-character upper case: two names
      {"Ä.txt", "A.txt", false},
      {"caf\xE9.txt", "caf\xE8.txt", false},          // bytes that are no UTF-8
      {"caf\xE9.txt", "caf\xEF\xBF\xBD.txt", false},  // and the character they would decode to
      {"caf\xE9.TXT", "CAF\xE9.txt", true},           // ASCII letters of such a name still fold
      {"\xC3\xA4", "\xC3", false},                    // a cut sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(SameCloudName(c.a, c.b), c.same);
    EXPECT_EQ(CloudNameKey(c.a) == CloudNameKey(c.b), c.same);
  }
  // Two names differing in one stray byte are two children.
  auto root = TCloudFile::Create("\\", true);
  auto e9 = TCloudFile::Create("caf\xE9.txt", false);
  auto e8 = TCloudFile::Create("caf\xE8.txt", false);
  root->Add(e9);
  root->Add(e8);
  EXPECT_EQ(root->Count(), 2u);
  TCloudFilePtr node;
  ASSERT_TRUE(root->GetItemByName("caf\xE9.txt", node));
  EXPECT_EQ(node, e9);
  EXPECT_FALSE(root->GetItemByName("caf\xEF\xBF\xBD.txt", node));
  EXPECT_FALSE(IsValidUtf8("caf\xE9.txt"));
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));       // an overlong "/"
  EXPECT_TRUE(IsValidUtf8("caf\xC3\xA9.txt"));
}

TEST(CloudFile, PathsTakeTheTreesSpelling) {
  auto root = SampleTree();
  struct Case {
    const char* path;
    bool keepLast;
    const char* spelled;
  } cases[] = {
      {"\\DOCS\\REPORT.TXT", false, "\\docs\\report.txt"},
      {"\\Docs\\New.TXT", false, "\\docs\\New.TXT"},           // not known: as given
      {"\\DOCS\\REPORT.TXT", true, "\\docs\\REPORT.TXT"},      // a name being given
      {"\\Missing\\SUB\\x", false, "\\Missing\\SUB\\x"},     // nothing below an unknown name
      {"\\docs\\\\Sub\\", false, "\\docs\\sub"},
      {"\\", false, "\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SpellLikeTree(root, c.path, c.keepLast), c.spelled);
  }
}

TEST(EditorFiles, ABackupNameIsASafeSaveOnlyFromAnEditorThatSavesSo) {
  struct Case {
    const char* name;
    const char* process;
    bool aside;
  } cases[] = {
      {"report.docx.tmp", "soffice.bin", true},  // ".tmp" from any program
      {"~WRL0001.TMP", "mv", true},
      {"report.txt~", "vim", true},
      {"report.txt~", "vim.basic", true},
      {"report.txt~", "nvim", true},
      {"report.txt~", "emacs-gtk", true},
      {"#report.txt#", "emacs", true},
      {"report.txt~", "gnome-text-editor", true},
      {"report.txt~", "mv", false},             // the user's own name
      {"#report.txt#", "nautilus", false},
      {"report.txt~", "", false},
      {"report.txt", "vim", false},             // not a backup name at all
      {"report.txt~", "vimdiff-helper", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " by " + c.process);
    EXPECT_EQ(IsSafeSaveAsideName(c.name, c.process), c.aside);
  }
}

TEST(CloudFile, AddReplacesAnEntryWithoutClearingTheFormerNode) {
  auto root = TCloudFile::Create("\\", true);
  auto first = TCloudFile::Create("x", true);
  first->Add(TCloudFile::Create("inner", false));
  root->Add(first);
  auto second = TCloudFile::Create("X", false);
  root->Add(second);
  TCloudFilePtr node;
  ASSERT_TRUE(root->GetItemByName("x", node));
  EXPECT_EQ(node, second);
  EXPECT_EQ(root->Count(), 1u);
  EXPECT_FALSE(first->IsEmpty());  // not cleared, still usable by whoever holds it
}

TEST(CloudFile, RemovedNodesStayValidForTheirHolders) {
  auto root = SampleTree();
  TCloudFilePtr docs, report;
  ASSERT_TRUE(FindCloudFileIn(root, "\\docs", docs));
  ASSERT_TRUE(FindCloudFileIn(root, "\\docs\\report.txt", report));
  docs->Remove();
  TCloudFilePtr gone;
  EXPECT_FALSE(FindCloudFileIn(root, "\\docs", gone));
  EXPECT_FALSE(docs->Parent());
  root.reset();  // the whole tree goes; the held nodes stay readable
  EXPECT_EQ(report->Name(), "report.txt");
  EXPECT_EQ(report->FullName(), "docs\\report.txt");  // below a folder that left the tree
}

TEST(CloudFile, ClearEmptiesAndMarksTheFolderUnloaded) {
  auto root = SampleTree();
  root->TimeLoaded = 5;
  TCloudFilePtr report;
  ASSERT_TRUE(FindCloudFileIn(root, "\\docs\\report.txt", report));
  root->Clear();
  EXPECT_TRUE(root->IsEmpty());
  EXPECT_EQ(root->TimeLoaded, 0);
  EXPECT_FALSE(report->Parent());  // its folder was cleared and let go
}

TEST(CloudFile, RenameMovesTheEntry) {
  auto root = SampleTree();
  TCloudFilePtr node;
  ASSERT_TRUE(FindCloudFileIn(root, "\\b.txt", node));
  node->Rename("c.txt");
  EXPECT_FALSE(FindCloudFileIn(root, "\\b.txt", node));
  ASSERT_TRUE(FindCloudFileIn(root, "\\C.TXT", node));
  EXPECT_EQ(node->Name(), "c.txt");
}

TEST(CloudFile, IdAndPreviousNameLookUps) {
  auto root = SampleTree();
  TCloudFilePtr node;
  ASSERT_TRUE(FindCloudFileIn(root, "\\b.txt", node));
  node->SetId("Ab12");
  node->SetPreviousName("Old.txt");
  TCloudFilePtr found;
  EXPECT_TRUE(root->GetItemById("Ab12", found));
  EXPECT_EQ(found, node);
  EXPECT_FALSE(root->GetItemById("ab12", found));  // ids respect case
  EXPECT_TRUE(root->GetItemByPreviousName("old.TXT", found));
  EXPECT_EQ(found, node);
  EXPECT_FALSE(root->GetItemByPreviousName("", found));
}

TEST(CloudFile, LockFilesPairWithTheirDocuments) {
  struct Case {
    const char* document;
    const char* lock;
    bool paired;
  } cases[] = {
      {"Document.docx", "~$cument.docx", true},   // from the third character on
      {"Document.docx", "~$Document.docx", true},  // "~$" and the name
      {"Document.docx", "~$ocument.docx", true},   // "~$" and the name without its first
      {"Report.odt", ".~lock.Report.odt#", true},
      {"Report.odt", ".~LOCK.report.ODT#", true},
      {"plan.dwg", "PLAN.dwl", true},
      {"plan.DWG", "plan.dwl", false},  // the .dwg ending respects case
      {"Document.docx", "~$other.docx", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLockFileOf(c.document, c.lock), c.paired) << c.document << " / " << c.lock;
    auto root = TCloudFile::Create("\\", true);
    root->Add(TCloudFile::Create(c.document, false));
    TCloudFilePtr node;
    EXPECT_EQ(root->GetItemByLockName(c.lock, node), c.paired) << c.lock;
  }
}

TEST(CloudFile, AnAmbiguousLockFilePairsWithNoDocument) {
  auto root = TCloudFile::Create("\\", true);
  for (const char* name : {"Document.docx", "XXcument.docx", "Report.odt", "notes.txt"})
    root->Add(TCloudFile::Create(name, false));
  TCloudFilePtr node;
  // Two documents pair only by the loose rule: none is taken.
  EXPECT_FALSE(root->GetItemByLockName("~$cument.docx", node));
  // One exact pairing wins over loose ones.
  ASSERT_TRUE(root->GetItemByLockName("~$Document.docx", node));
  EXPECT_EQ(node->Name(), "Document.docx");
  // The Linux editors' lock files.
  ASSERT_TRUE(root->GetItemByLockName(".notes.txt.swp", node));
  EXPECT_EQ(node->Name(), "notes.txt");
  ASSERT_TRUE(root->GetItemByLockName(".Report.odt.kate-swp", node));
  EXPECT_EQ(node->Name(), "Report.odt");
  ASSERT_TRUE(root->GetItemByLockName(".#notes.txt", node));
  EXPECT_EQ(node->Name(), "notes.txt");
}

TEST(EditorFiles, LockAndTemporaryNames) {
  struct Case {
    const char* name;
    bool lock, temporary;
  } cases[] = {
      {"~$report.docx", true, false},  {".~lock.report.odt#", true, false}, {"plan.DWL", true, false},
      {".report.txt.swp", true, false}, {".report.txt.swo", true, false},    {".a.kate-swp", true, false},
      {".#report.txt", true, false},    {"report.txt~", false, true},        {".goutputstream-Q1W2E3", false, true},
      {"#report.txt#", false, true},    {"lu12345.TMP", false, true},        {"report.txt", false, false},
      {".swp", false, false},           {"~", false, false},                 {"#", false, false},
      {".bashrc", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLockFileName(c.name), c.lock) << c.name;
    EXPECT_EQ(IsTemporaryName(c.name), c.temporary) << c.name;
  }
}

}  // namespace

namespace {

// A node's inode number is given once and kept whatever id or name the node takes; an id
// is a node's number only while no live node shows it.
TEST(InodeNumbers, ANodeKeepsItsNumberAndAnIdNumbersOneLiveNodeAtATime) {
  TInodeNumbers numbers;
  auto folder = TCloudFile::Create("docs", true);

  auto made = TCloudFile::Create("new.txt", false);  // made here: no id yet
  folder->Add(made);
  const uint64_t own = numbers.Of(*made);
  EXPECT_GT(own, TInodeNumbers::kOwnNumberBase);
  made->SetId("1370");
  made->Rename("renamed.txt");
  EXPECT_EQ(numbers.Of(*made), own);

  auto listed = TCloudFile::Create("listed.txt", false);
  listed->SetId("1371");
  EXPECT_EQ(numbers.Of(*listed), 1371u);
  listed->SetId("1372");
  EXPECT_EQ(numbers.Of(*listed), 1371u);

  // The same item seen again (moved on the server) while its first node lives on, say
  // in an open file: a number of its own, never two nodes with one number.
  auto again = TCloudFile::Create("moved.txt", false);
  again->SetId("1371");
  const uint64_t second = numbers.Of(*again);
  EXPECT_NE(second, 1371u);
  EXPECT_NE(second, own);
  // Once the first node is freed, a node first seen with the id shows the id.
  listed.reset();
  auto third = TCloudFile::Create("moved.txt", false);
  third->SetId("1371");
  EXPECT_EQ(numbers.Of(*third), 1371u);
  // An id beyond the numbers ids may have, or none at all: a number of its own.
  auto huge = TCloudFile::Create("huge.txt", false);
  huge->SetId(std::to_string(TInodeNumbers::kOwnNumberBase + 5));
  EXPECT_GT(numbers.Of(*huge), second);
}

}  // namespace
