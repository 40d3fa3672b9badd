/*
 * Runs one blocking GET over a pooled libcurl handle and feeds the body to a sink as it arrives.
 * get collects the pieces into a Response, while get_streamed passes the caller's sink through.
 * Both build a StreamState and call perform. perform takes a handle from the process-wide pool,
 * applies prepare's protocol rules plus the timeouts and body cap, and runs the transfer. It
 * returns the handle to the pool on every exit. status_line formats a status code for messages.
 */
#include "infra/net/fetch.hpp"

#include <curl/curl.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrova::net {
namespace {

HandlePool& handle_pool() {
  static HandlePool* pool = new HandlePool();  // lives until the process ends, as curl's global state does
  return *pool;
}

constexpr const char* SYSTEM_CA_DIR = "/etc/ssl/certs";

// Shared between perform and write_stream for one transfer. The flags record which of the two
// write-callback refusals stopped it, so perform can name the cause instead of libcurl's generic
// write error.
struct StreamState {
  const BodySink* sink = nullptr;
  std::size_t max_body = 0;
  // Never exceeds max_body, since bytes are counted only after the cap check passes.
  std::size_t received = 0;
  bool too_large = false;
  bool refused = false;
};

std::size_t write_stream(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  const std::size_t length = size * count;
  // Written as a subtraction so the sum cannot overflow. With max_body 1048576 and 1048000
  // received, a 1000-byte piece exceeds the 576 bytes left and ends the transfer.
  if (length > state->max_body - state->received) {
    state->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  state->received += length;
  if (!(*state->sink)(std::string_view(data, length))) {
    state->refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

std::expected<long, FetchError> perform(std::string_view url, const TlsOptions& tls, const GetOptions& options,
                                        StreamState& state) {
  Easy easy = handle_pool().take(tls);
  struct GiveBack {
    const TlsOptions& tls;
    Easy& easy;
    ~GiveBack() { handle_pool().give_back(tls, std::move(easy)); }
  } give_back{tls, easy};
  if (auto prepared = prepare(easy, url, tls, options.protocols); !prepared) {
    // prepare failed before any request went out, so there is no status and 0 is reported.
    return std::unexpected(FetchError{0, prepared.error()});
  }
  CURL* h = easy.get();
  // The system's roots are looked up one by one in its hashed folder instead of reading the
  // whole bundle for every new connection, which costs tens of milliseconds each time.
  if (std::error_code ec; std::filesystem::is_directory(SYSTEM_CA_DIR, ec)) {
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, SYSTEM_CA_DIR);
  }
  // libcurl writes its detailed message here on failure. The buffer is zeroed so that an empty
  // first byte means it wrote none.
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // Zero skips the option, leaving libcurl's low-speed limit unset.
  if (options.low_speed_bytes > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_bytes));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_window.count()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_stream);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // Read on failure too, so an error after the reply's head arrived still carries its status. On
  // success any status, 404 included, is returned for the caller to judge.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK) return status;

  std::string text;
  // The two flags are checked first, since both cases end as a plain write error whose libcurl
  // text would not say why.
  if (state.too_large) {
    text = "reply body larger than " + std::to_string(options.max_body) + " bytes";
  } else if (state.refused) {
    text = "reply body refused by its reader";
  } else if (error_buffer[0] != '\0') {
    text = std::string("curl: ") + error_buffer;
  } else {
    text = curl_error_text(rc);
  }
  return std::unexpected(FetchError{status, std::move(text)});
}

}  // namespace

std::expected<Response, FetchError> get(std::string_view url, const TlsOptions& tls, const GetOptions& options) {
  Response response;
  // Always accepts. The cap in StreamState is what limits the body's growth, and a failed transfer
  // discards whatever was collected.
  const BodySink sink = [&response](std::string_view piece) {
    response.body.append(piece);
    return true;
  };
  StreamState state{&sink, options.max_body};
  auto status = perform(url, tls, options, state);
  if (!status) return std::unexpected(std::move(status.error()));
  response.status = *status;
  return response;
}

std::expected<long, FetchError> get_streamed(std::string_view url, const TlsOptions& tls, const GetOptions& options,
                                             const BodySink& sink) {
  // The caller's sink may return false to stop the transfer, which perform then reports as
  // refused.
  StreamState state{&sink, options.max_body};
  return perform(url, tls, options, state);
}

std::string status_line(long status) {
  static constexpr std::pair<long, std::string_view> REASONS[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : REASONS) {
    if (code == status) return std::to_string(status) + " " + std::string(reason);
  }
  // A code not in the table, e.g. 299, gives "299 <unknown status code>"; 0 does the same.
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace kestrova::net
