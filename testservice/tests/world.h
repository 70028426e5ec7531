// A running service with two users and a few items, for the tests of the function
// families: alice (recycle bin and fax on) owns Documents/{a.txt,b.txt} and readme.txt;
// bob owns bob.txt and works without a recycle bin.
#pragma once

#include "api_session.h"

#include <gtest/gtest.h>

namespace testservice::testing {

struct World {
  World() {
    ServiceOptions o;
    o.data_dir = fresh_data_dir("world");
    service = std::make_unique<TestService>(o);
    std::string error;
    EXPECT_TRUE(service->start(&error)) << error;
    alice = service->users().add_user("alice", "alice-pw");
    alice.options = {{"workwithtrash", "y"}, {"enablefax", "y"}};
    service->users().update(alice);
    bob = service->users().add_user("bob", "bob-pw");
    auto& files = service->files();
    docs = files.create_folder(alice.id, 0, "Documents");
    a_txt = files.create_file(alice.id, docs, "a.txt", "alpha");
    b_txt = files.create_file(alice.id, docs, "b.txt", "beta");
    readme = files.create_file(alice.id, 0, "readme.txt", "hello");
    bobs = files.create_file(bob.id, 0, "bob.txt", "bob's");
    as = std::make_unique<ApiSession>(*service, "alice", "alice-pw");
    bs = std::make_unique<ApiSession>(*service, "bob", "bob-pw");
  }

  std::unique_ptr<TestService> service;
  UserRecord alice, bob;
  int64_t docs = 0, a_txt = 0, b_txt = 0, readme = 0, bobs = 0;
  std::unique_ptr<ApiSession> as, bs;
};

// The status of a Step that the service refuses before any function runs (HTTP 400): an
// argument list the client never sends.
inline const std::string kRefusedOnTheWire = "refused on the wire";

// One call of a table: who calls what, the status it must answer and, optionally, the
// text of one element of the answer.
struct Step {
  const ApiSession* who;
  std::string function;
  std::vector<std::string> args;
  std::string status;
  std::string path = {};
  std::string value = {};
};

inline void run_steps(const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    Answer a = s.who->call(s.function, s.args);
    if (s.status == kRefusedOnTheWire)
      EXPECT_EQ(a.http_status, 400) << "step " << i << " " << s.function << ": " << a.body;
    else
      EXPECT_EQ(a.status(), s.status) << "step " << i << " " << s.function << ": " << a.body;
    if (!s.path.empty()) {
      EXPECT_EQ(a.text(s.path), s.value) << "step " << i << " " << s.function << ": " << a.body;
    }
  }
}

inline std::string S(int64_t id) { return std::to_string(id); }

}  // namespace testservice::testing
