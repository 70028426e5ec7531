// TTarvik's HTTP transport: the session, sending one request with its retry and proxy
// rules, and turning every transport failure into an error document.
#include "client/tarvik_api.h"

#include "client/ascii_text.h"
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "platform/http_errors.h"
#include "platform/prompts.h"

#include <QCoreApplication>

#include <algorithm>
#include <charconv>
#include <mutex>

namespace {

namespace http = platform::http;

using ascii::starts_with_ci;

// A host name or address a connection can be made to: not empty, and nothing that would
// bend the address (blanks, controls, path, query, user-info separators).
bool valid_host(const std::string& host) {
  // Any byte up to 0x20 (blank and every ASCII control), DEL, or a path, query, fragment or
  // user-info separator rejects the host. Bytes are read unsigned, so UTF-8 bytes above 0x7F pass.
  if (host.empty()) return false;
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@')
      return false;
  return true;
}

// An empty port is accepted, because the proxy name is then the host alone (see
// ProxyServerString). Otherwise the whole text must be a decimal number from 1 to 65535. For
// example, "8080x", "0", "+80", "-1" and "70000" fail, and a number too large for unsigned fails
// through the from_chars error.
bool valid_port_text(const std::string& port) {
  if (port.empty()) return true;
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && p == port.data() + port.size() && value > 0 && value <= 65535;
}

// Any access type other than atDirect and atProxy, atAuto among them, falls to the system proxy
// mode.
http::ProxyMode InternetAccessFlag(TInternetAccessType type) {
  switch (type) {
    case atDirect: return http::ProxyMode::direct;
    case atProxy: return http::ProxyMode::named;
    default: return http::ProxyMode::system;
  }
}

// The named proxy: host, or host:port when the port is given; empty for no proxy name.
std::string ProxyServerString(TInternetAccessType type, const std::string& host,
                              const std::string& port) {
  // Only atProxy with a host names a proxy; the other types rely on the mode alone. Example: host
  // "gw" with port "3128" gives "gw:3128", and with port "" gives "gw".
  if (type != atProxy || host.empty()) return {};
  return port.empty() ? host : host + ":" + port;
}

// True only while a Qt application object exists and is shutting down. Without an application
// object, reading is never cut short for this reason.
bool application_terminating() {
  return QCoreApplication::instance() != nullptr && QCoreApplication::closingDown();
}

// A provider's error header: at most 1023 bytes (the rest would not fit the header
// buffer), base64 of UTF-8; empty when missing, too long or not base64.
std::string provider_header(const http::Request& request, std::string_view name) {
  // The length test is on the encoded text: 1024 bytes or more is refused before any decoding.
  const auto value = request.header(name);
  if (!value || value->empty() || value->size() >= 1024) return {};
  return Base64DecodeText(*value);
}

// Function-local statics are built on first use, so the lock and the hook exist whatever order
// static objects are constructed in.
std::mutex& contact_hook_lock() {
  static std::mutex m;  // guards contact_hook(); taken alone
  return m;
}

TServerContactHook& contact_hook() {
  static TServerContactHook hook;
  return hook;
}

// Tells the installed hook what a request learned of the server.
void report_contact(bool answered, const std::string& status) {
  // The hook is taken under the lock and called after the lock is released. A hook that calls
  // SetServerContactHook therefore does not block on the lock, and a concurrent replacement does
  // not change the hook being run.
  TServerContactHook hook;
  {
    std::lock_guard lock(contact_hook_lock());
    hook = contact_hook();
  }
  if (hook) hook(answered, status);
}

// Failures that mean the server gave no answer at all (not a refusal, a certificate or a
// request of ours that was wrong).
bool no_answer(int code) {
  // A status line of any value is an answer; only these transport failures count as silence.
  return code == http::errc::timeout || code == http::errc::name_not_resolved || code == http::errc::cannot_connect ||
         code == http::errc::connection_aborted || code == http::errc::invalid_server_response ||
         code == http::errc::proxy_unreachable;
}

}  // namespace

// Replaces any earlier hook. An empty hook stops all reports, because report_contact tests the
// hook before calling it.
void SetServerContactHook(TServerContactHook Hook) {
  std::lock_guard lock(contact_hook_lock());
  contact_hook() = std::move(Hook);
}

// The defaults are the session's StallLimit, three connect tries and a 30 s connect timeout. With
// short stalls asked for, or the server already counted silent, these become the smaller of the
// two limits, one try, and a timeout no longer than that limit. Example: ShortStallLimit 10 s and
// StallLimit 60 s in short mode give stall 10 s, 1 try and a 10 s timeout.
void TTarvik::ApplyStallRules(http::SessionOptions& Options) const {
  constexpr std::chrono::milliseconds connectTimeout{30000};
  auto s = LockSession();
  Options.stall_limit = s->StallLimit;
  Options.connect_retries = 3;
  Options.connect_timeout = connectTimeout;
  if (FState->ShortStall || s->ServerSilent) {
    const auto bound = std::min(s->ShortStallLimit, s->StallLimit);
    Options.stall_limit = bound;
    Options.connect_retries = 1;
    Options.connect_timeout = std::min(bound, connectTimeout);
  }
  // A request that may wait the long limit still tells, after the short one, that the
  // server has said nothing: the program then counts it silent at once, whatever the
  // request was, instead of a minute later when the request gives up.
  Options.quiet_limit = Options.stall_limit > s->ShortStallLimit ? s->ShortStallLimit : std::chrono::milliseconds{0};
  // The callback captures nothing, so any session may keep it for as long as it likes.
  Options.on_quiet = [] { report_contact(false, "no answer within the short limit"); };
}

void TTarvik::RefreshStallRules(http::Session& Session) const {
  // The rules may have changed since the last request of this connection.
  http::SessionOptions options = Session.options();
  // The copy lets set_options run only when a field set by ApplyStallRules changed. The callback
  // cannot be compared, so an existing callback is kept and only a missing one forces the update.
  const http::SessionOptions before = options;
  ApplyStallRules(options);
  if (options.stall_limit != before.stall_limit || options.connect_retries != before.connect_retries ||
      options.connect_timeout != before.connect_timeout || options.quiet_limit != before.quiet_limit ||
      !before.on_quiet)
    Session.set_options(std::move(options));
}

// Any completed send counts as an answer, whatever its status. A failure is reported only when it
// means no answer and the client was not cancelled. Activate is passed as true, so this session
// becomes the active one.
bool TTarvik::ServerAnswers() {
  // A stopped client sends nothing.
  if (!ConnectToServer() || Cancelled) return false;
  http::Target target;
  std::shared_ptr<http::Session> session = ServerTarget("HEAD", LockSession()->ServerPath + "/", target, true);
  if (!session) return false;
  RefreshStallRules(*session);
  http::Request request = session->open_request(target);
  if (request.send()) {
    report_contact(true, {});
    return true;
  }
  if (!Cancelled && no_answer(request.error().code)) report_contact(false, request.error().text);
  return false;
}

// The caller gets its own shared reference, so the session stays usable even if Disconnect clears
// FState->Session meanwhile.
std::shared_ptr<http::Session> TTarvik::CurrentSession() const {
  std::lock_guard lock(FState->ConnectionLock);
  return FState->Session;
}

bool TTarvik::IsConnected() const { return CurrentSession() != nullptr; }

// Host and port are copied under the session lock, and that lock ends before Connect, which takes
// the session lock again.
bool TTarvik::ConnectToServer() {
  std::string host;
  std::uint16_t port;
  {
    auto s = LockSession();
    host = s->ServerHost;
    port = s->ServerPort;
  }
  return Connect(host, port);
}

// The result is dropped: a failed connect leaves no session, which callers detect through
// ServerTarget.
void TTarvik::ConnectIfNeeded() {
  if (!IsConnected()) ConnectToServer();
}

std::shared_ptr<http::Session> TTarvik::ServerTarget(const std::string& Verb,
                                                     const std::string& Path,
                                                     http::Target& Target, bool Activate) {
  std::shared_ptr<http::Session> session;
  {
    // Session, host and port are read in one locked step so that they belong to the same
    // connection. Target takes the host and port stored by Connect, not the current settings.
    std::lock_guard lock(FState->ConnectionLock);
    session = FState->Session;
    if (Activate) FState->ActiveSession = session;
    Target.host = FState->Host;
    Target.port = FState->Port;
  }
  Target.verb = Verb;
  // Arguments are base64 with CR LF inside and may carry any text: a raw line break or
  // blank would split the request line.
  Target.path = EncodeRequestTarget(Path);
  // HTTPS is chosen by the login address's scheme, matched case-insensitively, not by the port.
  Target.secure = starts_with_ci(LockSession()->LoginInfo.Address, "https://");
  return session;
}

bool TTarvik::Connect(const std::string& Host, std::uint16_t Port) {
  // An existing session is kept as it is, whatever Host and Port are passed.
  if (IsConnected()) return true;
  // Settings are reloaded before being read below, so changes since the last connect apply to the
  // new session.
  LoadInternetSettings();
  DoStatus("Contacting " + Host + "...", rtOK);

  TInternetConnection connection;
  http::SessionOptions options;
  {
    auto s = LockSession();
    connection = s->InternetConnection;
    options.user_agent = s->UserAgent;
    options.ca_file = s->CAFile;
  }
  ApplyStallRules(options);
  options.proxy.mode = InternetAccessFlag(connection.AccessType);
  options.proxy.host =
      ProxyServerString(connection.AccessType, connection.Proxy.Host, connection.Proxy.Port);
  // Checks run after the options are built but before any session exists. On a bad proxy (001) or
  // a bad target (002, e.g. Port 0), an error document is written, any earlier session is dropped,
  // and nothing new is stored.
  if (connection.AccessType == atProxy &&
      (!valid_host(connection.Proxy.Host) || !valid_port_text(connection.Proxy.Port))) {
    WriteErrorDocument("001", "Could not open Internet connection. " +
                                  http::error_text(http::errc::invalid_url));
    Disconnect();
    return false;
  }
  if (!valid_host(Host) || Port == 0) {
    WriteErrorDocument("002", "Could not connect to " + Host + ":" + std::to_string(Port) + ". " +
                                  http::error_text(http::errc::invalid_url));
    Disconnect();
    return false;
  }
  // The session is built outside the lock and only published under it, together with its host and
  // port.
  auto session = std::make_shared<http::Session>(std::move(options));
  std::lock_guard lock(FState->ConnectionLock);
  FState->Session = std::move(session);
  FState->Host = Host;
  FState->Port = Port;
  return true;
}

// The session is swapped out under the lock and closed after the lock is released. Other threads
// then never find a closing session in FState, and holders of a shared reference keep the object
// alive.
void TTarvik::Disconnect() {
  std::shared_ptr<http::Session> closing;
  {
    std::lock_guard lock(FState->ConnectionLock);
    closing.swap(FState->Session);
  }
  if (closing) closing->disconnect();
}

// The answer goes to FXMLResponseStream, the stream that ReadBody and RequestHead also fill.
bool TTarvik::OpenAndSendRequest(const std::string& Path, const std::string& Headers,
                                 bool CheckProviderErrors, const std::string& Verb,
                                 std::optional<http::Request>& Request, std::string_view Body) {
  return OpenAndSendRequestTo(FXMLResponseStream, Path, Headers, CheckProviderErrors, Verb, Request,
                              Body);
}

// Returns true only for status 200, 201 or 206. A cancel returns false with Answer empty. A status
// of 0 within the first three sends sets only a status line. Every other failure leaves an error
// document in Answer.
bool TTarvik::OpenAndSendRequestTo(TResponseStream& Answer, const std::string& Path,
                                   const std::string& Headers, bool CheckProviderErrors,
                                   const std::string& Verb, std::optional<http::Request>& Request,
                                   std::string_view Body) {
  // Reset first so that after a failure a caller never finds the request of an earlier call.
  Request.reset();
  ConnectIfNeeded();  // a failed connect shows as a failed open below
  Answer.Clear();

  http::Target target;
  std::shared_ptr<http::Session> session = ServerTarget(Verb, Path, target, true);
  if (!session) {
    Answer.Assign(ErrorDocument("003", "Could not open request. " +
                                  http::error_text(http::errc::incorrect_handle_state)));
    return false;
  }
  RefreshStallRules(*session);
  Request = session->open_request(target);
  // The headers are added as one block; a rejected block ends the call with the same code 003 as a
  // missing session.
  if (!Headers.empty() && !Request->add_headers(Headers)) {
    Answer.Assign(ErrorDocument("003", "Could not open request. " +
                                  http::error_text(http::errc::invalid_header)));
    return false;
  }

  if (Cancelled) return false;
  bool success = false;
  int sends = 0;
  bool proxyCredentialsSent = false;
  // Each pass sends the whole request again, Body included. On 407, stored proxy credentials are
  // tried once, and a second 407 after them means wrong credentials. Without stored credentials
  // the user is asked again on every 407 for as long as they give a user name. Those rounds
  // increase sends, but the three-send limit is checked only for other statuses.
  while (!Cancelled) {
    ++sends;
    if (!Request->send(Body)) {
      const http::Error& error = Request->error();
      // The transport error's numeric code becomes the error document's code.
      Answer.Assign(ErrorDocument(std::to_string(error.code), error.text));
      if (!Cancelled && no_answer(error.code)) report_contact(false, error.text);
      break;
    }
    // Reaching a status line proves the server answered, even when the status is an error.
    report_contact(true, {});
    const int code = Request->status();
    if (code == 200 || code == 201 || code == 206) {
      success = true;
      break;
    }
    if (code == 407) {
      const TInternetConnection connection = LockSession()->InternetConnection;
      const TInternetAccessProxy& proxy = connection.Proxy;
      // Stored credentials count only for atAuto or atProxy, with authentication on and both user
      // name and password set.
      if (proxy.UseAuth && !proxy.Username.empty() && !proxy.Password.empty() &&
          (connection.AccessType == atAuto || connection.AccessType == atProxy)) {
        if (proxyCredentialsSent) {
          Answer.Assign(ErrorDocument("407", "Proxy authentication - incorrect username or password."));
          break;
        }
        session->set_proxy_credentials(proxy.Username, proxy.Password);
        proxyCredentialsSent = true;
        continue;
      }
      const auto answer = platform::prompts()->ask_credentials(
          "Proxy Authentication", "The proxy server requires a user name and password.", {}, {},
          false, false);
      if (answer && !answer->user.empty()) {
        session->set_proxy_credentials(answer->user, answer->password);
        continue;
      }
      Answer.Assign(ErrorDocument("407", "Proxy authentication required."));
      break;
    }

    std::string provider;
    // The X-PROVIDER-DOWNLOAD-ERROR text wins and gets a prefix. X-JVQ-DOWNLOAD-ERROR is read only
    // when that text is absent and the status is not 401, so a 401 can carry only the first
    // header.
    if (CheckProviderErrors) {
      const std::string text = provider_header(*Request, "X-PROVIDER-DOWNLOAD-ERROR");
      if (!text.empty()) provider = "Storage provider response: " + text;
      else if (code != 401) provider = provider_header(*Request, "X-JVQ-DOWNLOAD-ERROR");
    }
    const std::string statusText = Request->reason();
    if (code == 401) {
      if (!provider.empty()) Answer.Assign(ErrorDocument("Provider Error", provider));
      else Answer.Assign(ErrorDocument("401", statusText));
      break;
    }
    if (code == 404) {
      Answer.Assign(ErrorDocument("404", provider.empty() ? statusText : provider));
      break;
    }
    // Other statuses clear Answer and are retried with a 5 s pause. Example: a 503 on sends 1 to 3
    // shows "Retrying 1 of 3" up to "Retrying 3 of 3", and a fourth 503 ends with error 005
    // "Cannot send request (503 <reason>)".
    Answer.Clear();
    if (sends > 3) {
      if (code == 0)
        Answer.Assign(ErrorDocument("005",
                           "Cannot send request (unknown error). Please check your connection."));
      else
        Answer.Assign(ErrorDocument("005", "Cannot send request (" + std::to_string(code) + " " +
                                      statusText + ")"));
      break;
    }
    // Status 0 within the first three sends stops at once, with no retry and Answer left empty.
    if (code == 0) {
      DoStatus("No response received. Please check the connection or if not blocked by "
               "firewall, proxy or anti-virus.",
               rtConnectionError);
      break;
    }
    DoStatus("Request error: [" + std::to_string(code) + "] " +
                 (provider.empty() ? statusText : provider) + ". Retrying " +
                 std::to_string(sends) + " of 3...",
             rtConnectionError);
    if (!Cancelled) Pause(std::chrono::milliseconds(5000));
  }
  return success;
}

// Bytes are added to FDoneSize as they arrive, for progress. A read of 0 bytes is the end of the
// body. A read error writes an error document in place of what was read. A cancel or application
// shutdown keeps the part read so far.
void TTarvik::ReadBody(http::Request& Request) {
  FXMLResponseStream.Clear();
  std::vector<char> block(65536);
  for (;;) {
    std::size_t got = 0;
    if (!Request.read(block.data(), block.size(), got)) {
      WriteErrorDocument("error", Request.error().text);
      if (!Cancelled && no_answer(Request.error().code)) report_contact(false, Request.error().text);
      return;
    }
    if (got == 0) return;
    FXMLResponseStream.Write(std::string_view(block.data(), got));
    FDoneSize += static_cast<std::int64_t>(got);
    if (Cancelled || application_terminating()) return;
  }
}

void TTarvik::RequestGet(const std::string& Path, const std::string& Headers) {
  std::optional<http::Request> request;
  // The body is read only after a successful send with no cancel; otherwise the stream holds what
  // OpenAndSendRequestTo left there.
  if (OpenAndSendRequest(Path, Headers, false, "GET", request) && !Cancelled) ReadBody(*request);
}

void TTarvik::RequestPost(const std::string& Path, std::string_view Body) {
  std::optional<http::Request> request;
  if (OpenAndSendRequest(Path, "Content-Type: application/x-www-form-urlencoded", false, "POST",
                         request, Body) &&
      !Cancelled)
    ReadBody(*request);
}

// On failure FFileSize is untouched. On success it is reset to 0 and the size appears only as text
// in the answer document. Without a Content-Length, or with one of 1024 bytes or more, the stream
// stays as cleared by the send.
void TTarvik::RequestHead(const std::string& Path) {
  std::optional<http::Request> request;
  if (!OpenAndSendRequest(Path, {}, false, "HEAD", request)) return;
  FFileSize = 0;
  const auto length = request->header("Content-Length");
  if (length && length->size() < 1024)
    FXMLResponseStream.Assign("<response><status>ok</status><statusmessage>Success"
                              "</statusmessage><filesize>" +
                              XmlEscape(*length) + "</filesize></response>");
}
