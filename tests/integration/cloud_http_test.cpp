// The recognition transport against peers on this machine: what goes on the wire byte for byte,
// how replies and failures come back, and what is refused before any connection is made.
#include "infra/ocr/cloud/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/proxy_probe.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace kestrova::cloud {
namespace {

using testing::RawHttpServer;
using namespace std::chrono_literals;

// How long a call that should be answered may take: a guard against a hang, not a measure of
// speed (a loaded machine with the sanitizers on can take seconds for one TLS handshake).
constexpr std::chrono::seconds PATIENT = 60s;

// Calls net::global_init before each creation and asks NetworkHttpClient::create for a new
// transport on every call. A creation failure is recorded as a test failure, and nullptr is
// returned in its place.
std::shared_ptr<NetworkHttpClient> client(net::TlsOptions tls = {}) {
  net::global_init();
  auto built = NetworkHttpClient::create(std::move(tls));
  EXPECT_TRUE(built.has_value());
  return built ? *built : nullptr;
}

// Runs a bound server on a thread of its own until the scope ends, whichever way it ends, so a
// failed assertion never leaves the thread running (and std::terminate to end the test).
class Serving {
 public:
  // The thread starts inside the member initialiser list. m_thread is declared after m_server and
  // m_done, so both are ready before the lambda runs. m_done ends the wait loop below if
  // listen_after_bind returns without ever running, for example when listening fails, so the
  // constructor cannot spin forever.
  explicit Serving(httplib::Server& server) : m_server(server), m_thread([this] {
    m_server.listen_after_bind();
    m_done = true;
  }) {
    while (!m_server.is_running() && !m_done) std::this_thread::sleep_for(5ms);
  }
  // stop() makes listen_after_bind return so that join() can finish. A std::thread destroyed while
  // still joinable calls std::terminate, which is why the join is in the destructor and runs on
  // every exit path.
  ~Serving() {
    m_server.stop();
    m_thread.join();
  }
  // The thread's lambda captures this, so a copy would leave a thread pointing at the original
  // object; copying is therefore deleted.
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  // Held by reference, so the server must outlive this object. The tests declare the server first,
  // so the Serving is destroyed, and the server stopped, before the server itself goes.
  httplib::Server& m_server;
  // Atomic because the server thread writes it while the constructor's loop reads it.
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

// The connections a server accepted, told apart by the client's port (each connection has
// its own, and none is given again while the test runs).
class ConnectionCount {
 public:
  // Handlers may run on several server threads at once, hence the lock. A std::set keeps each port
  // once, so many requests over one kept connection count as one connection.
  void seen(const httplib::Request& request) {
    std::lock_guard lock(m_mutex);
    m_ports.insert(request.remote_port);
  }
  [[nodiscard]] std::size_t connections() const {
    std::lock_guard lock(m_mutex);
    return m_ports.size();
  }

 private:
  // Mutable so that the const connections() can still lock it.
  mutable std::mutex m_mutex;
  std::set<int> m_ports;
};

// The request text is ignored; the parameter only matches the RawHttpServer handler signature so
// the helper can be called straight from a handler.
void answer(int socket, const std::string&, int status, const std::string& body) {
  RawHttpServer::send_all(socket, RawHttpServer::response(status, body));
}

// The expected list holds exactly four lines: Host first, then the caller's two headers in the
// given order, then Content-Length. Any header the transport added by itself would make the
// comparison fail.
TEST(CloudHttp, SendsTheCallersHeadersInOrderAndNothingOfItsOwn) {
  RawHttpServer server([](int s, const std::string& r) { answer(s, r, 200, "{}"); });
  // Over 1 MiB: libcurl would ask for "Expect: 100-continue" here on its own.
  const std::string body = "{\"x\":\"" + std::string(1100000, 'a') + "\"}";
  auto reply = client()->post_json(server.url("/v1/chat/completions"),
                                   {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}}, body, PATIENT);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  EXPECT_TRUE(request.starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << request.substr(0, 80);
  const std::vector<std::string> want = {"Host: 127.0.0.1:" + std::to_string(server.port()), "Authorization: Bearer k",
                                         "Content-Type: application/json",
                                         "Content-Length: " + std::to_string(body.size())};
  EXPECT_EQ(RawHttpServer::header_lines(request), want);
  EXPECT_EQ(RawHttpServer::body_of(request), body);
}

// An empty header value goes out as "X-Empty:" with nothing after the colon. An empty body still
// gets "Content-Length: 0", and a 204 comes back as a reply, not an error.
TEST(CloudHttp, EmptyBodyAndEmptyHeaderValueGoAsTheyAre) {
  RawHttpServer server([](int s, const std::string& r) { answer(s, r, 204, ""); });
  auto reply = client()->post_json(server.url("/"), {{"X-Empty", ""}, {"Accept", "text/plain"}}, "", PATIENT);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->status, 204);
  const std::string request = server.requests().at(0);
  const std::vector<std::string> want = {"Host: 127.0.0.1:" + std::to_string(server.port()), "X-Empty:",
                                         "Accept: text/plain", "Content-Length: 0"};
  EXPECT_EQ(RawHttpServer::header_lines(request), want);
  EXPECT_EQ(RawHttpServer::body_of(request), "");
}

// Each case builds its own server, so accepted() counts that case alone. A 500, a 401, a non-UTF-8
// 200 body and a 302 all come back as replies with status and body untouched. Exactly one accepted
// connection shows that the 302's Location was never followed.
TEST(CloudHttp, StatusesAreRepliesNotFailuresAndRedirectsAreNotFollowed) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {{500, "{\"error\":\"boom\"}"}, {401, "denied"}, {200, "\xff\xfe raw bytes"}, {302, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The head is written by hand so that the 302 case can carry a Location header pointing to
    // port 9 on loopback.
    RawHttpServer server([&](int s, const std::string&) {
      std::string head = "HTTP/1.1 " + std::to_string(c.status) + " X\r\nContent-Length: " +
                         std::to_string(c.body.size()) + "\r\n";
      if (c.status == 302) head += "Location: http://127.0.0.1:9/elsewhere\r\n";
      RawHttpServer::send_all(s, head + "\r\n" + c.body);
    });
    auto reply = client()->post_json(server.url("/"), {}, "{}", PATIENT);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(server.accepted(), 1);
  }
}

// The silent server sleeps 2.5 s and sends nothing, which outlasts the 1 s limit, so the error is
// Kind::Timeout. The stalling server sends its head and 5 of the 100 promised body bytes before
// sleeping. That case is a Network error whose text starts "read body: ".
TEST(CloudHttp, ATimeOutBeforeTheHeadIsTimeoutAfterItIsAFailedRead) {
  RawHttpServer silent([](int, const std::string&) { std::this_thread::sleep_for(2500ms); });
  auto no_head = client()->post_json(silent.url("/"), {}, "{}", 1s);
  ASSERT_FALSE(no_head.has_value());
  EXPECT_EQ(no_head.error().kind, HttpError::Kind::Timeout);
  EXPECT_EQ(no_head.error().display(), "http timeout");

  RawHttpServer stalls([](int s, const std::string&) {
    RawHttpServer::send_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"cho");
    std::this_thread::sleep_for(2500ms);
  });
  auto stalled = client()->post_json(stalls.url("/"), {}, "{}", 1s);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind, HttpError::Kind::Network);
  EXPECT_TRUE(stalled.error().text.starts_with("read body: ")) << stalled.error().text;

  // This handler returns right after the 5 bytes and the call has the long limit. The failure is
  // still reported as a body read.
  RawHttpServer cut([](int s, const std::string&) {
    RawHttpServer::send_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"cho");
  });
  auto short_body = client()->post_json(cut.url("/"), {}, "{}", PATIENT);
  ASSERT_FALSE(short_body.has_value());
  EXPECT_TRUE(short_body.error().text.starts_with("read body: ")) << short_body.error().text;
}

// One byte over MAX_REPLY_BODY fails with a message naming 4194304 bytes. A body of exactly
// MAX_REPLY_BODY bytes is returned whole, so the cap includes its own value.
TEST(CloudHttp, AReplyAboveTheCapIsAFailure) {
  RawHttpServer server([](int s, const std::string& r) { answer(s, r, 200, std::string(MAX_REPLY_BODY + 1, 'x')); });
  auto reply = client()->post_json(server.url("/"), {}, "{}", PATIENT);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().text, "read body: the reply is larger than 4194304 bytes");

  RawHttpServer exact([](int s, const std::string& r) { answer(s, r, 200, std::string(MAX_REPLY_BODY, 'x')); });
  auto fits = client()->post_json(exact.url("/"), {}, "{}", PATIENT);
  ASSERT_TRUE(fits.has_value()) << fits.error().display();
  EXPECT_EQ(fits->body.size(), MAX_REPLY_BODY);
}

// Every case must fail with Kind::Network and the exact text. Header positions in name errors
// count from 1: the bad name in "space in a name" is the second header, so the text says "header
// 2".
TEST(CloudHttp, RefusedBeforeAnyConnection) {
  RawHttpServer server([](int s, const std::string& r) { answer(s, r, 200, "{}"); });
  struct Case {
    std::string name;
    std::string url;
    Headers headers;
    std::string error;
  };
  const Case cases[] = {
      {"line feed in a value", server.url("/"), {{"Authorization", "Bearer k\nX-Injected: 1"}},
       "invalid value for header `Authorization`"},
      {"carriage return in a value", server.url("/"), {{"X-A", "a\rb"}}, "invalid value for header `X-A`"},
      {"NUL in a value", server.url("/"), {{"X-A", std::string("a\0b", 3)}}, "invalid value for header `X-A`"},
      {"DEL in a value", server.url("/"), {{"X-A", "a\x7f"}}, "invalid value for header `X-A`"},
      {"colon in a name", server.url("/"), {{"X-A: b", "c"}}, "invalid header name (header 1)"},
      {"space in a name", server.url("/"), {{"Content-Type", "x"}, {"X A", "c"}}, "invalid header name (header 2)"},
      {"empty name", server.url("/"), {{"", "c"}}, "invalid header name (header 1)"},
      {"plain http to another machine", "http://proxy.invalid/v1/chat/completions", {},
       "plain http is allowed only to this machine: http://proxy.invalid/v1/chat/completions"},
      {"another scheme", "ftp://127.0.0.1/x", {}, "only https is allowed: ftp://127.0.0.1/x"},
  };
  // No case should need its 5 s limit, since each is refused before connecting.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = client()->post_json(c.url, c.headers, "{}", 5s);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Network);
    EXPECT_EQ(reply.error().text, c.error);
  }
  // A tab is allowed inside a value.
  EXPECT_TRUE(client()->post_json(server.url("/"), {{"X-A", "a\tb"}}, "{}", PATIENT).has_value());
  // The one accepted connection is the tab post, which shows that none of the refused cases
  // reached the server.
  EXPECT_EQ(server.accepted(), 1);
}

TEST(CloudHttp, ConnectionFailuresAreNetworkErrors) {
  auto reply = client()->post_json("http://127.0.0.1:9/x", {}, "{}", 5s);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpError::Kind::Network);
  EXPECT_TRUE(reply.error().display().starts_with("http network error: curl: ")) << reply.error().display();
}

// Hosts under .invalid (where the engines' built-in API bases lie): a post fails as
// unreachable, and its host is never handed to libcurl (which, with a proxy set, would pass it
// on to the proxy).
TEST(CloudHttp, NeverAsksForAHostUnderInvalid) {
  kestrova::testing::ProxyProbe probe;
  auto control = client()->post_json("https://127.0.0.2:9/v1/messages", {}, "{}", 10s);
  ASSERT_FALSE(control.has_value());
  ASSERT_EQ(probe.asked(), std::vector<std::string>{"CONNECT 127.0.0.2:9 HTTP/1.1"});

  // Mixed case plus a trailing dot ("Proxy.Invalid.") is also refused, and the error text repeats
  // the host exactly as it was given.
  for (const std::string host : {"qwen-vl.invalid", "anthropic-api.invalid", "Proxy.Invalid."}) {
    SCOPED_TRACE(host);
    auto reply = client()->post_json("https://" + host + "/v1/messages", {{"x-api-key", "k"}}, "{}", 10s);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Network);
    EXPECT_EQ(reply.error().text, "unreachable host: " + host + " (names under .invalid are never looked up)");
  }
  EXPECT_EQ(probe.asked().size(), 1u);
}

// Both a live loopback server and a .invalid host are refused with the same disabled-transport
// text. The 100 ms sleep gives any stray connection time to be accepted before accepted() is
// checked for zero.
TEST(CloudHttp, OfflineTransportNeverConnects) {
  RawHttpServer server([](int s, const std::string& r) { answer(s, r, 200, "{}"); });
  const NoNetworkHttpClient offline;
  for (const std::string& url : {server.url("/"), std::string("https://qwen-vl.invalid/x")}) {
    auto reply = offline.post_json(url, {{"Authorization", "Bearer k"}}, "{}", 15s);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Network);
    EXPECT_TRUE(reply.error().text.starts_with("cloud HTTP transport disabled (")) << reply.error().text;
    EXPECT_TRUE(reply.error().text.ends_with("; all cloud OCR calls short-circuit to OcrCloudUnreachable"));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.accepted(), 0);
}

// make_test_ca writes a certificate, key and authority file into the temporary directory. The
// transport given ca_file gets the echo {"echo":2} for the two-byte body "{}". The default
// transport is not given the authority, and its handshake fails as a Network error.
TEST(CloudHttp, HttpsTrustsTheTestAuthorityOnlyWhenGivenIt) {
  kestrova::testing::TempDir dir;
  const auto ca = kestrova::testing::make_test_ca(dir.path());
  httplib::SSLServer server(ca.cert_file.c_str(), ca.key_file.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Post("/v1/messages", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content("{\"echo\":" + std::to_string(request.body.size()) + "}", "application/json");
  });
  // Binding before Serving starts gives the port, and so the URL, up front; the thread then only
  // has to listen. The port must be above 0 for the bind to count as successful.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // Declared after the server, so it is destroyed first and stops the thread while the server
  // still exists.
  const Serving serving(server);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/v1/messages";

  auto trusted = client(net::TlsOptions{ca.ca_file})->post_json(url, {{"content-type", "application/json"}}, "{}", PATIENT);
  ASSERT_TRUE(trusted.has_value()) << trusted.error().display();
  EXPECT_EQ(trusted->body, "{\"echo\":2}");

  auto untrusted = client()->post_json(url, {}, "{}", PATIENT);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind, HttpError::Kind::Network);
}

// A remote engine is reached over HTTPS: the posts of one transport share one connection, so
// only the first pays the TLS handshake, and each post still carries only its own headers.
TEST(CloudHttp, PostsShareOneKeptConnection) {
  kestrova::testing::TempDir dir;
  const auto ca = kestrova::testing::make_test_ca(dir.path());
  httplib::SSLServer server(ca.cert_file.c_str(), ca.key_file.c_str());
  ASSERT_TRUE(server.is_valid());
  // The server's keep-alive limits are raised so that it keeps the connection open between the
  // posts. One counted connection then shows the transport reused it.
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(60);
  ConnectionCount count;
  std::mutex mutex;
  std::vector<httplib::Headers> seen;
  server.Post("/v1/messages", [&](const httplib::Request& request, httplib::Response& response) {
    count.seen(request);
    {
      std::lock_guard lock(mutex);
      seen.push_back(request.headers);
    }
    response.set_content(request.body, "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  const Serving serving(server);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/v1/messages";
  const auto transport = client(net::TlsOptions{ca.ca_file});

  // Only the first post sends x-api-key and content-type. The checks on seen[1] below show that
  // neither header carried over to the second post on the shared handle.
  auto first = transport->post_json(url, {{"x-api-key", "k1"}, {"content-type", "application/json"}}, "{\"a\":1}", PATIENT);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto second = transport->post_json(url, {{"X-Other", "2"}}, "{\"b\":22}", PATIENT);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(first->body, "{\"a\":1}");
  EXPECT_EQ(second->body, "{\"b\":22}");
  EXPECT_EQ(count.connections(), 1u);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].count("x-api-key"), 1u);
  EXPECT_EQ(seen[1].count("x-api-key"), 0u) << "a header of the first post reached the second";
  EXPECT_EQ(seen[1].count("content-type"), 0u);
  EXPECT_EQ(seen[1].count("X-Other"), 1u);
}

// Recognitions run at once on the task pool: each post gets its own reply, and the handles kept
// between them never outnumber the posts that ran at the same time.
TEST(CloudHttp, PostsAtOnceEachGetTheirOwnReply) {
  // Four threads make six posts each, 24 in all, and every body is unique by thread and index. A
  // reply crossed with another post's therefore shows up as a body mismatch.
  httplib::Server server;
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(60);
  ConnectionCount count;
  server.Post("/echo", [&](const httplib::Request& request, httplib::Response& response) {
    count.seen(request);
    response.set_content(request.body, "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  const Serving serving(server);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/echo";
  const auto transport = client();

  constexpr int THREADS = 4;
  constexpr int POSTS = 6;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // The thread index t is captured by value because the loop variable changes before the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < POSTS; ++i) {
        const std::string body = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
        auto reply = transport->post_json(url, {{"Content-Type", "application/json"}}, body, PATIENT);
        // Failures are counted in an atomic and checked once after all joins. Posts made at the
        // same time may open up to THREADS connections, so the count must lie between 1 and
        // THREADS.
        if (!reply || reply->status != 200 || reply->body != body) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(count.connections(), 1u);
  EXPECT_LE(count.connections(), static_cast<std::size_t>(THREADS));
}

// A peer may close a kept connection at any time (after its answer, or while it lies idle): the
// next post opens a new one and goes through.
TEST(CloudHttp, APeerThatClosesItsConnectionGetsANewOne) {
  // The handler ignores the request and sends a fixed two-byte reply. Three accepted connections
  // for three posts show that each post after the first opened a new connection and still
  // succeeded.
  RawHttpServer server([](int s, const std::string&) {
    RawHttpServer::send_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  });
  const auto transport = client();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto reply = transport->post_json(server.url("/"), {{"Authorization", "Bearer k"}}, "{\"n\":1}", PATIENT);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_EQ(reply->body, "{}");
  }
  EXPECT_EQ(server.accepted(), 3);
  // A kept handle sends the same bytes as a fresh one.
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The later requests match the first byte for byte, so nothing from an earlier post builds up on
  // the reused handle.
  EXPECT_EQ(requests[1], requests[0]);
  EXPECT_EQ(requests[2], requests[0]);
}

}  // namespace
}  // namespace kestrova::cloud
