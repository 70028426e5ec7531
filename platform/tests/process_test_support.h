// Helpers of the tests that run real processes: the test's private folder, waiting for
// a condition while the Qt event loop keeps running, and reading the line logs that the
// helper programs write.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace process_test {

// Generous: the machine may be busy with other builds and tests.
inline constexpr std::chrono::seconds patience{30};

// The test process's private folder (VELMO_TEST_ROOT, set by the shared test main).
std::string test_root();

// Polls condition, processing Qt events between polls, until it holds (true) or timeout
// has passed (false).
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = patience);

// The lines of a text file (none when it cannot be read).
std::vector<std::string> lines_of(const std::string& path);

// Whether the file holds line as one of its lines.
bool has_line(const std::string& path, const std::string& line);

}  // namespace process_test
