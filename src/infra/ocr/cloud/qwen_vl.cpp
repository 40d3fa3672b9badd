/*
 * Sends one screenshot to Qwen-VL as an OpenAI-style chat request and reads its text from
 * whichever of three reply shapes holds it. The key check, the post and the JSON reading come
 * first, in that order, and each returns its own failure unchanged.
 */
#include "infra/ocr/cloud/qwen_vl.hpp"

namespace kestrova::cloud {

RecognizeResult qwen_vl_recognize(const HttpClient& client, std::string_view base_url, const ocr::Base64Image& image,
                                  std::string_view mime, std::string_view key) {
  if (auto present = require_key(key, QWEN_VL_PROVIDER); !present) return std::unexpected(std::move(present.error()));
  const std::string url = std::string(without_trailing_slashes(base_url)) + std::string(QWEN_VL_PATH);
  Headers headers = {{"Authorization", "Bearer " + std::string(key)}, {"Content-Type", "application/json"}};
  auto response =
      post_with_key(client, url, std::move(headers), chat_completions_body(QWEN_VL_MODEL, mime, image), QWEN_VL_PROVIDER);
  if (!response) return std::unexpected(std::move(response.error()));
  auto reply = read_json_reply(*response, key);
  if (!reply) return std::unexpected(std::move(reply.error()));

  // A reply that is not a JSON object, such as an array, skips every lookup and fails as
  // Malformed.
  if (reply->is_object()) {
    if (std::string text = first_choice_text(*reply); !text.empty()) return RecognizedText{std::move(text), ENGINE_CONFIDENCE};
    const auto output = reply->find("output");
    if (output != reply->end() && output->is_object()) {
      if (std::string text = first_choice_text(*output); !text.empty()) {
        return RecognizedText{std::move(text), ENGINE_CONFIDENCE};
      }
      const auto text = output->find("text");
      // Only a non-empty string counts: {"output":{"text":"12 5"}} gives "12 5", while an empty or
      // numeric text falls through to Malformed.
      if (text != output->end() && text->is_string() && !text->get_ref<const std::string&>().empty()) {
        return RecognizedText{text->get<std::string>(), ENGINE_CONFIDENCE};
      }
    }
  }
  return std::unexpected(failure::Malformed{
      "missing choices[0].message.content / output.choices[0].message.content / output.text"});
}

}  // namespace kestrova::cloud
