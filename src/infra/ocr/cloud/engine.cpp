/*
 * Shared steps of the cloud recognition engines: checking a key, posting JSON while refusing plain
 * http to hosts that are not loopback, turning a reply into parsed JSON or a failure, building a
 * chat-completions body and pulling text out of a reply. A call runs require_key, then
 * post_with_key, then read_json_reply, then an extractor such as first_choice_text. Text from a
 * reply or parser that goes into a failure passes through redact_key_text first, which removes the
 * exact key and any token run shaped like a key.
 */
#include "infra/ocr/cloud/engine.hpp"

#include <cctype>

#include "core/json_reader.hpp"
#include "core/text.hpp"
#include "infra/net/net.hpp"

namespace kestrova::cloud {
namespace {

using Json = nlohmann::json;

constexpr std::size_t PREVIEW_BYTES = 512;
constexpr std::string_view REDACTED = "[redacted]";

bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

bool looks_like_key(std::string_view run) {
  // "sk-" or "sk_" runs of eight or more characters count at once; any other run needs 20
  // characters with both a letter and a digit, so "abcdefghij0123456789" is redacted and a
  // 20-letter word is not.
  if ((run.starts_with("sk-") || run.starts_with("sk_")) && run.size() >= 8) return true;
  if (run.size() < 20) return false;
  bool letter = false;
  bool digit = false;
  for (const char c : run) {
    digit = digit || (c >= '0' && c <= '9');
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  return letter && digit;
}

// At most `bytes` bytes of the text, cut before a character that would not fit whole.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// The JSON parser's message for the log: without the "last read: '…'" it ends with, which
// quotes every byte read of the failing token (a reply's whole text when its string breaks off),
// key-shaped text removed, and at most 512 bytes.
std::string parse_failure_detail(std::string_view message, std::string_view key) {
  // Without that suffix, find gives npos and the whole message is kept.
  const std::size_t quoted = message.find("; last read: ");
  const std::string detail =
      text::utf8_lossy(redact_key_text(std::string("json parse: ").append(message.substr(0, quoted)), key));
  return std::string(utf8_prefix(detail, PREVIEW_BYTES));
}

bool is_plain_http(std::string_view url) {
  const std::string_view scheme = url.substr(0, url.find(':'));
  if (scheme.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    // Only the text before the first ':' is compared, and "https" fails on its length, so only a
    // scheme of exactly "http" in any case matches.
    if (std::tolower(static_cast<unsigned char>(scheme[i])) != "http"[i]) return false;
  }
  return true;
}

}  // namespace

std::string join_content_text(const Json& content) {
  // Reply content may be a plain string or an array of parts; only object parts with a string
  // "text" contribute, one per line.
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const Json& part : content) {
    if (!part.is_object()) continue;
    const auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    if (!out.empty()) out += '\n';
    out += text->get_ref<const std::string&>();
  }
  return out;
}

std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

std::string redact_key_text(std::string_view text, std::string_view key) {
  std::string exact;
  // An empty key skips the exact pass: find of an empty pattern matches at pos every time and the
  // loop would never advance.
  if (key.empty()) {
    exact = text;
  } else {
    exact.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t found; (found = text.find(key, pos)) != std::string_view::npos; pos = found + key.size()) {
      exact.append(text.substr(pos, found - pos)).append(REDACTED);
    }
    exact.append(text.substr(pos));
  }
  std::string out;
  out.reserve(exact.size());
  for (std::size_t pos = 0; pos < exact.size();) {
    if (!is_token_char(exact[pos])) {
      out += exact[pos++];
      continue;
    }
    std::size_t end = pos;
    while (end < exact.size() && is_token_char(exact[end])) ++end;
    const std::string_view run = std::string_view(exact).substr(pos, end - pos);
    // The replacement "[redacted]" is safe from a second pass: its brackets are not token
    // characters and "redacted" has no digit.
    if (looks_like_key(run)) {
      out.append(REDACTED);
    } else {
      out.append(run);
    }
    pos = end;
  }
  return out;
}

std::expected<void, CloudOcrError> require_key(std::string_view key, std::string_view provider) {
  if (text::is_blank(key)) return std::unexpected(failure::ApiKeyMissing{std::string(provider)});
  return {};
}

std::expected<HttpResponse, CloudOcrError> post_with_key(const HttpClient& client, std::string_view url,
                                                         Headers headers, std::string_view body,
                                                         std::string_view provider) {
  // The transport refuses such a URL too; the engine does not rely on whichever transport it got.
  if (is_plain_http(url) && !net::is_loopback_url(url)) {
    return std::unexpected(failure::InsecureEndpoint{std::string(provider)});
  }
  auto response = client.post_json(url, std::move(headers), body, ENGINE_TIMEOUT);
  if (!response) {
    const HttpError& error = response.error();
    // A timeout is reported as the word "timeout", and any other transport error carries its own
    // text.
    return std::unexpected(failure::Transport{error.kind == HttpError::Kind::Timeout ? "timeout" : error.text});
  }
  return std::move(*response);
}

std::expected<Json, CloudOcrError> read_json_reply(const HttpResponse& response, std::string_view key) {
  if (response.status < 200 || response.status > 299) {
    // Redacted before the cut, so no part of a key survives at the edge of the preview.
    const std::string redacted = redact_key_text(response.body, key);
    return std::unexpected(
        failure::HttpStatus{response.status, text::utf8_lossy(std::string_view(redacted).substr(0, PREVIEW_BYTES))});
  }
  try {
    return json_reader::parse(response.body);
  } catch (const Json::exception& e) {
    return std::unexpected(failure::Malformed{parse_failure_detail(e.what(), key)});
  }
}

void append_json_string(std::string& out, std::string_view text) {
  // With the replace handler, invalid UTF-8 in the text becomes U+FFFD instead of throwing, and
  // ensure_ascii off leaves valid non-ASCII characters as they are.
  out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string chat_completions_body(std::string_view model, std::string_view mime, const ocr::Base64Image& image) {
  // Written out in key order by hand: the image is most of the body and is copied only once.
  std::string escaped_mime;
  append_json_string(escaped_mime, mime);
  std::string body;
  body.reserve(image.text.size() + escaped_mime.size() + 512);
  // Keys follow the same alphabetical order as the JSON library's dump, with temperature 0 last.
  body += R"({"messages":[{"content":[{"text":)";
  append_json_string(body, PROMPT);
  body += R"(,"type":"text"},{"image_url":{"url":"data:)";
  body.append(escaped_mime, 1, escaped_mime.size() - 2);  // inside the quotes
  body += ";base64,";
  body += image.text;
  body += R"("},"type":"image_url"}],"role":"user"}],"model":)";
  append_json_string(body, model);
  body += R"(,"temperature":0})";
  return body;
}

std::string first_choice_text(const Json& holder) {
  if (!holder.is_object()) return {};
  const auto choices = holder.find("choices");
  // Any missing or wrongly typed step along choices[0].message.content yields an empty string
  // rather than a failure.
  if (choices == holder.end() || !choices->is_array() || choices->empty()) return {};
  const Json& first = choices->front();
  if (!first.is_object()) return {};
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return {};
  const auto content = message->find("content");
  if (content == message->end()) return {};
  return join_content_text(*content);
}

}  // namespace kestrova::cloud
