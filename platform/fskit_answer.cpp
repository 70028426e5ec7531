#include "fskit_answer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform::fskit::answer {

struct Interruptible::Gate {
  Gate(fuse_req_t r, Request k, pid_t p) : req(r), kind(k), caller(p) {}
  const fuse_req_t req;  // valid while not answered
  const Request kind;
  const pid_t caller;
  std::mutex mutex;  // held while a reply goes out; a leaf apart from libfuse's own locks
  bool answered = false;
  // Set by the interrupt function when libfuse calls it from inside the registration:
  // the registering thread decides once libfuse has let go of the request.
  bool interrupted_early = false;
};

namespace {

using Gate = Interruptible::Gate;

// The requests that may be interrupted, by request. An entry goes when its handler ends;
// libfuse keeps an interrupted request alive while its interrupt function runs, so no
// other request can have that address meanwhile.
std::mutex registry_mutex;  // a leaf
std::unordered_map<fuse_req_t, std::shared_ptr<Gate>> registry;

thread_local Interruptible* current = nullptr;
// The gate whose registration runs on this thread.
thread_local Gate* registering = nullptr;

std::mutex hook_mutex;  // a leaf; guards the three hooks
RegistrationHook registration_hook;
InterruptHook interrupt_hook;
AnswerHook answer_hook;
std::atomic<bool> hooked{false};

void run_answer_hook(const Gate& gate) {
  if (!hooked.load()) return;
  AnswerHook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = answer_hook;
  }
  if (hook) hook(gate.kind, gate.caller, registering == &gate);
}

// Answers EINTR unless the request was answered already.
void answer_interrupt(Gate& gate) {
  std::lock_guard lock(gate.mutex);
  if (gate.answered) return;
  gate.answered = true;
  run_answer_hook(gate);
  fuse_reply_err(gate.req, EINTR);
}

// Interrupted requests whose caller may still read the answer: each is looked at until
// its handler answers, and answered EINTR as soon as its caller is being killed (the
// kernel reports one interrupt per request, the first signal's, so a kill that follows a
// timer's signal would otherwise wait for the outcome).
class DyingCallers {
 public:
  void add(std::shared_ptr<Gate> gate) {
    std::lock_guard lock(mutex_);
    gates_.push_back(std::move(gate));
    if (!running_) {
      running_ = true;
      std::thread([this] { run(); }).detach();
    }
    changed_.notify_one();
  }

 private:
  static constexpr auto kPoll = std::chrono::milliseconds(50);

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !gates_.empty(); });
      std::vector<std::shared_ptr<Gate>> gates = gates_;
      lock.unlock();
      std::vector<Gate*> done;
      for (const auto& gate : gates) {
        bool answered;
        {
          std::lock_guard gate_lock(gate->mutex);
          answered = gate->answered;
        }
        if (!answered && caller_dying(gate->caller)) {
          answer_interrupt(*gate);
          answered = true;
        }
        if (answered) done.push_back(gate.get());
      }
      lock.lock();
      std::erase_if(gates_, [&](const std::shared_ptr<Gate>& gate) {
        return std::find(done.begin(), done.end(), gate.get()) != done.end();
      });
      if (!gates_.empty()) changed_.wait_for(lock, kPoll);
    }
  }

  // Guards the fields below. A leaf: never held while a gate's mutex is taken.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Gate>> gates_;
  bool running_ = false;
};

// Never destroyed: its thread may be waiting when the program ends.
DyingCallers& dying_callers() {
  static DyingCallers* watch = new DyingCallers;
  return *watch;
}

void run_interrupt_hook(const Gate& gate, bool answered) {
  if (!hooked.load()) return;
  InterruptHook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = interrupt_hook;
  }
  if (hook) hook(gate.kind, gate.caller, answered);
}

// The kernel reports that the caller of gate's request has been signalled.
void interrupted(const std::shared_ptr<Gate>& gate) {
  const bool now = ends_at_interrupt(gate->kind) || caller_dying(gate->caller);
  run_interrupt_hook(*gate, now);  // before the answer lets the caller go on
  if (now) {
    answer_interrupt(*gate);
  } else {
    dying_callers().add(gate);
  }
}

void on_interrupt(fuse_req_t req, void*) {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(registry_mutex);
    auto it = registry.find(req);
    if (it == registry.end()) return;
    gate = it->second;
  }
  // Called from fuse_req_interrupt_func: libfuse holds the request's lock, and a reply
  // would free the request before libfuse unlocks it.
  if (gate.get() == registering) {
    gate->interrupted_early = true;
    return;
  }
  interrupted(gate);
}

// Runs send unless the request was answered already.
template <class Send>
int once(fuse_req_t req, Send&& send) {
  const auto gate = Interruptible::of(req);
  if (!gate) return send();
  std::lock_guard lock(gate->mutex);
  if (gate->answered) return -EINTR;
  gate->answered = true;
  run_answer_hook(*gate);
  return send();
}

void run_registration_hook(fuse_req_t req, Request kind, pid_t caller) {
  if (!hooked.load()) return;
  RegistrationHook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = registration_hook;
  }
  if (hook) hook(kind, caller, [req] { return fuse_req_interrupted(req) != 0; });
}

}  // namespace

Interruptible::Interruptible(fuse_req_t req, Request kind)
    : req_(req), gate_(std::make_shared<Gate>(req, kind, fuse_req_ctx(req)->pid)), previous_(current) {
  run_registration_hook(req, kind, gate_->caller);
  {
    std::lock_guard lock(registry_mutex);
    registry[req] = gate_;
  }
  current = this;
  // Calls on_interrupt at once when the interrupt came first.
  registering = gate_.get();
  fuse_req_interrupt_func(req, on_interrupt, nullptr);
  registering = nullptr;
  if (gate_->interrupted_early) interrupted(gate_);
}

Interruptible::~Interruptible() {
  current = previous_;
  {
    // The handler has answered: nothing may reply to the request any more.
    std::lock_guard lock(gate_->mutex);
    gate_->answered = true;
  }
  std::lock_guard lock(registry_mutex);
  auto it = registry.find(req_);
  if (it != registry.end() && it->second == gate_) registry.erase(it);
}

bool Interruptible::abandoned() const {
  std::lock_guard lock(gate_->mutex);
  return gate_->answered;
}

std::shared_ptr<Interruptible::Gate> Interruptible::of(fuse_req_t req) {
  return current && current->req_ == req ? current->gate_ : nullptr;
}

}  // namespace platform::fskit::answer

namespace platform::fskit {

void set_registration_hook(RegistrationHook hook) {
  std::lock_guard lock(answer::hook_mutex);
  answer::registration_hook = std::move(hook);
  answer::hooked = answer::registration_hook || answer::interrupt_hook || answer::answer_hook;
}

void set_interrupt_hook(InterruptHook hook) {
  std::lock_guard lock(answer::hook_mutex);
  answer::interrupt_hook = std::move(hook);
  answer::hooked = answer::registration_hook || answer::interrupt_hook || answer::answer_hook;
}

void set_answer_hook(AnswerHook hook) {
  std::lock_guard lock(answer::hook_mutex);
  answer::answer_hook = std::move(hook);
  answer::hooked = answer::registration_hook || answer::interrupt_hook || answer::answer_hook;
}

}  // namespace platform::fskit

namespace platform::fskit::answer {

int err(fuse_req_t req, int error) {
  return once(req, [&] { return fuse_reply_err(req, error); });
}
int attr(fuse_req_t req, const struct stat* st, double timeout) {
  return once(req, [&] { return fuse_reply_attr(req, st, timeout); });
}
int entry(fuse_req_t req, const fuse_entry_param* e) {
  return once(req, [&] { return fuse_reply_entry(req, e); });
}
int create(fuse_req_t req, const fuse_entry_param* e, const fuse_file_info* fi) {
  return once(req, [&] { return fuse_reply_create(req, e, fi); });
}
int open(fuse_req_t req, const fuse_file_info* fi) {
  return once(req, [&] { return fuse_reply_open(req, fi); });
}
int buf(fuse_req_t req, const char* data, size_t size) {
  return once(req, [&] { return fuse_reply_buf(req, data, size); });
}
int data(fuse_req_t req, fuse_bufvec* bufv, fuse_buf_copy_flags flags) {
  return once(req, [&] { return fuse_reply_data(req, bufv, flags); });
}
int write(fuse_req_t req, size_t count) {
  return once(req, [&] { return fuse_reply_write(req, count); });
}
int statfs(fuse_req_t req, const struct statvfs* st) {
  return once(req, [&] { return fuse_reply_statfs(req, st); });
}
int xattr(fuse_req_t req, size_t count) {
  return once(req, [&] { return fuse_reply_xattr(req, count); });
}

}  // namespace platform::fskit::answer
