#include "fskit_loop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace platform::fskit {

namespace {

using Clock = std::chrono::steady_clock;

class Server {
 public:
  Server(fuse_session* session, int max_threads, std::chrono::microseconds spin)
      : session_(session), device_(fuse_session_fd(session)), max_threads_(std::max(1, max_threads)), spin_(spin) {}

  ~Server() {
    if (wake_ >= 0) ::close(wake_);
  }

  void run() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int flags = ::fcntl(device_, F_GETFL);
    const bool made_nonblocking = flags >= 0 && ::fcntl(device_, F_SETFL, flags | O_NONBLOCK) == 0;
    {
      std::lock_guard lock(mutex_);
      start_thread_locked();
    }
    std::unique_lock lock(mutex_);
    all_done_.wait(lock, [&] { return threads_ == 0; });
    lock.unlock();
    if (made_nonblocking) ::fcntl(device_, F_SETFL, flags);
  }

 private:
  // Under mutex_. A worker that cannot start leaves the reading to the others.
  void start_thread_locked() {
    // Workers take no process signals: those are the main thread's.
    sigset_t blocked, old;
    sigemptyset(&blocked);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE}) sigaddset(&blocked, s);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    try {
      std::thread([this] { work(); }).detach();
      ++threads_;
      ++idle_;
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void end_locked() {
    ending_ = true;
    ending_flag_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    become_reader_.notify_all();
  }

  // The next request into buf: > 0 its size, 0 when the session ended, < 0 an error to
  // read past (-EINTR, -EAGAIN).
  int read_request(fuse_buf& buf) {
    const auto spin_until = Clock::now() + spin_;
    for (;;) {
      const int res = fuse_session_receive_buf(session_, &buf);
      if (res != -EAGAIN) return res;
      if (fuse_session_exited(session_)) return 0;
      if (Clock::now() < spin_until) continue;
      pollfd fds[2] = {{device_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // The time-out only re-checks an end that nothing woke us for.
      const int ready = ::poll(fds, 2, 1000);
      if (ready < 0 && errno != EINTR) return -errno;
      if (fds[1].revents) return 0;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        // Read once more: libfuse tells the end of the session from the read's error.
        const int last = fuse_session_receive_buf(session_, &buf);
        return last == -EAGAIN ? 0 : last;
      }
    }
  }

  // Waits until this thread may read the device; false when the session ends. A thread
  // that has just handled a request first watches for the reading to come free without
  // sleeping (one such thread at a time), so the reader hands it over by a store, not by a
  // wake-up that costs the reader as long as the request.
  bool become_reader() {
    if (spinning_.exchange(true) == false) {
      const auto until = Clock::now() + spin_;
      while (!ending_flag_.load(std::memory_order_relaxed) && Clock::now() < until) {
        bool free = false;
        if (!reading_.load(std::memory_order_relaxed) &&
            reading_.compare_exchange_strong(free, true, std::memory_order_acquire)) {
          spinning_ = false;
          std::lock_guard lock(mutex_);
          --idle_;
          return true;
        }
      }
      spinning_ = false;
    }
    std::unique_lock lock(mutex_);
    for (;;) {
      become_reader_.wait(lock, [&] { return !reading_.load() || ending_; });
      if (ending_) return false;
      bool free = false;
      if (reading_.compare_exchange_strong(free, true)) break;
    }
    --idle_;
    return true;
  }

  void work() {
    fuse_buf buf{};
    for (;;) {
      if (!become_reader()) break;
      const int res = read_request(buf);
      bool wake;
      {
        std::lock_guard lock(mutex_);
        if (res == 0 || (res < 0 && res != -EINTR && res != -EAGAIN) || fuse_session_exited(session_)) {
          if (res < 0 && res != -EINTR && res != -EAGAIN) fuse_session_exit(session_);
          reading_ = false;
          end_locked();
          ++idle_;
          break;
        }
        // Someone reads on while this request is handled.
        if (res > 0 && idle_ == 0 && threads_ < max_threads_) start_thread_locked();
        reading_.store(false, std::memory_order_release);
        wake = !spinning_.load();
      }
      if (wake) become_reader_.notify_one();
      if (res > 0) fuse_session_process_buf(session_, &buf);
      std::lock_guard lock(mutex_);
      ++idle_;
      // A handler may have ended the session (an unmount while files were open).
      if (fuse_session_exited(session_)) {
        end_locked();
        break;
      }
    }
    std::free(buf.mem);
    std::lock_guard lock(mutex_);
    --idle_;
    if (--threads_ == 0) all_done_.notify_all();
  }

  fuse_session* const session_;
  const int device_;
  const int max_threads_;
  const std::chrono::microseconds spin_;
  int wake_ = -1;

  std::mutex mutex_;  // guards everything below
  std::condition_variable become_reader_;
  std::condition_variable all_done_;
  std::atomic<bool> reading_{false};   // a thread reads the device (taken under mutex_ or by the spinner)
  std::atomic<bool> spinning_{false};  // a thread waits for the reading without sleeping
  std::atomic<bool> ending_flag_{false};
  bool ending_ = false;
  int threads_ = 0;
  int idle_ = 0;  // threads not handling a request (the reader among them)
};

}  // namespace

void serve_session(fuse_session* session, int max_threads, std::chrono::microseconds spin) {
  Server server(session, max_threads, spin);
  server.run();
}

}  // namespace platform::fskit
