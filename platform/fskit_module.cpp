/*
 * Keeps one record file per product under the machine folder's fskit directory and reports whether
 * FUSE can be used at all: the device must open read-write and fusermount3 must be found. install
 * writes the record through a temporary file and a rename, uninstall deletes it, and
 * product_recorded only tests that it exists. Failures throw Error, with errno mapped to an error
 * code.
 */
#include "fskit_module.h"

#include "folders.h"
#include "fskit_errors.h"
#include "program_search.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform::fskit {

namespace {

// The product name becomes a file name: it must be exactly one harmless component.
void check_product_name(const std::string& name) {
  // Rejects anything that is not one plain path component, so "..", "a/b" or a 201-character name
  // throws before any path is built.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos || name.size() > 200)
    throw Error(kErrorInvalidParameter, "invalid product name");
}

std::string records_dir() { return folders::machine_dir() + "/fskit"; }

std::string record_of(const std::string& product_name) { return records_dir() + "/" + product_name + ".installed"; }

[[noreturn]] void fail(int error, const std::string& what) {
  // A read-only file system counts as access denied; the message ends with the system's text for
  // errno.
  uint32_t code = (error == EROFS) ? kErrorAccessDenied : windows_error_from_errno(error);
  throw Error(code, what + ": " + std::strerror(error));
}

}  // namespace

std::optional<std::string> find_fusermount(const std::string& search_path) {
  // /usr/bin and /bin are searched after the caller's path.
  auto found = find_program("fusermount3", search_path + ":/usr/bin:/bin");
  if (found.empty()) return std::nullopt;
  return found;
}

bool fuse_available(const std::string& device, const std::string& search_path) {
  int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return find_fusermount(search_path).has_value();
}

bool module_installed(const std::string&, int) {
  try {
    // Both arguments are ignored; only the device and fusermount3 decide.
    return fuse_available("/dev/fuse", program_search_path());
  } catch (...) {
    return false;  // an error of the query counts as not installed
  }
}

void install(const std::string& product_name, bool& reboot_needed) {
  reboot_needed = false;
  check_product_name(product_name);
  auto dir = records_dir();
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fail(errno, "cannot create " + dir);
  auto record = record_of(product_name);
  auto temp = record + ".tmp";
  // Writing a .tmp file and renaming it means the record appears either whole or not at all.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(errno, "cannot write " + temp);
  std::string content = product_name + "\n";
  bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                 ::fsync(fd) == 0;
  // errno is kept before close can change it; when the write succeeded, the rename's errno
  // replaces it below.
  int error = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), record.c_str()) != 0) {
    if (written) error = errno;
    ::unlink(temp.c_str());
    fail(error, "cannot write " + record);
  }
  // The rename itself reaches the disk only with the folder.
  int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

void uninstall(const std::string& product_name, bool& reboot_needed) {
  reboot_needed = false;
  check_product_name(product_name);
  auto record = record_of(product_name);
  // A record that is already gone counts as removed, so a repeated uninstall succeeds.
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) fail(errno, "cannot remove " + record);
}

bool product_recorded(const std::string& product_name) {
  try {
    check_product_name(product_name);
  } catch (const Error&) {
    // An invalid name is reported as not recorded instead of throwing.
    return false;
  }
  struct stat st {};
  return ::stat(record_of(product_name).c_str(), &st) == 0;
}

}  // namespace platform::fskit
