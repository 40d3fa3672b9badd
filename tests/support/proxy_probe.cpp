/*
 * Points libcurl's proxy variables in this process at a RawHttpServer that answers every request
 * with 502, and restores their saved values when the probe goes away.
 */
#include "support/proxy_probe.hpp"

#include <cstdlib>

namespace kestrova::testing {

ProxyProbe::ProxyProbe()
    : m_server([](int socket, const std::string&) {
        RawHttpServer::send_all(socket, RawHttpServer::response(502, "", "text/plain"));
      }) {
  // libcurl reads the lower-case names first; no_proxy would let a host bypass the probe.
  for (const char* name : {"https_proxy", "http_proxy", "no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    // Every name is saved whether it is set or not, so the destructor can restore an unset one by
    // unsetting it.
    m_saved.emplace_back(name, value == nullptr ? std::nullopt : std::optional<std::string>(value));
  }
  const std::string url = m_server.url();
  setenv("https_proxy", url.c_str(), 1);
  setenv("http_proxy", url.c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
}

ProxyProbe::~ProxyProbe() {
  for (const auto& [name, value] : m_saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

std::vector<std::string> ProxyProbe::asked() const {
  std::vector<std::string> lines;
  // Keeps only the request line; a request with no CRLF is kept whole.
  for (const std::string& request : m_server.requests()) lines.push_back(request.substr(0, request.find("\r\n")));
  return lines;
}

}  // namespace kestrova::testing
