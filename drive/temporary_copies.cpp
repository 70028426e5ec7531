/*
 * Copies a file into the temporary folder under a timestamped name. The copy is made only when
 * that folder is a real directory owned by the current user, with no group or other permissions.
 * Bytes go first into a scratch file opened with O_EXCL. That file gets the source's times, is
 * synced and closed, then renamed onto the final name. On any failure the scratch file is removed
 * and an empty string is returned.
 */
#include "drive/temporary_copies.h"

#include "client/qxutils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string FileNamePart(const std::string& Path) {
  // "a/b.txt" gives "b.txt"; a path without '/' is returned whole.
  const auto cut = Path.find_last_of('/');
  return cut == std::string::npos ? Path : Path.substr(cut + 1);
}

// write may take only part of the buffer, so this loops from where it stopped. It retries EINTR
// and fails on any other error.
bool WriteAll(int Fd, const char* Data, std::size_t Size) {
  while (Size > 0) {
    const ssize_t n = ::write(Fd, Data, Size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Data += n;
    Size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string TemporaryCopyName(const std::string& FileName, std::time_t Now) {
  std::tm local {};
  ::localtime_r(&Now, &local);
  char stamp[80];
  // Each field has two digits: tm_year % 100 keeps the last two digits of the year, and tm_mon
  // counts from 0.
  std::snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d%02d%02d", local.tm_year % 100, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // The last dot splits the name: "a.tar.gz" gives "a.tar_" + stamp + ".gz". ".bashrc", whose only
  // dot leads, gives ".bashrc_" + stamp.
  const auto dot = FileName.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return FileName + "_" + stamp;
  return FileName.substr(0, dot) + "_" + stamp + FileName.substr(dot);
}

std::string MakeTemporaryCopy(const std::string& File, std::time_t Now) {
  std::string folder = TempFolder();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Only a folder of our own that nobody else may enter takes the copies.
  struct stat st {};
  // lstat makes a link at the folder's path fail S_ISDIR. The 077 mask rejects any group or other
  // permission bit.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0)
    return {};
  const std::string target = folder + "/" + TemporaryCopyName(FileNamePart(File), Now);
  // If File itself is a symbolic link, O_NOFOLLOW makes the open fail and no copy is made.
  const int in = ::open(File.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return {};
  std::string scratch;
  int out = -1;
  // Up to 16 random scratch names are tried. EEXIST means the name is taken, and any other error
  // stops the search.
  for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
    scratch = folder + "/.velmo-copy-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + ".part";
    out = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) break;
  }
  bool ok = out >= 0;
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 is the end of the file, which is success. A negative read other than EINTR fails
    // the copy.
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = WriteAll(out, buffer, static_cast<std::size_t>(n));
  }
  // The copy keeps the file's times: its upload carries them to the server.
  struct stat source {};
  if (ok && ::fstat(in, &source) == 0) {
    const timespec times[2] = {source.st_atim, source.st_mtim};
    ::futimens(out, times);
  }
  ::close(in);
  if (out >= 0) {
    // fsync and close each run even when ok is already false, so the descriptor is always closed.
    // The sync comes before the rename.
    ok = ::fsync(out) == 0 && ok;
    ok = ::close(out) == 0 && ok;
    // rename replaces a copy of the same second and never follows a link at the target.
    if (ok) ok = ::rename(scratch.c_str(), target.c_str()) == 0;
    // Removes the scratch file after a failed copy, sync, close or rename.
    if (!ok) ::unlink(scratch.c_str());
  }
  return ok ? target : std::string();
}

