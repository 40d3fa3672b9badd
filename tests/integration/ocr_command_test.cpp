// The two recognition commands through the command table, against a real database file and a
// fake proxy engine on this machine: the preview reply, the image limits, every refusal, the
// reading of the arguments, and recognition running beside the ledger commands.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "infra/ocr/base64.hpp"
#include "main/command_table.hpp"
#include "support/dispatch.hpp"
#include "support/raw_http_server.hpp"

namespace kestrova {
namespace {

using nlohmann::json;
using testing::RawHttpServer;
using namespace std::chrono_literals;

// A proxy engine that answers every recognition with `text` as its message content.
std::string proxy_reply(const std::string& text) {
  return json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})}}.dump();
}

// A database with one session, the network transport, and the commands called in-process.
class OcrEnv {
 public:
  OcrEnv() {
    net::global_init();
    fixture.state().cloud_http = *cloud::NetworkHttpClient::create({});
    auto started = fixture.call("cmd_start_new_session", R"({"args":{"periodId":"P1","balance":"500000.00","rate":"47"}})");
    EXPECT_TRUE(started.ok) << started.json;
    session_id = json::parse(started.json)["snapshot"]["sessionId"];
  }

  void use_proxy(const std::string& base_url, const std::string& key = "sk-proxy-test") {
    auto saved = fixture.call("cmd_update_settings", json{{"partial",
                                                           {{"ocrEngine", "local"},
                                                            {"gptProxyBaseUrl", base_url},
                                                            {"cloudApiKeyGptProxy", key}}}}
                                                         .dump());
    ASSERT_TRUE(saved.ok) << saved.json;
  }

  testing::Reply run_ocr(const std::string& image_base64, const std::string& session = "") {
    return fixture.call("cmd_run_ocr", json{{"sessionId", session.empty() ? session_id : session},
                                            {"imageBase64", image_base64},
                                            {"imageMime", "image/png"}}
                                           .dump());
  }

  testing::CommandFixture fixture;
  std::string session_id;
};

class OcrCommand : public ::testing::Test, public OcrEnv {};

const std::string PNG_BASE64 = "iVBORw0KGgo=";

TEST_F(OcrCommand, APreviewOfMergedLinesWithAFreshRequestIdAndTheRevision) {
  RawHttpServer proxy([](int s, const std::string&) {
    RawHttpServer::send_all(s, RawHttpServer::response(200, proxy_reply("01 02 03\n04 05\n06各10\n12:30\n鼠、牛各10\n7 7.00\n12 12")));
  });
  use_proxy(proxy.url("/v1"));
  ASSERT_TRUE(fixture.call("cmd_place_bet", json{{"args", {{"sessionId", session_id}, {"number", 9}, {"amount", "1"}, {"baseRevision", 0}}}}.dump()).ok);

  const auto first = run_ocr(PNG_BASE64);
  ASSERT_TRUE(first.ok) << first.json;
  const json reply = json::parse(first.json);
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(first.json);
  for (const auto& [key, _] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"items", "requestId", "baseRevision"}));
  EXPECT_EQ(reply["baseRevision"], 1);
  ASSERT_EQ(reply["items"].size(), 6u + 8u + 2u);
  const std::string merged = "01 02 03\n04 05\n06各10";
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(reply["items"][i], (json{{"number", i + 1}, {"amount", "10.00"}, {"confidence", 0.9}, {"raw", merged}}));
  }
  EXPECT_EQ(reply["items"][6]["raw"], "鼠、牛各10");
  // An item below the engine's confidence keeps its own, written as the shortest float text.
  EXPECT_NE(first.json.find(R"({"number":7,"amount":"7.00","confidence":0.79999995,"raw":"7 7.00"})"), std::string::npos)
      << first.json;
  EXPECT_NE(first.json.find(R"({"number":12,"amount":"12.00","confidence":0.84999996,"raw":"12 12"})"), std::string::npos);
  EXPECT_NE(first.json.find(R"("confidence":0.9,)"), std::string::npos);

  const std::string request_id = reply["requestId"];
  EXPECT_EQ(request_id.size(), 36u);
  EXPECT_EQ(request_id[14], '4');
  const auto second = run_ocr(PNG_BASE64);
  ASSERT_TRUE(second.ok);
  EXPECT_NE(json::parse(second.json)["requestId"], request_id);

  // The request reached the proxy under /v1/chat/completions with the stored key.
  const std::string request = proxy.requests().at(0);
  EXPECT_TRUE(request.starts_with("POST /v1/chat/completions HTTP/1.1\r\n"));
  EXPECT_NE(request.find("\r\nAuthorization: Bearer sk-proxy-test\r\n"), std::string::npos);
  EXPECT_NE(RawHttpServer::body_of(request).find("data:image/png;base64," + PNG_BASE64), std::string::npos);
}

TEST_F(OcrCommand, NothingRecognisableIsAnEmptyPreview) {
  RawHttpServer proxy([](int s, const std::string&) { RawHttpServer::send_all(s, RawHttpServer::response(200, proxy_reply("谢谢老板"))); });
  use_proxy(proxy.url());
  const auto reply = run_ocr(PNG_BASE64);
  ASSERT_TRUE(reply.ok) << reply.json;
  const json value = json::parse(reply.json);
  EXPECT_EQ(value["items"], json::array());
  EXPECT_EQ(value["baseRevision"], 0);
}

TEST_F(OcrCommand, ImagesUpToTenMebibytesAreSentAndLargerOnesNeverDecoded) {
  RawHttpServer proxy([](int s, const std::string&) { RawHttpServer::send_all(s, RawHttpServer::response(200, proxy_reply("12 50"))); });
  use_proxy(proxy.url());
  const std::vector<std::uint8_t> limit(10 * 1024 * 1024, 0x5a);
  const auto exact = run_ocr(ocr::encode_base64(limit));
  ASSERT_TRUE(exact.ok) << exact.json.substr(0, 200);
  EXPECT_EQ(proxy.accepted(), 1);

  // One byte more, and the session is not even looked up.
  std::vector<std::uint8_t> over = limit;
  over.push_back(0);
  const auto too_large = run_ocr(ocr::encode_base64(over), "no-such-session");
  EXPECT_FALSE(too_large.ok);
  EXPECT_EQ(too_large.json, R"j({"code":"IMAGE_TOO_LARGE","message":"IMAGE_TOO_LARGE"})j");
  // A text longer than any 10 MiB image has is refused by its length, not decoded.
  const auto long_text = run_ocr(std::string(ocr::base64_length_for(limit.size()) + 4, '!'));
  EXPECT_EQ(long_text.json, R"j({"code":"IMAGE_TOO_LARGE","message":"IMAGE_TOO_LARGE"})j");
  EXPECT_EQ(proxy.accepted(), 1);
}

TEST_F(OcrCommand, EveryRefusalIsAnErrorObject) {
  struct Case {
    std::string name;
    std::function<void(OcrEnv&)> arrange;
    std::string image;
    std::string session;
    std::string want;
  };
  const auto none = [](OcrEnv&) {};
  const auto sql = [](std::string statement) {
    return [statement](OcrEnv& env) {
      auto connection = db::open_database(env.fixture.db_path());
      ASSERT_TRUE(connection.has_value());
      ASSERT_TRUE(connection->execute(statement));
    };
  };
  const Case cases[] = {
      {"the default engine has no proxy URL", none, PNG_BASE64, "",
       R"j({"code":"OCR_LOCAL_UNAVAILABLE","message":"OCR_LOCAL_UNCONFIGURED"})j"},
      {"a missing padding sign", none, "iVBORw0KGgo", "",
       R"j({"code":"DOMAIN_ERROR","message":"image_base64 decode failed: invalid length 11 (not a multiple of 4)"})j"},
      {"a line break", none, "iVBO\nw0KGgo=", "",
       R"j({"code":"DOMAIN_ERROR","message":"image_base64 decode failed: invalid byte 0x0a at offset 4"})j"},
      {"padding inside", none, "iV=ORw0KGgo=", "",
       R"j({"code":"DOMAIN_ERROR","message":"image_base64 decode failed: invalid padding at offset 2"})j"},
      {"bits left over", none, "iVBORw0KGgp=", "",
       R"j({"code":"DOMAIN_ERROR","message":"image_base64 decode failed: invalid last symbol at offset 10"})j"},
      {"no such session", none, PNG_BASE64, "nope", R"j({"code":"SESSION_NOT_FOUND","message":"SESSION_NOT_FOUND: `nope`"})j"},
      {"a proxy URL without a key", sql("INSERT INTO settings_kv VALUES ('gpt_proxy_base_url', 'http://127.0.0.1:9')"),
       PNG_BASE64, "", R"j({"code":"DOMAIN_ERROR","message":"CLOUD_API_KEY_MISSING: gpt-proxy"})j"},
      {"a proxy URL of blanks", sql("INSERT INTO settings_kv VALUES ('gpt_proxy_base_url', '  ')"), PNG_BASE64, "",
       R"j({"code":"OCR_LOCAL_UNAVAILABLE","message":"OCR_LOCAL_UNCONFIGURED"})j"},
      {"the cloud engine without a provider", sql("INSERT INTO settings_kv VALUES ('ocr_engine', 'cloud')"), PNG_BASE64, "",
       R"j({"code":"DOMAIN_ERROR","message":"CLOUD_PROVIDER_INVALID: ocr_engine=cloud but cloud_ocr_provider is not configured"})j"},
      {"an unwired provider",
       sql("INSERT INTO settings_kv VALUES ('ocr_engine', 'cloud'), ('cloud_ocr_provider', 'baidu')"), PNG_BASE64, "",
       R"j({"code":"DOMAIN_ERROR","message":"CLOUD_PROVIDER_INVALID: cloud provider `baidu` not wired yet (M4.D)"})j"},
      {"a provider name in another case",
       sql("INSERT INTO settings_kv VALUES ('ocr_engine', 'cloud'), ('cloud_ocr_provider', 'Qwen-VL')"), PNG_BASE64, "",
       R"j({"code":"DOMAIN_ERROR","message":"CLOUD_PROVIDER_INVALID: unknown cloud provider `Qwen-VL`"})j"},
      {"a provider without a key",
       sql("INSERT INTO settings_kv VALUES ('ocr_engine', 'cloud'), ('cloud_ocr_provider', 'qwen-vl'), "
           "('cloud_api_key_qwen_vl', '   ')"),
       PNG_BASE64, "", R"j({"code":"DOMAIN_ERROR","message":"CLOUD_API_KEY_MISSING: qwen-vl"})j"},
      {"settings that cannot be read", sql("ALTER TABLE settings_kv RENAME TO settings_gone"), PNG_BASE64, "",
       R"j({"code":"DB_ERROR","message":"DB_ERROR: settings unavailable: no such table: settings_kv"})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OcrEnv env;  // each case on a database of its own
    c.arrange(env);
    const auto reply = env.run_ocr(c.image, c.session);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, c.want);
  }

  fixture.state().db_path = "/nonexistent-kestrova-dir/k.db";
  const auto unopened = run_ocr(PNG_BASE64);
  EXPECT_EQ(unopened.json,
            R"j({"code":"DB_ERROR","message":"open OCR db connection failed: unable to open database file"})j");
}

TEST_F(OcrCommand, ArgumentsThatCannotBeReadAreRejectedAsText) {
  struct Case {
    std::string command;
    json payload;
    std::string want;
  };
  const Case cases[] = {
      {"cmd_run_ocr", {{"sessionId", "s"}, {"imageBase64", ""}},
       "invalid args `imageMime` for command `cmd_run_ocr`: missing field `imageMime`"},
      {"cmd_run_ocr", {{"sessionId", "s"}, {"imageBase64", 7}, {"imageMime", "image/png"}},
       "invalid args `imageBase64` for command `cmd_run_ocr`: invalid type: integer `7`, expected a string"},
      {"cmd_apply_ocr_result", {{"sessionId", "s"}, {"items", {{"number", 1}}}, {"requestId", "r"}, {"baseRevision", 0}},
       "invalid args `items` for command `cmd_apply_ocr_result`: invalid type: map, expected a sequence"},
      {"cmd_apply_ocr_result",
       {{"sessionId", "s"}, {"items", json::array({{{"number", 300}, {"amount", "1"}}})}, {"requestId", "r"}, {"baseRevision", 0}},
       "invalid args `items` for command `cmd_apply_ocr_result`: invalid value: integer `300`, expected u8"},
      {"cmd_apply_ocr_result",
       {{"sessionId", "s"}, {"items", json::array({json::array({1, "1", 2})})}, {"requestId", "r"}, {"baseRevision", 0}},
       "invalid args `items` for command `cmd_apply_ocr_result`: invalid length 3, expected struct BetItemInput with 2 "
       "elements"},
      {"cmd_apply_ocr_result",
       {{"sessionId", "s"}, {"items", json::array({{{"number", 1}}})}, {"requestId", "r"}, {"baseRevision", 0}},
       "invalid args `items` for command `cmd_apply_ocr_result`: missing field `amount`"},
      {"cmd_apply_ocr_result", {{"sessionId", "s"}, {"items", json::array()}, {"requestId", "r"}, {"baseRevision", -1}},
       "invalid args `baseRevision` for command `cmd_apply_ocr_result`: invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const auto reply = fixture.call(c.command, c.payload.dump());
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, json(c.want).dump());
  }
  EXPECT_EQ(json::parse(fixture.call("cmd_get_session_snapshot", "{}").json)["revision"], 0);
}

TEST_F(OcrCommand, ConfirmedItemsAreWrittenOnceInEitherRecordForm) {
  const std::string payload = json{{"sessionId", session_id},
                                   {"items", json::array({{{"number", 3}, {"amount", "50.00"}}, json::array({17, "60"})})},
                                   {"requestId", "req-1"},
                                   {"baseRevision", 0}}
                                  .dump();
  const auto applied = fixture.call("cmd_apply_ocr_result", payload);
  ASSERT_TRUE(applied.ok);
  const json result = json::parse(applied.json);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["newRevision"], 1);
  EXPECT_EQ(result["snapshot"]["entries"][16]["amount"], "60.00");

  json replay = json::parse(payload);
  replay["baseRevision"] = 1;
  const json again = json::parse(fixture.call("cmd_apply_ocr_result", replay.dump()).json);
  EXPECT_EQ(again["ok"], false);
  EXPECT_EQ(again["code"], "IDEMPOTENT_HIT");
  EXPECT_EQ(again["serverRevision"], 1);
  EXPECT_TRUE(again.contains("cached"));
}

TEST_F(OcrCommand, RecognitionWaitsOnItsOwnWhileTheLedgerGoesOn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RawHttpServer proxy([released](int s, const std::string&) {
    released.wait_for(10s);
    RawHttpServer::send_all(s, RawHttpServer::response(200, proxy_reply("12 50")));
  });
  use_proxy(proxy.url());

  std::promise<testing::Reply> answered;
  auto reply = answered.get_future();
  shell::Request request{"cmd_run_ocr",
                         json{{"sessionId", session_id}, {"imageBase64", PNG_BASE64}, {"imageMime", "image/png"}},
                         shell::Responder([&answered](bool ok, std::string text) { answered.set_value({ok, std::move(text)}); })};
  ASSERT_TRUE(command_table::dispatch_command(request, fixture.app()));
  // The command has handed itself to a task: the table is free again, and so is the ledger.
  while (proxy.accepted() == 0) std::this_thread::sleep_for(5ms);
  const auto bet = fixture.call("cmd_place_bet", json{{"args", {{"sessionId", session_id}, {"number", 9}, {"amount", "1"}, {"baseRevision", 0}}}}.dump());
  EXPECT_TRUE(json::parse(bet.json)["ok"].get<bool>()) << bet.json;
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);

  release.set_value();
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  const testing::Reply done = reply.get();
  ASSERT_TRUE(done.ok) << done.json;
  // The preview was made against the revision the session had when it was read.
  EXPECT_EQ(json::parse(done.json)["baseRevision"], 0);
}

}  // namespace
}  // namespace kestrova
