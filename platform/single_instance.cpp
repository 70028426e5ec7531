#include "single_instance.h"

#include "folders.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {
namespace {

// Any text becomes one safe file name: letters, digits, '.', '-' and '_' stay, every
// other byte is written as %XX (so "/" and ".." can never leave the folder).
std::string file_name_for(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || (c == '.' && !out.empty());
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out + ".lock";
}

}  // namespace

std::string SingleInstance::path_for(std::string_view name) {
  std::string dir;
  try {
    dir = folders::runtime_dir() + "/locks";
  } catch (const folders::UnsafeFolder&) {
    return {};  // logged by folders
  }
  if (!folders::ensure_private_dir(dir)) return {};
  return dir + "/" + file_name_for(name);
}

SingleInstance::SingleInstance(std::string_view name) {
  auto path = path_for(name);
  if (path.empty() || name.empty()) return;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    state_ = errno == EWOULDBLOCK ? State::already_running : State::failed;
    ::close(fd_);
    fd_ = -1;
    return;
  }
  state_ = State::owned;
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the only descriptor drops the lock
  fd_ = -1;
  state_ = State::released;
}

}  // namespace platform
