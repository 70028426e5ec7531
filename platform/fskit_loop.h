// The threads that read the kernel's requests of a mounted session and handle them.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <chrono>

namespace platform::fskit {

// Serves the session until it ends, with at most max_threads handlers at once; returns
// when every thread has finished its request.
//
// One thread at a time reads the device. It hands the reading to another thread before it
// handles what it read, so a handler that waits never holds up the next request. The
// reader first looks for a request without sleeping for up to spin (a program working on
// the drive sends its next request within tens of microseconds, and waking a sleeping
// thread costs about as long again on each request), then sleeps until one comes.
void serve_session(fuse_session* session, int max_threads,
                   std::chrono::microseconds spin = std::chrono::microseconds(200));

}  // namespace platform::fskit
