// A certificate authority made by the test, and a server certificate it signs for 127.0.0.1
// and localhost, written as PEM files into a folder: what an HTTPS server on loopback needs so
// that a client trusting only the system's roots plus this authority accepts it.
#pragma once

#include <filesystem>

namespace kestrova::testing {

struct TestCertificates {
  std::filesystem::path ca_file;    // the authority's certificate, for KESTROVA_TEST_CA_FILE
  std::filesystem::path cert_file;  // the server's certificate
  std::filesystem::path key_file;   // the server's private key
};

// Fresh P-256 keys, valid from an hour ago for a day. Throws std::runtime_error on a failure.
[[nodiscard]] TestCertificates make_test_certificates(const std::filesystem::path& folder);

}  // namespace kestrova::testing
