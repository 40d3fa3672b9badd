// A Claude model through the Anthropic Messages API.
#pragma once

#include <string>
#include <string_view>

#include "infra/ocr/cloud/engine.hpp"

namespace kestrova::cloud {

inline constexpr std::string_view CLAUDE_VISION_PROVIDER = "claude-vision";
inline constexpr std::string_view CLAUDE_MODEL = "claude-sonnet-4-6";
inline constexpr std::string_view CLAUDE_PATH = "/v1/messages";
inline constexpr std::string_view ANTHROPIC_VERSION = "2023-06-01";

// {"max_tokens":1024,"messages":[{"content":[{"source":{"data":…,"media_type":…,"type":"base64"},
// "type":"image"},{"text":prompt,"type":"text"}],"role":"user"}],"model":…}, compact.
[[nodiscard]] std::string claude_body(std::string_view mime, const ocr::Base64Image& image);

// One request to `base_url` + CLAUDE_PATH with the key in x-api-key. The text is every text
// block of the reply's content, one per line.
[[nodiscard]] RecognizeResult claude_vision_recognize(const HttpClient& client, std::string_view base_url,
                                                      const ocr::Base64Image& image, std::string_view mime,
                                                      std::string_view key);

}  // namespace kestrova::cloud
