// Faults set from outside the process: the fault control file, re-read when it changes,
// with rate caps, latency, random failures, pauses mid-body and uploads left unread.
#include "api_session.h"
#include "http_fetch.h"

#include "testservice/fault_control.h"
#include "testservice/test_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

using namespace testservice;
using namespace testservice::testing;
using Clock = std::chrono::steady_clock;

namespace {

struct Running {
  Running() {
    ServiceOptions o;
    o.data_dir = fresh_data_dir("control");
    service = std::make_unique<TestService>(o);
    EXPECT_TRUE(service->start());
    alice = service->users().add_user("alice", "pw");
    file = service->files().create_file(alice.id, 0, "big.bin", std::string(1 << 20, 'x'));
    token = sign_in(service->address(), "alice", "pw");
    control = fresh_data_dir("control-file");
    service->set_fault_file(control);
  }
  // Replaces the control file as a whole, as its users must.
  void write(const std::string& text) {
    std::string tmp = control.string() + ".new";
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, control);
  }
  std::string get_file() const {
    return function_url(service->address(), token, "GetFile", {std::to_string(file), ""});
  }
  std::unique_ptr<TestService> service;
  UserRecord alice;
  int64_t file = 0;
  std::string token;
  std::filesystem::path control;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

TEST(FaultControl, ParsesEachSettingAndRefusesNonsense) {
  std::string error;
  auto s = parse_fault_settings(
      "# a comment\n"
      "rate 64M\nrate-up 1K   # uploads slower\n"
      "latency 20 5\nfail 0.25 status 503\nseed 7\nrelease 2\npause\n"
      "rule getFolderContents status:500 pass close\n"
      "rule /cgi-bin/ method=POST cut-request:100 stop-reading:10:release\n"
      "rule GetFile stall-body:4K:50 provider:401:Quota_exceeded api:error_x:Bad_thing "
      "type:text/xml;_charset=utf-8\n",
      &error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->conditions.rate_down, 64u << 20);
  EXPECT_EQ(s->conditions.rate_up, 1024u);
  EXPECT_EQ(s->conditions.latency.count(), 20);
  EXPECT_EQ(s->conditions.jitter.count(), 5);
  EXPECT_EQ(s->conditions.fail_fraction, 0.25);
  EXPECT_EQ(s->conditions.fail_status, 503);
  EXPECT_EQ(s->conditions.seed, 7u);
  EXPECT_EQ(s->release, 2u);
  EXPECT_TRUE(s->conditions.paused);
  ASSERT_EQ(s->rules.size(), 3u);
  EXPECT_EQ(s->rules[1].method, "POST");
  EXPECT_EQ(s->rules[1].faults[1].describe(), "stop reading 10 for until released");
  EXPECT_EQ(s->rules[2].faults[0].describe(), "stall body 4096 for 50ms");
  EXPECT_EQ(s->rules[2].faults[1].text, "Quota exceeded");
  EXPECT_EQ(s->rules[2].faults[3].describe(), "type text/xml; charset=utf-8");

  for (const char* bad : {"rate", "rate fast", "latency", "fail 2 drop", "fail 0.5 explode",
                          "rule GetFile", "rule GetFile boom", "stall-body:1:2", "frobnicate 1",
                          "rule x status:abc", "pause now", "rule x type:"}) {
    error.clear();
    EXPECT_FALSE(parse_fault_settings(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(FaultControl, AServiceFollowsItsFileWhileRunning) {
  Running r;
  // No file yet: no faults.
  EXPECT_EQ(fetch(r.get_file()).status, 200);

  // A rule from the file; a new file starts the rules over.
  r.write("rule GetFile status:503 status:502\n");
  EXPECT_EQ(fetch(r.get_file()).status, 503);
  r.write("rule GetFile status:500\n");
  EXPECT_EQ(fetch(r.get_file()).status, 500);
  EXPECT_EQ(fetch(r.get_file()).status, 200);

  // A download capped at 4 MiB/s takes about a quarter second for 1 MiB.
  r.write("rate-down 4M\n");
  auto start = Clock::now();
  Fetched slow = fetch(r.get_file());
  double took = seconds_since(start);
  EXPECT_EQ(slow.body.size(), size_t(1 << 20));
  EXPECT_GT(took, 0.2);  // the first 64 KiB go at once: (1 MiB - 64 KiB) / 4 MiB/s = 0.23 s

  // Latency holds every request back; a file that does not parse leaves it in force.
  r.write("latency 150\n");
  start = Clock::now();
  fetch(function_url(r.service->address(), "*", "getApplianceInfo", {}));
  EXPECT_GT(seconds_since(start), 0.14);
  r.write("latency fast\n");
  start = Clock::now();
  fetch(function_url(r.service->address(), "*", "getApplianceInfo", {}));
  EXPECT_GT(seconds_since(start), 0.14);

  // A seeded share of failures: every request with fraction 1, as a reset or a status.
  r.write("fail 1 reset\n");
  EXPECT_EQ(fetch(r.get_file()).code, CURLE_RECV_ERROR);
  r.write("fail 1 status 429\n");
  EXPECT_EQ(fetch(r.get_file()).status, 429);
  auto logged = r.service->log().entries();
  EXPECT_EQ(logged[logged.size() - 2].fault, "random reset");
  EXPECT_EQ(logged.back().fault, "random status 429");
  // The same seed draws the same requests.
  auto pattern = [&] {
    std::string p;
    for (int i = 0; i < 12; ++i) p += fetch(r.get_file()).status == 200 ? '.' : 'x';
    return p;
  };
  r.write("fail 0.5 status 503\nseed 11\n");
  std::string first = pattern();
  r.write("fail 0.5 status 503\nseed 11 \n");  // the same settings, a changed file
  EXPECT_EQ(pattern(), first);
  EXPECT_NE(first.find('x'), std::string::npos);
  EXPECT_NE(first.find('.'), std::string::npos);

  // A pause answers nothing until the file ends it; then the request is served.
  r.write("pause\n");
  start = Clock::now();
  auto held = std::async(std::launch::async, [&] { return fetch(r.get_file()).status; });
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout);
  r.write("latency 0\n");
  EXPECT_EQ(held.get(), 200);
  EXPECT_GT(seconds_since(start), 0.5);

  // Removing the file ends every fault.
  std::filesystem::remove(r.control);
  EXPECT_EQ(fetch(r.get_file()).status, 200);
}

// Stopped and started again, the service is back where it was, with what it held.
TEST(FaultControl, AServiceStartedAgainListensOnItsPort) {
  Running r;
  const int port = r.service->port();
  const std::string file = r.get_file();
  r.service->stop();
  EXPECT_NE(fetch(file).code, CURLE_OK) << "nothing listens while stopped";
  std::string error;
  ASSERT_TRUE(r.service->start(&error)) << error;
  EXPECT_EQ(r.service->port(), port);
  EXPECT_EQ(fetch(file).status, 200);
}

TEST(FaultControl, PausesMidBodyAndUploadsLeftUnreadUntilReleased) {
  Running r;
  // An answer that stops after 100000 bytes until released, released by the file.
  r.write("rule GetFile stall-body:100000:release\nrelease 1\n");
  Fetched got;
  std::atomic<bool> done{false};
  std::thread client([&] {
    got = fetch(r.get_file());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done);  // still held
  r.write("release 2\n");  // no request needed: the service looks at the file by itself
  client.join();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.size(), size_t(1 << 20));

  // An upload whose body stops being read after 1000 bytes: the client's send stalls,
  // then the connection is dropped with those bytes kept.
  std::vector<std::string> init(26);
  init[0] = init[4] = "u.bin";
  init[3] = "0";
  init[5] = "xml";
  init[9] = "g";
  init[15] = "y";
  init[16] = std::to_string(4 << 20);
  init[24] = "n";
  std::string code = element(
      fetch(function_url(r.service->address(), r.token, "doInitUpload", init)).body, "uploadcode");
  ASSERT_FALSE(code.empty());
  r.write("rule /cgi-bin/ stop-reading:1000:400\n");
  const std::string boundary = "0123456789abcdef0123456789abcdef";
  FetchOptions post;
  post.method = "POST";
  post.headers = {"Content-Type: multipart/form-data; boundary=" + boundary, "Expect:"};
  post.body = "--" + boundary +
              "\r\nContent-Disposition: form-data; name=\"file_1\"; filename=\"u.bin\"\r\n\r\n" +
              std::string(4 << 20, 'u') + "\r\n--" + boundary + "--\r\n";
  auto start = Clock::now();
  Fetched cut = fetch(r.service->address() + "/cgi-bin/uploader/uploader1.cgi?" + code + ",0,0", post);
  EXPECT_GT(seconds_since(start), 0.35);
  EXPECT_NE(cut.code, CURLE_OK);
  EXPECT_LE(r.service->uploads().find(code)->saved_prefix(), 1000u);
}

