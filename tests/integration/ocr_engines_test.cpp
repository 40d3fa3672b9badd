// The three recognition engines against fake providers on this machine: the exact request each
// sends, how each reads its provider's reply, and how failures become what the page and the
// log see.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "app/ocr/recognition.hpp"
#include "infra/log/log.hpp"
#include "infra/ocr/cloud/claude_vision.hpp"
#include "infra/ocr/cloud/gpt_proxy.hpp"
#include "infra/ocr/cloud/qwen_vl.hpp"
#include "support/raw_http_server.hpp"

namespace kestrova::cloud {
namespace {

using testing::RawHttpServer;

// The eight bytes of a PNG signature, as the page sends them.
const ocr::Base64Image IMAGE = *ocr::read_base64_strict("iVBORw0KGgo=");
const std::string PROMPT_JSON = "\"" + std::string(PROMPT) + "\"";

std::shared_ptr<const HttpClient> network() {
  net::global_init();
  return *NetworkHttpClient::create({});
}

// A provider that answers every request with `status` and `body`.
struct Provider {
  explicit Provider(int status, std::string body)
      : server([status, body](int s, const std::string&) { RawHttpServer::send_all(s, RawHttpServer::response(status, body)); }) {}
  RawHttpServer server;
};

using Engine = std::function<RecognizeResult(const HttpClient&, const std::string& base, std::string_view key)>;

RecognizeResult qwen(const HttpClient& client, const std::string& base, std::string_view key) {
  return qwen_vl_recognize(client, base, IMAGE, "image/png", key);
}
RecognizeResult claude(const HttpClient& client, const std::string& base, std::string_view key) {
  return claude_vision_recognize(client, base, IMAGE, "image/png", key);
}
RecognizeResult proxy(const HttpClient& client, const std::string& base, std::string_view key) {
  // The client is not owned here; an aliasing handle lends it to the configuration.
  const std::shared_ptr<const HttpClient> lent(std::shared_ptr<const HttpClient>(), &client);
  return gpt_proxy_recognize(gpt_proxy_config(lent, base, "gpt-4o"), IMAGE, "image/png", key);
}

// Each engine's request is compared byte for byte: the request line, the exact header order (Host
// first, Content-Length last), and a body whose object keys appear in alphabetical order at every
// level. One shared key is used so the only difference between engines is where they put it.
TEST(OcrEngines, EachSendsItsExactRequest) {
  const std::string chat_body = "{\"messages\":[{\"content\":[{\"text\":" + PROMPT_JSON +
                                ",\"type\":\"text\"},{\"image_url\":{\"url\":\"data:image/png;base64,iVBORw0KGgo=\"},"
                                "\"type\":\"image_url\"}],\"role\":\"user\"}],\"model\":\"MODEL\",\"temperature\":0}";
  // Fills the chat body's single MODEL placeholder, five characters long. For example, "gpt-4o"
  // gives the same body with "model":"gpt-4o", so qwen-vl and the proxy are held to the same
  // message shape and differ only in the model.
  const auto with_model = [&](const std::string& model) {
    std::string body = chat_body;
    body.replace(body.find("MODEL"), 5, model);
    return body;
  };
  // One engine's expected wire request, with base_path turning the fake server's address into the
  // base URL that engine is configured with.
  struct Case {
    std::string name;
    Engine engine;
    std::string base_path;  // appended to the server's URL as the configured base
    std::string request_line;
    std::vector<std::string> headers;  // after Host, before Content-Length
    std::string body;
  };
  // The base paths check URL joining. Qwen's "/" must not leave a double slash before
  // compatible-mode, and the proxy's "/v1//" must collapse to a single /v1 prefix. Claude sends
  // the same key as x-api-key instead of a Bearer token.
  const Case cases[] = {
      {"qwen-vl", qwen, "/", "POST /compatible-mode/v1/chat/completions HTTP/1.1",
       {"Authorization: Bearer sk-qwen-1", "Content-Type: application/json"}, with_model("qwen-vl-ocr-latest")},
      {"claude-vision", claude, "", "POST /v1/messages HTTP/1.1",
       {"x-api-key: sk-qwen-1", "anthropic-version: 2023-06-01", "content-type: application/json"},
       "{\"max_tokens\":1024,\"messages\":[{\"content\":[{\"source\":{\"data\":\"iVBORw0KGgo=\",\"media_type\":"
       "\"image/png\",\"type\":\"base64\"},\"type\":\"image\"},{\"text\":" +
           PROMPT_JSON + ",\"type\":\"text\"}],\"role\":\"user\"}],\"model\":\"claude-sonnet-4-6\"}"},
      {"gpt-proxy with /v1", proxy, "/v1//", "POST /v1/chat/completions HTTP/1.1",
       {"Authorization: Bearer sk-qwen-1", "Content-Type: application/json"}, with_model("gpt-4o")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One reply carries both the chat-style choices array and the content-block array, so the same
    // fake answers all three engines and each must pick out only its own shape.
    Provider provider(200, R"({"choices":[{"message":{"content":"12 50"}}],"content":[{"type":"text","text":"12 50"}]})");
    // The temporary client from network() lives until the end of this full expression, which
    // covers the whole engine call.
    auto result = c.engine(*network(), provider.server.url(c.base_path), "sk-qwen-1");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "12 50");
    // A successful recognition reports the same fixed confidence whichever engine produced it.
    EXPECT_EQ(result->confidence, 0.9F);
    ASSERT_EQ(provider.server.requests().size(), 1u);
    const std::string request = provider.server.requests()[0];
    EXPECT_EQ(request.substr(0, request.find("\r\n")), c.request_line);
    // Content-Length is derived from the expected body rather than the received one, so a wrong
    // body also fails the header comparison.
    std::vector<std::string> want = {"Host: 127.0.0.1:" + std::to_string(provider.server.port())};
    want.insert(want.end(), c.headers.begin(), c.headers.end());
    want.push_back("Content-Length: " + std::to_string(c.body.size()));
    EXPECT_EQ(RawHttpServer::header_lines(request), want);
    EXPECT_EQ(RawHttpServer::body_of(request), c.body);
  }
}

// Endpoint building strips trailing slashes, adds /v1 only when the path does not already end with
// it, and adds /chat/completions only when it is absent. For example, "/openai" becomes
// "/openai/v1/chat/completions", while "/api/v1" keeps its prefix and only gains the tail. No
// client is needed because only base_url is read.
TEST(OcrEngines, TheProxyEndpointAddsOnlyWhatIsMissing) {
  struct Case {
    std::string base;
    std::string want;
  };
  const Case cases[] = {
      {"https://proxy.invalid", "https://proxy.invalid/v1/chat/completions"},
      {"https://proxy.invalid/", "https://proxy.invalid/v1/chat/completions"},
      {"https://proxy.invalid/v1", "https://proxy.invalid/v1/chat/completions"},
      {"https://proxy.invalid/v1///", "https://proxy.invalid/v1/chat/completions"},
      {"https://proxy.invalid/v1/chat/completions", "https://proxy.invalid/v1/chat/completions"},
      {"https://proxy.invalid/openai", "https://proxy.invalid/openai/v1/chat/completions"},
      {"https://proxy.invalid/api/v1", "https://proxy.invalid/api/v1/chat/completions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(gpt_proxy_endpoint(gpt_proxy_config(nullptr, c.base, "m").base_url), c.want);
  }
}

// Turns an engine failure into the page's "CODE: message" text, going through the same mapping the
// page uses, which is also where the log event is emitted.
std::string error_text(const CloudOcrError& error) { return ocr::fmt_ocr_error(ocr::map_cloud_http_error(error)); }

TEST(OcrEngines, RepliesAreReadAsEachProviderWritesThem) {
  // The three reply paths qwen-vl tries, in order, named in one detail when none yields text.
  const std::string qwen_missing = "missing choices[0].message.content / output.choices[0].message.content / output.text";
  struct Case {
    std::string name;
    Engine engine;
    std::string body;
    std::string text;  // empty: a malformed reply with `detail`
    std::string detail;
  };
  // Qwen-vl treats empty content as missing and moves on to output.text. When content is a list of
  // parts, only the string text fields are joined with newlines, skipping image parts and
  // non-objects such as 7. Claude joins every text block, so an empty one leaves a blank line. The
  // proxy reads only choices[0] and never falls back.
  const Case cases[] = {
      {"qwen: content text", qwen, R"({"choices":[{"message":{"content":"01 02各10"}}]})", "01 02各10", ""},
      {"qwen: empty content falls back to output.text", qwen,
       R"({"choices":[{"message":{"content":""}}],"output":{"text":"12 50"}})", "12 50", ""},
      {"qwen: parts with and without text", qwen,
       R"({"choices":[{"message":{"content":[{"text":"a"},{"image":"x"},7,{"text":"b"}]}}]})", "a\nb", ""},
      {"qwen: output choices", qwen, R"({"output":{"choices":[{"message":{"content":[{"text":"鼠10"}]}}]}})", "鼠10", ""},
      {"qwen: nothing usable", qwen, R"({"choices":[],"output":{"text":""}})", "", qwen_missing},
      {"qwen: not an object", qwen, R"(["12 50"])", "", qwen_missing},
      {"claude: text blocks, one per line", claude,
       R"({"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":""},{"type":"text","text":"b"}]})",
       "a\n\nb", ""},
      {"claude: only an image block", claude, R"({"content":[{"type":"image","source":{}}]})", "",
       "no text blocks in content[]"},
      {"claude: no content array", claude, R"({"content":"12 50"})", "", "missing top-level content array"},
      {"proxy: first choice", proxy, R"({"choices":[{"message":{"content":"12 50"}},{"message":{"content":"x"}}]})",
       "12 50", ""},
      {"proxy: empty content", proxy, R"({"choices":[{"message":{"content":""}}]})", "",
       "missing choices[0].message.content"},
      {"proxy: output text is not read", proxy, R"({"output":{"text":"12 50"}})", "",
       "missing choices[0].message.content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Provider provider(200, c.body);
    auto result = c.engine(*network(), provider.server.url(), "sk-key-1");
    // An empty expected text marks a case that must fail as malformed with the given detail.
    if (!c.text.empty()) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->text, c.text);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(std::holds_alternative<failure::Malformed>(result.error()));
    EXPECT_EQ(std::get<failure::Malformed>(result.error()).detail, c.detail);
    // The capture starts after the engine call, so the single event it sees comes from mapping the
    // error: one warning per malformed reply, under the command layer's target.
    log::ScopedCapture capture;
    EXPECT_EQ(error_text(result.error()), "OCR_CLOUD_UNREACHABLE: malformed cloud response");
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].message, "cloud OCR malformed response");
    EXPECT_EQ(capture.events()[0].target, "kestrova_lib::app::commands::ocr");
  }
}

// A reply that is not JSON logs where the parser stopped and why, never what it had read: the
// parser's message quotes the whole failing token, which may be all of the recognised text.
TEST(OcrEngines, ABodyThatIsNotJsonLogsNoneOfItsText) {
  const std::string key = "sk-secret-123456";
  // "\\n" is a backslash and an n in the C++ source, a valid JSON escape, so the slip stays legal
  // JSON until the bad byte appended after it. The loop stops at the first length of at least 1.2
  // MB.
  std::string slip;  // 1.2 MB of names and bets, as a long slip reads
  while (slip.size() < 1200000) slip += "张三 12 50\\n李四 鼠各10\\n";
  struct Case {
    std::string name;
    std::string body;
    std::string ends;  // how the logged detail ends
  };
  // Each body breaks the parser at a different point, some after megabytes of text or an echoed
  // key. An empty ends matches any detail, so the million-digit number case checks only that the
  // reply is malformed and that the log stays small and free of the text.
  const Case cases[] = {
      {"a page instead of JSON", "<html>" + key + " oops</html>", "syntax error while parsing value - invalid literal"},
      {"one invalid byte after the recognised text",
       R"({"choices":[{"message":{"content":")" + slip + "\xff" + R"("}}]})",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
      {"a line feed left in the text", R"({"choices":[{"message":{"content":"张三 12 50)" "\n" R"(李四"}}]})",
       "must be escaped to \\u000A or \\n"},
      {"the key echoed before the fault", R"({"error":")" + key + " " + slip + "\x01" + R"("})",
       "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to \\u0001"},
      {"four megabytes of brackets", std::string(4000000, '['), "syntax error while parsing value - nested deeper than 64 levels"},
      {"a number of a million digits", R"({"choices":[{"message":{"content":"12 50"}}],"n":1)" + std::string(1000000, '0') +
       "e999999}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Provider provider(200, c.body);
    // The real key is sent so that an echo of it in the reply can be looked for in the log.
    auto result = proxy(*network(), provider.server.url(), key);
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(std::holds_alternative<failure::Malformed>(result.error()));

    log::ScopedCapture capture;
    EXPECT_EQ(error_text(result.error()), "OCR_CLOUD_UNREACHABLE: malformed cloud response");
    const std::vector<log::Event> events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::warn);
    EXPECT_EQ(events[0].message, "cloud OCR malformed response");
    ASSERT_EQ(events[0].fields.size(), 1u);
    EXPECT_EQ(events[0].fields[0].first, "detail");
    const std::string& detail = events[0].fields[0].second;
    EXPECT_TRUE(detail.starts_with("json parse: [json.exception.")) << detail;
    EXPECT_TRUE(detail.ends_with(c.ends)) << detail;
    // The detail is capped at 512 bytes and the whole logged line at under 700, however large the
    // reply.
    EXPECT_LE(detail.size(), 512u);
    const std::string line = capture.all_text();
    EXPECT_LT(line.size(), 700u) << line.substr(0, 700);
    // The parser's phrase "last read" is searched for as well, so the quoted-input part of its
    // message must be gone entirely, not just cut short.
    for (const std::string_view recognised : {"张三", "李四", "12 50", "last read", "sk-secret"}) {
      EXPECT_EQ(line.find(recognised), std::string::npos) << recognised << " in " << line;
    }
  }
}

TEST(OcrEngines, AnErrorStatusLogsARedactedPreviewAndShowsOnlyTheStatus) {
  const std::string key = "sk-proxy-c0ffee-5e7e7";
  // The provider echoes the key near the 512-byte edge, then a Chinese text split by the cut.
  const std::string body = std::string(500, '.') + key + std::string(10, '.') + std::string(200, 'x') + "一二三";
  // The body is 500 dots, the 21-byte key, 10 dots, 200 x's and a Chinese tail. The key is
  // redacted before the preview is cut to 512 bytes: 500 dots plus the 10-byte "[redacted]" is
  // 510, leaving room for exactly 2 more dots.
  Provider provider(401, body);
  auto result = proxy(*network(), provider.server.url(), key);
  ASSERT_FALSE(result.has_value());
  // std::get throws if the error is another alternative, which fails the test.
  const auto& status = std::get<failure::HttpStatus>(result.error());
  EXPECT_EQ(status.status, 401);
  EXPECT_EQ(status.body_preview.find("sk-proxy"), std::string::npos);
  EXPECT_EQ(status.body_preview, std::string(500, '.') + "[redacted]" + std::string(2, '.'));

  log::ScopedCapture capture;
  // The page sees only the status; the preview goes only to the log, as a second field.
  EXPECT_EQ(error_text(result.error()), "OCR_CLOUD_UNREACHABLE: http 401");
  const std::vector<log::Event> events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  const log::Event& event = events[0];
  EXPECT_EQ(event.level, log::Level::warn);
  EXPECT_EQ(event.message, "cloud OCR http error");
  ASSERT_EQ(event.fields.size(), 2u);
  EXPECT_EQ(event.fields[0], (std::pair<std::string, std::string>{"status", "401"}));
  EXPECT_EQ(event.fields[1].first, "body_preview");
  EXPECT_EQ(capture.all_text().find(key), std::string::npos);

  // 511 bytes plus a 3-byte character is 514 bytes, so the 512-byte cut keeps one byte of that
  // character, which the preview shows as U+FFFD. The qwen engine shows the same rule applies
  // beyond the proxy.
  Provider split(500, std::string(511, 'a') + "一");
  auto cut = qwen(*network(), split.server.url(), "k");
  EXPECT_EQ(std::get<failure::HttpStatus>(cut.error()).body_preview, std::string(511, 'a') + "\uFFFD");
}

// A given key is replaced wherever it appears, even when short. Without a key, sk- and sk_ tokens
// and Bearer tokens are redacted by shape, while long words or digit runs without those markers
// pass through, and "sk-x" is too short to count.
TEST(OcrEngines, KeyShapedTextIsRedacted) {
  struct Case {
    std::string text;
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {"invalid key sk-abc", "sk-abc", "invalid key [redacted]"},
      {"token sk-abcdefgh and sk_12345678", "", "token [redacted] and [redacted]"},
      {"Bearer abcdefghij0123456789xyz", "", "Bearer [redacted]"},
      {"request_id_is_plain_words_only", "", "request_id_is_plain_words_only"},
      {"quota 12345678901234567890 left", "", "quota 12345678901234567890 left"},
      {"sk-short", "", "[redacted]"},
      {"sk-x", "", "sk-x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redact_key_text(c.text, c.key), c.want);
  }
}

// Whitespace-only keys, including an ideographic space with a tab, count as missing. Plain http to
// a host other than this machine is refused as a domain error. Both checks run before any
// connection, which the zero accepted count at the end proves for all three engines.
TEST(OcrEngines, NoRequestWithoutAKeyOrOverPlainHttpToAnotherMachine) {
  Provider provider(200, R"({"choices":[{"message":{"content":"12 50"}}]})");
  for (const auto& [name, engine] : std::vector<std::pair<std::string, Engine>>{
           {"qwen-vl", qwen}, {"claude-vision", claude}, {"gpt-proxy", proxy}}) {
    SCOPED_TRACE(name);
    for (const std::string key : {"", "   ", "\u3000\t"}) {
      auto result = engine(*network(), provider.server.url(), key);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(error_text(result.error()), "CLOUD_API_KEY_MISSING: " + name);
    }
    auto insecure = engine(*network(), "http://proxy.invalid/v1", "sk-real-key-123");
    ASSERT_FALSE(insecure.has_value());
    EXPECT_EQ(error_text(insecure.error()),
              "CLOUD_PROVIDER_INVALID: " + name + " endpoint must use https (plain http is allowed only to this machine)");
    EXPECT_EQ(ocr::ocr_error_code(ocr::map_cloud_http_error(insecure.error())), ErrorCode::DomainError);
  }
  EXPECT_EQ(provider.server.accepted(), 0);
}

TEST(OcrEngines, TransportFailuresAreUnreachable) {
  // A client that has no network must surface its own offline text under the unreachable code, for
  // every engine.
  const NoNetworkHttpClient offline;
  for (const Engine& engine : {Engine(qwen), Engine(claude), Engine(proxy)}) {
    auto result = engine(offline, "https://qwen-vl.invalid", "k");
    ASSERT_FALSE(result.has_value());
    const ocr::OcrError mapped = ocr::map_cloud_http_error(result.error());
    EXPECT_EQ(mapped.kind, ocr::OcrError::Kind::CloudUnreachable);
    EXPECT_EQ(ocr::fmt_ocr_error(mapped), "OCR_CLOUD_UNREACHABLE: " + std::string(OFFLINE_TEXT));
    EXPECT_EQ(ocr::ocr_error_code(mapped), ErrorCode::OcrCloudUnreachable);
  }
  // A client whose every post ends in a timeout, to show that the timeout kind maps to its own
  // short message.
  struct TimingOut final : HttpClient {
    std::expected<HttpResponse, HttpError> post_json(std::string_view, Headers, std::string_view,
                                                     std::chrono::seconds) const override {
      return std::unexpected(HttpError{HttpError::Kind::Timeout, {}});
    }
  } timing_out;
  EXPECT_EQ(error_text(qwen(timing_out, "https://qwen-vl.invalid", "k").error()), "OCR_CLOUD_UNREACHABLE: timeout");

  auto refused = proxy(*network(), "http://127.0.0.1:9", "k");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(error_text(refused.error()).starts_with("OCR_CLOUD_UNREACHABLE: curl: ")) << error_text(refused.error());
}

}  // namespace
}  // namespace kestrova::cloud
