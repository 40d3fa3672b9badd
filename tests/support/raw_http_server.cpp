/*
 * A one-thread HTTP server on the loopback address. The constructor binds a port chosen by the
 * kernel and starts serve, which accepts one connection at a time and reads the whole request by
 * its Content-Length. It stores the request under the mutex when asked to, hands it to the test's
 * Respond function and then shuts the connection.
 */
#include "support/raw_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace kestrova::testing {
namespace {

// The request's head and, by its Content-Length, its body.
std::string read_request(int socket) {
  std::string data;
  char buffer[65536];
  std::size_t wanted = std::string::npos;
  // Reads until the head and as many body bytes as Content-Length names have arrived; 10 quiet
  // seconds or a closed peer ends it with what has come so far.
  while (wanted == std::string::npos || data.size() < wanted) {
    pollfd ready{socket, POLLIN, 0};
    if (poll(&ready, 1, 10000) <= 0) break;
    const ssize_t n = recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (wanted == std::string::npos) {
      const std::size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t length = 0;
      // Header names are matched without regard to case, and with no Content-Length the body is
      // taken as empty.
      for (const std::string& line : RawHttpServer::header_lines(data.substr(0, end + 2))) {
        const std::string name = "content-length:";
        std::string lower;
        for (const char c : line.substr(0, name.size())) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == name) length = std::strtoul(line.c_str() + name.size(), nullptr, 10);
      }
      // For example, a blank line at index 100 and Content-Length 20 want 100 + 4 + 20 = 124
      // bytes.
      wanted = end + 4 + length;
    }
  }
  return data;
}

}  // namespace

RawHttpServer::RawHttpServer(Respond respond, bool keep_requests)
    : m_respond(std::move(respond)), m_keep_requests(keep_requests) {
  m_listener = socket(AF_INET, SOCK_STREAM, 0);
  if (m_listener < 0) throw std::runtime_error("raw server: socket");
  int yes = 1;
  setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listener, 16) != 0) {
    throw std::runtime_error("raw server: bind");
  }
  // The port was left at 0, so the kernel chose a free one, which getsockname reads back.
  socklen_t length = sizeof address;
  getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
  m_port = ntohs(address.sin_port);
  // The thread starts last, so serve sees the listener and the port already set.
  m_thread = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
  m_stop = true;
  // Joined before the listener is closed, so serve never polls a closed descriptor; it notices
  // m_stop within one 50 ms poll.
  m_thread.join();
  close(m_listener);
}

std::string RawHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> RawHttpServer::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

void RawHttpServer::serve() {
  while (!m_stop) {
    pollfd ready{m_listener, POLLIN, 0};
    if (poll(&ready, 1, 50) <= 0) continue;
    const int connection = accept(m_listener, nullptr, nullptr);
    if (connection < 0) continue;
    ++m_accepted;
    const std::string request = read_request(connection);
    if (m_keep_requests) {
      std::lock_guard lock(m_mutex);
      m_requests.push_back(request);
    }
    m_respond(connection, request);
    // One request per connection: the socket is shut and closed once Respond returns, whatever it
    // wrote.
    shutdown(connection, SHUT_RDWR);
    close(connection);
  }
}

void RawHttpServer::send_all(int socket, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // Stops at the first failed or zero-length send. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of SIGPIPE.
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string RawHttpServer::response(int status, const std::string& body, const std::string& content_type) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string RawHttpServer::body_of(const std::string& request) {
  const std::size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

std::vector<std::string> RawHttpServer::header_lines(const std::string& request) {
  std::vector<std::string> lines;
  const std::size_t end = request.find("\r\n\r\n");
  std::size_t pos = request.find("\r\n");
  while (pos != std::string::npos && pos < end) {
    const std::size_t next = request.find("\r\n", pos + 2);
    lines.push_back(request.substr(pos + 2, next - pos - 2));
    pos = next;
  }
  return lines;
}

}  // namespace kestrova::testing
