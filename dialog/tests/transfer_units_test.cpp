// The small rules of the transfers: which server names may become local names, which
// files are never started, the caller programs and the file URLs.
#include "client/tests/tarvik_test_support.h"
#include "dialog/caller_application.h"
#include "dialog/local_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

TEST(LocalNames, OnlyPlainFileNamesBecomeLocalNames) {
  // Each case pairs a name with whether it may become a local name, and LocalPathUnder must agree
  // with IsSafeLocalName on every case. Names are refused if they contain either kind of separator
  // or an embedded NUL, are empty, ".", or "..", or run over 255 bytes. The explicit length 3
  // keeps the NUL inside the string; without it the string would end at "a".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"report.docx", true},  {"My File (2).txt", true}, {".hidden", true},    {"...", true},
      {"", false},            {".", false},              {"..", false},        {"../x", false},
      {"a/b", false},         {"/etc", false},           {"a\\b", false},      {std::string("a\0b", 3), false},
      {std::string(255, 'n'), true}, {std::string(256, 'n'), false},
  };
  for (const auto& [name, safe] : cases) {
    EXPECT_EQ(IsSafeLocalName(name), safe) << name;
    EXPECT_EQ(LocalPathUnder("/home/ann/Downloads/", name).has_value(), safe) << name;
  }
  // A separator is added only when the folder lacks one, and an empty folder gives no path.
  EXPECT_EQ(LocalPathUnder("/home/ann", "a.txt"), "/home/ann/a.txt");
  EXPECT_EQ(LocalPathUnder("/home/ann/", "a.txt"), "/home/ann/a.txt");
  EXPECT_EQ(LocalPathUnder("", "a.txt"), std::nullopt);
}

TEST(LocalNames, InsideAFolderIsJudgedOnTheRealFolders) {
  // The test folder holds tmp/sub, a sibling folder named other, and tmp/escape, a link to other.
  const std::string root = tarvik_test::TestDir("inside");
  fs::create_directories(root + "/tmp/sub");
  fs::create_directories(root + "/other");
  fs::create_directory_symlink(root + "/other", root + "/tmp/escape");
  EXPECT_TRUE(IsInsideFolder(root + "/tmp/a.pdf", root + "/tmp"));
  EXPECT_TRUE(IsInsideFolder(root + "/tmp/sub/a.pdf", root + "/tmp/"));
  // The folder itself does not count as inside it, and tmpx is not inside tmp even though its name
  // starts the same way.
  EXPECT_FALSE(IsInsideFolder(root + "/tmp", root + "/tmp"));
  EXPECT_FALSE(IsInsideFolder(root + "/tmp/../other/a.pdf", root + "/tmp"));
  EXPECT_FALSE(IsInsideFolder(root + "/tmp/escape/a.pdf", root + "/tmp")) << "through a link out of the folder";
  EXPECT_FALSE(IsInsideFolder(root + "/tmpx/a.pdf", root + "/tmp"));
}

TEST(CallerApplication, ProgramsAndFileUrls) {
  // Only the listed Office programs have a program name. Outlook, Outlook Express and the unknown
  // caller give empty text.
  EXPECT_EQ(CallerProgram(caWord), "winword.exe");
  EXPECT_EQ(CallerProgram(caExcel), "excel.exe");
  EXPECT_EQ(CallerProgram(caPowerPoint), "powerpnt.exe");
  EXPECT_EQ(CallerProgram(caAccess), "msaccess.exe");
  EXPECT_EQ(CallerProgram(caPublisher), "mspub.exe");
  EXPECT_EQ(CallerProgram(caUnknown), "");
  EXPECT_EQ(CallerProgram(caOutlook), "");
  EXPECT_EQ(CallerProgram(caOutlookExpress), "");
  EXPECT_EQ(OpenOfficeExtension(caMath), ".odf");
  // The scheme is accepted in capitals, %20 is decoded, and a plain path comes back unchanged. The
  // last check covers the round trip through a URL.
  EXPECT_EQ(FileUrlToPath("FILE:///home/ann/My%20Doc.odt"), "/home/ann/My Doc.odt");
  EXPECT_EQ(FileUrlToPath("/home/ann/a.odt"), "/home/ann/a.odt");
  EXPECT_EQ(PathToFileUrl("/home/ann/My Doc.odt"), "file:///home/ann/My%20Doc.odt");
  EXPECT_EQ(FileUrlToPath(PathToFileUrl("/a b/c d.ods")), "/a b/c d.ods");
}

TEST(CallerApplication, ProgramsScriptsAndDesktopEntriesCountAsRunnable) {
  const std::string dir = tarvik_test::TestDir("runnable-kinds");
  // The helper writes the content under the test folder and sets the mode. The default 0644 has no
  // execute bit.
  auto make = [&](const std::string& name, const std::string& content, mode_t mode = 0644) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
    return path;
  };
  // Plain text, a PDF and an .ods file are not runnable.
  EXPECT_FALSE(IsRunnableFile(make("letter.txt", "Dear Ann")));
  EXPECT_FALSE(IsRunnableFile(make("report.pdf", "%PDF-1.4\n")));
  EXPECT_FALSE(IsRunnableFile(make("sheet.ods", "PK\x03\x04")));
  // Scripts count as runnable by their extension, by a #! first line, or as desktop entries. An
  // execute bit or an ELF header also counts, even behind a .txt name.
  EXPECT_TRUE(IsRunnableFile(make("run.sh", "echo hi\n")));
  EXPECT_TRUE(IsRunnableFile(make("noext", "#!/bin/sh\necho hi\n")));
  EXPECT_TRUE(IsRunnableFile(make("app.desktop", "[Desktop Entry]\nExec=sh\n")));
  EXPECT_TRUE(IsRunnableFile(make("tool.exe", "MZ")));
  EXPECT_TRUE(IsRunnableFile(make("script.py", "print(1)\n")));
  EXPECT_TRUE(IsRunnableFile(make("plain.txt", "text", 0755))) << "an execute bit";
  // The literal is split after \x7f because the following E would otherwise be read as one more
  // hex digit.
  EXPECT_TRUE(IsRunnableFile(make("elf.txt", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(64, '\0'))));
  fs::create_symlink(dir + "/letter.txt", dir + "/link.txt");
  EXPECT_TRUE(IsRunnableFile(dir + "/link.txt")) << "links are never handed on";
}

}  // namespace
