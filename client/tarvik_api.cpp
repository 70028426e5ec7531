/*
 * Implements the shared helpers of the Tarvik client and the life, status, waiting and
 * answer-reading parts of TTarvik. The process-wide clock and sign-in hook live in function-local
 * statics, each behind its own mutex. An answer's text lands in FXMLResponseStream;
 * ProcessResponse cuts out the first document, parses it into FXMLResponse, maps its status with
 * answer_result, sets LastStatus, clears the stream and may report through DoStatus. Stop, Pause
 * and Delay cooperate through the Cancelled flag and the state's Wake condition variable. Every
 * event goes out under EventLock and only while Owner is set, so a destroyed owner gets no
 * callbacks.
 */
#include "client/tarvik_api.h"

#include "client/ascii_text.h"
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "client/tarvik_api_transfers.h"
#include "platform/messages.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

#include <cmath>

namespace {

std::mutex& clock_mutex() {
  static std::mutex m;  // guards the clock pointer; taken alone
  return m;
}

std::shared_ptr<TTarvikClock>& clock_slot() {
  // Created on first use, so TarvikClock never hands out a null clock.
  static std::shared_ptr<TTarvikClock> clock = std::make_shared<TTarvikClock>();
  return clock;
}

std::mutex& hook_mutex() {
  static std::mutex m;  // guards the sign-in hook; taken alone
  return m;
}

TSignInDialogHook& hook_slot() {
  static TSignInDialogHook hook;
  return hook;
}

using ascii::lower;
using ascii::trim;

bool application_terminating() {
  // Without a QCoreApplication instance this is false, so Delay keeps waiting in non-Qt programs.
  return QCoreApplication::instance() != nullptr && QCoreApplication::closingDown();
}

// True when the text holds anything besides blanks, comments, processing instructions
// and a document type.
bool holds_text(std::string_view s) {
  pugi::xml_document fragment;
  // An unparsable fragment counts as text. With pugixml's default flags, whitespace-only character
  // data is dropped, so blanks never count; any remaining pcdata or CDATA node does.
  if (!fragment.load_buffer(s.data(), s.size(), pugi::parse_default | pugi::parse_fragment))
    return true;
  for (const pugi::xml_node node : fragment.children())
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) return true;
  return false;
}

// The text up to the end of the first root element: the stream may hold a second
// document after an error document, and only the first counts. The whole text when no
// complete element is found (the parser then reports what is wrong).
std::string_view first_document(std::string_view s) {
  // Scans tags and tracks element depth. For "<response><status>x</status></response><response>…",
  // depth goes 1, 2, 1, 0 and the text is cut after the first "</response>".
  size_t i = 0;
  int depth = 0;
  while (i < s.size()) {
    const size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) break;
    // End index just past the terminator, or npos when it never comes, which ends the scan and
    // returns the whole text.
    auto skip_to = [&](std::string_view end, size_t from) {
      const size_t e = s.find(end, from);
      return e == std::string_view::npos ? std::string_view::npos : e + end.size();
    };
    size_t next;
    if (s.substr(lt, 4) == "<!--") {
      next = skip_to("-->", lt + 4);
    } else if (s.substr(lt, 9) == "<![CDATA[") {
      next = skip_to("]]>", lt + 9);
    } else if (s.substr(lt, 2) == "<?") {
      next = skip_to("?>", lt + 2);
    } else if (s.substr(lt, 2) == "<!") {
      // A document type, perhaps with an internal subset in brackets.
      size_t j = lt + 2;
      // Brackets are counted so that a '>' inside an internal subset does not end the document
      // type.
      int brackets = 0;
      for (; j < s.size(); ++j) {
        if (s[j] == '[') ++brackets;
        else if (s[j] == ']') --brackets;
        else if (s[j] == '>' && brackets <= 0) break;
      }
      next = j < s.size() ? j + 1 : std::string_view::npos;
    } else {
      size_t j = lt + 1;
      // Tracks quoting so that a '>' inside an attribute value does not end the tag.
      char quote = 0;
      for (; j < s.size(); ++j) {
        const char c = s[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      // An unterminated tag stops the scan, and the whole text goes to the parser.
      if (j >= s.size()) break;
      // A self-closing tag such as "<a/>" leaves the depth unchanged, so a self-closing root ends
      // at once. A stray closing tag first drives the depth below zero and also ends the cut
      // there.
      if (s[lt + 1] == '/') --depth;
      else if (s[j - 1] != '/') ++depth;
      if (depth <= 0) return s.substr(0, j + 1);
      next = j + 1;
    }
    if (next == std::string_view::npos) break;
    i = next;
  }
  return s;
}

// The result an answer's root element reports: its "status", or else its "success".
TResultType answer_result(const pugi::xml_node& root, const std::string& function) {
  // Stays rtAPIError when the root has neither a "status" nor a "success" child, or when the
  // status text is unknown.
  TResultType result = rtAPIError;
  if (const pugi::xml_node status = root.child("status")) {
    // Status texts are compared lowercased, so "OK" and "Ok" also succeed.
    const std::string s = lower(status.text().get());
    if (s == "ok" || s == "y") result = rtOK;
    else if (s == "error_already_exists" && function == "doCreateNewFolder") result = rtOK;
    else if (s == "001" || s == "002" || s == "003" || s == "004" || s == "005")
      result = rtConnectionError;
    else if (s == "407") result = rtProxyError;
    else if (s == "401") result = rtNeedPassword;
    else if (s == "login_fail") result = rtSignError;
    else if (s == "login_token_expired") result = rtTokenError;
  }
  // "success" is consulted only when "status" did not already give rtOK, and it is compared as
  // written, without lowercasing.
  if (result != rtOK)
    if (const pugi::xml_node success = root.child("success")) {
      const std::string s = success.text().get();
      result = (s == "ok" || s == "y") ? rtOK : rtAPIError;
    }
  return result;
}

}  // namespace

// True only for a first document that parses, has the root "response" with a "status" child, and
// maps to something other than rtOK. An unparsable body, or a failure told only through "success",
// gives false.
bool IsFailureAnswer(std::string_view Body, const std::string& Function) {
  const std::string_view first = first_document(Body);
  pugi::xml_document document;
  if (!document.load_buffer(first.data(), first.size())) return false;
  const pugi::xml_node root = document.document_element();
  return std::string_view(root.name()) == "response" && root.child("status") &&
         answer_result(root, Function) != rtOK;
}

// ---- Helpers ------------------------------------------------------------------------------

TDateTime TTarvikClock::Now() { return ::Now(); }

void SetTarvikClock(std::shared_ptr<TTarvikClock> Clock) {
  std::lock_guard lock(clock_mutex());
  // A null Clock installs a fresh real clock instead of leaving the slot empty.
  clock_slot() = Clock ? std::move(Clock) : std::make_shared<TTarvikClock>();
}

std::shared_ptr<TTarvikClock> TarvikClock() {
  std::lock_guard lock(clock_mutex());
  // Returns a shared copy, so a caller keeps its clock alive even if another thread replaces it
  // meanwhile.
  return clock_slot();
}

void SetSignInDialogHook(TSignInDialogHook Hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(Hook);
}

TSignInDialogHook SignInDialogHook() {
  std::lock_guard lock(hook_mutex());
  // Returns a copy, so the dialog runs without holding hook_mutex and may itself install a new
  // hook.
  return hook_slot();
}

void TResponseStream::Clear() {
  std::lock_guard lock(FLock);
  FText.clear();
}

void TResponseStream::Write(std::string_view Bytes) {
  std::lock_guard lock(FLock);
  FText.append(Bytes);
}

void TResponseStream::Assign(std::string Text) {
  std::lock_guard lock(FLock);
  FText = std::move(Text);
}

std::string TResponseStream::Text() const {
  std::lock_guard lock(FLock);
  return FText;
}

std::size_t TResponseStream::Size() const {
  std::lock_guard lock(FLock);
  return FText.size();
}

void TTarvikState::WakeAll() {
  { std::lock_guard lock(WakeLock); }
  Wake.notify_all();
}

bool IsTokenFreeFunction(TAPIFunction Func) {
  return Func == ssGetApplianceInfo || Func == ssGetTempAuthToken || Func == ssGetAuthTokenStatus ||
         Func == ssGetTokenByAuthToken;
}

bool IsRpcFunction(TAPIFunction Func) {
  switch (Func) {
    case ssGetTokenByAuthToken:
    case ssAddProvider:
    case ssQuickAddProvider:
    case ssChangeProviderPassword:
    case ssCreateOrgMember:
    case ssGetFileURL:
    case ssImportContacts:
    case ssAddContacts:
      return true;
    default:
      return false;
  }
}

std::string EncodeRequestTarget(std::string_view Path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Path.size());
  for (unsigned char c : Path) {
    // Each byte outside 0x21..0x7E, and '#', becomes "%XX" in upper-case hex: a space gives "%20"
    // and byte 0xC3 gives "%C3". '%' itself stays, so an already encoded path is not encoded
    // twice.
    if (c <= 0x20 || c >= 0x7F || c == '#') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string XmlEscape(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  for (char c : Text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string BoolToYN(bool Value) { return Value ? "y" : "n"; }

// ---- Life ---------------------------------------------------------------------------------

TTarvik::TTarvik() : FState(std::make_shared<TTarvikState>()) {
  InitializeTarvikAPI();
  // Events are delivered only while Owner is set; the destructor clears it.
  FState->Owner = this;
  FWindow = std::make_unique<platform::messages::Window>();
  // The hidden window's broadcasts reach WndProc on the creating thread.
  FWindow->on_message([this](unsigned Message, platform::messages::WParam,
                             platform::messages::LParam) { WndProc(Message); });
  LoadTransferSettings();
}

// The worker's handle shares the state but has no window and skips the constructor's setup.
TTarvik::TTarvik(std::shared_ptr<TTarvikState> State, WorkerCopy)
    : FState(std::move(State)), FIsWorkerCopy(true) {}

TTarvik::~TTarvik() {
  // A worker copy's end must not stop the call or clear the owner's handlers.
  if (FIsWorkerCopy) return;
  try {
    // Stop may throw; a destructor must not let it escape.
    Stop();
  } catch (...) {
  }
  Disconnect();
  FWindow.reset();
  {
    // Taking EventLock waits for any handler running on the worker. Once Owner is null, DoStarted,
    // DoStatus and DoExecuted call nothing.
    std::lock_guard lock(FState->EventLock);
    FState->Owner = nullptr;
    FState->OnStarted = nullptr;
    FState->OnStatus = nullptr;
    FState->OnExecuted = nullptr;
  }
  if (FThread.joinable()) {
    // Still running after Stop's 3000 ms wait: joining could block indefinitely, and the detached
    // worker keeps the shared state alive through its own pointer.
    if (WorkerRunning()) FThread.detach();  // it owns what it uses
    else FThread.join();
  }
}

platform::messages::WindowHandle TTarvik::WindowHandle() const {
  // 0 for a worker copy, which has no window.
  return FWindow ? FWindow->handle() : 0;
}

void TTarvik::WndProc(unsigned Message) {
  // Message 0 is ignored before the broadcast comparisons.
  if (Message == 0) return;
  if (Message == TarvikSignInMessage) {
    // Dropping the connection makes the next request connect with the new login; an open sign-in
    // form is closed because the sign-in already happened.
    Disconnect();
    LoadLoginInfo();
    if (auto form = platform::messages::find_window("TSignInForm"))
      platform::messages::post_close(form);
  } else if (Message == TarvikSignOutMessage) {
    LoadLoginInfo();
  } else if (Message == TarvikConnectSettings) {
    // Disconnecting first lets the reloaded internet settings take effect at the next connect.
    Disconnect();
    LoadInternetSettings();
  } else if (Message == TarvikSpeedLimit) {
    LoadTransferSettings();
  }
}

// ---- Events and status texts --------------------------------------------------------------

void TTarvik::SetStatusTexts(const std::string& Status) {
  std::lock_guard lock(FState->StatusLock);
  FState->Status = Status;
  FState->LastStatus = Status;
}

void TTarvik::DoStarted(const std::string& Action) {
  std::lock_guard lock(FState->EventLock);
  // EventLock is recursive, so a handler that reports again from the same thread does not
  // deadlock.
  if (FState->Owner && FState->OnStarted) FState->OnStarted(FState->Owner, Action);
}

void TTarvik::DoStatus(const std::string& Status, TResultType ResultType) {
  // The sign-in progress text goes to the handler but is not stored, so LastStatus keeps the
  // previous text. Stored texts are trimmed; the handler gets the text untrimmed.
  if (Status != "Trying to sign in...") SetStatusTexts(trim(Status));
  std::lock_guard lock(FState->EventLock);
  if (FState->Owner && FState->OnStatus) FState->OnStatus(FState->Owner, Status, ResultType);
}

void TTarvik::DoExecuted(TResultType ResultType) {
  std::lock_guard lock(FState->EventLock);
  if (FState->Owner && FState->OnExecuted) FState->OnExecuted(FState->Owner, ResultType);
}

std::string TTarvik::LastStatus() const {
  std::lock_guard lock(FState->StatusLock);
  return FState->LastStatus;
}

std::string TTarvik::Status() const {
  std::lock_guard lock(FState->StatusLock);
  return FState->Status;
}

std::string TTarvik::StatusInfo() const {
  std::lock_guard lock(FState->StatusLock);
  return FState->StatusInfo;
}

void TTarvik::SetStatusInfo(const std::string& Text) {
  std::lock_guard lock(FState->StatusLock);
  FState->StatusInfo = Text;
}

// ---- Waiting ------------------------------------------------------------------------------

bool TTarvik::WorkerRunning() const {
  std::lock_guard lock(FState->WakeLock);
  return FState->WorkerRunning;
}

void TTarvik::PumpMessages(std::chrono::milliseconds Wait, const std::function<bool()>& Until) {
  // A thread with a Qt dispatcher processes Qt events; any other thread drains its program
  // messages without waiting.
  if (QAbstractEventDispatcher::instance(QThread::currentThread()))
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  else
    platform::messages::process_thread_messages(std::chrono::milliseconds(0));
  std::unique_lock lock(FState->WakeLock);
  // Returns early once Until is true; Until is evaluated under WakeLock, as WakeAll requires.
  FState->Wake.wait_for(lock, Wait, Until);
}

void TTarvik::Delay(int Milliseconds) {
  // The clock may shorten the wait. It runs in slices of at most 10 ms so events keep flowing:
  // Delay(25) waits about 10, 10 and 5 ms.
  const auto length = TarvikClock()->PauseLength(std::chrono::milliseconds(Milliseconds));
  const auto start = std::chrono::steady_clock::now();
  while (!Cancelled) {
    if (application_terminating()) break;
    const auto remaining = length - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start);
    // Less than a millisecond left ends the loop instead of spinning on zero-length waits.
    if (remaining < std::chrono::milliseconds(1)) break;
    PumpMessages(std::min(remaining, std::chrono::milliseconds(10)),
                 [this] { return Cancelled.load(); });
  }
}

void TTarvik::Pause(std::chrono::milliseconds Rule) {
  const auto length = TarvikClock()->PauseLength(Rule);
  std::unique_lock lock(FState->WakeLock);
  // No event processing here, since it runs on the worker; Stop's WakeAll ends it early.
  FState->Wake.wait_for(lock, length, [this] { return Cancelled.load(); });
}

void TTarvik::Stop() {
  // The flag is set before the sessions are cancelled and the waiters woken, so every woken wait
  // sees it.
  Cancelled = true;
  {
    std::lock_guard lock(FState->ConnectionLock);
    if (FState->Session) FState->Session->cancel();
    if (FState->ActiveSession) FState->ActiveSession->cancel();
  }
  FState->WakeAll();
  // The worker itself (an OnStatus handler calling Stop) must not wait for its own end.
  if (!FIsWorkerCopy && std::this_thread::get_id() != FState->WorkerThread.load()) {
    std::unique_lock lock(FState->WakeLock);
    // Waits at most 3000 ms for the worker to clear WorkerRunning; the destructor detaches a
    // worker that is still running after this.
    FState->Wake.wait_for(lock, std::chrono::milliseconds(3000),
                          [this] { return !FState->WorkerRunning; });
  }
  Busy = false;
  // A caller that reads the stream after a Stop finds a cancellation error document instead of a
  // partial answer.
  FXMLResponseStream.Assign(ErrorDocument("error", "Cancelled by user."));
}

void TTarvik::ClearStop() {
  Cancelled = false;
  std::lock_guard lock(FState->ConnectionLock);
  if (FState->Session) FState->Session->reset_cancel();
  if (FState->ActiveSession) FState->ActiveSession->reset_cancel();
}

void TTarvik::ForgetCaller() {
  {
    std::lock_guard lock(FState->EventLock);
    FState->OnStarted = nullptr;
    FState->OnStatus = nullptr;
    FState->OnExecuted = nullptr;
  }
  FState->Tag = nullptr;
  // Restores the state defaults for the next caller: versioning on, normal stall limit, no
  // progress counter.
  FState->Versioning = true;
  FState->ShortStall = false;
  FState->CompletedSize = nullptr;
  BeforeUploadCompletion = nullptr;
  ClearStop();
  std::lock_guard lock(FState->StatusLock);
  FState->Status.clear();
  FState->LastStatus.clear();
  FState->StatusInfo.clear();
}

bool TTarvik::IsTokenExpired() {
  const TDateTime received = LockSession()->SessionTokenTime;
  // TDateTime counts days, so the difference times 86400 gives seconds. fabs makes a clock set
  // backwards also count as age.
  const double seconds = std::fabs(TarvikClock()->Now() - received) * 86400.0;
  // Whole seconds; the small allowance absorbs the rounding of day fractions.
  return std::floor(seconds + 1e-4) >= 3000.0;
}

// ---- Requests and answers -----------------------------------------------------------------

std::string TTarvik::ErrorDocument(const std::string& Status, const std::string& Message) {
  // Both texts are escaped, so a message containing '<' or '&' still yields a well-formed
  // document.
  return "<response><status>" + XmlEscape(Status) + "</status><statusmessage>" +
         XmlEscape(Message) + "</statusmessage></response>";
}

void TTarvik::WriteErrorDocument(const std::string& Status, const std::string& Message) {
  FXMLResponseStream.Assign(ErrorDocument(Status, Message));
}

TResultType TTarvik::ProcessResponse(bool ReportStatus) {
  TResultType result = rtAPIError;
  auto set_last = [this](const std::string& text) {
    std::lock_guard lock(FState->StatusLock);
    FState->LastStatus = text;
  };
  // Reset first, so a failed parse or a cancelled call leaves no stale answer for the caller.
  FXMLResponse.reset();
  if (Cancelled) {
    set_last("The action has been cancelled.");
    // A cancelled call never reads the stream.
    result = rtAborted;
  } else {
    const std::string text = FXMLResponseStream.Text();
    const std::string_view first = first_document(text);
    const pugi::xml_parse_result parsed = FXMLResponse.load_buffer(first.data(), first.size());
    // Without a root element only an empty answer is a document at all: text such as a
    // server's "Internal Server Error" page is a parse error, not an empty answer.
    if (!parsed && (parsed.status != pugi::status_no_document_element || holds_text(first))) {
      FXMLResponse.reset();
      set_last(std::string("XML response error: ") + parsed.description());
    } else {
      bool done = false;
      if (const pugi::xml_node root = FXMLResponse.document_element()) {
        // An empty stream parses to no root element and holds no text, so it is not a parse error;
        // the result stays rtAPIError and gets "The API request failed."
        result = answer_result(root, FLastFunction);
        // A status-OK answer for an upload that completed without success, with a "completerror",
        // is still a failure; that error text replaces "statusmessage" as LastStatus.
        if (result == rtOK && FLastFunction == "getUploadStatusOnFail") {
          if (std::string(root.child("completed").text().get()) == "y" &&
              std::string(root.child("completsuccess").text().get()) == "n" &&
              root.child("completerror")) {
            set_last(root.child("completerror").text().get());
            result = rtAPIError;
            done = true;
          }
        }
        if (!done)
          if (const pugi::xml_node message = root.child("statusmessage"))
            set_last(message.text().get());
      }
      // A failure always says something: also an answer whose error text is blank.
      if (result != rtOK && trim(LastStatus()).empty()) set_last("The API request failed.");
    }
  }
  // Cleared in every case, so the next request starts from an empty stream.
  FXMLResponseStream.Clear();
  FLastResult = result;
  if (ReportStatus) DoStatus(LastStatus(), result);
  return result;
}

std::string TTarvik::BuildFunctionURL(std::string_view FunctionName,
                                      const std::vector<std::string>& Args) const {
  std::string token, path;
  {
    // Token and path are copied under the session lock, which is released before the URL is built.
    auto s = LockSession();
    token = s->SessionToken;
    path = s->ServerPath;
  }
  // With no arguments the URL ends in "/"; arguments "a" and "b" give "…/getX/" followed by the
  // encoded "a", ",", and the encoded "b".
  std::string url = path + "/api/" + token + "/" + std::string(FunctionName) + "/";
  for (size_t i = 0; i < Args.size(); ++i) {
    if (i) url += ",";
    url += Base64EncodeText(Args[i]);
  }
  return url;
}

std::string TTarvik::RpcURL() const { return LockSession()->ServerPath + "/api/rpc.php"; }

std::string TTarvik::BuildRpcBody(std::string_view FunctionName,
                                  const std::vector<std::string>& Args) const {
  // Token and function name go into the body unencoded; only the argument names and values are
  // form-encoded.
  std::string body = "token=" + SessionToken() + "&function=" + std::string(FunctionName);
  for (const std::string& arg : Args) {
    // Splits at the first '=': "name=a=b" gives name "name" and value "a=b"; an argument without
    // '=' gets an empty value.
    const size_t eq = arg.find('=');
    const std::string name = eq == std::string::npos ? arg : arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
    body += "&" + UrlEncodeForm(name) + "=" + UrlEncodeForm(value);
  }
  return body;
}
