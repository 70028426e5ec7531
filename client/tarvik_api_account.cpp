// TTarvik's account methods: the signed-in user's information, the endpoint's sign-in
// options and the browser sign-in's tokens; and the file password of a download.
#include "client/tarvik_api.h"
#include "client/tarvik_api_methods.h"

#include <mutex>

bool TTarvik::GetUserInfo(bool /*ShowNotifications: changes nothing*/) {
  ResetUserInfo(LockSession()->UserInfo);
  if (!ExecuteFunction(ssGetMyInfo, {""})) return false;
  // Read into copies, so the lock is not held while the answer is walked and readers on
  // other threads never see a half-read user.
  TSessionValues before = SessionSnapshot();
  TUserInfo info = before.UserInfo;
  std::string autoLoginCode = before.AutoLoginCode;
  ReadUserInfo(FXMLResponse.document_element(), info, autoLoginCode);
  auto s = LockSession();
  s->UserInfo = std::move(info);
  s->AutoLoginCode = std::move(autoLoginCode);
  return true;
}

bool TTarvik::GetApplianceInfo(bool& IsOAuthEnabled) {
  if (!ExecuteFunction(ssGetApplianceInfo, {})) return false;
  if (const pugi::xml_node e = FXMLResponse.document_element().child("oauthloginsupport"))
    IsOAuthEnabled = std::string_view(e.text().get()) == "y";
  return true;
}

bool TTarvik::GetTempAuthToken(const std::string& AppName, std::string& TemporaryToken,
                               std::string& AuthURL) {
  TemporaryToken.clear();
  AuthURL.clear();
  if (!ExecuteFunction(ssGetTempAuthToken, {AppName})) return false;
  const pugi::xml_node root = FXMLResponse.document_element();
  TemporaryToken = root.child("token").text().get();
  AuthURL = root.child("authurl").text().get();
  return true;
}

bool TTarvik::GetAuthToken(const std::string& TemporaryToken, std::string& AuthToken) {
  AuthToken.clear();
  if (!ExecuteFunction(ssGetAuthTokenStatus, {TemporaryToken})) return false;
  AuthToken = FXMLResponse.document_element().child("token").text().get();
  return true;
}

// ---- File password ------------------------------------------------------------------------

namespace {

std::mutex& HookLock() {
  static std::mutex m;  // guards the hook; taken alone
  return m;
}

TFilePasswordHook& Hook() {
  static TFilePasswordHook hook;
  return hook;
}

}  // namespace

void SetFilePasswordHook(TFilePasswordHook NewHook) {
  std::lock_guard l(HookLock());
  Hook() = std::move(NewHook);
}

TFilePasswordHook FilePasswordHook() {
  std::lock_guard l(HookLock());
  return Hook();
}

void AskFilePassword(const std::string& FileId, const std::string& FileName, std::string& Password) {
  Password = LockSession()->SessionFilePassword;
  if (!Password.empty()) return;
  const TFilePasswordHook hook = FilePasswordHook();
  if (!hook) return;  // no dialog: as if cancelled
  const TFilePasswordAnswer answer = hook(FileId, FileName);
  if (!answer.Accepted) return;
  Password = answer.Password;
  LockSession()->SessionFilePassword = answer.UseForSession ? answer.Password : std::string();
}
