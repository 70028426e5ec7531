// The folder download against the local service: depth first, the error box's answers
// with their separate skip-all flags, retries, stopping, names that are no plain file
// names, existing local files, the taskbar button, and the download verb that opens it.
#include "client/ui/tests/ui_test_support.h"
#include "dialog/dialog_hooks.h"
#include "dialog/folder_download_form.h"
#include "dialog/progress_form.h"
#include "dialog/shared_module.h"
#include "dialog/tests/dialog_service_test.h"
#include "dialog/verb_actions.h"
#include "platform/tests/process_test_support.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using testservice::Fault;

// Every button it hands out ignores the window handle and writes each state and value into the
// owning taskbar's vectors. The taskbar must therefore outlive its buttons, which the fixture
// ensures by holding it until TearDown.
class RecordingTaskbar : public platform::Taskbar {
 public:
  struct Button : platform::TaskbarButton {
    explicit Button(RecordingTaskbar* Owner) : owner(Owner) {}
    void set_state(platform::TaskbarState state) override { owner->states.push_back(state); }
    void set_value(std::int64_t value, std::int64_t maximum) override { owner->values.emplace_back(value, maximum); }
    RecordingTaskbar* owner;
  };
  std::unique_ptr<platform::TaskbarButton> button_for(std::uintptr_t) override {
    return std::make_unique<Button>(this);
  }
  std::vector<platform::TaskbarState> states;
  std::vector<std::pair<std::int64_t, std::int64_t>> values;
};

// Each test gets its own destination folder ("dest1/", "dest2/" and so on, from the shared
// counter). The path ends in "/", so expected paths are built by plain concatenation.
class FolderDownloadTest : public dialog_test::DialogServiceTest {
 protected:
  void SetUp() override {
    DialogServiceTest::SetUp();
    taskbar = std::make_shared<RecordingTaskbar>();
    platform::set_taskbar(taskbar);
    dest = tarvik_test::TestDir("dest" + std::to_string(++count)) + "/";
  }
  void TearDown() override {
    platform::set_taskbar(nullptr);
    DialogServiceTest::TearDown();
  }
  int64_t Folder(int64_t Parent, const std::string& Name) { return svc->files().create_folder(alice.id, Parent, Name); }
  int64_t File(int64_t Parent, const std::string& Name, const std::string& Content = "x") {
    return svc->files().create_file(alice.id, Parent, Name, Content);
  }
  // Runs the download of Folder with scripted answers to the error box; returns its texts.
  std::vector<std::string> Run(int64_t FolderId, const std::string& Name,
                               std::vector<TDownloadErrorAnswer> Answers = {},
                               const std::function<void(TFolderDownloadForm&)>& During = {}) {
    // The form is run modally here, with no parent widget. Its constructor takes the destination
    // folder, the folder's display name and the folder id as text.
    TFolderDownloadForm form(nullptr, false, dest, Name, std::to_string(FolderId));
    std::vector<std::string> asked;
    // Scripted answers are consumed front to back. Once they run out every further error is
    // answered Yes, which skips the failing item. The returned texts show exactly which errors
    // were asked.
    form.OnAskError = [&](const std::string& Text) {
      asked.push_back(Text);
      if (Answers.empty()) return TDownloadErrorAnswer::Yes;
      const auto a = Answers.front();
      Answers.erase(Answers.begin());
      return a;
    };
    // The timer fires every 20 ms inside exec's event loop and calls During while the download
    // runs. It is destroyed with this helper, so it never outlives the form.
    QTimer poll;
    if (During) {
      poll.setInterval(20);
      QObject::connect(&poll, &QTimer::timeout, [&] { During(form); });
      poll.start();
    }
    form.exec();
    EXPECT_FALSE(form.Processing);
    EXPECT_FALSE(form.isVisible());
    return asked;
  }
  // The sequence number of the first logged request of Function whose first argument is Id.
  uint64_t SeqOf(const std::string& Function, int64_t Id) {
    for (const auto& e : svc->log().entries_for(Function))
      if (!e.arguments.empty() && e.arguments[0] == std::to_string(Id)) return e.seq;
    ADD_FAILURE() << Function << " of " << Id << " not requested";
    return 0;
  }
  std::shared_ptr<RecordingTaskbar> taskbar;
  std::string dest;
  static inline int count = 0;
};

// A three-level tree plus an empty folder. b.txt being fetched before sub2 is listed, and deep
// being listed before sub2, show that sub1's whole subtree is finished first.
TEST_F(FolderDownloadTest, DownloadsTheWholeTreeDepthFirst) {
  const int64_t proj = Folder(0, "Proj");
  File(proj, "a.txt", "A");
  const int64_t sub1 = Folder(proj, "sub1");
  const int64_t b = File(sub1, "b.txt", "B");
  const int64_t deep = Folder(sub1, "deep");
  File(deep, "d.txt", "D");
  const int64_t sub2 = Folder(proj, "sub2");
  File(sub2, "c.txt", "C");
  Folder(proj, "empty");
  EXPECT_TRUE(Run(proj, "Proj").empty());
  EXPECT_EQ(process_test::read_file(dest + "Proj/a.txt"), "A");
  EXPECT_EQ(process_test::read_file(dest + "Proj/sub1/b.txt"), "B");
  EXPECT_EQ(process_test::read_file(dest + "Proj/sub1/deep/d.txt"), "D");
  EXPECT_EQ(process_test::read_file(dest + "Proj/sub2/c.txt"), "C");
  EXPECT_TRUE(fs::is_directory(dest + "Proj/empty"));
  EXPECT_LT(SeqOf("GetFile", b), SeqOf("getFolderContents", sub2)) << "sub1 is done before sub2 is listed";
  EXPECT_LT(SeqOf("getFolderContents", deep), SeqOf("getFolderContents", sub2));
  // The taskbar button starts as Indeterminate, before any size is known, and is reset to None at
  // the end.
  ASSERT_FALSE(taskbar->states.empty());
  EXPECT_EQ(taskbar->states.front(), platform::TaskbarState::Indeterminate);
  EXPECT_EQ(taskbar->states.back(), platform::TaskbarState::None);
}

// The markup in these names must reach the disk and the labels as literal characters. PlainText
// format on all three labels keeps Qt from rendering "<i>" or "<b>".
TEST_F(FolderDownloadTest, NamesFromTheServiceStayText) {
  const int64_t proj = Folder(0, "<i>Proj");
  File(proj, "<b>a.txt", "A");
  TFolderDownloadForm form(nullptr, false, dest, "<i>Proj", std::to_string(proj));
  form.exec();
  EXPECT_EQ(process_test::read_file(dest + "<i>Proj/<b>a.txt"), "A");
  for (QLabel* label : {form.lbAction, form.lbItemName, form.lbProgress}) EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_TRUE(form.lbAction->text().startsWith("Downloading <i>Proj to ")) << form.lbAction->text().toStdString();
  EXPECT_EQ(form.lbItemName->text(), "Name: <b>a.txt");
}

TEST_F(FolderDownloadTest, YesToAllSkipsLaterFolderFailuresButFileFailuresAreStillAsked) {
  const int64_t proj = Folder(0, "Proj");
  Folder(proj, "sub1");
  Folder(proj, "sub2");
  const int64_t sub3 = Folder(proj, "sub3");
  File(sub3, "f.txt", "F");
  File(sub3, "g.txt", "G");
  // The first listing (Proj) passes, and the next two (sub1, sub2) fail. YesToAll on sub1's error
  // skips sub2's folder error silently, but the single GetFile failure in sub3 is still asked,
  // because files keep their own skip-all flag.
  svc->faults().add("getFolderContents", {Fault::pass(), Fault::api_error("error", "No access"),
                                          Fault::api_error("error", "No access")});
  svc->faults().add("GetFile", {Fault::provider_error(404, "Broken file")}, "GET");
  const auto asked = Run(proj, "Proj", {TDownloadErrorAnswer::YesToAll, TDownloadErrorAnswer::Yes});
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].rfind("Could not retrieve sub", 0), 0u) << asked[0];
  EXPECT_NE(asked[0].find("\r\n\r\nNo access\r\n\r\nWould you want to skip this folder?"), std::string::npos);
  EXPECT_EQ(asked[1].rfind("Could not download " + dest + "Proj/sub3/", 0), 0u) << asked[1];
  EXPECT_NE(asked[1].find("Broken file"), std::string::npos) << asked[1];
  EXPECT_NE(asked[1].find("\r\n\r\nWould you want to skip this file?"), std::string::npos);
  EXPECT_FALSE(fs::exists(dest + "Proj/sub1")) << "a skipped folder is not created";
  // Which of f.txt and g.txt hits the one-shot fault depends on the service's order, so the check
  // only demands that exactly one of them is missing.
  const bool fFailed = !fs::exists(dest + "Proj/sub3/f.txt");
  EXPECT_NE(fFailed, !fs::exists(dest + "Proj/sub3/g.txt")) << "one file failed and was skipped, the other came";
  EXPECT_NE(std::find(taskbar->states.begin(), taskbar->states.end(), platform::TaskbarState::Error),
            taskbar->states.end());
}

TEST_F(FolderDownloadTest, RetryDownloadsTheFileAgain) {
  const int64_t proj = Folder(0, "Proj");
  File(proj, "r.txt", "R");
  // Two faults followed by a normal response. Each Retry repeats the same GetFile, which gives
  // three requests for two questions and the file in place.
  svc->faults().add("GetFile", {Fault::provider_error(404, "Busy"), Fault::provider_error(404, "Busy")}, "GET");
  const auto asked = Run(proj, "Proj", {TDownloadErrorAnswer::Retry, TDownloadErrorAnswer::Retry});
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(svc->log().entries_for("GetFile").size(), 3u);
  EXPECT_EQ(process_test::read_file(dest + "Proj/r.txt"), "R");
}

TEST_F(FolderDownloadTest, CancelInTheErrorBoxStopsEverything) {
  const int64_t proj = Folder(0, "Proj");
  Folder(proj, "a-first");
  const int64_t later = Folder(proj, "b-later");
  File(later, "x.txt");
  // Proj's listing passes and a-first's listing fails. Cancel there means b-later is never listed
  // and nothing is fetched, so exactly two listings are logged.
  svc->faults().add("getFolderContents", {Fault::pass(), Fault::api_error("error", "No access")});
  const auto asked = Run(proj, "Proj", {TDownloadErrorAnswer::Cancel});
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(svc->log().entries_for("getFolderContents").size(), 2u) << "nothing is listed after Cancel";
  EXPECT_TRUE(svc->log().entries_for("GetFile").empty());
}

TEST_F(FolderDownloadTest, CancelAsksAndYesStopsTheRunningDownload) {
  const int64_t proj = Folder(0, "Proj");
  File(proj, "1-big.bin", std::string(1 << 20, 'b'));
  File(proj, "2-after.txt", "after");
  // The stall fault holds the first file's body open. The cancel question is therefore asked while
  // that download is still running.
  svc->faults().add("GetFile", {Fault::stall_body(1000, std::chrono::milliseconds::max())});
  prompts->answer_message(platform::MessageResult::Yes);
  bool pressed = false;
  // During clicks Cancel only once, as soon as a GetFile request has been logged. Yes to the
  // question then stops the whole run, so 2-after.txt is never requested.
  Run(proj, "Proj", {}, [&](TFolderDownloadForm& form) {
    if (pressed || svc->log().entries_for("GetFile").empty()) return;
    pressed = true;
    form.btCancel->click();
  });
  ASSERT_TRUE(pressed);
  ASSERT_EQ(prompts->calls().size(), 1u);
  EXPECT_EQ(prompts->calls()[0].text, "Would you want to cancel the download?");
  EXPECT_EQ(prompts->calls()[0].icon, platform::MessageIcon::Warning);
  EXPECT_EQ(svc->log().entries_for("GetFile").size(), 1u) << "the next file is not fetched";
  EXPECT_FALSE(fs::exists(dest + "Proj/2-after.txt"));
}

TEST_F(FolderDownloadTest, NoTwiceLetsTheDownloadGoOn) {
  const int64_t proj = Folder(0, "Proj");
  File(proj, "1-big.bin", std::string(1 << 20, 'b'));
  File(proj, "2-after.txt", "after");
  // The body stalls at 1 << 19 of 1 << 20 bytes, which is exactly half. Hence the label "50.00%
  // [512 KB/1.00 MB]" and the taskbar value 50 of 100.
  svc->faults().add("GetFile", {Fault::stall_body(1 << 19, std::chrono::milliseconds::max())});
  // Both queued No answers are used: one Cancel click here yields two questions, the first with a
  // warning icon and the second with a question icon. The download then goes on.
  prompts->answer_message(platform::MessageResult::No);
  prompts->answer_message(platform::MessageResult::No);
  bool pressed = false;
  std::string progress;
  Run(proj, "Proj", {}, [&](TFolderDownloadForm& form) {
    // The second's timer shows the stalled file's share, also on the taskbar button.
    if (pressed || form.lbProgress->text() != "50.00% [512 KB/1.00 MB]") return;
    pressed = true;
    progress = form.lbProgress->text().toStdString();
    EXPECT_EQ(taskbar->states.back(), platform::TaskbarState::Normal);
    form.btCancel->click();
    // Releasing the stall lets the first file finish to its full 1 MB, after which 2-after.txt is
    // fetched as usual.
    svc->release_stalls();
  });
  ASSERT_EQ(prompts->calls().size(), 2u);
  EXPECT_EQ(prompts->calls()[0].icon, platform::MessageIcon::Warning);
  EXPECT_EQ(prompts->calls()[1].text, "Would you want to cancel the download?");
  EXPECT_EQ(prompts->calls()[1].icon, platform::MessageIcon::Question);
  EXPECT_EQ(progress, "50.00% [512 KB/1.00 MB]");
  ASSERT_FALSE(taskbar->values.empty());
  EXPECT_EQ(taskbar->values.back(), std::make_pair(std::int64_t{50}, std::int64_t{100}));
  EXPECT_EQ(fs::file_size(dest + "Proj/1-big.bin"), 1u << 20);
  EXPECT_EQ(process_test::read_file(dest + "Proj/2-after.txt"), "after");
}

// Two file names and one folder name are refused. inner.txt is never reached because its folder is
// not created, so only three questions come up and the destination ends with just Proj and ok.txt.
TEST_F(FolderDownloadTest, NamesThatAreNoPlainFileNamesAreRefused) {
  const int64_t proj = Folder(0, "Proj");
  File(proj, "../evil.txt", "evil");
  File(proj, "a\\b.txt", "evil");
  const int64_t slashed = Folder(proj, "x/y");
  File(slashed, "inner.txt", "evil");
  File(proj, "ok.txt", "ok");
  const auto asked = Run(proj, "Proj");
  ASSERT_EQ(asked.size(), 3u);
  int files = 0, folders = 0;
  for (const auto& text : asked) {
    if (text.rfind("Could not download ", 0) == 0) ++files;
    if (text.rfind("Could not create ", 0) == 0) ++folders;
    EXPECT_NE(text.find("is not a plain file name here."), std::string::npos) << text;
  }
  EXPECT_EQ(files, 2);
  EXPECT_EQ(folders, 1);
  EXPECT_EQ(process_test::read_file(dest + "Proj/ok.txt"), "ok");
  EXPECT_FALSE(fs::exists(dest + "evil.txt"));
  EXPECT_FALSE(fs::exists(dest + "Proj/x"));
  std::vector<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(dest)) made.push_back(e.path().string());
  EXPECT_EQ(made.size(), 2u) << "only Proj and ok.txt";
}

TEST_F(FolderDownloadTest, AnExistingLocalFileIsReplacedOnlyAfterYes) {
  const int64_t proj = Folder(0, "Proj");
  File(proj, "keep.txt", "cloud keep");
  File(proj, "swap.txt", "cloud swap");
  fs::create_directories(dest + "Proj");
  std::ofstream(dest + "Proj/keep.txt") << "local keep";
  std::ofstream(dest + "Proj/swap.txt") << "local swap";
  // keep.txt comes first in the service's order (created first): No, then Yes.
  prompts->answer_message(platform::MessageResult::No);
  prompts->answer_message(platform::MessageResult::Yes);
  Run(proj, "Proj");
  ASSERT_EQ(prompts->calls().size(), 2u);
  EXPECT_EQ(prompts->calls()[0].text,
            "This folder already contains a file named \"keep.txt\".\r\n\r\nWould you like to replace the existing file?");
  EXPECT_EQ(process_test::read_file(dest + "Proj/keep.txt"), "local keep");
  EXPECT_EQ(process_test::read_file(dest + "Proj/swap.txt"), "cloud swap");
}

TEST_F(FolderDownloadTest, TheDownloadVerbAsksForTheTargetAndDownloads) {
  const int64_t proj = Folder(0, "Reports");
  File(proj, "q1.txt", "Q1");
  std::string title;
  // The hook returns dest without its trailing "/". The download verb then creates the folder's
  // own name, Reports, inside it.
  DialogHooks().BrowseDownloadFolder = [&] { return dest.substr(0, dest.size() - 1); };
  const TDialogCommandLine cl = ParseDialogCommandLine({"/download", "D:\\Reports"});
  ASSERT_EQ(cl.Error, "");
  TSharedData data;
  RunVerbMode(cl, data);
  EXPECT_EQ(process_test::read_file(dest + "Reports/q1.txt"), "Q1");
}

}  // namespace

namespace {

// An empty subclass, so that the share-link verb test gets its own suite name on the same fixture.
class VerbClipboardTest : public dialog_test::DialogServiceTest {};

TEST_F(VerbClipboardTest, TheShareLinkVerbLeavesItsLinkOnTheClipboard) {
  const int64_t id = svc->files().create_file(alice.id, 0, "deck.pptx", "slides");
  DialogHooks().ShareLinkForm = [](const TShareLinkFormArgs&) -> std::optional<TShareLinkChoice> {
    return TShareLinkChoice{};
  };
  QGuiApplication::clipboard()->clear();
  const TDialogCommandLine cl = ParseDialogCommandLine({"/sharelink", "deck.pptx", std::to_string(id)});
  TSharedData data;
  RunVerbMode(cl, data);
  const std::string clip = QGuiApplication::clipboard()->text().toStdString();
  // The link is written as "name - link" and ends with CRLF. The progress window that the verb
  // shares through TSharedData is hidden again after a successful call.
  EXPECT_EQ(clip.rfind("deck.pptx - http", 0), 0u) << clip;
  EXPECT_EQ(clip.substr(clip.size() - 2), "\r\n");
  ASSERT_FALSE(prompts->calls().empty());
  EXPECT_EQ(prompts->calls().back().text, "The shared link has been copied to the clipboard.");
  EXPECT_FALSE(data.ProgForm->isVisible()) << "the progress window went with the successful call";
}

}  // namespace

namespace {

// singleShot(0) runs once AskDownloadError's modal box is up, because the timer fires inside the
// box's event loop. It reads the box's text, format, icon and buttons, then answers YesToAll.
TEST(FolderDownloadErrorBox, OffersYesCancelRetryAndYesToAll) {
  std::vector<QMessageBox::StandardButton> offered;
  QString text;
  Qt::TextFormat format = Qt::AutoText;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_TRUE(box);
    text = box->text();
    format = box->textFormat();
    for (QAbstractButton* b : box->buttons()) offered.push_back(box->standardButton(b));
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    box->button(QMessageBox::YesToAll)->click();
  });
  EXPECT_EQ(AskDownloadError(nullptr, "Could not download <b>x</b>"), TDownloadErrorAnswer::YesToAll);
  EXPECT_EQ(text, "Could not download <b>x</b>");
  EXPECT_EQ(format, Qt::PlainText) << "names from the service are never markup";
  // Both button lists are sorted so that the comparison checks which four buttons are offered, not
  // the order the box lays them out in.
  std::sort(offered.begin(), offered.end());
  std::vector<QMessageBox::StandardButton> four = {QMessageBox::Yes, QMessageBox::Cancel, QMessageBox::Retry,
                                                   QMessageBox::YesToAll};
  std::sort(four.begin(), four.end());
  EXPECT_EQ(offered, four);
}

}  // namespace
