/*
 * Runs the engine for any OpenAI-compatible endpoint. The config keeps the base URL without
 * trailing slashes, and the endpoint adds only the part of "/v1/chat/completions" the URL lacks. A
 * recognition checks the key, posts the chat body, reads the JSON reply and takes the first
 * choice's text; each step's failure is returned unchanged, so the caller sees which step stopped
 * the call.
 */
#include "infra/ocr/cloud/gpt_proxy.hpp"

namespace kestrova::cloud {

GptProxyConfig gpt_proxy_config(std::shared_ptr<const HttpClient> client, std::string_view base_url,
                                std::string_view model) {
  return GptProxyConfig{std::string(without_trailing_slashes(base_url)), std::string(model), std::move(client)};
}

std::string gpt_proxy_endpoint(std::string_view base_url) {
  constexpr std::string_view FULL_PATH = "/v1/chat/completions";
  if (base_url.ends_with(FULL_PATH)) return std::string(base_url);
  const std::string_view base = without_trailing_slashes(base_url);
  if (base.ends_with("/v1")) return std::string(base) + "/chat/completions";
  return std::string(base) + std::string(FULL_PATH);
}

RecognizeResult gpt_proxy_recognize(const GptProxyConfig& config, const ocr::Base64Image& image, std::string_view mime,
                                    std::string_view key) {
  if (auto present = require_key(key, GPT_PROXY_PROVIDER); !present) return std::unexpected(std::move(present.error()));
  Headers headers = {{"Authorization", "Bearer " + std::string(key)}, {"Content-Type", "application/json"}};
  auto response = post_with_key(*config.client, gpt_proxy_endpoint(config.base_url), std::move(headers),
                                chat_completions_body(config.model, mime, image), GPT_PROXY_PROVIDER);
  if (!response) return std::unexpected(std::move(response.error()));
  auto reply = read_json_reply(*response, key);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // An empty text means the reply held no usable content, so it becomes Malformed rather than an
  // empty result.
  if (std::string text = first_choice_text(*reply); !text.empty()) return RecognizedText{std::move(text), ENGINE_CONFIDENCE};
  return std::unexpected(failure::Malformed{"missing choices[0].message.content"});
}

}  // namespace kestrova::cloud
