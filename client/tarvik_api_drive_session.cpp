// Free routines of the drive programs: whether the process is signed in, signing out
// with forgetting the stored account, and the file-password prompt that never holds a
// file-system callback for long.
#include "client/qxutils.h"
#include "client/tarvik_api_drive.h"
#include "client/tarvik_api_session.h"
#include "client/tarvik_api_settings.h"

#include "platform/messages.h"
#include "platform/prompts.h"

#include <exception>
#include <memory>

namespace {

bool IsBlank(const std::string& Text) {
  for (char c : Text)
    if (static_cast<unsigned char>(c) > ' ') return false;
  return true;
}

// What storing an account without credentials does: the session ends (token and file
// password), the address is parsed again and, unless a one-time edit token is in use,
// stored, and every program of the user hears that the account signed out (each one
// reloads the account from the registry, so the address must be there first). The
// credential values are already gone from the registry when this runs. A failed write
// is rethrown after the broadcast.
void StoreSignedOutLogin() {
  bool temporary = false;
  {
    auto s = LockSession();
    s->SessionToken.clear();
    s->SessionTokenTime = 0;
    s->SessionFilePassword.clear();
    temporary = !s->TemporaryAuthToken.empty();
  }
  ParseServerAddress();
  if (temporary) return;
  std::exception_ptr failure;
  try {
    RegWriteString(platform::Registry::CurrentUser, kTarvikKey, "APIHost",
                   LockSession()->LoginInfo.Address);
  } catch (...) {
    failure = std::current_exception();
  }
  platform::messages::broadcast(TarvikSignOutMessage, 0, 0);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

bool IsSignedIn() {
  const std::string token = SessionToken();
  return !token.empty() && token != "*";
}

void SignOutAndForget() {
  InitializeTarvikAPI();  // the sign-out message must be registered to be broadcast
  std::exception_ptr failure;
  try {
    ClearSessionToken();
    {
      auto s = LockSession();
      s->LoginInfo.UserName.clear();
      s->LoginInfo.Password.clear();
      s->LoginInfo.AuthToken.clear();
    }
    for (const char* name : {"APIUsername", "APIPassword", "AuthToken"})
      RegRemoveValue(platform::Registry::CurrentUser, kTarvikKey, name);
  } catch (...) {
    failure = std::current_exception();
  }
  // The sign-out must reach the other programs even when forgetting failed half-way;
  // the first failure is the one reported.
  try {
    StoreSignedOutLogin();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

void AskFilePasswordNonModal(const std::string& FileId, const std::string& FileName,
                             std::string& Password, std::chrono::milliseconds Timeout) {
  (void)FileId;  // the prompt asks for the file's password; the download checks it
  Password.clear();
  // Carried to the GUI thread with a time-out of its own, so that a file-system request
  // that waits here is let go after Timeout even when nobody answers.
  platform::MainThreadPrompts prompt(platform::prompts(), Timeout);
  const std::optional<std::string> answer =
      prompt.ask_password(FileName.empty() ? "File Decryption" : FileName,
                          "This file is encrypted. \nPlease enter the file password below.");
  if (!answer || IsBlank(*answer)) return;
  Password = *answer;
  LockSession()->SessionFilePassword = Password;
}
