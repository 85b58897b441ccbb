#pragma once

#include <string>

namespace calm_nest::tools::test {

// A self-signed P-256 certificate for "localhost" and 127.0.0.1, made in memory for TLS tests.
struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

// Throws std::runtime_error when OpenSSL fails.
TestCertificate MakeSelfSignedCertificate();

}  // namespace calm_nest::tools::test
