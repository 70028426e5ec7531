#include "client/log_writer.h"

#include "platform/folders.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TLogWriter::TLogWriter(TLogWriterOptions Options) : FOptions(std::move(Options)) {
  FThread = std::thread([this] { Run(); });
}

TLogWriter::~TLogWriter() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FStopping = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
  for (auto& [tag, file] : FFiles)
    if (file.Handle >= 0) ::close(file.Handle);
}

void TLogWriter::Write(std::string_view Message, std::string_view Tag, bool IsError) noexcept {
  try {
    TItem item;
    item.TimeStamp = TimeStampNow();
    // The id of a thread never changes: asked once per thread.
    thread_local const long threadId = static_cast<long>(::gettid());
    item.ThreadId = threadId;
    item.IsError = IsError;
    item.Tag.assign(Tag);
    item.Message.assign(Message);
    bool wake = false;
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (FStopping) return;
      // Only the first line of a batch wakes the writer: it gathers those that follow.
      wake = FQueue.empty();
      FQueue.push_back(std::move(item));
      ++FQueued;
    }
    if (wake) FWake.notify_one();
  } catch (...) {
    // Out of memory or a broken lock: the line is lost, the caller goes on.
  }
}

void TLogWriter::Flush() noexcept {
  try {
    std::unique_lock<std::mutex> guard(FLock);
    const std::uint64_t target = FQueued;
    if (FWritten >= target) return;
    ++FFlushing;
    FWake.notify_all();  // the writer stops gathering
    FDone.wait(guard, [&] { return FWritten >= target; });
    --FFlushing;
  } catch (...) {
  }
}

std::string TLogWriter::FileName(std::string_view Tag, int Number) const {
  std::string tag(Tag);
  for (char& c : tag)
    if (c == '/' || c == '\0') c = '_';
  char number[16];
  std::snprintf(number, sizeof number, "%2.2d", Number);
  std::string folder = FOptions.Folder;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + FOptions.ModuleName + "." + number + "." + tag + ".log";
}

std::string TLogWriter::FormatLine(const std::string& TimeStamp, long ThreadId,
                                   std::string_view Message) {
  std::string line = TimeStamp;
  line += " [TID ";
  line += std::to_string(ThreadId);
  line += "] ";
  line.append(Message);
  return line;
}

std::string TLogWriter::TimeStampNow() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local {};
  localtime_r(&seconds, &local);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return text;
}

void TLogWriter::Run() {
  std::deque<TItem> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(FLock);
      FWake.wait(guard, [&] { return FStopping || !FQueue.empty(); });
      if (FQueue.empty()) return;  // stopping with nothing left to write
      // Lines come in bursts (an upload logs several): gathered for a moment, they cost
      // one wake-up of this thread instead of one each.
      FWake.wait_for(guard, kGather, [&] { return FStopping || FFlushing > 0; });
      batch.swap(FQueue);
    }
    const std::uint64_t count = batch.size();
    WriteBatch(batch);
    batch.clear();
    {
      std::lock_guard<std::mutex> guard(FLock);
      FWritten += count;
    }
    FDone.notify_all();
  }
}

bool TLogWriter::OpenFile(const std::string& Tag, TTagFile& File) {
  if (File.Handle >= 0) return true;
  platform::folders::ensure_private_dir(FOptions.Folder);
  const std::string name = FileName(Tag, 0);
  File.Handle = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (File.Handle < 0) return false;
  struct stat st {};
  File.Size = ::fstat(File.Handle, &st) == 0 ? st.st_size : 0;
  return true;
}

void TLogWriter::Rotate(const std::string& Tag, TTagFile& File) {
  if (File.Handle >= 0) ::close(File.Handle);
  File.Handle = -1;
  File.Size = 0;
  const int kept = FOptions.MaxBackupFileCount;
  if (kept <= 0) {
    ::unlink(FileName(Tag, 0).c_str());
    return;
  }
  ::unlink(FileName(Tag, kept).c_str());
  for (int number = kept - 1; number >= 0; --number)
    ::rename(FileName(Tag, number).c_str(), FileName(Tag, number + 1).c_str());
}

void TLogWriter::WriteBatch(const std::deque<TItem>& Batch) {
  const std::int64_t limit = FOptions.MaxFileSizeInKB * 1024;
  TTagFile* file = nullptr;
  std::string pending;  // lines of *file not written yet
  auto flush = [&] {
    if (file && !pending.empty()) WriteBytes(*file, pending);
    pending.clear();
  };
  for (const TItem& item : Batch) {
    try {
      std::string line = FormatLine(item.TimeStamp, item.ThreadId, item.Message);
      line += '\n';
      TTagFile& target = FFiles[item.Tag];
      if (&target != file) {
        flush();
        file = &target;
      }
      if (!OpenFile(item.Tag, target)) {
        pending.clear();
        continue;
      }
      // As if the pending lines were written: a file rotates before the line that would
      // take it past the limit.
      const std::int64_t size = target.Size + static_cast<std::int64_t>(pending.size());
      if (size > 0 && size + static_cast<std::int64_t>(line.size()) > limit) {
        flush();
        Rotate(item.Tag, target);
        if (!OpenFile(item.Tag, target)) continue;
      }
      pending += line;
    } catch (...) {
      // A line that cannot be written is lost; the next one gets its own chance.
    }
  }
  try {
    flush();
  } catch (...) {
  }
}

void TLogWriter::WriteBytes(TTagFile& File, const std::string& Bytes) {
  if (File.Handle < 0) return;
  const char* data = Bytes.data();
  std::size_t left = Bytes.size();
  while (left > 0) {
    const ssize_t done = ::write(File.Handle, data, left);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      // Disk full or the file went away: start over with a fresh open next time.
      ::close(File.Handle);
      File.Handle = -1;
      return;
    }
    data += done;
    left -= static_cast<std::size_t>(done);
    File.Size += done;
  }
}
