#include "shell/http/gated_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fatal.hpp"

namespace kestrova::shell::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_CHUNK = 4096;
constexpr std::size_t BODY_READ_CHUNK = 256 * 1024;
// How often the gate looks for connections past their deadline.
constexpr std::chrono::milliseconds SWEEP_INTERVAL{100};
// How long a connection the server ends is still read (and what comes discarded) after its
// last answer, so a client still sending gets to read that answer instead of a reset.
constexpr std::chrono::milliseconds LINGER_TIME{2'000};

int poll_one(int fd, short events, std::chrono::microseconds timeout) {
  pollfd ready{fd, events, 0};
  const auto until = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    const int rc = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

void close_connection_socket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// A request's socket as the library reads it: first the bytes the gate has read already (the
// head, perhaps the start of the body), then the socket itself, with the library's time limits.
class PrefixStream final : public httplib::Stream {
 public:
  PrefixStream(int fd, std::string prefix, std::chrono::microseconds read_timeout,
               std::chrono::microseconds write_timeout)
      : m_fd(fd),
        m_prefix(std::move(prefix)),
        m_data(m_prefix.data()),
        m_size(m_prefix.size()),
        m_read_timeout(read_timeout),
        m_write_timeout(write_timeout) {}

  bool is_readable() const override { return m_offset < m_size || poll_one(m_fd, POLLIN, m_read_timeout) > 0; }
  bool is_writable() const override { return poll_one(m_fd, POLLOUT, m_write_timeout) > 0; }

  // The library asks for a few KiB at a time; the socket is read in larger pieces (a body of
  // megabytes in a few hundred calls, not thousands), waiting only when nothing is there.
  ssize_t read(char* ptr, size_t size) override {
    if (m_offset == m_size) {
      if (!m_chunk) m_chunk = std::make_unique_for_overwrite<char[]>(BODY_READ_CHUNK);
      for (;;) {
        const ssize_t n = ::recv(m_fd, m_chunk.get(), BODY_READ_CHUNK, 0);
        if (n > 0) {
          m_data = m_chunk.get();
          m_size = static_cast<std::size_t>(n);
          m_offset = 0;
          break;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (poll_one(m_fd, POLLIN, m_read_timeout) <= 0) return -1;
      }
    }
    const std::size_t length = std::min(size, m_size - m_offset);
    std::memcpy(ptr, m_data + m_offset, length);
    m_offset += length;
    return static_cast<ssize_t>(length);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!is_writable()) return -1;
      const ssize_t n = ::send(m_fd, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(::getsockname, ip, port); }
  socket_t socket() const override { return m_fd; }

  // What was read past the request just served: the start of a pipelined next one.
  [[nodiscard]] std::string take_unread() { return std::string(m_data + m_offset, m_size - m_offset); }

 private:
  void address_of(int (*name_of)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (name_of(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  int m_fd;
  std::string m_prefix;
  std::unique_ptr<char[]> m_chunk;  // the socket's bytes once the prefix is read
  const char* m_data;               // the prefix or the chunk, whichever is being read
  std::size_t m_size;
  std::size_t m_offset = 0;
  std::chrono::microseconds m_read_timeout;
  std::chrono::microseconds m_write_timeout;
};

// Where a connection stands in reading its next request head.
struct Connection {
  int fd = -1;
  std::string buffer;       // read and not yet handed on; at most the head cap and one byte
  std::size_t scanned = 0;  // bytes of `buffer` already checked
  std::size_t line_start = 0;
  bool in_request_line = true;
  bool started = false;  // a byte of this request has arrived
  Clock::time_point deadline;
  std::size_t served = 0;

  // Ready for the next request on the same connection, `unread` being what already came of it.
  void next_request(std::string unread) {
    buffer = std::move(unread);
    scanned = 0;
    line_start = 0;
    in_request_line = true;
    started = false;
  }
};

enum class Head { Incomplete, Complete, UriTooLong, FieldsTooLarge };

std::string_view refusal_bytes(Head head) {
  static constexpr std::string_view URI_TOO_LONG =
      "HTTP/1.1 414 URI Too Long\r\nContent-Type: text/plain\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
      "uri too long";
  static constexpr std::string_view FIELDS_TOO_LARGE =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nContent-Length: 31\r\n"
      "Connection: close\r\n\r\nrequest header fields too large";
  return head == Head::UriTooLong ? URI_TOO_LONG : FIELDS_TOO_LARGE;
}

}  // namespace

// One thread waits on every connection that has no request in hand (epoll), reads its head
// within the caps and the deadline, and passes a complete head to the workers; a worker gives
// the connection back after the response for its next request.
struct GatedServer::Gate {
  GatedServer& server;
  HeadLimits limits;
  std::size_t worker_count;

  int epoll_fd = -1;
  int wake_fd = -1;
  std::thread thread;
  std::unique_ptr<httplib::ThreadPool> workers;

  std::mutex mutex;  // guards the three below
  std::vector<std::unique_ptr<Connection>> arriving;
  bool stopping = false;
  bool running = false;

  // Only the gate's thread touches these.
  std::unordered_map<int, std::unique_ptr<Connection>> waiting;
  // Connections the server has ended, half-closed, read until the peer closes or the deadline.
  std::unordered_map<int, Clock::time_point> lingering;
  std::vector<int> arriving_lingerers;  // guarded by `mutex`
  Clock::time_point next_sweep{};

  Gate(GatedServer& s, HeadLimits l, std::size_t w) : server(s), limits(l), worker_count(w) {}
  ~Gate() { stop(); }

  void start() {
    std::lock_guard lock(mutex);
    if (running) return;
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd < 0 || wake_fd < 0) fatal("harness: cannot watch connections");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_fd;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &event) != 0) fatal("harness: cannot watch connections");
    workers = std::make_unique<httplib::ThreadPool>(worker_count);
    stopping = false;
    running = true;
    thread = std::thread([this] { run(); });
  }

  // Ends the gate: waiting connections are closed, requests in hand are finished first.
  void stop() {
    {
      std::lock_guard lock(mutex);
      if (!running || stopping) return;
      stopping = true;
      wake();
    }
    thread.join();
    workers->shutdown();
    std::lock_guard lock(mutex);
    for (auto& connection : arriving) close_connection_socket(connection->fd);
    arriving.clear();
    for (const int fd : arriving_lingerers) close_connection_socket(fd);
    arriving_lingerers.clear();
    workers.reset();
    ::close(epoll_fd);
    ::close(wake_fd);
    epoll_fd = wake_fd = -1;
    running = false;
  }

  // A new connection (from the accepting thread) or one back from a worker.
  void admit(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(mutex);
    if (stopping || !running) {
      close_connection_socket(connection->fd);
      return;
    }
    arriving.push_back(std::move(connection));
    wake();
  }

  // Ends a connection after the server's last answer on it (RFC 9112, section 9.6): the sending
  // side is closed at once, the rest of what the client sends is read and discarded for a
  // short while. Closing with unread bytes would reset the connection, and a client that is
  // still sending could lose the answer before it reads it.
  void linger(int fd) {
    ::shutdown(fd, SHUT_WR);
    std::lock_guard lock(mutex);
    if (stopping || !running) {
      ::close(fd);
      return;
    }
    arriving_lingerers.push_back(fd);
    wake();
  }

  // Under `mutex`, which keeps the descriptor open.
  void wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  std::chrono::milliseconds idle_time() const {
    return std::chrono::seconds(server.keep_alive_timeout_sec_);
  }

  void run() {
    std::vector<epoll_event> events(64);
    for (;;) {
      const int ready = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()),
                                     static_cast<int>(SWEEP_INTERVAL.count()));
      if (ready < 0 && errno != EINTR) fatal("harness: watching connections failed");
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
      }
      for (int i = 0; i < ready; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == wake_fd) {
          std::uint64_t count = 0;
          (void)!::read(wake_fd, &count, sizeof count);
          take_arrivals();
          continue;
        }
        auto found = waiting.find(fd);
        if (found != waiting.end()) {
          on_readable(found);
        } else if (auto ending = lingering.find(fd); ending != lingering.end()) {
          discard_input(ending);
        }
      }
      sweep();
    }
    for (auto& [fd, connection] : waiting) close_connection_socket(fd);
    waiting.clear();
    for (const auto& [fd, deadline] : lingering) ::close(fd);
    lingering.clear();
  }

  void start_lingering(int fd) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
      ::close(fd);
      return;
    }
    lingering.emplace(fd, Clock::now() + LINGER_TIME);
  }

  // Reads and drops what the peer sent; the connection ends when the peer has closed its side
  // (or failed). Nothing is kept, so a client sending without end costs no memory.
  void discard_input(std::unordered_map<int, Clock::time_point>::iterator ending) {
    char chunk[64 * 1024];
    // A bounded share per wake-up, so a fast sender does not hold up the other connections.
    for (int reads = 0; reads < 16;) {
      const ssize_t n = ::recv(ending->first, chunk, sizeof chunk, 0);
      if (n > 0) {
        ++reads;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // The peer has closed its side, or the connection failed.
      ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, ending->first, nullptr);
      ::close(ending->first);
      lingering.erase(ending);
      return;
    }
  }

  void take_arrivals() {
    std::vector<std::unique_ptr<Connection>> taken;
    std::vector<int> ending;
    {
      std::lock_guard lock(mutex);
      taken.swap(arriving);
      ending.swap(arriving_lingerers);
    }
    for (const int fd : ending) start_lingering(fd);
    for (auto& connection : taken) {
      const int fd = connection->fd;
      connection->deadline = Clock::now() + idle_time();
      // A pipelined request may be here whole already.
      if (!connection->buffer.empty()) {
        connection->started = true;
        connection->deadline = Clock::now() + limits.head_time;
        const Head head = scan(*connection);
        if (head != Head::Incomplete) {
          finish_head(std::move(connection), head);
          continue;
        }
      }
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.fd = fd;
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
        close_connection_socket(fd);
        continue;
      }
      waiting.emplace(fd, std::move(connection));
    }
  }

  void on_readable(std::unordered_map<int, std::unique_ptr<Connection>>::iterator found) {
    Connection& connection = *found->second;
    char chunk[READ_CHUNK];
    Head head = Head::Incomplete;
    while (head == Head::Incomplete) {
      // Never more than one byte past the head cap is kept.
      const std::size_t room = limits.head + 1 - connection.buffer.size();
      const ssize_t n = ::recv(connection.fd, chunk, std::min(room, sizeof chunk), 0);
      if (n > 0) {
        if (!connection.started) {
          connection.started = true;
          connection.deadline = Clock::now() + limits.head_time;
        }
        connection.buffer.append(chunk, static_cast<std::size_t>(n));
        head = scan(connection);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      // The peer closed or failed before its head was whole.
      drop(found);
      return;
    }
    auto connection_owned = std::move(found->second);
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, connection_owned->fd, nullptr);
    waiting.erase(found);
    finish_head(std::move(connection_owned), head);
  }

  void drop(std::unordered_map<int, std::unique_ptr<Connection>>::iterator found) {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, found->first, nullptr);
    close_connection_socket(found->first);
    waiting.erase(found);
  }

  // Checks the bytes not yet checked against the caps, line by line as the library splits
  // them (at each line feed); the head ends with an empty line ("\r\n").
  Head scan(Connection& c) const {
    for (std::size_t i = c.scanned; i < c.buffer.size(); ++i) {
      if (c.buffer[i] != '\n') continue;
      const std::size_t length = i + 1 - c.line_start;
      if (c.in_request_line) {
        if (length > limits.request_line) return Head::UriTooLong;
        c.in_request_line = false;
      } else if (length == 2 && c.buffer[c.line_start] == '\r') {
        // The blank line counts towards the head: a head that ends one byte past the cap is
        // no more within it than one that goes on.
        if (i + 1 > limits.head) return Head::FieldsTooLarge;
        c.scanned = i + 1;
        c.line_start = i + 1;
        return Head::Complete;
      } else if (length > limits.header_line) {
        return Head::FieldsTooLarge;
      }
      c.line_start = i + 1;
    }
    c.scanned = c.buffer.size();
    const std::size_t pending = c.buffer.size() - c.line_start;
    if (c.in_request_line && pending > limits.request_line) return Head::UriTooLong;
    if (!c.in_request_line && pending > limits.header_line) return Head::FieldsTooLarge;
    if (c.buffer.size() > limits.head) return Head::FieldsTooLarge;
    return Head::Incomplete;
  }

  void finish_head(std::unique_ptr<Connection> connection, Head head) {
    if (head != Head::Complete) {
      // The refusal goes out at once and the connection ends; whatever else the client sends
      // is read only to be dropped, for a bounded time.
      const std::string_view bytes = refusal_bytes(head);
      (void)::send(connection->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(connection->fd, SHUT_WR);
      start_lingering(connection->fd);
      return;
    }
    auto shared = std::make_shared<std::unique_ptr<Connection>>(std::move(connection));
    workers->enqueue([this, shared] { serve(std::move(*shared)); });
  }

  // On a worker: one request through the library, then the connection back to the gate.
  void serve(std::unique_ptr<Connection> connection) {
    PrefixStream stream(connection->fd, std::move(connection->buffer),
                        std::chrono::seconds(server.read_timeout_sec_) + std::chrono::microseconds(server.read_timeout_usec_),
                        std::chrono::seconds(server.write_timeout_sec_) +
                            std::chrono::microseconds(server.write_timeout_usec_));
    ++connection->served;
    const bool last = connection->served >= server.keep_alive_max_count_;
    bool closed_by_client = false;
    const bool ok = server.process_request(stream, last, closed_by_client, nullptr);
    if (closed_by_client) {
      close_connection_socket(connection->fd);
      return;
    }
    if (!ok || last || server.svr_sock_ == INVALID_SOCKET) {
      // The client may still be sending (a body refused unread): it gets to read the answer.
      linger(connection->fd);
      return;
    }
    connection->next_request(stream.take_unread());
    admit(std::move(connection));
  }

  // Closes every connection whose wait for its next request, or for the rest of its head, is over.
  // Bytes that came while this thread was held up (a loaded machine) are read first: a client
  // that did send in time is not taken for an idle one, and a head left unfinished still ends
  // at its deadline, which reading never extends.
  void sweep() {
    const auto now = Clock::now();
    if (now < next_sweep) return;
    next_sweep = now + SWEEP_INTERVAL;
    std::vector<int> due;
    for (const auto& [fd, connection] : waiting) {
      if (connection->deadline <= now) due.push_back(fd);
    }
    for (const int fd : due) {
      auto found = waiting.find(fd);
      if (poll_one(fd, POLLIN, std::chrono::microseconds(0)) > 0) {
        on_readable(found);
        found = waiting.find(fd);
      }
      if (found == waiting.end() || found->second->deadline > now) continue;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
      close_connection_socket(fd);
      waiting.erase(found);
    }
    due.clear();
    for (const auto& [fd, deadline] : lingering) {
      if (deadline <= now) due.push_back(fd);
    }
    for (const int fd : due) {
      ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
      ::close(fd);
      lingering.erase(fd);
    }
  }
};

namespace {

// The library hands each accepted connection to its task queue; this one passes it straight
// on (to process_and_close_socket, which gives it to the gate), and its shutdown at the end of
// listening ends the gate.
class HandOver final : public httplib::TaskQueue {
 public:
  explicit HandOver(std::function<void()> on_shutdown) : m_on_shutdown(std::move(on_shutdown)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { m_on_shutdown(); }

 private:
  std::function<void()> m_on_shutdown;
};

}  // namespace

GatedServer::GatedServer(std::size_t workers, HeadLimits limits)
    : m_gate(std::make_unique<Gate>(*this, limits, workers)) {
  new_task_queue = [this]() -> httplib::TaskQueue* {
    m_gate->start();
    return new HandOver([this] { m_gate->stop(); });
  };
}

GatedServer::~GatedServer() { m_gate->stop(); }

int GatedServer::bind_loopback(std::uint16_t port) {
  const int bound = port == 0 ? bind_to_any_port("127.0.0.1") : (bind_to_port("127.0.0.1", port) ? port : -1);
  // The library listens with a queue of five; a burst of connections past that would wait for
  // the clients' retries. Listening again only changes the queue's length.
  if (bound > 0) (void)::listen(svr_sock_, SOMAXCONN);
  return bound;
}

bool GatedServer::process_and_close_socket(socket_t sock) {
  const int flags = ::fcntl(sock, F_GETFL, 0);
  if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
    close_connection_socket(sock);
    return false;
  }
  auto connection = std::make_unique<Connection>();
  connection->fd = sock;
  m_gate->admit(std::move(connection));
  return true;
}

}  // namespace kestrova::shell::http
