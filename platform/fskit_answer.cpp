#include "fskit_answer.h"

#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace platform::fskit::answer {

struct Interruptible::Gate {
  std::mutex mutex;  // held while a reply goes out; a leaf apart from libfuse's own locks
  bool answered = false;
};

namespace {

// The requests that may be interrupted, by request. An entry goes when its handler ends;
// libfuse keeps an interrupted request alive while its interrupt function runs, so no
// other request can have that address meanwhile.
std::mutex registry_mutex;  // a leaf
std::unordered_map<fuse_req_t, std::shared_ptr<Interruptible::Gate>> registry;

thread_local Interruptible* current = nullptr;

void on_interrupt(fuse_req_t req, void*) {
  std::shared_ptr<Interruptible::Gate> gate;
  {
    std::lock_guard lock(registry_mutex);
    auto it = registry.find(req);
    if (it == registry.end()) return;
    gate = it->second;
  }
  std::lock_guard lock(gate->mutex);
  if (gate->answered) return;
  gate->answered = true;
  fuse_reply_err(req, EINTR);
}

// Runs send unless the request was answered already.
template <class Send>
int once(fuse_req_t req, Send&& send) {
  const auto gate = Interruptible::of(req);
  if (!gate) return send();
  std::lock_guard lock(gate->mutex);
  if (gate->answered) return -EINTR;
  gate->answered = true;
  return send();
}

}  // namespace

Interruptible::Interruptible(fuse_req_t req) : req_(req), gate_(std::make_shared<Gate>()), previous_(current) {
  {
    std::lock_guard lock(registry_mutex);
    registry[req] = gate_;
  }
  current = this;
  // Calls on_interrupt at once when the interrupt came first.
  fuse_req_interrupt_func(req, on_interrupt, nullptr);
}

Interruptible::~Interruptible() {
  current = previous_;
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
