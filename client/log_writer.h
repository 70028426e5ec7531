// The rotating log-file writer behind WriteLog (velmoapps_common.h).
//
// One writer owns one thread that takes queued lines and appends them to one set of files
// per tag in its folder:
//   file names  "<module>.<NN>.<tag>.log"  (NN two digits: 00 is the file being written,
//                                           01.. the older ones, 01 the newest of them)
//   lines       "<time stamp> [TID <thread id>] <message>\n", UTF-8
// Before a line would take the current file past the size limit, the older files move up
// one number (the one past the limit of older files is deleted) and a new 00 file starts.
// Nothing here ever throws to the caller: a folder or file that cannot be written loses
// its lines and the writer tries again with the next ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

struct TLogWriterOptions {
  std::string Folder;                    // created (0700) when missing
  std::string ModuleName;                // first part of every file name
  int MaxBackupFileCount = 5;            // older files kept per tag besides the current one
  std::int64_t MaxFileSizeInKB = 20480;  // a file never grows past this (unless one line does)
};

class TLogWriter {
 public:
  // Starts the writer thread; throws std::system_error when no thread can be started.
  explicit TLogWriter(TLogWriterOptions Options);
  // Writes what is still queued, then ends the thread.
  ~TLogWriter();
  TLogWriter(const TLogWriter&) = delete;
  TLogWriter& operator=(const TLogWriter&) = delete;

  // Queues Message under Tag with the calling thread's id and the current time. IsError
  // is the line's level; the line pattern does not show it. Never throws.
  void Write(std::string_view Message, std::string_view Tag, bool IsError) noexcept;
  // Waits until every line queued before the call is written (or lost). Never throws.
  void Flush() noexcept;

  const TLogWriterOptions& Options() const { return FOptions; }
  // Full path of file Number of Tag ("/logs/Velmo.Drive.03.mount.log"). "/" and NUL in
  // the tag become "_" so that a tag can never leave the folder.
  std::string FileName(std::string_view Tag, int Number) const;
  // The line for a message (without its line break): "%0:s [TID %1:d] %3:s".
  static std::string FormatLine(const std::string& TimeStamp, long ThreadId, std::string_view Message);
  // Local time as "yyyy-mm-dd hh:nn:ss.zzz".
  static std::string TimeStampNow();

 private:
  struct TItem {
    std::string TimeStamp;
    long ThreadId = 0;
    bool IsError = false;
    std::string Tag;
    std::string Message;
  };
  struct TTagFile {
    int Handle = -1;
    std::int64_t Size = 0;
  };

  // How long the writer gathers the lines that follow the one that woke it.
  static constexpr std::chrono::milliseconds kGather{20};

  void Run();
  // Writes the lines of a batch, those of one file that follow each other in one write.
  void WriteBatch(const std::deque<TItem>& Batch);
  void WriteBytes(TTagFile& File, const std::string& Bytes);
  bool OpenFile(const std::string& Tag, TTagFile& File);
  void Rotate(const std::string& Tag, TTagFile& File);

  const TLogWriterOptions FOptions;
  std::mutex FLock;  // guards FQueue, FQueued, FWritten, FFlushing, FStopping; taken after no other lock
  std::condition_variable FWake;
  std::condition_variable FDone;
  std::deque<TItem> FQueue;
  std::uint64_t FQueued = 0;
  std::uint64_t FWritten = 0;
  int FFlushing = 0;  // callers waiting in Flush
  bool FStopping = false;
  std::map<std::string, TTagFile> FFiles;  // the writer thread's alone
  std::thread FThread;
};
