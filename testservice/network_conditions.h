// How the service's network behaves for every request, as a test or the fault control
// sets it: a byte-rate cap per connection in each direction, a latency per request
// (constant, or with a uniform jitter on top), and a seeded random share of requests that
// fail (an HTTP status, a dropped connection or a reset one). Scripted faults (FaultScript)
// name single requests; these conditions hold for all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace testservice {

struct NetworkConditions {
  uint64_t rate_down = 0;  // bytes per second of each answer body; 0: no cap
  uint64_t rate_up = 0;    // bytes per second of each request body; 0: no cap
  std::chrono::milliseconds latency{0};  // waited before each request is served
  std::chrono::milliseconds jitter{0};   // plus a uniform 0..jitter on top
  double fail_fraction = 0;              // share of requests that fail, 0..1
  enum class FailKind { Status, Drop, Reset } fail_kind = FailKind::Status;
  int fail_status = 503;
  uint64_t seed = 1;  // the random draws repeat for the same seed and order of requests
  // Paused: connections are accepted and requests read, but none is answered until the
  // pause ends (then each is served) or the service stops (then each is dropped).
  bool paused = false;

  bool operator==(const NetworkConditions&) const = default;
};

// Holds a byte stream to a rate: each call with the bytes just passed waits until they
// are due. A request's body and an answer's body each get one pacer; a connection carries
// one request at a time, so the cap holds for the connection. The wait goes through
// `sleep`, which returns false when the service stops (the pacer then stops waiting).
class Pacer {
 public:
  using Sleep = std::function<bool(std::chrono::steady_clock::time_point until)>;
  Pacer(uint64_t bytes_per_second, Sleep sleep);
  bool pass(uint64_t bytes);

 private:
  uint64_t rate_;
  Sleep sleep_;
  std::chrono::steady_clock::time_point start_;
  uint64_t bytes_ = 0;
};

}  // namespace testservice
