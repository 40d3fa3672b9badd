// A stand-in proxy on 127.0.0.1 that libcurl's proxy variables point at while it lives. With
// a proxy set, libcurl hands the host of every transfer it starts to the proxy (one CONNECT
// line) instead of looking the name up itself, so `asked()` lists every host that a client
// really gave libcurl, and an empty list proves that no lookup of any host was started.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/raw_http_server.hpp"

namespace kestrova::testing {

class ProxyProbe {
 public:
  ProxyProbe();
  ~ProxyProbe();
  ProxyProbe(const ProxyProbe&) = delete;
  ProxyProbe& operator=(const ProxyProbe&) = delete;

  // The request line of each connection libcurl made to the proxy, in order
  // ("CONNECT 127.0.0.2:9 HTTP/1.1"). Every one is answered 502.
  [[nodiscard]] std::vector<std::string> asked() const;

 private:
  RawHttpServer m_server;
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

}  // namespace kestrova::testing
