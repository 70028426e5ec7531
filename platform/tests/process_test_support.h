// Helpers of the tests that run real processes: the test's private folder, waiting for
// a condition while the Qt event loop keeps running, reading the line logs that the
// helper programs write, and an X server of the test's own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QProcess;

namespace process_test {

// Generous: the machine may be busy with other builds and tests.
inline constexpr std::chrono::seconds patience{30};

// The test process's private folder (VELMO_TEST_ROOT, set by the shared test main).
std::string test_root();

// Polls condition, processing Qt events between polls, until it holds (true) or timeout
// has passed (false).
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = patience);

// The whole content of a file, byte for byte (empty when it cannot be read).
std::string read_file(const std::string& path);

// The lines of a text file (none when it cannot be read).
std::vector<std::string> lines_of(const std::string& path);

// Whether the file holds line as one of its lines.
bool has_line(const std::string& path, const std::string& line);

// An X server of the test's own (Xvfb) with one screen of screen ("WxHxDepth") and the
// extra arguments; it ends with the object (or at stop()).
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& screen = "640x480x24", const std::vector<std::string>& extra = {});
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // False when Xvfb could not be started at all (it is not installed).
  bool installed() const { return installed_; }
  // ":N" once the server accepts connections; empty when it did not come up.
  const std::string& display() const { return display_; }
  // Ends the server: asked first, killed when it does not end within 5 seconds.
  void stop();

 private:
  std::unique_ptr<QProcess> process_;
  bool installed_ = false;
  std::string display_;
};

}  // namespace process_test
