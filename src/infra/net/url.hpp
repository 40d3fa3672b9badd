// The part of the WHATWG URL parser that update endpoints need: absolute http and https URLs,
// parsed and serialised the way browsers do (lower-case scheme and host, no default port, an
// empty path as "/", dot segments resolved, the standard's percent-encode sets, IPv4 numbers
// and IPv6 addresses in their canonical form). Other schemes, relative references and hosts
// that need IDNA (non-ASCII or "xn--" labels) are not parsed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::net {

struct Url {
  std::string scheme;    // "http" or "https"
  std::string username;  // percent-encoded, as serialised
  std::string password;
  std::string host;                     // a lower-case domain, dotted IPv4, or [IPv6]
  std::optional<std::uint16_t> port;    // none for the scheme's default port
  std::string path;                     // serialised, always beginning with "/"
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The serialisation of the standard.
  [[nodiscard]] std::string href() const;
  // The same without user name and password, for logs.
  [[nodiscard]] std::string href_without_credentials() const;
};

// Parses `input` as an absolute URL; none when it does not parse or its scheme is neither
// http nor https.
[[nodiscard]] std::optional<Url> parse_http_url(std::string_view input);

// A URL text fit for a log line: without user name and password. A text that does not parse
// loses everything between "://" and the last "@" of its authority.
[[nodiscard]] std::string url_for_log(std::string_view url);

// Fills a template placeholder in a URL text, in this order: "{{name}}", then the form a URL
// parser gives it in a path ("%7B%7Bname%7D%7D"), then "{name}".
[[nodiscard]] std::string fill_url_placeholder(std::string_view url, std::string_view name, std::string_view value);

}  // namespace kestrova::net
