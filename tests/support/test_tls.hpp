// A certificate authority made for one test, with a server certificate for 127.0.0.1 and
// localhost, and an HTTPS server on 127.0.0.1 that uses it. Clients trust the authority through
// TlsOptions (or KESTROVA_TEST_CA_FILE for the harness).
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "infra/net/net.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::testing {

class TestAuthority {
 public:
  TestAuthority();  // writes ca.pem, server.pem and server-key.pem into a folder of its own

  [[nodiscard]] const std::filesystem::path& ca_file() const { return m_ca; }
  [[nodiscard]] const std::filesystem::path& cert_file() const { return m_cert; }
  [[nodiscard]] const std::filesystem::path& key_file() const { return m_key; }
  [[nodiscard]] net::TlsOptions tls() const { return net::TlsOptions{m_ca}; }

 private:
  TempDir m_dir;
  std::filesystem::path m_ca, m_cert, m_key;
};

// An HTTPS server on 127.0.0.1 with a free port, serving on a thread of its own until the
// object goes away. Routes are added to server() before start().
class HttpsServer {
 public:
  explicit HttpsServer(const TestAuthority& authority);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  [[nodiscard]] httplib::SSLServer& server() { return *m_server; }
  void start();
  [[nodiscard]] int port() const { return m_port; }
  // "https://127.0.0.1:<port>"
  [[nodiscard]] std::string origin() const;

 private:
  std::unique_ptr<httplib::SSLServer> m_server;
  std::thread m_thread;
  int m_port = 0;
};

}  // namespace kestrova::testing
