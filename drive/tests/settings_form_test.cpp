// The settings window on the offscreen platform: what it reads and writes, the forced
// values of the defaults file, the drive list, the balloons and their click actions, the
// tray menu, autostart and the spreadsheet options.
#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_session.h"
#include "client/tarvik_api_settings.h"
#include "client/tests/defaults_file_writer.h"
#include "drive/drive_settings.h"
#include "drive/settings_value_editors.h"
#include "drive/drive_cache.h"
#include "drive/tests/folder_state.h"
#include "drive/tests/settings_form_fixture.h"
#include "drive/tray_images.h"
#include "drive/velmodrive_settings_form.h"
#include "platform/autostart.h"
#include "platform/folders.h"
#include "platform/scripted_prompts.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

namespace {

// Current-user hive for the values the window writes outside its own settings (Explorer and
// spreadsheet keys), which the tests read and write directly.
constexpr auto HKCU = platform::Registry::CurrentUser;

// Adds two helpers to the shared fixture: writing a readable defaults file and finding an open
// value editor.
class SettingsForm : public drive_test::SettingsFormTest {
 protected:
  // Writes to the path the fixture put in the session, so the window reads this file on the next
  // Create(). It is encrypted with the built-in passphrase; a plain file is ignored, as
  // AnUnreadableDefaultsFileLeavesTheRegistryDrive shows.
  void WriteDefaultsFile(const std::string& Ini) {
    std::ofstream(LockSession()->DefaultsFileName, std::ios::binary)
        << tarvik_test::EncryptDefaultsFile(Ini, tarvik_test::kBuiltInDefaultsPassphrase);
  }

  // The link editors open as top-level windows of their own, so they are found by type among the
  // visible top-level widgets rather than through the settings window.
  template <class T>
  T* Editor() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* e = dynamic_cast<T*>(w); e && e->isVisible()) return e;
    // Null when no editor of that type is visible, which the focus test uses to prove that an
    // editor has closed.
    return nullptr;
  }
};

// Reads the stored drive setting, so a test can tell what OK or a check box wrote from what only
// changed in the window.
std::string Value(const std::string& name) { return ReadDriveValue(name); }

// Picks Folder in the next folder dialog that opens, as a user does: its parent shown, its
// name typed, "Select" pressed.
void SelectInNextFolderDialog(const std::string& Folder) {
  // The function sits in a shared_ptr so that it can schedule itself again from inside its own
  // timer callback.
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [Folder, poll] {
    // The click that opens the dialog blocks in its modal loop, and the timer fires inside that
    // loop, so the dialog is found as the active modal widget.
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    auto* edit = dialog ? dialog->findChild<QLineEdit*>("fileNameEdit") : nullptr;
    // The dialog is not open yet, or its name field is not built yet: look again in 10 ms.
    if (!dialog || !edit) {
      QTimer::singleShot(10, *poll);
      return;
    }
    // The dialog fills its list on a thread of its own and may select its start folder
    // once that is done: the choice is made again until the dialog holds it.
    const QStringList selected = dialog->selectedFiles();
    // Accept only once the dialog itself reports the wanted folder, so the click returns with that
    // choice and not with the start folder.
    if (!selected.isEmpty() && selected.first() == QString::fromStdString(Folder)) {
      static_cast<QDialog*>(dialog)->accept();
      return;
    }
    // As a user would pick it: showing the parent lists the folder, and typing its name selects
    // it; the next poll checks that the choice took.
    const std::filesystem::path path(Folder);
    dialog->setDirectory(QString::fromStdString(path.parent_path().string()));
    edit->setText(QString::fromStdString(path.filename().string()));
    QTimer::singleShot(10, *poll);
  };
  // The first look runs only after the caller starts the click and control reaches an event loop,
  // which is the dialog's modal one.
  QTimer::singleShot(0, *poll);
}

}  // namespace

// The values are written before Create(), since the window reads the settings only when it is
// made.
TEST_F(SettingsForm, ReadsTheRegistryAndTheOkButtonWritesIt) {
  WriteDriveValue("FolderRefreshTimeout", "4");
  WriteDriveValue("FileCacheDelete", "1");
  WriteDriveValue("FileCacheDeleteTimeout", "12");
  WriteDriveValue("FileCacheDeleteUploadSize", "70");
  WriteDriveValue("FileUploadAll", "1");
  WriteDriveValue("ClearCacheOnShutdown", "1");
  auto& f = Create();
  EXPECT_EQ(f.windowTitle(), "Velmo Drive");
  EXPECT_TRUE(f.ckCacheDelete->isChecked());
  EXPECT_FALSE(f.ckCacheDeleteUpload->isChecked());
  EXPECT_FALSE(f.ckExcludeUpload->isChecked());
  EXPECT_TRUE(f.ckCacheClean->isChecked());
  // The link's href carries the stored value, and the link text shows what it stands for.
  EXPECT_EQ(f.lbFolderRefresh->text(),
            "Refresh folders contents cached for more than <a href=\"4\">15 minutes</a>");
  EXPECT_EQ(f.lbCacheDeleteTimeout->text(), "Delete files cached for more than <a href=\"12\">12 hours</a>");
  EXPECT_EQ(f.lbCacheDeleteUpload->text(), "Delete cached files larger than <a href=\"70\">70 MB</a> after upload");
  EXPECT_EQ(f.lbLimitCacheSize->text(),
            "Delete cached files to limit the cache size to <a href=\"10\">10 GB</a>");
  // No CacheFolder was written, so the field shows the default below the local application data
  // folder.
  EXPECT_EQ(f.edCacheFolder->text().toStdString(), platform::folders::local_app_data() + "/Velmo.Drive.Cache");

  f.ckCacheDelete->setChecked(false);
  f.ckCacheDeleteUpload->setChecked(true);
  f.ckExcludeUpload->setChecked(true);
  // Shown first, so that the hiding done by OK can be seen at the next check.
  f.show();
  f.btOk->click();
  EXPECT_FALSE(f.isVisible());
  EXPECT_EQ(Value("FolderRefreshTimeout"), "4");
  EXPECT_EQ(Value("FileCacheDelete"), "0");
  EXPECT_EQ(Value("FileCacheDeleteTimeout"), "12");
  EXPECT_EQ(Value("FileCacheDeleteUpload"), "1");
  EXPECT_EQ(Value("FileCacheDeleteUploadSize"), "70");
  // OK writes every cache value, including the size limit that was never set here.
  EXPECT_EQ(Value("FileCacheLimit"), "0");
  EXPECT_EQ(Value("FileCacheLimitSizeGB"), "10");
  EXPECT_EQ(Value("CacheFolder"), f.edCacheFolder->text().toStdString());
  // With exclusion on, OK removes FileUploadAll rather than writing 0 to it.
  EXPECT_FALSE(DriveValueExists("FileUploadAll"));  // exclusion on: the value goes
  // With a single drive, OK writes its letter and label; with more drives it leaves them alone
  // (see ForcedDefaultsLockTheirControlsAndGiveTheDrives).
  EXPECT_EQ(Value("DriveLetter"), "S:");
  EXPECT_EQ(Value("DriveLabel"), "Velmo Drive");

  f.ckExcludeUpload->setChecked(false);
  f.btOk->click();
  EXPECT_EQ(Value("FileUploadAll"), "1");
  EXPECT_FALSE(DriveSettingsSnapshot().ExcludeUpload);
  // OK only hides the window; it never ends the program.
  EXPECT_EQ(terminated, 0);
}

TEST_F(SettingsForm, LinkEditorsChangeTheValuesAndTheirLinks) {
  auto& f = Create();
  f.lbCacheDeleteUploadLinkClick("50");
  auto* number = Editor<TNumberValueForm>();
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(number->lbNumberValue->text(), "File Size (MB):");
  EXPECT_EQ(number->edNumberValue->text(), "50");
  number->edNumberValue->setText("10");
  number->btOk->click();
  // The size has a floor of 50 MB: 10 is stored as 50, while 120 below goes through unchanged.
  EXPECT_EQ(DriveSettingsSnapshot().Cache.DeleteUploadSize, 50);  // less than 50 gives 50
  f.lbCacheDeleteUploadLinkClick("50");
  number = Editor<TNumberValueForm>();
  ASSERT_NE(number, nullptr);
  number->edNumberValue->setText("120");
  number->btOk->click();
  EXPECT_EQ(DriveSettingsSnapshot().Cache.DeleteUploadSize, 120);
  EXPECT_EQ(f.lbCacheDeleteUpload->text(), "Delete cached files larger than <a href=\"120\">120 MB</a> after upload");

  f.lbCacheDeleteTimeoutLinkClick("8");
  number = Editor<TNumberValueForm>();
  ASSERT_NE(number, nullptr);
  number->edNumberValue->setText("0");
  number->btOk->click();
  // The timeout has a floor of 1 hour, so 0 becomes 1; the label keeps the plural "hours".
  EXPECT_EQ(DriveSettingsSnapshot().Cache.DeleteTimeout, 1);
  EXPECT_EQ(f.lbCacheDeleteTimeout->text(), "Delete files cached for more than <a href=\"1\">1 hours</a>");

  f.lbFolderRefreshClick("1");
  auto* list = Editor<TComboValueForm>();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->cbComboValue->count(), 9);
  // The clicked href "1" selects index 1 of the 9 choices.
  EXPECT_EQ(list->cbComboValue->currentIndex(), 1);
  list->cbComboValue->setCurrentIndex(8);
  list->btOk->click();
  EXPECT_EQ(DriveSettingsSnapshot().FolderRefreshIndex, 8);
  // Index 8 maps to 28800 seconds, which is 8 hours, as the new label reads.
  EXPECT_EQ(DriveSettingsSnapshot().FolderRefreshTimeout, 28800);
  EXPECT_EQ(f.lbFolderRefresh->text(), "Refresh folders contents cached for more than <a href=\"8\">8 hours</a>");
  // The combo editor changes only the in-memory settings; the registry value is written by OK.
  EXPECT_FALSE(DriveValueExists("FolderRefreshTimeout"));  // stored only by OK

  f.llUploadExclusionLinkClick("ExclusionList");
  auto* patterns = Editor<TMultipleValueForm>();
  ASSERT_NE(patterns, nullptr);
  // The built-in list holds 13 patterns. Matching ignores letter case, so "Report.BAK" matches
  // "*.bak".
  EXPECT_EQ(patterns->Values().size(), 13);
  EXPECT_EQ(patterns->TestMessage("Report.BAK").toStdString(),
            "The file name \"Report.BAK\" matches the exclusion item \"*.bak\".");
  EXPECT_EQ(patterns->TestMessage("report.docx").toStdString(),
            "The file name \"report.docx\" does not match an exclusion item.");
  patterns->lbMultipleValue->clear();
  patterns->lbMultipleValue->addItems({"*.log", "~*"});
  patterns->btOk->click();
  // Unlike the other editors, OK here stores at once, joining the patterns with ';'.
  EXPECT_EQ(Value("FileUploadExcludeItems"), "*.log;~*");  // at once
  EXPECT_EQ(UploadExclusionList(), (std::vector<std::string>{"*.log", "~*"}));
  f.llUploadExclusionLinkClick("ExclusionList");
  patterns = Editor<TMultipleValueForm>();
  ASSERT_NE(patterns, nullptr);
  patterns->btReset->click();
  EXPECT_EQ(patterns->Values().size(), 13);
  patterns->btCancel->click();
  // Reset only refills the editor's list, and Cancel throws that away, so the pair stored before
  // remains.
  EXPECT_EQ(Value("FileUploadExcludeItems"), "*.log;~*");  // Reset stores nothing
}

// Answers the next box of type T that shows (an input box, a message box) with Answer,
// while the caller runs the click that opens it.
template <class T>
void AnswerNextBox(std::function<void(T*)> Answer) {
  // Heap timer, started before the caller's click: the click blocks in the box's modal loop, and
  // the timer fires inside that loop. It deletes itself once it has found a box.
  auto* poll = new QTimer;
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [poll, Answer] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = dynamic_cast<T*>(w); box && box->isVisible()) {
        poll->stop();
        poll->deleteLater();
        // Stopped before Answer runs, so that an Answer which itself waits for the next box (as at
        // 948) does not answer the same box twice.
        Answer(box);
        return;
      }
  });
  poll->start();
}

// Activation is asynchronous, so events are pumped for about a second (200 rounds of 5 ms) until
// the window reports itself active.
bool BecomesActive(QWidget* Window) {
  Window->activateWindow();
  for (int i = 0; i < 200 && !Window->isActiveWindow(); ++i) {
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Window->isActiveWindow();
}

TEST_F(SettingsForm, TheExclusionEditorsButtonsWorkThroughTheirOwnBoxes) {
  auto& f = Create();
  f.show();
  f.llUploadExclusionLinkClick("ExclusionList");
  auto* patterns = Editor<TMultipleValueForm>();
  ASSERT_NE(patterns, nullptr);
  ASSERT_TRUE(BecomesActive(patterns));
  // The editor closes when it loses the focus; the QPointer turns null if it is deleted, which
  // tells whether the editor's own boxes made it close.
  QPointer<TMultipleValueForm> alive(patterns);

  // Add: the input box takes the focus, the editor stays and takes the text.
  AnswerNextBox<QInputDialog>([](QInputDialog* box) {
    EXPECT_EQ(box->windowTitle(), "Exclude File");
    EXPECT_EQ(box->labelText(), "File name: ");
    box->setTextValue("*.swp");
    box->accept();
  });
  patterns->btAdd->click();
  ASSERT_TRUE(alive) << "the editor closed when its own input box took the focus";
  EXPECT_TRUE(patterns->isVisible());
  // The 13 built-in patterns plus "*.swp".
  ASSERT_EQ(patterns->Values().size(), 14);
  EXPECT_EQ(patterns->Values().back(), "*.swp");
  // A blank answer adds nothing.
  AnswerNextBox<QInputDialog>([](QInputDialog* box) {
    box->setTextValue("   ");
    box->accept();
  });
  // An answer of only spaces counts as blank, so the count stays at 14.
  patterns->btAdd->click();
  ASSERT_TRUE(alive);
  EXPECT_EQ(patterns->Values().size(), 14);

  // Test: the input box, then the message naming the matching entry.
  QString message;
  AnswerNextBox<QInputDialog>([&message](QInputDialog* box) {
    EXPECT_EQ(box->windowTitle(), "Test File Name");
    // Set up before accepting the input box, so that the poll is already running when the result
    // message opens inside the same click.
    AnswerNextBox<QMessageBox>([&message](QMessageBox* result) {
      message = result->text();
      result->accept();
    });
    box->setTextValue(".notes.txt.swp");
    box->accept();
  });
  patterns->btTest->click();
  ASSERT_TRUE(alive) << "the editor closed when its own message took the focus";
  // The name matches through the end of the whole name, ".swp", although it also contains ".txt".
  EXPECT_EQ(message, "The file name \".notes.txt.swp\" matches the exclusion item \"*.swp\".");

  // Remove the selected entry; Reset brings the built-in list back; OK stores it.
  patterns->lbMultipleValue->setCurrentRow(13);
  ASSERT_TRUE(patterns->btRemove->isEnabled());
  patterns->btRemove->click();
  EXPECT_EQ(patterns->Values().size(), 13);
  EXPECT_FALSE(patterns->Values().contains("*.swp"));
  // The list is emptied before Reset, to show that Reset brings back the built-in list whatever
  // the editor holds.
  patterns->lbMultipleValue->clear();
  patterns->btReset->click();
  EXPECT_EQ(patterns->Values().size(), 13);
  EXPECT_EQ(patterns->Values().front(), "*.ac$");
  patterns->lbMultipleValue->addItem("*.part");
  patterns->btOk->click();
  // OK stores the list in its shown order, so the added pattern comes last.
  EXPECT_EQ(UploadExclusionList().back(), "*.part");
  // After OK the editor is either deleted or hidden.
  EXPECT_FALSE(alive && alive->isVisible());

  // Losing the focus to another window still closes an editor without change.
  f.llUploadExclusionLinkClick("ExclusionList");
  patterns = Editor<TMultipleValueForm>();
  ASSERT_NE(patterns, nullptr);
  ASSERT_TRUE(BecomesActive(patterns));
  patterns->lbMultipleValue->addItem("*.lost");
  // Moving the focus to the settings window closes the editor, and "*.lost" is not stored.
  ASSERT_TRUE(BecomesActive(&f));
  EXPECT_EQ(Editor<TMultipleValueForm>(), nullptr);
  EXPECT_EQ(UploadExclusionList().back(), "*.part");
}

TEST_F(SettingsForm, ForcedDefaultsLockTheirControlsAndGiveTheDrives) {
  // Read while the defaults file's drive folder is expanded, so "Projects\%VELMO_TEAM%" becomes
  // "Projects\Team".
  setenv("VELMO_TEAM", "Team", 1);
  WriteDriveValue("FileCacheDeleteUploadSize", "70");
  WriteDriveValue("DriveLetter", "T:");  // the defaults file's drives win
  // Of the four drive entries only P: and R: become drives (checked at 1010); "Q" and "X:" are
  // dropped. R: names no label and no folder.
  WriteDefaultsFile(
      "[Default]\r\nFileCacheTimeout=1\r\nFileCacheSize=200\r\nDriveCacheClean=1\r\n"
      "DriveRefreshTimeout=12\r\nDriveCacheFolder=%HOME%/forced cache\r\n"
      "[VelmoDrive]\r\nP:=Team|Projects\\%VELMO_TEAM%\r\nQ=skipped\r\nX:=Up|..\\up\r\nR:=|\r\n");
  auto& f = Create();
  // A forced value shows as plain text without a link, and its check box is checked and disabled.
  EXPECT_EQ(f.lbCacheDeleteTimeout->text(), "Delete files cached for more than 1 hour");
  EXPECT_TRUE(f.ckCacheDelete->isChecked());
  EXPECT_FALSE(f.ckCacheDelete->isEnabled());
  EXPECT_EQ(f.lbCacheDeleteUpload->text(), "Delete cached files larger than 200 MB after upload");
  EXPECT_TRUE(f.ckCacheDeleteUpload->isChecked());
  EXPECT_FALSE(f.ckCacheDeleteUpload->isEnabled());
  EXPECT_TRUE(f.ckCacheClean->isChecked());
  EXPECT_FALSE(f.ckCacheClean->isEnabled());
  const TDriveSettings s = DriveSettingsSnapshot();
  EXPECT_TRUE(s.Cache.Delete);
  EXPECT_EQ(s.Cache.DeleteTimeout, 1);
  EXPECT_EQ(s.Cache.DeleteUploadSize, 200);
  EXPECT_EQ(s.FolderRefreshIndex, 1);
  // %HOME% in the forced folder expands to the user's home folder.
  EXPECT_EQ(s.CacheFolder, platform::folders::home() + "/forced cache");
  EXPECT_EQ(f.edCacheFolder->text().toStdString(), s.CacheFolder);

  ASSERT_EQ(f.Drives.size(), 2u);
  EXPECT_EQ(f.Drives[0]->DriveLetter(), "P:");
  EXPECT_EQ(f.Drives[0]->DriveFolder(), "Projects\\Team");
  // R: with an empty label takes the default label and, in the list, the %CloudRoot% folder.
  EXPECT_EQ(f.Drives[1]->DriveLabel(), "Velmo Drive");
  ASSERT_EQ(f.lvDrives->topLevelItemCount(), 2);
  EXPECT_EQ(f.lvDrives->topLevelItem(0)->text(0), "Team (P:)");
  EXPECT_EQ(f.lvDrives->topLevelItem(0)->text(1), "Projects\\Team");
  EXPECT_EQ(f.lvDrives->topLevelItem(1)->text(1), "%CloudRoot%");
  // With the drives given by the defaults file, the drive edit item is hidden.
  EXPECT_FALSE(f.miDriveEdit->isVisible());

  // OK with more than one drive leaves the registry drive alone.
  f.btOk->click();
  EXPECT_EQ(Value("DriveLetter"), "T:");
  EXPECT_EQ(Value("FileCacheDeleteUploadSize"), "200");
}

TEST_F(SettingsForm, AnUnreadableDefaultsFileLeavesTheRegistryDrive) {
  // Written unencrypted, so the window cannot read it and falls back to the registry's single
  // drive, with nothing forced.
  std::ofstream(LockSession()->DefaultsFileName) << "not encrypted at all";
  WriteDriveValue("DriveLetter", "T:");
  WriteDriveValue("DriveLabel", "Work");
  auto& f = Create();
  ASSERT_EQ(f.Drives.size(), 1u);
  EXPECT_EQ(f.lvDrives->topLevelItem(0)->text(0), "Work (T:)");
  EXPECT_EQ(f.lvDrives->topLevelItem(0)->text(1), "%CloudRoot%");
  EXPECT_TRUE(f.ckCacheClean->isEnabled());
  f.lvDrives->setCurrentItem(f.lvDrives->topLevelItem(0));
  // A single registry drive can be edited once it is selected.
  EXPECT_TRUE(f.miDriveEdit->isEnabled());
}

TEST_F(SettingsForm, CheckBoxesWriteAtOnce) {
  auto& f = Create();
  // Each click writes its value at once, with no OK needed.
  f.ckCacheClean->click();
  EXPECT_EQ(Value("ClearCacheOnShutdown"), "1");
  f.ckCacheClean->click();
  EXPECT_EQ(Value("ClearCacheOnShutdown"), "0");

  f.ckExcludeUpload->click();  // on -> off
  EXPECT_EQ(Value("FileUploadAll"), "1");
  EXPECT_FALSE(DriveSettingsSnapshot().ExcludeUpload);

  const std::string advanced = TVelmoDriveSettingsForm::kExplorerAdvancedKey;
  const std::string policies = TVelmoDriveSettingsForm::kExplorerPoliciesKey;
  // One check box drives two Explorer values kept opposite to each other: IconsOnly 1 goes with
  // DisableThumbnailsOnNetworkFolders 0, and the reverse.
  f.ckIconsOnly->click();  // on
  EXPECT_EQ(RegReadDWORD(HKCU, advanced, "IconsOnly"), 1u);
  EXPECT_EQ(RegReadDWORD(HKCU, policies, "DisableThumbnailsOnNetworkFolders"), 0u);
  f.ckIconsOnly->click();  // off
  EXPECT_EQ(RegReadDWORD(HKCU, advanced, "IconsOnly"), 0u);
  EXPECT_EQ(RegReadDWORD(HKCU, policies, "DisableThumbnailsOnNetworkFolders"), 1u);
  EXPECT_FALSE(f.ckIconsOnly->isChecked());

  EXPECT_TRUE(f.ckNoFolderTips->isChecked());  // a missing value reads as 0
  f.ckNoFolderTips->click();
  EXPECT_EQ(RegReadDWORD(HKCU, advanced, "FolderContentsInfoTip"), 1u);
  RegWriteDWORD(HKCU, advanced, "FolderContentsInfoTip", 0);
  RegWriteDWORD(HKCU, advanced, "IconsOnly", 1);
  // Activation reads the Explorer values again, so changes made outside the window show in its
  // check boxes.
  f.FormActivate();
  EXPECT_TRUE(f.ckNoFolderTips->isChecked());
  EXPECT_TRUE(f.ckIconsOnly->isChecked());
  // None of these writes asks anything.
  EXPECT_EQ(prompts->call_count(), 0u);
}

TEST_F(SettingsForm, ABalloonsClickActionStaysUntilALaterBalloonChangesIt) {
  auto& f = Create();
  // Before any balloon, a click on a balloon acts as a tray click.
  EXPECT_EQ(f.BalloonClickAction(), TVelmoDriveSettingsForm::TBalloonClick::TrayClick);
  // Empty text shows no balloon, so the count below is 1.
  f.ShowNotification("", neCommon);  // nothing
  f.ShowNotification("Could not mount S.", neCommon);
  QApplication::processEvents();
  ASSERT_EQ(prompts->call_count(), 1u);
  auto call = prompts->calls().back();
  EXPECT_EQ(call.kind, platform::ScriptedPrompts::Kind::Balloon);
  EXPECT_EQ(call.title, "Velmo Drive");
  // A common notice gets the settings hint added, an error icon, and sets the click action to
  // ErrorClick.
  EXPECT_EQ(call.text, "Could not mount S.\r\nClick here to review settings.");
  EXPECT_EQ(call.balloon, platform::BalloonKind::Error);
  EXPECT_EQ(f.BalloonClickAction(), TVelmoDriveSettingsForm::TBalloonClick::ErrorClick);

  // A download error keeps the action: its click shows the settings.
  std::thread([&f] { f.ShowNotification("Download failed", neDownloadError); }).join();
  QApplication::processEvents();
  ASSERT_EQ(prompts->call_count(), 2u);
  EXPECT_EQ(prompts->calls().back().text, "Download failed");
  EXPECT_EQ(prompts->calls().back().thread, std::this_thread::get_id());  // carried to the main thread
  EXPECT_EQ(f.BalloonClickAction(), TVelmoDriveSettingsForm::TBalloonClick::ErrorClick);
  EXPECT_FALSE(f.isVisible());
  // With ErrorClick kept, clicking the balloon shows the settings window.
  f.tiTrayBalloonClick();
  EXPECT_TRUE(f.isVisible());

  struct Step {
    TNotifyType kind;
    const char* text;
    platform::BalloonKind icon;
    TVelmoDriveSettingsForm::TBalloonClick action;
  };
  using C = TVelmoDriveSettingsForm::TBalloonClick;
  for (const Step& s : {Step{neUploadError, "x.docx failed\r\nClick here to review uploads.",
                             platform::BalloonKind::Error, C::UploadClick},
                        Step{neNone, "x.docx has been locked.", platform::BalloonKind::Information, C::UploadClick},
                        Step{neOtherError, "Could not delete folder. gone", platform::BalloonKind::Error, C::UploadClick},
                        Step{neDriveDisconnected, "Drive gone", platform::BalloonKind::Error, C::ErrorClick},
                        Step{neUploadNormal, "Uploaded", platform::BalloonKind::Information, C::UploadClick}}) {
    std::string text = s.text;
    // An upload error is sent without its hint, and the window adds "Click here to review
    // uploads."; the other texts are sent as shown.
    if (s.kind == neUploadError) text = "x.docx failed";
    f.ShowNotification(text, s.kind);
    QApplication::processEvents();
    EXPECT_EQ(prompts->calls().back().text, s.text);
    EXPECT_EQ(prompts->calls().back().balloon, s.icon);
    EXPECT_EQ(f.BalloonClickAction(), s.action) << s.text;
  }
}

// A client's status notice joins its action and its text with a lone carriage return: the
// balloon shows each on a line of its own, never run together.
TEST_F(SettingsForm, ANoticesActionAndTextStayOnLinesOfTheirOwn) {
  // The cases trace the line endings: a lone "\r" or "\n" becomes "\r\n", an existing "\r\n"
  // stays, and only neCommon adds the settings hint on a line of its own.
  auto& f = Create();
  struct Case {
    std::string text;
    TNotifyType kind;
    std::string shown;
  };
  const Case cases[] = {
      {"Moving\rThe folder \"Dir1\" cannot be moved into itself.", neCommon,
       "Moving\r\nThe folder \"Dir1\" cannot be moved into itself.\r\nClick here to review settings."},
      {"Could not lock a.docx.\r\nLocked by bob", neCommon,
       "Could not lock a.docx.\r\nLocked by bob\r\nClick here to review settings."},
      {"first\nsecond\r", neNone, "first\r\nsecond\r\n"},
  };
  for (const auto& c : cases) {
    f.ShowNotification(c.text, c.kind);
    QApplication::processEvents();
    ASSERT_FALSE(prompts->calls().empty());
    EXPECT_EQ(prompts->calls().back().text, c.shown);
  }
}

TEST_F(SettingsForm, StateShownWithoutMountedDrivesAndTheTrayMenu) {
  auto& f = Create();
  // Nothing is mounted after start here, so the window offers Start Drive and shows the grey tray
  // image, index 1.
  EXPECT_EQ(f.lbSigned->text(), "Drive not started.");
  EXPECT_EQ(f.lbSignInOut->text(), "<a href=\"StartDrive\">Start Drive</a>");
  EXPECT_EQ(f.TrayImageIndex(), 1);
  EXPECT_EQ(f.mnStartStop->text(), "Start Drive");
  EXPECT_FALSE(f.mnBrowse->isEnabled());
  EXPECT_FALSE(f.mnUploads->isEnabled());
  EXPECT_EQ(f.tiTray->toolTip(), "Velmo Drive");

  // The menu's visibility is worked out when it pops up; Sign Out shows only once a user name is
  // known, hence the second popup after it is set.
  f.pmTrayPopup();
  EXPECT_FALSE(f.mnSignOut->isVisible());
  EXPECT_FALSE(f.seSignOut->isVisible());
  EXPECT_FALSE(f.mnShowOverlays->isVisible());
  EXPECT_FALSE(f.mnSearchDrive->isEnabled());
  EXPECT_TRUE(f.mnEnableLogging->isChecked());
  LockSession()->LoginInfo.UserName = "alice";
  f.pmTrayPopup();
  EXPECT_TRUE(f.mnSignOut->isVisible());

  // The menu's switches write their values.
  f.mnHideUploads->setChecked(true);
  // The check state is set first because the click handlers read it and write it.
  f.mnHideUploadsClick();
  EXPECT_EQ(Value("HideUploads"), "1");
  EXPECT_TRUE(DriveSettingsSnapshot().HideUploadWindow);
  f.mnEnableLogging->setChecked(false);
  f.mnEnableLoggingClick();
  EXPECT_EQ(Value("LoggingEnabled"), "0");
  EXPECT_FALSE(DriveSettingsSnapshot().LoggingEnabled);

  // Closing hides while the drives run; Exit ends the program.
  f.show();
  // Closing only hides the window; Exit calls OnTerminate, counted once.
  f.close();
  EXPECT_FALSE(f.isVisible());
  EXPECT_EQ(terminated, 0);
  f.mnExitClick();
  EXPECT_EQ(terminated, 1);
  // Cleared so that the tests that follow start with the drives not stopping.
  DrivesStopping = false;
}

TEST_F(SettingsForm, AutostartEntryFollowsTheSetting) {
  const std::string expected = TVelmoDriveSettingsForm::ExpectedAutostartCommand();
  // The entry quotes the program's full path and adds /tray.
  EXPECT_EQ(expected, "\"" + platform::folders::program_dir() + "/" + platform::folders::program_file_name() +
                          "\" /tray");
  auto& f = Create();
  // Create() wrote the entry, since DoNotStartWithWindows was not set.
  EXPECT_EQ(platform::autostart::read_command("Velmo Drive").value_or(""), expected);
  f.pmTrayPopup();
  EXPECT_TRUE(f.mnAutostart->isChecked());

  // The same path in another letter case counts as equal.
  std::string upper = expected;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  platform::autostart::write_command("Velmo Drive", upper);
  // The check compares paths ignoring letter case, so the upper-case copy still counts as enabled.
  EXPECT_TRUE(TVelmoDriveSettingsForm::AutostartEnabled());

  f.mnAutostart->setChecked(false);
  f.mnAutostartClick();
  EXPECT_FALSE(platform::autostart::read_command("Velmo Drive"));
  // Unchecking removes the entry and records the refusal, which stops a later start from writing
  // it back (1207).
  EXPECT_EQ(Value("DoNotStartWithWindows"), "1");
  EXPECT_FALSE(f.mnAutostart->isChecked());

  // A new start does not write the entry back.
  form.reset();
  Create();
  EXPECT_FALSE(platform::autostart::read_command("Velmo Drive"));
  form->pmTrayPopup();
  EXPECT_FALSE(form->mnAutostart->isChecked());

  form->mnAutostart->setChecked(true);
  form->mnAutostartClick();
  EXPECT_TRUE(form->mnAutostart->isChecked());
  // Checking it again removes the refusal value rather than writing 0.
  EXPECT_FALSE(DriveValueExists("DoNotStartWithWindows"));
}

TEST_F(SettingsForm, SpreadsheetOptionsLiveAsLongAsTheWindow) {
  const std::string options = "Software\\Microsoft\\Office\\16.0\\Excel\\Options";
  Create();
  form.reset();
  // The options are written only when Excel.Application has a CurVer registered.
  EXPECT_FALSE(RegKeyExists(HKCU, options));  // no spreadsheet program registered

  RegWriteString(HKCU, "Software\\Classes\\Excel.Application\\CurVer", "", "Excel.Application.16");
  Create();
  for (const char* name : {"QFE_Saskatchewan", "NetworkResiliency", "PivotTableNetworkResiliency"})
    EXPECT_EQ(RegReadDWORD(HKCU, options, name), 1u) << name;
  form.reset();
  // The window's end removes the three values it set.
  for (const char* name : {"QFE_Saskatchewan", "NetworkResiliency", "PivotTableNetworkResiliency"})
    EXPECT_FALSE(RegValueExists(HKCU, options, name)) << name;
}

TEST_F(SettingsForm, CacheFolderChoice) {
  auto& f = Create();
  // Both the root and /proc count as drives; an empty refusal means the folder is accepted.
  EXPECT_EQ(TVelmoDriveSettingsForm::CacheFolderRefusal("/"), "Please select a folder, not a drive.");
  EXPECT_EQ(TVelmoDriveSettingsForm::CacheFolderRefusal("/proc"), "Please select a folder, not a drive.");
  const std::string folder = platform::folders::home() + "/chosen";
  std::filesystem::create_directories(folder);
  EXPECT_EQ(TVelmoDriveSettingsForm::CacheFolderRefusal(folder), "");
  f.ChooseCacheFolder("/");
  ASSERT_EQ(prompts->call_count(), 1u);
  EXPECT_EQ(prompts->calls()[0].text, "Please select a folder, not a drive.");
  // A refused choice shows its message and leaves the field unchanged.
  EXPECT_NE(f.edCacheFolder->text().toStdString(), "/");
  f.ChooseCacheFolder(folder);
  EXPECT_EQ(f.edCacheFolder->text().toStdString(), folder);
  f.btOk->click();
  EXPECT_EQ(Value("CacheFolder"), folder);
  EXPECT_EQ(DriveSettingsSnapshot().CacheFolder, folder);
}

TEST(TrayImages, TheGreyCopyFollowsTheRule) {
  EXPECT_EQ(TrayGreyLevel(0x7D, 0x16, 0x00), 120);  // the background: transparent
  // The expected greys fit (mean of the three channels) div 2 + 96: white's mean 255 gives 127 +
  // 96 = 223, black gives 96.
  EXPECT_EQ(TrayGreyLevel(255, 255, 255), 223);
  EXPECT_EQ(TrayGreyLevel(0, 0, 0), 96);
  EXPECT_EQ(TrayGreyLevel(10, 11, 11), 101);  // mean 10.67 rounds to 11
  QImage image(2, 2, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  image.setPixel(0, 0, qRgb(255, 255, 255));
  image.setPixel(1, 0, qRgb(0, 0, 255));
  const QImage grey = GreyTrayImage(image);
  EXPECT_EQ(grey.pixel(0, 0), qRgb(223, 223, 223));
  EXPECT_EQ(grey.pixel(1, 0), qRgb(138, 138, 138));  // 85 div 2 + 96
  EXPECT_EQ(qAlpha(grey.pixel(0, 1)), 0);  // the fill shows through: transparent
  // A missing icon file still yields a 32 x 32 image.
  const QImage icon = ApplicationIconImage("/nowhere");
  EXPECT_EQ(icon.size(), QSize(32, 32));
}

namespace {

// A folder of the user's own is never the cache: chosen in the window it is refused with
// a message and never stored; named by a hand-edited setting or the defaults file it gives
// way to the default folder at start. Either way nothing in it changes. An empty folder
// and a folder that is the cache already are taken.
TEST_F(SettingsForm, AFolderWithFilesOfItsOwnIsNeverTheCache) {
  const std::string own = root + "/my documents";
  std::filesystem::create_directories(own + "/letters");
  std::ofstream(own + "/budget.ods") << "my budget";
  // A hidden file in a subfolder also makes the folder count as holding files of its own.
  std::ofstream(own + "/letters/.draft") << "a hidden draft";
  // Snapshot to prove that no refusal touched anything in the folder.
  const auto before = drive_test::FolderState(own);
  const std::string fallback = platform::folders::local_app_data() + "/Velmo.Drive.Cache";

  auto& f = Create();
  // The folder the window started with, which each refusal must leave in place.
  const std::string first = DriveSettingsSnapshot().CacheFolder;
  auto messages = [&] {
    std::vector<std::string> texts;
    for (const auto& call : prompts->calls())
      if (call.kind == platform::ScriptedPrompts::Kind::Message) texts.push_back(call.text);
    return texts;
  };
  // Armed before the click, whose folder dialog runs modally.
  SelectInNextFolderDialog(own);
  f.btCacheFolder->click();
  // The message and the folder are joined by a lone "\r".
  EXPECT_EQ(messages(),
            std::vector<std::string>{"Please select an empty cache folder. This folder holds other files.\r" + own});
  EXPECT_EQ(f.edCacheFolder->text().toStdString(), first);
  f.btOk->click();
  EXPECT_EQ(Value("CacheFolder"), first);
  EXPECT_EQ(DriveSettingsSnapshot().CacheFolder, first);
  EXPECT_EQ(drive_test::FolderState(own), before);

  // A folder chosen while empty that fills before OK is refused at OK.
  const std::string filling = root + "/filling";
  std::filesystem::create_directories(filling);
  SelectInNextFolderDialog(filling);
  f.btCacheFolder->click();
  EXPECT_EQ(f.edCacheFolder->text().toStdString(), filling);
  std::ofstream(filling + "/arrived.txt") << "arrived meanwhile";
  const auto filled = drive_test::FolderState(filling);
  // OK checks the folder again, refuses it now that it holds a file, and puts the field back to
  // the first folder.
  f.btOk->click();
  EXPECT_EQ(messages().back(), "Please select an empty cache folder. This folder holds other files.\r" + filling);
  EXPECT_EQ(Value("CacheFolder"), first);
  EXPECT_EQ(f.edCacheFolder->text().toStdString(), first);
  EXPECT_EQ(drive_test::FolderState(filling), filled);

  struct Taken {
    const char* what;
    std::string folder;
    std::function<void()> make;
  } taken[] = {
      {"an empty folder", root + "/empty cache", [&] { std::filesystem::create_directories(root + "/empty cache"); }},
      {"the cache of an earlier choice, with its copies", root + "/earlier cache",
       [&] {
         // Preparing it writes the cache marker, so the folder is taken even with a copy in it.
         ASSERT_TRUE(TCacheFolder(root + "/earlier cache").Prepare());
         std::ofstream(root + "/earlier cache/copy.txt") << "a copy";
       }},
  };
  for (auto& t : taken) {
    SCOPED_TRACE(t.what);
    t.make();
    const std::size_t asked = messages().size();
    SelectInNextFolderDialog(t.folder);
    f.btCacheFolder->click();
    EXPECT_EQ(messages().size(), asked);
    EXPECT_EQ(f.edCacheFolder->text().toStdString(), t.folder);
    f.btOk->click();
    EXPECT_EQ(Value("CacheFolder"), t.folder);
    EXPECT_EQ(DriveSettingsSnapshot().CacheFolder, t.folder);
    EXPECT_TRUE(TCacheFolder(t.folder).HasMarker());
  }
  // The window goes before the settings change elsewhere, since a new Create() reads them afresh.
  form.reset();

  // Set elsewhere than in the window.
  struct Elsewhere {
    const char* how;
    std::function<void()> set;
  } elsewhere[] = {
      {"the setting edited by hand", [&] { WriteDriveValue("CacheFolder", own); }},
      {"the defaults file", [&] { WriteDefaultsFile("[Default]\r\nDriveCacheFolder=" + own + "\r\n"); }},
  };
  for (const auto& e : elsewhere) {
    SCOPED_TRACE(e.how);
    e.set();
    auto& started = Create();
    // At start, a folder with files of its own gives way to the default folder, which then gets
    // the marker.
    EXPECT_EQ(DriveSettingsSnapshot().CacheFolder, fallback);
    EXPECT_EQ(started.edCacheFolder->text().toStdString(), fallback);
    EXPECT_TRUE(TCacheFolder(fallback).HasMarker());
    EXPECT_EQ(drive_test::FolderState(own), before);
    form.reset();
  }
}

}  // namespace
