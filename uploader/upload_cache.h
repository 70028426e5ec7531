// The saved upload queue: what is left to upload when the upload program ends or is
// killed, read back at its next start.
//
// File "Velmo.Drive.Uploads" in the private temporary folder, byte by byte without
// header, count or version: 0x01, then per item five strings in the string-sequence
// stream (client/drive_messages.h): local path, parent folder id, file id, drive path,
// password; then 0x00. Items keep the queue's order.
//
// A password is never stored in the clear: a non-empty one is written as "{protected}"
// followed by the base64 of its data-protection blob (platform/data_protection.h); a
// password without that mark (a file of an older version) is read as it is. A protected
// password that cannot be opened (the user's key is unreadable) is kept as it is stored
// and written back so, to be opened once the key is back.
//
// The drive's save number of each entry (TUploadRequest::Save) is kept beside it, in
// FileName + ".Saves": a list of pairs (local path, save) in the same stream, written before
// the queue itself. An entry without a pair there carries no save number (a queue of an
// older version); a ".Saves" file that cannot be read is reported (SavesError) and costs
// the entries their numbers only, never the entries.
//
// Writing never leaves a half-written file in place: a new private file (0600) beside it
// is written, flushed to the disk and renamed over the old one, and the folder is
// flushed too. An empty queue deletes the file. A save that only drops finished work may
// skip the flushes (it protects nothing that a crash could lose); FlushFile flushes such
// a file later.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct TFileDestination {
  std::string Id;
  std::string PId;
  std::string Name;  // the drive path
  std::string Password;
  // Password holds the stored protected text, which could not be opened: written back as
  // it is, never used as a password.
  bool PasswordSealed = false;
  bool operator==(const TFileDestination&) const = default;
};

// What LoadFromFile found.
struct TUploadCacheLoad {
  bool Exists = false;       // there was a file
  bool Readable = true;      // it could be opened and read
  bool Complete = true;      // it was read to its end mark without error
  std::size_t ErrorOffset = 0;
  std::string Error;         // why reading stopped (empty when complete)
  std::size_t PasswordsLost = 0;  // protected passwords that could not be opened
  std::string SavesError;         // why the save numbers could not be read ("" none)
};

inline constexpr const char* kProtectedPasswordMark = "{protected}";

// The text a saved file keeps for Destination's password: protected, or the sealed text as
// it was read.
std::string StoredPasswordText(const TFileDestination& Destination);
// Sets Destination's password from its stored text (sealed when it cannot be opened);
// true when it was sealed.
bool TakeStoredPassword(TFileDestination& Destination, const std::string& Stored);

int SystemExchange(const char* From, const char* To);

// The calls with which SaveToFile puts a new file in place. Tests replace them to watch
// their order: the new file must be on the disk before it replaces the old one.
struct TUploadCacheFileCalls {
  std::function<long(int Fd, const void* Data, std::size_t Size)> Write;
  std::function<int(int Fd)> Sync;  // fsync of the new file and of its folder
  std::function<int(const char* From, const char* To)> Rename;
  // Swaps the files From and To; not 0 where it cannot (Rename then serves).
  std::function<int(const char* From, const char* To)> Exchange = SystemExchange;
  static TUploadCacheFileCalls System();
};

// The file beside FileName that ReplaceFileWhole writes before it takes FileName's place.
std::string SpareFileName(const std::string& FileName);

// Puts Bytes in FileName as a whole: the private file (0600) beside it (SpareFileName),
// written and (with Flush) flushed, put in FileName's place (swapped with it: the former
// content stays as the spare), and their folder flushed. Empty Bytes delete FileName and its spare. False
// (and *Error) when that failed; the old file then stays.
bool ReplaceFileWhole(const std::string& FileName, const std::string& Bytes, const TUploadCacheFileCalls& Calls,
                      std::string* Error = nullptr, bool Flush = true);

// What the ".Saves" file beside a saved queue holds, as the last save left it: a save whose
// entries all carry the numbers there already leaves the file alone (a number of an entry
// no longer queued is never read back).
struct TSavesOnDisk {
  bool Known = false;    // false: the file's content is not known
  bool Flushed = false;  // it is on the disk
  std::unordered_map<std::string, std::string> Saves;
};

class TUploadCache {
 public:
  using TEntry = std::pair<std::string, TFileDestination>;  // local path, destination

  // Adds or replaces the entry of LocalName (case-sensitive), keeping its place.
  void Add(const std::string& LocalName, const TFileDestination& Destination);
  // Takes the entry of LocalName (and its save number) out; the others keep their order.
  void Remove(const std::string& LocalName);
  const TFileDestination* Find(const std::string& LocalName) const;
  const std::vector<TEntry>& Entries() const { return FEntries; }
  bool Empty() const { return FEntries.empty(); }
  void Clear() {
    FEntries.clear();
    FIndex.clear();
    FSaves.clear();
  }
  // The drive's save number an entry carries ("" none); kept only for entries there are.
  void SetSave(const std::string& LocalName, const std::string& Save);
  std::string SaveOf(const std::string& LocalName) const;

  // Reads FileName and adds its entries. Reading stops at the first error; the entries
  // read before it stay (an entry cut in the middle is not added).
  TUploadCacheLoad LoadFromFile(const std::string& FileName);
  // Writes the entries to FileName as said above, or deletes FileName when there are
  // none. False (and *Error) when the file could not be written; the old file then stays.
  // Without Flush the new file and its folder are not flushed to the disk (the file is
  // still replaced whole).
  // OnDisk, when given, is what the ".Saves" file holds; it is kept up to date.
  bool SaveToFile(const std::string& FileName, std::string* Error = nullptr, bool Flush = true,
                  TSavesOnDisk* OnDisk = nullptr) const;
  // Flushes FileName and its ".Saves" file (those that exist) and their folder to the
  // disk; false when a file could not be flushed.
  bool FlushFile(const std::string& FileName, std::string* Error = nullptr, TSavesOnDisk* OnDisk = nullptr) const;

  void SetFileCalls(TUploadCacheFileCalls Calls) { FFileCalls = std::move(Calls); }

  // The bytes SaveToFile writes (passwords protected), and those of the ".Saves" file.
  std::string Serialize() const;
  std::string SerializeSaves() const;
  // Gives the entries the save numbers of Bytes (a ".Saves" file's content); false (and
  // *Error) when Bytes is malformed, and then no entry takes a number.
  bool DeserializeSaves(const std::string& Bytes, std::string* Error);
  // Reads Bytes into the entries (as LoadFromFile does with a file's content).
  TUploadCacheLoad Deserialize(const std::string& Bytes);

 private:
  // Whether the ".Saves" file as OnDisk says holds every entry's number (flushed, when
  // Flush).
  bool SavesAreOnDisk(const TSavesOnDisk& OnDisk, bool Flush) const;

  std::vector<TEntry> FEntries;
  // Local path -> its place in FEntries: a queue of any length reads back in linear time.
  std::unordered_map<std::string, std::size_t> FIndex;
  std::unordered_map<std::string, std::string> FSaves;  // local path -> save number
  TUploadCacheFileCalls FFileCalls = TUploadCacheFileCalls::System();
};
