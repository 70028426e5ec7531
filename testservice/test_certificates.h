// A certificate authority and a server certificate for the service, made at run time,
// so HTTPS tests verify the peer as in real use (trusting the CA through the client's
// CA setting) instead of switching verification off.
#pragma once

#include <filesystem>
#include <string>

namespace testservice {

struct TestCertificates {
  std::filesystem::path ca_cert;      // PEM, the CA to trust
  std::filesystem::path server_cert;  // PEM, for 127.0.0.1, ::1 and localhost
  std::filesystem::path server_key;   // PEM, mode 0600
};

// Creates a fresh CA and a server certificate signed by it (EC P-256, valid from an hour
// ago for 30 days) as ca.pem, server.pem and server-key.pem in dir (created).
// Throws std::runtime_error on failure.
TestCertificates make_test_certificates(const std::filesystem::path& dir);

}  // namespace testservice
