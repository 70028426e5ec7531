/*
 * Paces a byte stream by comparing the time its running byte total falls due with the clock.
 */
#include "testservice/network_conditions.h"

namespace testservice {

Pacer::Pacer(uint64_t bytes_per_second, Sleep sleep)
    : rate_(bytes_per_second), sleep_(std::move(sleep)), start_(std::chrono::steady_clock::now()) {}

bool Pacer::pass(uint64_t bytes) {
  if (rate_ == 0) return true;
  bytes_ += bytes;
  // At 1000 bytes per second, a running total of 2500 bytes is due 2.5 s after start.
  auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(double(bytes_) / double(rate_)));
  if (due <= std::chrono::steady_clock::now()) return true;
  return sleep_(due);
}

}  // namespace testservice
