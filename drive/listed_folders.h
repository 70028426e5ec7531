// The folders the drive has listed, kept on disk: each folder's server items (by the
// folder's server id) as the drive last showed them, and the server id of each drive's
// remote folder. A drive started while the server does not answer shows these folders as
// they were, so that no item the server has is answered "not there" and new files can be
// saved into folders that hold no cached copy.
//
// One SQLite file in the cache folder (WAL), shared by the drives of the program that use
// that cache. Records are keyed by the account (server and user) as well, since ids of
// another server or user mean other items.
//
// Keep never waits for the disk: it replaces what is waiting for that folder, and a
// thread of the object writes what waits in one transaction. Kept answers what waits
// first, then the file.
//
//   auto record = TListedFolders::In(cacheRoot);             // nullptr: no cache folder
//   record->Keep(account, folderId, items);                  // after a listing or a change
//   if (auto items = record->Kept(account, folderId)) ...;   // the server is silent
#pragma once

#include "drive/drive.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

struct sqlite3;

class TListedFolders {
 public:
  // The record in CacheRoot (made there when missing), one for the program per root;
  // nullptr when the root is not the cache's (no marker) or the file cannot be opened.
  static std::shared_ptr<TListedFolders> In(const std::string& CacheRoot);

  explicit TListedFolders(const std::string& File);
  ~TListedFolders();  // writes what waits
  TListedFolders(const TListedFolders&) = delete;
  TListedFolders& operator=(const TListedFolders&) = delete;
  bool IsOpen() const { return FDb != nullptr; }

  // The server items of the folder FolderId, replacing what was kept for it.
  void Keep(const std::string& Account, const std::string& FolderId, std::vector<TListedItem> Items);
  // What was kept for the folder; nullopt when it was never kept.
  std::optional<std::vector<TListedItem>> Kept(const std::string& Account, const std::string& FolderId);
  // The server id of a drive's remote folder ("\"-separated path from the account's root).
  void KeepRoot(const std::string& Account, const std::string& CloudFolder, const std::string& Id);
  std::string RootOf(const std::string& Account, const std::string& CloudFolder);
  // Waits until everything kept so far is in the file.
  void Flush();
  // Forgets every folder and root (the cache is cleared): at once, on the caller's thread.
  void ForgetAll();

 private:
  struct TKey {
    std::string Account, Id;
    bool operator<(const TKey& Other) const { return std::tie(Account, Id) < std::tie(Other.Account, Other.Id); }
  };
  void Run();
  void Write(std::map<TKey, std::vector<TListedItem>>& Folders, std::map<TKey, std::string>& Roots);

  sqlite3* FDb = nullptr;
  // Guards FDb's use, and the step from waiting to written: a reader never finds a state
  // neither waiting nor in the file. Taken before FLock.
  std::mutex FDbLock;
  std::mutex FLock;  // guards everything below; taken alone or after FDbLock
  std::condition_variable FWake;
  std::map<TKey, std::vector<TListedItem>> FWaiting;  // folders to write, the newest state each
  std::map<TKey, std::string> FWaitingRoots;          // key: account and remote folder
  std::uint64_t FQueued = 0, FWritten = 0;            // counts of Keep calls, for Flush
  bool FStopping = false;
  std::thread FWriter;
};
