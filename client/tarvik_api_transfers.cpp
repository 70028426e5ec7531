// Transfers run by the worker of ExecuteFunction (downloads to a file or a stream,
// uploads in one or several streams, direct uploads). Until the transfer units are part
// of the library, such a call ends with an error document.
#include "client/tarvik_api.h"

void TTarvik::RunTransfer() {
  WriteErrorDocument("error", "This transfer is not available.");
}
