// The upload reports on their way to the drive. A report must arrive: the drive's record
// of each save waits for it. Each report is kept, in order, in memory and in a file beside
// the saved queue until the drive's window answers 1 for it; one that got no answer (no
// drive window, a time-out, a drive that cannot take it yet) is sent again after
// RetryInterval, and the reports of a former run are sent again at the next start.
// Reports go one at a time in the order they were added, on a thread of their own: an
// upload thread never waits for the drive.
//
// The file holds the reports' payloads as a list of the string-sequence stream
// (client/drive_messages.h): 0x01, one string per report, 0x00. It is replaced whole
// (ReplaceFileWhole: written beside it, flushed, put in its place) and holds the empty
// list when nothing is left. A file that cannot be read is moved aside and logged;
// nothing in it is lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class TReportOutbox {
 public:
  struct TOptions {
    // Where unacknowledged reports are kept ("" only in memory).
    std::string File;
    // Sends one payload to the drive; true only when the drive answered 1.
    std::function<bool(const std::string& Payload)> Send;
    std::chrono::milliseconds RetryInterval{std::chrono::seconds(5)};
    // Log lines (Text, IsError).
    std::function<void(const std::string& Text, bool IsError)> Log;

    // Where a journal keeps the reports durable (upload_journal.h): the file then holds
    // them for readers and for the next run, flushed only as the outbox ends; these are
    // called under the outbox's lock, in the order of the changes.
    // Whether the journal runs now (the file is then written without flushes).
    std::function<bool()> Journaled;
    std::function<void(const std::string& Payload)> Added;  // a report was queued
    std::function<void()> Taken;                            // the first one was taken
    // The reports the journal of a former run holds, read instead of File's.
    std::optional<std::deque<std::string>> Restored;
    // Called with the reports read, before any is sent.
    std::function<void(const std::deque<std::string>& Reports)> Loaded;
    // Called as the outbox ends (Journaled): whether the file then holds what waits.
    std::function<void(bool Written)> Closed;
  };

  // Reads the reports a former run left in File; they go first.
  explicit TReportOutbox(TOptions Options);
  // Ends the sending thread; what is not acknowledged stays in the file.
  ~TReportOutbox();
  TReportOutbox(const TReportOutbox&) = delete;
  TReportOutbox& operator=(const TReportOutbox&) = delete;

  // Queues a report behind the others; returns once it is on disk (or the drive took it
  // already). Its ticket tells later whether the drive took it.
  std::uint64_t Add(const std::string& Payload);
  // Whether the report Add gave Ticket for was acknowledged (0: no report, true).
  bool Delivered(std::uint64_t Ticket) const { return Acknowledged() >= Ticket; }
  // The tickets up to this one are acknowledged (reports go in order).
  std::uint64_t Acknowledged() const;
  // The ticket of the last report a former run left (0: none); they have no paths here.
  std::uint64_t FormerRunTicket() const { return FFormerRun; }
  // Waits up to Timeout for that; false when it was not acknowledged by then.
  bool WaitDelivered(std::uint64_t Ticket, std::chrono::milliseconds Timeout);
  // Sends what waits now instead of after the pause (the drive's window appeared).
  void Kick();
  // Reports not acknowledged yet.
  std::size_t Pending() const;
  // Waits until every report is acknowledged and the file says so; false on time-out
  // (tests).
  bool WaitEmpty(std::chrono::milliseconds Timeout);

 private:
  void Run();
  // Writes FReports as they are to the file; called under FLock, which it lets go while
  // it writes. Returns once the file holds this state or a later one (on the disk unless
  // Journaled, or Flush).
  bool Persist(std::unique_lock<std::mutex>& Lock, bool Flush = false);
  void Load();

  TOptions FOptions;
  mutable std::mutex FLock;  // guards everything below; taken alone (never while sending)
  std::condition_variable FWake;
  std::deque<std::string> FReports;
  std::uint64_t FAdded = 0;         // reports ever queued, those of a former run first
  std::uint64_t FAcknowledged = 0;  // of these, taken by the drive (they go in order)
  std::uint64_t FFormerRun = 0;     // set before the sending thread starts, then read only
  std::uint64_t FKicks = 0;  // Kick calls that found reports waiting
  std::uint64_t FStates = 0;  // states of FReports given to Persist
  std::uint64_t FOnDisk = 0;  // of these, the latest the file is known to hold (or a later one)
  std::mutex FWriteLock;      // held while the file is written; guards FWritten
  std::uint64_t FWritten = 0; // the latest state in the file
  bool FStopping = false;
  std::thread FThread;
};
