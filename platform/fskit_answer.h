// Replies to kernel requests, once each, also when the caller gives up.
//
// A process that receives a signal while the kit serves one of its requests stays in the
// kernel until the request is answered, and the kernel reports an interrupt. Whether an
// Interruptible request is then answered EINTR at once, whatever its handler is still
// waiting for, is decided by its kind (fskit_interrupts.h): a request that changes
// nothing is, a changing one only when its caller is being killed (also later, while it
// waits). Once answered that way the handler runs on, and its own reply is dropped: the
// answer functions below return -EINTR instead of replying, as a reply that fails to
// reach the kernel does, so that code undoing a failed reply (lookups handed over,
// handles opened) runs.
//
// Only the answer functions may touch the request once it is Interruptible: after the
// interrupt's reply the request is gone.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include "fskit_interrupts.h"

#include <memory>

namespace platform::fskit::answer {

class Interruptible {
 public:
  Interruptible(fuse_req_t req, Request kind);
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
