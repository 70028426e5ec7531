// tarvik-testservice: the local file-storage service as a program of its own.
//
//   tarvik-testservice --listen 127.0.0.1:PORT --data DIR [--users-file FILE]
//                      [--tls CERT KEY | --make-certs DIR] [--base-path PATH]
//                      [--fault-file FILE] [--sample-content] [--verbose]
//
// Users come as lines "NAME:PASSWORD" from --users-file (a file only its owner, the
// service's user, may read or write: mode 0600 or stricter) and from the environment
// variable TARVIK_TESTSERVICE_USERS (which stays readable in /proc/<pid>/environ while the
// service runs: scripts use the file); never from the command line, which every user of
// the machine can read. The first line of output is the address it listens on; it serves
// until SIGTERM or SIGINT. --verbose prints each request (secrets redacted) to standard
// error. --fault-file names the fault control (fault_control.h), re-read when it changes.
#include "testservice/sample_content.h"
#include "testservice/test_certificates.h"
#include "testservice/test_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int usage(const std::string& problem) {
  std::cerr << "tarvik-testservice: " << problem << "\n"
            << "usage: tarvik-testservice --listen HOST:PORT --data DIR [--users-file FILE]\n"
               "                          [--tls CERT KEY | --make-certs DIR] [--base-path PATH]\n"
               "                          [--fault-file FILE] [--sample-content] [--verbose]\n"
               "users: lines NAME:PASSWORD in FILE (mode 0600) or in TARVIK_TESTSERVICE_USERS\n";
  return 2;
}

bool parse_port(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  port = std::stoi(text);
  return port <= 65535;
}

using Users = std::vector<std::pair<std::string, std::string>>;

// Lines "NAME:PASSWORD"; blank lines and lines starting with "#" are skipped.
bool parse_users(const std::string& text, Users& users, std::string& problem) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      problem = "a user line is not NAME:PASSWORD";
      return false;
    }
    users.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  return true;
}

// The users file must be a regular file of this user that nobody else may read or write.
bool read_users_file(const std::string& path, Users& users, std::string& problem) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    problem = "cannot open the users file " + path;
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    problem = "the users file " + path +
              " must be a regular file of this user with mode 0600 (no access for others)";
    return false;
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fd);
  return parse_users(text, users, problem);
}

}  // namespace

int main(int argc, char** argv) {
  testservice::ServiceOptions options;
  Users users;
  std::string listen, make_certs, users_file, fault_file;
  bool sample = false, verbose = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* what) -> const std::string* {
      if (i + 1 >= args.size()) return nullptr;
      (void)what;
      return &args[++i];
    };
    if (a == "--listen") {
      auto v = value("address");
      if (!v) return usage("--listen needs HOST:PORT");
      listen = *v;
    } else if (a == "--data") {
      auto v = value("folder");
      if (!v || v->empty()) return usage("--data needs a folder");
      options.data_dir = *v;
    } else if (a == "--user") {
      return usage("--user is gone: a password on the command line can be read by every user "
                   "of the machine; give NAME:PASSWORD lines in --users-file FILE (mode 0600) "
                   "or in TARVIK_TESTSERVICE_USERS");
    } else if (a == "--users-file") {
      auto v = value("file");
      if (!v || v->empty()) return usage("--users-file needs a file");
      users_file = *v;
    } else if (a == "--fault-file") {
      auto v = value("file");
      if (!v || v->empty()) return usage("--fault-file needs a file");
      fault_file = *v;
    } else if (a == "--tls") {
      if (i + 2 >= args.size()) return usage("--tls needs CERT and KEY");
      options.cert_file = args[++i];
      options.key_file = args[++i];
    } else if (a == "--make-certs") {
      auto v = value("folder");
      if (!v || v->empty()) return usage("--make-certs needs a folder");
      make_certs = *v;
    } else if (a == "--base-path") {
      auto v = value("path");
      if (!v) return usage("--base-path needs a path");
      options.base_path = *v;
    } else if (a == "--sample-content") {
      sample = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--help" || a == "-h") {
      usage("the local file-storage service for tests and the demo");
      return 0;
    } else {
      return usage("unknown argument " + a);
    }
  }
  size_t colon = listen.rfind(':');
  if (listen.empty() || colon == std::string::npos || colon == 0)
    return usage("--listen HOST:PORT is required");
  options.host = listen.substr(0, colon);
  if (options.host.size() > 2 && options.host.front() == '[' && options.host.back() == ']')
    options.host = options.host.substr(1, options.host.size() - 2);
  if (!parse_port(listen.substr(colon + 1), options.port)) return usage("bad port in --listen");
  if (options.data_dir.empty()) return usage("--data DIR is required");
  if (!make_certs.empty() && !options.cert_file.empty())
    return usage("--tls and --make-certs exclude each other");
  std::string problem;
  if (!users_file.empty() && !read_users_file(users_file, users, problem)) return usage(problem);
  if (const char* env = std::getenv("TARVIK_TESTSERVICE_USERS")) {
    if (!parse_users(env, users, problem)) return usage("TARVIK_TESTSERVICE_USERS: " + problem);
    ::unsetenv("TARVIK_TESTSERVICE_USERS");  // not handed on to anything started later
  }

  // SIGTERM and SIGINT are taken by sigwait below; blocked before any thread starts so
  // that no server thread receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    testservice::TestCertificates certs;
    if (!make_certs.empty()) {
      certs = testservice::make_test_certificates(make_certs);
      options.cert_file = certs.server_cert;
      options.key_file = certs.server_key;
    }
    testservice::TestService service(options);
    for (const auto& [name, password] : users) {
      auto user = service.users().add_user(name, password);
      if (sample) testservice::add_sample_content(service, user);
    }
    if (!fault_file.empty()) service.set_fault_file(fault_file);
    if (verbose)
      service.log().set_observer(
          [](const testservice::LoggedRequest& e) { std::cerr << e.format() << std::endl; });
    std::string error;
    if (!service.start(&error)) {
      std::cerr << "tarvik-testservice: " << error << "\n";
      return 1;
    }
    std::cout << service.address() << std::endl;
    if (!make_certs.empty()) std::cout << "ca " << certs.ca_cert.string() << std::endl;
    int sig = 0;
    sigwait(&stop_signals, &sig);
    service.stop();
  } catch (const std::exception& e) {
    std::cerr << "tarvik-testservice: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
