// The Qwen-VL model through its provider's OpenAI-compatible chat-completions API.
#pragma once

#include <string_view>

#include "infra/ocr/cloud/engine.hpp"

namespace kestrova::cloud {

inline constexpr std::string_view QWEN_VL_PROVIDER = "qwen-vl";
inline constexpr std::string_view QWEN_VL_MODEL = "qwen-vl-ocr-latest";
inline constexpr std::string_view QWEN_VL_PATH = "/compatible-mode/v1/chat/completions";

// One request to `base_url` + QWEN_VL_PATH with the key as a bearer token. The text is the
// first non-empty of choices[0].message.content, output.choices[0].message.content and
// output.text.
[[nodiscard]] RecognizeResult qwen_vl_recognize(const HttpClient& client, std::string_view base_url,
                                                const ocr::Base64Image& image, std::string_view mime,
                                                std::string_view key);

}  // namespace kestrova::cloud
