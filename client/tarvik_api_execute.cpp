// TTarvik's call execution: sign-in and token handling, the worker of one call and the
// attempt loop that retries after token errors.
#include "client/tarvik_api.h"

#include "client/aes.h"
#include "client/ascii_text.h"
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "platform/folders.h"
#include "platform/messages.h"
#include "platform/prompts.h"

#include <QCoreApplication>

#include <mutex>

namespace {

using ascii::trim;

// Only ASCII capitals in the text are lowered, so the word must already be lowercase to match.
// ExecuteFunction passes "proxy", which matches "Proxy error" as well as "PROXY".
bool contains_ci(const std::string& text, std::string_view word) {
  std::string l = text;
  for (char& c : l)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return l.find(word) != std::string::npos;
}

// Falls back to the program's file name when no Qt application object exists yet or its name is
// empty.
std::string application_title() {
  if (QCoreApplication::instance()) {
    const QString name = QCoreApplication::applicationName();
    if (!name.isEmpty()) return name.toStdString();
  }
  return platform::folders::program_file_name();
}

// One token request at a time in the process: threads that find no valid token wait
// here and then reuse the token the first one received.
std::timed_mutex& token_request_lock() {
  static std::timed_mutex m;  // taken before the session lock, never while holding it
  return m;
}

// False when no application object exists, so a process without one never counts as terminating.
bool application_terminating() {
  return QCoreApplication::instance() != nullptr && QCoreApplication::closingDown();
}

}  // namespace

// Without the dialog this only checks that something to sign in with exists and does not contact
// the server. For example, an address plus a user name and a password is enough even if the
// password is wrong; the wrong password shows up later when GetToken fails.
bool TTarvik::SignIn(bool ShowDialog) {
  if (!ShowDialog) {
    bool valid_token, stored;
    {
      auto s = LockSession();
      valid_token = !s->SessionToken.empty();
      stored = !s->LoginInfo.Address.empty() &&
               (!s->LoginInfo.AuthToken.empty() ||
                (!s->LoginInfo.UserName.empty() && !s->LoginInfo.Password.empty()));
    }
    if (valid_token && !IsTokenExpired()) return true;
    if (stored) return true;
  }
  return ShowSignInDialog();
}

bool TTarvik::ShowSignInDialog() {
  DoStatus("Trying to sign in...", rtOK);
  // A run-only account clears the token so that a token from the stored account is never reused
  // for it.
  if (LockSession()->AccountForThisRun) {
    // The window asks for this run's account, not the stored one.
    LoadInternetSettings();
    ClearSessionToken();
  } else {
    LoadLoginInfo();
  }
  // A sign-in window that is already open is asked to close before the hook opens a new one.
  // Without an installed hook the sign-in fails.
  if (auto form = platform::messages::find_window("TSignInForm"))
    platform::messages::post_close(form);
  const TSignInDialogHook hook = SignInDialogHook();
  return hook ? hook(*this) : false;
}

bool TTarvik::GetToken() {
  // Waits in 50 ms slices so that a cancelled call gives up instead of waiting behind another
  // thread's request.
  std::unique_lock<std::timed_mutex> serial(token_request_lock(), std::defer_lock);
  while (!serial.try_lock_for(std::chrono::milliseconds(50)))
    if (Cancelled) return false;

  FLastResult = rtOK;
  std::string temporary, authToken, user, password;
  {
    auto s = LockSession();
    temporary = s->TemporaryAuthToken;
    authToken = s->LoginInfo.AuthToken;
    user = s->LoginInfo.UserName;
    password = s->LoginInfo.Password;
    // Another thread may have fetched a valid token while this one waited; that token is reused
    // and no request is sent. A temporary token always forces a new request.
    if (temporary.empty() && !s->SessionToken.empty() && !IsTokenExpired()) return true;
  }

  DoStatus("Retrieving token...", rtOK);
  {
    auto s = LockSession();
    // "*" marks a token request in flight, which IsSignedIn does not count as signed in.
    // ExecuteFunction clears a "*" that is left over when it ends.
    s->SessionToken = "*";
    s->SessionTokenTime = 0;
    s->AutoLoginCode.clear();
  }
  // Precedence: the temporary token first, then the stored auth token, then the user name and
  // password.
  if (!temporary.empty())
    RequestPost(RpcURL(), BuildRpcBody("getToken", {"us_login=TEMPAUTHTOKEN", "us_pwd=" + temporary}));
  else if (!authToken.empty())
    RequestPost(RpcURL(), BuildRpcBody("getTokenByAuthToken", {"authtoken=" + authToken}));
  else
    RequestPost(RpcURL(), BuildRpcBody("getToken", {"us_login=" + user, "us_pwd=" + password}));

  const std::string body = FXMLResponseStream.Text();
  // Cleared before parsing, so that an empty or broken answer leaves no token, not the "*" marker.
  LockSession()->SessionToken.clear();
  if (trim(body).empty()) {
    DoStatus("No token received. Please check your connection settings and whether you are not "
             "being blocked by firewall, proxy or anti-virus settings.",
             rtConnectionError);
    return false;
  }

  pugi::xml_document answer;
  answer.load_string(body.c_str());
  FXMLResponseStream.Clear();
  const pugi::xml_node root = answer.document_element();
  const std::string token = root.child("token").text().get();
  const std::string status = root.child("status").text().get();
  const std::string message = root.child("statusmessage").text().get();
  const std::string notice = root.child("notice").text().get();
  {
    auto s = LockSession();
    s->SessionToken = token;
    if (!token.empty()) s->SessionTokenTime = TarvikClock()->Now();
    s->AutoLoginCode = root.child("autologincode").text().get();
  }
  // Worker and ExecuteFunction both read NeedProvider; when it is set, Worker stops before the
  // function runs.
  FState->NeedProvider = notice == "2";
  if (!token.empty()) return true;

  // A status message of "Success" or only blanks gives the plain "Could not sign in."; any other
  // message is appended after it.
  const std::string text = (message == "Success" || trim(message).empty())
                               ? std::string("Could not sign in.")
                               : "Could not sign in. " + message;
  // ExecuteFunction's loop acts on these results: rtTokenError retries with a cleared token, and
  // rtSignError asks the user whether to retry with the sign-in dialog.
  if (status == "login_fail") FLastResult = rtSignError;
  else if (status == "login_token_expired") FLastResult = rtTokenError;
  else FLastResult = rtAPIError;
  DoStatus(text, FLastResult);
  return false;
}

void TTarvik::Worker() {
  try {
    // The result of this attempt's sign-in only: a result left by an earlier call must not
    // look like a sign-in failure when no token is requested now.
    FLastResult = rtOK;
    if (!ConnectToServer() || Cancelled) return;

    // Token-free functions set the token to "*" instead, so they run without a sign-in.
    const bool tokenFree = IsTokenFreeFunction(APIFunc);
    if (!tokenFree) {
      bool need;
      {
        auto s = LockSession();
        need = !s->TemporaryAuthToken.empty() || s->SessionToken.empty();
      }
      if (need || IsTokenExpired()) {
        if (!GetToken()) {
          auto s = LockSession();
          s->SessionToken.clear();
          s->SessionTokenTime = 0;
          // After a rejected sign-in the stored auth token and any temporary token are dropped, so
          // the next attempt does not send them again.
          if (FLastResult == rtSignError) {
            s->LoginInfo.AuthToken.clear();
            s->TemporaryAuthToken.clear();
          }
          return;
        }
        std::string auth;
        bool store;
        {
          auto s = LockSession();
          auth = s->LoginInfo.AuthToken;
          store = !s->AccountForThisRun;  // never over the stored account's token
        }
        // The auth token is kept protected in the registry; when it is empty, the stored value is
        // removed so that a stale one is not used at the next start.
        if (store && !auth.empty())
          RegWriteString(platform::Registry::CurrentUser, kTarvikKey, "AuthToken", ProtectText(auth));
        else if (store)
          RegRemoveValue(platform::Registry::CurrentUser, kTarvikKey, "AuthToken");
        if (Cancelled || FState->NeedProvider) return;
      }
    } else {
      LockSession()->SessionToken = "*";
    }

    FXMLResponseStream.Clear();
    DoStatus("Executing...", rtOK);
    const std::string name(APIFunctionName(APIFunc));
    switch (APIFunc) {
      case ssGetFile:
      case ssGetFileToStream:
      case ssUploadFile:
      case ssUploadFileMStream:
      case ssUploadFileDirectly:
        RunTransfer();
        break;
      // Asks for headers only, against the GetFile address with the same arguments, so no file
      // body is downloaded.
      case ssGetFileSize:
        RequestHead(BuildFunctionURL(APIFunctionName(ssGetFile), APIArgs));
        break;
      default:
        // RPC functions send a POST with a built body; all others put their arguments in a GET
        // address.
        if (IsRpcFunction(APIFunc)) RequestPost(RpcURL(), BuildRpcBody(name, APIArgs));
        else RequestGet(BuildFunctionURL(name, APIArgs));
    }
  } catch (...) {
    // The response stream holds whatever was written; the answer mapping reports it.
  }
}

// A worker detached by an earlier call may still write to the shared state, so a new call waits
// for it while it keeps pumping messages.
void TTarvik::WaitForLateWorker() {
  while (WorkerRunning())
    PumpMessages(std::chrono::milliseconds(10), [this] { return !FState->WorkerRunning; });
  if (FThread.joinable()) FThread.join();
}

void TTarvik::RunWorkerAndWait() {
  // A synchronous object runs the worker inline on the caller's thread, with no thread and no
  // cancellation grace period.
  if (FSynchronous) {
    Worker();
    return;
  }
  {
    std::lock_guard lock(FState->WakeLock);
    FState->WorkerRunning = true;
  }
  auto state = FState;
  // The thread holds its own copy of the shared state pointer and builds a worker object from it,
  // so it can outlive this object after a detach. WorkerRunning is cleared under WakeLock before
  // notify_all, so waiters never miss the end.
  FThread = std::thread([state] {
    state->WorkerThread = std::this_thread::get_id();
    {
      TTarvik worker(state, WorkerCopy{});
      worker.Worker();
    }
    {
      std::lock_guard lock(state->WakeLock);
      state->WorkerRunning = false;
    }
    state->Wake.notify_all();
  });

  // Set on the first pass that sees a cancel or shutdown. The loop leaves when 3000 ms have passed
  // since then, even if the worker has not finished.
  std::optional<std::chrono::steady_clock::time_point> cancelledAt;
  while (WorkerRunning()) {
    if (Cancelled || application_terminating()) {
      // Stop gave the worker its chance to end; waiting on would hang the caller.
      const auto now = std::chrono::steady_clock::now();
      if (!cancelledAt) cancelledAt = now;
      else if (now - *cancelledAt >= std::chrono::milliseconds(3000)) break;
    }
    PumpMessages(std::chrono::milliseconds(10), [this] { return !FState->WorkerRunning; });
  }
  // A call started from an event handler meanwhile may have joined the thread already.
  if (!FThread.joinable()) return;
  // A worker that is still running after the grace period is detached; one that has finished is
  // joined.
  if (WorkerRunning()) FThread.detach();  // it owns its state and ends on its own
  else FThread.join();
}

bool TTarvik::ExecuteFunction(TAPIFunction Func, const std::vector<std::string>& Args,
                              const std::string& FileName, std::int64_t* CompletedSize) {
  // Waits for a worker from an earlier call before the shared state is reused.
  WaitForLateWorker();
  FState->CompletedSize = CompletedSize;
  Cancelled = false;
  bool showDialog = false;
  bool result = false;
  for (int attempt = 0;; ++attempt) {
    // Attempts are numbered 0 to 3, so there are at most four, with a 3000 ms pause before each
    // retry.
    if (Cancelled || attempt > 3) break;
    if (attempt > 0) Delay(3000);
    ClearStop();
    FState->NeedProvider = false;

    // A pending temporary token skips SignIn, because GetToken will use that token.
    if (!IsTokenFreeFunction(Func) && TemporaryAuthToken().empty())
      if (!SignIn(showDialog)) break;

    FXMLResponseStream.Clear();
    FXMLResponse.reset();
    FLastFunction = std::string(APIFunctionName(Func));
    FLastAction = std::string(APIFunctionStatus(Func));
    Busy = true;
    DoStarted(FLastAction);
    FFileName = FileName;
    APIFunc = Func;
    APIArgs = Args;

    RunWorkerAndWait();

    // The outcome is kept in FLastResult too, so LastResult() never reads rtOK after a
    // call that failed here.
    if (FState->NeedProvider) {
      FLastResult = rtNeedProvider;
      DoStatus(Status(), rtNeedProvider);
      DoExecuted(rtNeedProvider);
      // The edit handler reports it in its transfer window only.
      if (!LockSession()->IsEditProgram)
        platform::prompts()->message_box(
          application_title(),
          "Your cloud account does not have a cloud provider associated.\r\n"
          "A storage provider can be added in the Web Dashboard.",
          platform::MessageButtons::Ok, platform::MessageIcon::Information);
      break;
    }
    // Any mention of a proxy in the status ends the call without retrying, whatever FLastResult
    // holds.
    if (contains_ci(Status(), "proxy")) {
      FLastResult = rtProxyError;
      DoStatus(Status(), rtProxyError);
      DoExecuted(rtProxyError);
      break;
    }
    // A token error uses up one attempt and retries with no session token, so GetToken asks for a
    // new one.
    if (FLastResult == rtTokenError) {
      ClearSessionToken();
      continue;
    }
    if (FLastResult == rtSignError) {
      {
        auto s = LockSession();
        s->SessionToken.clear();
        s->SessionTokenTime = 0;
        s->LoginInfo.AuthToken.clear();
      }
      DoStatus("Trying to sign in...", rtOK);
      const auto answer = platform::prompts()->message_box(
          application_title(), LastStatus(), platform::MessageButtons::RetryCancel,
          platform::MessageIcon::Error);
      // Retry makes the next SignIn show the dialog; Cancel sets Cancelled, which ends the loop at
      // its top.
      if (answer == platform::MessageResult::Retry) {
        showDialog = true;
        LockSession()->TemporaryAuthToken.clear();
      } else {
        Cancelled = true;
      }
      continue;
    }

    // The response is checked here only after the sign-in outcomes above; the argument is false
    // only for ssUploadFileDirectly.
    FLastResult = ProcessResponse(Func != ssUploadFileDirectly);
    // The server can also reject the token in the function's own answer; this clears the token and
    // retries as above.
    if (FLastResult == rtSignError || FLastResult == rtTokenError) {
      auto s = LockSession();
      s->SessionToken.clear();
      s->SessionTokenTime = 0;
      if (FLastResult == rtSignError) s->LoginInfo.AuthToken.clear();
      continue;
    }
    result = FLastResult == rtOK;
    Busy = false;
    DoExecuted(FLastResult);
    break;
  }
  {
    auto s = LockSession();
    // Clears a "*" left by a token-free call or an unfinished token request, so IsSignedIn reports
    // no session afterwards.
    if (s->SessionToken == "*") s->SessionToken.clear();
  }
  SetStatusInfo({});
  return result;
}
