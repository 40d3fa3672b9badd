// The harness's HTTP server: cpp-httplib's request handling, with the connections kept by one
// thread of our own until a whole request head has arrived. A worker is taken only for a
// request whose head is complete and within its caps, so clients that trickle their heads or
// sit idle never hold one, and a head over a cap is refused as soon as it passes it, without
// the rest being read.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrova::shell::http {

struct HeadLimits {
  // Each counts its line with the line end. Over the first: 414; over the others: 431.
  std::size_t request_line = 8 * 1024;
  std::size_t header_line = 8 * 1024;
  std::size_t head = 32 * 1024;
  // Once a request's first byte has arrived, the rest of its head must follow within this;
  // a connection that misses it is closed. (The wait for that first byte is the server's
  // keep-alive timeout.)
  std::chrono::milliseconds head_time{5'000};
};

class GatedServer final : public httplib::Server {
 public:
  GatedServer(std::size_t workers, HeadLimits limits);
  ~GatedServer() override;
  GatedServer(const GatedServer&) = delete;
  GatedServer& operator=(const GatedServer&) = delete;

  // Binds 127.0.0.1 (port 0 picks a free one) with a listen queue deep enough for bursts of
  // connections; the bound port, or -1.
  [[nodiscard]] int bind_loopback(std::uint16_t port);

 private:
  struct Gate;

  // Called by the library on its accepting thread for each new connection; hands it to the gate.
  bool process_and_close_socket(socket_t sock) override;

  std::unique_ptr<Gate> m_gate;
};

}  // namespace kestrova::shell::http
