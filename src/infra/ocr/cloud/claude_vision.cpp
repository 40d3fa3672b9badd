/*
 * Sends one screenshot to the Anthropic Messages API and returns the text of its reply.
 * claude_body writes the request JSON by hand around the base64 text. claude_vision_recognize
 * checks the key, posts through the shared engine helpers, parses the reply and gathers its text
 * blocks.
 */
#include "infra/ocr/cloud/claude_vision.hpp"

namespace kestrova::cloud {

std::string claude_body(std::string_view mime, const ocr::Base64Image& image) {
  std::string body;
  body.reserve(image.text.size() + mime.size() + 512);
  body += R"({"max_tokens":1024,"messages":[{"content":[{"source":{"data":")";
  // Inserted without escaping: canonical base64 holds only letters, digits, '+', '/' and '=', none
  // of which JSON escapes.
  body += image.text;
  body += R"(","media_type":)";
  append_json_string(body, mime);
  body += R"(,"type":"base64"},"type":"image"},{"text":)";
  append_json_string(body, PROMPT);
  body += R"(,"type":"text"}],"role":"user"}],"model":)";
  append_json_string(body, CLAUDE_MODEL);
  body += '}';
  return body;
}

RecognizeResult claude_vision_recognize(const HttpClient& client, std::string_view base_url,
                                        const ocr::Base64Image& image, std::string_view mime, std::string_view key) {
  if (auto present = require_key(key, CLAUDE_VISION_PROVIDER); !present) {
    return std::unexpected(std::move(present.error()));
  }
  const std::string url = std::string(without_trailing_slashes(base_url)) + std::string(CLAUDE_PATH);
  Headers headers = {{"x-api-key", std::string(key)},
                     {"anthropic-version", std::string(ANTHROPIC_VERSION)},
                     {"content-type", "application/json"}};
  auto response = post_with_key(client, url, std::move(headers), claude_body(mime, image), CLAUDE_VISION_PROVIDER);
  if (!response) return std::unexpected(std::move(response.error()));
  auto reply = read_json_reply(*response, key);
  if (!reply) return std::unexpected(std::move(reply.error()));

  // find is called only on an object, and a reply of any other shape fails as malformed.
  const auto content = reply->is_object() ? reply->find("content") : reply->end();
  if (!reply->is_object() || content == reply->end() || !content->is_array()) {
    return std::unexpected(failure::Malformed{"missing top-level content array"});
  }
  std::string text;
  for (const nlohmann::json& block : *content) {
    if (!block.is_object()) continue;
    const auto type = block.find("type");
    const auto block_text = block.find("text");
    // Blocks of other types, or without a string "text", are skipped; the kept texts are joined
    // with newlines.
    if (type == block.end() || *type != "text" || block_text == block.end() || !block_text->is_string()) continue;
    if (!text.empty()) text += '\n';
    text += block_text->get_ref<const std::string&>();
  }
  // A reply whose text blocks are all empty fails here as well.
  if (text.empty()) return std::unexpected(failure::Malformed{"no text blocks in content[]"});
  return RecognizedText{std::move(text), ENGINE_CONFIDENCE};
}

}  // namespace kestrova::cloud
