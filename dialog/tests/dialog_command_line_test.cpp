// The command-line rules of Velmo.Dialog as a table: what each line selects or why it is
// refused.
#include "dialog/dialog_command_line.h"
#include "dialog/verb_actions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Builds $HOME/cmdline if it is missing and writes a one-character file Name in it, returning the
// full path. The tests need files that really exist, because an existing file as the only argument
// selects save mode and attach mode looks for its fourth argument on disk.
std::string TempFile(const std::string& Name) {
  const std::string dir = std::string(std::getenv("HOME")) + "/cmdline";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + Name;
  // The temporary stream is closed at the end of this statement, so the file is on disk with its
  // content before the path is returned.
  std::ofstream(path) << "x";
  return path;
}

// One command line together with the verb, FilePath and RemoteId it must yield; an empty id means
// the line gives none.
struct VerbCase {
  std::vector<std::string> args;
  TDialogVerb verb;
  std::string path;
  std::string id;
};

// Verbs take "/" or "-" and any case, and may stand in argument 1 or 4. When both positions hold a
// verb, the parser keeps the one that comes first in its own verb list, not the one in a set
// position. The cases pin that order pair by pair: email before share, publish before download,
// tweet before fax. "/comments" and "/comment" are separate verbs. An empty id, as in the fax
// case, is accepted and stays empty. The largest value a signed 64-bit integer holds is accepted
// as an id.
TEST(DialogCommandLine, VerbsAnywhereAnyCaseFirstOfTheListWins) {
  const std::vector<VerbCase> cases = {
      {{"/LOCK", "D:\\Folder\\report.docx"}, TDialogVerb::Lock, "D:\\Folder\\report.docx", ""},
      {{"-Lock", "x.docx", "77"}, TDialogVerb::Lock, "x.docx", "77"},
      {{"x.docx", "3", "7", "/lock"}, TDialogVerb::Lock, "3", "7"},  // the path is always argument 2
      // The path and id positions never hold a verb: remote paths of the virtual drive
      // start with "/" and may read like one.
      {{"/lock", "/Email"}, TDialogVerb::Lock, "/Email", ""},
      {{"/comments", "/Email", "5"}, TDialogVerb::Comments, "/Email", "5"},
      {{"/Lock", "/Report"}, TDialogVerb::Lock, "/Report", ""},
      {{"/share", "/Publish", "5", "/email"}, TDialogVerb::Email, "/Publish", "5"},
      {{"/comments", "a.txt", "5"}, TDialogVerb::Comments, "a.txt", "5"},
      {{"/comment", "a.txt", "5"}, TDialogVerb::Comment, "a.txt", "5"},
      {{"/share", "a.txt", "5", "/email"}, TDialogVerb::Email, "a.txt", "5"},
      {{"/download", "a", "1", "/publish"}, TDialogVerb::Publish, "a", "1"},
      {{"/fax", "a", "", "/tweet"}, TDialogVerb::Tweet, "a", ""},
      {{"-SHARELINK", "a"}, TDialogVerb::ShareLink, "a", ""},
      {{"/properties", "a", "9223372036854775807"}, TDialogVerb::Properties, "a", "9223372036854775807"},
      {{"/annotate", "a"}, TDialogVerb::Annotate, "a", ""},
  };
  // SCOPED_TRACE names the first argument, so a failing expectation shows which line broke.
  for (const VerbCase& c : cases) {
    const TDialogCommandLine cl = ParseDialogCommandLine(c.args);
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(cl.Error, "");
    EXPECT_EQ(cl.Verb, c.verb);
    EXPECT_EQ(cl.FilePath, c.path);
    EXPECT_EQ(cl.RemoteId, c.id);
  }
  // A verb must match as a whole word after its prefix. A bare word with no prefix is no verb, and
  // neither is the prefix alone.
  EXPECT_EQ(VerbOfArgument("/commentsx"), TDialogVerb::None);
  EXPECT_EQ(VerbOfArgument("lock"), TDialogVerb::None);
  EXPECT_EQ(VerbOfArgument("/"), TDialogVerb::None);
}

// One command line together with the dialog type, calling application, first filter and caller
// window it must yield.
struct ModeCase {
  std::vector<std::string> args;
  TOpenSaveDialogType type;
  TOfficeApp app;
  int filter;
  std::int64_t caller;
};

// A mode word is "/open", "/save" or "/uplo", then three letters and a digit. For "mso" the digit
// picks the Office application and the filter is the digit plus 1: "/openmso2" gives PowerPoint
// and filter 3. A digit with no application still gets the filter ("/openmso7" gives 8). For "ooo"
// the filter is 7 plus the digit: "/openooo3" gives Draw and 10. Past 5 it is -1. A caller token
// in argument 2 sets the filter back to 0, which means all files. A digit that is not a number
// leaves everything at its default.
TEST(DialogCommandLine, ModeDigitsPickTheCallerAndTheFirstFilter) {
  const std::vector<ModeCase> cases = {
      {{}, osOpen, caUnknown, 0, 0},
      {{"/openmso0"}, osOpen, caWord, 1, 0},
      {{"/openmso1"}, osOpen, caExcel, 2, 0},
      {{"/openmso2"}, osOpen, caPowerPoint, 3, 0},
      {{"/openmso3"}, osOpen, caOutlook, 4, 0},
      {{"/openmso3", "4242", "0"}, osOpen, caOutlook, 0, 4242},  // a mail being written
      {{"/openmso4", "17"}, osOpen, caOutlookExpress, 0, 17},
      {{"/openmso5"}, osOpen, caAccess, 5, 0},
      {{"/openmso6"}, osOpen, caPublisher, 6, 0},
      {{"/openmso7"}, osOpen, caUnknown, 8, 0},
      {{"/openooo0"}, osOpen, caWriter, 7, 0},
      {{"/openooo3"}, osOpen, caDraw, 10, 0},
      {{"/openooo5"}, osOpen, caMath, 12, 0},
      {{"/openooo6"}, osOpen, caUnknown, -1, 0},  // past the end: no filter
      {{"/openmsoX"}, osOpen, caUnknown, 0, 0},
      {{"/openxyz2"}, osOpen, caPowerPoint, 2, 0},  // not "mso": no +1
      {{"/savemso0", "C:\\x\\a.docx"}, osSave, caWord, 1, 0},
      {{"/uplomso1", "b.xlsx"}, osSave, caExcel, 2, 0},
  };
  for (const ModeCase& c : cases) {
    const TDialogCommandLine cl = ParseDialogCommandLine(c.args);
    // An empty argument list has no front(), so it gets its own label.
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.front());
    EXPECT_EQ(cl.Error, "");
    EXPECT_FALSE(cl.IsVerbMode());
    EXPECT_EQ(cl.DialogType, c.type);
    EXPECT_EQ(cl.CallingApp, c.app);
    EXPECT_EQ(cl.FilterIndex, c.filter);
    EXPECT_EQ(cl.CallerWindow, c.caller);
    // Attach mode needs "1" in argument 3; the "0" in the mail-window case keeps it off.
    EXPECT_FALSE(cl.AttachMode);
  }
}

TEST(DialogCommandLine, SaveModeFindsItsFile) {
  const std::string file = TempFile("a.docx");
  TDialogCommandLine cl = ParseDialogCommandLine({"/savemso0", "C:\\x\\a.docx"});
  EXPECT_EQ(cl.FileToSave, "C:\\x\\a.docx") << "argument 2 names the file; it need not exist";
  // No mode word here. The single argument is an existing file, which TempFile made, and that
  // alone switches to save mode.
  cl = ParseDialogCommandLine({file});
  EXPECT_EQ(cl.DialogType, osSave) << "an existing file as argument 1 is saved";
  EXPECT_EQ(cl.FileToSave, file);
  cl = ParseDialogCommandLine({"/openmso0", "55"});
  EXPECT_EQ(cl.FileToSave, "") << "open mode has no file to save";
  // Save mode takes argument 2 as the file to save whatever the caller token holds.
  cl = ParseDialogCommandLine({"/savemso3", "4242"});
  // The same token serves as the caller window and as the file to save.
  EXPECT_EQ(cl.CallerWindow, 4242);
  EXPECT_EQ(cl.FileToSave, "4242");
  // A path there that reads like a verb is a path.
  cl = ParseDialogCommandLine({"/savemso0", "/Report"});
  EXPECT_EQ(cl.Error, "");
  EXPECT_FALSE(cl.IsVerbMode());
  EXPECT_EQ(cl.FileToSave, "/Report");
}

TEST(DialogCommandLine, NoPathArgumentIsAVerb) {
  // Argument 2 of the dialog modes is the caller token or the file to save.
  TDialogCommandLine cl = ParseDialogCommandLine({"x.docx", "/lock"});
  EXPECT_FALSE(cl.IsVerbMode());
  EXPECT_EQ(cl.Error, "the caller window \"/lock\" is not a whole number");
  // Argument 4 of attach mode names a local file.
  cl = ParseDialogCommandLine({"/openmso3", "4242", "1", "/Email"});
  EXPECT_EQ(cl.Error, "");
  EXPECT_FALSE(cl.IsVerbMode());
  EXPECT_TRUE(cl.AttachMode);
  EXPECT_TRUE(cl.ChooseAttachFile) << "no such local file: the user picks one";
}

TEST(DialogCommandLine, AttachModeSavesTheFileOfArgument4OrAsksForOne) {
  const std::string file = TempFile("mail.pdf");
  // An existing file in argument 4 turns the open request into a save of that file, marked
  // BeforeAttach.
  TDialogCommandLine cl = ParseDialogCommandLine({"/openmso3", "4242", "1", file});
  EXPECT_EQ(cl.Error, "");
  EXPECT_TRUE(cl.AttachMode);
  EXPECT_EQ(cl.DialogType, osSave) << "attach mode saves whatever argument 1 says";
  EXPECT_EQ(cl.FileToSave, file);
  EXPECT_TRUE(cl.BeforeAttach);
  EXPECT_FALSE(cl.ChooseAttachFile);
  EXPECT_EQ(cl.CallerWindow, 4242);

  // With no argument 4, the user is asked to choose the file to attach.
  cl = ParseDialogCommandLine({"/openmso3", "4242", "1"});
  EXPECT_TRUE(cl.AttachMode);
  EXPECT_TRUE(cl.ChooseAttachFile);
  EXPECT_FALSE(cl.BeforeAttach);
  EXPECT_EQ(cl.FileToSave, "");
}

TEST(DialogCommandLine, WrongLinesAreRefusedWithAReason) {
  const std::string file = TempFile("keep.txt");
  // Each line is paired with the exact Error text expected. Argument 3 is always judged as an id,
  // so "/bogus" there is a bad number and not an unknown verb. Mode words take only "/" and only
  // lower case, unlike verbs. An id must be plain digits that fit in 64 bits, with no sign. A ".."
  // part is refused with either separator. The caller window is checked before the attach file, so
  // "abc" is reported even though the file exists.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"/frobnicate", "a"}, "unknown verb \"/frobnicate\""},
      {{"/lock", "a", "b", "/bogus"}, "unknown verb \"/bogus\""},
      {{"/lock", "a", "/bogus"}, "the remote id \"/bogus\" is not a whole number"},
      {{"/SAVEmso0"}, "unknown mode \"/SAVEmso0\""},
      {{"-openmso0"}, "unknown mode \"-openmso0\""},
      {{"/lock"}, "\"lock\" needs the item's path as the second argument"},
      {{"/lock", ""}, "\"lock\" needs the item's path as the second argument"},
      {{"/lock", "a.txt", "12x"}, "the remote id \"12x\" is not a whole number"},
      {{"/lock", "a.txt", "-5"}, "the remote id \"-5\" is not a whole number"},
      {{"/lock", "a.txt", "99999999999999999999"}, "the remote id \"99999999999999999999\" is not a whole number"},
      {{"/lock", "/docs/../../etc/passwd", "5"}, "the path \"/docs/../../etc/passwd\" has a \"..\" part"},
      {{"/openmso3", "window"}, "the caller window \"window\" is not a whole number"},
      {{"/openmso3", "abc", "1", file}, "the caller window \"abc\" is not a whole number"},
      {{"/openmso3", "1", "1", "/tmp/../" + file}, "the path \"/tmp/../" + file + "\" has a \"..\" part"},
      {{"/savemso0", "..\\secret.docx"}, "the path \"..\\secret.docx\" has a \"..\" part"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(args.front());
    EXPECT_EQ(ParseDialogCommandLine(args).Error, error);
  }
  // An existing path is never taken for a verb, even when it looks like one.
  EXPECT_EQ(ParseDialogCommandLine({"/lock", "/tmp"}).Error, "");
  // Parsing alone leaves keep.txt in place, including the refused line whose path reaches it
  // through "..".
  EXPECT_TRUE(std::filesystem::exists(file));
}

// A drive letter, or a UNC server and share, is removed and backslashes become slashes. Both the
// "\\\\" form and the "//" form drop two leading parts, and a path already in "/" form is returned
// unchanged.
TEST(DialogCommandLine, RemotePathDropsTheDrivePart) {
  EXPECT_EQ(RemotePathOf("D:\\Folder\\report.docx"), "/Folder/report.docx");
  EXPECT_EQ(RemotePathOf("\\\\server\\share\\a\\b.txt"), "/a/b.txt");
  EXPECT_EQ(RemotePathOf("//server/share/a.txt"), "/a.txt");
  EXPECT_EQ(RemotePathOf("/Folder/report.docx"), "/Folder/report.docx");
}

// The message has three wordings: no links, one link, or more. The clipboard text is "name - link"
// per link, with each line ended by CR LF, the last one included. FieldNumber ignores surrounding
// spaces and gives 0 for text that is not a number.
TEST(DialogCommandLine, ShareLinkWordingCountsTheLinks) {
  std::vector<TShareLink> links;
  EXPECT_EQ(ShareLinksMessage(links), "There are no shared links to copy to the clipboard.");
  links.push_back({"a.txt", "https://x/1"});
  EXPECT_EQ(ShareLinksMessage(links), "The shared link has been copied to the clipboard.");
  links.push_back({"b.txt", "https://x/2"});
  links.push_back({"c.txt", "https://x/3"});
  EXPECT_EQ(ShareLinksMessage(links), "The shared links were copied to the clipboard.");
  EXPECT_EQ(ShareLinksText(links), "a.txt - https://x/1\r\nb.txt - https://x/2\r\nc.txt - https://x/3\r\n");
  EXPECT_EQ(FieldNumber(" 12 "), 12);
  EXPECT_EQ(FieldNumber("x"), 0);
}

}  // namespace
