#include "testservice/request_log.h"

#include <strings.h>

namespace testservice {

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
  return line;
}

uint64_t RequestLog::add(LoggedRequest entry) {
  std::lock_guard lock(mutex_);
  entry.seq = next_seq_++;
  entries_.push_back(std::move(entry));
  changed_.notify_all();
  return entries_.back().seq;
}

void RequestLog::finish(uint64_t seq, int status, const std::string& fault) {
  LoggedRequest copy;
  std::function<void(const LoggedRequest&)> observer;
  {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
      if (e.seq != seq) continue;
      e.status = status;
      e.fault = fault;
      copy = e;
      observer = observer_;
    }
    changed_.notify_all();
  }
  if (observer && copy.seq) observer(copy);
}

void RequestLog::set_body_size(uint64_t seq, size_t size) {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_)
    if (e.seq == seq) e.body_size = size;
}

std::vector<LoggedRequest> RequestLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<LoggedRequest> RequestLog::entries_for(const std::string& function_or_path) const {
  std::lock_guard lock(mutex_);
  std::vector<LoggedRequest> out;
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
  return changed_.wait_for(lock, timeout, [&] { return entries_.size() >= count; });
}

void RequestLog::set_observer(std::function<void(const LoggedRequest&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

}  // namespace testservice
