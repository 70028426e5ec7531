// A few folders and files for the demo, so a new user has something to browse.
#pragma once

#include "testservice/test_service.h"

namespace testservice {

// Adds sample folders and files to the user's root when it is still empty.
void add_sample_content(TestService& service, const UserRecord& user);

}  // namespace testservice
