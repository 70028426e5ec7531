/*
 * Checks helpers that provide desktop-style calls: message names built from executable names,
 * folder-id parsing, command-line splitting, copy-data sent between windows, waiting while
 * messages are handled, file and folder checks, URL decoding, date encoding, registry routines and
 * opening files or programs. Most tests drive a helper through a table of inputs and expected
 * results, and stream the input after each check so a failing row names itself. File tests work
 * below the folder named by VELMO_TEST_ROOT. The ShellDelete fixture installs scripted prompts for
 * each test and removes them again in TearDown.
 */
#include "client/qxutils_extras.h"

#include "client/qxutils.h"
#include "platform/folders.h"
#include "platform/messages.h"
#include "platform/prompts.h"
#include "platform/registry.h"
#include "platform/scripted_prompts.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

namespace fs = std::filesystem;
namespace messages = platform::messages;
using namespace std::chrono_literals;

namespace {

// The tests need VELMO_TEST_ROOT set. Each file test creates its own subfolder below this root.
std::string test_root() { return std::getenv("VELMO_TEST_ROOT"); }

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// line checks it. The parent folder must already exist.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// ---- program messages ----

TEST(ProgramMessageName, FromExecutableNames) {
  // Each row holds an executable path, a suffix and the expected name. The folder part is dropped
  // for either slash kind, and a trailing .exe is removed in any letter case. Only that last
  // extension counts, so a name ending in .exe.bak stays whole, and a .exe in a folder name goes
  // with the folder.
  const struct {
    const char* exe;
    const char* suffix;
    const char* expected;
  } cases[] = {
      {"C:\\Apps\\Velmo.Drive.Uploader.exe", ".Close", "Velmo.Drive.Uploader.Close"},
      {"Velmo.Drive", ".Show", "Velmo.Drive.Show"},
      {"/opt/velmo/bin/Velmo.Drive", ".Folder", "Velmo.Drive.Folder"},
      {"/opt/velmo/bin/Velmo.Drive.Uploader", ".Show", "Velmo.Drive.Uploader.Show"},
      {"Velmo.Sync.Monitor.exe", ".Close", "Velmo.Sync.Monitor.Close"},
      {"Velmo.ControlPanel.EXE", ".Show", "Velmo.ControlPanel.Show"},
      {"Velmo.Drive.exe.bak", ".Search", "Velmo.Drive.exe.bak.Search"},
      {"dir.exe/Velmo.Edit", ".Close", "Velmo.Edit.Close"},
  };
  // The executable is streamed after the check, so a failing row appears in the output.
  for (const auto& c : cases) EXPECT_EQ(ProgramMessageName(c.exe, c.suffix), c.expected) << c.exe;

  // Empty: the running program (this test's executable, which has no extension).
  EXPECT_EQ(ProgramMessageName("", ".Close"), platform::folders::program_file_name() + ".Close");
}

// Each Register…Message helper registers the name that ProgramMessageName builds for its suffix.
// The same name registers to the same id, which the comparison with register_message relies on.
// Different program names give different ids.
TEST(ProgramMessageName, RegisteredUnderThatName) {
  EXPECT_EQ(messages::message_name(RegisterCloseMessage("C:\\Apps\\Velmo.Drive.Uploader.exe")),
            "Velmo.Drive.Uploader.Close");
  EXPECT_EQ(RegisterShowMessage("Velmo.Drive"), messages::register_message("Velmo.Drive.Show"));
  EXPECT_NE(RegisterShowMessage("Velmo.Drive"), RegisterShowMessage("Velmo.Drive.Uploader"));
  // Without an argument the helper uses the running program's name, as ProgramMessageName does for
  // empty text.
  EXPECT_EQ(messages::message_name(RegisterSearchMessage()),
            platform::folders::program_file_name() + ".Search");
  EXPECT_EQ(messages::message_name(RegisterFolderMessage("Velmo.Drive")), "Velmo.Drive.Folder");
}

// Only plain decimal digits that fit a signed 64-bit value are ids. 9223372036854775807 is
// accepted, while one more overflows and gives nullopt. Any sign, blank, letter, hex prefix or
// empty text rejects the whole input.
TEST(FolderId, OnlyWholeNumbersAreIds) {
  const struct {
    const char* text;
    std::optional<std::int64_t> id;
  } cases[] = {
      {"12345", 12345},
      {"0", 0},
      {"5000000007", 5000000007},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"12x", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFolderId(c.text), c.id) << '"' << c.text << '"';

  EXPECT_EQ(FolderIdFromMessage(5000000007u), 5000000007);
  // The largest WParam value yields no id.
  EXPECT_EQ(FolderIdFromMessage(std::numeric_limits<messages::WParam>::max()), std::nullopt);
}

// Rows follow command-line quoting. Blanks split words outside quotes, and quotes group text and
// are removed. A quoted part inside a word joins it (a"b c"d gives ab cd). Backslash-quote is a
// literal quote, two backslashes before a quote give one backslash and an opening quote, and
// backslashes elsewhere stay. A doubled quote inside quotes is literal. Shell syntax is never
// interpreted.
TEST(SplitParameters, CommandLineRules) {
  using V = std::vector<std::string>;
  const struct {
    const char* text;
    V args;
  } cases[] = {
      {"", V{}},
      {"   ", V{}},
      {"/install", V{"/install"}},
      {"  /install   silent ", V{"/install", "silent"}},
      {R"("id=Velmo Drive" /silent)", V{"id=Velmo Drive", "/silent"}},
      {R"(a"b c"d)", V{"ab cd"}},
      {R"("")", V{""}},
      {R"(a\"b)", V{"a\"b"}},
      {R"(a\\"b c")", V{"a\\b c"}},
      {R"(C:\dir\ x)", V{"C:\\dir\\", "x"}},
      {R"("say ""hi""")", V{"say \"hi\""}},
      {"$(rm -rf x);`y` *", V{"$(rm", "-rf", "x);`y`", "*"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitParameters(c.text), c.args) << c.text;
}

// TextInList lower-cases the text, including non-ASCII letters such as Ä, and compares it whole
// with each entry. The entries themselves are not lower-cased. An empty list matches nothing.
TEST(TextInList, LowerCasedTextMatchesExactly) {
  EXPECT_TRUE(TextInList("WINWORD.EXE", {"excel.exe", "winword.exe"}));
  EXPECT_TRUE(TextInList("Ärger.TXT", {"ärger.txt"}));
  EXPECT_FALSE(TextInList("winword.exe", {"WINWORD.EXE"}));  // the list is taken as written
  EXPECT_FALSE(TextInList("winword", {"winword.exe"}));
  EXPECT_FALSE(TextInList("x", {}));
}

// A nonzero value passes through. Zero raises std::system_error carrying the current errno, which
// is set first so its code can be checked.
TEST(RaiseLastErrorIfZero, RaisesTheSystemError) {
  EXPECT_EQ(RaiseLastErrorIfZero(7), 7);
  errno = ENOENT;
  try {
    RaiseLastErrorIfZero(0L);
    // Reached only if no exception was thrown.
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

// ---- copy-data within the program ----

TEST(CopyData, TextTravelsAsUtf16) {
  // The test's message window collects every copy-data it receives and returns 1 for each message.
  messages::Window target("Test.CopyTarget");
  std::vector<messages::CopyData> got;
  target.on_copy_data([&](const messages::CopyData& data) {
    got.push_back(data);
    return messages::LResult{1};
  });

  // The arguments are UTF-8 text, the dw_data value, the target handle and the wparam. The checks
  // that follow run with no event loop in between, so SendCopyData must deliver before it returns.
  SendCopyData("a€😀", 1976, target.handle(), 42);
  SendCopyData("", 3, target.handle(), 0);
  SendCopyData("lost", 3, 0, 0);  // no target: nothing is sent

  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].dw_data, 1976u);
  EXPECT_EQ(got[0].wparam, 42u);
  // "a", "€" and the surrogate pair of the emoji: four UTF-16 units, little-endian.
  EXPECT_EQ(got[0].bytes, std::string("a\0\xAC\x20\x3D\xD8\x00\xDE", 8));
  // CopyDataText turns the little-endian UTF-16 bytes back into the same UTF-8 text.
  EXPECT_EQ(CopyDataText(got[0].bytes), "a€😀");
  EXPECT_EQ(got[1].bytes, "");

  // A dangling odd byte is dropped; a lone surrogate does not pass as text.
  EXPECT_EQ(CopyDataText(std::string("a\0b", 3)), "a");
  // An unpaired surrogate comes out as the UTF-8 replacement character.
  EXPECT_EQ(CopyDataText(std::string("\x3D\xD8", 2)), "\xEF\xBF\xBD");
}

TEST(CopyData, DroppedFileIsKnownByItsMessage) {
  // IsDropFiles recognises a copy-data that carries a dropped file and fills file with its path.
  // Any other copy-data counts in others.
  messages::Window target("Test.DropTarget");
  std::vector<std::string> dropped;
  int others = 0;
  target.on_copy_data([&](const messages::CopyData& data) {
    std::string file;
    if (IsDropFiles(data, file))
      dropped.push_back(file);
    else
      ++others;
    return messages::LResult{1};
  });

  // The path holds blanks and a non-ASCII dash, so it must arrive byte for byte. The untargeted
  // drop that follows reaches nobody, and plain copy-data to the same window is not taken as a
  // drop.
  PostDropFiles(target.handle(), "/home/ann/Report 2021 – final.pdf");
  PostDropFiles(0, "/nowhere");
  SendCopyData("/not/a/drop", 1, target.handle(), 0);

  EXPECT_EQ(dropped, std::vector<std::string>{"/home/ann/Report 2021 – final.pdf"});
  EXPECT_EQ(others, 1);
}

// ---- waiting ----

TEST(DelayWithMessages, MainThreadKeepsItsEventLoop) {
  // The 10 ms single-shot timer can only fire if DelayWithMessages runs the Qt event loop during
  // its 100 ms wait.
  bool fired = false;
  QTimer::singleShot(10ms, [&] { fired = true; });
  const auto start = std::chrono::steady_clock::now();
  DelayWithMessages(100);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);  // slack: timers may fire a little early
  EXPECT_TRUE(fired);
}

// The worker owns its own message window and waits in DelayWithMessages. The broadcast from the
// main thread must be handled by that window on the worker thread, so the delay has to pump the
// worker's messages.
TEST(DelayWithMessages, WorkerThreadHandlesItsWindowsMessages) {
  const unsigned message = messages::register_message("Test.Delay.Ping");
  std::atomic<bool> ready{false};
  std::atomic<bool> heard_on_worker{false};
  std::thread worker([&] {
    messages::Window window("Test.Delay.Worker");
    const auto me = std::this_thread::get_id();
    window.on_message([&](unsigned m, messages::WParam, messages::LParam) {
      if (m == message && std::this_thread::get_id() == me) heard_on_worker = true;
    });
    // Set only after the window exists, so the broadcast cannot come before a window is there to
    // receive it.
    ready = true;
    DelayWithMessages(400);
  });
  while (!ready) std::this_thread::sleep_for(1ms);
  messages::broadcast(message, 0, 0);
  // join returns after the worker's 400 ms delay, which is the time it has to handle the
  // broadcast.
  worker.join();
  EXPECT_TRUE(heard_on_worker);
}

// ---- files ----

TEST(IsFolderWritable, OnlyFoldersThatTakeANewFile) {
  // IsFolderWritable is true only for an existing folder that can take a new file, with or without
  // a trailing slash. A missing path, a regular file, a kernel-managed folder and empty text are
  // all refused.
  const std::string folder = test_root() + "/writable";
  fs::create_directories(folder);
  write_file(folder + "/file.txt", "x");

  // Any probe file used for this check must be removed again, because the final check expects only
  // file.txt in the folder.
  EXPECT_TRUE(IsFolderWritable(folder));
  EXPECT_TRUE(IsFolderWritable(folder + "/"));
  EXPECT_FALSE(IsFolderWritable(folder + "/missing"));
  EXPECT_FALSE(IsFolderWritable(folder + "/file.txt"));
  EXPECT_FALSE(IsFolderWritable("/proc"));  // not even for root
  EXPECT_FALSE(IsFolderWritable(""));
  // The test leaves nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// GetFileSize64 gives the byte count of a file, 0 for a folder, and -1 for a missing path or empty
// text.
TEST(GetFileSize64, SizeOrMinusOne) {
  const std::string folder = test_root() + "/sizes";
  fs::create_directories(folder);
  write_file(folder + "/five", "12345");
  write_file(folder + "/empty", "");

  EXPECT_EQ(GetFileSize64(folder + "/five"), 5);
  EXPECT_EQ(GetFileSize64(folder + "/empty"), 0);
  EXPECT_EQ(GetFileSize64(folder), 0);
  EXPECT_EQ(GetFileSize64(folder + "/missing"), -1);
  EXPECT_EQ(GetFileSize64(""), -1);
}

// Each row maps an attribute word to what FileAttrMask keeps, and bits outside the kept set are
// cleared. The all-ones row therefore shows the whole mask.
TEST(FileAttributes, MaskKeepsTheDrivesBits) {
  const struct {
    std::uint32_t in, out;
  } cases[] = {
      {0x27, 0x23},  // read-only, hidden, system, archive: system goes
      {0x10, 0x10},
      {0x80, 0},     // normal
      {0x4, 0},
      {0x180000, 0x180000},  // pinned, unpinned
      {0x3101, 0x3101},      // offline, not content indexed, temporary, read-only
      {0xFFFFFFFF, 0x1 | 0x2 | 0x10 | 0x20 | 0x100 | 0x1000 | 0x2000 | 0x80000 | 0x100000},
  };
  for (const auto& c : cases) EXPECT_EQ(FileAttrMask(c.in), c.out) << std::hex << c.in;
  // IsDirectoryAttr checks one bit whatever else is set: 0x2010 has it and 0x2020 does not.
  EXPECT_TRUE(IsDirectoryAttr(0x2010));
  EXPECT_FALSE(IsDirectoryAttr(0x2020));
}

// Each test gets a cache folder holding M/sub/a.txt and a scripted prompts object installed as the
// global prompts. Confirmation dialogs are answered from the script and counted. TearDown
// uninstalls the object so later tests see no scripted answers.
class ShellDelete : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test_root() + "/cache";
    fs::create_directories(folder_ + "/M/sub");
    write_file(folder_ + "/M/sub/a.txt", "a");
    prompts_ = std::make_shared<platform::ScriptedPrompts>();
    platform::set_prompts(prompts_);
  }
  void TearDown() override { platform::set_prompts(nullptr); }

  std::string folder_;
  std::shared_ptr<platform::ScriptedPrompts> prompts_;
};

// Without user interface and with permanent set, the whole tree goes and no prompt is shown. A
// second call on the removed folder returns false.
TEST_F(ShellDelete, PermanentRemovesTheTree) {
  EXPECT_TRUE(ShellDeleteFolder(folder_, "Clearing drive cache...", false, true));
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_EQ(prompts_->call_count(), 0u);
  EXPECT_FALSE(ShellDeleteFolder(folder_, "", false, true));  // nothing there any more
}

// Without permanent the folder moves into the trash under XDG_DATA_HOME with its inner structure
// intact.
TEST_F(ShellDelete, NotPermanentMovesToTheTrash) {
  EXPECT_TRUE(ShellDeleteFolder(folder_, "Clearing drive cache...", false, false));
  EXPECT_FALSE(fs::exists(folder_));
  const std::string trashed = std::string(std::getenv("XDG_DATA_HOME")) + "/Trash/files/cache";
  EXPECT_TRUE(fs::exists(trashed + "/M/sub/a.txt"));
}

// With user interface the user is asked first, and only a Yes answer deletes. All three calls
// prompt, each titled with the given caption and naming the folder in its text.
TEST_F(ShellDelete, AskedFirstWithUserInterface) {
  prompts_->answer_message(platform::MessageResult::No);
  EXPECT_FALSE(ShellDeleteFolder(folder_, "Clearing drive cache...", true, true));
  EXPECT_TRUE(fs::exists(folder_ + "/M/sub/a.txt"));
  // Nobody answering is no consent either.
  EXPECT_FALSE(ShellDeleteFolder(folder_, "Clearing drive cache...", true, true));
  EXPECT_TRUE(fs::exists(folder_));

  prompts_->answer_message(platform::MessageResult::Yes);
  EXPECT_TRUE(ShellDeleteFolder(folder_, "Clearing drive cache...", true, true));
  EXPECT_FALSE(fs::exists(folder_));
  ASSERT_EQ(prompts_->call_count(), 3u);
  EXPECT_EQ(prompts_->calls()[0].title, "Clearing drive cache...");
  EXPECT_NE(prompts_->calls()[0].text.find(folder_), std::string::npos);
}

// The file-system root, written with one or more slashes, and an empty name are refused before
// anything is touched. The fixture folder survives.
TEST_F(ShellDelete, RootAndEmptyNamesAreRefused) {
  EXPECT_FALSE(ShellDeleteFolder("/", "", false, true));
  EXPECT_FALSE(ShellDeleteFolder("//", "", false, true));
  EXPECT_FALSE(ShellDeleteFolder("", "", false, true));
  EXPECT_TRUE(fs::exists(folder_));
}

// ---- URL decoding ----

TEST(UrlDecode, Table) {
  // Plus becomes a blank and %XX becomes a byte. A broken escape becomes ffff: a lone trailing
  // digit after it stays as text, while two non-hex characters are consumed. Decoded bytes that
  // form UTF-8 are read as UTF-8; otherwise each byte is one character, so %E9 alone gives é. An
  // encoded %2B stays a plus.
  const std::string ffff = "\xEF\xBF\xBF";
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"a%20b+c", "a b c"},
      {"100%", "100" + ffff},
      {"10%5", "10" + ffff + "5"},
      {"%zz1", ffff + "1"},
      {"%4", ffff + "4"},
      {"%41%62", "Ab"},
      {"M:/Reports/caf%C3%A9%20bar", "M:/Reports/café bar"},  // UTF-8 escapes of a file URL
      {"caf%E9", "café"},                                     // not UTF-8: one character a byte
      {"ü+%2B", "ü +"},
      {"%2B%25", "+%"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlDecode(c.in), c.out) << c.in;
}

// ---- dates ----

TEST(EncodeDateTimeSafe, ImpossibleTimeKeepsTheDate) {
  // date holds the day at midnight and full holds the whole moment. An impossible time (hour 24,
  // minute 60, millisecond 1000) falls back to the date alone. An impossible date, such as 29
  // February in a common year, month 13 or year 0, gives 0.
  TDateTime date = 0, full = 0;
  ASSERT_TRUE(TryEncodeDateTime(2021, 3, 4, 0, 0, 0, 0, date));
  ASSERT_TRUE(TryEncodeDateTime(2021, 3, 4, 5, 6, 7, 8, full));
  EXPECT_EQ(EncodeDateTimeSafe(2021, 3, 4, 5, 6, 7, 8), full);
  EXPECT_EQ(EncodeDateTimeSafe(2021, 3, 4, 24, 0, 0, 0), date);
  EXPECT_EQ(EncodeDateTimeSafe(2021, 3, 4, 12, 60, 0, 0), date);
  EXPECT_EQ(EncodeDateTimeSafe(2021, 3, 4, 12, 0, 0, 1000), date);
  EXPECT_EQ(EncodeDateTimeSafe(2021, 2, 29, 12, 0, 0, 0), 0);
  EXPECT_EQ(EncodeDateTimeSafe(2021, 13, 1, 0, 0, 0, 0), 0);
  EXPECT_EQ(EncodeDateTimeSafe(0, 1, 1, 0, 0, 0, 0), 0);
}

// The result is a TDateTime in days, in local time. The fixed zone makes the values exact: the
// Unix epoch is day 25569, plus 2/24 for the offset, and half a second adds 0.5/86400.
TEST(FileTimeToLocalDateTime, ConvertsToLocalTime) {
  ::setenv("TZ", "XXX-2", 1);  // two hours east of UTC, no daylight saving
  ::tzset();
  constexpr TDateTime unix_epoch = 25569.0;  // 1970-01-01
  EXPECT_DOUBLE_EQ(FileTimeToLocalDateTime(timespec{0, 0}), unix_epoch + 2.0 / 24);
  EXPECT_NEAR(FileTimeToLocalDateTime(timespec{0, 500000000}), unix_epoch + 2.0 / 24 + 0.5 / 86400, 1e-9);
  // The desktop's form: 100-ns ticks since 1601.
  EXPECT_DOUBLE_EQ(FileTimeToLocalDateTime(std::int64_t{116444736000000000}), unix_epoch + 2.0 / 24);
  // Negative ticks, and a nanosecond field of a full second, both give 0.
  EXPECT_EQ(FileTimeToLocalDateTime(std::int64_t{-1}), 0);
  EXPECT_EQ(FileTimeToLocalDateTime(timespec{0, 1000000000}), 0);
  ::unsetenv("TZ");
  ::tzset();
}

// ---- registry ----

constexpr auto HKCU = platform::Registry::CurrentUser;
constexpr auto HKLM = platform::Registry::LocalMachine;

// In platform::Registry, key and value names match regardless of letter case and a trailing
// backslash. Writing a value creates its key and parent keys, and the two hives stay apart.
// RegWriteDWORD returns 0 on success and an error code otherwise, and a missing value reads as 0.
TEST(Registry, DwordRoutines) {
  const std::string key = "Software\\Tarvik\\Velmo Drive";
  EXPECT_FALSE(RegKeyExists(HKCU, key));
  EXPECT_EQ(RegReadDWORD(HKCU, key, "ShowOverlayIcons"), 0u);

  EXPECT_EQ(RegWriteDWORD(HKCU, key, "ShowOverlayIcons", 0xFFFFFFFF), 0u);
  EXPECT_TRUE(RegKeyExists(HKCU, key));
  EXPECT_TRUE(RegKeyExists(HKCU, "software\\tarvik\\"));
  EXPECT_TRUE(RegValueExists(HKCU, key, "showoverlayicons"));
  EXPECT_FALSE(RegValueExists(HKCU, key, "Other"));
  EXPECT_FALSE(RegValueExists(HKCU, key + "\\Missing", "ShowOverlayIcons"));
  EXPECT_EQ(RegReadDWORD(HKCU, key, "ShowOverlayIcons"), 0xFFFFFFFFu);
  EXPECT_FALSE(RegKeyExists(HKLM, key));  // the hives are apart

  // A string is never read as a number.
  ASSERT_TRUE(RegWriteString(HKCU, key, "CacheFolder", "1"));
  // The string value exists but reads as 0, because RegReadDWORD accepts only its own type.
  EXPECT_TRUE(RegValueExists(HKCU, key, "CacheFolder"));
  EXPECT_EQ(RegReadDWORD(HKCU, key, "CacheFolder"), 0u);

  // The empty key segment from the doubled backslash makes the write fail with code 87, and no key
  // is created.
  EXPECT_EQ(RegWriteDWORD(HKCU, "Software\\\\Broken", "X", 1), 87u);
  EXPECT_FALSE(RegKeyExists(HKCU, "Software\\\\Broken"));
}

// A missing value reads as empty text or the supplied default. A reader only accepts its own type,
// so reading across types gives the same empty text or default.
TEST(Registry, StringAndIntegerRoutines) {
  const std::string key = "Software\\Tarvik\\Velmo Dialog";
  EXPECT_EQ(RegReadString(HKCU, key, "LastFolder"), "");
  EXPECT_EQ(RegReadInteger(HKCU, key, "PickerViewStyle", -7), -7);

  EXPECT_TRUE(RegWriteString(HKCU, key, "LastFolder", "/home/ann/Velmo"));
  RegWriteInteger(HKCU, key, "PickerViewStyle", -2);
  EXPECT_EQ(RegReadString(HKCU, key, "LastFolder"), "/home/ann/Velmo");
  EXPECT_EQ(RegReadInteger(HKCU, key, "PickerViewStyle", 0), -2);
  // Each type reads only as itself.
  EXPECT_EQ(RegReadString(HKCU, key, "PickerViewStyle"), "");
  EXPECT_EQ(RegReadInteger(HKCU, key, "LastFolder", 5), 5);

  // A key with an empty segment makes RegWriteString return false. RegWriteInteger returns nothing
  // and does not throw on the same failure.
  EXPECT_FALSE(RegWriteString(HKCU, "a\\\\b", "X", "y"));
  RegWriteInteger(HKCU, "a\\\\b", "X", 1);  // swallowed

  // RegRemoveValue is true only when a value was removed. A second removal or a missing key gives
  // false.
  EXPECT_TRUE(RegRemoveValue(HKCU, key, "LastFolder"));
  EXPECT_FALSE(RegRemoveValue(HKCU, key, "LastFolder"));
  EXPECT_FALSE(RegRemoveValue(HKCU, key + "\\Missing", "X"));
  EXPECT_FALSE(RegKeyExists(HKCU, key + "\\Missing"));  // removing never creates the key
}

// The version reader takes the default value of the CurVer key, user hive before machine hive, and
// returns its last two characters: Excel.Application.16 gives 16. A value shorter than two
// characters, such as 9, comes back whole.
TEST(Registry, ExcelVersionIsTheLastTwoCharacters) {
  const std::string key = "Software\\Classes\\Excel.Application\\CurVer";
  EXPECT_EQ(ExcelVersion(), "");
  ASSERT_TRUE(RegWriteString(HKLM, key, "", "Excel.Application.15"));
  EXPECT_EQ(ExcelVersion(), "15");
  ASSERT_TRUE(RegWriteString(HKCU, key, "", "Excel.Application.16"));
  EXPECT_EQ(ExcelVersion(), "16");  // the user's registration first
  ASSERT_TRUE(RegWriteString(HKCU, key, "", "9"));
  EXPECT_EQ(ExcelVersion(), "9");
}

// ---- shell ----

TEST(ShellOpen, OnlyKnownAddressesAndExistingFiles) {
  EXPECT_FALSE(ShellOpen("javascript:alert(1)"));
  EXPECT_FALSE(ShellOpen("smb://server/share"));
  EXPECT_FALSE(ShellOpen(test_root() + "/missing.pdf"));
  EXPECT_FALSE(ShellOpen("file://" + test_root() + "/missing.pdf"));
  EXPECT_FALSE(ShellOpen(""));
}

// With parameters, the first argument runs as a program and the text is split into arguments with
// no shell in between. The quoted name with a blank becomes one file, and $(x) is created under
// that literal name.
TEST(ShellOpen, ParametersStartTheProgramWithoutAShell) {
  const std::string folder = test_root() + "/opened";
  fs::create_directories(folder);
  // One quoted argument with a blank; shell syntax stays a plain name.
  EXPECT_TRUE(ShellOpen("touch", "\"" + folder + "/a b\" \"" + folder + "/$(x)\""));
  // The program runs asynchronously, so the test polls every 5 ms for up to 30 s until both files
  // appear.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(fs::exists(folder + "/a b") && fs::exists(folder + "/$(x)")) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fs::exists(folder + "/a b"));
  EXPECT_TRUE(fs::exists(folder + "/$(x)"));
  // No file named a exists, so the blank did not split the quoted argument.
  EXPECT_FALSE(fs::exists(folder + "/a"));

  // A program that does not exist makes ShellOpen return false.
  EXPECT_FALSE(ShellOpen(folder + "/no-such-program", "x"));
}

}  // namespace
