#include "support/release_site.hpp"

#include <stdexcept>

#include "support/process.hpp"

namespace kestrova::testing {

// m_dir comes first among the members, so the key paths can be built from it.
ReleaseKeys::ReleaseKeys() : m_public(m_dir / "release.pub"), m_secret(m_dir / "release.key") {
  auto made = run_process("/usr/bin/minisign", {"-G", "-W", "-p", m_public.string(), "-s", m_secret.string()});
  if (made.exit_code != 0) throw std::runtime_error("minisign -G failed: " + made.err);
}

std::string ReleaseKeys::public_key() const { return read_file(m_public); }

std::string ReleaseKeys::sign(const std::filesystem::path& file, const std::string& trusted_comment) const {
  const std::filesystem::path signature = file.string() + ".minisig";
  auto signed_file = run_process("/usr/bin/minisign", {"-S", "-s", m_secret.string(), "-m", file.string(), "-x",
                                                      signature.string(), "-t", trusted_comment});
  if (signed_file.exit_code != 0) throw std::runtime_error("minisign -S failed: " + signed_file.err);
  return read_file(signature);
}

int ReleaseKeys::publish(const std::filesystem::path& executable, const std::filesystem::path& out,
                         const std::string& base_url, const std::optional<std::string>& min_supported) const {
  std::vector<std::string> args{std::string(KESTROVA_SOURCE_DIR) + "/tools/publish-release",
                                "--executable",
                                executable.string(),
                                "--secret-key",
                                m_secret.string(),
                                "--base-url",
                                base_url,
                                "--out",
                                out.string()};
  if (min_supported) {
    args.push_back("--min-supported");
    args.push_back(*min_supported);
  }
  auto published = run_process("/usr/bin/python3", args);
  if (published.exit_code != 0) std::fprintf(stderr, "publish-release: %s\n", published.err.c_str());
  return published.exit_code;
}

std::string fake_program(const std::string& version, std::size_t padding) {
  std::string bytes = "#!/bin/sh\necho kestrova " + version + "\nexit 0\n";
  // The length of 26 keeps the leading NUL, where a plain C string would end.
  bytes += std::string("\0kestrova-package-version=", 26) + version + std::string(1, '\0');
  for (std::size_t i = 0; bytes.size() < padding; ++i) bytes += static_cast<char>('a' + i % 26);
  return bytes;
}

SiteServer::SiteServer(const std::filesystem::path& folder, Hook hook, bool keep_alive)
    : m_certificates(make_test_certificates(m_dir.path())),
      m_server(std::make_unique<httplib::SSLServer>(m_certificates.cert_file.c_str(), m_certificates.key_file.c_str())) {
  if (!m_server->is_valid()) throw std::runtime_error("site server: certificate not accepted");
  m_server->set_tcp_nodelay(true);
  // A count of 1 closes each connection after one request.
  m_server->set_keep_alive_max_count(keep_alive ? 1000 : 1);
  if (hook) {
    m_server->set_pre_routing_handler([hook = std::move(hook)](const httplib::Request& req, httplib::Response& res) {
      // Handled stops httplib's routing, so the folder is never consulted for a request the hook
      // answered.
      return hook(req, res) ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
    });
  }
  m_server->set_mount_point("/", folder.string());
  // The system picks the port, and a result of zero or less means the bind failed.
  m_port = m_server->bind_to_any_port("127.0.0.1");
  if (m_port <= 0) throw std::runtime_error("site server: cannot bind 127.0.0.1");
  // The constructor then spins until the server reports that it is running, so it returns only
  // once the thread is serving.
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  while (!m_server->is_running()) std::this_thread::yield();
}

SiteServer::~SiteServer() {
  // stop() ends listen_after_bind, and only then can the thread be joined.
  m_server->stop();
  if (m_thread.joinable()) m_thread.join();
}

std::string SiteServer::origin() const { return "https://127.0.0.1:" + std::to_string(m_port); }

}  // namespace kestrova::testing
