/*
 * Turns the fault-control file's text into FaultSettings and watches the file for changes. poll()
 * stats the file, compares the result with the last stat and, only on a change, reads the whole
 * text and hands it to parse_fault_settings. That function reads the text line by line and stops
 * at the first bad line. Each fault token of a rule line goes through parse_fault, which splits
 * the token at colons and checks how many parts its kind takes. Sizes and waits go through
 * parse_size.
 */
#include "testservice/fault_control.h"

#include <fstream>
#include <sstream>

namespace testservice {

namespace {

// Reads decimal digits with an optional K, M or G suffix (binary multiples): "64K" gives 65536 and
// "3m" gives 3145728. An empty text, a bare suffix, a sign or a decimal point gives nullopt. The
// 15-digit limit keeps std::stoull within its range, so it does not throw here.
std::optional<uint64_t> parse_size(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint64_t scale = 1;
  std::string digits = text;
  switch (text.back()) {
    case 'K': case 'k': scale = 1ull << 10; digits.pop_back(); break;
    case 'M': case 'm': scale = 1ull << 20; digits.pop_back(); break;
    case 'G': case 'g': scale = 1ull << 30; digits.pop_back(); break;
    default: break;
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
      digits.size() > 15)
    return std::nullopt;
  return std::stoull(digits) * scale;
}

// "release" maps to milliseconds::max(), the value the faults treat as waiting until released.
// Anything else is read by parse_size, so "2K" means 2048 ms.
std::optional<std::chrono::milliseconds> parse_wait(const std::string& text) {
  if (text == "release") return std::chrono::milliseconds::max();
  auto v = parse_size(text);
  if (!v) return std::nullopt;
  return std::chrono::milliseconds(*v);
}

// Splits at most max_parts - 1 times, and the last part keeps the rest, separators included:
// split("provider:503:no:quota", ':', 3) gives "provider", "503" and "no:quota". A text without
// the separator gives one part, never an empty vector.
std::vector<std::string> split(const std::string& text, char at, size_t max_parts) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() + 1 < max_parts) {
    size_t p = text.find(at, start);
    if (p == std::string::npos) break;
    parts.push_back(text.substr(start, p - start));
    start = p + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Settings lines are split at whitespace, so a blank inside a fault's text is written as "_" and
// turned back into a blank here.
std::string blanks(std::string text) {
  for (char& c : text)
    if (c == '_') c = ' ';
  return text;
}

// Each kind accepts only its exact number of colon parts, so "close:1" or a bare "status" is
// rejected. "status:200" comes back as a pass through Fault::status, and "stall:release" as a pass
// after a stall until released. "stop-reading:4K:5000" stops after 4096 bytes for 5000 ms.
std::optional<Fault> parse_fault(const std::string& token) {
  auto p = split(token, ':', 3);
  const std::string& kind = p[0];
  auto number = [&](size_t i) { return i < p.size() ? parse_size(p[i]) : std::nullopt; };
  if (kind == "pass" && p.size() == 1) return Fault::pass();
  if (kind == "close" && p.size() == 1) return Fault::close();
  if (kind == "empty" && p.size() == 1) return Fault::empty_body();
  if (kind == "html" && p.size() == 1) return Fault::html_body();
  if (kind == "ignore-range" && p.size() == 1) return Fault::ignore_range();
  if (kind == "status" && p.size() == 2 && number(1)) return Fault::status(int(*number(1)));
  if (kind == "cut" && p.size() == 2 && number(1)) return Fault::cut_body(*number(1));
  if (kind == "cut-request" && p.size() == 2 && number(1)) return Fault::cut_request(*number(1));
  if ((kind == "provider" || kind == "jvq") && p.size() == 3 && number(1))
    return Fault::provider_error(int(*number(1)), blanks(p[2]),
                                 kind == "jvq" ? "X-JVQ-DOWNLOAD-ERROR" : "X-PROVIDER-DOWNLOAD-ERROR");
  if (kind == "api" && p.size() == 3) return Fault::api_error(p[1], blanks(p[2]));
  if (kind == "type" && p.size() == 2 && !p[1].empty()) return Fault::content_type(blanks(p[1]));
  if (kind == "stall" && p.size() == 2)
    if (auto w = parse_wait(p[1])) return Fault::stall_for(*w);
  if ((kind == "stall-body" || kind == "stop-reading") && p.size() == 3 && number(1))
    if (auto w = parse_wait(p[2]))
      return kind == "stall-body" ? Fault::stall_body(*number(1), *w)
                                  : Fault::stop_reading(*number(1), *w);
  return std::nullopt;
}

}  // namespace

// Line numbers in errors count every line, blank and comment lines included. A scalar setting on a
// later line overrides an earlier one, while rules are appended and keep file order.
std::optional<FaultSettings> parse_fault_settings(const std::string& text, std::string* error) {
  FaultSettings s;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // A "#" anywhere ends the line's content, so fault text cannot contain one.
    if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    auto fail = [&](const std::string& why) {
      if (error) *error = "line " + std::to_string(number) + ": " + why;
      return std::nullopt;
    };
    const std::string& key = w[0];
    NetworkConditions& c = s.conditions;
    // "rate" sets both directions; each one-sided key leaves the other direction as it was.
    if (key == "rate" || key == "rate-down" || key == "rate-up") {
      auto v = w.size() == 2 ? parse_size(w[1]) : std::nullopt;
      if (!v) return fail(key + " needs bytes per second");
      if (key != "rate-up") c.rate_down = *v;
      if (key != "rate-down") c.rate_up = *v;
    } else if (key == "pause") {
      if (w.size() != 1) return fail("pause takes nothing");
      c.paused = true;
    } else if (key == "latency") {
      auto v = w.size() >= 2 && w.size() <= 3 ? parse_size(w[1]) : std::nullopt;
      // Jitter is optional and defaults to zero: "latency 100" sets 100 ms with no jitter, and
      // "latency 100 50" sets 100 ms with a jitter of 50.
      auto j = w.size() == 3 ? parse_size(w[2]) : std::optional<uint64_t>(0);
      if (!v || !j) return fail("latency needs milliseconds and an optional jitter");
      c.latency = std::chrono::milliseconds(*v);
      c.jitter = std::chrono::milliseconds(*j);
    } else if (key == "fail") {
      // fraction stays -1 when the line has fewer than three words or std::stod throws, so both
      // cases end in the range error below. That check also guarantees that w[2] exists for the
      // branches that follow.
      double fraction = -1;
      try {
        if (w.size() >= 3) fraction = std::stod(w[1]);
      } catch (...) {
      }
      if (fraction < 0 || fraction > 1) return fail("fail needs a fraction from 0 to 1");
      c.fail_fraction = fraction;
      if (w[2] == "status" && w.size() == 4 && parse_size(w[3])) {
        c.fail_kind = NetworkConditions::FailKind::Status;
        c.fail_status = int(*parse_size(w[3]));
      } else if (w[2] == "drop" && w.size() == 3) {
        c.fail_kind = NetworkConditions::FailKind::Drop;
      } else if (w[2] == "reset" && w.size() == 3) {
        c.fail_kind = NetworkConditions::FailKind::Reset;
      } else {
        return fail("fail takes status CODE, drop or reset");
      }
    } else if (key == "seed") {
      auto v = w.size() == 2 ? parse_size(w[1]) : std::nullopt;
      if (!v) return fail("seed needs a number");
      c.seed = *v;
    } else if (key == "release") {
      auto v = w.size() == 2 ? parse_size(w[1]) : std::nullopt;
      if (!v) return fail("release needs a number");
      s.release = *v;
    } else if (key == "rule") {
      if (w.size() < 3) return fail("rule needs a match and at least one fault");
      FaultSettings::Rule rule;
      rule.match = w[1];
      size_t i = 2;
      // Only the word right after the match may carry method=. The faults start after it, and a
      // method= word anywhere else is parsed as a fault and rejected.
      if (w[i].rfind("method=", 0) == 0) rule.method = w[i++].substr(7);
      for (; i < w.size(); ++i) {
        auto f = parse_fault(w[i]);
        if (!f) return fail("unknown fault " + w[i]);
        rule.faults.push_back(*f);
      }
      // Reached when the only word after the match was the method= word.
      if (rule.faults.empty()) return fail("rule needs at least one fault");
      s.rules.push_back(std::move(rule));
    } else {
      return fail("unknown setting " + key);
    }
  }
  return s;
}

// Compares device, inode, size and modification time with the last stat, so a rename over the file
// is seen even when size and time match. A missing file stats as all zeros: it yields the empty
// settings once and then counts as unchanged.
std::optional<FaultSettings> FaultControl::poll(std::string* error) {
  struct stat now {};
  bool exists = ::stat(file_.c_str(), &now) == 0;
  if (!exists) now = {};
  bool same = seen_ && now.st_ino == last_.st_ino && now.st_dev == last_.st_dev &&
              now.st_size == last_.st_size && now.st_mtim.tv_sec == last_.st_mtim.tv_sec &&
              now.st_mtim.tv_nsec == last_.st_mtim.tv_nsec;
  if (same) return std::nullopt;
  // The stat is recorded before parsing. A file that fails to parse therefore reports its error
  // once, and it then polls as unchanged until it changes again.
  seen_ = true;
  last_ = now;
  if (!exists) return FaultSettings{};
  std::ifstream in(file_);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_fault_settings(text, error);
}

}  // namespace testservice
