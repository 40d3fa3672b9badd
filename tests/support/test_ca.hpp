// A certificate authority made for one test run, and a server certificate it signed for this
// machine (127.0.0.1 and localhost), written as PEM files, for HTTPS peers on loopback. The
// authority's file is what KESTROVA_TEST_CA_FILE names.
#pragma once

#include <filesystem>

namespace kestrova::testing {

struct TestCa {
  std::filesystem::path ca_file;    // the authority's certificate
  std::filesystem::path cert_file;  // the server's certificate
  std::filesystem::path key_file;   // the server's private key
};

// Writes the three files into `dir`; a failure throws.
[[nodiscard]] TestCa make_test_ca(const std::filesystem::path& dir);

}  // namespace kestrova::testing
