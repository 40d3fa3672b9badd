// The loopback harness as the browser tests and outside checks use it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "shell/asset_store.hpp"
#include "support/raw_http_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using kestrova::testing::binary_path;
using kestrova::testing::ChildProcess;
using kestrova::testing::run_process;
using kestrova::testing::TempDir;

namespace {

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// Whether `response` holds a whole head and as much body as its Content-Length says.
bool response_whole(const std::string& response) {
  const std::size_t head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  static const std::regex LENGTH(R"(\r\nContent-Length: *(\d+)\r\n)", std::regex::icase);
  std::smatch m;
  const std::string head = response.substr(0, head_end + 2);
  const std::size_t length = std::regex_search(head, m, LENGTH) ? std::stoul(m[1]) : 0;
  return response.size() >= head_end + 4 + length;
}

// One TCP connection to the harness, for requests no HTTP client would send.
class RawConnection {
 public:
  explicit RawConnection(int port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(m_fd); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  [[nodiscard]] bool connected() const { return m_connected; }

  // False once the peer has stopped taking data.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends until all of `bytes` has gone or the peer stops taking data; how much went.
  std::size_t send_counted(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }

  // Whether the peer ends the connection within `timeout_ms`, discarding whatever it sends.
  bool closed_by_peer(int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd fd{m_fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      if (::recv(m_fd, buffer, sizeof buffer, 0) <= 0) return true;
    }
  }

  // Sends a whole request while taking in whatever the peer answers meanwhile, as a client must
  // when a server may judge a request by its head: a server that answers before it has read the
  // body and then stops reading ends the sending (a reset or a broken pipe), and the answer it
  // sent stays readable. Sending also stops once an answer begins. The answer as it arrived,
  // until it is whole (by its Content-Length), the peer closes, or `guard_ms` passes without a
  // byte either way.
  std::string exchange(std::string_view request, int guard_ms = 60000) {
    std::string got;
    bool sending = true;
    while (!response_whole(got)) {
      pollfd fd{m_fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
      if (::poll(&fd, 1, guard_ms) <= 0) break;
      if (sending && (fd.revents & POLLOUT) != 0) {
        const ssize_t n = ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) request.remove_prefix(static_cast<std::size_t>(n));
        if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || request.empty()) sending = false;
      }
      if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          got.append(buffer, static_cast<std::size_t>(n));
          sending = false;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          break;
        }
      }
    }
    return got;
  }

  // What arrives until `want` has been seen, the peer closes, or `timeout_ms` passes.
  std::string receive(std::string_view want, int timeout_ms = 60000) {
    std::string got;
    while (got.find(want) == std::string::npos) {
      pollfd fd{m_fd, POLLIN, 0};
      if (::poll(&fd, 1, timeout_ms) <= 0) break;
      char buffer[4096];
      ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int m_fd;
  bool m_connected = false;
};

// Rows of a table of the database file, read through a connection of its own.
int count_rows(const std::filesystem::path& db, const char* table) {
  sqlite3* handle = nullptr;
  sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(handle, (std::string("SELECT count(*) FROM ") + table).c_str(), -1, &stmt, nullptr);
  int rows = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return rows;
}

class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_child = std::make_unique<ChildProcess>(binary_path("kestrova-harness"), std::vector<std::string>{},
                                             kestrova::testing::EnvChanges{{"KESTROVA_DB_PATH", (m_tmp / "k.db").string()},
                                                                           {"KESTROVA_LOG", std::nullopt}});
    auto line = m_child->read_line();
    ASSERT_TRUE(line.has_value()) << m_child->report();
    std::smatch m;
    std::regex pattern(R"(^KESTROVA_HARNESS_URL=http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})$)");
    ASSERT_TRUE(std::regex_match(*line, m, pattern)) << *line;
    m_port = std::stoi(m[1]);
    m_token = m[2];
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", m_port);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }

  httplib::Result ipc(const std::string& command, const std::string& body, httplib::Headers headers) const {
    return client().Post(("/ipc/" + command).c_str(), headers, body, "application/json");
  }

  TempDir m_tmp;
  std::unique_ptr<ChildProcess> m_child;
  int m_port = 0;
  std::string m_token;
};

}  // namespace

TEST_F(HarnessTest, BridgeRequestsNeedTheRunsTokenAndItsOwnHostAndOrigin) {
  struct Case {
    const char* name;
    httplib::Headers headers;
    int want_status;
  } cases[] = {
      {"no token", {}, 403},
      {"wrong token", {{"X-Kestrova-Token", std::string(64, 'a')}}, 403},
      {"token of another length", {{"X-Kestrova-Token", m_token.substr(1)}}, 403},
      {"foreign host", {{"X-Kestrova-Token", m_token}, {"Host", "evil.example:" + std::to_string(m_port)}}, 403},
      {"foreign origin", {{"X-Kestrova-Token", m_token}, {"Origin", "http://evil.example"}}, 403},
      {"own origin", {{"X-Kestrova-Token", m_token}, {"Origin", "http://127.0.0.1:" + std::to_string(m_port)}}, 200},
      {"right token", {{"X-Kestrova-Token", m_token}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = ipc("cmd_get_app_version", "{}", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want_status);
    if (c.want_status == 200) {
      EXPECT_EQ(res->body, R"({"ok":true,"value":"0.1.2"})");
    }
    if (c.want_status == 403) {
      EXPECT_EQ(res->body.find("0.1.2"), std::string::npos);
    }
  }
}

TEST_F(HarnessTest, UnknownNamesAndBadPayloadsAreRejections) {
  httplib::Headers auth{{"X-Kestrova-Token", m_token}};
  struct Case {
    const char* name;
    std::string command;
    std::string body;
    int want_status;
    std::string want_prefix;
  } cases[] = {
      {"unknown", "cmd_nope", "{}", 200, R"({"ok":false,"error":"unknown command: cmd_nope"})"},
      {"letter case differs", "cmd_get_App_version", "{}", 200, R"({"ok":false,"error":"unknown command: )"},
      {"trailing space", "cmd_get_app_version%20", "{}", 200,
       R"({"ok":false,"error":"unknown command: cmd_get_app_version )"},
      // The client's fault, as --invoke's exit 2 says: 400, with the same envelope.
      {"payload not JSON", "cmd_get_app_version", "{", 400, R"({"ok":false,"error":"invalid payload for command )"},
      // Refused at the first bracket past the bound, with the reader's own kind of message.
      {"nesting as deep as the body cap allows", "cmd_get_app_version", std::string(16u * 1024u * 1024u, '['), 400,
       R"({"ok":false,"error":"invalid payload for command cmd_get_app_version: [json.exception.parse_error.101] )"
       R"(parse error at line 1, column 65: syntax error while parsing value - nested deeper than 64 levels"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = ipc(c.command, c.body, auth);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want_status);
    EXPECT_TRUE(res->body.starts_with(c.want_prefix)) << res->body;
  }
}

TEST_F(HarnessTest, ServesThePageUnderTheContentSecurityPolicy) {
  auto page = client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  std::string csp = page->get_header_value("Content-Security-Policy");
  EXPECT_TRUE(csp.starts_with("default-src 'self'; connect-src 'self' kestrova: ")) << csp;
  EXPECT_NE(csp.find("; script-src 'self' 'sha256-"), std::string::npos) << csp;
  EXPECT_NE(csp.find("; style-src 'self' 'unsafe-inline'"), std::string::npos) << csp;
  EXPECT_NE(page->body.find("Kestrova助手"), std::string::npos);

  std::smatch m;
  ASSERT_TRUE(std::regex_search(page->body, m, std::regex(R"re(src="(/assets/index-[^"]+\.js)")re")));
  auto script = client().Get(m[1].str().c_str());
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

  // A client that takes brotli gets the stored bytes once compressed; an IPC reply never is.
  auto raw = client();
  raw.set_decompress(false);
  auto compressed = raw.Get(m[1].str().c_str(), {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(compressed);
  EXPECT_EQ(compressed->get_header_value_count("Content-Encoding"), 1u);
  EXPECT_EQ(compressed->get_header_value("Content-Encoding"), "br");
  EXPECT_EQ(kestrova::shell::brotli_decode(compressed->body), script->body);
  auto reply = raw.Post("/ipc/cmd_get_app_version", {{"X-Kestrova-Token", m_token}, {"Accept-Encoding", "br"}}, "{}",
                        "application/json");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->has_header("Content-Encoding"));
  EXPECT_EQ(reply->body, R"({"ok":true,"value":"0.1.2"})");

  auto missing = client().Get("/assets/nothing.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(HarnessInvoke, PrintsTheEnvelopeAndExitsByOutcome) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want_exit;
    std::string want_out;
  } cases[] = {
      {"version", {"--invoke", "cmd_get_app_version", "{}"}, 0, "{\"ok\":true,\"value\":\"0.1.2\"}\n"},
      {"unknown command", {"--invoke", "cmd_nope", "{}"}, 2, "{\"ok\":false,\"error\":\"unknown command: cmd_nope\"}\n"},
      {"payload not JSON", {"--invoke", "cmd_get_app_version", "not json"}, 2, ""},
      {"missing payload", {"--invoke", "cmd_get_app_version"}, 2, ""},
      {"a command name that is not UTF-8", {"--invoke", "cmd_\xff", "{}"}, 2,
       "{\"ok\":false,\"error\":\"unknown command: cmd_\xEF\xBF\xBD\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_process(binary_path("kestrova-harness"), c.args,
                              {{"KESTROVA_DB_PATH", (tmp / "k.db").string()}, {"KESTROVA_LOG", std::nullopt}});
    EXPECT_EQ(result.exit_code, c.want_exit) << result.err;
    if (!c.want_out.empty()) {
      EXPECT_EQ(result.out, c.want_out);
    }
  }
}

TEST(HarnessLogging, PayloadsOfSecretsNeverReachTheLog) {
  TempDir tmp;
  const std::string key = "sk-proxy-c0ffee-5e7e7";
  const std::string image = "S0VTVFJPVkEtSU1BR0UtTUFSS0VS";  // a screenshot's base64
  const std::string slip = "07 77 私密备注";  // what the engine read
  // A proxy that first refuses and echoes the key it was sent, then answers with the slip.
  int proxy_calls = 0;
  kestrova::testing::RawHttpServer proxy([&](int socket, const std::string& request) {
    using kestrova::testing::RawHttpServer;
    const bool first = proxy_calls++ == 0;
    const std::size_t at = request.find("Authorization: ");
    const std::string echoed = request.substr(at, request.find("\r\n", at) - at);
    RawHttpServer::send_all(socket, first ? RawHttpServer::response(401, "{\"error\":\"bad " + echoed + "\"}")
                                          : RawHttpServer::response(200, nlohmann::json{{"choices", {{{"message", {{"content", slip}}}}}}}.dump()));
  });
  std::string everything;
  {
    ChildProcess child(binary_path("kestrova-harness"), {},
                       {{"KESTROVA_DB_PATH", (tmp / "k.db").string()}, {"KESTROVA_LOG", "trace"}, {"NO_COLOR", "1"},
                        {"KESTROVA_CLOUD_HTTP_OFFLINE", "0"}});
    std::optional<std::string> line;
    std::string url;
    while ((line = child.read_line()) && !line->starts_with("KESTROVA_HARNESS_URL=")) everything += *line + "\n";
    ASSERT_TRUE(line.has_value()) << child.report();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(^KESTROVA_HARNESS_URL=http://127\.0\.0\.1:(\d+)/\?token=(\w+)$)")));
    httplib::Client client("127.0.0.1", std::stoi(m[1]));
    httplib::Headers auth{{"X-Kestrova-Token", m[2].str()}};
    auto saved = client.Post("/ipc/cmd_update_settings", auth,
                             R"({"partial":{"ocrEngine":"local","gptProxyBaseUrl":")" + proxy.url("/v1") + R"(",)"
                             R"("cloudApiKeyGptProxy":")" + key + R"("}})",
                             "application/json");
    ASSERT_TRUE(saved);
    EXPECT_NE(saved->body.find(R"("gpt-proxy":true)"), std::string::npos) << saved->body;
    EXPECT_EQ(saved->body.find(key), std::string::npos);
    auto read = client.Post("/ipc/cmd_get_settings", auth, "{}", "application/json");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body.find(key), std::string::npos);
    // Recognition, refused once (the provider's answer is logged as a preview) and then read.
    auto started = client.Post("/ipc/cmd_start_new_session", auth,
                               R"({"args":{"periodId":"P","balance":"500000.00","rate":"47"}})", "application/json");
    ASSERT_TRUE(started);
    const std::string session = nlohmann::json::parse(started->body)["value"]["snapshot"]["sessionId"];
    const std::string ocr = R"({"sessionId":")" + session + R"(","imageBase64":")" + image + R"(","imageMime":"image/png"})";
    auto refused = client.Post("/ipc/cmd_run_ocr", auth, ocr, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->body.find("OCR_CLOUD_UNREACHABLE: http 401"), std::string::npos) << refused->body;
    auto read_slip = client.Post("/ipc/cmd_run_ocr", auth, ocr, "application/json");
    ASSERT_TRUE(read_slip);
    EXPECT_NE(read_slip->body.find("\"raw\":\"" + slip + "\""), std::string::npos) << read_slip->body;
    while ((line = child.read_line(500))) everything += *line + "\n";
  }
  // The log did run at its most detailed level.
  EXPECT_NE(everything.find("kestrova persistent db opened"), std::string::npos) << everything;
  EXPECT_NE(everything.find("cloud OCR http error"), std::string::npos) << everything;
  EXPECT_EQ(everything.find(key), std::string::npos) << everything;
  EXPECT_EQ(everything.find(image), std::string::npos) << everything;
  EXPECT_EQ(everything.find(slip), std::string::npos) << everything;
  for (const char* name : {"k.db", "k.db-wal", "k.db-shm"}) {
    EXPECT_EQ(kestrova::testing::read_file(tmp / name).find(key), std::string::npos) << name;
  }
}

// Payloads that are not JSON, several with bytes a parser's message would quote as they are.
// Every one is a clean rejection through both entrances, and nothing reaches the database.
TEST(MalformedPayloads, AreCleanRejectionsThroughInvokeAndHttpAndWriteNothing) {
  TempDir tmp;
  const auto db = tmp / "k.db";
  const kestrova::testing::EnvChanges env{{"KESTROVA_DB_PATH", db.string()}, {"KESTROVA_LOG", std::nullopt}};
  const struct Case {
    const char* name;
    std::string payload;
  } cases[] = {
      {"a Chinese character where a value belongs", "{\"a\":\u9a6c}"},
      {"a byte that is not UTF-8 inside a string", "{\"x\":\"\xff\"}"},
      {"cut inside a multi-byte character", "{\"args\":{\"periodId\":\"\xe9"},
      {"a lone surrogate escape", "{\"a\":\"\\ud800\"}"},
      {"a raw control character in a string", "{\"a\":\"\x1b[2J\"}"},
      {"bytes before the object", "\xfe\xff{}"},
      {"text after the object", "{\"partial\":{}} \xe9\xa9"},
      {"unterminated nesting", std::string(10000, '[')},
      {"well-formed nesting past the bound", std::string(65, '[') + std::string(65, ']')},
  };
  const char* commands[] = {"cmd_start_new_session", "cmd_update_settings", "cmd_place_bet", "cmd_get_settings"};

  // Every reply is one valid JSON envelope that rejects with the bridge's own text.
  const auto check_envelope = [](const std::string& text, const std::string& command) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    EXPECT_EQ(parsed.at("ok"), false);
    ASSERT_TRUE(parsed.at("error").is_string());
    EXPECT_TRUE(parsed.at("error").get<std::string>().starts_with("invalid payload for command " + command + ": "))
        << text;
  };

  for (const auto& c : cases) {
    for (const char* command : commands) {
      SCOPED_TRACE(std::string(c.name) + " / " + command);
      auto result = run_process(binary_path("kestrova-harness"), {"--invoke", command, c.payload}, env);
      EXPECT_EQ(result.exit_code, 2) << result.err;
      EXPECT_EQ(result.err.find("terminate"), std::string::npos) << result.err;
      ASSERT_TRUE(result.out.ends_with("\n")) << result.out;
      EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << "one line";
      check_envelope(result.out.substr(0, result.out.size() - 1), command);
    }
  }

  ChildProcess child(binary_path("kestrova-harness"), {}, env);
  auto line = child.read_line();
  ASSERT_TRUE(line.has_value()) << child.report();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(^KESTROVA_HARNESS_URL=http://127\.0\.0\.1:(\d+)/\?token=(\w+)$)")));
  httplib::Client client("127.0.0.1", std::stoi(m[1]));
  for (const auto& c : cases) {
    for (const char* command : commands) {
      SCOPED_TRACE(std::string(c.name) + " / " + command);
      auto res = client.Post((std::string("/ipc/") + command).c_str(), {{"X-Kestrova-Token", m[2].str()}}, c.payload,
                             "application/json");
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      EXPECT_EQ(res->status, 400);
      check_envelope(res->body, command);
    }
  }
  // The server still answers, and not one of the payloads wrote anything.
  auto version = client.Post("/ipc/cmd_get_app_version", {{"X-Kestrova-Token", m[2].str()}}, "{}", "application/json");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->body, R"({"ok":true,"value":"0.1.2"})");
  for (const char* table : {"session", "bet_entry", "bet_op_log", "settings_kv"}) {
    EXPECT_EQ(count_rows(db, table), 0) << table;
  }
}

TEST_F(HarnessTest, BodiesAreCappedAndJudgedBeforeTheyAreRead) {
  const std::string own_host = "Host: 127.0.0.1:" + std::to_string(m_port) + "\r\n";
  const std::string token = "X-Kestrova-Token: " + m_token + "\r\n";
  const std::string huge = "Content-Length: 524288000\r\n";  // 500 MiB, never sent
  struct Asked {
    const char* name;
    std::string headers;
    std::string want_status;
  } asked[] = {
      {"wrong token", own_host + "X-Kestrova-Token: nope\r\n" + huge, "HTTP/1.1 403 Forbidden"},
      {"foreign origin", own_host + token + "Origin: http://evil.example\r\n" + huge, "HTTP/1.1 403 Forbidden"},
      {"over the cap", own_host + token + huge, "HTTP/1.1 413 Payload Too Large"},
  };
  // A client that waits for "100 Continue" is refused before it sends a byte of the body.
  for (const auto& c : asked) {
    SCOPED_TRACE(c.name);
    RawConnection raw(m_port);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send("POST /ipc/cmd_get_app_version HTTP/1.1\r\n" + c.headers + "Expect: 100-continue\r\n\r\n"));
    std::string response = raw.receive("\r\n\r\n");
    EXPECT_EQ(status_line(response), c.want_status) << response;
  }

  // A client that sends its body at once gets the same answers, and the server goes on serving.
  // The server may answer before the body has all gone: the client reads the answer meanwhile,
  // so an answer that ends the sending is still the one judged, and no answer is no pass.
  const std::string over_cap = "Content-Type: application/json\r\nContent-Length: " +
                               std::to_string(16u * 1024u * 1024u + 1) + "\r\n\r\n" +
                               std::string(16u * 1024u * 1024u + 1, 'x');
  struct Sent {
    const char* name;
    std::string headers;
    std::string want_status;
  } sent[] = {
      {"over the cap", own_host + token, "HTTP/1.1 413 Payload Too Large"},
      {"over the cap with a wrong token", own_host + "X-Kestrova-Token: nope\r\n", "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : sent) {
    SCOPED_TRACE(c.name);
    // Made before connecting: the harness lets a connection go that sends nothing for a second.
    const std::string request = "POST /ipc/cmd_get_app_version HTTP/1.1\r\n" + c.headers + over_cap;
    RawConnection raw(m_port);
    ASSERT_TRUE(raw.connected());
    const std::string response = raw.exchange(request);
    EXPECT_EQ(status_line(response), c.want_status) << response.substr(0, 200);
    EXPECT_EQ(response.find("0.1.2"), std::string::npos);
  }

  // A chunked body has no length to judge up front; it is refused once it passes the cap.
  {
    std::string request = "POST /ipc/cmd_get_app_version HTTP/1.1\r\n" + own_host + token +
                          "Transfer-Encoding: chunked\r\n\r\n";
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'y') + "\r\n";  // 1 MiB each
    for (int i = 0; i < 17; ++i) request += chunk;
    request += "0\r\n\r\n";
    RawConnection raw(m_port);
    ASSERT_TRUE(raw.connected());
    const std::string response = raw.exchange(request);
    EXPECT_EQ(status_line(response), "HTTP/1.1 413 Payload Too Large") << response.substr(0, 200);
    EXPECT_EQ(response.find("0.1.2"), std::string::npos);
  }

  // The largest legal payload, a 10 MiB screenshot in base64 with its other members, passes.
  const std::string screenshot = R"({"sessionId":"s","imageMime":"image/png","imageBase64":")" +
                                 std::string(14u * 1024u * 1024u, 'A') + R"("})";
  // Reading 14 MiB of JSON takes a while in a sanitizer build on a busy machine.
  auto patient = client();
  patient.set_read_timeout(120);
  patient.set_write_timeout(120);
  auto big = patient.Post("/ipc/cmd_get_app_version", {{"X-Kestrova-Token", m_token}}, screenshot, "application/json");
  ASSERT_TRUE(big) << httplib::to_string(big.error());
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->body, R"({"ok":true,"value":"0.1.2"})");
}

TEST_F(HarnessTest, IdleKeepAliveConnectionsDoNotStallTheNextRequest) {
  // Each connection makes one request and then stays open, as a browser's do.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 64; ++i) {
    auto raw = std::make_unique<RawConnection>(m_port);
    ASSERT_TRUE(raw->send("POST /ipc/cmd_get_app_version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                          "\r\nX-Kestrova-Token: " + m_token + "\r\nContent-Length: 2\r\n\r\n{}"));
    ASSERT_NE(raw->receive("0.1.2").find("0.1.2"), std::string::npos) << i;
    idle.push_back(std::move(raw));
  }
  // With every idle socket holding a worker, the next request would wait for a keep-alive to
  // run out; it is answered well within the client's patience.
  auto c = client();
  c.set_read_timeout(3);
  auto res = c.Post("/ipc/cmd_get_app_version", {{"X-Kestrova-Token", m_token}}, "{}", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, R"({"ok":true,"value":"0.1.2"})");
}

TEST(HarnessLogging, ARefusedHostReachesTheLogWithItsControlCharactersEscaped) {
  TempDir tmp;
  ChildProcess child(binary_path("kestrova-harness"), {},
                     {{"KESTROVA_DB_PATH", (tmp / "k.db").string()}, {"KESTROVA_LOG", "warn"}, {"NO_COLOR", "1"}});
  std::optional<std::string> line;
  while ((line = child.read_line()) && !line->starts_with("KESTROVA_HARNESS_URL=")) {
  }
  ASSERT_TRUE(line.has_value()) << child.report();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(^KESTROVA_HARNESS_URL=http://127\.0\.0\.1:(\d+)/.*$)")));
  {
    RawConnection raw(std::stoi(m[1]));
    ASSERT_TRUE(raw.send("GET / HTTP/1.1\r\nHost: evil\x1b]0;owned\x07\x1b[2J\xff.example\r\n\r\n"));
    EXPECT_EQ(status_line(raw.receive("\r\n\r\n")), "HTTP/1.1 403 Forbidden");
  }
  // Other warnings (the silent updater's failed check) may come first.
  auto logged = child.read_line(5000);
  while (logged && logged->find("request refused") == std::string::npos) logged = child.read_line(5000);
  ASSERT_TRUE(logged.has_value());
  EXPECT_NE(logged->find("request refused: foreign host or origin"), std::string::npos) << *logged;
  EXPECT_NE(logged->find(R"(host="evil\x1b]0;owned\x07\x1b[2J)" "\xEF\xBF\xBD.example\""), std::string::npos) << *logged;
  EXPECT_EQ(logged->find('\x1b'), std::string::npos) << "an escape character reached the log";
  EXPECT_EQ(logged->find('\x07'), std::string::npos);
  EXPECT_EQ(kestrova::testing::read_file(tmp / "k.db").find("evil"), std::string::npos);
}

TEST_F(HarnessTest, HeadsPastACapAreRefusedAndHeadsWithinAreServed) {
  const std::string own_host = "Host: 127.0.0.1:" + std::to_string(m_port) + "\r\n";
  // A header line of `length` bytes, its line end included.
  const auto header_line = [](std::size_t length) { return "X-Pad: " + std::string(length - 9, 'a') + "\r\n"; };
  const auto request_line = [](std::size_t length) {
    return "GET /" + std::string(length - 16, 'a') + " HTTP/1.1\r\n";
  };
  std::string many_lines;
  while (many_lines.size() < 33 * 1024) many_lines += header_line(1000);
  // A whole head of `length` bytes, its closing blank line included.
  const auto head_of = [&](std::size_t length) {
    std::string head = "GET / HTTP/1.1\r\n" + own_host;
    while (length - head.size() - 2 > 8192 + 16) head += header_line(8192);
    return head + header_line(length - head.size() - 2) + "\r\n";
  };
  struct Case {
    const char* name;
    std::string head;
    std::string want_status;
  } cases[] = {
      {"a request line at its cap", request_line(8192) + own_host + "\r\n", "HTTP/1.1 404 Not Found"},
      {"a request line past its cap", request_line(8193) + own_host + "\r\n", "HTTP/1.1 414 URI Too Long"},
      {"a header line at its cap", "GET / HTTP/1.1\r\n" + own_host + header_line(8192) + "\r\n", "HTTP/1.1 200 OK"},
      {"a header line past its cap", "GET / HTTP/1.1\r\n" + own_host + header_line(8193) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"three long lines within the head's cap",
       "GET / HTTP/1.1\r\n" + own_host + header_line(8192) + header_line(8192) + header_line(8192) + "\r\n",
       "HTTP/1.1 200 OK"},
      {"short lines past the head's cap", "GET / HTTP/1.1\r\n" + own_host + many_lines + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a head at its cap", head_of(32 * 1024), "HTTP/1.1 200 OK"},
      {"a head one byte past its cap", head_of(32 * 1024 + 1), "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(m_port);
    ASSERT_TRUE(raw.connected());
    raw.send(c.head);
    EXPECT_EQ(status_line(raw.receive("\r\n\r\n")), c.want_status);
  }
}

// What the kernel says the process holds in memory now, in KiB.
long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(HarnessTest, AClientThatSendsAHugeHeadBeforeReadingGetsTheRefusal) {
  // 32 MiB in one line, all of it written before the client reads a byte. The refusal goes out
  // once the line passes its cap; the rest is read only to be dropped, so the client's writing
  // ends and it reads the answer instead of a reset, and the harness keeps none of it.
  const std::string own_host = "Host: 127.0.0.1:" + std::to_string(m_port) + "\r\n";
  const std::string huge(32u * 1024u * 1024u, 'a');
  struct Case {
    const char* name;
    std::string request;
    std::string want_status;
  } cases[] = {
      {"a header line", "GET / HTTP/1.1\r\n" + own_host + "X-Big: " + huge + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a request line", "GET /" + huge + " HTTP/1.1\r\n" + own_host + "\r\n", "HTTP/1.1 414 URI Too Long"},
  };
  const long before = resident_kib(m_child->pid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(m_port);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(c.request));
    const std::string response = raw.receive("\r\n\r\n");
    EXPECT_EQ(status_line(response), c.want_status) << response.substr(0, 200);
    EXPECT_TRUE(raw.closed_by_peer(10000)) << "the answer ends the connection";
  }
  EXPECT_LT(resident_kib(m_child->pid()) - before, 16 * 1024) << "the heads were kept";

  // A client that never stops sending is let go all the same.
  {
    RawConnection raw(m_port);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send("GET / HTTP/1.1\r\n" + own_host + "X-Big: "));
    const std::string chunk(1024u * 1024u, 'a');
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool let_go = false;
    while (!let_go && std::chrono::steady_clock::now() < until) let_go = !raw.send(chunk);
    EXPECT_TRUE(let_go);
  }

  // The harness goes on serving.
  auto res = ipc("cmd_get_app_version", "{}", {{"X-Kestrova-Token", m_token}});
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, R"({"ok":true,"value":"0.1.2"})");
}

TEST_F(HarnessTest, ARequestOfNoStatedLengthHasAnEmptyBody) {
  // Neither Content-Length nor Transfer-Encoding: the body is empty, the command runs on the
  // empty object at once, and the connection serves the next request.
  const std::string call = "POST /ipc/cmd_get_app_version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                           "\r\nX-Kestrova-Token: " + m_token + "\r\n\r\n";
  RawConnection raw(m_port);
  ASSERT_TRUE(raw.connected());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(raw.send(call));
    const std::string response = raw.receive(R"("0.1.2"})");
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << response;
    EXPECT_TRUE(response.ends_with("\r\n\r\n" R"({"ok":true,"value":"0.1.2"})")) << response;
  }
}

TEST_F(HarnessTest, ClientsTricklingTheirHeadsNeitherStallACallNorStayForever) {
  // 256 connections, each served once (so the harness surely holds it) and then sending the
  // head of its next request at a byte every 200 ms, never finishing it.
  const std::string own_host = "Host: 127.0.0.1:" + std::to_string(m_port) + "\r\n";
  const std::string call = "POST /ipc/cmd_get_app_version HTTP/1.1\r\n" + own_host + "X-Kestrova-Token: " + m_token +
                           "\r\nContent-Length: 2\r\n\r\n{}";
  const std::string slow_head = "POST /ipc/cmd_get_app_version HTTP/1.1\r\n" + own_host + "X-Slow: " + std::string(4096, 's');
  struct Trickler {
    std::unique_ptr<RawConnection> raw;
    std::size_t sent = 0;
  };
  std::mutex mutex;
  std::vector<Trickler> tricklers;
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling.load()) {
      {
        std::lock_guard lock(mutex);
        for (Trickler& t : tricklers) {
          if (t.sent < slow_head.size()) t.sent += t.raw->send_counted(slow_head.substr(t.sent, 1));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  struct Stop {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Stop() {
      flag.store(false);
      thread.join();
    }
  } stop{trickling, trickle};

  for (int i = 0; i < 256; ++i) {
    auto raw = std::make_unique<RawConnection>(m_port);
    ASSERT_TRUE(raw->send(call));
    ASSERT_NE(raw->receive("0.1.2").find("0.1.2"), std::string::npos) << "trickler " << i << " was not served";
    const std::size_t sent = raw->send_counted(slow_head.substr(0, 1));
    std::lock_guard lock(mutex);
    tricklers.push_back(Trickler{std::move(raw), sent});
  }

  // A normal call is answered meanwhile, well within a patient client's limit.
  auto c = client();
  c.set_read_timeout(20);
  auto res = c.Post("/ipc/cmd_get_app_version", {{"X-Kestrova-Token", m_token}}, "{}", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, R"({"ok":true,"value":"0.1.2"})");

  // A head has a deadline: every trickler is let go while it still trickles.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int closed = 0;
  for (Trickler& t : tricklers) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    closed += t.raw->closed_by_peer(static_cast<int>(std::max<std::int64_t>(left.count(), 0))) ? 1 : 0;
  }
  EXPECT_EQ(closed, 256);
}

// A day's work through the harness, then SIGTERM, SIGINT or SIGHUP (a logout, a shutdown): the
// serving ends, every connection is checkpointed and closed, and a copy of the database file
// alone, without its write-ahead log, holds every answered change.
TEST(HarnessEnd, ASignalEndsTheServingAndTheFileAloneHoldsEveryAnsweredChange) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    TempDir tmp;
    const std::filesystem::path db = tmp / "k.db";
    ChildProcess child(binary_path("kestrova-harness"), {},
                       {{"KESTROVA_DB_PATH", db.string()}, {"KESTROVA_LOG", std::nullopt}});
    auto line = child.read_line();
    ASSERT_TRUE(line.has_value()) << child.report();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(^KESTROVA_HARNESS_URL=http://127\.0\.0\.1:(\d+)/\?token=(\w+)$)")));
    httplib::Client client("127.0.0.1", std::stoi(m[1]));
    const httplib::Headers auth{{"X-Kestrova-Token", m[2].str()}};
    auto started = client.Post("/ipc/cmd_start_new_session", auth,
                               R"({"args":{"periodId":"P","balance":"500000.00","rate":"47"}})", "application/json");
    ASSERT_TRUE(started && started->status == 200);
    const auto session = nlohmann::json::parse(started->body).at("value").at("snapshot").at("sessionId").get<std::string>();
    for (int bet = 0; bet < 12; ++bet) {
      const std::string args = R"({"args":{"sessionId":")" + session + R"(","number":)" + std::to_string(bet % 49 + 1) +
                               R"(,"amount":"10","baseRevision":)" + std::to_string(bet) + "}}";
      auto placed = client.Post("/ipc/cmd_place_bet", auth, args, "application/json");
      ASSERT_TRUE(placed && placed->body.find(R"("ok":true,"snapshot")") != std::string::npos)
          << (placed ? placed->body : "no answer");
    }
    ASSERT_EQ(::kill(child.pid(), signal), 0);
    while (child.read_line()) {
    }
    // Its output ends as it exits; the exit itself may be seen a moment later.
    for (int wait = 0; wait < 1000 && child.report().starts_with("the child still runs"); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(child.report().find("exited with code 0"), std::string::npos) << child.report();

    const std::filesystem::path copy = tmp / "copy" / "k.db";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(db, copy);
    EXPECT_EQ(count_rows(copy, "bet_entry"), 12);
    EXPECT_EQ(count_rows(copy, "bet_op_log"), 13);  // the session's opening and twelve bets
    EXPECT_FALSE(std::filesystem::exists(db.string() + "-wal"));
  }
}
