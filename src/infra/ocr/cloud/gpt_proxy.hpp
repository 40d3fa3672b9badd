// Any OpenAI-compatible chat-completions endpoint at a base URL the user sets: the engine the
// settings call "local".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "infra/ocr/cloud/engine.hpp"

namespace kestrova::cloud {

inline constexpr std::string_view GPT_PROXY_PROVIDER = "gpt-proxy";

struct GptProxyConfig {
  std::string base_url;  // without trailing "/"
  std::string model;
  std::shared_ptr<const HttpClient> client;
};

[[nodiscard]] GptProxyConfig gpt_proxy_config(std::shared_ptr<const HttpClient> client, std::string_view base_url,
                                              std::string_view model);

// Where the request goes: a base URL that already ends in "/v1/chat/completions" as it is; one
// that ends in "/v1" (as the settings' placeholder shows) with "/chat/completions"; any other
// with "/v1/chat/completions".
[[nodiscard]] std::string gpt_proxy_endpoint(std::string_view base_url);

// One request with the key as a bearer token; there is no keyless mode. The text is
// choices[0].message.content.
[[nodiscard]] RecognizeResult gpt_proxy_recognize(const GptProxyConfig& config, const ocr::Base64Image& image,
                                                  std::string_view mime, std::string_view key);

}  // namespace kestrova::cloud
