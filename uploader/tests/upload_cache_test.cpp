// The saved upload queue file: its bytes, protected passwords, safe replacement, and
// damaged files read as far as they are sound.
#include "uploader/upload_cache.h"

#include "client/drive_messages.h"
#include "platform/data_protection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Each test uses its own file or subfolder under this shared folder, which persists between tests.
std::string Folder() {
  const fs::path dir = fs::path(std::getenv("VELMO_TEST_ROOT")) / "saved";
  fs::create_directories(dir);
  return dir.string();
}

// Reads the whole file as raw bytes; a missing file reads as an empty string.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates first, so the file holds exactly the given bytes, damaged or not.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Three kinds of entry: one with an empty Id and a password (which must be protected on disk), and
// one with a non-ASCII path.
TUploadCache ThreeEntries() {
  TUploadCache cache;
  cache.Add("/c/a.txt", {"11", "100", "S:\\a.txt", ""});
  cache.Add("/c/b.txt", {"", "100", "S:\\docs\\b.txt", "geheim"});
  cache.Add("/c/ç.txt", {"13", "101", "S:\\ç.txt", ""});
  return cache;
}

TEST(UploadCache, BytesFollowTheLayoutInQueueOrder) {
  TUploadCache cache;
  cache.Add("/c/a", {"7", "9", "S:\\a", ""});
  std::string expected;
  expected += '\x01';
  // Initializer order is Id, PId, drive path, password, but the stored order is local path, PId,
  // Id: {"7", "9", …} writes "9" before "7".
  for (const char* s : {"/c/a", "9", "7", "S:\\a"}) expected += EncodeSequenceString(s);
  // An empty password is still written as a string of its own, so every entry has five fields.
  expected += EncodeSequenceString("");
  expected += '\x00';
  EXPECT_EQ(cache.Serialize(), expected);
  // Local path, parent id, file id, drive path, password.
  cache.Add("/c/0", {"1", "2", "S:\\0", ""});
  // Adding a path that is already there replaces its destination but keeps its place: "/c/a" stays
  // at index 0 with Id "8" though it was added after "/c/0".
  cache.Add("/c/a", {"8", "9", "S:\\a", ""});  // replaced in place
  ASSERT_EQ(cache.Entries().size(), 2u);
  EXPECT_EQ(cache.Entries()[0].first, "/c/a");
  EXPECT_EQ(cache.Entries()[0].second.Id, "8");
}

TEST(UploadCache, SavedFileIsPrivateKeepsNoPasswordInTheClearAndReadsBack) {
  const std::string file = Folder() + "/Velmo.Drive.Uploads";
  const TUploadCache cache = ThreeEntries();
  std::string error;
  ASSERT_TRUE(cache.SaveToFile(file, &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string bytes = ReadBytes(file);
  // The password must not appear in the clear; the protected form carries its mark instead.
  EXPECT_EQ(bytes.find("geheim"), std::string::npos);
  EXPECT_NE(bytes.find(kProtectedPasswordMark), std::string::npos);

  TUploadCache back;
  const auto load = back.LoadFromFile(file);
  EXPECT_TRUE(load.Exists && load.Readable && load.Complete) << load.Error;
  EXPECT_EQ(back.Entries(), cache.Entries());
  // The save writes under a temporary name containing ".new"; none may remain after a successful
  // save.
  for (const auto& entry : fs::directory_iterator(Folder()))
    EXPECT_EQ(entry.path().filename().string().find(".new"), std::string::npos) << "temporary file left";

  // An empty queue deletes the file.
  ASSERT_TRUE(TUploadCache().SaveToFile(file));
  // Saving an empty queue removes the file, and a later load reports Exists false.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(TUploadCache().LoadFromFile(file).Exists);
}

TEST(UploadCache, PasswordsOfOlderFilesAreReadAsTheyAre) {
  TStringSequenceWriter w;
  w.WriteListBegin();
  // With no protected mark the password is read as given; "1" lands in PId and "2" in Id because
  // of the stored field order.
  for (const char* s : {"/c/a", "1", "2", "S:\\a", "plain"}) w.WriteString(s);
  w.WriteListEnd();
  TUploadCache cache;
  EXPECT_TRUE(cache.Deserialize(w.Bytes()).Complete);
  ASSERT_EQ(cache.Entries().size(), 1u);
  EXPECT_EQ(cache.Entries()[0].second.Password, "plain");
  EXPECT_EQ(cache.Entries()[0].second.PId, "1");
  EXPECT_EQ(cache.Entries()[0].second.Id, "2");
}

TEST(UploadCache, ALongQueueReadsBackInLinearTimeAndARepeatedPathKeepsItsPlace) {
  // 200000 entries: a reader that looks each path up among the entries read before takes
  // minutes here; one that keeps an index takes a fraction of a second.
  constexpr int kCount = 200000;
  TStringSequenceWriter w;
  w.WriteListBegin();
  // Each entry has an empty Id and an empty password, which keeps the 200000 entries small.
  for (int i = 0; i < kCount; ++i)
    for (const std::string& s : {"/c/" + std::to_string(i), std::string("1"), std::string(), std::string("S:\\x"), std::string()})
      w.WriteString(s);
  // "/c/0" comes again at the end: the test expects its values to replace those of entry 0 without
  // adding a new entry.
  for (const char* s : {"/c/0", "2", "9", "S:\\again", ""}) w.WriteString(s);
  w.WriteListEnd();

  TUploadCache cache;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(cache.Deserialize(w.Bytes()).Complete);
  // The 60 s bound is far above the linear case and far below the quadratic one described above.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ASSERT_EQ(cache.Entries().size(), std::size_t(kCount));
  EXPECT_EQ(cache.Entries()[0].first, "/c/0");
  // PId "2" and Id "9" from the repeat; the entry count stays kCount.
  EXPECT_EQ(cache.Entries()[0].second, (TFileDestination{"9", "2", "S:\\again", ""}));
  EXPECT_EQ(cache.Entries()[kCount - 1].first, "/c/" + std::to_string(kCount - 1));

  // After Clear a path is new again.
  cache.Clear();
  // The test expects Clear to forget earlier positions: "/c/0", added after "/c/1", lands second.
  cache.Add("/c/1", {"", "3", "S:\\y", ""});
  cache.Add("/c/0", {"", "4", "S:\\z", ""});
  ASSERT_EQ(cache.Entries().size(), 2u);
  EXPECT_EQ(cache.Entries()[1].first, "/c/0");
}

TEST(UploadCache, DamagedFilesKeepTheEntriesBeforeTheDamage) {
  const std::string good = ThreeEntries().Serialize();
  TUploadCache one;
  one.Add("/c/a.txt", {"11", "100", "S:\\a.txt", ""});
  // The three-entry file begins with this same first entry, so this offset is where its second
  // entry starts; cutting there keeps the start mark and one whole entry.
  const std::size_t firstEntryEnd = one.Serialize().size() - 1;  // without the end mark

  struct Case {
    const char* name;
    std::string bytes;
    std::size_t entries;
    bool complete;
  };
  // Each case gives the bytes, the number of entries expected to survive, and whether the load
  // counts as complete. An empty list is complete with 0 entries, while an empty file is not.
  // Bytes after the end mark keep all 3 entries but make the load incomplete.
  const std::vector<Case> cases = {
      {"sound file", good, 3, true},
      {"empty file", "", 0, false},
      {"only the start mark", "\x01", 0, false},
      {"no start mark", good.substr(1), 0, false},
      {"end mark missing", good.substr(0, good.size() - 1), 3, false},
      {"cut in the second entry", good.substr(0, firstEntryEnd + 7), 1, false},
      {"cut right after the first entry", good.substr(0, firstEntryEnd), 1, false},
      {"unknown tag in the second entry", good.substr(0, firstEntryEnd) + "\x07" + good.substr(firstEntryEnd + 1), 1, false},
      {"length running past the end", good.substr(0, firstEntryEnd) + std::string("\x14\xff\xff\xff\x7f", 5), 1, false},
      {"bytes after the end mark", good + "junk", 3, false},
      {"empty list", std::string("\x01\x00", 2), 0, true},
  };
  const std::string file = Folder() + "/damaged";
  for (const auto& c : cases) {
    WriteBytes(file, c.bytes);
    TUploadCache cache;
    const auto load = cache.LoadFromFile(file);
    // Exists reports only that the file is there, so it holds for every case, the empty file too.
    EXPECT_TRUE(load.Exists) << c.name;
    EXPECT_EQ(load.Complete, c.complete) << c.name << ": " << load.Error;
    EXPECT_EQ(cache.Entries().size(), c.entries) << c.name;
    // Any incomplete load must explain itself in Error.
    if (!c.complete) {
      EXPECT_FALSE(load.Error.empty()) << c.name;
    }
    if (c.entries > 0) {
      // The surviving entry is always the first one, checked by its path and drive path.
      EXPECT_EQ(cache.Entries()[0].first, "/c/a.txt") << c.name;
      EXPECT_EQ(cache.Entries()[0].second.Name, "S:\\a.txt") << c.name;
    }
    // Reading never changes the file.
    EXPECT_EQ(ReadBytes(file), c.bytes) << c.name;
  }
}

// The target is a folder, so the save fails, and both the other file and the folder must stay as
// they were.
TEST(UploadCache, AFailedWriteLeavesTheOldFile) {
  const std::string dir = Folder() + "/readonly";
  fs::create_directories(dir);
  const std::string file = dir + "/Velmo.Drive.Uploads";
  ASSERT_TRUE(ThreeEntries().SaveToFile(file));
  const std::string before = ReadBytes(file);
  // A folder that cannot take the new file (a name that is a folder blocks the rename).
  fs::create_directories(dir + "/blocked");
  TUploadCache other;
  other.Add("/c/z", {"1", "2", "S:\\z", ""});
  std::string error;
  // The failure is reported through the return value and an error text.
  EXPECT_FALSE(other.SaveToFile(dir + "/blocked", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(ReadBytes(file), before);
  EXPECT_TRUE(fs::is_directory(dir + "/blocked"));
}

// The calls of SaveToFile, recorded in their order and passed on to the system.
struct RecordedCalls {
  // One recorded call; inode is filled only by the sync hook.
  struct Call {
    std::string kind;  // "write", "sync", "rename"
    int fd = -1;
    std::string to;  // rename's target
    ino_t inode = 0;  // sync: the synced file's, as it was then
  };
  std::vector<Call> calls;
  // Makes only the first sync fail, which is the new file's, before it can replace anything.
  bool failFirstSync = false;  // the first sync (the new file's) fails with EIO

  // Builds the four hooks — write, sync, rename, exchange. Each records its call and then passes
  // it to the system version, so the save still really happens.
  TUploadCacheFileCalls Calls() {
    const auto system = TUploadCacheFileCalls::System();
    return {[this, system](int fd, const void* data, std::size_t size) {
              calls.push_back({"write", fd, {}});
              return system.Write(fd, data, size);
            },
            [this, system](int fd) {
              struct stat st {};
              ::fstat(fd, &st);
              // The inode is taken when the sync runs, so a folder that was later moved away can
              // still be told apart.
              calls.push_back({"sync", fd, {}, st.st_ino});
              if (failFirstSync) {
                // Reset so that any later sync goes through.
                failFirstSync = false;
                errno = EIO;
                return -1;
              }
              return system.Sync(fd);
            },
            [this, system](const char* from, const char* to) {
              calls.push_back({"rename", -1, to});
              return system.Rename(from, to);
            },
            [this, system](const char* from, const char* to) {
              calls.push_back({"exchange", -1, to});
              return system.Exchange(from, to);
            }};
  }
};

// The old file exists, so the save is expected to exchange rather than rename.
TEST(UploadCache, TheNewFileIsOnTheDiskBeforeItReplacesTheOldOne) {
  const std::string file = Folder() + "/ordered/Velmo.Drive.Uploads";
  fs::create_directories(fs::path(file).parent_path());
  TUploadCache old;
  old.Add("/c/old", {"1", "2", "S:\\old", ""});
  ASSERT_TRUE(old.SaveToFile(file));

  RecordedCalls recorded;
  TUploadCache cache = ThreeEntries();
  cache.SetFileCalls(recorded.Calls());
  ASSERT_TRUE(cache.SaveToFile(file));
  // Writes to the new file, its sync, its swap with the old one, the folder's sync.
  std::vector<std::string> kinds;
  // Runs of writes are merged into one entry, so the number of write calls does not matter; every
  // other call is kept.
  for (const auto& call : recorded.calls)
    if (kinds.empty() || kinds.back() != call.kind || call.kind != "write") kinds.push_back(call.kind);
  ASSERT_EQ(kinds, (std::vector<std::string>{"write", "sync", "exchange", "sync"}));
  // The first call is a write to the new file; its descriptor is checked against the first sync.
  const int newFile = recorded.calls.front().fd;
  const auto sync = std::find_if(recorded.calls.begin(), recorded.calls.end(), [](auto& c) { return c.kind == "sync"; });
  EXPECT_EQ(sync->fd, newFile) << "the new file itself is synced";
  // The next-to-last call is the exchange, whose target must be the real file.
  EXPECT_EQ(std::prev(recorded.calls.end(), 2)->to, file);
  TUploadCache back;
  EXPECT_TRUE(back.LoadFromFile(file).Complete);
  EXPECT_EQ(back.Entries(), ThreeEntries().Entries());

  // A new file that cannot be synced never replaces the old one.
  const std::string before = ReadBytes(file);
  RecordedCalls failing;
  failing.failFirstSync = true;
  TUploadCache other;
  other.Add("/c/z", {"1", "2", "S:\\z", ""});
  other.SetFileCalls(failing.Calls());
  std::string error;
  // The failed sync must stop the save before any rename or exchange, leave the file's bytes alone
  // and remove the temporary file.
  EXPECT_FALSE(other.SaveToFile(file, &error));
  EXPECT_NE(error.find("Cannot write"), std::string::npos) << error;
  for (const auto& call : failing.calls) EXPECT_TRUE(call.kind != "rename" && call.kind != "exchange");
  EXPECT_EQ(ReadBytes(file), before);
  for (const auto& entry : fs::directory_iterator(fs::path(file).parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".new"), std::string::npos) << "temporary file left";
}

// After the first save a save swaps the file with its spare: the two files take turns,
// none is freed or made again, and the former content is never read back.
TEST(UploadCache, SavesSwapTheFileWithItsSpareAndMakeNoFileAgain) {
  const std::string file = Folder() + "/swapped/Velmo.Drive.Uploads";
  fs::create_directories(fs::path(file).parent_path());
  // The spare lives beside the file; the test expects it to hold the former content after each
  // swap.
  const std::string spare = SpareFileName(file);
  // lstat looks at the path itself; a missing path gives 0.
  const auto inode = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  const auto queue = [](int n) {
    TUploadCache cache;
    for (int i = 0; i < n; ++i) cache.Add("/c/" + std::to_string(i), {"1", "2", "S:\\f.txt", ""});
    return cache;
  };
  // The first save has no file to swap with, so it renames and makes no spare.
  ASSERT_TRUE(queue(1).SaveToFile(file));
  EXPECT_FALSE(fs::exists(spare)) << "a first save renames its new file into place";
  std::set<ino_t> inodes;
  // Saves n = 2 to 6 each swap: the file then holds n entries and the spare n − 1.
  for (int n = 2; n <= 6; ++n) {
    RecordedCalls recorded;
    TUploadCache cache = queue(n);
    cache.SetFileCalls(recorded.Calls());
    ASSERT_TRUE(cache.SaveToFile(file));
    std::vector<std::string> kinds;
    for (const auto& call : recorded.calls)
      if (kinds.empty() || kinds.back() != call.kind) kinds.push_back(call.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"write", "sync", "exchange", "sync"})) << n;
    TUploadCache back;
    EXPECT_TRUE(back.LoadFromFile(file).Complete);
    EXPECT_EQ(back.Entries().size(), std::size_t(n));
    TUploadCache former;
    former.Deserialize(ReadBytes(spare));
    EXPECT_EQ(former.Entries().size(), std::size_t(n - 1)) << "the spare holds the former content";
    // The spare keeps the file's owner-only permissions.
    EXPECT_EQ(fs::status(spare).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    inodes.insert(inode(file));
    inodes.insert(inode(spare));
  }
  // Five swaps touch only two inodes, so no file was made again.
  EXPECT_EQ(inodes.size(), 2u) << "the same two files take turns";
  // An empty queue takes both away.
  ASSERT_TRUE(TUploadCache().SaveToFile(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(spare));
}

// The folder stays open between saves; a folder made anew at its path (the former one
// moved away, and kept, so that the new one cannot get its number) is the one a save
// flushes after that.
TEST(UploadCache, EachSaveFlushesTheFolderItsFileIsInAlsoWhenTheFolderWasMadeAnew) {
  const fs::path folder = fs::path(Folder()) / "remade";
  const std::string file = (folder / "Velmo.Drive.Uploads").string();
  const auto folderInode = [&] {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  const auto flushedFolder = [](const RecordedCalls& recorded) {
    // The inode from the last call if it was a sync, else 0, compared with the folder's inode now.
    return recorded.calls.empty() || recorded.calls.back().kind != "sync" ? ino_t(0) : recorded.calls.back().inode;
  };
  // Removes what an earlier run left, so the first round starts without the folder.
  fs::remove_all(folder.string() + ".former");
  fs::remove_all(folder);
  for (int round = 0; round < 2; ++round) {
    // In the second round the old folder is moved away and kept, so the new folder gets another
    // inode; a save that still flushed the folder it opened before would record the former inode.
    if (round > 0) fs::rename(folder, folder.string() + ".former");
    fs::create_directories(folder);
    for (int save = 1; save <= 3; ++save) {
      RecordedCalls recorded;
      TUploadCache cache;
      for (int i = 0; i < save; ++i) cache.Add("/c/" + std::to_string(i), {"1", "2", "S:\\f.txt", ""});
      cache.SetFileCalls(recorded.Calls());
      ASSERT_TRUE(cache.SaveToFile(file));
      EXPECT_EQ(flushedFolder(recorded), folderInode()) << "round " << round << ", save " << save;
    }
  }
}

TEST(UploadCache, AnUnflushedSaveReplacesTheFileWholeAndIsFlushedLater) {
  const std::string file = Folder() + "/unflushed/Velmo.Drive.Uploads";
  fs::create_directories(fs::path(file).parent_path());
  RecordedCalls recorded;
  TUploadCache cache = ThreeEntries();
  cache.SetFileCalls(recorded.Calls());
  // The third argument turns off flushing: the test expects writes and a rename only, with no sync
  // and no exchange.
  ASSERT_TRUE(cache.SaveToFile(file, nullptr, false));
  std::vector<std::string> kinds;
  for (const auto& call : recorded.calls)
    if (kinds.empty() || kinds.back() != call.kind) kinds.push_back(call.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"write", "rename"}));
  TUploadCache back;
  EXPECT_TRUE(back.LoadFromFile(file).Complete);
  EXPECT_EQ(back.Entries(), ThreeEntries().Entries());

  // Flushed afterwards: the file, then its folder.
  recorded.calls.clear();
  // FlushFile makes exactly two calls: a sync of the file, then one of its folder.
  ASSERT_TRUE(cache.FlushFile(file));
  ASSERT_EQ(recorded.calls.size(), 2u);
  EXPECT_EQ(recorded.calls[0].kind, "sync");
  EXPECT_EQ(recorded.calls[1].kind, "sync");

  // A file that cannot be flushed says so.
  RecordedCalls failing;
  failing.failFirstSync = true;
  TUploadCache other;
  other.SetFileCalls(failing.Calls());
  std::string error;
  EXPECT_FALSE(other.FlushFile(file, &error));
  EXPECT_NE(error.find("Cannot write"), std::string::npos) << error;
}

// A save whose entries all carry the numbers the ".Saves" file holds leaves that file
// alone; one that would read back a wrong or missing number writes it.
TEST(UploadCache, TheSaveNumbersAreWrittenOnlyWhenTheirFileLacksOne) {
  const std::string file = Folder() + "/numbers/Velmo.Drive.Uploads";
  fs::create_directories(fs::path(file).parent_path());
  // Starts with neither file, so the first save must write ".Saves".
  fs::remove(file);
  fs::remove(file + ".Saves");
  using Numbers = std::vector<std::pair<std::string, std::string>>;
  TSavesOnDisk onDisk;
  RecordedCalls recorded;
  // True if a rename or exchange since the last check had ".Saves" as its target; clears the
  // record for the next step.
  const auto savesWritten = [&] {
    bool written = false;
    for (const auto& call : recorded.calls)
      written = written || ((call.kind == "rename" || call.kind == "exchange") && call.to == file + ".Saves");
    recorded.calls.clear();
    return written;
  };
  // Gives each entry its save number through SetSave. onDisk is shared by every step, so each save
  // learns what the earlier ones left in ".Saves".
  const auto save = [&](const Numbers& entries, bool flush) {
    TUploadCache cache;
    cache.SetFileCalls(recorded.Calls());
    for (const auto& [local, number] : entries) {
      cache.Add(local, {"1", "2", "S:\\f.txt", ""});
      cache.SetSave(local, number);
    }
    EXPECT_TRUE(cache.SaveToFile(file, nullptr, flush, &onDisk));
  };
  // Loads the file afresh and pairs each path with SaveOf; an entry without a number reads back as
  // "".
  const auto numbersReadBack = [&] {
    TUploadCache back;
    back.LoadFromFile(file);
    Numbers numbers;
    for (const auto& [local, destination] : back.Entries()) numbers.emplace_back(local, back.SaveOf(local));
    return numbers;
  };

  struct Step {
    const char* what;
    Numbers entries;
    bool flush;
    bool written;
  };
  // For example, "an entry back without its number" must write because "/c/b" would otherwise read
  // back the stored 6, while "an entry gone" can keep the file because "/c/a"'s 5 is still there.
  const Step steps[] = {
      {"first save", {{"/c/a", "5"}, {"/c/b", "6"}}, true, true},
      {"an entry gone", {{"/c/a", "5"}}, true, false},
      {"the same again, unflushed", {{"/c/a", "5"}}, false, false},
      {"an entry back without its number", {{"/c/a", "5"}, {"/c/b", ""}}, true, true},
      {"a newer number", {{"/c/a", "7"}, {"/c/b", ""}}, false, true},
      {"a flushed save after an unflushed write of the numbers", {{"/c/a", "7"}, {"/c/b", ""}}, true, true},
      {"a new entry", {{"/c/a", "7"}, {"/c/b", ""}, {"/c/c", "8"}}, true, true},
  };
  for (const auto& step : steps) {
    save(step.entries, step.flush);
    EXPECT_EQ(savesWritten(), step.written) << step.what;
    EXPECT_EQ(numbersReadBack(), step.entries) << step.what;
  }
  // An empty queue takes its numbers with it.
  save({}, true);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file + ".Saves"));
}

TEST(UploadCache, APasswordTheKeyCannotOpenIsKeptAsItWasStored) {
  TUploadCache cache;
  cache.Add("/c/secret.txt", {"", "100", "S:\\secret.txt", "geheim"});
  cache.Add("/c/open.txt", {"", "100", "S:\\open.txt", ""});
  const std::string bytes = cache.Serialize();

  // A key file that cannot be used (the wrong length) is kept, and opens nothing.
  const std::string key = platform::data_protection::key_file();
  const std::string goodKey = ReadBytes(key);
  ASSERT_EQ(goodKey.size(), 32u);
  // Restore writes the good key back when the scope ends, also when an ASSERT returns early.
  struct Restore {
    std::string path, bytes;
    ~Restore() { WriteBytes(path, bytes); }
  } restore{key, goodKey};
  // One byte short, the key cannot be used.
  WriteBytes(key, goodKey.substr(1));

  TUploadCache sealed;
  const auto load = sealed.Deserialize(bytes);
  EXPECT_TRUE(load.Complete);
  // Only the one entry with a password is counted as lost, and the load still counts as complete.
  EXPECT_EQ(load.PasswordsLost, 1u);
  ASSERT_EQ(sealed.Entries().size(), 2u);
  const auto& kept = sealed.Entries()[0].second;
  EXPECT_TRUE(kept.PasswordSealed);
  // rfind with position 0 checks that Password begins with the mark, which means the stored text
  // was kept.
  EXPECT_EQ(kept.Password.rfind(kProtectedPasswordMark, 0), 0u) << "the stored text, never a password";
  EXPECT_FALSE(sealed.Entries()[1].second.PasswordSealed);
  // Written back byte for byte.
  EXPECT_EQ(sealed.Serialize(), bytes);

  // With the key back, the password opens again.
  WriteBytes(key, goodKey);
  TUploadCache back;
  // Reading the sealed cache's output with the good key back opens the password again, so nothing
  // was lost through the round trip.
  EXPECT_EQ(back.Deserialize(sealed.Serialize()).PasswordsLost, 0u);
  EXPECT_EQ(back.Entries()[0].second.Password, "geheim");
  EXPECT_FALSE(back.Entries()[0].second.PasswordSealed);
}

}  // namespace
