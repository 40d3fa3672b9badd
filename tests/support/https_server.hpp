// An HTTP or HTTPS server on 127.0.0.1 for tests of the program's network clients: a handler
// per path (set at any time), every request kept for the test to inspect, and a stop flag that
// handlers which stall can watch so the server always shuts down promptly.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_tls.hpp"

namespace kestrova::testing {

struct SeenRequest {
  std::string path;  // with its query
  httplib::Headers headers;
  std::chrono::steady_clock::time_point at;  // when the request was read
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // HTTPS with the given certificates.
  explicit LoopbackServer(const TestCertificates& certificates);
  // Plain HTTP.
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // A path without a handler answers 404.
  void route(const std::string& path, Handler handler);
  // A JSON reply with the given status.
  void reply(const std::string& path, int status, std::string body);

  [[nodiscard]] int port() const { return m_port; }
  // "https://127.0.0.1:<port>" and the path (or "http://…" for a plain server).
  [[nodiscard]] std::string url(const std::string& path) const;
  [[nodiscard]] std::vector<SeenRequest> requests() const;
  [[nodiscard]] std::size_t request_count() const;
  // Set once the server is shutting down.
  [[nodiscard]] const std::atomic<bool>& stopping() const { return m_stopping; }

 private:
  void start();

  std::unique_ptr<httplib::Server> m_server;
  bool m_tls = false;
  int m_port = 0;
  std::thread m_thread;
  std::atomic<bool> m_stopping{false};
  mutable std::mutex m_mutex;
  std::map<std::string, Handler> m_routes;
  std::vector<SeenRequest> m_requests;
};

}  // namespace kestrova::testing
