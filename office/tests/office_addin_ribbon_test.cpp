// The actions add-in's ribbon XML for each host, ribbon and version (golden files), its
// button images, and what connection makes of the host's name and version.
#include "office/tests/addin_fixture.h"

#include "office/office_object_model.h"

#include <QImage>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fake_host {
namespace {

// Reads the whole file as raw bytes so CR LF compares exactly. A missing golden file yields an
// empty string, which makes the comparison fail.
std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Several rows share one golden Name, so each of those rows must produce identical XML.
struct RibbonCase {
  const char* Name;  // golden file
  const char* AppName;
  const char* Version;
  const char* RibbonId;
  bool BackupTool;
};

class OfficeRibbon : public ActionsAddinTest {};

TEST_F(OfficeRibbon, XmlForEachHostRibbonAndVersion) {
  // Word 14 and PowerPoint 13 share word16 while version 15 gets word15. Version 12, Access and
  // Publisher get word12. For Outlook, the markup follows the version, the ribbon id and whether
  // the backup tool is installed.
  const RibbonCase cases[] = {
      {"word15", "Microsoft Word", "15.0", "Microsoft.Word.Document", false},
      {"word16", "Microsoft Word", "16.0", "Microsoft.Word.Document", false},
      {"word16", "Microsoft Word", "14.0", "Microsoft.Word.Document", false},
      {"word16", "Microsoft Excel", "16.0", "Microsoft.Excel.Workbook", false},
      {"word16", "Microsoft PowerPoint", "13.0", "Microsoft.PowerPoint.Presentation", false},
      {"word15", "Microsoft PowerPoint", "15.0", "Microsoft.PowerPoint.Presentation", false},
      {"word12", "Microsoft Word", "12.0", "Microsoft.Word.Document", false},
      {"word12", "Microsoft Access", "16.0", "Microsoft.Access.Database", false},
      {"word12", "Microsoft Publisher", "16.0", "Microsoft.Publisher.Publication", false},
      {"word16", "Some Editor", "16.0", "Microsoft.Word.Document", false},  // unknown host counts as Word
      {"outlook14", "Outlook", "14.0", "Microsoft.Outlook.Explorer", false},
      {"outlook14-backup", "Outlook", "14.0", "Microsoft.Outlook.Explorer", true},
      {"outlook15-backup", "Outlook", "15.0", "Microsoft.Outlook.Explorer", true},
      {"outlook16", "Outlook", "16.0", "Microsoft.Outlook.Explorer", false},
      {"outlook16", "Outlook", "16.0", "Microsoft.Outlook.Mail.Read", false},
      {"outlook-compose", "Outlook", "16.0", "Microsoft.Outlook.Mail.Compose", false},
      {"outlook-compose", "Outlook", "12.0", "Microsoft.Outlook.Mail.Compose", true},
  };
  // When this environment variable is set, each golden file is rewritten from the current output
  // before the comparison, so the comparison then passes.
  const bool write = std::getenv("VELMO_WRITE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " " + c.AppName + " " + c.Version + " " + c.RibbonId);
    std::error_code ec;
    // The error_code overload makes a missing file harmless. Removing the file first keeps the
    // backup tool present only in the rows that ask for it.
    std::filesystem::remove(Folder() + "/Velmo.MailBackup", ec);
    if (c.BackupTool) InstallFakeProgram(Folder(), "Velmo.MailBackup");
    auto addin = Connect(MakeApplication(c.AppName, c.Version));
    ASSERT_TRUE(addin);
    std::string xml;
    ASSERT_EQ(addin->GetCustomUI(c.RibbonId, &xml), hostmodel::S_OK);
    const std::string golden = std::string(VELMO_GOLDEN_DIR) + "/" + c.Name + ".xml";
    if (write) std::ofstream(golden, std::ios::binary) << xml;
    EXPECT_EQ(xml, ReadFile(golden));
  }
}

TEST_F(OfficeRibbon, EveryLineEndsInCrLfAndTheCapitalLabelIsVersion15s) {
  for (const char* version : {"11.0", "12.0", "14.0", "15.0", "16.0"}) {
    auto addin = Connect(MakeApplication("Microsoft Word", version));
    std::string xml;
    ASSERT_EQ(addin->GetCustomUI("Microsoft.Word.Document", &xml), hostmodel::S_OK);
    ASSERT_FALSE(xml.empty());
    // The last two bytes must be CR LF, and the loop below rejects any '\n' that is not preceded
    // by '\r', including one at index 0.
    ASSERT_EQ(xml.substr(xml.size() - 2), "\r\n");
    for (std::size_t i = 0; i < xml.size(); ++i)
      if (xml[i] == '\n') {
        ASSERT_TRUE(i > 0 && xml[i - 1] == '\r') << "bare line feed at " << i;
      }
    // Only version 15.0 uses the upper-case label; every other version uses the mixed-case tab
    // label.
    const bool capital = std::string(version) == "15.0";
    EXPECT_EQ(xml.find("label=\"VELMO ACTIONS\"") != std::string::npos, capital) << version;
    EXPECT_EQ(xml.find("<tab id=\"CloudTab\" label=\"Velmo Actions\">") != std::string::npos, !capital) << version;
    // This is a plain string comparison: "14.0" > "12.0" is true while "11.0" and "12.0" are not,
    // so FileLock appears from version 14 on in this list.
    EXPECT_EQ(xml.find("Velmo.FileLock") != std::string::npos, std::string(version) > "12.0") << version;
  }
}

TEST_F(OfficeRibbon, EachButtonHasItsImageAsA32By32Icon) {
  auto addin = Connect(MakeApplication("Microsoft Word", "16.0"));
  // The lower- and upper-case entries show that image names are matched regardless of letter case.
  for (const char* name : {"CloudFileOpen", "CloudFileSave", "CloudFileLock", "CloudFileComments", "CloudMailBackup",
                           "CloudFileShare", "CloudFileUpload", "cloudfileopen", "CLOUDFILEUPLOAD"}) {
    Args args{Variant(std::string(name))};
    Variant image;
    ASSERT_EQ(addin->Invoke("OnLoadImage", hostmodel::InvokeKind::Method, args, &image), hostmodel::S_OK) << name;
    const auto bytes = image.AsBytes();
    ASSERT_FALSE(bytes.empty()) << name;
    QImage icon;
    ASSERT_TRUE(icon.loadFromData(bytes.data(), static_cast<int>(bytes.size()), "PNG")) << name;
    EXPECT_EQ(icon.width(), 32) << name;
    EXPECT_EQ(icon.height(), 32) << name;
  }
  Args unknown{Variant(std::string("CloudFileDelete"))};
  // The result starts as true so the test can show that an unknown name clears it to empty while
  // the call still returns S_OK.
  Variant none(true);
  EXPECT_EQ(addin->Invoke("OnLoadImage", hostmodel::InvokeKind::Method, unknown, &none), hostmodel::S_OK);
  EXPECT_TRUE(none.IsEmpty());
}

// Which application event server connection makes: Word, Excel and PowerPoint from
// version 12 on ("9.0" reads as 11), none for the others, and never an error.
TEST_F(OfficeRibbon, ConnectionReadsHostAndVersion) {
  using namespace office_model;
  struct Case {
    const char* AppName;
    Variant Version;
    std::string Interface;
    std::string Events;  // connected events, "" for none
  };
  // Word 12 gets application events and Word 11 and 9 do not. Outlook and Access are built with an
  // empty interface, and none of the three event sets is connected for them.
  const Case cases[] = {
      {"Microsoft Word", Variant("12.0"), std::string(IID_WordApplication), std::string(DIID_WordApplicationEvents)},
      {"Microsoft Word", Variant("11.0"), std::string(IID_WordApplication), ""},
      {"Microsoft Word", Variant("9.0"), std::string(IID_WordApplication), ""},
      {"Microsoft Excel", Variant("16.0"), std::string(IID_ExcelApplication), std::string(DIID_ExcelAppEvents)},
      {"Microsoft PowerPoint", Variant("15.0"), std::string(IID_PowerPointApplication),
       std::string(DIID_PowerPointEApplication)},
      {"Outlook", Variant("16.0"), "", ""},
      {"Microsoft Access", Variant("16.0"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.AppName) + " " + c.Version.AsString());
    // The interface list decides which application type the object exposes; Name and Version are
    // then set as readable properties.
    auto app = Make("Application", {c.Interface});
    app->Set("Name", c.AppName).Set("Version", c.Version);
    auto addin = Connect(app);
    ASSERT_TRUE(addin);
    for (const auto& events : {std::string(DIID_WordApplicationEvents), std::string(DIID_ExcelAppEvents),
                               std::string(DIID_PowerPointEApplication)})
      EXPECT_EQ(app->Connections(events), events == c.Events ? 1 : 0) << events;
    Args custom;
    // After disconnection the connected event set must have no connections left. For the rows with
    // "" this just checks that nothing was connected.
    EXPECT_EQ(addin->OnDisconnection(hostmodel::ext_dm_HostShutdown, custom), hostmodel::S_OK);
    EXPECT_EQ(app->Connections(c.Events), 0);
  }

  // A host whose name or version cannot be read still hears success.
  auto broken = Make("Application");
  // Both reads fail, and Connect must still yield an add-in.
  broken->Fail("Name").Fail("Version");
  EXPECT_TRUE(Connect(broken));
  auto noVersion = Make("Application", {std::string(IID_WordApplication)});
  noVersion->Set("Name", "Microsoft Word").Fail("Version");
  auto addin = Connect(noVersion);
  std::string xml;
  // With its version unreadable, the host is treated as version 11: no FileLock in the ribbon and
  // no Word events connected.
  ASSERT_EQ(addin->GetCustomUI("Microsoft.Word.Document", &xml), hostmodel::S_OK);
  EXPECT_EQ(xml.find("Velmo.FileLock"), std::string::npos);  // version 11
  EXPECT_EQ(noVersion->Connections(std::string(DIID_WordApplicationEvents)), 0);
}

TEST_F(OfficeRibbon, ModuleCanUnloadOnlyWhenNoObjectLives) {
  // CanUnloadNow follows live objects: S_OK before Connect, S_FALSE while the add-in is in scope,
  // and S_OK again once it is released.
  EXPECT_EQ(Module->CanUnloadNow(), hostmodel::S_OK);
  {
    auto addin = Connect(MakeApplication("Microsoft Word", "16.0"));
    EXPECT_EQ(Module->CanUnloadNow(), hostmodel::S_FALSE);
  }
  EXPECT_EQ(Module->CanUnloadNow(), hostmodel::S_OK);
  EXPECT_EQ(Module->Create("{00000000-0000-0000-0000-000000000000}"), nullptr);
}

}  // namespace
}  // namespace fake_host
