// Blocking GET requests on the shared rules of net.hpp: the whole reply kept up to a cap, or
// its body handed on piece by piece, with time limits of the caller's choice.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "infra/net/net.hpp"

namespace kestrova::net {

struct GetOptions {
  Protocols protocols = Protocols::HttpsOnly;
  // The whole exchange; zero for no limit.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{10'000};
  // A transfer that moves fewer than `low_speed_bytes` a second for `low_speed_window` is
  // abandoned; zero bytes for no such limit.
  std::size_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_window{30};
  // At most this many body bytes; more ends the transfer with an error.
  std::size_t max_body = 1024 * 1024;
};

struct Response {
  long status = 0;
  std::string body;
};

struct FetchError {
  // The status of a reply whose head arrived before the failure; 0 when none arrived.
  long status = 0;
  std::string text;
};

[[nodiscard]] std::expected<Response, FetchError> get(std::string_view url, const TlsOptions& tls,
                                                      const GetOptions& options);

// Hands every piece of the body to `sink` as it arrives; a sink that returns false ends the
// transfer with an error. Gives the reply's status.
using BodySink = std::function<bool(std::string_view piece)>;
[[nodiscard]] std::expected<long, FetchError> get_streamed(std::string_view url, const TlsOptions& tls,
                                                           const GetOptions& options, const BodySink& sink);

// The status code, a blank and its standard reason phrase ("404 Not Found"); a code without
// one is followed by "<unknown status code>".
[[nodiscard]] std::string status_line(long status);

}  // namespace kestrova::net
