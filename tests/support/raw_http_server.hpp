// An HTTP/1.1 peer on 127.0.0.1 that works on the bare socket: it keeps every request exactly
// as its bytes arrived (header order, spelling and body), counts the connections it accepted,
// and answers each request with whatever the test's function writes, stalls included.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::testing {

class RawHttpServer {
 public:
  // Called once per request with the connected socket and the request's bytes; the server
  // closes the socket afterwards.
  using Respond = std::function<void(int socket, const std::string& request)>;

  // A benchmark that sends many large requests lets them go (`keep_requests` false).
  explicit RawHttpServer(Respond respond, bool keep_requests = true);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  [[nodiscard]] int port() const { return m_port; }
  [[nodiscard]] std::string url(const std::string& path = "") const;
  [[nodiscard]] int accepted() const { return m_accepted.load(); }
  [[nodiscard]] std::vector<std::string> requests() const;

  // Writes all of `bytes` to the socket (best effort).
  static void send_all(int socket, const std::string& bytes);
  // A whole response: status line, Content-Type and Content-Length, the body.
  [[nodiscard]] static std::string response(int status, const std::string& body,
                                            const std::string& content_type = "application/json");
  // The body of a request's bytes (everything after the blank line).
  [[nodiscard]] static std::string body_of(const std::string& request);
  // The header lines of a request's bytes, in order, without the request line.
  [[nodiscard]] static std::vector<std::string> header_lines(const std::string& request);

 private:
  void serve();

  Respond m_respond;
  bool m_keep_requests = true;
  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  mutable std::mutex m_mutex;
  std::vector<std::string> m_requests;
  std::thread m_thread;
};

}  // namespace kestrova::testing
