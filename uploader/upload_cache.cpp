#include "uploader/upload_cache.h"

#include "client/drive_messages.h"
#include "client/qxutils.h"
#include "platform/data_protection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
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

void SyncFolderOf(const TUploadCacheFileCalls& Calls, const std::string& FileName) {
  const std::string folder = std::filesystem::path(FileName).parent_path().string();
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    Calls.Sync(fd);
    ::close(fd);
  }
}

}  // namespace

TUploadCacheFileCalls TUploadCacheFileCalls::System() {
  return {[](int Fd, const void* Data, std::size_t Size) -> long { return ::write(Fd, Data, Size); },
          [](int Fd) { return ::fsync(Fd); },
          [](const char* From, const char* To) { return ::rename(From, To); }};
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
    w.WriteString(d.PasswordSealed ? d.Password : ProtectPassword(d.Password));
  }
  w.WriteListEnd();
  return w.Bytes();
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
      const std::string stored = r.ReadString();
      auto [password, lost] = UnprotectPassword(stored);
      d.Password = lost ? stored : std::move(password);
      d.PasswordSealed = lost;
      if (lost) ++result.PasswordsLost;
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
  return Deserialize(bytes);
}

bool TUploadCache::SaveToFile(const std::string& FileName, std::string* Error, bool Flush) const {
  auto fail = [&](const std::string& what) {
    if (Error) *Error = what + ": " + std::strerror(errno);
    return false;
  };
  if (FEntries.empty()) {
    if (::unlink(FileName.c_str()) != 0 && errno != ENOENT) return fail("Cannot delete " + FileName);
    if (Flush) SyncFolderOf(FFileCalls, FileName);
    return true;
  }
  const std::string bytes = Serialize();
  std::random_device random;
  const std::string temp = FileName + ".new" + std::to_string(random() % 1000000);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Cannot create " + temp);
  if (!WriteAll(FFileCalls, fd, bytes) || (Flush && FFileCalls.Sync(fd) != 0)) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    errno = err;
    return fail("Cannot write " + temp);
  }
  ::close(fd);
  if (FFileCalls.Rename(temp.c_str(), FileName.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    errno = err;
    return fail("Cannot replace " + FileName);
  }
  if (Flush) SyncFolderOf(FFileCalls, FileName);
  return true;
}

bool TUploadCache::FlushFile(const std::string& FileName, std::string* Error) const {
  const int fd = ::open(FileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) {
    if (Error) *Error = "Cannot open " + FileName + ": " + std::strerror(errno);
    return false;
  }
  if (fd >= 0) {
    const bool synced = FFileCalls.Sync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!synced) {
      if (Error) *Error = "Cannot write " + FileName + ": " + std::strerror(err);
      return false;
    }
  }
  // The rename or deletion that put it there (or took it away).
  SyncFolderOf(FFileCalls, FileName);
  return true;
}
