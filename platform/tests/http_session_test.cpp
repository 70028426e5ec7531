/*
 * Tests the Session and Request classes of platform::http against servers on loopback.
 * LoopbackServer wraps an httplib server with routes, and RawServer hands its callback the socket
 * and the request head so it can write exact bytes or stall. Each test builds a Session from
 * SessionOptions and opens a Request for a Target. It then sends, either whole with send or
 * streamed with begin_send, write and end_send, and reads the body with read until a read fails or
 * returns zero bytes. Failures are checked as error().code values from errc, with error_text
 * giving the text. The proxy tests share a fixture that runs tinyproxy with credentials in front
 * of an origin server.
 */
#include "platform/http_session.h"

#include "http_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace platform::http;
using namespace std::chrono_literals;
using http_test::LoopbackServer;
using http_test::RawServer;
using http_test::pattern;
using http_test::write_all;

namespace {

// The test's folder from VELMO_TEST_ROOT, where the CA files and the proxy's files go; the
// variable must be set.
std::string test_dir() { return std::getenv("VELMO_TEST_ROOT"); }

// Options with only the user agent set and every other field at its default; the system-mode proxy
// test shows these defaults ignore http_proxy.
SessionOptions direct(std::string agent = "VelmoTest/1.0") {
  SessionOptions o;
  o.user_agent = std::move(agent);
  return o;
}

Target get(std::uint16_t port, std::string path, std::string verb = "GET") {
  return Target{std::move(verb), "127.0.0.1", port, std::move(path), false};
}

// Reads in pieces of block bytes and appends each piece, so bytes that come before a failure are
// kept (the "abc" before a stall). Stops at the first read that fails or gives zero bytes. ok then
// tells a clean end (true) from an error (false).
std::string read_all(Request& r, std::size_t block, bool* ok = nullptr) {
  std::string all;
  std::string buf(block, '\0');
  for (;;) {
    std::size_t got = 0;
    const bool success = r.read(buf.data(), block, got);
    all.append(buf.data(), got);
    if (!success || got == 0) {
      if (ok) *ok = success;
      return all;
    }
  }
}

// A gate that holds server handlers until the test opens it (always opened at the end).
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // Returns on release or after 20 s at most, so a failed test cannot hold a server thread for
  // ever. The predicate also covers a release that came before the wait.
  void wait() {
    std::unique_lock l(m);
    cv.wait_for(l, 20s, [&] { return open; });
  }
  // open is set under the lock before notify, so a waiter that has just checked it cannot miss the
  // release.
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};

}  // namespace

// The body is 300 * 1024 + 17 = 307217 bytes. Read in 1000-byte blocks, that is 307 full blocks
// and one of 217 bytes, hence exactly one short read.
TEST(HttpSession, GetReadsBodyInSmallBlocksWithStatusReasonAndHeaders) {
  const std::string body = pattern(300 * 1024 + 17);
  std::string agent_seen;
  LoopbackServer server;
  server.http().Get("/data", [&](const httplib::Request& req, httplib::Response& res) {
    agent_seen = req.get_header_value("User-Agent");
    res.status = 203;
    res.set_header("X-Provider-Note", "  spaced value ");
    res.set_content(body, "application/octet-stream");
  });
  server.start();

  Session session(direct());
  // The path lacks its leading slash and carries a query; the handler answers only /data, so the
  // request must arrive as /data?x=1.
  Request r = session.open_request(get(server.port(), "data?x=1"));  // "/" put in front
  ASSERT_TRUE(r.send()) << r.error().text;
  EXPECT_EQ(r.status(), 203);
  EXPECT_EQ(r.reason(), "Non-Authoritative Information");
  // Header lookup ignores case and drops the blanks around the value.
  EXPECT_EQ(r.header("x-provider-note"), "spaced value");
  EXPECT_EQ(r.header("X-Missing"), std::nullopt);
  EXPECT_EQ(r.content_length(), static_cast<std::int64_t>(body.size()));
  EXPECT_TRUE(r.raw_headers().starts_with("HTTP/1.1 203 Non-Authoritative Information\r\n"));
  EXPECT_NE(r.raw_headers().find("\r\nX-Provider-Note: spaced value\r\n"), std::string::npos);
  EXPECT_EQ(agent_seen, "VelmoTest/1.0");

  // Blocks are filled completely until the end: only the last one is short.
  std::string all;
  char block[1000];
  std::size_t got = 0, short_reads = 0;
  // The loop ends on a failed read or a zero-byte read; the error code of 0 checked below shows it
  // was the normal end.
  while (r.read(block, sizeof block, got) && got > 0) {
    if (got < sizeof block) ++short_reads;
    all.append(block, got);
  }
  EXPECT_EQ(r.error().code, 0);
  EXPECT_EQ(short_reads, 1u);
  EXPECT_EQ(all, body);
}

TEST(HttpSession, BodyIsNotHeldWholeWhileTheCallerDoesNotRead) {
  // 512 MiB offered; the client must stop taking it once its bounded buffer (and the
  // kernel's socket buffers) are full.
  constexpr std::size_t total = 512u << 20;
  // Atomic because the content provider runs on a server thread while the test polls it.
  std::atomic<std::size_t> sent{0};
  LoopbackServer server;
  server.http().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(total, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               static const std::string chunk(64 * 1024, 'b');
                               // The last chunk is cut to total - offset, so no more than total
                               // bytes are offered. A failed sink write ends the provider by
                               // returning false.
                               const std::size_t n = std::min(chunk.size(), total - offset);
                               if (!sink.write(chunk.data(), n)) return false;
                               sent += n;
                               return true;
                             });
  });
  server.start();

  Session session(direct());
  {
    Request r = session.open_request(get(server.port(), "/big"));
    ASSERT_TRUE(r.send());
    char one;
    std::size_t got = 0;
    // Takes one byte, so the body has started flowing, and then reads no more.
    ASSERT_TRUE(r.read(&one, 1, got));
    // Wait until the server makes no more progress.
    std::size_t last = 0;
    // Polls every 50 ms, for 5 s at most, and stops once sent has not moved in one interval, which
    // means the server is blocked on full buffers.
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(50ms);
      if (sent == last) break;
      last = sent;
    }
    // The bound of 64 MiB is an eighth of the body. Leaving the scope destroys the request
    // mid-body.
    EXPECT_LT(sent.load(), std::size_t(64u << 20));
  }
}

// Three answers to HEAD: a valid length, no length and an unparsable "12ab"; the last two give -1.
// HEAD answers carry no body, so read must succeed with zero bytes even when the length is huge.
// got starts at 1 to show that read sets it.
TEST(HttpSession, HeadWithAndWithoutContentLength) {
  struct Case {
    std::string answer;
    std::int64_t length;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 123456789\r\n\r\n", 123456789},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", -1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12ab\r\n\r\n", -1},
  };
  for (const auto& c : cases) {
    std::string head_seen;
    // A new RawServer for each case; head_seen keeps the request head so the request line can be
    // checked.
    RawServer server([&](int fd, const std::string& head) {
      head_seen = head;
      write_all(fd, c.answer);
    });
    Session session(direct());
    Request r = session.open_request(get(server.port(), "/file", "HEAD"));
    ASSERT_TRUE(r.send()) << r.error().text;
    EXPECT_TRUE(head_seen.starts_with("HEAD /file HTTP/1.1\r\n")) << head_seen;
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.content_length(), c.length) << c.answer;
    std::size_t got = 1;
    char buf[16];
    EXPECT_TRUE(r.read(buf, sizeof buf, got));
    EXPECT_EQ(got, 0u);
  }
}

// The server records each request in seen and answers 201. The four scopes below fill seen[0] to
// seen[3] in order.
TEST(HttpSession, UploadsGoWithTheirLengthNeverChunkedAndWithoutExpect) {
  // The body is 8 MiB + 5 bytes, sent as 128 full 65536-byte blocks and one block of 5.
  const std::string body = pattern(8 * 1024 * 1024 + 5);
  struct Seen {
    std::string method, length, encoding, expect, content_type, body;
  };
  std::vector<Seen> seen;
  LoopbackServer server;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    seen.push_back({req.method, req.get_header_value("Content-Length"),
                    req.get_header_value("Transfer-Encoding"), req.get_header_value("Expect"),
                    req.get_header_value("Content-Type"), req.body});
    res.status = 201;
    res.set_content("<response>stored</response>", "text/xml");
  };
  server.http().Post("/upload", record);
  server.http().Put("/upload", record);
  server.start();

  Session session(direct());
  {  // streamed, in blocks
    Request r = session.open_request(get(server.port(), "/upload", "POST"));
    // A Content-Length given by the caller must equal the length passed to begin_send; the misuse
    // test shows a mismatch is refused.
    ASSERT_TRUE(r.add_headers("Content-Type: application/x-velmo-part\r\n"
                              "Content-Length: " + std::to_string(body.size())));
    ASSERT_TRUE(r.begin_send(body.size())) << r.error().text;
    for (std::size_t off = 0; off < body.size(); off += 65536)
      ASSERT_TRUE(r.write(body.data() + off, std::min<std::size_t>(65536, body.size() - off)))
          << r.error().text;
    ASSERT_TRUE(r.end_send()) << r.error().text;
    EXPECT_EQ(r.status(), 201);
    // The 27-byte answer read in 7-byte blocks takes three full reads, one of 6 bytes and a final
    // read of zero.
    EXPECT_EQ(read_all(r, 7), "<response>stored</response>");
  }
  {  // in memory, verb as given, no content type made up
    Request r = session.open_request(get(server.port(), "/upload", "PUT"));
    ASSERT_TRUE(r.send("small body"));
    EXPECT_EQ(r.status(), 201);
  }
  {  // an empty POST still says its length
    Request r = session.open_request(get(server.port(), "/upload", "POST"));
    ASSERT_TRUE(r.send());
  }
  {  // the caller may ask for 100-continue
    // seen[3] must keep the Expect header the caller set, while seen[0] got none.
    Request r = session.open_request(get(server.port(), "/upload", "POST"));
    ASSERT_TRUE(r.add_header("Expect", "100-continue"));
    ASSERT_TRUE(r.begin_send(3));
    ASSERT_TRUE(r.write("abc", 3));
    ASSERT_TRUE(r.end_send());
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].length, std::to_string(body.size()));
  EXPECT_EQ(seen[0].encoding, "");
  EXPECT_EQ(seen[0].expect, "");
  EXPECT_EQ(seen[0].content_type, "application/x-velmo-part");
  // EXPECT_TRUE with == instead of EXPECT_EQ, so a failure does not print two 8 MiB strings.
  EXPECT_TRUE(seen[0].body == body);
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].body, "small body");
  EXPECT_EQ(seen[1].content_type, "");
  EXPECT_EQ(seen[2].length, "0");
  EXPECT_EQ(seen[3].expect, "100-continue");
  EXPECT_EQ(seen[3].body, "abc");
}

// Each broken rule of a streamed upload is refused with incorrect_handle_state: a write before
// begin_send, a write past the declared length and an end_send before all of it was written.
TEST(HttpSession, StreamedUploadMisuseIsRefused) {
  LoopbackServer server;
  server.http().Post("/upload", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.start();
  Session session(direct());

  Request r = session.open_request(get(server.port(), "/upload", "POST"));
  EXPECT_FALSE(r.write("x", 1));  // not begun
  EXPECT_EQ(r.error().code, errc::incorrect_handle_state);
  ASSERT_TRUE(r.begin_send(4));
  // 5 bytes exceed the 4 that are declared.
  EXPECT_FALSE(r.write("12345", 5));  // past the length
  EXPECT_EQ(r.error().code, errc::incorrect_handle_state);
  // The refused write left the request usable: 2 bytes are taken, and end_send with 2 of 4 bytes
  // is short.
  ASSERT_TRUE(r.write("12", 2));
  EXPECT_FALSE(r.end_send());  // short
  EXPECT_EQ(r.error().code, errc::incorrect_handle_state);

  // Content-Length 99 against begin_send(4) is a conflict and gives invalid_header.
  Request wrong_length = session.open_request(get(server.port(), "/upload", "POST"));
  ASSERT_TRUE(wrong_length.add_headers("Content-Length: 99"));
  EXPECT_FALSE(wrong_length.begin_send(4));
  EXPECT_EQ(wrong_length.error().code, errc::invalid_header);
}

TEST(HttpSession, MalformedHeadersAndTargetsNeverReachTheWire) {
  RawServer server([](int fd, const std::string&) {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  Session session(direct());
  Request r = session.open_request(get(server.port(), "/"));
  // Refused headers: one with no colon, a blank in the name, a CR LF inside the text, and chunked
  // transfer encoding, since uploads always go with a length.
  for (const char* bad : {"NoColon", "Bad Name: x", "X-A: 1\r\nbroken", "Transfer-Encoding: chunked"}) {
    EXPECT_FALSE(r.add_headers(bad)) << bad;
    EXPECT_EQ(r.error().code, errc::invalid_header);
  }
  EXPECT_FALSE(r.add_header("X-Injected", "a\r\nHost: evil"));

  // Paths holding a blank, CR LF, a bare LF or a fragment are refused at send with invalid_url, as
  // is a host holding a slash and an @.
  for (const char* path : {"/a b", "/a\r\nX: y", "/a\nb", "/x#frag"}) {
    Request t = session.open_request(get(server.port(), path));
    EXPECT_FALSE(t.send()) << path;
    EXPECT_EQ(t.error().code, errc::invalid_url);
  }
  Request bad_host = session.open_request(Target{"GET", "evil.com/x@", 80, "/", false});
  EXPECT_FALSE(bad_host.send());
  EXPECT_EQ(bad_host.error().code, errc::invalid_url);
  // Zero connections proves none of the refused requests opened a socket.
  EXPECT_EQ(server.connections(), 0);
}

// The handler records the client's port, and an equal port means the same TCP connection.
// disconnect before the third request must force a new one: ports[0] equals ports[1], and ports[2]
// differs.
TEST(HttpSession, OneConnectionIsReusedUntilDisconnect) {
  std::vector<int> ports;
  LoopbackServer server;
  server.http().Get("/n", [&](const httplib::Request& req, httplib::Response& res) {
    ports.push_back(req.remote_port);
    res.set_content("n", "text/plain");
  });
  server.start();

  Session session(direct());
  for (int i = 0; i < 3; ++i) {
    if (i == 2) session.disconnect();
    Request r = session.open_request(get(server.port(), "/n"));
    ASSERT_TRUE(r.send());
    EXPECT_EQ(read_all(r, 64), "n");
  }
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_NE(ports[1], ports[2]);
}

TEST(HttpSession, ConcurrentRequestsOfOneSessionRunSideBySide) {
  Gate gate;
  std::atomic<int> waiting{0};
  LoopbackServer server;
  server.http().Get("/part", [&](const httplib::Request&, httplib::Response& res) {
    ++waiting;
    // If the session ran its requests one after another, waiting would stay at 1.
    gate.wait();  // both parts must be in flight at once to pass
    res.set_content("part", "text/plain");
  });
  server.start();
  Session session(direct());
  auto part = [&] {
    Request r = session.open_request(get(server.port(), "/part"));
    if (!r.send()) return std::string("failed");
    return read_all(r, 16);
  };
  auto a = std::async(std::launch::async, part);
  auto b = std::async(std::launch::async, part);
  // Waits up to 5 s (500 polls of 10 ms) for both handlers to be inside. The gate is released
  // either way, so the futures finish.
  for (int i = 0; i < 500 && waiting < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waiting.load(), 2);
  gate.release();
  EXPECT_EQ(a.get(), "part");
  EXPECT_EQ(b.get(), "part");
}

// Three stall points: before any answer, after 3 of 100 body bytes, and during an upload. The
// canceller cancels after 200 ms and returns that moment, and the blocked call must return within
// 500 ms of it.
TEST(HttpSession, CancelStopsAStalledTransferQuickly) {
  enum class Stall { before_headers, in_body, in_upload };
  for (Stall stall : {Stall::before_headers, Stall::in_body, Stall::in_upload}) {
    Gate gate;
    RawServer server([&](int fd, const std::string&) {
      if (stall == Stall::in_body) write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
      gate.wait();
    });
    Session session(direct());
    Request r = session.open_request(get(server.port(), "/slow", stall == Stall::in_upload ? "POST" : "GET"));
    auto canceller = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(200ms);
      session.cancel();
      return std::chrono::steady_clock::now();
    });
    bool ok = true;
    if (stall == Stall::before_headers) {
      ok = r.send();
    } else if (stall == Stall::in_body) {
      ASSERT_TRUE(r.send());
      read_all(r, 10, &ok);
    } else {
      // The server reads nothing: the socket buffers fill up and the write stalls.
      ASSERT_TRUE(r.begin_send(1u << 30));
      const std::string block(1 << 20, 'u');
      for (int i = 0; i < 1024 && ok; ++i) ok = r.write(block.data(), block.size());
    }
    const auto returned = std::chrono::steady_clock::now();
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.error().code, errc::operation_cancelled);
    EXPECT_LT(returned - canceller.get(), 500ms);
    // Released only after the times are taken, so the server thread can end.
    gate.release();

    // Later requests fail at once until the session is reset.
    Request later = session.open_request(get(server.port(), "/"));
    EXPECT_FALSE(later.send());
    EXPECT_EQ(later.error().code, errc::operation_cancelled);
    session.reset_cancel();
  }
}

// The same three stalls with stall_limit at 700 ms. Each must fail with timeout after at least 700
// ms and well within 10 s. In the body case the 3 bytes sent before the stall are still delivered.
TEST(HttpSession, AStalledServerFailsAfterTheStallLimit) {
  enum class Stall { before_headers, in_body, in_upload };
  for (Stall stall : {Stall::before_headers, Stall::in_body, Stall::in_upload}) {
    SCOPED_TRACE(static_cast<int>(stall));
    Gate gate;
    RawServer server([&](int fd, const std::string&) {
      if (stall == Stall::in_body) write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
      gate.wait();
    });
    SessionOptions options = direct();
    options.stall_limit = 700ms;
    Session session(options);
    Request r = session.open_request(get(server.port(), "/stalled", stall == Stall::in_upload ? "POST" : "GET"));
    const auto started = std::chrono::steady_clock::now();
    bool ok = true;
    if (stall == Stall::before_headers) {
      ok = r.send();
    } else if (stall == Stall::in_body) {
      ASSERT_TRUE(r.send());
      EXPECT_EQ(read_all(r, 10, &ok), "abc");
    } else {
      ASSERT_TRUE(r.begin_send(1u << 30));
      const std::string block(1 << 20, 'u');
      for (int i = 0; i < 1024 && ok; ++i) ok = r.write(block.data(), block.size());
    }
    const auto took = std::chrono::steady_clock::now() - started;
    gate.release();
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.error().code, errc::timeout);
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 10s);
  }
}

// on_quiet must run exactly once, between 400 ms and 1900 ms, which is before the answer at 2 s.
// The request must still succeed, since the 20 s stall limit is never reached.
TEST(HttpSession, AQuietServerIsToldOnceLongBeforeTheStallLimit) {
  // The server answers after 2 s of silence: the caller hears of the quiet once, after
  // the quiet limit, and the request still gets its answer (the stall limit is longer).
  RawServer server([&](int fd, const std::string&) {
    std::this_thread::sleep_for(2s);
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  SessionOptions options = direct();
  options.stall_limit = 20s;
  options.quiet_limit = 400ms;
  const auto started = std::chrono::steady_clock::now();
  std::atomic<int> told{0};
  // Atomics because on_quiet may run on a thread of the session's, not the test's.
  std::atomic<std::chrono::steady_clock::duration> told_after{};
  options.on_quiet = [&] {
    told_after = std::chrono::steady_clock::now() - started;
    ++told;
  };
  Session session(options);
  Request r = session.open_request(get(server.port(), "/quiet"));
  ASSERT_TRUE(r.send()) << r.error().text;
  bool ok = false;
  EXPECT_EQ(read_all(r, 10, &ok), "ok");
  EXPECT_TRUE(ok);
  EXPECT_EQ(told.load(), 1);
  EXPECT_GE(told_after.load(), 400ms);
  EXPECT_LT(told_after.load(), 1900ms);
}

// Gaps of 150 ms never reach the 600 ms quiet limit, so on_quiet must not run. One-byte reads take
// each byte as it comes.
TEST(HttpSession, AnAnswerWithinTheQuietLimitTellsNothing) {
  // A byte every 150 ms: slow, never quiet for the limit.
  RawServer server([&](int fd, const std::string&) {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(150ms);
      write_all(fd, "t");
    }
  });
  SessionOptions options = direct();
  options.quiet_limit = 600ms;
  std::atomic<int> told{0};
  options.on_quiet = [&] { ++told; };
  Session session(options);
  Request r = session.open_request(get(server.port(), "/trickle"));
  ASSERT_TRUE(r.send());
  bool ok = false;
  EXPECT_EQ(read_all(r, 1, &ok), "tttttt");
  EXPECT_TRUE(ok);
  EXPECT_EQ(told.load(), 0);
}

// 8 bytes at 300 ms each take 2.4 s in all, well over the 700 ms limit. No single gap reaches the
// limit, so the transfer must succeed.
TEST(HttpSession, SlowTransfersAndSlowCallersAreNoStall) {
  // The server trickles a byte every 300 ms: longer than the limit in all, never idle
  // for as long as the limit.
  RawServer server([&](int fd, const std::string&) {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(300ms);
      write_all(fd, "t");
    }
  });
  SessionOptions options = direct();
  options.stall_limit = 700ms;
  Session session(options);
  Request r = session.open_request(get(server.port(), "/trickle"));
  ASSERT_TRUE(r.send());
  bool ok = false;
  EXPECT_EQ(read_all(r, 1, &ok), "tttttttt");
  EXPECT_TRUE(ok) << r.error().text;

  // The caller takes its time between reads: the body waits in the buffer, which is no
  // stall of the server.
  LoopbackServer quick;
  quick.http().Get("/body", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(pattern(300000), "application/octet-stream");
  });
  quick.start();
  Request slow = session.open_request(get(quick.port(), "/body"));
  ASSERT_TRUE(slow.send());
  std::string first(1000, '\0');
  std::size_t got = 0;
  ASSERT_TRUE(slow.read(first.data(), first.size(), got));
  // 1500 ms without reading, over twice the stall limit, must not count as a stall: the server is
  // waiting on the caller, not the other way round.
  std::this_thread::sleep_for(1500ms);
  bool rest_ok = false;
  const std::string rest = read_all(slow, 65536, &rest_ok);
  EXPECT_TRUE(rest_ok) << slow.error().text;
  // Only got bytes of first are valid, since the first read may return fewer than 1000.
  EXPECT_EQ(first.substr(0, got) + rest, pattern(300000));
}

TEST(HttpSession, TransportFailuresCarryTheirNumbers) {
  RawServer cut([](int fd, const std::string&) {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this");
  });
  RawServer garbage([](int fd, const std::string&) { write_all(fd, "garbage, not http\r\n\r\n"); });
  RawServer silent([](int, const std::string&) {});

  struct Case {
    Target target;
    int code;
    bool fails_on_read;
  };
  // Cases: a free port with nothing listening; a name under .invalid, which never resolves; a body
  // cut after 9 of 1000 bytes, where send succeeds and the read fails; a reply that is not HTTP;
  // and a server that writes nothing.
  const Case cases[] = {
      {get(http_test::free_port(), "/"), errc::cannot_connect, false},
      {Target{"GET", "no-such-host.invalid", 80, "/", false}, errc::name_not_resolved, false},
      {get(cut.port(), "/"), errc::connection_aborted, true},
      {get(garbage.port(), "/"), errc::invalid_server_response, false},
      {get(silent.port(), "/"), errc::invalid_server_response, false},
  };
  for (const auto& c : cases) {
    Session session(direct());
    Request r = session.open_request(c.target);
    bool ok = r.send();
    if (c.fails_on_read) {
      ASSERT_TRUE(ok);
      EXPECT_EQ(read_all(r, 4096, &ok), "only this");
    }
    EXPECT_FALSE(ok) << c.target.host << ":" << c.target.port;
    EXPECT_EQ(r.error().code, c.code) << r.error().detail;
    // Every case's text must equal error_text of its code and must not be empty.
    EXPECT_EQ(r.error().text, error_text(c.code));
    EXPECT_FALSE(r.error().text.empty());
  }
}

TEST(HttpSession, ConnectTimeoutIsReported) {
  // A listener whose backlog is full lets further connects hang in SYN state.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The fillers stay open until the end; closing them would free the queue.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  // Two tries of 150 ms make 300 ms in all. The 250 ms bound leaves room for a timer that fires
  // early.
  SessionOptions o = direct();
  o.connect_timeout = 150ms;
  o.connect_retries = 2;
  Session session(o);
  Request r = session.open_request(get(ntohs(a.sin_port), "/"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(r.send());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.error().code, errc::timeout) << r.error().detail;
  // Two attempts of 150 ms; curl's timer may fire a fraction of a millisecond early.
  EXPECT_GE(took, 250ms);
  for (int c : fillers) ::close(c);
  ::close(fd);
}

TEST(HttpSession, TlsIsVerifiedAgainstTheGivenCa) {
  const auto ca = http_test::TestCa::create(test_dir(), "good");
  const auto other = http_test::TestCa::create(test_dir(), "other");
  LoopbackServer server(std::make_unique<httplib::SSLServer>(ca.cert_file.c_str(), ca.key_file.c_str()));
  server.http().Get("/secure", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  server.start();

  struct Case {
    std::string ca_file, host;
    int code;
  };
  const Case cases[] = {
      {ca.ca_file, "127.0.0.1", 0},
      {other.ca_file, "127.0.0.1", errc::invalid_ca},
      {"", "127.0.0.1", errc::invalid_ca},  // the system's CAs do not know ours
      {ca.ca_file, "localhost", errc::cert_name_invalid},
  };
  for (const auto& c : cases) {
    SessionOptions o = direct();
    o.ca_file = c.ca_file;
    Session session(o);
    Request r = session.open_request(Target{"GET", c.host, server.port(), "/secure", true});
    const bool ok = r.send();
    EXPECT_EQ(r.error().code, c.code) << c.ca_file << " " << c.host << ": " << r.error().detail;
    if (c.code == 0) {
      ASSERT_TRUE(ok);
      EXPECT_EQ(read_all(r, 100), "secret");
    }
  }
}

// The first request reads 256 KiB at 512 KiB/s, which takes 0.5 s; the 400 ms bound leaves room
// for a first burst. The second, at 1 KiB/s, would take 256 s. Setting 0 from another thread after
// 200 ms lifts the limit while read_all runs, and lift.get waits for that thread.
TEST(HttpSession, ByteRateLimitPacesAndChangesWhileRunning) {
  const std::string body = pattern(256 * 1024);
  LoopbackServer server;
  server.http().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.start();
  Session session(direct());

  {  // 256 KiB at 512 KiB/s cannot take much less than half a second.
    Request r = session.open_request(get(server.port(), "/file"));
    r.set_max_bytes_per_second(512 * 1024);
    ASSERT_TRUE(r.send());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_all(r, 16 * 1024), body);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  }
  {  // 1 KiB/s would take minutes; lifting the limit from another thread ends it.
    Request r = session.open_request(get(server.port(), "/file"));
    r.set_max_bytes_per_second(1024);
    ASSERT_TRUE(r.send());
    auto lift = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(200ms);
      r.set_max_bytes_per_second(0);
    });
    EXPECT_EQ(read_all(r, 4096), body);
    lift.get();
  }
}

// -- proxies ----------------------------------------------------------------------------

class HttpSessionProxy : public ::testing::Test {
 protected:
  // The proxy requires the user alice with the password s3cret. /up answers with the body size, a
  // blank and the Transfer-Encoding value, so "300000 " means the body came with a length, not
  // chunked. origin_hits_ counts the requests that reach the origin.
  void SetUp() override {
    proxy_ = std::make_unique<http_test::Tinyproxy>(test_dir(), "alice", "s3cret");
    ASSERT_TRUE(proxy_->running()) << "tinyproxy did not start";
    origin_.http().Get("/hello", [&](const httplib::Request&, httplib::Response& res) {
      ++origin_hits_;
      res.set_content("hello", "text/plain");
    });
    origin_.http().Post("/up", [&](const httplib::Request& req, httplib::Response& res) {
      ++origin_hits_;
      res.set_content(std::to_string(req.body.size()) + " " +
                          req.get_header_value("Transfer-Encoding"),
                      "text/plain");
    });
    origin_.start();
  }

  SessionOptions named(std::string user = {}, std::string password = {}) {
    SessionOptions o = direct();
    o.proxy = {ProxyMode::named, "127.0.0.1:" + std::to_string(proxy_->port()), user, password};
    return o;
  }

  std::unique_ptr<http_test::Tinyproxy> proxy_;
  LoopbackServer origin_;
  std::atomic<int> origin_hits_{0};
};

TEST_F(HttpSessionProxy, CredentialsDecideTheAnswer) {
  struct Case {
    std::string user, password;
    int status;
  };
  // tinyproxy 1.11 answers wrong credentials with 401 (not 407); either way the origin is
  // never reached.
  const Case cases[] = {{"alice", "s3cret", 200}, {"", "", 407}, {"alice", "wrong", 401}};
  for (const auto& c : cases) {
    Session session(named(c.user, c.password));
    Request r = session.open_request(get(origin_.port(), "/hello"));
    ASSERT_TRUE(r.send()) << r.error().text << " " << r.error().detail;
    EXPECT_EQ(r.status(), c.status) << c.user << ":" << c.password;
    if (c.status == 407) {
      EXPECT_TRUE(r.header("Proxy-Authenticate").has_value());
    }
    if (c.status == 200) {
      EXPECT_EQ(read_all(r, 100), "hello");
    }
  }
  EXPECT_EQ(origin_hits_.load(), 1);
}

TEST_F(HttpSessionProxy, A407CanBeAnsweredWithCredentialsAndSentAgain) {
  Session session(named());
  const std::string body = pattern(300000);
  // tinyproxy answers 407 without reading the body and closes the connection: on a busy
  // machine its reset can reach us before its answer does. Such a try is made once more.
  Request r = session.open_request(get(origin_.port(), "/up", "POST"));
  // On a failed send the request is made once more from a new Request.
  if (!r.send(body)) {
    r = session.open_request(get(origin_.port(), "/up", "POST"));
    ASSERT_TRUE(r.send(body)) << r.error().text << " " << r.error().detail;
  }
  ASSERT_EQ(r.status(), 407);
  // Credentials set on the session apply to the same Request sent again, which now gets 200.
  session.set_proxy_credentials("alice", "s3cret");
  ASSERT_TRUE(r.send(body));
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(read_all(r, 100), "300000 ");

  // A streamed upload through the proxy goes with its length too.
  Request s = session.open_request(get(origin_.port(), "/up", "POST"));
  ASSERT_TRUE(s.begin_send(body.size()));
  for (std::size_t off = 0; off < body.size(); off += 65536)
    ASSERT_TRUE(s.write(body.data() + off, std::min<std::size_t>(65536, body.size() - off)));
  ASSERT_TRUE(s.end_send()) << s.error().text;
  EXPECT_EQ(s.status(), 200);
  EXPECT_EQ(read_all(s, 100), "300000 ");
}

TEST_F(HttpSessionProxy, SystemModeUsesTheEnvironmentAndDirectModeIgnoresIt) {
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy_->port());
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  // http_proxy points at the proxy, and no_proxy is unset so loopback is not exempt. System mode
  // then goes through the proxy: 407 without credentials, 200 with them. The direct session
  // reaches the origin. The two 200s are the only origin hits.
  SessionOptions system = direct();
  system.proxy.mode = ProxyMode::system;
  Session via_env(system);
  Request r = via_env.open_request(get(origin_.port(), "/hello"));
  ASSERT_TRUE(r.send());
  EXPECT_EQ(r.status(), 407);  // went to the proxy

  via_env.set_proxy_credentials("alice", "s3cret");
  Request with = via_env.open_request(get(origin_.port(), "/hello"));
  ASSERT_TRUE(with.send());
  EXPECT_EQ(with.status(), 200);

  Session no_proxy(direct());
  Request d = no_proxy.open_request(get(origin_.port(), "/hello"));
  ASSERT_TRUE(d.send());
  EXPECT_EQ(d.status(), 200);
  EXPECT_EQ(origin_hits_.load(), 2);
  ::unsetenv("http_proxy");
}

// An https target goes through the proxy as a tunnel, which the proxy refuses. The 407 status and
// reason must reach the caller, although nothing answers on port 443.
TEST_F(HttpSessionProxy, ARefusedTunnelShowsAs407) {
  // Tunnels (https through the proxy) are refused before any TLS: the 407 must still
  // reach the caller.
  Session session(named());
  Request r = session.open_request(Target{"GET", "127.0.0.1", 443, "/", true});
  ASSERT_TRUE(r.send()) << r.error().text << " " << r.error().detail;
  EXPECT_EQ(r.status(), 407);
  EXPECT_EQ(r.reason(), "Proxy Authentication Required");
}

// error_from_curl maps curl codes to the suite's errc numbers, and any unknown code gives
// internal_error. error_text gives nothing for 0 and differing texts for differing numbers.
TEST(HttpErrors, CurlCodesMapToTheSuiteNumbers) {
  EXPECT_EQ(error_from_curl(0), 0);
  EXPECT_EQ(error_from_curl(28), errc::timeout);
  EXPECT_EQ(error_from_curl(6), errc::name_not_resolved);
  EXPECT_EQ(error_from_curl(7), errc::cannot_connect);
  EXPECT_EQ(error_from_curl(18), errc::connection_aborted);
  EXPECT_EQ(error_from_curl(56), errc::connection_aborted);
  EXPECT_EQ(error_from_curl(8), errc::invalid_server_response);
  EXPECT_EQ(error_from_curl(42), errc::operation_cancelled);
  EXPECT_EQ(error_from_curl(35), errc::security_channel_error);
  EXPECT_EQ(error_from_curl(60, 10), errc::cert_date_invalid);
  EXPECT_EQ(error_from_curl(9999), errc::internal_error);
  EXPECT_EQ(error_text(0), "");
  EXPECT_NE(error_text(12029), error_text(12030));
}
