// Free routines of the drive programs: whether the process is signed in, signing out
// with forgetting the stored account, and the file-password prompt that never holds a
// file-system callback for long.
#include "client/qxutils.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_drive.h"
#include "client/tarvik_api_methods.h"
#include "client/tarvik_api_session.h"
#include "client/tarvik_api_settings.h"

#include "platform/main_thread.h"
#include "platform/prompts.h"

#include <exception>
#include <memory>

namespace {

bool IsBlank(const std::string& Text) {
  for (char c : Text)
    if (static_cast<unsigned char>(c) > ' ') return false;
  return true;
}

// The server's verdict on a file password ("checkresult" "0": it opens the file). A
// failed check counts as a wrong password.
bool CheckPassword(const std::string& FileId, const std::string& Password) {
  TTarvik check;
  if (!check.ExecuteFunction(ssCheckEncryptionPhrase, {FileId, Password})) return false;
  const pugi::xml_node result = check.FXMLResponse.document_element().child("checkresult");
  return result && std::string(result.text().get()) == "0";
}

}  // namespace

bool IsSignedIn() {
  const std::string token = SessionToken();
  return !token.empty() && token != "*";
}

void SignOutAndForget() {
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
  // The sign-out must reach the other programs even when forgetting failed half-way:
  // SaveLoginInfo finds no credentials and broadcasts it; the first failure is reported.
  SaveLoginInfo(SessionSnapshot().LoginInfo);
  if (failure) std::rethrow_exception(failure);
}

void AskFilePasswordNonModal(const std::string& FileId, const std::string& FileName,
                             std::string& Password, std::chrono::milliseconds Timeout) {
  Password.clear();
  if (const TFilePasswordHook hook = FilePasswordHook()) {
    // The installed window checks the password itself and says whether to keep it.
    std::function<TFilePasswordAnswer()> ask = [hook, FileId, FileName] {
      return hook(FileId, FileName);
    };
    const TFilePasswordAnswer answer =
        platform::call_on_main_thread(std::move(ask), Timeout).value_or(TFilePasswordAnswer{});
    // A password of blanks is a password (the window had it checked); only an empty one
    // is none.
    if (!answer.Accepted || answer.Password.empty()) return;
    Password = answer.Password;
    LockSession()->SessionFilePassword = answer.UseForSession ? Password : std::string();
    return;
  }
  const std::string title = FileName.empty() ? "File Decryption" : FileName;
  const std::string asking = "This file is encrypted. \nPlease enter the file password below.";
  std::string text = asking;
  // The whole exchange, retries included, ends Timeout after it began, so that a
  // file-system request waiting here is let go even when nobody answers.
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return;
    // Carried to the GUI thread; the caller waits at most what is left.
    platform::MainThreadPrompts prompt(platform::prompts(), left);
    const std::optional<std::string> answer = prompt.ask_password(title, text);
    if (!answer || IsBlank(*answer)) return;
    // With a file id the password is checked before it is taken, so that a mistyped one
    // never becomes the session's file password.
    if (FileId.empty() || CheckPassword(FileId, *answer)) {
      Password = *answer;
      LockSession()->SessionFilePassword = Password;
      return;
    }
    text = asking + "\n\nThe entered file password is not correct.";
  }
}
