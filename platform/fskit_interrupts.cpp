#include "fskit_interrupts.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace platform::fskit {

bool ends_at_interrupt(Request kind) {
  switch (kind) {
    // Nothing changes: a reply that finds the request answered is dropped, and what it
    // would have handed over (a lookup, a handle) is taken back.
    case Request::Lookup:
    case Request::GetAttr:
    case Request::Access:
    case Request::StatFs:
    case Request::GetXattr:
    case Request::ListXattr:
    case Request::Open:
    case Request::OpenDir:
    case Request::Read:
    case Request::ReadDir:
      return true;
    // Changes: only the outcome says whether the change happened.
    case Request::SetAttr:
    case Request::OpenTruncating:
    case Request::Create:
    case Request::MkNod:
    case Request::MkDir:
    case Request::Write:
    case Request::Flush:
    case Request::Fallocate:
    case Request::Unlink:
    case Request::RmDir:
    case Request::Rename:
      return false;
  }
  return false;
}

Request open_request(int flags) { return (flags & O_TRUNC) ? Request::OpenTruncating : Request::Open; }

namespace {

// The value of a hexadecimal signal mask line ("SigPnd:\t0000000000000100").
uint64_t mask_of(std::string_view value) {
  uint64_t mask = 0;
  for (char c : value) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) break;
    mask = (mask << 4) | static_cast<uint64_t>(digit);
  }
  return mask;
}

}  // namespace

bool caller_dying(pid_t pid) {
  if (pid <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH;
  char buffer[4096];
  ssize_t got;
  do {
    got = ::read(fd, buffer, sizeof buffer - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return true;  // a task that has gone away reads empty
  const std::string_view status(buffer, static_cast<size_t>(got));
  const uint64_t kill_bit = uint64_t{1} << (SIGKILL - 1);
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    const std::string_view line = status.substr(at, end - at);
    at = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) value.remove_prefix(1);
    if (key == "State" && !value.empty() && (value.front() == 'Z' || value.front() == 'X')) return true;
    if ((key == "SigPnd" || key == "ShdPnd") && (mask_of(value) & kill_bit)) return true;
  }
  return false;
}

}  // namespace platform::fskit
