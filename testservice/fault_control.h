// The fault control of a running service: a text file it re-reads whenever the file
// changes (checked before each request), so that tests in other processes, the soak and
// the benchmarks can set faults on a service they did not start in-process. Only the
// service's own user should be able to write it (keep it in a 0700 folder).
//
// Replace the file as a whole (write a new file and rename it over the old one): the
// service then takes the new settings from its next request on, and the file's rules
// start over. Lines ("#" starts a comment; sizes take K, M or G for KiB, MiB, GiB):
//
//   pause                  answer nothing (requests wait) while the file says so
//   rate BYTES             cap each connection at BYTES per second, both directions
//   rate-down BYTES        ... only answers          rate-up BYTES   ... only request bodies
//   latency MS [JITTER]    wait MS (plus a uniform 0..JITTER ms) before serving a request
//   fail FRACTION status CODE | drop | reset
//                          that share of requests (drawn from the seed) answers CODE, or
//                          loses its connection without an answer, or gets a TCP reset
//   seed N                 the seed of the random draws (1 unless set)
//   release N              a new N lets every request held "until released" go on
//   rule MATCH [method=M] FAULT...
//                          the next requests for a function name or a path prefix
//                          ("/cgi-bin/") take these faults in order, as FaultScript does
//
// FAULT is one of: pass, status:CODE, close, cut:BYTES, provider:CODE:TEXT,
// jvq:CODE:TEXT, api:STATUS:TEXT, empty, html, type:CONTENT-TYPE, cut-request:BYTES,
// ignore-range, stall:MS|release (then serve), stall-body:BYTES:MS|release (pause the
// answer after BYTES), stop-reading:BYTES:MS|release (stop reading an upload after
// BYTES, then drop it). TEXT runs to the end of the token; "_" in it stands for a blank.
//
// A file that does not parse leaves the settings as they were (the error goes to standard
// error once); a missing file means no faults and no conditions.
#pragma once

#include "testservice/fault_script.h"
#include "testservice/network_conditions.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testservice {

struct FaultSettings {
  NetworkConditions conditions;
  struct Rule {
    std::string match, method;
    std::vector<Fault> faults;
  };
  std::vector<Rule> rules;
  std::optional<uint64_t> release;
};

// Parses the file's text; nullopt (and *error) on the first bad line.
std::optional<FaultSettings> parse_fault_settings(const std::string& text, std::string* error);

class FaultControl {
 public:
  explicit FaultControl(std::filesystem::path file) : file_(std::move(file)) {}
  // The file's settings when it changed since the last call (a removed file gives the
  // empty settings); nullopt when it did not change or does not parse (*error then).
  std::optional<FaultSettings> poll(std::string* error);
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  bool seen_ = false;
  struct stat last_{};
};

}  // namespace testservice
