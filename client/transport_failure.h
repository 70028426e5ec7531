// Why a call failed: on the way to the server, or by the server's own refusal.
#pragma once

#include <string>

// Whether the status text (LastStatus) of a failed call tells of a failure on the way to
// the server (no connection, a stalled or broken connection, no answer, a server error
// 5xx): the server could not be reached, and the same call may succeed once it answers
// again. A refusal of the server's own (an invalid name, no right, no space, a wrong
// password) is not such a failure.
bool IsTransportFailure(const std::string& Status);
