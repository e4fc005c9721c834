#pragma once
// A throw-away CA and one leaf certificate signed by it (EC P-256, SHA-256).
#include <expected>
#include <string>
#include <vector>

namespace vistrel::connect::testing {

struct TestCertificates {
  std::string ca_pem;
  std::string leaf_pem;
  std::string leaf_key_pem;
};

// The leaf covers `hosts` (DNS names or IP literals), "*.test", "localhost" and 127.0.0.1.
std::expected<TestCertificates, std::string> make_test_certificates(const std::vector<std::string>& hosts);

}  // namespace vistrel::connect::testing
