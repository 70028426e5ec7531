/*
 * Runs HTTP/1.1 requests through libcurl's multi interface on the caller's own thread, and moves
 * data only while the caller is inside send, write, end_send or read. A Session holds the shared
 * options, a pool of idle channels stamped with a generation, and the cancel state of each live
 * request. A Request takes a channel when it starts and hands it back when destroyed, so later
 * requests reuse the connection. The call order is either send, or begin_send then write until the
 * declared length is reached then end_send, and after that read until it returns fewer bytes than
 * asked. libcurl callbacks fill the status, headers and a bounded body buffer, and pause a
 * direction when the buffer is full or no upload bytes are waiting; cancellation may come from any
 * thread and wakes both the poll and the pacing wait.
 */
#include "platform/http_session.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace platform::http {

namespace {

// Body bytes that may wait for the caller before libcurl is paused (plus one chunk).
constexpr std::size_t kBodyBufferCap = 256 * 1024;
// Longest poll: cancellation also wakes the poll at once, this only bounds surprises.
constexpr int kPollMs = 100;

void global_init() {
  // libcurl's global init must run once before any handle is made, and call_once keeps that true
  // when sessions are built on several threads at once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The unsigned char cast keeps tolower defined for bytes above 0x7F; the comparison is
           // byte by byte, so it only folds single-byte letters.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Only the end also drops CR and LF, so a raw header line from libcurl loses its line ending
  // here.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_token_char(char c) {
  // These are the token characters of the HTTP standard; header names and the method must consist
  // of them alone.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool valid_host(std::string_view host) {
  // Only the characters are checked, not their arrangement; colons and brackets are let through so
  // IPv6 literals and host:port forms pass.
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
           c == ':' || c == '[' || c == ']';
  });
}

std::string bracketed(const std::string& host) {
  // For example "::1" becomes "[::1]", while "[::1]" and "example.org" come back unchanged.
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

// "host", "host:port", "[v6]:port" -> proxy address with the port (80 when missing).
std::optional<std::string> proxy_address(const std::string& spec) {
  if (!valid_host(spec)) return std::nullopt;
  std::string host = spec;
  std::string port;
  // Both are last positions; a single colon that is also the first one means host:port.
  const auto close = spec.rfind(']');
  const auto colon = spec.rfind(':');
  if (spec.front() == '[') {
    if (close == std::string::npos) return std::nullopt;
    host = spec.substr(0, close + 1);
    if (close + 1 < spec.size()) {
      // After the closing bracket only ":port" may follow; "[::1]x" is refused.
      if (spec[close + 1] != ':') return std::nullopt;
      port = spec.substr(close + 2);
    }
  } else if (colon != std::string::npos && spec.find(':') == colon) {
    host = spec.substr(0, colon);
    port = spec.substr(colon + 1);
  } else if (colon != std::string::npos) {
    host = "[" + spec + "]";  // a bare IPv6 address
  }
  // ":8080" leaves an empty host and "[]:80" an empty literal; both are refused.
  if (host.empty() || host == "[]") return std::nullopt;
  if (port.empty()) port = "80";
  // The five-digit cap keeps stoi from overflowing before the range test; "99999" passes the cap
  // but fails the bound, "0" is refused, and "proxy:" has reached here with the port 80.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
      std::stoi(port) == 0 || std::stoi(port) > 65535)
    return std::nullopt;
  return "http://" + host + ":" + port;
}

// CONNECT answers are kept from the header callback, so the proxy's own reason phrase never
// arrives; these give the made-up status line a text, and other codes get none.
std::string connect_reason(long code) {
  switch (code) {
    case 403: return "Forbidden";
    case 407: return "Proxy Authentication Required";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

// One connection's worth of libcurl: the easy handle with the multi handle that owns its
// connection cache. Kept together so a later request reuses the connection.
struct Channel {
  // Either init may return null; start checks both before using the channel.
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  // Compared with the session's generation in give_back, so a channel that was busy during
  // disconnect is destroyed instead of pooled.
  std::uint64_t generation = 0;
  Channel() = default;
  // Both handles are owned raw pointers; a copy would clean them up twice.
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    // The easy handle is taken out of the multi handle by the request's detach before the channel
    // reaches this destructor.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

}  // namespace

// Cancellation of one request, reachable from any thread.
struct CancelState {
  std::mutex m;  // leaf lock: nothing is locked while holding it
  std::condition_variable cv;
  // Atomic so that callbacks and drive can test it without taking m.
  std::atomic<bool> cancelled{false};
  // Set by attach and cleared by detach under m, so cancel never reads it halfway through a
  // change.
  CURLM* multi = nullptr;  // the multi handle of the running transfer, for the wake-up

  // Sets the flag, wakes curl_multi_poll in drive (libcurl lets the wake-up be called from another
  // thread) and wakes the condition wait in pace.
  void cancel() {
    std::lock_guard lock(m);
    cancelled = true;
    if (multi) curl_multi_wakeup(multi);
    cv.notify_all();
  }
};

struct SessionCore {
  // Session::cancel holds this lock while it calls each CancelState::cancel, so the order must
  // never be reversed.
  mutable std::mutex m;  // taken before any CancelState::m
  SessionOptions options;
  // Used last in, first out, so the channel returned most recently, whose connection is likeliest
  // still open, is reused first.
  std::vector<std::unique_ptr<Channel>> idle;
  std::uint64_t generation = 0;
  // Sticky until reset_cancel, and copied into each request opened while it is set.
  bool cancelled = false;
  // Each live request's cancel state, so Session::cancel reaches them; a request removes its own
  // entry when destroyed.
  std::vector<std::shared_ptr<CancelState>> active;

  // The pool only ever holds channels of the current generation, because disconnect empties it
  // when it bumps the number; new channels get the current stamp.
  std::unique_ptr<Channel> take_channel() {
    std::lock_guard lock(m);
    if (!idle.empty()) {
      auto channel = std::move(idle.back());
      idle.pop_back();
      return channel;
    }
    auto channel = std::make_unique<Channel>();
    channel->generation = generation;
    return channel;
  }

  void give_back(std::unique_ptr<Channel> channel) {
    std::lock_guard lock(m);
    // A channel from before a disconnect is not pooled and is destroyed when the unique_ptr leaves
    // scope, which closes its connections.
    if (channel->generation == generation) idle.push_back(std::move(channel));
  }
};

// ---------------------------------------------------------------------------------------

struct Request::Impl {
  // Shared, so the session state outlives the Session object for as long as any request uses it.
  std::shared_ptr<SessionCore> core;
  // The same object sits in core->active, which lets Session::cancel reach this request.
  std::shared_ptr<CancelState> cancel_state = std::make_shared<CancelState>();
  Target target;
  std::vector<std::pair<std::string, std::string>> request_headers;
  // Bytes per second for pace, zero meaning no limit; atomic because set_max_bytes_per_second may
  // run on another thread.
  std::atomic<std::uint64_t> max_rate{0};
  Error error;

  // Taken at the first start and kept across later starts of the same request.
  std::unique_ptr<Channel> channel;
  curl_slist* header_list = nullptr;
  // libcurl writes its message text here; reset_answer empties it before each attempt.
  char errbuf[CURL_ERROR_SIZE] = {};
  bool attached = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  int attempts = 0;
  // Set from connect_retries, raised to at least 1; attempts counts connection tries made for this
  // start.
  int max_attempts = 1;

  // The stall limit: when a byte last moved (or the wait for the server began).
  std::chrono::milliseconds stall_limit{0};
  std::chrono::milliseconds quiet_limit{0};
  std::function<void()> on_quiet;
  bool quiet_told = false;
  std::chrono::steady_clock::time_point last_progress;
  // Starting at -1 makes the first progress report count as movement.
  curl_off_t seen_down = -1;
  curl_off_t seen_up = -1;

  // write and end_send need streaming and read needs answered; failed is set by fail.
  enum class Phase { opened, streaming, answered, failed } phase = Phase::opened;

  // The answer: the last header block seen.
  int status = 0;
  std::string reason;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  // True between a status line and its blank line; header lines outside a block, such as trailers,
  // are ignored.
  bool block_open = false;
  // True once a final block (status 200 or more) is complete, or once body bytes arrive.
  bool headers_ready = false;

  // Body bytes waiting for the caller.
  std::string body;
  // Read offset into body; bytes before it were already handed to the caller.
  std::size_t body_pos = 0;
  bool recv_paused = false;

  // Request body: in memory (send) or handed over block by block (write).
  bool has_body = false;
  bool streamed = false;
  std::string memory_body;
  // The declared length of a streamed body; upload_consumed counts bytes handed to libcurl in
  // either mode.
  std::uint64_t upload_total = 0;
  std::uint64_t upload_consumed = 0;
  // Points into the caller's buffer during one write call only; it is not owned.
  const char* pending = nullptr;
  std::size_t pending_len = 0;
  bool send_paused = false;
  // Set when libcurl first asks for body bytes; begin_send waits for it.
  bool send_wanted = false;
  bool early_answer = false;  // the server answered (>= 300) before the body was complete

  // Pacing.
  std::uint64_t rate_seen = 0;
  std::chrono::steady_clock::time_point rate_start;
  std::uint64_t rate_bytes = 0;

  ~Impl() {
    // The easy handle must leave the multi handle before the channel is pooled or destroyed.
    detach();
    if (header_list) curl_slist_free_all(header_list);
    if (channel && core) core->give_back(std::move(channel));
    if (core) {
      std::lock_guard lock(core->m);
      // After this, Session::cancel no longer reaches this request.
      std::erase(core->active, cancel_state);
    }
  }

  bool cancelled() const { return cancel_state->cancelled.load(); }

  bool fail(int code, std::string detail = {}) {
    // Always returns false so callers can write return fail(...).
    error = make_error(code, std::move(detail));
    phase = Phase::failed;
    return false;
  }

  bool fail_cancelled() {
    // Taking the handle out of the multi handle stops libcurl from doing more for this request.
    detach();
    return fail(errc::operation_cancelled);
  }

  // -- libcurl callbacks ---------------------------------------------------------------

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    // Any header byte counts as movement for the stall and quiet limits; returning fewer than n
    // bytes would abort the transfer.
    auto* self = static_cast<Impl*>(user);
    const size_t n = size * count;
    self->moved();
    self->header_line(std::string_view(data, n));
    return n;
  }

  void header_line(std::string_view raw) {
    // Each status line starts a new block and drops the last one, so after a 100 Continue only the
    // final answer's headers remain.
    if (raw.starts_with("HTTP/")) {
      status_line = std::string(trim(raw));
      headers.clear();
      status = 0;
      reason.clear();
      block_open = true;
      headers_ready = false;
      const auto sp = status_line.find(' ');
      // For "HTTP/1.1 404 Not Found" the space is at 8, the code is "404" and the reason starts at
      // 13 ("Not Found"); "HTTP/1.1 200" yields status 200 with no reason.
      if (sp != std::string::npos && status_line.size() >= sp + 4) {
        const std::string code = status_line.substr(sp + 1, 3);
        if (std::all_of(code.begin(), code.end(), ::isdigit)) status = std::stoi(code);
        if (status_line.size() > sp + 5) reason = status_line.substr(sp + 5);
      }
      return;
    }
    if (!block_open) return;  // trailers and the like
    const std::string_view line = trim(raw);
    if (line.empty()) {
      block_open = false;
      // A 1xx block ends without setting headers_ready, so waits continue until the final answer.
      if (status >= 200) headers_ready = true;
      return;
    }
    // The raw line is tested, since trim has removed the leading blank that marks a continuation.
    if ((raw.front() == ' ' || raw.front() == '\t') && !headers.empty()) {
      headers.back().second += " ";
      headers.back().second += line;  // an old-style folded line
      return;
    }
    const auto colon = line.find(':');
    // Lines without a colon are dropped.
    if (colon == std::string_view::npos) return;
    headers.emplace_back(std::string(trim(line.substr(0, colon))),
                         std::string(trim(line.substr(colon + 1))));
  }

  // Returning 0 on cancel makes libcurl end the transfer with a write error; body bytes also mean
  // the headers are complete.
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t n = size * count;
    if (self->cancelled()) return 0;
    self->headers_ready = true;
    self->moved();
    // A refused chunk is kept by libcurl and offered again after unpause, so the buffer grows to
    // at most the cap plus one chunk: with 250 KiB unread a 16 KiB chunk is taken, and the next
    // one is paused.
    if (self->body.size() - self->body_pos >= kBodyBufferCap) {
      self->recv_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // A fully read buffer is reset; otherwise the read prefix is cut only once it passes the cap,
    // so bytes are not moved on every chunk.
    if (self->body_pos > 0 && self->body_pos == self->body.size()) {
      self->body.clear();
      self->body_pos = 0;
    } else if (self->body_pos > kBodyBufferCap) {
      self->body.erase(0, self->body_pos);
      self->body_pos = 0;
    }
    self->body.append(data, n);
    return n;
  }

  // Aborts on cancel; a body in memory is copied from upload_consumed, and returning 0 at its end
  // tells libcurl the body is complete.
  static size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t room = size * count;
    if (self->cancelled()) return CURL_READFUNC_ABORT;
    self->send_wanted = true;
    if (!self->streamed) {
      const size_t n = std::min<size_t>(room, self->memory_body.size() - self->upload_consumed);
      std::memcpy(buffer, self->memory_body.data() + self->upload_consumed, n);
      self->upload_consumed += n;
      return n;
    }
    // A streamed body stops once every declared byte went out or the server has already answered.
    if (self->early_answer || self->upload_consumed >= self->upload_total) return 0;
    if (self->pending_len == 0) {
      // write clears this flag and resumes sending after it sets pending.
      self->send_paused = true;
      return CURL_READFUNC_PAUSE;
    }
    const size_t n = std::min(room, self->pending_len);
    std::memcpy(buffer, self->pending, n);
    self->pending += n;
    self->pending_len -= n;
    self->upload_consumed += n;
    return n;
  }

  // libcurl rewinds when it must send the request again on a fresh connection. A body in
  // memory can go again; a streamed one only before any of it was taken.
  static int on_seek(void* user, curl_off_t offset, int origin) {
    // Only absolute, non-negative positions are accepted; a body in memory can rewind to any
    // offset within its size.
    auto* self = static_cast<Impl*>(user);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    if (!self->streamed) {
      if (static_cast<std::uint64_t>(offset) > self->memory_body.size())
        return CURL_SEEKFUNC_FAIL;
      self->upload_consumed = static_cast<std::uint64_t>(offset);
      return CURL_SEEKFUNC_OK;
    }
    if (offset == 0 && self->upload_consumed == 0) return CURL_SEEKFUNC_OK;
    return CURL_SEEKFUNC_CANTSEEK;
  }

  // libcurl calls this often even when nothing moves, so only changed counters count as movement;
  // a nonzero return aborts the transfer, which ends connects and lookups on cancel.
  static int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* self = static_cast<Impl*>(user);
    if (down != self->seen_down || up != self->seen_up) {
      self->seen_down = down;
      self->seen_up = up;
      self->moved();
    }
    return self->cancelled() ? 1 : 0;
  }

  void moved() {
    // New movement also ends the current quiet spell, so on_quiet may fire again later.
    last_progress = std::chrono::steady_clock::now();
    quiet_told = false;
  }

  // Tells the caller once per quiet spell that the server has said nothing for a while.
  void notice_quiet() {
    // Checked once per turn of drive, so the notice can come up to about kPollMs late; on_quiet
    // runs on the caller's thread.
    if (quiet_told || !on_quiet || quiet_limit.count() <= 0) return;
    if (std::chrono::steady_clock::now() - last_progress <= quiet_limit) return;
    quiet_told = true;
    on_quiet();
  }

  bool stalled() const {
    // A limit of zero or less turns the check off.
    return stall_limit.count() > 0 && std::chrono::steady_clock::now() - last_progress > stall_limit;
  }

  // -- transfer control ----------------------------------------------------------------

  void detach() {
    // The attached flag makes repeated calls harmless; the multi pointer is cleared after the
    // handle leaves.
    if (!attached) return;
    curl_multi_remove_handle(channel->multi, channel->easy);
    std::lock_guard lock(cancel_state->m);
    cancel_state->multi = nullptr;
    attached = false;
  }

  bool attach() {
    // The multi handle is given to the cancel state only after the handle is in it, so a wake-up
    // always reaches a running transfer.
    if (curl_multi_add_handle(channel->multi, channel->easy) != CURLM_OK)
      return fail(errc::internal_error);
    std::lock_guard lock(cancel_state->m);
    cancel_state->multi = channel->multi;
    attached = true;
    return true;
  }

  void reset_answer() {
    // Clears what an earlier attempt left behind; upload counters are left to start, and a retry
    // only happens when none were sent.
    status = 0;
    reason.clear();
    status_line.clear();
    headers.clear();
    block_open = false;
    headers_ready = false;
    body.clear();
    body_pos = 0;
    recv_paused = false;
    finished = false;
    result = CURLE_OK;
    send_paused = false;
    send_wanted = false;
    early_answer = false;
    errbuf[0] = 0;
  }

  void unpause() {
    // The mask gives the new pause state: a direction whose flag the caller cleared resumes, and
    // one still flagged stays paused.
    if (!attached) return;
    curl_easy_pause(channel->easy, (recv_paused ? CURLPAUSE_RECV : 0) |
                                       (send_paused ? CURLPAUSE_SEND : 0));
  }

  // A connection attempt failed: nothing of the request went out, so it may go again.
  bool may_retry(CURLcode rc) const {
    // A nonzero CONNECT code means a proxy answered, which is not a plain connect failure. With
    // max_attempts 3, the third failed try ends the request because attempts is no longer below
    // the limit.
    if (rc != CURLE_COULDNT_CONNECT && rc != CURLE_OPERATION_TIMEDOUT) return false;
    long connect_code = 0;
    curl_easy_getinfo(channel->easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    return attempts < max_attempts && upload_consumed == 0 && status == 0 &&
           connect_code == 0 && !cancelled();
  }

  void collect_done() {
    int left = 0;
    // A retry removes and re-adds the same easy handle, which restarts the transfer with the same
    // options; moved gives the new attempt a full stall period.
    while (CURLMsg* msg = curl_multi_info_read(channel->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const CURLcode rc = msg->data.result;
      if (rc != CURLE_OK && may_retry(rc)) {
        ++attempts;
        moved();
        curl_multi_remove_handle(channel->multi, channel->easy);
        reset_answer();
        curl_multi_add_handle(channel->multi, channel->easy);
        return;
      }
      finished = true;
      result = rc;
      long connect_code = 0;
      curl_easy_getinfo(channel->easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
      // CONNECT headers are kept from the header callback, so a refusal has no headers of its own;
      // a status line is made from the code and the result is cleared so answered and read treat
      // it as a normal answer.
      if (rc != CURLE_OK && connect_code >= 300 && !cancelled()) {
        // The proxy refused the tunnel: that refusal is the answer (a 407 must reach the
        // caller so it can ask for credentials).
        headers.clear();
        status = static_cast<int>(connect_code);
        reason = connect_reason(connect_code);
        status_line = "HTTP/1.1 " + std::to_string(status) + (reason.empty() ? "" : " ") + reason;
        headers_ready = true;
        result = CURLE_OK;
      }
    }
  }

  // Runs libcurl on this thread until `done()` holds or the transfer finished. False only
  // when cancelled or libcurl's multi interface failed (error set).
  template <typename Pred>
  bool drive(Pred done) {
    // The predicate is tested again after perform because the callbacks run inside it; when it
    // then holds, the poll is skipped. curl_multi_poll returns on socket activity, on the timeout
    // or on a wake-up from cancel.
    moved();  // the caller's own time between calls is no stall
    for (;;) {
      if (cancelled()) return fail_cancelled();
      if (done() || finished) return true;
      if (stalled()) {
        detach();
        return fail(errc::timeout, "no data for " + std::to_string(stall_limit.count()) + " ms");
      }
      notice_quiet();
      int running = 0;
      if (curl_multi_perform(channel->multi, &running) != CURLM_OK) {
        detach();
        return fail(errc::internal_error);
      }
      collect_done();
      if (done() || finished) continue;
      curl_multi_poll(channel->multi, nullptr, 0, kPollMs, nullptr);
    }
  }

  // Holds the caller to the byte rate after `n` more bytes went through.
  bool pace(std::size_t n) {
    using namespace std::chrono;
    // The due time is rate_start plus rate_bytes divided by rate: at 1000 bytes per second, 500
    // bytes are due 0.5 s after the window began. Zero turns pacing off and forgets the window.
    std::uint64_t rate = max_rate.load();
    if (rate == 0) {
      rate_seen = 0;
      return true;
    }
    auto now = steady_clock::now();
    if (rate != rate_seen) {
      rate_seen = rate;
      rate_start = now;
      rate_bytes = 0;
    }
    rate_bytes += n;
    for (;;) {
      const auto due = rate_start + duration_cast<steady_clock::duration>(
                                        duration<double>(double(rate_bytes) / double(rate)));
      now = steady_clock::now();
      if (due <= now) {
        if (now - due > seconds(1)) {  // the caller was slow: no burst to catch up
          rate_start = now;
          rate_bytes = 0;
        }
        return true;
      }
      {
        // Waits in slices of at most kPollMs, so cancel or a rate change is seen quickly.
        std::unique_lock lock(cancel_state->m);
        cancel_state->cv.wait_until(lock, std::min(due, now + milliseconds(kPollMs)),
                                    [&] { return cancel_state->cancelled.load(); });
      }
      if (cancelled()) return fail_cancelled();
      rate = max_rate.load();
      if (rate != rate_seen) {  // a new limit counts from now
        rate_seen = rate;
        rate_start = steady_clock::now();
        rate_bytes = 0;
        return true;
      }
    }
  }

  // -- setting up ----------------------------------------------------------------------

  std::optional<std::string> url() const {
    if (!valid_host(target.host)) return std::nullopt;
    std::string path = target.path;
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    // Control bytes or blanks would split or bend the request line; '#' would be dropped.
    for (unsigned char c : path)
      if (c <= 0x20 || c == 0x7F || c == '#') return std::nullopt;
    const unsigned port = target.port ? target.port : (target.secure ? 443 : 80);
    return std::string(target.secure ? "https://" : "http://") + bracketed(target.host) + ":" +
           std::to_string(port) + path;
  }

  const std::string* request_header(std::string_view name) const {
    // The first match wins, without regard to case.
    for (const auto& [n, v] : request_headers)
      if (iequals(n, name)) return &v;
    return nullptr;
  }

  bool configure() {
    // The options are copied under the lock, so set_options only affects requests started later.
    SessionOptions options;
    {
      std::lock_guard lock(core->m);
      options = core->options;
    }
    const auto address = url();
    if (!address) return fail(errc::invalid_url);
    // The method must be a token, so it cannot carry a space or line break into the request line.
    if (target.verb.empty() ||
        !std::all_of(target.verb.begin(), target.verb.end(), is_token_char))
      return fail(errc::invalid_url);

    CURL* h = channel->easy;
    curl_easy_reset(h);  // keeps the connection cache
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, address->c_str());
    // Limits the URL to these two schemes; with no redirect following and PATH_AS_IS, redirects
    // reach the caller and the path goes out without dot segments removed.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);  // a cancelled name lookup is not waited for
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 65536L);
    if (!options.user_agent.empty())
      curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(options.connect_timeout.count()));
    // Checks both the certificate chain and that the certificate names the host.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());

    switch (options.proxy.mode) {
      case ProxyMode::direct:
        curl_easy_setopt(h, CURLOPT_PROXY, "");  // also ignores the environment
        break;
      case ProxyMode::system:
        break;  // libcurl reads http_proxy, https_proxy, all_proxy and no_proxy itself
      case ProxyMode::named: {
        const auto proxy = proxy_address(options.proxy.host);
        if (!proxy) return fail(errc::invalid_url);
        curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");  // no bypass list, not even from the environment
        break;
      }
    }
    if (options.proxy.mode != ProxyMode::direct && !options.proxy.user.empty()) {
      // Basic only: sent with the first request, so a streamed body never has to go twice.
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, options.proxy.user.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, options.proxy.password.c_str());
    }
    // Keeps the proxy's CONNECT answer out of header_line; collect_done makes a status for a
    // refusal.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    // The transfer-info callback only runs when progress reporting is on.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);

    const std::uint64_t length = streamed ? upload_total : memory_body.size();
    // UPLOAD alone makes libcurl send PUT; any other verb with a body is named with CUSTOMREQUEST
    // while the upload stays.
    if (target.verb == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (has_body) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(length));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &Impl::on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, this);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &Impl::on_seek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, this);
      if (target.verb != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, target.verb.c_str());
    } else if (target.verb == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, target.verb.c_str());
    }

    // libcurl keeps a pointer to this list, so it lives until the next start or the destructor.
    if (header_list) curl_slist_free_all(header_list);
    header_list = nullptr;
    for (const auto& [name, value] : request_headers) {
      // With no body the caller's Content-Length is dropped without a check.
      if (iequals(name, "Content-Length")) {
        // libcurl sends the real length; a different one given by the caller is a mistake.
        if (has_body && value != std::to_string(length)) return fail(errc::invalid_header);
        continue;
      }
      header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
    }
    // libcurl would add "Expect: 100-continue" on its own; only the caller decides that.
    if (!request_header("Expect")) header_list = curl_slist_append(header_list, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
    return true;
  }

  bool start() {
    // Resets everything a previous start left, so the same request can be started again on its
    // kept channel.
    error = {};
    detach();
    reset_answer();
    upload_consumed = 0;
    pending = nullptr;
    pending_len = 0;
    // A request opened or cancelled before starting fails here without touching the network.
    if (cancelled()) return fail(errc::operation_cancelled);
    if (!channel) channel = core->take_channel();
    if (!channel->multi || !channel->easy) return fail(errc::internal_error);
    if (!configure()) return false;
    {
      std::lock_guard lock(core->m);
      // Read under the lock again, after configure's own copy, so these limits come from the
      // current options.
      max_attempts = std::max(1, core->options.connect_retries);
      stall_limit = core->options.stall_limit;
      quiet_limit = core->options.quiet_limit;
      on_quiet = core->options.on_quiet;
    }
    seen_down = seen_up = -1;
    attempts = 1;
    return attach();
  }

  bool transport_failure() {
    long verify = 0;
    // The TLS verification result is passed on with the libcurl code, so the error can name a
    // certificate problem.
    curl_easy_getinfo(channel->easy, CURLINFO_SSL_VERIFYRESULT, &verify);
    // libcurl checks the host name itself and then leaves no usable verification result.
    if (result == CURLE_PEER_FAILED_VERIFICATION &&
        std::string_view(errbuf).find("target host name") != std::string_view::npos)
      verify = X509_V_ERR_HOSTNAME_MISMATCH;
    detach();
    if (cancelled()) return fail(errc::operation_cancelled);
    return fail(error_from_curl(result, verify), errbuf);
  }

  // After the headers of the final answer (or the end of the transfer).
  // Once the final answer's headers are in, the send succeeded even if the transfer broke
  // afterwards (a cut body, or a server that answered early and closed while we were still
  // sending): read() reports the failure after the bytes that did arrive.
  bool answered() {
    // A broken transfer counts as a failure only when no final headers arrived; a missing status
    // means no usable status line was seen.
    if (cancelled()) return fail_cancelled();
    if (finished && result != CURLE_OK && !headers_ready) return transport_failure();
    if (status == 0) {
      detach();
      return fail(errc::invalid_server_response);
    }
    phase = Phase::answered;
    return true;
  }

  bool answer_ready() const { return headers_ready; }
};

// ---------------------------------------------------------------------------------------

Session::Session(SessionOptions options) : core_(std::make_shared<SessionCore>()) {
  // Safe to call for every session; the libcurl global setup still runs once.
  global_init();
  core_->options = std::move(options);
}

Session::~Session() = default;

Request Session::open_request(Target target) {
  auto impl = std::make_unique<Request::Impl>();
  impl->core = core_;
  impl->target = std::move(target);
  // The flag is read and the state registered under one lock, so a concurrent Session::cancel
  // either is seen here or reaches this request through active.
  std::lock_guard lock(core_->m);
  if (core_->cancelled) impl->cancel_state->cancelled = true;
  core_->active.push_back(impl->cancel_state);
  return Request(std::move(impl));
}

SessionOptions Session::options() const {
  std::lock_guard lock(core_->m);
  // A copy is returned, so later changes to the session do not show in it.
  return core_->options;
}

void Session::set_options(SessionOptions options) {
  std::lock_guard lock(core_->m);
  core_->options = std::move(options);
}

// configure reads these at each start, so they apply to requests started afterwards, such as a
// retry after a 407.
void Session::set_proxy_credentials(std::string user, std::string password) {
  std::lock_guard lock(core_->m);
  core_->options.proxy.user = std::move(user);
  core_->options.proxy.password = std::move(password);
}

void Session::disconnect() {
  // The idle channels are destroyed when closing leaves scope, after the lock is released; the
  // generation bump keeps busy channels from coming back to the pool.
  std::vector<std::unique_ptr<Channel>> closing;
  {
    std::lock_guard lock(core_->m);
    closing.swap(core_->idle);
    ++core_->generation;
  }
}

void Session::cancel() {
  // Reaches every live request now and stays set until reset_cancel, so requests opened meanwhile
  // start cancelled.
  std::lock_guard lock(core_->m);
  core_->cancelled = true;
  for (const auto& state : core_->active) state->cancel();
}

void Session::reset_cancel() {
  // Requests already cancelled stay cancelled; only requests opened later start clean.
  std::lock_guard lock(core_->m);
  core_->cancelled = false;
}

bool Session::cancelled() const {
  std::lock_guard lock(core_->m);
  return core_->cancelled;
}

// ---------------------------------------------------------------------------------------

Request::Request(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from Request has a null impl_, so its methods must not be called.
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

bool Request::add_headers(std::string_view lines) {
  std::vector<std::pair<std::string, std::string>> parsed;
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim(line).empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      impl_->error = make_error(errc::invalid_header);
      return false;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    // A name must be one token, so "Name : v" is refused because of the space before the colon.
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char) ||
        std::any_of(value.begin(), value.end(),
                    [](char c) { return c == '\r' || c == '\n' || c == '\0'; }) ||
        iequals(name, "Transfer-Encoding")) {  // bodies always go with their length
      impl_->error = make_error(errc::invalid_header);
      return false;
    }
    parsed.emplace_back(std::string(name), std::string(value));
  }
  for (auto& h : parsed) impl_->request_headers.push_back(std::move(h));
  return true;
}

bool Request::add_header(std::string_view name, std::string_view value) {
  // Without this check a value holding "\nX: y" would be parsed as a second header by add_headers.
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    impl_->error = make_error(errc::invalid_header);
    return false;
  }
  std::string line(name);
  line += ": ";
  line += value;
  return add_headers(line);
}

bool Request::send(std::string_view body) {
  Impl& r = *impl_;
  r.streamed = false;
  r.memory_body.assign(body);
  // POST and PUT upload even with an empty body, so a zero length is declared.
  r.has_body = !body.empty() || r.target.verb == "POST" || r.target.verb == "PUT";
  if (!r.start()) return false;
  if (!r.drive([&] { return r.answer_ready(); })) return false;
  return r.answered();
}

bool Request::begin_send(std::uint64_t content_length) {
  Impl& r = *impl_;
  r.streamed = true;
  r.memory_body.clear();
  r.has_body = true;
  r.upload_total = content_length;
  if (!r.start()) return false;
  // Waits until libcurl asks for the first body bytes or an answer arrives, so a connect failure
  // is reported before any write.
  if (!r.drive([&] { return r.send_wanted || r.answer_ready(); })) return false;
  if (r.finished && r.result != CURLE_OK && !r.answer_ready()) return r.transport_failure();
  r.phase = Impl::Phase::streaming;
  return true;
}

bool Request::write(const void* data, std::size_t size) {
  Impl& r = *impl_;
  if (r.phase != Impl::Phase::streaming) return r.fail(errc::incorrect_handle_state);
  // The total may not go past the declared length; the error is set but the phase stays streaming,
  // so a smaller write may follow.
  if (r.upload_consumed + size > r.upload_total) {
    r.error = make_error(errc::incorrect_handle_state);
    return false;
  }
  if (size == 0) return true;
  auto answered_early = [&] { return r.answer_ready() && r.status >= 300; };
  // pending is used only during this call; drive returns once libcurl has taken all of it or an
  // answer of 300 or more is in.
  if (!r.finished && !answered_early()) {
    r.pending = static_cast<const char*>(data);
    r.pending_len = size;
    if (r.send_paused) {
      r.send_paused = false;
      r.unpause();
    }
    if (!r.drive([&] { return r.pending_len == 0 || answered_early(); })) return false;
  }
  if (r.finished && r.result != CURLE_OK && !answered_early()) return r.transport_failure();
  if (r.pending_len > 0) {
    // The server has answered (and libcurl stopped sending): the rest is not wanted.
    r.pending = nullptr;
    r.pending_len = 0;
    // on_read then reports the body as done, and resuming the paused side lets libcurl see that.
    r.early_answer = true;
    if (r.send_paused) {
      r.send_paused = false;
      r.unpause();
    }
    return true;
  }
  // Pacing runs only after the whole block was handed over.
  return r.pace(size);
}

bool Request::end_send() {
  Impl& r = *impl_;
  if (r.phase != Impl::Phase::streaming) return r.fail(errc::incorrect_handle_state);
  const bool answered_early = r.early_answer || (r.answer_ready() && r.status >= 300);
  // Ending short would leave the server waiting for the missing bytes, so the transfer is taken
  // out of the multi handle and the call fails.
  if (!r.finished && !answered_early && r.upload_consumed < r.upload_total) {
    r.detach();  // the server would wait for the missing bytes
    return r.fail(errc::incorrect_handle_state);
  }
  if (!r.drive([&] { return r.answer_ready(); })) return false;
  return r.answered();
}

int Request::status() const { return impl_->status; }
const std::string& Request::reason() const { return impl_->reason; }

std::string Request::raw_headers() const {
  // Rebuilt from the parsed pairs, so folded lines come back joined and spacing around the colon
  // is normalized.
  if (impl_->status_line.empty()) return {};
  std::string raw = impl_->status_line + "\r\n";
  for (const auto& [name, value] : impl_->headers) raw += name + ": " + value + "\r\n";
  return raw;
}

std::optional<std::string> Request::header(std::string_view name) const {
  // The first match wins, without regard to case.
  for (const auto& [n, v] : impl_->headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

const std::vector<std::pair<std::string, std::string>>& Request::headers() const {
  return impl_->headers;
}

std::int64_t Request::content_length() const {
  const auto value = header("Content-Length");
  // Missing, empty or non-digit values give -1; up to 18 digits always fit in an int64, so stoll
  // cannot throw: "12" gives 12, "1e3" gives -1.
  if (!value || value->empty() || value->size() > 18 ||
      !std::all_of(value->begin(), value->end(), ::isdigit))
    return -1;
  return std::stoll(*value);
}

bool Request::read(void* buffer, std::size_t size, std::size_t& got) {
  Impl& r = *impl_;
  got = 0;
  // Returns true with got below size only at the end of the body, so got of 0 and true means the
  // body is complete.
  if (r.phase != Impl::Phase::answered) {
    r.error = make_error(errc::incorrect_handle_state);
    return false;
  }
  auto* out = static_cast<char*>(buffer);
  while (got < size) {
    // Buffered bytes are handed out first, so a transport failure shows only after all bytes that
    // arrived.
    const std::size_t available = r.body.size() - r.body_pos;
    if (available > 0) {
      const std::size_t n = std::min(available, size - got);
      std::memcpy(out + got, r.body.data() + r.body_pos, n);
      r.body_pos += n;
      got += n;
      if (!r.pace(n)) return false;
      continue;
    }
    if (r.recv_paused) {
      r.recv_paused = false;
      r.unpause();  // may hand over the held chunk at once
      continue;
    }
    if (r.finished) {
      if (r.result != CURLE_OK) return r.transport_failure();
      return true;
    }
    // Runs the transfer until new bytes are in the buffer, the transfer ends or it fails.
    if (!r.drive([&] { return r.body.size() > r.body_pos; })) return false;
  }
  return true;
}

// May be called from any thread while another thread is inside send, write or read.
void Request::cancel() { impl_->cancel_state->cancel(); }

void Request::set_max_bytes_per_second(std::uint64_t rate) {
  impl_->max_rate = rate;
  // Wakes a pacing wait so the new rate is applied at once instead of after the current slice.
  impl_->cancel_state->cv.notify_all();
}

const Error& Request::error() const { return impl_->error; }

}  // namespace platform::http
