/*
 * Keeps a bounded, mutex-guarded ring of request entries numbered without gaps, plus helpers that
 * keep secrets out of them. A handler calls add, then set_body_size, set_refused and finish with
 * the returned number; finish also passes a copy to the observer. Secrets become HMAC-SHA256
 * digests under a key drawn once per process, so they compare equal only within one run.
 */
#include "testservice/request_log.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <strings.h>

#include <algorithm>
#include <array>

namespace testservice {

namespace {

// The digest key: random per process, never written anywhere.
const std::array<unsigned char, 32>& digest_key() {
  // The lambda runs once, on first use, and the language makes that static initialisation
  // thread-safe; every digest in the process shares this key.
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    RAND_bytes(k.data(), int(k.size()));
    return k;
  }();
  return key;
}

std::string keyed_digest(std::string_view secret) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), digest_key().data(), int(digest_key().size()),
       reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), out, &length);
  return std::string(reinterpret_cast<const char*>(out), length);
}

}  // namespace

bool is_secret_header(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
         lower.find("signature") != std::string::npos || lower.find("token") != std::string::npos ||
         lower.find("secret") != std::string::npos || lower.find("password") != std::string::npos;
}

bool is_pseudo_header(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

SecretDigest::SecretDigest(std::string_view secret) : digest_(keyed_digest(secret)) {}

bool SecretDigest::operator==(std::string_view secret) const {
  // A default-constructed digest is empty and so never matches any text.
  return !digest_.empty() && digest_ == keyed_digest(secret);
}

std::string LoggedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  return {};
}

std::string LoggedRequest::format() const {
  std::string line = "#" + std::to_string(seq) + " " + method + " " + path;
  if (!function.empty()) {
    line += " " + function + "(";
    for (size_t i = 0; i < arguments.size(); ++i) {
      if (i) line += ", ";
      // Arguments may hold line breaks or control bytes; keep the line one line.
      for (char c : arguments[i]) {
        // Bytes below 0x20 become \xHH, so a newline prints as \x0A. Bytes from 0x80 up stay as
        // they are, because the unsigned cast keeps them above 0x20.
        if (static_cast<unsigned char>(c) < 0x20) {
          static const char hex[] = "0123456789ABCDEF";
          line += "\\x";
          line += hex[(c >> 4) & 15];
          line += hex[c & 15];
        } else {
          line += c;
        }
      }
    }
    line += ")";
  }
  if (!token.empty()) line += " token=" + token;
  line += " -> " + (status ? std::to_string(status) : std::string("dropped"));
  if (!fault.empty()) line += " [" + fault + "]";
  if (!refused.empty()) line += " [refused: " + refused + "]";
  return line;
}

void RequestLog::set_capacity(size_t entries) {
  std::lock_guard lock(mutex_);
  // A capacity of 0 is raised to 1, and entries over the new bound are dropped oldest first and
  // counted.
  capacity_ = std::max<size_t>(entries, 1);
  while (entries_.size() > capacity_) {
    entries_.pop_front();
    ++dropped_;
  }
}

uint64_t RequestLog::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

uint64_t RequestLog::add(LoggedRequest entry) {
  std::lock_guard lock(mutex_);
  // The number is taken even when the oldest entry is dropped to make room, so numbers stay
  // consecutive along the ring, which find relies on.
  entry.seq = next_seq_++;
  if (entries_.size() >= capacity_) {
    entries_.pop_front();
    ++dropped_;
  }
  entries_.push_back(std::move(entry));
  changed_.notify_all();
  return entries_.back().seq;
}

void RequestLog::finish(uint64_t seq, int status, const std::string& fault) {
  LoggedRequest copy;
  std::function<void(const LoggedRequest&)> observer;
  {
    std::lock_guard lock(mutex_);
    if (LoggedRequest* e = find(seq)) {
      e->status = status;
      e->fault = fault;
      copy = *e;
      observer = observer_;
    }
    changed_.notify_all();
  }
  if (observer && copy.seq) observer(copy);
}

void RequestLog::set_body_size(uint64_t seq, size_t size) {
  std::lock_guard lock(mutex_);
  if (LoggedRequest* e = find(seq)) e->body_size = size;
}

void RequestLog::set_refused(uint64_t seq, const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (LoggedRequest* e = find(seq)) e->refused = reason;
}

LoggedRequest* RequestLog::find(uint64_t seq) {
  // Sequence numbers grow along the ring without gaps.
  if (entries_.empty() || seq < entries_.front().seq || seq > entries_.back().seq) return nullptr;
  // Example: with entries 5..9 kept, seq 7 is at index 7 - 5 = 2.
  return &entries_[size_t(seq - entries_.front().seq)];
}

std::vector<LoggedRequest> RequestLog::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::vector<LoggedRequest> RequestLog::entries_for(const std::string& function_or_path) const {
  std::lock_guard lock(mutex_);
  std::vector<LoggedRequest> out;
  // A leading slash selects a path-prefix match and anything else an exact function-name match, so
  // an empty argument matches entries with no function.
  bool by_path = !function_or_path.empty() && function_or_path[0] == '/';
  for (const auto& e : entries_)
    if (by_path ? e.path.rfind(function_or_path, 0) == 0 : e.function == function_or_path)
      out.push_back(e);
  return out;
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

bool RequestLog::wait_for(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Woken by add and finish. The predicate is rechecked on each wake, so a clear can keep it
  // waiting until the timeout.
  return changed_.wait_for(lock, timeout, [&] { return entries_.size() >= count; });
}

void RequestLog::set_observer(std::function<void(const LoggedRequest&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

}  // namespace testservice
