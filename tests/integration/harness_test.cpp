// The loopback harness as the browser tests and outside checks use it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "shell/asset_store.hpp"
#include "support/raw_http_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using kestrova::testing::binary_path;
using kestrova::testing::ChildProcess;
using kestrova::testing::run_process;
using kestrova::testing::TempDir;

namespace {

class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_child = std::make_unique<ChildProcess>(binary_path("kestrova-harness"), std::vector<std::string>{},
                                             kestrova::testing::EnvChanges{{"KESTROVA_DB_PATH", (m_tmp / "k.db").string()},
                                                                           {"KESTROVA_LOG", std::nullopt}});
    auto line = m_child->read_line();
    ASSERT_TRUE(line.has_value());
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
    std::string want_prefix;
  } cases[] = {
      {"unknown", "cmd_nope", "{}", R"({"ok":false,"error":"unknown command: cmd_nope"})"},
      {"letter case differs", "cmd_get_App_version", "{}", R"({"ok":false,"error":"unknown command: )"},
      {"trailing space", "cmd_get_app_version%20", "{}", R"({"ok":false,"error":"unknown command: cmd_get_app_version )"},
      {"payload not JSON", "cmd_get_app_version", "{", R"({"ok":false,"error":"invalid payload for command )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = ipc(c.command, c.body, auth);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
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
    ASSERT_TRUE(line.has_value());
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
