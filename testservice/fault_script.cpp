/*
 * Builds Fault values and matches them to requests. Each factory starts from a default Fault (a
 * pass with no stall) and sets only the fields its kind uses; describe() turns a fault back into a
 * log name. FaultScript keeps its rules in the order they were added, each with a queue of faults.
 * Every FaultScript method takes the one mutex, so next() can pop from a queue while other threads
 * add, clear or count.
 */
#include "testservice/fault_script.h"

namespace testservice {

Fault Fault::status(int code) {
  Fault f;
  // A 200 is a normal answer, so it becomes Pass; add_statuses relies on this for its "serve
  // normally" entries.
  f.kind = code == 200 ? Kind::Pass : Kind::Status;
  f.http_status = code;
  return f;
}

Fault Fault::close() {
  Fault f;
  f.kind = Kind::Close;
  return f;
}

Fault Fault::cut_body(size_t bytes) {
  Fault f;
  f.kind = Kind::CutBody;
  f.cut_after = bytes;
  return f;
}

Fault Fault::provider_error(int code, std::string text, std::string header) {
  Fault f;
  f.kind = Kind::ProviderError;
  f.http_status = code;
  f.text = std::move(text);
  f.header = std::move(header);
  return f;
}

Fault Fault::api_error(std::string api_status, std::string message) {
  Fault f;
  f.kind = Kind::ApiError;
  f.api_status = std::move(api_status);
  f.text = std::move(message);
  return f;
}

Fault Fault::empty_body() {
  Fault f;
  f.kind = Kind::EmptyBody;
  return f;
}

Fault Fault::html_body() {
  Fault f;
  f.kind = Kind::HtmlBody;
  return f;
}

Fault Fault::cut_request(size_t bytes) {
  Fault f;
  f.kind = Kind::CutRequest;
  f.cut_after = bytes;
  return f;
}

Fault Fault::ignore_range() {
  Fault f;
  f.kind = Kind::IgnoreRange;
  return f;
}

Fault Fault::content_type(std::string type) {
  Fault f;
  f.kind = Kind::ContentType;
  f.text = std::move(type);
  return f;
}

Fault Fault::stall_body(size_t after_bytes, std::chrono::milliseconds how_long) {
  Fault f;
  f.kind = Kind::StallBody;
  f.cut_after = after_bytes;
  f.pause = how_long;
  return f;
}

Fault Fault::stop_reading(size_t after_bytes, std::chrono::milliseconds how_long) {
  Fault f;
  f.kind = Kind::StopReading;
  f.cut_after = after_bytes;
  f.pause = how_long;
  return f;
}

// Leaves the kind at Pass, so this fault only delays the normal answer.
Fault Fault::stall_for(std::chrono::milliseconds how_long) {
  Fault f;
  f.stall = how_long;
  return f;
}

Fault Fault::stall_until_released() { return stall_for(std::chrono::milliseconds::max()); }

std::string Fault::describe() const {
  std::string s;
  switch (kind) {
    case Kind::Pass: s = "pass"; break;
    case Kind::Status: s = "status " + std::to_string(http_status); break;
    case Kind::Close: s = "close"; break;
    case Kind::CutBody: s = "cut " + std::to_string(cut_after); break;
    case Kind::ProviderError: s = "provider " + std::to_string(http_status) + " " + header; break;
    case Kind::ApiError: s = "api " + api_status; break;
    case Kind::EmptyBody: s = "empty"; break;
    case Kind::HtmlBody: s = "html"; break;
    case Kind::CutRequest: s = "cut request " + std::to_string(cut_after); break;
    case Kind::IgnoreRange: s = "ignore range"; break;
    case Kind::ContentType: s = "type " + text; break;
    case Kind::StallBody:
    case Kind::StopReading: {
      s = std::string(kind == Kind::StallBody ? "stall body " : "stop reading ") +
          std::to_string(cut_after) + " for " +
          (pause == std::chrono::milliseconds::max() ? std::string("until released")
                                                     : std::to_string(pause.count()) + "ms");
      break;
    }
  }
  // The stall comes first in the name. stall_for(250ms) reads "stall 250ms, pass", and a stall
  // until released reads "stall, pass". stall_body(1024, 2000ms) reads "stall body 1024 for
  // 2000ms".
  if (stall == std::chrono::milliseconds::max()) s = "stall, " + s;
  else if (stall.count() > 0) s = "stall " + std::to_string(stall.count()) + "ms, " + s;
  return s;
}

void FaultScript::add(std::string match, std::vector<Fault> sequence, std::string method) {
  std::lock_guard lock(mutex_);
  // The sequence is copied into a deque so that next() can take faults from the front.
  rules_.push_back(Rule{std::move(match), std::move(method),
                        std::deque<Fault>(sequence.begin(), sequence.end())});
}

void FaultScript::add_statuses(std::string match, const std::vector<int>& statuses,
                               std::string method) {
  std::vector<Fault> seq;
  for (int s : statuses) seq.push_back(Fault::status(s));
  add(std::move(match), std::move(seq), std::move(method));
}

// Drops every rule, including faults not yet taken.
void FaultScript::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

// A match starting with "/" is a path prefix; any other match must equal the function name. An
// empty match never hits, and a request with no function never hits a name match. Rules with no
// faults left, or with a different method, are passed over. With rules "/cgi-bin/" and then
// "GetFile", a GetFile request under /cgi-bin/ takes its faults from the first rule until that
// rule runs dry.
std::optional<Fault> FaultScript::next(const std::string& function, const std::string& path,
                                       const std::string& method) {
  std::lock_guard lock(mutex_);
  for (auto& r : rules_) {
    if (r.left.empty()) continue;
    if (!r.method.empty() && r.method != method) continue;
    bool hit = !r.match.empty() && r.match[0] == '/' ? path.rfind(r.match, 0) == 0
                                                     : !function.empty() && r.match == function;
    if (!hit) continue;
    Fault f = r.left.front();
    r.left.pop_front();
    return f;
  }
  return std::nullopt;
}

// Sums the faults left in every rule; rules already used up add nothing.
size_t FaultScript::pending() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& r : rules_) n += r.left.size();
  return n;
}

}  // namespace testservice
