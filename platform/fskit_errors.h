// Windows error codes of the file-system kit and their errno counterparts.
//
// Handlers answer a request by throwing fskit::Error with a Windows code; any other
// exception counts as kErrorInternal (1359). The kit turns the code into the errno
// that the application's system call returns.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform::fskit {

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorNotReady = 21;
inline constexpr uint32_t kErrorReadFault = 30;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorFilenameExcedRange = 206;
inline constexpr uint32_t kErrorInternal = 1359;

// A failure with a Windows error code, thrown by handlers and by the kit's own calls.
class Error : public std::runtime_error {
 public:
  explicit Error(uint32_t code, const std::string& what = {});
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

// errno for a handler's Windows code: 2 ENOENT, 5 EACCES, 32 EBUSY, 145 ENOTEMPTY,
// 183 EEXIST, 87 EINVAL (a name the drive cannot take), 206 ENAMETOOLONG, 0 gives 0, every
// other code EIO.
int errno_from_windows_error(uint32_t code);

// Windows code for an errno of the kit's own work (mounting, installing):
// ENOENT 2, EACCES/EPERM 5, EBUSY 32, EEXIST 183, ENOTEMPTY 145, EINVAL 87, else 1359.
uint32_t windows_error_from_errno(int error);

}  // namespace platform::fskit
