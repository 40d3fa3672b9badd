// What every HTTP client of the program shares on top of libcurl: one owned easy handle, the
// trusted roots (the system's, plus a test's own authority where a test build names one), the
// protocol rules (HTTPS; plain HTTP only to this machine where a caller allows it; never a
// redirect), and a reply body kept up to a cap.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef void CURL;

namespace kestrova::net {

// Extra trusted roots on top of the system's store. Only the harness and the test binaries
// fill it (from KESTROVA_TEST_CA_FILE); the program never does.
struct TlsOptions {
  std::optional<std::filesystem::path> extra_ca_file;
};

enum class Protocols {
  HttpsOnly,
  // HTTPS anywhere, plain HTTP only when the URL's host is a loopback address.
  HttpsAndLoopbackHttp,
};

// libcurl's global set-up, once per process; every Easy does it on first use, and so may any
// caller of libcurl's URL functions. A failure ends the process.
void global_init();

// A move-only owner of one CURL easy handle.
class Easy {
 public:
  Easy();  // a failure to make the handle leaves it null
  [[nodiscard]] CURL* get() const { return m_handle.get(); }
  [[nodiscard]] explicit operator bool() const { return m_handle != nullptr; }

 private:
  struct Deleter {
    void operator()(CURL* handle) const;
  };
  std::unique_ptr<CURL, Deleter> m_handle;
};

// Handles kept between requests: a reused handle keeps its connections alive, its TLS sessions
// and its loaded certificate store, so the next request to the same server skips the handshake
// and the reading of the system's roots. A handle is reused only with the same extra roots.
// Requests running at once each take a handle of their own.
class HandlePool {
 public:
  // The handle given back last for these roots, or a new one (null when libcurl cannot make it).
  [[nodiscard]] Easy take(const TlsOptions& tls);
  // Every option goes back to its default, so no pointer into the finished request (its body,
  // its header list, its buffers) and none of its settings reach the next; the connections stay.
  // Past MAX_KEPT waiting handles the oldest is dropped.
  void give_back(const TlsOptions& tls, Easy easy);

  static constexpr std::size_t MAX_KEPT = 4;

 private:
  std::mutex m_mutex;
  std::vector<std::pair<std::optional<std::filesystem::path>, Easy>> m_free;  // the most recently used last
};

// Loopback hosts: 127.0.0.0/8, ::1 and localhost. The scheme must be http or https.
[[nodiscard]] bool is_loopback_url(std::string_view url);

// Sets the URL, the trusted roots, the allowed protocols and no redirects, and sends no header
// of its own. Refuses a URL that the protocol rule does not admit ("only https is allowed: …",
// "plain http is allowed only to this machine: …"), a host under .invalid, which can never be
// reached ("unreachable host: …"; no lookup is made), or a URL that libcurl cannot take.
[[nodiscard]] std::expected<void, std::string> prepare(Easy& easy, std::string_view url, const TlsOptions& tls,
                                                       Protocols protocols);

// A reply body kept up to `cap` bytes. A longer body stops the transfer (CURLE_WRITE_ERROR)
// with `overflowed` set.
struct CappedBody {
  std::size_t cap = 0;
  std::string data;
  bool overflowed = false;
};

// Points the handle's body writer at `body`; the body must outlive the transfer.
void collect_body(Easy& easy, CappedBody& body);

// "curl: " and libcurl's own text of the code.
[[nodiscard]] std::string curl_error_text(int code);

}  // namespace kestrova::net
