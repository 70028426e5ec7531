#include "uploader/report_outbox.h"

#include "client/drive_messages.h"
#include "uploader/upload_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

TReportOutbox::TReportOutbox(TOptions Options) : FOptions(std::move(Options)) {
  Load();
  if (FOptions.Loaded) {
    std::lock_guard lock(FLock);
    FOptions.Loaded(FReports);
  }
  FThread = std::thread([this] { Run(); });
}

TReportOutbox::~TReportOutbox() {
  {
    std::lock_guard lock(FLock);
    FStopping = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
  if (FOptions.Journaled) {
    // The file takes over from the journal: on the disk before the journal goes.
    std::unique_lock lock(FLock);
    const bool written = Persist(lock, true);
    if (FOptions.Closed) FOptions.Closed(written);
  }
}

void TReportOutbox::Load() {
  if (FOptions.Restored) {
    std::unique_lock lock(FLock);
    FReports = std::move(*FOptions.Restored);
    FOptions.Restored.reset();
    FAdded = FFormerRun = FReports.size();
    // The file shows what the journal held.
    Persist(lock);
    return;
  }
  if (FOptions.File.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(FOptions.File, ec))) return;
  std::ifstream in(FOptions.File, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::deque<std::string> read;
  std::string error;
  if (!in) {
    error = std::strerror(errno);
  } else {
    const std::string all = bytes.str();
    try {
      TStringSequenceReader r(all);
      r.ReadListMark(kSeqListBegin);
      while (r.PeekByte() != kSeqListEnd) read.push_back(r.ReadString());
      r.ReadListMark(kSeqListEnd);
      if (!r.AtEnd()) throw EStringSequenceError("Data after the end of the list", r.Position());
    } catch (const EStringSequenceError& e) {
      error = e.what();
    }
  }
  if (!error.empty()) {
    // Never overwritten: it goes aside whole, and the reports read before the damage go.
    std::string aside = FOptions.File + ".damaged";
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(aside, ec)); ++n)
      aside = FOptions.File + ".damaged." + std::to_string(n);
    std::filesystem::rename(FOptions.File, aside, ec);
    if (FOptions.Log)
      FOptions.Log("The saved upload reports " + FOptions.File + " cannot be read (" + error + "); " +
                       std::to_string(read.size()) + " reports before the damage are sent again; the file is kept as " +
                       aside,
                   true);
  }
  std::unique_lock lock(FLock);
  for (auto it = read.rbegin(); it != read.rend(); ++it) FReports.push_front(std::move(*it));
  FAdded = FFormerRun = FReports.size();
  if (!error.empty()) Persist(lock);
}

bool TReportOutbox::Persist(std::unique_lock<std::mutex>& Lock, bool Flush) {
  if (FOptions.File.empty()) return false;
  // An empty outbox is an empty list, not a deleted file: the outbox empties after most
  // reports, and a file deleted and made again each time would cost every new file on
  // some file systems a look past each one freed lately (the drive's cached copies too).
  TStringSequenceWriter w;
  w.WriteListBegin();
  for (const auto& report : FReports) w.WriteString(report);
  w.WriteListEnd();
  const std::uint64_t state = ++FStates;
  // Written without FLock: an upload thread's Add and the drive's messages (Kick) need it
  // only for moments, never for a flush. The states go to the file in their order; a
  // state whose later one is there already is left out (that one holds or delivered it).
  Lock.unlock();
  bool written = true;
  {
    std::lock_guard writing(FWriteLock);
    if (FWritten < state) {
      std::string error;
      written = ReplaceFileWhole(FOptions.File, w.Bytes(), TUploadCacheFileCalls::System(), &error,
                                 Flush || !FOptions.Journaled || !FOptions.Journaled());
      if (!written && FOptions.Log) FOptions.Log("The upload reports cannot be saved: " + error, true);
      FWritten = state;
    }
  }
  Lock.lock();
  FOnDisk = std::max(FOnDisk, state);
  return written;
}

std::uint64_t TReportOutbox::Add(const std::string& Payload) {
  std::uint64_t ticket;
  {
    std::unique_lock lock(FLock);
    FReports.push_back(Payload);
    ticket = ++FAdded;
    if (FOptions.Added) FOptions.Added(Payload);
    Persist(lock);
  }
  FWake.notify_all();
  return ticket;
}

std::uint64_t TReportOutbox::Acknowledged() const {
  std::lock_guard lock(FLock);
  return FAcknowledged;
}

bool TReportOutbox::WaitDelivered(std::uint64_t Ticket, std::chrono::milliseconds Timeout) {
  std::unique_lock lock(FLock);
  return FWake.wait_for(lock, Timeout, [&] { return FAcknowledged >= Ticket || FStopping; }) &&
         FAcknowledged >= Ticket;
}

void TReportOutbox::Kick() {
  {
    std::lock_guard lock(FLock);
    // Nothing waits: the sending thread sleeps on (the drive speaks at every hand-over).
    if (FReports.empty()) return;
    ++FKicks;
  }
  FWake.notify_all();
}

std::size_t TReportOutbox::Pending() const {
  std::lock_guard lock(FLock);
  return FReports.size();
}

bool TReportOutbox::WaitEmpty(std::chrono::milliseconds Timeout) {
  std::unique_lock lock(FLock);
  return FWake.wait_for(lock, Timeout, [&] { return FReports.empty() && FOnDisk == FStates; });
}

void TReportOutbox::Run() {
  std::unique_lock lock(FLock);
  for (;;) {
    FWake.wait(lock, [&] { return FStopping || !FReports.empty(); });
    if (FStopping) return;
    const std::string report = FReports.front();
    // A kick while this try is on its way counts for the next one: the drive spoke since.
    const std::uint64_t kicks = FKicks;
    lock.unlock();
    bool taken = false;
    try {
      taken = FOptions.Send && FOptions.Send(report);
    } catch (...) {
    }
    lock.lock();
    if (taken) {
      // Only this thread takes reports off the front.
      FReports.pop_front();
      ++FAcknowledged;
      if (FOptions.Taken) FOptions.Taken();
      Persist(lock);
      FWake.notify_all();
      continue;
    }
    FWake.wait_for(lock, FOptions.RetryInterval, [&] { return FStopping || FKicks != kicks; });
  }
}
