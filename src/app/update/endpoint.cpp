/*
 * Works out the update manifest endpoint. An environment override is accepted only after it has
 * been normalised through URL parsing; otherwise the configured base URL is joined with the
 * manifest path and the target placeholder. fill_target later puts the platform target into that
 * placeholder.
 */
#include "app/update/endpoint.hpp"

#include "core/text.hpp"
#include "infra/net/url.hpp"

namespace kestrova::update {
namespace {

// Removes every trailing slash, so "x//" becomes "x".
std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> normalize_server_base_url(std::string_view text) {
  // Slashes are stripped before parsing and again from href's output, so the result never ends in
  // a slash.
  const std::string_view trimmed = without_trailing_slashes(text::trim(text));
  if (trimmed.empty()) return std::nullopt;
  auto url = net::parse_http_url(trimmed);
  if (!url) return std::nullopt;
  return std::string(without_trailing_slashes(url->href()));
}

std::optional<std::string> resolve_update_endpoint(const Environment& env, std::string_view server_base_url) {
  // An override that is invalid UTF-8 or does not normalise is ignored, and the configured base
  // URL is used instead.
  if (auto value = env("KESTROVA_UPDATER_ENDPOINT"); value && text::first_invalid_utf8(*value) == std::string::npos) {
    if (auto endpoint = normalize_server_base_url(*value)) return endpoint;
  }
  // The base URL is used as given, without parsing. Only its trailing slashes are dropped before
  // the path and placeholder are appended.
  const std::string_view base = without_trailing_slashes(server_base_url);
  if (base.empty()) return std::nullopt;
  return std::string(base) + std::string(MANIFEST_PATH) + std::string(TARGET_PLACEHOLDER);
}

std::string fill_target(std::string_view endpoint) {
  return net::fill_url_placeholder(endpoint, "target", PLATFORM_TARGET);
}

}  // namespace kestrova::update
