/*
 * Serves each HTTP request of the service's API from one entry point, handle, which every route
 * forwards to. handle reads or streams the body, sorts the target into an API call, a streaming
 * upload path, a plain path, a bad request or not found, and logs it with secrets hashed and
 * redacted. It then refuses anything that breaks the wire rules, applies the network conditions
 * (pause, latency, random failure) and the scripted faults, and runs the matching handler. The
 * outgoing body is cut, paused or rate-capped as the fault and conditions ask. mutex_ guards the
 * conditions, the release counter and the stop flag; control_mutex_ guards the fault-file state
 * and is always taken first. stall_changed_ wakes waiting requests on a release, a change of
 * conditions, or stop().
 */
#include "testservice/test_service.h"

#include "testservice/body_stream.h"
#include "testservice/connection_drop.h"
#include "testservice/listener.h"
#include "testservice/storage_host.h"
#include "testservice/webdav_face.h"
#include "testservice/functions/function_sets.h"
#include "testservice/mime_base64.h"
#include "testservice/wire_rules.h"

#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace testservice {

namespace {

// Bodies other than uploads are read whole, up to this size.
constexpr size_t kMaxFormBody = 4 << 20;

// Compared with a streaming path's prefix so that uploader requests also get check_uploader's wire
// checks.
constexpr const char* kUploaderPath = "/cgi-bin/uploader/uploader1.cgi";

// Matches case-insensitively on substrings, so "NewPassword" (lowered to "newpassword") and
// "authToken" both count as secret and are redacted in the log.
bool looks_secret_field(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  return lower.find("pwd") != std::string::npos || lower.find("password") != std::string::npos ||
         lower.find("token") != std::string::npos;
}

// Gives the reason phrase for the plain-text bodies of refusals and scripted statuses. Any code
// not listed, such as 418, gets "Error".
const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Error";
  }
}

// What happens to an answer's body on the way out: a scripted cut (close after that many
// bytes), a scripted pause after some bytes, and the byte-rate cap.
struct BodyShaping {
  // Body bytes after which sending stops and the connection is closed.
  std::optional<size_t> cut;
  // The body offset at which a single pause of length pause happens.
  std::optional<size_t> pause_after;
  std::chrono::milliseconds pause{0};
  // Shared so that every copy of the shaping held by a content provider paces through one Pacer.
  std::shared_ptr<Pacer> pacer;
  // Used only by before() for a pause, so it must be set whenever pause_after is.
  TestService* service = nullptr;

  // When true, a text body is handed to the library whole, without a provider.
  bool plain() const { return !cut && !pause_after && !pacer; }
  // The most bytes to send from offset on in one piece, so that a pause lands exactly.
  size_t limit(size_t offset, size_t want) const {
    // Example: cut=100 and offset=60 give at most 40 bytes; at offset 100 the result is 0, which
    // callers treat as the end. With pause_after=50 and offset 0 the piece stops at byte 50, so
    // the next call starts exactly at the pause.
    if (cut) want = std::min(want, *cut > offset ? *cut - offset : size_t(0));
    if (pause_after && offset < *pause_after) want = std::min(want, *pause_after - offset);
    return want;
  }
  // Before sending the piece at offset: the pause once it is due. False: stop.
  bool before(size_t offset, bool& paused) const {
    // Returns false at or past the cut so the provider ends. The paused flag makes the pause
    // happen once, and stall's false (the service stopping) also ends the stream.
    if (cut && offset >= *cut) return false;
    if (pause_after && !paused && offset >= *pause_after) {
      paused = true;
      return service->stall(pause);
    }
    return true;
  }
  // A pacer's false (the service stopped while waiting) ends the stream like a failed write.
  bool after(size_t bytes) const { return !pacer || pacer->pass(bytes); }
};

// Streams a part of a file in blocks, shaped as asked.
void set_file_body(httplib::Response& res, const Reply& reply, const BodyShaping& shaping) {
  // An empty part is sent as empty content, so no file is opened.
  if (reply.file_length() == 0) {
    res.set_content("", reply.content_type().c_str());
    return;
  }
  // The descriptor belongs to the provider from here on; the releaser passed after the provider
  // closes it whether or not the transfer finished.
  int fd = ::open(reply.file().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    res.status = 500;
    res.set_content("cannot open the file's content", "text/plain");
    return;
  }
  // Provider offsets count from the start of the part, so base is added on every read.
  uint64_t base = reply.file_offset();
  // Kept on the heap because the provider is copied and its captures are const, so the once-only
  // pause flag must be shared outside the lambda.
  auto paused = std::make_shared<bool>(false);
  res.set_content_provider(
      size_t(reply.file_length()), reply.content_type(),
      [fd, base, shaping, paused](size_t offset, size_t length, httplib::DataSink& sink) {
        if (!shaping.before(offset, *paused)) return false;
        char buf[65536];
        size_t want = shaping.limit(offset, std::min(length, sizeof buf));
        if (want == 0) return false;
        // pread uses an absolute position and leaves no shared file offset. Example: base 1000 and
        // offset 4096 read from byte 5096. A short file (0 bytes read) or a read error ends the
        // stream.
        ssize_t n = ::pread(fd, buf, want, off_t(base + offset));
        if (n <= 0) return false;
        return sink.write(buf, size_t(n)) && shaping.after(size_t(n));
      },
      [fd](bool) { ::close(fd); });
}

// Sends a body held in memory, through a provider only when shaping has an effect.
void set_text_body(httplib::Response& res, std::string body, const std::string& type,
                   const BodyShaping& shaping) {
  // A cut at or beyond the body's end changes nothing when there is no pacer or pause. Example: a
  // 10-byte body with cut 20 is sent whole.
  if (shaping.plain() || (shaping.cut && *shaping.cut >= body.size() && !shaping.pacer &&
                          !shaping.pause_after)) {
    res.set_content(std::move(body), type.c_str());
    return;
  }
  // The size is taken before the body is moved into the capture, which leaves the parameter empty.
  size_t size = body.size();
  auto paused = std::make_shared<bool>(false);
  res.set_content_provider(
      size, type,
      [body = std::move(body), shaping, paused](size_t offset, size_t length,
                                                httplib::DataSink& sink) {
        if (!shaping.before(offset, *paused)) return false;
        size_t want = shaping.limit(offset, std::min<size_t>(length, 65536));
        if (want == 0) return false;
        return sink.write(body.data() + offset, want) && shaping.after(want);
      });
}

}  // namespace

// Normalises the base path so it has a leading slash and no trailing one, for example "tarvik/"
// becomes "/tarvik". handle relies on this form to match "/tarvik/...".
TestService::TestService(ServiceOptions options) : options_(std::move(options)) {
  if (!options_.base_path.empty() && options_.base_path.back() == '/')
    options_.base_path.pop_back();
  if (!options_.base_path.empty() && options_.base_path.front() != '/')
    options_.base_path.insert(options_.base_path.begin(), '/');
  // Created before the stores below, which are all rooted in it.
  std::filesystem::create_directories(options_.data_dir);
  users_ = std::make_unique<UserStore>(options_.data_dir);
  files_ = std::make_unique<FileStore>(options_.data_dir);
  uploads_ = std::make_unique<UploadStore>(options_.data_dir);
  storage_ = std::make_unique<StorageHost>(*this);
  webdav_ = std::make_unique<WebDavFace>(*this);
  // The function table must be filled before start() routes requests to it.
  add_core_functions(functions_);
}

TestService::~TestService() { stop(); }

// An IPv6 host such as "::1" is bracketed, giving "[::1]"; port_ is 0 until start() binds.
std::string TestService::address() const {
  std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]"
                                                                  : options_.host;
  return std::string(secure() ? "https://" : "http://") + host + ":" + std::to_string(port_) +
         options_.base_path;
}

std::string TestService::webdav_address() const { return webdav_->address(); }

// Counts the entries already in versions/<id>/ and names the next one: with "1" and "2" present it
// returns ".../3". A missing folder sets ec, the loop does not run, and "1" is returned; the
// folder is not created here.
std::filesystem::path TestService::next_version_file(int64_t file_id) const {
  const auto dir = options_.data_dir / "versions" / std::to_string(file_id);
  std::error_code ec;
  size_t n = 1;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return dir / std::to_string(n);
}

// Uses the same bracketing rule as address(), with the storage host's own port.
std::string TestService::storage_host() const {
  std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]"
                                                                  : options_.host;
  return host + ":" + std::to_string(storage_->port());
}

void TestService::set_range_optimal(const std::string& value) {
  std::lock_guard lock(mutex_);
  range_optimal_ = value;
}

std::string TestService::range_optimal() const {
  std::lock_guard lock(mutex_);
  return range_optimal_;
}

// Reseeding makes the jitter and random failures repeat the same sequence after every call with
// the same seed.
void TestService::set_conditions(const NetworkConditions& conditions) {
  std::lock_guard lock(mutex_);
  conditions_ = conditions;
  random_.seed(conditions.seed);
  stall_changed_.notify_all();  // a pause may have ended
}

// Wakes every 100 ms even without a notify, so that the fault file can end the pause. mutex_ is
// released before take_fault_file, because that function takes control_mutex_ and then mutex_, and
// taking them the other way round could deadlock.
bool TestService::wait_while_paused() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!conditions_.paused) return true;
      if (stopping_) return false;
      stall_changed_.wait_for(lock, std::chrono::milliseconds(100),
                              [&] { return stopping_ || !conditions_.paused; });
      if (!conditions_.paused) return true;
      if (stopping_) return false;
    }
    take_fault_file();  // the file may end the pause
  }
}

NetworkConditions TestService::conditions() const {
  std::lock_guard lock(mutex_);
  return conditions_;
}

// Clearing file_release_ makes the first settings read from a new file only record its release
// value, not release anything.
void TestService::set_fault_file(const std::filesystem::path& file) {
  std::lock_guard lock(control_mutex_);
  if (file.empty()) fault_control_.reset();
  else fault_control_.emplace(file);
  file_release_.reset();
}

// A release happens only when an earlier value is known and the new one differs. Example: a
// recorded 3 and a file value of 4 release the stalls, while the first value seen is only
// recorded. On a parse error the old settings stay and the error goes to stderr.
void TestService::take_fault_file() {
  {
    std::lock_guard lock(control_mutex_);
    if (fault_control_) {
      std::string error;
      if (auto settings = fault_control_->poll(&error)) {
        set_conditions(settings->conditions);
        file_faults_.clear();
        for (auto& rule : settings->rules)
          file_faults_.add(rule.match, std::move(rule.faults), rule.method);
        if (settings->release && file_release_ && *settings->release != *file_release_)
          release_stalls();
        file_release_ = settings->release;
      } else if (!error.empty()) {
        std::fprintf(stderr, "tarvik-testservice: %s: %s (settings unchanged)\n",
                     fault_control_->file().c_str(), error.c_str());
      }
    }
  }
}

// The test's own script wins; the file's rules are asked only when it gives no fault.
std::optional<Fault> TestService::next_fault(const std::string& function, const std::string& path,
                                             const std::string& method) {
  if (auto fault = faults_.next(function, path, method)) return fault;
  return file_faults_.next(function, path, method);
}

// Jitter adds a uniform 0..jitter ms by modulo, so 20 ms of jitter adds 0 to 20 ms. No number is
// drawn for failure when the fraction is 0, so that case leaves the sequence as it is.
TestService::Draw TestService::draw() {
  std::lock_guard lock(mutex_);
  Draw d;
  d.latency = conditions_.latency;
  if (conditions_.jitter.count() > 0)
    d.latency += std::chrono::milliseconds(random_() % uint64_t(conditions_.jitter.count() + 1));
  if (conditions_.fail_fraction > 0)
    d.fail = std::uniform_real_distribution<double>(0, 1)(random_) < conditions_.fail_fraction;
  return d;
}

// Releases do not end this wait; only the deadline or stop() does.
bool TestService::wait_until(std::chrono::steady_clock::time_point when) {
  std::unique_lock lock(mutex_);
  stall_changed_.wait_until(lock, when, [&] { return stopping_; });
  return !stopping_;
}

// Bumping the counter ends every stall whose baseline is older, including requests that are logged
// but not yet stalling.
void TestService::release_stalls() {
  std::lock_guard lock(mutex_);
  ++release_generation_;
  stall_changed_.notify_all();
}

uint64_t TestService::releases() const {
  std::lock_guard lock(mutex_);
  return release_generation_;
}

// The baseline is the count a request took before it was logged, or the current count when none is
// given. Example: a request takes 5, a test sees it in the log and releases, making 6, and the
// later stall sees 6 != 5 and returns at once. Any release also ends a timed stall early.
bool TestService::stall(std::chrono::milliseconds how_long, std::optional<uint64_t> arrived_after) {
  std::unique_lock lock(mutex_);
  uint64_t generation = arrived_after.value_or(release_generation_);
  auto done = [&] { return stopping_ || release_generation_ != generation; };
  if (how_long == std::chrono::milliseconds::max()) stall_changed_.wait(lock, done);
  else stall_changed_.wait_for(lock, how_long, done);
  return !stopping_;
}

bool TestService::start(std::string* error) {
  // Resetting server_ on failure leaves stop() a no-op and lets start() be tried again.
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    server_.reset();
    return false;
  };
  if (server_) {  // running: left as it is
    if (error) *error = "already started";
    return false;
  }
  ::signal(SIGPIPE, SIG_IGN);
  {
    std::lock_guard lock(mutex_);
    // Cleared so that a restart after stop() does not see the old flag and end every wait at once.
    stopping_ = false;
  }
  server_ = make_server(options_.cert_file, options_.key_file);
  if (!server_) return fail("cannot load the certificate or key");
  // Multi-stream transfers and parallel tests hold many connections at once.
  server_->new_task_queue = [] { return new httplib::ThreadPool(48); };
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(options_.keep_alive_seconds);
  route_every_request(*server_, [this](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader* reader) {
    handle(req, res, reader);
  });

  // Started again after a stop: the same port, so that clients find it where it was.
  const int wanted = options_.port != 0 ? options_.port : port_.load();
  int port = wanted == 0 ? server_->bind_to_any_port(options_.host)
                         : (server_->bind_to_port(options_.host, wanted) ? wanted : -1);
  if (port <= 0) return fail("cannot listen on " + options_.host + ":" + std::to_string(options_.port));
  port_ = port;
  std::string storage_error;
  // If either extra listener fails, fail() drops the main server, although the port stays bound
  // only while server_ lives.
  if (!storage_->start(&storage_error)) return fail(storage_error);
  if (!webdav_->start(&storage_error)) return fail(storage_error);
  run_listener(*server_, thread_);
  // Polls the fault file every 100 ms so a release written to it reaches held requests even when
  // no new request arrives. It unlocks mutex_ around take_fault_file to keep control_mutex_ first
  // in the lock order.
  watcher_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      stall_changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping_; });
      if (stopping_) break;
      lock.unlock();
      take_fault_file();
      lock.lock();
    }
  });
  return true;
}

// stopping_ is set and broadcast first, so every stall, pause and pacer wait returns false and its
// request drops the connection. Only then are the listeners stopped and the threads joined.
// Resetting server_ makes a second call return at once and lets start() run again.
void TestService::stop() {
  if (!server_) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stall_changed_.notify_all();
  }
  storage_->stop();
  webdav_->stop();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  if (watcher_.joinable()) watcher_.join();
  server_.reset();
}

void TestService::handle(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader* reader) {
  // The library would cut a Range out of whatever the handler answers; ranges are
  // answered here, byte-exact, by the functions that serve content. The request object
  // is the library's own non-const local, so changing it is sound.
  auto& mutable_req = const_cast<httplib::Request&>(req);
  // With the list empty the library does not slice the answer, so the handler's own 206 answer
  // goes out unchanged.
  mutable_req.ranges.clear();

  std::string raw_path = req.target.substr(0, req.target.find('?'));
  // Example: base "/tarvik" takes "/tarvik/api/rpc.php" (rel "/api/rpc.php") but not
  // "/tarvikx/..." or "/tarvik" alone. An empty base takes every path.
  bool below_base = options_.base_path.empty() ||
                    raw_path.rfind(options_.base_path + "/", 0) == 0;
  std::string rel = below_base ? raw_path.substr(options_.base_path.size()) : raw_path;

  // Upload paths read the body themselves; every other target gets it whole first, up to
  // a cap (a form post or a page needs a few KiB; a huge body must not fill the memory).
  std::optional<std::pair<PathSpec, bool>> streaming;
  if (reader)
    streaming = functions_.find_streaming_path(
        req.method, raw_path, below_base ? std::optional<std::string>(rel) : std::nullopt);
  // When the second flag is set, rel keeps the path as it arrived, base path included.
  if (streaming && streaming->second) rel = raw_path;
  bool too_large = false;
  if (reader && !streaming) {
    mutable_req.body.clear();
    const std::string length = req.get_header_value("Content-Length");
    // More than 18 digits would risk overflowing stoull, and any declared length above 4 MiB
    // (4194304) is refused without reading. A missing length (a chunked body) is checked while
    // reading instead.
    if (!length.empty() && (length.size() > 18 || std::stoull(length) > kMaxFormBody)) {
      too_large = true;  // not read at all; the connection ends after the answer
    } else {
      BodyStream whole(req, *reader);
      bool read = whole.read([&](const char* data, size_t size) {
        if (mutable_req.body.size() + size > kMaxFormBody) {
          too_large = true;
          return false;  // the rest is read and dropped
        }
        mutable_req.body.append(data, size);
        return true;
      });
      // A failed read without the size limit means the peer is gone, so nothing is logged or
      // answered.
      if (!read && !too_large) return;  // the peer went away: nobody to answer
      if (too_large) mutable_req.body.clear();
    }
  }

  FunctionCall call{*this, req, req.method, {}, {}, false, {}, {}, {}, std::nullopt, nullptr, {}};
  LoggedRequest entry;
  entry.method = req.method;
  entry.remote_port = req.remote_port;
  entry.body_size = req.body.size();
  entry.headers = headers_for_log(req.headers);
  call.path = rel;
  entry.path = rel;

  enum class Kind { Api, Path, Stream, BadRequest, NotFound } kind = Kind::Path;
  std::string bad_request;
  std::optional<FunctionSpec> spec;
  std::optional<WireViolation> violation;
  if (too_large) {
    kind = Kind::BadRequest;
    violation = WireViolation{413, "a body over " + std::to_string(kMaxFormBody) + " bytes"};
    if (below_base && rel.rfind("/api/", 0) == 0) entry.path = "/api/" + std::string(kRedacted);
  } else if (streaming) {
    kind = Kind::Stream;
    if (streaming->first.prefix == kUploaderPath) violation = check_uploader(req);
  } else if (!below_base) {
    kind = Kind::NotFound;
  } else if (rel == "/api/rpc.php") {
    // Only the first "token" and "function" are taken; repeats go to fields. Example:
    // "function=a&function=b" calls a, and "function" with value "b" becomes a field.
    auto fields = parse_form_body(req.body);
    if (!fields) {
      kind = Kind::BadRequest;
      bad_request = "the form body has a bad escape";
    } else {
      kind = Kind::Api;
      call.rpc = true;
      for (auto& [name, value] : *fields) {
        if (name == "token" && call.token.empty()) call.token = value;
        else if (name == "function" && call.function.empty()) call.function = value;
        else call.fields.emplace_back(name, value);
      }
      violation = check_rpc(req);
    }
  } else if (rel.rfind("/api/", 0) == 0) {
    FunctionPath fp;
    // Drops "/api/", which is 5 characters, leaving "token/function/args...".
    std::string_view api_rest = std::string_view(rel).substr(5);
    switch (parse_function_path(api_rest, fp, &bad_request)) {
      case PathParse::Ok:
        kind = Kind::Api;
        call.token = fp.token;
        call.function = fp.function;
        call.arguments = std::move(fp.arguments);
        violation = check_function_path(req, api_rest, call.token, call.function,
                                        call.arguments);
        break;
      case PathParse::Malformed:
        kind = Kind::BadRequest;
        // What follows "/api/" holds the token and the arguments: none of it is logged.
        entry.path = "/api/" + std::string(kRedacted);
        break;
      case PathParse::NotFunctionPath: kind = Kind::Path; break;
    }
  }

  if (kind == Kind::Api) {
    spec = functions_.find(call.function);
    if (const WireRule* rule = find_wire_rule(call.function)) call.field_list_at = rule->field_list_at;
    entry.function = call.function;
    entry.rpc = call.rpc;
    SessionCheck session = users_->check_session(call.token);
    entry.token = session.label;
    // The empty token and "*" get no digest.
    if (!call.token.empty() && call.token != "*") entry.secrets["token"] = SecretDigest(call.token);
    if (session.state == TokenState::Valid) {
      call.user = users_->find_id(session.user_id);
      if (call.user) entry.user = call.user->login;
    }
    // An unknown function's arguments may be anything: none of them is logged readably.
    if (call.rpc) {
      entry.path = "/api/rpc.php";
      for (const auto& [name, value] : call.fields) {
        // With no spec every field is redacted, since an unknown function's fields may hold
        // anything.
        bool secret = !spec || looks_secret_field(name) ||
                      std::count(spec->secret_fields.begin(), spec->secret_fields.end(), name);
        if (secret) entry.secrets[name] = SecretDigest(value);
        entry.arguments.push_back(name + "=" + (secret ? std::string(kRedacted) : value));
      }
    } else {
      entry.path = "/api/" + std::string(kRedacted) + "/" + call.function + "/";
      for (size_t i = 0; i < call.arguments.size(); ++i) {
        bool secret = !spec || std::count(spec->secret_arguments.begin(),
                                          spec->secret_arguments.end(), i);
        if (secret) entry.secrets["arg" + std::to_string(i)] = SecretDigest(call.arguments[i]);
        entry.arguments.push_back(secret ? std::string(kRedacted) : call.arguments[i]);
      }
    }
  }
  if (violation) entry.refused = violation->reason;
  if (kind == Kind::BadRequest && !violation) entry.refused = bad_request;
  // Taken before the entry is logged, so a release made by a test that has already seen the entry
  // still frees this request's stall.
  const uint64_t arrived_after = releases();
  uint64_t seq = log_.add(entry);

  // The wire rules come first: a request the client would never send is refused whatever
  // a test scripted.
  if (violation) {
    Reply refusal;
    if (kind == Kind::Stream) {
      add_text(refusal.answer("error", violation->reason), "success", "n");
      refusal.set_status(violation->http_status);
    } else {
      refusal.http(violation->http_status, std::to_string(violation->http_status) + " " +
                                               reason_of(violation->http_status) + ": " +
                                               violation->reason + "\n");
    }
    // A body that was refused for its size is unread, so the connection closes. A refused upload
    // drains its body so the next request on the connection starts at the right byte.
    if (too_large) {
      res.set_header("Connection", "close");
    } else if (kind == Kind::Stream) {
      BodyStream(req, *reader).drain();  // keeps the connection in step for the answer
    }
    res.status = refusal.status();
    set_text_body(res, refusal.body(), refusal.content_type(), BodyShaping{});
    log_.finish(seq, res.status, {});
    return;
  }

  // The network's conditions: latency, then a random failure, then the scripted faults.
  take_fault_file();
  if (!wait_while_paused()) {
    drop_connection(req);
    log_.finish(seq, 0, "paused, service stopped");
    return;
  }
  const NetworkConditions net = conditions();
  Draw luck = draw();
  // With no baseline, this latency stall ends early only on a release after it starts.
  if (luck.latency.count() > 0 && !stall(luck.latency)) {
    drop_connection(req);
    log_.finish(seq, 0, "latency, service stopped");
    return;
  }
  std::optional<Fault> fault;
  std::string fault_text;
  // A random failure replaces any scripted fault, so no scripted fault is taken from the queue for
  // this request.
  if (luck.fail) {
    using FailKind = NetworkConditions::FailKind;
    if (net.fail_kind == FailKind::Status) {
      fault = Fault::status(net.fail_status);
      fault_text = "random status " + std::to_string(net.fail_status);
    } else {
      if (net.fail_kind == FailKind::Reset) reset_connection(req);
      else drop_connection(req);
      log_.finish(seq, 0, net.fail_kind == FailKind::Reset ? "random reset" : "random drop");
      return;
    }
  } else {
    fault = next_fault(call.function, rel, req.method);
    fault_text = fault ? fault->describe() : std::string();
  }
  // Uses the baseline from before logging, so a stall "until released" ends if the test released
  // it after seeing it in the log.
  if (fault && fault->stall.count() > 0 && !stall(fault->stall, arrived_after)) {
    drop_connection(req);
    log_.finish(seq, 0, fault_text + ", service stopped");
    return;
  }

  Reply reply;
  BodyShaping shaping;
  shaping.service = this;
  if (net.rate_down)
    shaping.pacer = std::make_shared<Pacer>(
        net.rate_down, [this](std::chrono::steady_clock::time_point t) { return wait_until(t); });
  // These faults act on the request body. For a body already read whole they cannot apply, so the
  // connection just closes.
  bool reads_body = fault && (fault->kind == Fault::Kind::CutRequest ||
                              fault->kind == Fault::Kind::StopReading);
  bool close = fault && (fault->kind == Fault::Kind::Close || (reads_body && !streaming));
  if (close) {
    drop_connection(req);
    res.status = 500;  // never reaches the client
    log_.finish(seq, 0, fault_text);
    return;
  }
  if (fault && fault->kind == Fault::Kind::CutBody) shaping.cut = fault->cut_after;
  if (fault && fault->kind == Fault::Kind::StallBody) {
    shaping.pause_after = fault->cut_after;
    shaping.pause = fault->pause;
  }
  // Without Range the handler answers the whole content.
  if (fault && fault->kind == Fault::Kind::IgnoreRange) mutable_req.headers.erase("Range");

  std::optional<BodyStream> body;
  std::optional<Pacer> up_pacer;
  // up_pacer lives on this stack frame and the BodyStream points to it, so both must outlive the
  // handler call below.
  if (streaming) {
    std::optional<size_t> cut_request;
    std::function<void()> at_cut;
    if (reads_body) cut_request = fault->cut_after;
    if (fault && fault->kind == Fault::Kind::StopReading)
      at_cut = [this, pause = fault->pause] { stall(pause); };
    if (net.rate_up)
      up_pacer.emplace(net.rate_up,
                       [this](std::chrono::steady_clock::time_point t) { return wait_until(t); });
    body.emplace(req, *reader, cut_request, std::move(at_cut), up_pacer ? &*up_pacer : nullptr);
    call.body = &*body;
  }

  // A scripted answer replaces the handler, but a streamed body is still drained below.
  bool answered_by_fault = true;
  if (fault && fault->kind == Fault::Kind::Status) {
    reply.http(fault->http_status,
               std::to_string(fault->http_status) + " " + reason_of(fault->http_status) + "\n");
  } else if (fault && fault->kind == Fault::Kind::ProviderError) {
    reply.http(fault->http_status,
               std::to_string(fault->http_status) + " " + reason_of(fault->http_status) + "\n");
    // The fault's text travels base64-encoded in the named header.
    reply.set_header(fault->header, base64_encode(fault->text));
  } else if (fault && fault->kind == Fault::Kind::ApiError) {
    reply.answer(fault->api_status, fault->text);
    reply.set_status(fault->http_status);
  } else if (fault && fault->kind == Fault::Kind::EmptyBody) {
    reply.http(200, "", "text/xml; charset=utf-8");
  } else if (fault && fault->kind == Fault::Kind::HtmlBody) {
    reply.http(200,
               "<!DOCTYPE html>\n<html><head><title>Service Unavailable</title></head>"
               "<body><h1>Service Unavailable</h1><p>Please try again later.</p></body></html>\n",
               "text/html; charset=utf-8");
  } else {
    answered_by_fault = false;
  }
  if (answered_by_fault) {
    // the scripted answer stands
  } else if (kind == Kind::Stream) {
    streaming->first.handler(call, reply);
  } else if (kind == Kind::NotFound) {
    reply.http(404, "404 Not Found\n");
  } else if (kind == Kind::BadRequest) {
    reply.http(400, "400 Bad Request: " + bad_request + "\n");
  } else if (kind == Kind::Api) {
    // An unknown function and a missing session get API error answers rather than HTTP errors.
    if (!spec) {
      reply.answer("error", "Unknown function: " + call.function);
    } else if (spec->needs_session && !call.user) {
      reply.answer("login_token_expired", "Session token expired or unknown.");
    } else {
      spec->handler(call, reply);
    }
  } else if (auto path = functions_.find_path(req.method, rel)) {
    path->handler(call, reply);
  } else {
    reply.http(404, "404 Not Found\n");
  }

  if (body) {
    // An answer that did not look at the body still reads it, so that the connection
    // stays in step for the next request.
    if (!body->consumed()) body->drain();
    // The log records the bytes actually received, not the declared length.
    log_.set_body_size(seq, body->received());
    // An incomplete upload gets no answer. Only a cut body ends the connection here.
    if (body->broken()) {
      res.status = 500;  // never reaches the client
      log_.finish(seq, 0, fault_text.empty() ? "body not received whole" : fault_text);
      if (body->cut()) {
        // A body left unread fills the socket's buffers: only a reset ends the sender's wait.
        if (fault && fault->kind == Fault::Kind::StopReading) reset_connection(req);
        else drop_connection(req);
      }
      return;
    }
  }

  // Applied last, so it overrides whatever content type the handler or fault answer set.
  if (fault && fault->kind == Fault::Kind::ContentType) reply.set_content_type(fault->text);
  res.status = reply.status();
  for (const auto& [name, value] : reply.headers()) res.set_header(name, value);
  // File answers stream from disk, and all others are sent from memory; both follow the cut, pause
  // and rate shaping.
  if (reply.is_file()) set_file_body(res, reply, shaping);
  else set_text_body(res, reply.body(), reply.content_type(), shaping);
  log_.finish(seq, res.status, fault_text);
}

}  // namespace testservice
