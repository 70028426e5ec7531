// The upload program's journal: what it must not lose (the queued requests with their save
// numbers, and the reports the drive has not taken) kept durable in one file that only
// grows, as a database's write-ahead log does.
//
// Each change is appended as one record the moment it is made (a process that is killed
// loses nothing the kernel holds); Commit makes every record appended so far durable with
// one flush, whoever appended it. Callers that commit while a flush runs wait for it and
// are served by one more flush together (group commit): requests, save numbers and reports
// that arrive together cost one flush, never one per file.
//
// A record that is not committed yet may be lost on a power cut, but never one before it
// while a later one stays: records are read back up to the first that is cut or damaged.
// So a change that must come before another on the disk is appended first (an upload's
// report before its entry's removal: a lost removal re-sends the file, which reports again).
//
// File layout: records one after the other, each a 4-byte length and a 4-byte CRC-32 of
// its body (both little-endian), then the body: a kind byte and strings of the
// string-sequence stream (client/drive_messages.h).
//   'B' the whole state: a list of entries (local path, parent id, file id, drive path,
//       stored password, save number), then a list of report payloads; always the first
//   'E' an entry added or changed: the six strings of one entry
//   'X' an entry taken out: its local path
//   'R' a report queued behind the others: its payload
//   'A' the first report waiting was taken by the drive
// The file starts anew (one 'B' record, written beside it and put in its place) at Start
// and once it has grown well past the state it holds.
#pragma once

#include "uploader/upload_cache.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

struct TUploadJournalState {
  TUploadCache Queue;               // the queue's entries with their save numbers, in order
  std::deque<std::string> Reports;  // reports not taken by the drive, in order
};

class TUploadJournal {
 public:
  TUploadJournal(std::string FileName, TUploadCacheFileCalls Calls = TUploadCacheFileCalls::System());
  ~TUploadJournal();
  TUploadJournal(const TUploadJournal&) = delete;
  TUploadJournal& operator=(const TUploadJournal&) = delete;

  const std::string& FileName() const { return FFileName; }
  // Reads the journal a former run left: its state, or nothing when there is no journal or
  // its first record cannot be read (*Error then says why; "" when there is none). Records
  // after the first cut or damaged one are left out (*Error says so too).
  std::optional<TUploadJournalState> Load(std::string* Error) const;
  // Starts the journal anew holding State, durable when this returns true. Until then,
  // and after a failure, changes are not recorded and Commit fails.
  bool Start(const TUploadJournalState& State, std::string* Error = nullptr);
  bool Started() const;

  // Brings the journal's queue in line with Queue (entries and save numbers), appending a
  // record for each entry that differs.
  void MatchQueue(const TUploadCache& Queue);
  void AddReport(const std::string& Payload);
  void TakeReport();

  // Makes every record appended before the call durable; false (and *Error) when that
  // failed or the journal is not started.
  bool Commit(std::string* Error = nullptr);
  // Whether records wait for a Commit.
  bool CommitDue() const;
  // Deletes the journal (its state is durable elsewhere); changes are no longer recorded.
  void Remove();

  // The state as recorded (tests).
  TUploadJournalState State() const;

 private:
  void Append(char Kind, const std::string& Strings);  // under FLock
  bool Rewrite(std::string* Error);                     // under FLock
  std::string BaseRecord() const;                       // under FLock

  const std::string FFileName;
  const TUploadCacheFileCalls FCalls;
  mutable std::mutex FLock;  // guards everything below
  std::condition_variable FFlushed;
  int FFd = -1;
  bool FBroken = false;  // an append failed: nothing more is durable until Start
  std::string FBrokenWhy;
  TUploadJournalState FState;
  std::uint64_t FAppended = 0;  // records appended (the journal's own count)
  std::uint64_t FDurable = 0;   // of these, known to be on the disk
  bool FFlushing = false;       // a Commit flushes now (without FLock)
  std::size_t FSize = 0;        // bytes in the file
  std::size_t FBaseSize = 0;    // bytes of its first record
};
