/*
 * Translates between the Windows codes that handlers throw and errno, in both directions, and
 * builds the Error exception that carries such a code. The two tables are not inverses: EPERM and
 * EACCES both map to 5, which comes back as EACCES, and any value not listed falls to EIO one way
 * and to 1359 the other.
 */
#include "fskit_errors.h"

#include <cerrno>
#include <cstring>

namespace platform::fskit {

namespace {

// An Error made with no text reads, for code 5, "Windows error 5".
std::string describe(uint32_t code, const std::string& what) {
  if (!what.empty()) return what;
  return "Windows error " + std::to_string(code);
}

}  // namespace

Error::Error(uint32_t code, const std::string& what) : std::runtime_error(describe(code, what)), code_(code) {}

int errno_from_windows_error(uint32_t code) {
  switch (code) {
    case kErrorSuccess: return 0;
    case kErrorFileNotFound: return ENOENT;
    case kErrorAccessDenied: return EACCES;
    case kErrorSharingViolation: return EBUSY;
    case kErrorDirNotEmpty: return ENOTEMPTY;
    case kErrorAlreadyExists: return EEXIST;
    case kErrorInvalidParameter: return EINVAL;
    case kErrorFilenameExcedRange: return ENAMETOOLONG;
    default: return EIO;
  }
}

uint32_t windows_error_from_errno(int error) {
  switch (error) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case EBUSY: return kErrorSharingViolation;
    case EEXIST: return kErrorAlreadyExists;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EINVAL: return kErrorInvalidParameter;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    default: return kErrorInternal;
  }
}

}  // namespace platform::fskit
