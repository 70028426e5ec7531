// tarvik-testservice as its own process: address first, serves, ends on SIGTERM.
#include "http_fetch.h"
#include "testservice/mime_base64.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace testservice::testing;

namespace {

// Owns one started process and the read end of its standard output. The destructor kills and reaps
// any process still running, so a failed assertion never leaves a server behind. wait sets pid to
// -1 once the process is reaped, which keeps the destructor from signalling a pid that may have
// been reused.
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output

  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }

  // Reads one line of its output (without the line break), waiting up to timeout.
  std::string line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // Reads one byte at a time so nothing past the newline is consumed, and the next call starts
    // at the following line. Polling in 100 ms slices keeps checking the deadline even when
    // nothing arrives. End of file or a read error returns what was collected so far, which is
    // empty when the child printed nothing.
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      ssize_t n = ::read(out, &c, 1);
      if (n <= 0) break;
      if (c == '\n') return text;
      text += c;
    }
    return text;
  }

  // Exit status after waiting up to timeout; -1 when it has not ended.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // Polls without blocking every 5 ms. A death by signal is reported as 128 plus the signal
    // number, the way shells report it, so SIGKILL reads 137 on Linux.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
};

// env: extra "NAME=value" entries for the child's environment.
void start(Child& child, const std::vector<std::string>& args,
           const std::vector<std::string>& env = {}) {
  // The pipe is close-on-exec, and dup2 gives the child a standard output without that flag; only
  // that copy survives execve. Once the parent closes its write end, reads see end of file after
  // the child exits. argv and envp point into local copies that stay alive until execve. Extra
  // environment entries come after the inherited ones.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::vector<char*> argv;
  std::string exe = TESTSERVICE_EXE;
  argv.push_back(exe.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  child.pid = ::fork();
  ASSERT_GE(child.pid, 0);
  // The child only redirects and execs. 127 marks a failed exec, and _exit skips the exit handlers
  // and buffered output that fork copied from the parent.
  if (child.pid == 0) {
    ::dup2(fds[1], 1);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  child.out = fds[0];
}

// Data goes below the directory named by the environment variable, or below /tmp when it is unset.
std::string data_dir(const char* name) {
  const char* root = std::getenv("VELMO_TEST_ROOT");
  return (std::filesystem::path(root ? root : "/tmp") / name).string();
}

// A users file with the given text and mode.
std::string users_file(const char* name, const std::string& text, mode_t mode) {
  // The old file is removed first so the new mode applies. Because open's mode is reduced by the
  // umask, fchmod then sets the mode exactly, which the 0644 refusal case depends on.
  std::string path = data_dir(name);
  std::filesystem::remove(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  ::fchmod(fd, mode);
  ::close(fd);
  return path;
}

}  // namespace

// With port 0 the first output line must be the address, and it must carry the port actually
// bound, not 0.
TEST(Executable, PrintsItsAddressFirstServesAndStopsOnSigterm) {
  Child child;
  // Passwords come from a file only this user can read, never from the command line.
  start(child, {"--listen", "127.0.0.1:0", "--data", data_dir("exe-data"), "--users-file",
                users_file("exe-users", "# demo users\ndemo:demo pw\nsecond:x\n", 0600),
                "--sample-content"});
  std::string address = child.line();
  ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
  EXPECT_NE(address.substr(17), "0");

  std::string token = sign_in(address, "demo", "demo pw");
  ASSERT_FALSE(token.empty());
  Fetched list = fetch(function_url(address, token, "getFolderContents", listing_args("0")));
  EXPECT_NE(list.body.find("<fi_name>Documents</fi_name>"), std::string::npos);
  EXPECT_FALSE(sign_in(address, "second", "x").empty());

  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  // After the exit, a request with a 2-second timeout must fail at the transport level, because
  // nothing listens any more.
  EXPECT_NE(fetch(address + "/api/rpc.php", with_timeout(2000)).code, CURLE_OK);
}

// Users come from the environment here. With certificates made at start, the address is https. The
// second line is "ca " followed by the CA file path, which sign_in hands to libcurl so that
// verification succeeds.
TEST(Executable, ServesHttpsWithCertificatesItMakes) {
  Child child;
  start(child, {"--listen", "127.0.0.1:0", "--data", data_dir("exe-tls"), "--make-certs",
                data_dir("exe-certs")},
        {"TARVIK_TESTSERVICE_USERS=demo:pw"});
  std::string address = child.line();
  ASSERT_EQ(address.rfind("https://127.0.0.1:", 0), 0u) << address;
  std::string ca = child.line();
  ASSERT_EQ(ca.rfind("ca ", 0), 0u);
  EXPECT_FALSE(sign_in(address, "demo", "pw", ca.substr(3)).empty());
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

// Each case must exit with status 2: no arguments, no data directory, an out-of-range port, a
// password on the command line, a users file others can read, a line without a password, a missing
// users file and an unknown option.
TEST(Executable, RefusesAWrongCommandLine) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--listen", "127.0.0.1:0"},
      {"--listen", "127.0.0.1:99999", "--data", data_dir("x")},
      {"--listen", "127.0.0.1:0", "--data", data_dir("x"), "--user", "demo:pw"},
      {"--listen", "127.0.0.1:0", "--data", data_dir("x"), "--users-file",
       users_file("exe-open-users", "demo:pw\n", 0644)},
      {"--listen", "127.0.0.1:0", "--data", data_dir("x"), "--users-file",
       users_file("exe-bad-users", "nopassword\n", 0600)},
      {"--listen", "127.0.0.1:0", "--data", data_dir("x"), "--users-file", data_dir("missing")},
      {"--listen", "127.0.0.1:0", "--data", data_dir("x"), "--frobnicate"},
  };
  for (const auto& args : bad) {
    Child child;
    start(child, args);
    EXPECT_EQ(child.wait(), 2);
    // A short timeout is enough because the child has already exited and its pipe is at end of
    // file.
    EXPECT_EQ(child.line(std::chrono::milliseconds(200)), "");  // no address printed
  }
}

// Killed at once after its answers, the service starts again with every file it said it
// stored, and with the renames and removals it said it made.
TEST(Executable, AKillAfterTheAnswersLosesNoStoredFile) {
  // Starting from an empty data directory means the first life's uploads are the only content.
  const std::string data = data_dir("exe-kill");
  std::filesystem::remove_all(data);
  const std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data", data};
  const std::vector<std::string> env = {"TARVIK_TESTSERVICE_USERS=demo:pw"};
  // Each life reads the WebDAV root again, because every start binds a new port.
  auto webdav_of = [](const std::string& address) {
    return element(fetch(address + "/api/*/getApplianceInfo/").body, "velmodavendpoint");
  };
  const std::string auth = "Authorization: Basic " + testservice::base64_encode("demo:pw");
  // Every WebDAV request carries basic credentials for demo:pw. headers is taken by value, so the
  // credentials are added to a copy.
  auto dav = [&](const std::string& root, const std::string& method, const std::string& path,
                 const std::string& body = {}, std::vector<std::string> headers = {}) {
    FetchOptions o;
    o.method = method;
    o.body = body;
    headers.push_back(auth);
    o.headers = headers;
    return fetch(root + path, o);
  };
  // Each index adds 37 bytes: file 59 carries 2183 x's after its prefix.
  auto content = [](int i) { return "file " + std::to_string(i) + " " + std::string(size_t(i) * 37, 'x'); };
  constexpr int kFiles = 60;
  // Life 0 creates, replaces, moves and deletes files, then kills the process with SIGKILL right
  // after the last answer. Life 1 restarts on the same data and checks that every change the
  // service answered for is there.
  for (int life = 0; life < 2; ++life) {
    SCOPED_TRACE(life);
    Child child;
    start(child, args, env);
    const std::string address = child.line();
    ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
    const std::string root = webdav_of(address);
    ASSERT_FALSE(root.empty());
    if (life == 0) {
      ASSERT_EQ(dav(root, "MKCOL", "Docs").status, 201);
      for (int i = 0; i < kFiles; ++i)
        ASSERT_EQ(dav(root, "PUT", "Docs/f" + std::to_string(i) + ".txt", content(i)).status, 201);
      // Overwriting an existing file answers 204, where a new file answered 201.
      ASSERT_EQ(dav(root, "PUT", "Docs/f1.txt", "replaced").status, 204);
      ASSERT_EQ(dav(root, "MOVE", "Docs/f2.txt", {}, {"Destination: /webdav/Docs/renamed.txt"}).status, 201);
      ASSERT_EQ(dav(root, "DELETE", "Docs/f3.txt").status, 204);
      ::kill(child.pid, SIGKILL);
      EXPECT_EQ(child.wait(), 128 + SIGKILL);
      continue;
    }
    for (int i = 0; i < kFiles; ++i) {
      const Fetched got = dav(root, "GET", "Docs/f" + std::to_string(i) + ".txt");
      // f2 was moved away and f3 deleted, so neither may be found.
      if (i == 2 || i == 3) {
        EXPECT_EQ(got.status, 404) << i;
      } else {
        EXPECT_EQ(got.status, 200) << i;
        EXPECT_EQ(got.body, i == 1 ? "replaced" : content(i)) << i;
      }
    }
    EXPECT_EQ(dav(root, "GET", "Docs/renamed.txt").body, content(2));
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(child.wait(), 0);
  }
}
