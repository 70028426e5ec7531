// Replies to kernel requests, once each, also when the caller gives up.
//
// A process that is killed or interrupted while the kit serves one of its requests stays
// in the kernel until the request is answered. An Interruptible request is answered EINTR
// as soon as the kernel reports the interrupt, whatever its handler is still waiting for;
// the handler runs on, and its own reply is then dropped: the answer functions below
// return -EINTR instead of replying, as a reply that fails to reach the kernel does, so
// that code undoing a failed reply (lookups handed over, handles opened) runs.
//
// Only the answer functions may touch the request once it is Interruptible: after the
// interrupt's reply the request is gone.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <memory>

namespace platform::fskit::answer {

class Interruptible {
 public:
  explicit Interruptible(fuse_req_t req);
  ~Interruptible();
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;

  // The caller gave up before the handler began: the answer has gone out.
  bool abandoned() const;

  struct Gate;
  // The gate of req when it is the running handler's Interruptible request.
  static std::shared_ptr<Gate> of(fuse_req_t req);

 private:
  fuse_req_t req_;
  std::shared_ptr<Gate> gate_;
  Interruptible* previous_;
};

int err(fuse_req_t req, int error);
int attr(fuse_req_t req, const struct stat* st, double timeout);
int entry(fuse_req_t req, const fuse_entry_param* e);
int create(fuse_req_t req, const fuse_entry_param* e, const fuse_file_info* fi);
int open(fuse_req_t req, const fuse_file_info* fi);
int buf(fuse_req_t req, const char* data, size_t size);
int data(fuse_req_t req, fuse_bufvec* bufv, fuse_buf_copy_flags flags);
int write(fuse_req_t req, size_t count);
int statfs(fuse_req_t req, const struct statvfs* st);
int xattr(fuse_req_t req, size_t count);

}  // namespace platform::fskit::answer
