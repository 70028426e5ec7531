#include "uploader/upload_cache.h"

#include "client/drive_messages.h"
#include "client/qxutils.h"
#include "platform/data_protection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string ProtectPassword(const std::string& Password) {
  if (Password.empty()) return {};
  auto blob = platform::data_protection::protect(Password);
  // Without the user's key the password is not kept: an encrypted file then asks again.
  if (!blob) return {};
  return std::string(kProtectedPasswordMark) + Base64EncodeBytes(blob->data(), blob->size());
}

// The password, and whether a protected one could not be opened.
std::pair<std::string, bool> UnprotectPassword(const std::string& Stored) {
  const std::string mark = kProtectedPasswordMark;
  if (Stored.compare(0, mark.size(), mark) != 0) return {Stored, false};
  std::vector<std::uint8_t> blob;
  if (!Base64DecodeBytes(std::string_view(Stored).substr(mark.size()), blob)) return {{}, true};
  auto plain = platform::data_protection::unprotect(std::string(blob.begin(), blob.end()));
  if (!plain) return {{}, true};
  return {*plain, false};
}

bool WriteAll(const TUploadCacheFileCalls& Calls, int Fd, const std::string& Bytes) {
  std::size_t done = 0;
  while (done < Bytes.size()) {
    const long n = Calls.Write(Fd, Bytes.data() + done, Bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The save numbers beside a saved queue.
std::string SavesFileName(const std::string& FileName) { return FileName + ".Saves"; }

// The folders whose renames the saves flush, kept open: the queue and the report outbox
// are saved several times per upload, and an open and a close of their folder each time
// were a sixth of the upload program's system calls. A save that makes or deletes a file
// (a first save, or one in a folder made anew since) opens the folder again, so that a
// folder replaced while the program runs is the one flushed after that.
class TFolderHandles {
 public:
  struct THandle {
    int Fd;
    explicit THandle(int Fd) : Fd(Fd) {}
    ~THandle() { ::close(Fd); }
  };

  // The open folder (null when it cannot be opened); a handle replaced meanwhile stays
  // open for whoever holds it.
  std::shared_ptr<THandle> Get(const std::string& Folder, bool Fresh) {
    std::lock_guard lock(FLock);
    if (FOpen.size() >= kMostKept && !FOpen.count(Folder)) FOpen.clear();
    auto& held = FOpen[Folder];
    if (held && !Fresh) return held;
    const int fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    held = fd >= 0 ? std::make_shared<THandle>(fd) : nullptr;
    return held;
  }

 private:
  static constexpr std::size_t kMostKept = 8;  // a program saves in one or two folders
  std::mutex FLock;
  std::unordered_map<std::string, std::shared_ptr<THandle>> FOpen;
};

void SyncFolderOf(const TUploadCacheFileCalls& Calls, const std::string& FileName, bool Fresh = false) {
  static auto* handles = new TFolderHandles;  // never destroyed: saves may run while static objects end
  const std::string folder = std::filesystem::path(FileName).parent_path().string();
  if (const auto held = handles->Get(folder.empty() ? "." : folder, Fresh)) Calls.Sync(held->Fd);
}

}  // namespace

TUploadCacheFileCalls TUploadCacheFileCalls::System() {
  return {[](int Fd, const void* Data, std::size_t Size) -> long { return ::write(Fd, Data, Size); },
          [](int Fd) { return ::fsync(Fd); },
          [](const char* From, const char* To) { return ::rename(From, To); },
          SystemExchange};
}

int SystemExchange(const char* From, const char* To) {
  return ::renameat2(AT_FDCWD, From, AT_FDCWD, To, RENAME_EXCHANGE);
}

std::string SpareFileName(const std::string& FileName) { return FileName + ".spare"; }

std::string StoredPasswordText(const TFileDestination& Destination) {
  return Destination.PasswordSealed ? Destination.Password : ProtectPassword(Destination.Password);
}

bool TakeStoredPassword(TFileDestination& Destination, const std::string& Stored) {
  auto [password, lost] = UnprotectPassword(Stored);
  Destination.Password = lost ? Stored : std::move(password);
  Destination.PasswordSealed = lost;
  return lost;
}

void TUploadCache::Remove(const std::string& LocalName) {
  const auto at = FIndex.find(LocalName);
  if (at == FIndex.end()) return;
  const std::size_t place = at->second;
  FIndex.erase(at);
  FSaves.erase(LocalName);
  FEntries.erase(FEntries.begin() + static_cast<std::ptrdiff_t>(place));
  for (std::size_t i = place; i < FEntries.size(); ++i) FIndex[FEntries[i].first] = i;
}

const TFileDestination* TUploadCache::Find(const std::string& LocalName) const {
  const auto at = FIndex.find(LocalName);
  return at == FIndex.end() ? nullptr : &FEntries[at->second].second;
}

void TUploadCache::Add(const std::string& LocalName, const TFileDestination& Destination) {
  const auto [it, added] = FIndex.try_emplace(LocalName, FEntries.size());
  if (added)
    FEntries.emplace_back(LocalName, Destination);
  else
    FEntries[it->second].second = Destination;
}

std::string TUploadCache::Serialize() const {
  TStringSequenceWriter w;
  w.WriteListBegin();
  for (const auto& [local, d] : FEntries) {
    w.WriteString(local);
    w.WriteString(d.PId);
    w.WriteString(d.Id);
    w.WriteString(d.Name);
    w.WriteString(StoredPasswordText(d));
  }
  w.WriteListEnd();
  return w.Bytes();
}

void TUploadCache::SetSave(const std::string& LocalName, const std::string& Save) {
  if (Save.empty() || !FIndex.count(LocalName))
    FSaves.erase(LocalName);
  else
    FSaves[LocalName] = Save;
}

std::string TUploadCache::SaveOf(const std::string& LocalName) const {
  auto at = FSaves.find(LocalName);
  return at == FSaves.end() ? std::string() : at->second;
}

std::string TUploadCache::SerializeSaves() const {
  TStringSequenceWriter w;
  w.WriteListBegin();
  for (const auto& [local, d] : FEntries) {
    const std::string save = SaveOf(local);
    if (save.empty()) continue;
    w.WriteString(local);
    w.WriteString(save);
  }
  w.WriteListEnd();
  return w.Bytes();
}

bool TUploadCache::DeserializeSaves(const std::string& Bytes, std::string* Error) {
  std::vector<std::pair<std::string, std::string>> saves;
  try {
    TStringSequenceReader r(Bytes);
    r.ReadListMark(kSeqListBegin);
    while (r.PeekByte() != kSeqListEnd) {
      std::string local = r.ReadString();
      std::string save = r.ReadString();
      if (save.empty() || save.find_first_not_of("0123456789") != std::string::npos)
        throw EStringSequenceError("Not a save number", r.Position());
      saves.emplace_back(std::move(local), std::move(save));
    }
    r.ReadListMark(kSeqListEnd);
    if (!r.AtEnd()) throw EStringSequenceError("Data after the end of the list", r.Position());
  } catch (const EStringSequenceError& e) {
    if (Error) *Error = e.what();
    return false;
  }
  for (const auto& [local, save] : saves) SetSave(local, save);
  return true;
}

TUploadCacheLoad TUploadCache::Deserialize(const std::string& Bytes) {
  TUploadCacheLoad result;
  result.Exists = true;
  TStringSequenceReader r(Bytes);
  try {
    r.ReadListMark(kSeqListBegin);
    while (r.PeekByte() != kSeqListEnd) {
      std::string local = r.ReadString();
      TFileDestination d;
      d.PId = r.ReadString();
      d.Id = r.ReadString();
      d.Name = r.ReadString();
      if (TakeStoredPassword(d, r.ReadString())) ++result.PasswordsLost;
      Add(local, d);
    }
    r.ReadListMark(kSeqListEnd);
    if (!r.AtEnd()) throw EStringSequenceError("Data after the end of the list", r.Position());
  } catch (const EStringSequenceError& e) {
    result.Complete = false;
    result.ErrorOffset = e.Offset();
    result.Error = e.what();
  }
  return result;
}

TUploadCacheLoad TUploadCache::LoadFromFile(const std::string& FileName) {
  TUploadCacheLoad result;
  const int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      result.Exists = false;
      return result;
    }
    result.Exists = true;
    result.Readable = false;
    result.Complete = false;
    result.Error = std::strerror(errno);
    return result;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.Exists = true;
      result.Readable = false;
      result.Complete = false;
      result.Error = std::strerror(errno);
      ::close(fd);
      return result;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  result = Deserialize(bytes);
  // The save numbers beside it; a queue without them loses nothing but the numbers.
  std::ifstream saves(SavesFileName(FileName), std::ios::binary);
  if (saves) {
    std::ostringstream content;
    content << saves.rdbuf();
    std::string error;
    if (!DeserializeSaves(content.str(), &error)) result.SavesError = error;
  }
  return result;
}

bool ReplaceFileWhole(const std::string& FileName, const std::string& Bytes, const TUploadCacheFileCalls& Calls,
                      std::string* Error, bool Flush) {
  auto fail = [&](const std::string& what) {
    if (Error) *Error = what + ": " + std::strerror(errno);
    return false;
  };
  const std::string spare = SpareFileName(FileName);
  if (Bytes.empty()) {
    if (::unlink(FileName.c_str()) != 0 && errno != ENOENT) return fail("Cannot delete " + FileName);
    ::unlink(spare.c_str());
    if (Flush) SyncFolderOf(Calls, FileName, true);
    return true;
  }
  // The spare is this file's former content, which the last save swapped out, or else a
  // new private file.
  int fd = ::open(spare.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  const bool swapped = fd >= 0;
  if (!swapped) fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Cannot create " + spare);
  if (!WriteAll(Calls, fd, Bytes) || (Flush && Calls.Sync(fd) != 0)) {
    const int err = errno;
    ::close(fd);
    ::unlink(spare.c_str());
    errno = err;
    return fail("Cannot write " + spare);
  }
  ::close(fd);
  // A swap keeps both files: no file is freed and made again at each save (on some file
  // systems every new file looks past each one freed lately). A spare that a swap left
  // is swapped again (what stands at FileName is then the file a save put there); a new
  // one only with a file (a rename over a folder fails, a swap would move the folder).
  struct stat st {};
  const bool placed = Calls.Exchange &&
                      (swapped || (::lstat(FileName.c_str(), &st) == 0 && S_ISREG(st.st_mode))) &&
                      Calls.Exchange(spare.c_str(), FileName.c_str()) == 0;
  if (!placed && Calls.Rename(spare.c_str(), FileName.c_str()) != 0) {
    const int err = errno;
    ::unlink(spare.c_str());
    errno = err;
    return fail("Cannot replace " + FileName);
  }
  if (Flush) SyncFolderOf(Calls, FileName, !swapped);
  return true;
}

bool TUploadCache::SavesAreOnDisk(const TSavesOnDisk& OnDisk, bool Flush) const {
  if (!OnDisk.Known || (Flush && !OnDisk.Flushed) || FEntries.empty()) return false;
  for (const auto& [local, destination] : FEntries) {
    const auto there = OnDisk.Saves.find(local);
    const std::string save = SaveOf(local);
    if (there == OnDisk.Saves.end() ? !save.empty() : there->second != save) return false;
  }
  return true;
}

bool TUploadCache::SaveToFile(const std::string& FileName, std::string* Error, bool Flush,
                              TSavesOnDisk* OnDisk) const {
  // The numbers first: a queue on disk never names entries newer than its numbers know.
  if (!OnDisk || !SavesAreOnDisk(*OnDisk, Flush)) {
    if (OnDisk) OnDisk->Known = false;
    if (FSaves.empty()) {
      ::unlink(SavesFileName(FileName).c_str());
    } else if (!ReplaceFileWhole(SavesFileName(FileName), SerializeSaves(), FFileCalls, Error, Flush)) {
      return false;
    }
    if (OnDisk) *OnDisk = {true, Flush, FSaves};
  }
  return ReplaceFileWhole(FileName, FEntries.empty() ? std::string() : Serialize(), FFileCalls, Error, Flush);
}

namespace {

// Flushes FileName when it exists; false (and *Error) when it could not be.
bool FlushExisting(const TUploadCacheFileCalls& Calls, const std::string& FileName, std::string* Error) {
  const int fd = ::open(FileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) {
    if (Error) *Error = "Cannot open " + FileName + ": " + std::strerror(errno);
    return false;
  }
  if (fd >= 0) {
    const bool synced = Calls.Sync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!synced) {
      if (Error) *Error = "Cannot write " + FileName + ": " + std::strerror(err);
      return false;
    }
  }
  return true;
}

}  // namespace

bool TUploadCache::FlushFile(const std::string& FileName, std::string* Error, TSavesOnDisk* OnDisk) const {
  if (!FlushExisting(FFileCalls, SavesFileName(FileName), Error) || !FlushExisting(FFileCalls, FileName, Error))
    return false;
  if (OnDisk) OnDisk->Flushed = true;
  // The renames or deletions that put them there (or took them away).
  SyncFolderOf(FFileCalls, FileName);
  return true;
}
