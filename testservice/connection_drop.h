// Dropping the connection a request came on, before anything is answered.
#pragma once

#include <httplib.h>

namespace testservice {

// Shuts the request's socket down in both directions, so the client sees the connection
// end without an answer. False when the socket cannot be found.
bool drop_connection(const httplib::Request& req);

// Resets the request's connection (a TCP RST, as a crashed peer or a middlebox sends):
// the client sees "connection reset" instead of an orderly end.
bool reset_connection(const httplib::Request& req);

}  // namespace testservice
