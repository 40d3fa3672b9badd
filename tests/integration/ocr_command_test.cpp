// The two recognition commands through the command table, against a real database file and a
// fake proxy engine on this machine: the preview reply, the image limits, every refusal, the
// reading of the arguments, and recognition running beside the ledger commands.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "infra/db/open.hpp"
#include "infra/ocr/base64.hpp"
#include "main/command_table.hpp"
#include "support/dispatch.hpp"
#include "support/process.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"

namespace kestrova {
namespace {

using nlohmann::json;
using testing::RawHttpServer;
using testing::TempDir;
using namespace std::chrono_literals;

// A proxy engine that answers every recognition with `text` as its message content.
std::string proxy_reply(const std::string& text) {
  // The body has one choice whose message content is text, the only part the tests vary.
  return json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})}}.dump();
}

// A database with one session, the network transport, and the commands called in-process.
class OcrEnv {
 public:
  // Every environment starts a session for period P1 with a 500000.00 balance at rate 47; its id
  // comes back in the start reply's snapshot.
  OcrEnv() {
    net::global_init();
    // Gives the commands a network transport created with default options.
    fixture.state().cloud_http = *cloud::NetworkHttpClient::create({});
    auto started = fixture.call("cmd_start_new_session", R"({"args":{"periodId":"P1","balance":"500000.00","rate":"47"}})");
    EXPECT_TRUE(started.ok) << started.json;
    session_id = json::parse(started.json)["snapshot"]["sessionId"];
  }

  // Saves the settings through the settings command: the local engine, a proxy base URL and its
  // key.
  void use_proxy(const std::string& base_url, const std::string& key = "sk-proxy-test") {
    auto saved = fixture.call("cmd_update_settings", json{{"partial",
                                                           {{"ocrEngine", "local"},
                                                            {"gptProxyBaseUrl", base_url},
                                                            {"cloudApiKeyGptProxy", key}}}}
                                                         .dump());
    ASSERT_TRUE(saved.ok) << saved.json;
  }

  // An empty session argument means the environment's own session; the MIME type is always
  // image/png.
  testing::Reply run_ocr(const std::string& image_base64, const std::string& session = "") {
    return fixture.call("cmd_run_ocr", json{{"sessionId", session.empty() ? session_id : session},
                                            {"imageBase64", image_base64},
                                            {"imageMime", "image/png"}}
                                           .dump());
  }

  testing::CommandFixture fixture;
  std::string session_id;
};

// OcrEnv as a fixture, so each test gets its own database and session.
class OcrCommand : public ::testing::Test, public OcrEnv {};

// A short padded Base64 text that decodes cleanly, used wherever the image's content does not
// matter.
const std::string PNG_BASE64 = "iVBORw0KGgo=";

TEST_F(OcrCommand, APreviewOfMergedLinesWithAFreshRequestIdAndTheRevision) {
  // The raw server answers each connection with the fixed response and records the requests it
  // read, which are checked below.
  RawHttpServer proxy([](int s, const std::string&) {
    RawHttpServer::send_all(s, RawHttpServer::response(200, proxy_reply("01 02 03\n04 05\n06各10\n12:30\n鼠、牛各10\n7 7.00\n12 12")));
  });
  use_proxy(proxy.url("/v1"));
  // One bet first, so the preview reports revision 1.
  ASSERT_TRUE(fixture.call("cmd_place_bet", json{{"args", {{"sessionId", session_id}, {"number", 9}, {"amount", "1"}, {"baseRevision", 0}}}}.dump()).ok);

  const auto first = run_ocr(PNG_BASE64);
  ASSERT_TRUE(first.ok) << first.json;
  const json reply = json::parse(first.json);
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(first.json);
  for (const auto& [key, _] : ordered.items()) keys.push_back(key);
  // ordered_json keeps members in the order they were written, which plain json does not.
  EXPECT_EQ(keys, (std::vector<std::string>{"items", "unread", "requestId", "baseRevision"}));
  EXPECT_EQ(reply["baseRevision"], 1);
  // Six numbers from the merged group, eight from the two signs under this session's mapping, and
  // two plain lines make 16; the 12:30 line gives none.
  ASSERT_EQ(reply["items"].size(), 6u + 8u + 2u);
  const std::string merged = "01 02 03\n04 05\n06各10";
  // Each of the six carries the group's merged text whole, with the engine's confidence 0.9.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(reply["items"][i], (json{{"number", i + 1}, {"amount", "10.00"}, {"confidence", 0.9}, {"raw", merged}}));
  }
  // The seventh item is the first number of the sign line and carries that line's own text.
  EXPECT_EQ(reply["items"][6]["raw"], "鼠、牛各10");
  // An item below the engine's confidence keeps its own, written as the shortest float text.
  EXPECT_NE(first.json.find(R"({"number":7,"amount":"7.00","confidence":0.79999995,"raw":"7 7.00"})"), std::string::npos)
      << first.json;
  EXPECT_NE(first.json.find(R"({"number":12,"amount":"12.00","confidence":0.84999996,"raw":"12 12"})"), std::string::npos);
  // Items at full confidence print 0.9 as is.
  EXPECT_NE(first.json.find(R"("confidence":0.9,)"), std::string::npos);

  const std::string request_id = reply["requestId"];
  // 36 characters with a 4 at index 14 is the text layout of a version 4 UUID.
  EXPECT_EQ(request_id.size(), 36u);
  EXPECT_EQ(request_id[14], '4');
  const auto second = run_ocr(PNG_BASE64);
  ASSERT_TRUE(second.ok);
  // A second recognition of the same image gets a new request id.
  EXPECT_NE(json::parse(second.json)["requestId"], request_id);

  // The request reached the proxy under /v1/chat/completions with the stored key.
  const std::string request = proxy.requests().at(0);
  EXPECT_TRUE(request.starts_with("POST /v1/chat/completions HTTP/1.1\r\n"));
  EXPECT_NE(request.find("\r\nAuthorization: Bearer sk-proxy-test\r\n"), std::string::npos);
  // The image travels in the request body as a data URL.
  EXPECT_NE(RawHttpServer::body_of(request).find("data:image/png;base64," + PNG_BASE64), std::string::npos);
}

// The items after a group's first carry its text whole while it is short, else its start: a
// run of many numbers does not repeat its text once per number in the reply.
TEST_F(OcrCommand, TheItemsAfterAGroupsFirstCarryTheStartOfItsText) {
  struct Case {
    std::string name;
    std::string answer;
    std::vector<std::string> raws;  // one per item, in order
  };
  // The eleven numbers with their spaces take 32 bytes, and 各 takes three UTF-8 bytes.
  const std::string eleven = "01 02 03 04 05 06 07 08 09 10 11各10";  // 35 bytes
  const std::string eleven_start = "01 02 03 04 05 06 07 08 09 10 11…";  // its first 32 bytes and "…"
  const std::string signs = "鼠、牛、虎、兔、龙、蛇各10";
  const std::vector<std::string> whole_run(6, "01 02 03\n04 05\n06各10");
  std::vector<std::string> eleven_raws(11, eleven_start);
  eleven_raws[0] = eleven;
  // The expected raw texts per item; the last two cases are filled in below.
  std::vector<Case> cases = {
      {"a short run stays whole on every item", "01 02 03\n04 05\n06各10", whole_run},
      {"a longer run", eleven, eleven_raws},
      {"each run starts whole again", eleven + "\n" + "12 13各20", {}},
      {"signs cut at a whole character", signs, {}},
  };
  // Eleven items of the long line, then the short second line whole on both of its items.
  cases[2].raws = eleven_raws;
  cases[2].raws.insert(cases[2].raws.end(), {"12 13各20", "12 13各20"});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a new server, so every case's answer comes from its own proxy.
    RawHttpServer proxy([&](int s, const std::string&) {
      RawHttpServer::send_all(s, RawHttpServer::response(200, proxy_reply(c.answer)));
    });
    use_proxy(proxy.url());
    const auto reply = run_ocr(PNG_BASE64);
    ASSERT_TRUE(reply.ok) << reply.json;
    const json value = json::parse(reply.json);
    std::vector<std::string> raws;
    for (const json& item : value["items"]) raws.push_back(item["raw"]);
    // The signs case leaves its expectation empty and builds it here from the reply's count,
    // because the number of items depends on the session's sign mapping.
    if (c.raws.empty()) {
      // Six signs of the session's mapping, 4 or 5 numbers each: the first item has the whole
      // text, every other its first 30 bytes (32 would cut 蛇 in two) and "…".
      ASSERT_GE(raws.size(), 24u);
      // Each character of 鼠、牛、虎、兔、龙、 takes three bytes, so ten characters fill 30 bytes, and 蛇
      // would occupy bytes 30 to 32.
      c.raws.assign(raws.size(), "鼠、牛、虎、兔、龙、…");
      c.raws[0] = signs;
    }
    EXPECT_EQ(raws, c.raws);
  }
}

// One long shared run, numbers ten to a line and the last line ending in 各10: every number is
// a bet, and each item's share of the reply stays near the size of its own fields.
TEST_F(OcrCommand, ALongSharedRunKeepsEveryBetInAReplyOfItsItemsSize) {
  std::string answer;
  std::vector<int> numbers;
  // Lines of ten two-digit numbers, 30 bytes each, until the text reaches 64 KiB: 2185 lines and
  // 21850 numbers, cycling through 1 to 49.
  while (answer.size() < (64 << 10)) {
    for (int i = 0; i < 10; ++i) {
      numbers.push_back(static_cast<int>(numbers.size()) % 49 + 1);
      answer += fmt::format("{:02}", numbers.back()) + (i == 9 ? "\n" : " ");
    }
  }
  // The loop always ends on a line break; dropping it lets 各10 end the last line.
  answer.pop_back();  // the last line ends in the shared amount
  answer += "各10";
  ASSERT_TRUE(answer.ends_with(fmt::format(" {:02}各10", numbers.back())));
  RawHttpServer proxy([&](int s, const std::string&) {
    RawHttpServer::send_all(s, RawHttpServer::response(200, proxy_reply(answer)));
  });
  use_proxy(proxy.url());
  const auto reply = run_ocr(PNG_BASE64);
  ASSERT_TRUE(reply.ok) << reply.json.substr(0, 200);
  const json items = json::parse(reply.json)["items"];
  ASSERT_EQ(items.size(), numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // ASSERT stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(items[i]["number"], numbers[i]) << i;
    ASSERT_EQ(items[i]["amount"], "10.00") << i;
  }
  // The first item carries the run's text cut at 512 bytes, the others its first 32.
  EXPECT_EQ(items[0]["raw"], answer.substr(0, 512) + "…");
  EXPECT_EQ(items[1]["raw"], answer.substr(0, 32) + "…");
  EXPECT_EQ(items.back()["raw"], answer.substr(0, 32) + "…");
  // The reply is under 100 bytes per item, 2185000 for 21850 items, so the items do not each carry
  // the long text.
  EXPECT_LT(reply.json.size(), 100 * numbers.size());
}

// The transport keeps its connection: two recognitions against the same engine open one.
TEST_F(OcrCommand, TwoRecognitionsShareOneConnection) {
  // An httplib server is used here because it reports each request's remote port.
  httplib::Server proxy;
  // The keep-alive limits are high enough that the server does not close the connection between
  // the two requests.
  proxy.set_keep_alive_max_count(1000);
  proxy.set_keep_alive_timeout(60);
  std::mutex mutex;
  // The client ports the server saw; a single port means a single TCP connection.
  std::set<int> ports;
  proxy.Post("/v1/chat/completions", [&](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(mutex);
      ports.insert(request.remote_port);
    }
    response.set_content(proxy_reply("12 50"), "application/json");
  });
  // Binding first gives the port before the server thread starts listening.
  const int port = proxy.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { proxy.listen_after_bind(); });
  while (!proxy.is_running()) std::this_thread::sleep_for(5ms);
  use_proxy("http://127.0.0.1:" + std::to_string(port) + "/v1");

  const auto first = run_ocr(PNG_BASE64);
  const auto second = run_ocr(PNG_BASE64);
  // A transport of its own for what follows: the kept connection closes with the old one, so
  // the proxy need not wait for it to go idle before it stops.
  fixture.state().cloud_http = *cloud::NetworkHttpClient::create({});
  // The server is stopped and its thread joined before any ASSERT can return early, which would
  // leave the thread joinable.
  proxy.stop();
  serving.join();
  ASSERT_TRUE(first.ok) << first.json;
  ASSERT_TRUE(second.ok) << second.json;
  // The second answer, 12 50, became an item at 50.00.
  EXPECT_EQ(json::parse(second.json)["items"][0]["amount"], "50.00");
  // ports is read after the join, when the handler thread is done with it.
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(OcrCommand, NothingRecognisableIsAnEmptyPreview) {
  // A line of plain words without digits gives neither items nor an unread line.
  RawHttpServer proxy([](int s, const std::string&) { RawHttpServer::send_all(s, RawHttpServer::response(200, proxy_reply("谢谢老板"))); });
  use_proxy(proxy.url());
  const auto reply = run_ocr(PNG_BASE64);
  ASSERT_TRUE(reply.ok) << reply.json;
  const json value = json::parse(reply.json);
  EXPECT_EQ(value["items"], json::array());
  EXPECT_EQ(value["unread"], json::array());
  // No bet has been placed in this test, so the preview reports revision 0.
  EXPECT_EQ(value["baseRevision"], 0);
}

// A line that looks like a bet and gave none is listed with its number and text as the engine
// sent it; the preview's items are what a confirmation writes, the list is for the operator.
TEST_F(OcrCommand, ALineThatLooksLikeABetAndGaveNoneIsListedAsUnread) {
  RawHttpServer proxy([](int s, const std::string&) {
    RawHttpServer::send_all(s, RawHttpServer::response(200, proxy_reply("12号50\n🐴 30元\n谢谢老板")));
  });
  use_proxy(proxy.url());
  const auto reply = run_ocr(PNG_BASE64);
  ASSERT_TRUE(reply.ok) << reply.json;
  const json value = json::parse(reply.json);
  EXPECT_EQ(value["items"].size(), 1U);
  // Lines are counted from 1, so the unread one is the second. 12号50 gave the one item, and the
  // third line is not listed.
  EXPECT_EQ(value["unread"], json::parse(R"([{"line":2,"text":"🐴 30元"}])"));
}

TEST_F(OcrCommand, ImagesUpToTenMebibytesAreSentAndLargerOnesNeverDecoded) {
  RawHttpServer proxy([](int s, const std::string&) { RawHttpServer::send_all(s, RawHttpServer::response(200, proxy_reply("12 50"))); });
  use_proxy(proxy.url());
  // Exactly 10 MiB of image, 10485760 bytes.
  const std::vector<std::uint8_t> limit(10 * 1024 * 1024, 0x5a);
  const auto exact = run_ocr(ocr::encode_base64(limit));
  ASSERT_TRUE(exact.ok) << exact.json.substr(0, 200);
  // The engine was reached once, for the image at the limit.
  EXPECT_EQ(proxy.accepted(), 1);

  // One byte more, and the session is not even looked up.
  std::vector<std::uint8_t> over = limit;
  // One byte over the limit.
  over.push_back(0);
  // The session is bad too, which shows the size refusal comes before the session lookup.
  const auto too_large = run_ocr(ocr::encode_base64(over), "no-such-session");
  EXPECT_FALSE(too_large.ok);
  // The refusal is an error object whose code and message are both IMAGE_TOO_LARGE.
  EXPECT_EQ(too_large.json, R"j({"code":"IMAGE_TOO_LARGE","message":"IMAGE_TOO_LARGE"})j");
  // A text longer than any 10 MiB image has is refused by its length, not decoded.
  const auto long_text = run_ocr(std::string(ocr::base64_length_for(limit.size()) + 4, '!'));
  EXPECT_EQ(long_text.json, R"j({"code":"IMAGE_TOO_LARGE","message":"IMAGE_TOO_LARGE"})j");

  // The longest text that passes the length check, unpadded, stands for two bytes more than
  // 10 MiB: it is decoded and measured after the connection opens, before the session is read.
  std::string longest(ocr::base64_length_for(limit.size()), 'A');
  const auto over_by_two = run_ocr(longest, "no-such-session");
  EXPECT_EQ(over_by_two.json, R"j({"code":"IMAGE_TOO_LARGE","message":"IMAGE_TOO_LARGE"})j");
  // A '#' at the middle, offset 13981016 / 2 = 6990508, turns the size refusal into a decode fault
  // at that offset.
  longest[longest.size() / 2] = '#';
  const auto bad_symbol = run_ocr(longest, "no-such-session");
  // The decoder reports the byte in hex together with its offset in the text.
  EXPECT_EQ(bad_symbol.json, R"j({"code":"DOMAIN_ERROR","message":"image_base64 decode failed: invalid byte 0x23 at offset 6990508"})j");
  longest[longest.size() / 2] = 'A';
  // Kept so the real path can be restored below.
  const auto db_path = fixture.state().db_path;
  // With the database unopenable, the same all-A text ends in the connection error, so the
  // connection opens before the decode.
  fixture.state().db_path = "/nonexistent-kestrova-dir/k.db";
  const auto unopened = run_ocr(longest, "no-such-session");
  EXPECT_EQ(unopened.json,
            R"j({"code":"DB_ERROR","message":"open OCR db connection failed: unable to open database file"})j");
  fixture.state().db_path = db_path;
  // None of the refusals above reached the engine.
  EXPECT_EQ(proxy.accepted(), 1);
}

// The error object for a Base64 fault, with the fault text after a fixed prefix.
std::string decode_failed(const std::string& fault) {
  return R"j({"code":"DOMAIN_ERROR","message":"image_base64 decode failed: )j" + fault + "\"}";
}

// Returns a copy of text with one byte replaced.
std::string with_byte_at(std::string text, std::size_t offset, char byte) {
  text[offset] = byte;
  return text;
}

TEST_F(OcrCommand, EveryRefusalIsAnErrorObject) {
  struct Case {
    std::string name;
    // Runs against the case's own environment before the recognition.
    std::function<void(OcrEnv&)> arrange;
    std::string image;
    std::string session;
    std::string want;
  };
  const auto none = [](OcrEnv&) {};
  // Writes a statement straight into the case's database file through a separate connection, to
  // set up a settings row or a schema change directly.
  const auto sql = [](std::string statement) {
    return [statement](OcrEnv& env) {
      auto connection = db::open_database(env.fixture.db_path());
      ASSERT_TRUE(connection.has_value());
      ASSERT_TRUE(connection->execute(statement));
    };
  };
  // Decode faults win over both the missing proxy URL and the missing session, and a missing
  // session wins over the engine settings. The order of checks is therefore the text, then the
  // session, then the engine.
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
      // A file without one of its tables is no ledger of the program's: its own connection refuses it.
      {"settings that cannot be read", sql("ALTER TABLE settings_kv RENAME TO settings_gone"), PNG_BASE64, "",
       R"j({"code":"DB_ERROR","message":"open OCR db connection failed: not a data file of this program: schema version 2 without its tables (settings_kv)"})j"},
      // The decoder's faults, each at the first place it can be seen.
      {"only padding", none, "====", "", decode_failed("invalid padding at offset 0")},
      {"three padding signs", none, "A===", "", decode_failed("invalid padding at offset 1")},
      {"padding not at the end", none, "AB=C", "", decode_failed("invalid padding at offset 2")},
      {"bits left over after two symbols", none, "AB==", "", decode_failed("invalid last symbol at offset 1")},
      {"bits left over after three symbols", none, "AAB=", "", decode_failed("invalid last symbol at offset 2")},
      {"the URL-safe alphabet", none, "iVBO-w0KGgo=", "", decode_failed("invalid byte 0x2d at offset 4")},
      {"a character beyond ASCII", none, "iVBO\xc3\xa9w0KGg=", "", decode_failed("invalid byte 0xc3 at offset 4")},
      {"a trailing line break is a length fault first", none, PNG_BASE64 + "\n", "",
       decode_failed("invalid length 13 (not a multiple of 4)")},
      {"the first of two bad bytes in a whole text", none, "iV*ORw0K!Ggo", "", decode_failed("invalid byte 0x2a at offset 2")},
      {"a bad byte deep in a long text", none, with_byte_at(std::string(4 * 5000, 'A'), 15001, '*'), "",
       decode_failed("invalid byte 0x2a at offset 15001")},
      {"a bad byte in the last quantum of a long text", none, with_byte_at(std::string(4 * 5000, 'A'), 19998, '.'), "",
       decode_failed("invalid byte 0x2e at offset 19998")},
      // The order of the checks: the text's faults, then the session.
      {"a bad symbol before a missing session", none, "iVBO!w0KGgo=", "nope", decode_failed("invalid byte 0x21 at offset 4")},
      {"an empty image is an image", none, "", "", R"j({"code":"OCR_LOCAL_UNAVAILABLE","message":"OCR_LOCAL_UNCONFIGURED"})j"},
  };
  // Each case names its arrangement, image and session, and the whole error object it expects.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database for each case, so one case's settings rows do not carry into the next.
    OcrEnv env;  // each case on a database of its own
    c.arrange(env);
    const auto reply = env.run_ocr(c.image, c.session);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, c.want);
  }

  // Back in the test's own environment with an unopenable path: the connection error comes before
  // the engine check, which would otherwise refuse the missing proxy URL.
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
  // sessionId is reported before imageBase64 when both are wrong, and an array payload is not read
  // by position. Items may be objects or two-element arrays, numbers must fit a u8, and
  // baseRevision must fit a u64.
  const Case cases[] = {
      {"cmd_run_ocr", {{"sessionId", "s"}, {"imageBase64", ""}},
       "invalid args `imageMime` for command `cmd_run_ocr`: missing field `imageMime`"},
      {"cmd_run_ocr", {{"sessionId", "s"}, {"imageBase64", 7}, {"imageMime", "image/png"}},
       "invalid args `imageBase64` for command `cmd_run_ocr`: invalid type: integer `7`, expected a string"},
      {"cmd_run_ocr", json::object(), "invalid args `sessionId` for command `cmd_run_ocr`: missing field `sessionId`"},
      {"cmd_run_ocr", json::array({"s", PNG_BASE64, "image/png"}),
       "invalid args `sessionId` for command `cmd_run_ocr`: missing field `sessionId`"},
      {"cmd_run_ocr", {{"sessionId", 5}, {"imageBase64", 7}, {"imageMime", "image/png"}},
       "invalid args `sessionId` for command `cmd_run_ocr`: invalid type: integer `5`, expected a string"},
      {"cmd_run_ocr", {{"sessionId", "s"}, {"imageBase64", PNG_BASE64}, {"imageMime", nullptr}},
       "invalid args `imageMime` for command `cmd_run_ocr`: invalid type: null, expected a string"},
      {"cmd_run_ocr", {{"sessionId", "s"}, {"imageBase64", json::array({PNG_BASE64})}, {"imageMime", "image/png"}},
       "invalid args `imageBase64` for command `cmd_run_ocr`: invalid type: sequence, expected a string"},
      {"cmd_run_ocr", {{"sessionId", "s"}, {"imageBase64", {{"data", PNG_BASE64}}}, {"imageMime", "image/png"}},
       "invalid args `imageBase64` for command `cmd_run_ocr`: invalid type: map, expected a string"},
      {"cmd_run_ocr", {{"sessionId", "s"}, {"imageBase64", 1.5}, {"imageMime", "image/png"}},
       "invalid args `imageBase64` for command `cmd_run_ocr`: invalid type: floating point `1.5`, expected a string"},
      {"cmd_run_ocr", {{"sessionId", true}, {"imageBase64", PNG_BASE64}, {"imageMime", "image/png"}},
       "invalid args `sessionId` for command `cmd_run_ocr`: invalid type: boolean `true`, expected a string"},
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
  // Each case calls the command through the table with the payload as text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const auto reply = fixture.call(c.command, c.payload.dump());
    EXPECT_FALSE(reply.ok);
    // The reply is the message encoded as a JSON string, not an error object.
    EXPECT_EQ(reply.json, json(c.want).dump());
  }
  // None of the refused commands wrote anything: the session is still at revision 0.
  EXPECT_EQ(json::parse(fixture.call("cmd_get_session_snapshot", "{}").json)["revision"], 0);
}

// Screenshot payloads as raw text, in forms the page never sends: a payload that is not JSON is
// the bridge's refusal with the reader's own message, any other form is read member by member
// as a JSON reader would, and the refusal is the same whichever entrance the text came by:
// --invoke, which reads the payload before the command, or the window's hand-over, after which
// the command reads it on its own thread.
TEST(ScreenshotPayload, IsRefusedAlikeThroughEveryEntrance) {
  // Each case gives the command, the payload text sent as is, and the envelope both entrances must
  // produce.
  struct Case {
    std::string name;
    std::string command;
    std::string payload;
    std::string want;  // the envelope
  };
  // The start of the bridge's refusal envelope: ok is false, and the error is text naming the
  // command.
  const std::string bad = R"({"ok":false,"error":"invalid payload for command )";
  const std::string rest = R"(,"imageBase64":"iVBORw0KGgo=","imageMime":"image/png"})";
  // A payload read without fault reaches the session lookup and fails there, since nope does not
  // exist.
  const std::string not_found = R"({"ok":false,"error":{"code":"SESSION_NOT_FOUND","message":"SESSION_NOT_FOUND: `nope`"}})";
  const Case cases[] = {
      {"the page's form", "cmd_run_ocr", R"({"sessionId":"nope")" + rest, not_found},
      {"an object cut short", "cmd_run_ocr", "{",
       bad + "cmd_run_ocr: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing "
             "object key - unexpected end of input; expected string literal\"}"},
      {"no closing brace", "cmd_run_ocr", R"({"sessionId":"s","imageBase64":"iVBORw0KGgo=","imageMime":"image/png")",
       bad + "cmd_run_ocr: [json.exception.parse_error.101] parse error at line 1, column 70: syntax error while parsing "
             "object - unexpected end of input; expected '}'\"}"},
      {"a lone surrogate in the image", "cmd_run_ocr", R"({"sessionId":"s","imageBase64":"iVBO\ud800","imageMime":"image/png"})",
       bad + "cmd_run_ocr: [json.exception.parse_error.101] parse error at line 1, column 43: syntax error while parsing "
             "value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: "
             "'\\\"iVBO\\\\ud800\\\"'\"}"},
      {"a raw control character in the image", "cmd_run_ocr", "{\"sessionId\":\"s\",\"imageBase64\":\"iVBO\x01\"}",
       bad + "cmd_run_ocr: [json.exception.parse_error.101] parse error at line 1, column 37: syntax error while parsing "
             "value - invalid string: control character U+0001 (SOH) must be escaped to \\\\u0001; last read: "
             "'\\\"iVBO<U+0001>'\"}"},
      {"a byte that is not UTF-8 in the image", "cmd_run_ocr", "{\"sessionId\":\"s\",\"imageBase64\":\"iVBO\xff\"}",
       bad + "cmd_run_ocr: [json.exception.parse_error.101] parse error at line 1, column 37: syntax error while parsing "
             "value - invalid string: ill-formed UTF-8 byte; last read: '\\\"iVBO\xef\xbf\xbd'\"}"},
      {"text after the object", "cmd_run_ocr", R"({"sessionId":"s"} x)",
       bad + "cmd_run_ocr: [json.exception.parse_error.101] parse error at line 1, column 19: syntax error while parsing "
             "value - invalid literal; last read: '\\\"s\\\"} x'; expected end of input\"}"},
      {"a comma before the end", "cmd_run_ocr", R"({"sessionId":"s",})",
       bad + "cmd_run_ocr: [json.exception.parse_error.101] parse error at line 1, column 18: syntax error while parsing "
             "object key - unexpected '}'; expected string literal\"}"},
      {"an empty text", "cmd_run_ocr", "",
       bad + "cmd_run_ocr: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
             "value - unexpected end of input; expected '[', '{', or a literal\"}"},
      {"an unknown command with a bad payload", "cmd_nope", "{",
       bad + "cmd_nope: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing "
             "object key - unexpected end of input; expected string literal\"}"},
      {"an unknown command", "cmd_nope", "{}", R"({"ok":false,"error":"unknown command: cmd_nope"})"},
      {"the last of two equal keys counts", "cmd_run_ocr",
       R"({"sessionId":"s","imageBase64":"iVBORw0KGgo=","imageBase64":7,"imageMime":"image/png"})",
       R"({"ok":false,"error":"invalid args `imageBase64` for command `cmd_run_ocr`: invalid type: integer `7`, expected a string"})"},
      {"the last of two equal keys counts when it is good", "cmd_run_ocr", R"({"sessionId":5,"sessionId":"nope")" + rest,
       not_found},
      {"escapes in a key and in values", "cmd_run_ocr",
       R"({"session\u0049d":"no\u0070e","imageBase64":"iVBO\/w0KGgo=","imageMime":"image\/png"})", not_found},
      {"other members of any kind are ignored", "cmd_run_ocr",
       R"({"x":[1,{"y":null}],"n":123456789012345678901234567890,"sessionId":"nope","f":-1.5e3,"t":true)" + rest,
       not_found},
      {"white space and a byte-order mark", "cmd_run_ocr",
       "\xef\xbb\xbf \t{ \"sessionId\" :\n\"nope\" ,\"imageBase64\":\"iVBORw0KGgo=\",\"imageMime\":\"image/png\"}\r\n",
       not_found},
      {"a string where the object belongs", "cmd_run_ocr", R"("nope")",
       R"({"ok":false,"error":"invalid args `sessionId` for command `cmd_run_ocr`: missing field `sessionId`"})"},
  };
  TempDir dir;
  // The child process gets a database file in the temporary directory and no KESTROVA_LOG value.
  const testing::EnvChanges env{{"KESTROVA_DB_PATH", (dir.path() / "k.db").string()}, {"KESTROVA_LOG", std::nullopt}};
  testing::CommandFixture fixture;  // a database without sessions, as the one --invoke makes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // --invoke reads the payload before the command runs.
    const auto invoked = testing::run_process(testing::binary_path("kestrova-harness"), {"--invoke", c.command, c.payload}, env);
    // Standard output is the envelope followed by a line break; standard error is shown when they
    // differ.
    EXPECT_EQ(invoked.out, c.want + "\n") << invoked.err;
    // The window hands the text over as it came, and the command reads it where it runs.
    std::promise<std::string> answered;
    auto envelope = answered.get_future();
    // The responder wraps the command's answer in the same envelope form --invoke prints and hands
    // it to the promise.
    shell::Request request{c.command, shell::Payload(c.payload), shell::Responder([&answered](bool ok, std::string json) {
                             answered.set_value(shell::envelope(ok, json));
                           })};
    // The request goes through the table's dispatch; the answer can arrive from another thread, so
    // the test waits on the future.
    shell::handle_request(command_table::dispatch_command, request, fixture.app());
    // 20 s bounds the wait so a lost answer fails the test instead of hanging it.
    ASSERT_EQ(envelope.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(envelope.get(), c.want);
  }
}

TEST_F(OcrCommand, ConfirmedItemsAreWrittenOnceInEitherRecordForm) {
  // Items in both forms: an object with number and amount, and a two-element array of number and
  // amount.
  const std::string payload = json{{"sessionId", session_id},
                                   {"items", json::array({{{"number", 3}, {"amount", "50.00"}}, json::array({17, "60"})})},
                                   {"requestId", "req-1"},
                                   {"baseRevision", 0}}
                                  .dump();
  // Both items applied at revision 0 under the id req-1.
  const auto applied = fixture.call("cmd_apply_ocr_result", payload);
  ASSERT_TRUE(applied.ok);
  const json result = json::parse(applied.json);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["newRevision"], 1);
  // Index 16 is number 17, and "60" is stored as 60.00.
  EXPECT_EQ(result["snapshot"]["entries"][16]["amount"], "60.00");

  json replay = json::parse(payload);
  // The current revision, so the replay is caught by its request id rather than as stale.
  replay["baseRevision"] = 1;
  const json again = json::parse(fixture.call("cmd_apply_ocr_result", replay.dump()).json);
  EXPECT_EQ(again["ok"], false);
  EXPECT_EQ(again["code"], "IDEMPOTENT_HIT");
  EXPECT_EQ(again["serverRevision"], 1);
  // The repeat answers with the cached result of the first apply.
  EXPECT_TRUE(again.contains("cached"));
}

// The recognition command runs as a task of its own: while its engine is held, a ledger command
// completes and the recognition keeps waiting.
TEST_F(OcrCommand, RecognitionWaitsOnItsOwnWhileTheLedgerGoesOn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The proxy holds its answer until the test releases it, for at most 10 s, so recognition is
  // still in flight while the ledger is used.
  RawHttpServer proxy([released](int s, const std::string&) {
    released.wait_for(10s);
    RawHttpServer::send_all(s, RawHttpServer::response(200, proxy_reply("12 50")));
  });
  use_proxy(proxy.url());

  std::promise<testing::Reply> answered;
  auto reply = answered.get_future();
  shell::Request request{"cmd_run_ocr",
                         shell::Payload(json{{"sessionId", session_id}, {"imageBase64", PNG_BASE64}, {"imageMime", "image/png"}}.dump()),
                         shell::Responder([&answered](bool ok, std::string text) { answered.set_value({ok, std::move(text)}); })};
  // dispatch_command returns once the command has been handed off, before the proxy answers.
  ASSERT_TRUE(command_table::dispatch_command(request, fixture.app()));
  // The command has handed itself to a task: the table is free again, and so is the ledger.
  while (proxy.accepted() == 0) std::this_thread::sleep_for(5ms);
  // baseRevision 0 because the session has had no change yet.
  const auto bet = fixture.call("cmd_place_bet", json{{"args", {{"sessionId", session_id}, {"number", 9}, {"amount", "1"}, {"baseRevision", 0}}}}.dump());
  EXPECT_TRUE(json::parse(bet.json)["ok"].get<bool>()) << bet.json;
  // After the bet has finished, the recognition still has no reply.
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);

  // Releasing the proxy lets the recognition finish.
  release.set_value();
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  const testing::Reply done = reply.get();
  ASSERT_TRUE(done.ok) << done.json;
  // The preview was made against the revision the session had when it was read.
  EXPECT_EQ(json::parse(done.json)["baseRevision"], 0);
}

}  // namespace
}  // namespace kestrova
