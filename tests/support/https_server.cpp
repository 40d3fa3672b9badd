#include "support/https_server.hpp"

#include <stdexcept>

namespace kestrova::testing {

LoopbackServer::LoopbackServer(const TestCertificates& certificates)
    : m_server(std::make_unique<httplib::SSLServer>(certificates.cert_file.c_str(), certificates.key_file.c_str())),
      m_tls(true) {
  start();
}

LoopbackServer::LoopbackServer() : m_server(std::make_unique<httplib::Server>()) { start(); }

void LoopbackServer::start() {
  if (!m_server->is_valid()) throw std::runtime_error("test server could not be set up");
  m_server->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    std::string path = request.path;
    // The query is rebuilt from the parsed parameters, so a route key must spell it the same way.
    if (!request.params.empty()) {
      std::string query;
      for (const auto& [key, value] : request.params) query += (query.empty() ? "?" : "&") + key + "=" + value;
      path += query;
    }
    Handler handler;
    {
      std::lock_guard lock(m_mutex);
      m_requests.push_back(SeenRequest{path, request.headers, std::chrono::steady_clock::now()});
      auto it = m_routes.find(path);
      if (it != m_routes.end()) handler = it->second;
    }
    if (handler) {
      handler(request, response);
    } else {
      response.status = 404;
    }
  });
  m_port = m_server->bind_to_any_port("127.0.0.1");
  if (m_port <= 0) throw std::runtime_error("test server could not bind 127.0.0.1");
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  while (!m_server->is_running()) std::this_thread::yield();
}

LoopbackServer::~LoopbackServer() {
  // The flag is set first so that stalled handlers watching stopping() give up and stop() can
  // finish.
  m_stopping = true;
  m_server->stop();
  if (m_thread.joinable()) m_thread.join();
}

void LoopbackServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(m_mutex);
  m_routes[path] = std::move(handler);
}

void LoopbackServer::reply(const std::string& path, int status, std::string body) {
  route(path, [status, body = std::move(body)](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_content(body, "application/json");
  });
}

std::string LoopbackServer::url(const std::string& path) const {
  return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<SeenRequest> LoopbackServer::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

std::size_t LoopbackServer::request_count() const {
  std::lock_guard lock(m_mutex);
  return m_requests.size();
}

}  // namespace kestrova::testing
