// What the three recognition engines share: the result and failure of one call, the prompt,
// the reading of a chat message's content, and the care taken with the key: it never goes
// over plain HTTP to another machine, and reply text that reaches the log has key-shaped
// text removed.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "infra/ocr/base64.hpp"
#include "infra/ocr/cloud/http.hpp"

namespace kestrova::cloud {

// The text of a screenshot, one slip line per line; never empty.
struct RecognizedText {
  std::string text;
  float confidence = 0.0F;
};

// Every engine reports this confidence.
inline constexpr float ENGINE_CONFIDENCE = 0.9F;
inline constexpr std::chrono::seconds ENGINE_TIMEOUT{15};

// The same request text for every engine.
inline constexpr std::string_view PROMPT = "请完整识别图片中的所有号码与对应金额，逐行输出原始文本，不要额外解释。";

namespace failure {
// No usable key for the provider ("qwen-vl", "claude-vision" or "gpt-proxy").
struct ApiKeyMissing {
  std::string provider;
};
// The post failed: "timeout", or the transport's text without its display prefix.
struct Transport {
  std::string text;
};
// The provider answered outside 200 to 299; the preview is at most 512 bytes, made valid
// UTF-8, with key-shaped text removed.
struct HttpStatus {
  std::uint16_t status = 0;
  std::string body_preview;
};
// A 2xx answer that is not what the engine reads.
struct Malformed {
  std::string detail;
};
// The endpoint is plain http to another machine: the key is not sent.
struct InsecureEndpoint {
  std::string provider;
};
}  // namespace failure

using CloudOcrError = std::variant<failure::ApiKeyMissing, failure::Transport, failure::HttpStatus, failure::Malformed,
                                   failure::InsecureEndpoint>;

using RecognizeResult = std::expected<RecognizedText, CloudOcrError>;

// A string is copied; an array gives the string `text` of each object element, one per line,
// in order; anything else gives nothing.
[[nodiscard]] std::string join_content_text(const nlohmann::json& content);

// The base URL without its trailing "/" characters.
[[nodiscard]] std::string_view without_trailing_slashes(std::string_view url);

// Key-shaped text replaced by "[redacted]": every occurrence of `key` (when not empty), runs of
// 20 or more letters, digits, "-" and "_" holding both a letter and a digit, and "sk-"/"sk_"
// tokens of 8 or more characters.
[[nodiscard]] std::string redact_key_text(std::string_view text, std::string_view key);

// ---- the steps every engine takes, in order

// ApiKeyMissing for a key that is empty or only white space.
[[nodiscard]] std::expected<void, CloudOcrError> require_key(std::string_view key, std::string_view provider);

// The post with the key in its headers; refused before anything is sent when the URL is plain
// http to another machine.
[[nodiscard]] std::expected<HttpResponse, CloudOcrError> post_with_key(const HttpClient& client, std::string_view url,
                                                                     Headers headers, std::string_view body,
                                                                     std::string_view provider);

// HttpStatus outside 2xx, Malformed "json parse: …" for a body that is not JSON.
[[nodiscard]] std::expected<nlohmann::json, CloudOcrError> read_json_reply(const HttpResponse& response,
                                                                         std::string_view key);

// Appends `text` as a JSON string (quotes and escapes); bytes that are not UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// The OpenAI-style chat body of Qwen-VL and the proxy: {"messages":[{"content":[{"text":prompt,
// "type":"text"},{"image_url":{"url":data URL},"type":"image_url"}],"role":"user"}],"model":…,
// "temperature":0}, keys in byte order, compact.
[[nodiscard]] std::string chat_completions_body(std::string_view model, std::string_view mime,
                                                const ocr::Base64Image& image);

// choices[0].message.content through join_content_text; empty when any step is missing.
[[nodiscard]] std::string first_choice_text(const nlohmann::json& holder);

}  // namespace kestrova::cloud
