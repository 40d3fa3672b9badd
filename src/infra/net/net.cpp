#include "infra/net/net.hpp"

#include <curl/curl.h>
#include <idn2.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>

#include "core/fatal.hpp"

namespace kestrova::net {
namespace {

// Adds the extra roots to the store libcurl has already filled with the system's.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::filesystem::path*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

std::size_t write_capped(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<CappedBody*>(user);
  const std::size_t length = size * count;
  if (length > body->cap - body->data.size()) {
    body->overflowed = true;
    return CURL_WRITEFUNC_ERROR;
  }
  body->data.append(data, length);
  return length;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Scheme and host of an absolute URL, lower-case as libcurl normalises them.
std::optional<std::pair<std::string, std::string>> scheme_and_host(std::string_view text) {
  global_init();
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  const std::string copy(text);
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  std::optional<std::pair<std::string, std::string>> out;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    // A URL without a host (file:///…) keeps an empty one.
    const bool has_host = curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
    out.emplace(scheme, has_host ? host : "");
  }
  curl_free(scheme);
  curl_free(host);
  return out;
}

bool is_loopback_host(std::string host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

// The name a lookup of `host` would ask for: a non-ASCII host goes through the IDNA mapping
// libcurl applies before it resolves (so full-width letters and an ideographic full stop
// count as what they map to), an ASCII one is compared in lower case. None when the mapping
// fails, as libcurl's does then too, before any lookup.
std::optional<std::string> lookup_name(const std::string& host) {
  const bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string lower = host;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }
  const auto* input = reinterpret_cast<const std::uint8_t*>(host.c_str());
  std::uint8_t* mapped = nullptr;
  int rc = idn2_lookup_u8(input, &mapped, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) rc = idn2_lookup_u8(input, &mapped, IDN2_TRANSITIONAL);
  if (rc != IDN2_OK) return std::nullopt;
  std::string name(reinterpret_cast<const char*>(mapped));
  idn2_free(mapped);
  return name;
}

// RFC 6761: a name under "invalid" never resolves, so asking the system's resolver for one
// only leaks it. A trailing dot (the absolute form) names the same host.
bool under_invalid(const std::string& host) {
  auto name = lookup_name(host);
  if (!name) return false;
  while (!name->empty() && name->back() == '.') name->pop_back();
  return *name == "invalid" || name->ends_with(".invalid");
}

}  // namespace

void global_init() {
  // Made on first use: the TLS library's set-up costs a few megabytes that a program which
  // never reaches the network should not carry.
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("curl global init failed");
  });
}

Easy::Easy() {
  global_init();
  m_handle.reset(curl_easy_init());
}

void Easy::Deleter::operator()(CURL* handle) const { curl_easy_cleanup(handle); }

bool is_loopback_url(std::string_view url) {
  auto parts = scheme_and_host(url);
  if (!parts || (parts->first != "http" && parts->first != "https")) return false;
  return is_loopback_host(parts->second);
}

std::expected<void, std::string> prepare(Easy& easy, std::string_view url, const TlsOptions& tls, Protocols protocols) {
  if (!easy) return std::unexpected(std::string("curl: cannot create a handle"));
  auto parts = scheme_and_host(url);
  if (!parts) return std::unexpected("invalid url: " + std::string(url));
  const bool plain = parts->first == "http";
  if (parts->first != "https" && !plain) return std::unexpected("only https is allowed: " + std::string(url));
  if (plain && protocols == Protocols::HttpsOnly) return std::unexpected("only https is allowed: " + std::string(url));
  if (plain && !is_loopback_host(parts->second)) {
    return std::unexpected("plain http is allowed only to this machine: " + std::string(url));
  }
  if (under_invalid(parts->second)) {
    return std::unexpected("unreachable host: " + parts->second + " (names under .invalid are never looked up)");
  }

  CURL* h = easy.get();
  const std::string copy(url);
  CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, copy.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (rc == CURLE_OK && tls.extra_ca_file) {
    // The path lives in the caller's options, which outlive every transfer made with them.
    rc = curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_roots);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &*tls.extra_ca_file);
  }
  if (rc != CURLE_OK) return std::unexpected(curl_error_text(rc));
  return {};
}

void collect_body(Easy& easy, CappedBody& body) {
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, write_capped);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
}

std::string curl_error_text(int code) { return std::string("curl: ") + curl_easy_strerror(static_cast<CURLcode>(code)); }

Easy HandlePool::take(const TlsOptions& tls) {
  {
    std::lock_guard lock(m_mutex);
    for (auto it = m_free.rbegin(); it != m_free.rend(); ++it) {
      if (it->first == tls.extra_ca_file) {
        Easy easy = std::move(it->second);
        m_free.erase(std::next(it).base());
        return easy;
      }
    }
  }
  return Easy();
}

void HandlePool::give_back(const TlsOptions& tls, Easy easy) {
  if (!easy) return;
  curl_easy_reset(easy.get());
  std::lock_guard lock(m_mutex);
  if (m_free.size() >= MAX_KEPT) m_free.erase(m_free.begin());
  m_free.emplace_back(tls.extra_ca_file, std::move(easy));
}

}  // namespace kestrova::net
