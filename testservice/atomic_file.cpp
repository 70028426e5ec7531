/*
 * Writes a file through a unique temporary beside it and a rename, so readers see either the old
 * or the whole new content.
 */
#include "testservice/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testservice {

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           unsigned mode, bool durable) {
  // mkstemp replaces the six X's in place, so tmp holds the real temporary name afterwards.
  std::string tmp = path.string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw std::runtime_error("cannot create " + tmp + ": " + std::strerror(errno));
  bool ok = ::fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += size_t(n);
  }
  ok = ok && (!durable || ::fsync(fd) == 0);
  // errno is saved before close can change it; when only the rename fails, its errno replaces this
  // one.
  int saved = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) saved = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(saved));
  }
}

}  // namespace testservice
