/*
 * Shared helpers for tests that run real processes. eventually polls a condition while running the
 * Qt event loop. read_file, lines_of and has_line read the logs the helper programs write.
 * VirtualDisplay starts Xvfb, waits until it reports its display number, and stops it with a
 * graceful request before any kill.
 */
#include "process_test_support.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace process_test {

std::string test_root() { return std::getenv("VELMO_TEST_ROOT"); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Each round handles pending Qt events for up to 10 ms, so signals and timers that the
    // condition depends on can fire while it waits.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool has_line(const std::string& path, const std::string& line) {
  const auto lines = lines_of(path);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

VirtualDisplay::VirtualDisplay(const std::string& screen, const std::vector<std::string>& extra)
    : process_(std::make_unique<QProcess>()) {
  // "-displayfd 1" makes Xvfb write its display number to standard output once it is ready.
  // "-nolisten tcp" keeps it off the network.
  QStringList arguments{"-displayfd", "1", "-screen", "0", QString::fromStdString(screen), "-nolisten", "tcp"};
  for (const auto& a : extra) arguments << QString::fromStdString(a);
  process_->start("Xvfb", arguments);
  installed_ = process_->waitForStarted(10000);
  if (!installed_) return;
  // Xvfb writes the display number and a line break once it accepts connections.
  QByteArray number;
  while (!number.contains('\n') && process_->waitForReadyRead(20000)) number += process_->readAllStandardOutput();
  // For example, the output "7\n" gives ":7".
  if (number.contains('\n')) display_ = ":" + QString::fromLatin1(number).trimmed().toStdString();
}

VirtualDisplay::~VirtualDisplay() { stop(); }

void VirtualDisplay::stop() {
  // Stopping a server that never started or has already ended does nothing, so the destructor is
  // harmless after stop().
  if (process_->state() == QProcess::NotRunning) return;
  process_->terminate();
  if (!process_->waitForFinished(5000)) {
    process_->kill();
    // After the kill, the wait is bounded by patience (30 s).
    process_->waitForFinished(static_cast<int>(std::chrono::milliseconds(patience).count()));
  }
}

}  // namespace process_test
