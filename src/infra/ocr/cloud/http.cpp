/*
 * Carries out a JSON post over libcurl. The caller's headers are checked and turned into a curl
 * list that also suppresses libcurl's own default headers, then handed with the body to a pooled
 * handle. A header callback records when the final response's head has arrived, so a failed body
 * read is told apart from a failed connection or a time-out. The handle goes back to the pool
 * after every post, and the offline client fails each post with one Network error.
 */
#include "infra/ocr/cloud/http.hpp"

#include <curl/curl.h>

#include <array>
#include <cctype>

namespace kestrova::cloud {
namespace {

HttpError network_error(std::string text) { return HttpError{HttpError::Kind::Network, std::move(text)}; }

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// Header names compare without regard to ASCII case, so a caller's "content-type" counts as
// setting Content-Type.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// libcurl sends these on a POST unless told not to; the transport sends only what it is given.
constexpr std::array<std::string_view, 3> LIBCURL_DEFAULT_HEADERS = {"Accept", "Expect", "Content-Type"};

// The header list libcurl sends: the caller's headers in order, then a removal of each default
// the caller did not set. "Name;" is libcurl's form of a header with an empty value.
std::expected<Slist, HttpError> header_list(const Headers& headers) {
  Slist list;
  for (const auto& [name, value] : headers) {
    // An empty value is written "Name;", since "Name:" alone tells libcurl to drop the header.
    if (!append(list, value.empty() ? name + ";" : name + ": " + value)) return std::unexpected(network_error("out of memory"));
  }
  for (const std::string_view name : LIBCURL_DEFAULT_HEADERS) {
    bool given = false;
    for (const auto& header : headers) given = given || same_name(header.first, name);
    // With Authorization and Content-Type given, the list ends with "Accept:" and "Expect:", which
    // stop libcurl adding them; Content-Type is skipped because it was given.
    if (!given && !append(list, std::string(name) + ":")) return std::unexpected(network_error("out of memory"));
  }
  return list;
}

// Notes when the head of the final response (not a 1xx) has arrived, so a failure after it can
// be told apart as a failure of reading the body.
struct HeadState {
  CURL* handle = nullptr;
  bool complete = false;
};

// A blank line closes a head, and only a status of 200 or more marks it final, so the head of a
// 100 Continue is passed over. Returning the whole length tells libcurl the line was taken.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* head = static_cast<HeadState*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(head->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) head->complete = true;
  }
  return length;
}

std::string describe(CURLcode code, const char* detail) {
  // The error buffer's text is preferred whenever libcurl wrote one; otherwise the code's own text
  // is used.
  if (detail != nullptr && detail[0] != '\0') return std::string("curl: ") + detail;
  return net::curl_error_text(code);
}

}  // namespace

std::string HttpError::display() const {
  switch (kind) {
    case Kind::Timeout: return "http timeout";
    case Kind::Network: return "http network error: " + text;
    case Kind::Other: return "http other error: " + text;
  }
  return "http other error: " + text;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view SPECIALS = "!#$%&'*+-.^_`|~";
  for (const char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && SPECIALS.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

std::expected<std::shared_ptr<NetworkHttpClient>, HttpError> NetworkHttpClient::create(net::TlsOptions tls) {
  // A throwaway handle shows that libcurl can make handles; the constructor is private, so the
  // shared pointer is built with new.
  const net::Easy probe;
  if (!probe) return std::unexpected(HttpError{HttpError::Kind::Other, "building the HTTP client failed: curl_easy_init"});
  return std::shared_ptr<NetworkHttpClient>(new NetworkHttpClient(std::move(tls)));
}

namespace {

// One post on a handle that `prepare` has set up; every pointer it gives the handle lives only
// until it returns, and the caller resets the handle before anything else uses it.
std::expected<HttpResponse, HttpError> perform_post(net::Easy& easy, const curl_slist* headers,
                                                    std::string_view body, std::chrono::milliseconds limit) {
  CURL* h = easy.get();
  net::CappedBody reply;
  reply.cap = MAX_REPLY_BODY;
  HeadState head;
  head.handle = h;
  std::array<char, CURL_ERROR_SIZE> detail{};

  CURLcode rc = curl_easy_setopt(h, CURLOPT_POST, 1L);
  // The chain stops at the first setopt that fails. An empty body is passed as "" so libcurl never
  // gets a null pointer, and the explicit size lets the body hold any bytes without a terminator.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail.data());
  if (rc != CURLE_OK) return std::unexpected(network_error(net::curl_error_text(rc)));
  net::collect_body(easy, reply);

  rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // Failures are sorted in this order: an oversize reply, then anything after the final head as
    // a body failure (even a time-out), then a time-out, then the rest.
    if (reply.overflowed) {
      return std::unexpected(
          network_error("read body: the reply is larger than " + std::to_string(MAX_REPLY_BODY) + " bytes"));
    }
    if (head.complete) return std::unexpected(network_error("read body: " + describe(rc, detail.data())));
    if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(HttpError{HttpError::Kind::Timeout, {}});
    return std::unexpected(network_error(describe(rc, detail.data())));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{static_cast<std::uint16_t>(status), std::move(reply.data)};
}

}  // namespace

std::expected<HttpResponse, HttpError> NetworkHttpClient::post_json(std::string_view url, Headers headers,
                                                                  std::string_view body,
                                                                  std::chrono::seconds timeout) const {
  // Every header is checked before anything else happens; the text names the header, never
  // its value, which may be a key.
  for (std::size_t i = 0; i < headers.size(); ++i) {
    // A bad name is reported by its 1-based position, never its text: the third header gives
    // "(header 3)".
    if (!is_valid_header_name(headers[i].first)) {
      return std::unexpected(network_error("invalid header name (header " + std::to_string(i + 1) + ")"));
    }
    if (!is_valid_header_value(headers[i].second)) {
      return std::unexpected(network_error("invalid value for header `" + headers[i].first + "`"));
    }
  }
  // The list lives here until perform_post has finished with it.
  auto list = header_list(headers);
  if (!list) return std::unexpected(std::move(list.error()));

  net::Easy easy = m_handles.take(m_tls);
  std::expected<HttpResponse, HttpError> result;
  if (auto prepared = net::prepare(easy, url, m_tls, net::Protocols::HttpsAndLoopbackHttp); !prepared) {
    result = std::unexpected(network_error(std::move(prepared.error())));
  } else {
    // Zero or a negative count means 30 seconds; 15 seconds becomes a limit of 15000 ms.
    const std::chrono::milliseconds limit = timeout.count() > 0 ? timeout : DEFAULT_TIMEOUT;
    result = perform_post(easy, list->get(), body, limit);
  }
  // The handle returns to the pool on both paths, which is why the result is stored rather than
  // returned early.
  m_handles.give_back(m_tls, std::move(easy));
  return result;
}

std::expected<HttpResponse, HttpError> NoNetworkHttpClient::post_json(std::string_view, Headers headers,
                                                                    std::string_view, std::chrono::seconds) const {
  // The copy of the headers, which may hold the key, is emptied, and nothing is sent.
  headers.clear();
  return std::unexpected(network_error(std::string(OFFLINE_TEXT)));
}

}  // namespace kestrova::cloud
