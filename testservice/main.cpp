// tarvik-testservice: the local file-storage service as a program of its own.
//
//   tarvik-testservice --listen 127.0.0.1:PORT --data DIR --user NAME:PASSWORD [--user ...]
//                      [--tls CERT KEY | --make-certs DIR] [--base-path PATH]
//                      [--sample-content] [--verbose]
//
// The first line of output is the address it listens on; it serves until SIGTERM or
// SIGINT. --verbose prints each request (secrets redacted) to standard error.
#include "testservice/sample_content.h"
#include "testservice/test_certificates.h"
#include "testservice/test_service.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

int usage(const std::string& problem) {
  std::cerr << "tarvik-testservice: " << problem << "\n"
            << "usage: tarvik-testservice --listen HOST:PORT --data DIR --user NAME:PASSWORD "
               "[--user ...]\n"
               "                          [--tls CERT KEY | --make-certs DIR] [--base-path PATH]\n"
               "                          [--sample-content] [--verbose]\n";
  return 2;
}

bool parse_port(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  port = std::stoi(text);
  return port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  testservice::ServiceOptions options;
  std::vector<std::pair<std::string, std::string>> users;
  std::string listen, make_certs;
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
      auto v = value("user");
      size_t colon = v ? v->find(':') : std::string::npos;
      if (!v || colon == std::string::npos || colon == 0)
        return usage("--user needs NAME:PASSWORD");
      users.emplace_back(v->substr(0, colon), v->substr(colon + 1));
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
