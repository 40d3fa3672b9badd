// The transport of every recognition request: post a JSON body with the caller's headers and a
// time-out, get the status and the body back. The network form speaks HTTPS (plain HTTP only to
// this machine), adds no header of its own and keeps its connections between posts; the offline
// form fails every post at once and never touches the network. Start-up chooses one; it is
// shared by every recognition run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/net/net.hpp"

namespace kestrova::cloud {

struct HttpResponse {
  std::uint16_t status = 0;  // as received; no status is an error here
  std::string body;          // raw bytes
};

struct HttpError {
  enum class Kind { Timeout, Network, Other };
  Kind kind = Kind::Network;
  std::string text;  // empty for Timeout

  // "http timeout", "http network error: …", "http other error: …".
  [[nodiscard]] std::string display() const;
};

// Header name and value pairs, sent in this order.
using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Blocks until the exchange ends; `timeout` bounds all of it, from connecting to the last
  // byte of the body. Safe to call from several threads at once.
  [[nodiscard]] virtual std::expected<HttpResponse, HttpError> post_json(std::string_view url, Headers headers,
                                                                       std::string_view body,
                                                                       std::chrono::seconds timeout) const = 0;
};

// A reply body longer than this ends the exchange as a failure.
inline constexpr std::size_t MAX_REPLY_BODY = 4 * 1024 * 1024;
// For a post that names no time-out of its own (zero).
inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{30};

class NetworkHttpClient final : public HttpClient {
 public:
  // Fails with Other ("building the HTTP client failed: …") when libcurl cannot make a handle.
  [[nodiscard]] static std::expected<std::shared_ptr<NetworkHttpClient>, HttpError> create(net::TlsOptions tls);

  // A header name that is not an HTTP token, or a value with a control byte other than tab,
  // fails the post as Network before any connection is made; the text never repeats the value.
  [[nodiscard]] std::expected<HttpResponse, HttpError> post_json(std::string_view url, Headers headers,
                                                               std::string_view body,
                                                               std::chrono::seconds timeout) const override;

 private:
  explicit NetworkHttpClient(net::TlsOptions tls) : m_tls(std::move(tls)) {}

  net::TlsOptions m_tls;
  // A handle that waits between posts keeps its open connections and TLS sessions, so the next
  // post to the same engine needs no new connection and no new handshake.
  mutable net::HandlePool m_handles;
};

// What the offline transport answers every post with.
inline constexpr std::string_view OFFLINE_TEXT =
    "cloud HTTP transport disabled (KESTROVA_CLOUD_HTTP_OFFLINE=1, or the network client could not be built); "
    "all cloud OCR calls short-circuit to OcrCloudUnreachable";

class NoNetworkHttpClient final : public HttpClient {
 public:
  [[nodiscard]] std::expected<HttpResponse, HttpError> post_json(std::string_view url, Headers headers,
                                                               std::string_view body,
                                                               std::chrono::seconds timeout) const override;
};

// Whether HTTP allows the header: a name of token characters, a value without control bytes
// other than tab (no CR, LF or NUL, so no header can be smuggled in).
[[nodiscard]] bool is_valid_header_name(std::string_view name);
[[nodiscard]] bool is_valid_header_value(std::string_view value);

}  // namespace kestrova::cloud
