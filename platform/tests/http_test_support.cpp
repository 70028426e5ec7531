#include "http_test_support.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace http_test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Used as a readiness probe on a blocking socket: true only when a full TCP connect to the port
// succeeds.
bool can_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Binding to port 0 makes the kernel pick an unused port, which getsockname reports. The socket is
// closed before returning so the caller can bind that port.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  // A fixed seed makes the output identical on every run. Each byte is the low 8 bits of the next
  // xorshift32 state, so size 3 takes three successive states.
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// -- LoopbackServer ---------------------------------------------------------------------

LoopbackServer::LoopbackServer(std::unique_ptr<httplib::Server> server)
    : server_(std::move(server)) {}

void LoopbackServer::start() {
  // The port is bound here, before the thread starts, so port_ is valid as soon as start() begins
  // waiting.
  port_ = static_cast<std::uint16_t>(server_->bind_to_any_port("127.0.0.1"));
  // Afterwards start() spins until the server reports running, so tests never connect before it
  // accepts.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() must come before join, or listen_after_bind would never return and the join would block.
LoopbackServer::~LoopbackServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// -- RawServer --------------------------------------------------------------------------

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // Gives up silently on error or a closed peer. MSG_NOSIGNAL keeps a closed peer from raising
    // SIGPIPE.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The pipe must exist before the thread starts, because run() polls it from its first iteration.
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { run(); });
}

// One byte makes the pipe readable, so run() returns and the join completes. Only then are the fds
// closed.
RawServer::~RawServer() {
  (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void RawServer::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    ::poll(fds, 2, -1);
    // The stop pipe wins: if both fds are ready, the loop returns without accepting.
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counts every accepted connection, including ones whose head read fails.
    ++connections_;
    std::string head;
    char buf[4096];
    // Reads until the blank line ending the headers, or until the peer closes or errors. head may
    // hold body bytes past the terminator, and an incomplete head is still handed on.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // Handlers run one at a time on the server thread, and the fd is closed as soon as the handler
    // returns.
    handler_(fd, head);
    ::close(fd);
  }
}

// -- TestCa -----------------------------------------------------------------------------

namespace {

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are set so that extensions such as the "hash" key identifier resolve
  // against the right certificates.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("x509 extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, EVP_PKEY* sign_key, X509* issuer, const std::string& cn,
                bool ca, long serial) {
  X509* x = X509_new();
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from one hour ago to one day ahead, which tolerates small clock skew.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A null issuer makes the certificate self-signed: its issuer name is its own subject.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : x;
  if (ca) {
    add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, signer, NID_basic_constraints, "CA:FALSE");
    add_ext(x, signer, NID_subject_alt_name, "IP:127.0.0.1");
    add_ext(x, signer, NID_ext_key_usage, "serverAuth");
  }
  add_ext(x, signer, NID_subject_key_identifier, "hash");
  X509_sign(x, sign_key, EVP_sha256());
  return x;
}

void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

TestCa TestCa::create(const std::string& dir, const std::string& name) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  // The CA is self-signed with serial 1. The leaf gets serial 2 and is signed with ca_key.
  X509* ca = make_cert(ca_key, ca_key, nullptr, name + " Test CA", true, 1);
  X509* cert = make_cert(key, ca_key, ca, "127.0.0.1", false, 2);
  TestCa out{dir + "/" + name + "-ca.pem", dir + "/" + name + "-cert.pem",
             dir + "/" + name + "-key.pem"};
  write_pem(out.ca_file, ca, nullptr);
  write_pem(out.cert_file, cert, nullptr);
  write_pem(out.key_file, nullptr, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

// -- Tinyproxy --------------------------------------------------------------------------

Tinyproxy::Tinyproxy(const std::string& dir, const std::string& user,
                     const std::string& password) {
  // The port is chosen before the config is written, because the config embeds it.
  port_ = free_port();
  const std::string conf = dir + "/tinyproxy.conf";
  {
    std::ofstream out(conf);
    out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
        << "LogLevel Warning\nLogFile \"" << dir << "/tinyproxy.log\"\n"
        << "BasicAuth " << user << " " << password << "\nConnectPort 443\n";
  }
  std::vector<std::string> args = {"tinyproxy", "-d", "-c", conf};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A failed spawn or startup leaves pid_ at -1 instead of throwing, so callers must check it.
  if (posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!can_connect(port_)) {
    // Exiting early means the child died, and WNOHANG reaps it here without blocking.
    if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Tinyproxy::~Tinyproxy() {
  // Only a child that started successfully is terminated and reaped.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace http_test
