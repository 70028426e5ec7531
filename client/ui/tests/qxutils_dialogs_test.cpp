// The shared file dialogs on the offscreen platform: the suite's filter texts, the default
// extension and what comes back to the caller.
#include "client/ui/qxutils_dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace {

// Runs Answer on the first file dialog that opens (with its file-name box).
void AnswerNextDialog(std::function<void(QFileDialog&, QLineEdit&)> Answer) {
  // The poll function holds a shared pointer to itself so each timer shot can schedule the same
  // function again; it rechecks every 10 ms until a QFileDialog is the active modal widget and has
  // its child named fileNameEdit, then runs Answer once and stops.
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [Answer, poll] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    auto* edit = dialog ? dialog->findChild<QLineEdit*>("fileNameEdit") : nullptr;
    if (!dialog || !edit) {
      QTimer::singleShot(10, *poll);
      return;
    }
    Answer(*dialog, *edit);
  };
  // The first check waits for the event loop, so AnswerNextDialog has to be called before the call
  // that opens the dialog, whose modal loop then runs the polling.
  QTimer::singleShot(0, *poll);
}

std::string Folder(const std::string& Name) {
  // VELMO_TEST_ROOT has to be set in the environment; the named folder is created below it, with
  // any missing parents, and reused if it already exists.
  const std::string dir = std::string(std::getenv("VELMO_TEST_ROOT")) + "/" + Name;
  fs::create_directories(dir);
  return dir;
}

}  // namespace

// Filters come as description and pattern pairs split by '|', patterns within a pair split by ';'.
// Each pair becomes "description (patterns)" with ';' turned into spaces and "*.*" into "*". A
// description with no pattern gets "(*)", and an empty description takes the pattern text itself.
TEST(FileDialogNameFilters, SuiteFiltersBecomeDialogFilters) {
  const struct {
    std::string filter;
    QStringList expected;
  } cases[] = {
      {"", {}},
      {"Text files (*.txt)|*.txt", {"Text files (*.txt) (*.txt)"}},
      {"Documents|*.doc;*.docx|All files|*.*",
       {"Documents (*.doc *.docx)", "All files (*)"}},  // "*.*" would hide "README"
      {"Anything", {"Anything (*)"}},
      {"|*.pdf", {"*.pdf (*.pdf)"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FileDialogNameFilters(c.filter), c.expected) << c.filter;
}

TEST(ExecuteFileDialog, SaveAddsTheDefaultExtension) {
  const std::string dir = Folder("save");
  AnswerNextDialog([](QFileDialog& dialog, QLineEdit& edit) {
    EXPECT_EQ(dialog.windowTitle(), "Save a copy");
    EXPECT_EQ(dialog.selectedNameFilter().toStdString(), "Text files");  // the first, details hidden
    edit.setText("report");
    static_cast<QDialog&>(dialog).accept();
  });
  std::string name = "proposed.txt";
  std::vector<std::string> list{"untouched"};
  // Typing "report" with no extension gives back the full path in the start folder with ".txt"
  // added; the list keeps its old contents because multiple selection is off in this call.
  ASSERT_TRUE(ExecuteFileDialog(nullptr, ".txt", "Text files|*.txt|All files|*.*", false, &list,
                                false, name, "Save a copy", dir));
  EXPECT_EQ(name, dir + "/report.txt");
  EXPECT_EQ(list, std::vector<std::string>{"untouched"});  // only for multiple selection
}

TEST(ExecuteFileDialog, OpenReturnsEveryChosenFileAndCancelKeepsTheName) {
  const std::string dir = Folder("open");
  std::ofstream(dir + "/a.txt") << "a";
  std::ofstream(dir + "/b.txt") << "b";
  AnswerNextDialog([](QFileDialog& dialog, QLineEdit& edit) {
    edit.setText("\"a.txt\" \"b.txt\"");
    static_cast<QDialog&>(dialog).accept();
  });
  std::string name;
  std::vector<std::string> list;
  // With multiple selection on, every chosen file comes back in list as a full path, in the order
  // typed, and name takes the first of them.
  ASSERT_TRUE(ExecuteFileDialog(nullptr, "", "", true, &list, true, name, "Open", dir));
  EXPECT_EQ(list, (std::vector<std::string>{dir + "/a.txt", dir + "/b.txt"}));
  EXPECT_EQ(name, dir + "/a.txt");

  // Rejecting the dialog makes the call return false and leaves name as it was.
  AnswerNextDialog([](QFileDialog& dialog, QLineEdit&) { dialog.reject(); });
  name = "kept";
  EXPECT_FALSE(ExecuteFileDialog(nullptr, "", "", false, nullptr, true, name, "Open", dir));
  EXPECT_EQ(name, "kept");
}

TEST(BrowseForFolder, StartsBesideTheFileAndReturnsTheFolder) {
  const std::string dir = Folder("pick");
  fs::create_directories(dir + "/inner");
  AnswerNextDialog([dir](QFileDialog& dialog, QLineEdit& edit) {
    // Given a path to a folder, the dialog opens in its parent with the folder's own name in the
    // name box; accepting returns the full path of that folder.
    EXPECT_EQ(dialog.directory().absolutePath().toStdString(), dir);
    EXPECT_EQ(edit.text(), "inner");
    static_cast<QDialog&>(dialog).accept();
  });
  EXPECT_EQ(BrowseForFolder(dir + "/inner", nullptr, "Choose"), dir + "/inner");
}
