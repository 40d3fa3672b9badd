// What the update tests publish and serve: a minisign key pair made for one test with the
// minisign tool (no password), release folders made from it by the publishing tool, stand-ins
// for built programs, and an HTTPS server on 127.0.0.1 that serves such a folder.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "infra/net/net.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"

namespace kestrova::testing {

class ReleaseKeys {
 public:
  ReleaseKeys();  // runs `minisign -G -W`

  [[nodiscard]] const std::filesystem::path& public_key_file() const { return m_public; }
  [[nodiscard]] const std::filesystem::path& secret_key_file() const { return m_secret; }
  // The public key file's text.
  [[nodiscard]] std::string public_key() const;

  // The text of the .minisig file that `minisign -S` writes for `file` with that trusted
  // comment.
  [[nodiscard]] std::string sign(const std::filesystem::path& file, const std::string& trusted_comment) const;

  // Runs tools/publish-release on `executable` into `out` for packages served under
  // `base_url`; returns the tool's exit code.
  int publish(const std::filesystem::path& executable, const std::filesystem::path& out, const std::string& base_url,
              const std::optional<std::string>& min_supported) const;

 private:
  TempDir m_dir;
  std::filesystem::path m_public, m_secret;
};

// A stand-in for a built program, stamped with `version` the way the build stamps the real
// one, `padding` bytes long at least.
[[nodiscard]] std::string fake_program(const std::string& version, std::size_t padding = 4096);

// The files of a folder over HTTPS on 127.0.0.1, with an authority of its own. `hook` sees
// every request first and may answer it itself (returning true). Replies leave at once, and each
// connection carries one request unless `keep_alive`, so clients that keep their connections
// never hold the server's shutdown.
class SiteServer {
 public:
  using Hook = std::function<bool(const httplib::Request&, httplib::Response&)>;

  SiteServer(const std::filesystem::path& folder, Hook hook = {}, bool keep_alive = false);
  ~SiteServer();
  SiteServer(const SiteServer&) = delete;
  SiteServer& operator=(const SiteServer&) = delete;

  // "https://127.0.0.1:<port>"
  [[nodiscard]] std::string origin() const;
  // The roots a client needs to trust this server.
  [[nodiscard]] net::TlsOptions tls() const { return net::TlsOptions{m_certificates.ca_file}; }

 private:
  TempDir m_dir;
  TestCertificates m_certificates;
  std::unique_ptr<httplib::SSLServer> m_server;
  std::thread m_thread;
  int m_port = 0;
};

}  // namespace kestrova::testing
