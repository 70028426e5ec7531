// TTarvik::DownloadFile: GetFile into a local file, the file password asked for when the
// server wants one, and the lock step after the download.
#include "client/tarvik_api.h"
#include "client/tarvik_api_methods.h"
#include "client/tarvik_api_session.h"

#include <filesystem>

bool TTarvik::DownloadFile(const std::string& FileId, const std::string& FileName,
                           const std::string& FilePassword, bool Automatic,
                           TLockAction LockAction, bool AllowMultiStream,
                           std::int64_t* CompletedSize) {
  // The sizes describe a running transfer only; the lock calls and the second attempt
  // must not leave theirs behind either.
  struct ResetSizes {
    TTarvik& client;
    ~ResetSizes() {
      client.FFileSize = 0;
      client.FDoneSize = 0;
    }
  } reset{*this};

  bool result = ExecuteFunction(ssGetFile, {FileId, FilePassword, AllowMultiStream ? "1" : "0"},
                                FileName, CompletedSize);
  // Unattended downloads neither ask nor lock.
  if (Automatic) return result;

  if (result) {
    // The lock step's own outcome does not change the download's.
    if (LockSession()->UserInfo.CanLockFiles) {
      if (LockAction == laLock) LockFile(FileId);
      else if (LockAction == laUnlock) UnlockFile(FileId);
    }
    return true;
  }

  if (FLastResult == rtNeedPassword) {
    std::string password;
    AskFilePassword(FileId, std::filesystem::path(FileName).filename().string(), password);
    // One more try with that password, in one stream and without the progress counter; a
    // cancelled question leaves the first attempt's status.
    if (!password.empty()) result = ExecuteFunction(ssGetFile, {FileId, password}, FileName);
  }
  return result;
}
