/*
 * Keeps folder listings and the ids of cloud folders in one SQLite file per cache folder, shared
 * through In(). Keep and KeepRoot only put an entry in a waiting map, replacing any unwritten one
 * for the same key, and wake a writer thread. The writer swaps the maps out and writes them in one
 * transaction; FQueued and FWritten count this so that Flush can wait. Kept and RootOf answer from
 * the waiting maps first, then from the file. The writer holds FDbLock from the swap until
 * FWritten is set, so a reader never finds a listing that is neither waiting nor written.
 */
#include "drive/listed_folders.h"

#include "drive/drive_cache.h"

#include <sqlite3.h>

#include <sys/stat.h>

namespace {

constexpr int kBusyTimeoutMs = 10000;

// One prepared statement, finalized at the end of its scope.
class TStatement {
 public:
  // When preparing fails, FStatement stays null: Ok is false, Step gives SQLITE_ERROR, Run gives
  // false, and finalizing null does nothing.
  TStatement(sqlite3* Db, const char* Sql) { sqlite3_prepare_v2(Db, Sql, -1, &FStatement, nullptr); }
  ~TStatement() { sqlite3_finalize(FStatement); }
  TStatement(const TStatement&) = delete;
  TStatement& operator=(const TStatement&) = delete;
  bool Ok() const { return FStatement != nullptr; }
  TStatement& Text(int Index, const std::string& Value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so Value may go once it is bound; passing the
    // size keeps any embedded zero bytes.
    sqlite3_bind_text(FStatement, Index, Value.data(), static_cast<int>(Value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  TStatement& Int(int Index, std::int64_t Value) {
    sqlite3_bind_int64(FStatement, Index, Value);
    return *this;
  }
  TStatement& Real(int Index, double Value) {
    sqlite3_bind_double(FStatement, Index, Value);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return Ok() ? sqlite3_step(FStatement) : SQLITE_ERROR; }
  // Runs a statement that gives no rows, ready to be bound again.
  bool Run() {
    const int rc = Step();
    // Resetting and clearing the bindings lets the caller bind the next row on the same statement,
    // as Write does for each item.
    sqlite3_reset(FStatement);
    sqlite3_clear_bindings(FStatement);
    return rc == SQLITE_DONE;
  }
  std::string TextAt(int Column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(FStatement, Column));
    // The length comes from column_bytes rather than a terminator; a NULL column gives an empty
    // string.
    return text ? std::string(text, sqlite3_column_bytes(FStatement, Column)) : std::string();
  }
  std::int64_t IntAt(int Column) { return sqlite3_column_int64(FStatement, Column); }
  double RealAt(int Column) { return sqlite3_column_double(FStatement, Column); }

 private:
  sqlite3_stmt* FStatement = nullptr;
};

bool Exec(sqlite3* Db, const char* Sql) { return sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS folders(account TEXT NOT NULL, id TEXT NOT NULL, PRIMARY KEY(account, id))"
    " WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS items(account TEXT NOT NULL, parent TEXT NOT NULL, id TEXT NOT NULL,"
    " name TEXT NOT NULL, kind INTEGER NOT NULL, size INTEGER NOT NULL, created REAL NOT NULL,"
    " accessed REAL NOT NULL, written REAL NOT NULL, encrypted INTEGER NOT NULL, locked INTEGER NOT NULL,"
    " readonly INTEGER NOT NULL, PRIMARY KEY(account, parent, id)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS roots(account TEXT NOT NULL, folder TEXT NOT NULL, id TEXT NOT NULL,"
    " PRIMARY KEY(account, folder)) WITHOUT ROWID;";

}  // namespace

std::shared_ptr<TListedFolders> TListedFolders::In(const std::string& CacheRoot) {
  // One instance per cache root for the whole program, so every caller on that cache shares one
  // connection and one writer thread.
  static std::mutex lock;  // guards records; taken alone
  static std::map<std::string, std::shared_ptr<TListedFolders>> records;
  const TCacheFolder cache(CacheRoot);
  std::lock_guard guard(lock);
  auto it = records.find(cache.Root());
  if (it != records.end()) return it->second;
  // A missing marker or a file that does not open gives null and records nothing, so a later call
  // tries again.
  if (!cache.HasMarker()) return nullptr;
  auto record = std::make_shared<TListedFolders>(cache.FullPath(kListedFoldersName));
  if (!record->IsOpen()) return nullptr;
  records.emplace(cache.Root(), record);
  return record;
}

TListedFolders::TListedFolders(const std::string& File) {
  // FULLMUTEX lets readers and the writer thread share the connection; a failed open may still
  // leave a handle, which close_v2 frees.
  if (sqlite3_open_v2(File.c_str(), &FDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close_v2(FDb);
    FDb = nullptr;
    return;
  }
  ::chmod(File.c_str(), 0600);
  // A statement waits up to 10 s for a lock held by another connection before it fails with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(FDb, kBusyTimeoutMs);
  // A kill may come at any instruction: WAL keeps every committed transaction whole.
  if (!Exec(FDb, "PRAGMA journal_mode=WAL;") || !Exec(FDb, "PRAGMA synchronous=NORMAL;") || !Exec(FDb, kSchema)) {
    // On any failure FDb stays null: every public method returns at once and no writer starts.
    sqlite3_close_v2(FDb);
    FDb = nullptr;
    return;
  }
  // The writer starts last, only once the schema is in place.
  FWriter = std::thread([this] { Run(); });
}

TListedFolders::~TListedFolders() {
  {
    // Run drains the waiting maps before it returns, so a destroyed record has written every
    // listing queued before it.
    std::lock_guard lock(FLock);
    FStopping = true;
  }
  FWake.notify_all();
  if (FWriter.joinable()) FWriter.join();
  sqlite3_close_v2(FDb);
}

void TListedFolders::Keep(const std::string& Account, const std::string& FolderId, std::vector<TListedItem> Items) {
  if (!FDb || FolderId.empty()) return;
  {
    std::lock_guard lock(FLock);
    // A newer listing of the same folder replaces one not yet written. FQueued counts every call,
    // and the writer sets FWritten to the count it saw when it took its batch.
    FWaiting[{Account, FolderId}] = std::move(Items);
    ++FQueued;
  }
  FWake.notify_all();
}

void TListedFolders::KeepRoot(const std::string& Account, const std::string& CloudFolder, const std::string& Id) {
  if (!FDb || Id.empty()) return;
  {
    std::lock_guard lock(FLock);
    FWaitingRoots[{Account, CloudFolder}] = Id;
    ++FQueued;
  }
  FWake.notify_all();
}

std::optional<std::vector<TListedItem>> TListedFolders::Kept(const std::string& Account, const std::string& FolderId) {
  if (!FDb || FolderId.empty()) return std::nullopt;
  // Holding FDbLock keeps the writer from having swapped this listing out without having written
  // it yet.
  std::lock_guard db(FDbLock);
  {
    std::lock_guard lock(FLock);
    auto it = FWaiting.find({Account, FolderId});
    if (it != FWaiting.end()) return it->second;
  }
  // A folders row means the folder was kept: one with no items gives an empty list, while a folder
  // never kept gives nullopt.
  TStatement known(FDb, "SELECT 1 FROM folders WHERE account = ?1 AND id = ?2");
  known.Text(1, Account).Text(2, FolderId);
  if (known.Step() != SQLITE_ROW) return std::nullopt;
  TStatement select(FDb,
                    "SELECT id, name, kind, size, created, accessed, written, encrypted, locked, readonly"
                    " FROM items WHERE account = ?1 AND parent = ?2");
  select.Text(1, Account).Text(2, FolderId);
  std::vector<TListedItem> items;
  while (select.Step() == SQLITE_ROW) {
    TListedItem item;
    item.Id = select.TextAt(0);
    item.Name = select.TextAt(1);
    // Any stored kind other than fkFolder reads as a file.
    item.Kind = select.IntAt(2) == fkFolder ? fkFolder : fkFile;
    item.Size = select.IntAt(3);
    item.CreationTime = select.RealAt(4);
    item.LastAccessTime = select.RealAt(5);
    item.LastWriteTime = select.RealAt(6);
    item.IsEncrypted = select.IntAt(7) != 0;
    item.IsLocked = select.IntAt(8) != 0;
    item.IsReadOnly = select.IntAt(9) != 0;
    items.push_back(std::move(item));
  }
  return items;
}

std::string TListedFolders::RootOf(const std::string& Account, const std::string& CloudFolder) {
  if (!FDb) return {};
  std::lock_guard db(FDbLock);
  {
    std::lock_guard lock(FLock);
    auto it = FWaitingRoots.find({Account, CloudFolder});
    if (it != FWaitingRoots.end()) return it->second;
  }
  TStatement select(FDb, "SELECT id FROM roots WHERE account = ?1 AND folder = ?2");
  select.Text(1, Account).Text(2, CloudFolder);
  return select.Step() == SQLITE_ROW ? select.TextAt(0) : std::string();
}

void TListedFolders::Flush() {
  std::unique_lock lock(FLock);
  const std::uint64_t target = FQueued;
  // Waits only for what was queued before the call, not for later Keeps; with no writer thread
  // there is nothing to wait for.
  FWake.wait(lock, [&] { return FWritten >= target || !FWriter.joinable(); });
}

void TListedFolders::ForgetAll() {
  if (!FDb) return;
  std::lock_guard db(FDbLock);
  {
    std::lock_guard lock(FLock);
    FWaiting.clear();
    FWaitingRoots.clear();
    // Setting FWritten to FQueued releases Flush callers whose listings were just dropped.
    FWritten = FQueued;
  }
  FWake.notify_all();
  // Because FDbLock is held, a batch the writer already swapped out is written before this delete,
  // never after it.
  Exec(FDb, "BEGIN IMMEDIATE; DELETE FROM items; DELETE FROM folders; DELETE FROM roots; COMMIT;");
}

void TListedFolders::Run() {
  std::unique_lock lock(FLock);
  for (;;) {
    FWake.wait(lock, [&] { return FStopping || !FWaiting.empty() || !FWaitingRoots.empty(); });
    // When stopping with entries still waiting, they are written first; the loop ends only on an
    // empty wake.
    if (FWaiting.empty() && FWaitingRoots.empty()) {
      if (FStopping) return;
      continue;
    }
    lock.unlock();
    {
      // FDbLock is taken before the swap, so a reader sees each listing either still waiting or
      // already in the file.
      std::lock_guard db(FDbLock);
      std::map<TKey, std::vector<TListedItem>> folders;
      std::map<TKey, std::string> roots;
      std::uint64_t queued;
      {
        std::lock_guard again(FLock);
        folders.swap(FWaiting);
        roots.swap(FWaitingRoots);
        queued = FQueued;
      }
      Write(folders, roots);
      std::lock_guard again(FLock);
      // Listings kept during the write raised FQueued past queued; they stay waiting for the next
      // round.
      FWritten = queued;
    }
    FWake.notify_all();
    lock.lock();
  }
}

void TListedFolders::Write(std::map<TKey, std::vector<TListedItem>>& Folders, std::map<TKey, std::string>& Roots) {
  // One transaction: a folder is kept whole or as it was.
  if (!Exec(FDb, "BEGIN IMMEDIATE;")) return;
  TStatement clear(FDb, "DELETE FROM items WHERE account = ?1 AND parent = ?2");
  TStatement folder(FDb, "INSERT OR IGNORE INTO folders(account, id) VALUES(?1, ?2)");
  TStatement insert(FDb,
                    "INSERT OR REPLACE INTO items(account, parent, id, name, kind, size, created, accessed, written,"
                    " encrypted, locked, readonly) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  TStatement root(FDb, "INSERT OR REPLACE INTO roots(account, folder, id) VALUES(?1, ?2, ?3)");
  bool ok = clear.Ok() && folder.Ok() && insert.Ok() && root.Ok();
  for (const auto& [key, items] : Folders) {
    if (!ok) break;
    // The folder's old items are deleted before its new ones are inserted, and its folders row
    // stays even for an empty listing.
    ok = clear.Text(1, key.Account).Text(2, key.Id).Run() && folder.Text(1, key.Account).Text(2, key.Id).Run();
    for (const auto& item : items) {
      if (!ok) break;
      ok = insert.Text(1, key.Account)
               .Text(2, key.Id)
               .Text(3, item.Id)
               .Text(4, item.Name)
               .Int(5, item.Kind)
               .Int(6, item.Size)
               .Real(7, item.CreationTime)
               .Real(8, item.LastAccessTime)
               .Real(9, item.LastWriteTime)
               .Int(10, item.IsEncrypted)
               .Int(11, item.IsLocked)
               .Int(12, item.IsReadOnly)
               .Run();
    }
  }
  // For roots, the key's Id holds the cloud folder, as KeepRoot stores it.
  for (const auto& [key, id] : Roots) {
    if (!ok) break;
    ok = root.Text(1, key.Account).Text(2, key.Id).Text(3, id).Run();
  }
  // Any failed step rolls back the whole batch, leaving every folder and root as it was.
  Exec(FDb, ok ? "COMMIT;" : "ROLLBACK;");
}
