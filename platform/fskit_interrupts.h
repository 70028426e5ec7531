// What the kit does when a caller interrupts a request it serves.
//
// The kernel reports an interrupt whenever a waiting caller receives a signal it handles
// (an interval timer, a child's end, a terminal resize), not only when it is killed. A
// request that changes nothing may then be answered EINTR at once: the handler's later
// work changes nothing the caller can see. A request that changes something is answered
// by its outcome, since EINTR would report a failure for work that was done; only a
// caller that is being killed, who reads no answer, is let go at once.
#pragma once

#include <functional>
#include <sys/types.h>

namespace platform::fskit {

// The kinds of request the kit's handlers serve under an interrupt guard.
enum class Request {
  Lookup,
  GetAttr,
  Access,
  StatFs,
  GetXattr,
  ListXattr,
  Open,  // of an existing item, without O_TRUNC
  OpenDir,
  Read,
  ReadDir,
  SetAttr,
  OpenTruncating,
  Create,
  MkNod,
  MkDir,
  Write,
  Flush,
  Fallocate,
  Unlink,
  RmDir,
  Rename,
};

// Whether an interrupt of a request of this kind is answered EINTR at once, whoever the
// caller is (otherwise only when the caller is being killed).
bool ends_at_interrupt(Request kind);

// The kind of an open with these flags.
Request open_request(int flags);

// Whether the process (or thread) pid is being killed, or has ended: SIGKILL pending
// (the kernel also sets it for a fatal signal's default action, a Ctrl+C of a program
// without a handler), a zombie, or gone. False for pid 0, a caller the kernel cannot
// name in our pid namespace: its request waits for its outcome.
bool caller_dying(pid_t pid);

// For tests: runs on each guarded request's own thread just before it registers for
// interrupts, with the request's kind, its caller and a test whether the kernel has
// reported an interrupt of it already. Empty to remove.
using RegistrationHook = std::function<void(Request kind, pid_t caller, const std::function<bool()>& interrupted)>;
void set_registration_hook(RegistrationHook hook);

// For tests: runs when the kit takes in the interrupt of a request, before any answer,
// with whether the request is answered EINTR then (else it waits for its outcome, or its
// caller's kill). Empty to remove.
using InterruptHook = std::function<void(Request kind, pid_t caller, bool answered)>;
void set_interrupt_hook(InterruptHook hook);

// For tests: runs as each answer to a guarded request goes out, with whether it goes out
// from inside the request's registration for interrupts (where libfuse holds the request
// and a reply would free it under libfuse's feet). Empty to remove.
using AnswerHook = std::function<void(Request kind, pid_t caller, bool inside_registration)>;
void set_answer_hook(AnswerHook hook);

}  // namespace platform::fskit
