/*
 * Reads the update manifest the start-up check needs, either from a text or with one network GET.
 * decode_startup_manifest parses the body while a callback watches the root object's keys, then
 * checks in order: the root is an object, no repeated member, and then the type of each member.
 * fetch_startup_manifest sorts a failed request by its HTTP status, passes a 2xx body to the
 * decoder, and adds one of two user-facing prefixes to the decoder's error.
 */
#include "app/update/manifest.hpp"

#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "infra/net/fetch.hpp"

namespace kestrova::update {
namespace {

using Json = nlohmann::json;

constexpr std::string_view VERSION = "version";
constexpr std::string_view MIN_SUPPORTED = "minSupportedVersion";

}  // namespace

std::expected<StartupUpdateManifest, std::string> decode_startup_manifest(std::string_view body) {
  // The JSON reader keeps the last of two equal members; the gate refuses such a manifest.
  std::optional<std::string> duplicate;
  // Each flag records that its member has already appeared; `duplicate` keeps only the first name
  // seen twice.
  bool seen_version = false, seen_minimum = false;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 means members of the root object itself, so a nested "version" key is not counted.
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      bool* seen = key == VERSION ? &seen_version : key == MIN_SUPPORTED ? &seen_minimum : nullptr;
      if (seen != nullptr) {
        if (*seen && !duplicate) duplicate = key;
        *seen = true;
      }
    }
    // Returning true keeps every value in the tree; the callback only watches.
    return true;
  };
  Json root;
  try {
    root = json_reader::parse(body, callback);
  } catch (const Json::parse_error& e) {
    return std::unexpected("invalid JSON at byte " + std::to_string(e.byte));
  }
  // A root that is not an object produces no depth-1 keys, so this check comes before the
  // duplicate check.
  if (!root.is_object()) return std::unexpected(std::string("expected a JSON object"));
  if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");

  StartupUpdateManifest manifest;
  auto version = root.find(VERSION);
  if (version == root.end()) return std::unexpected(std::string("missing field `version`"));
  if (!version->is_string()) return std::unexpected(std::string("invalid type for `version`: expected a string"));
  manifest.version = version->get<std::string>();
  // A null minimum is treated like an absent one and leaves min_supported_version empty.
  if (auto minimum = root.find(MIN_SUPPORTED); minimum != root.end() && !minimum->is_null()) {
    if (!minimum->is_string()) {
      return std::unexpected(std::string("invalid type for `minSupportedVersion`: expected a string or null"));
    }
    manifest.min_supported_version = minimum->get<std::string>();
  }
  return manifest;
}

std::expected<StartupUpdateManifest, std::string> fetch_startup_manifest(std::string_view url,
                                                                         const ManifestRequest& request) {
  auto response = net::get(url, request.tls,
                           net::GetOptions{.protocols = net::Protocols::HttpsAndLoopbackHttp,
                                           .timeout = request.timeout,
                                           .connect_timeout = request.timeout,
                                           .max_body = request.max_body});
  // A failed response still carries a status; 0 means no HTTP reply arrived, so the transport's
  // own text is reported.
  const long status = response ? response->status : response.error().status;
  if (status == 0) return std::unexpected("拉取更新清单失败：" + response.error().text);
  // A non-2xx status, such as 404, is a fetch failure even when the response itself also failed.
  if (status < 200 || status > 299) return std::unexpected("拉取更新清单失败：HTTP " + net::status_line(status));
  // The status was 2xx but the response still failed, so this is reported as a failure to read the
  // manifest.
  if (!response) return std::unexpected("解析更新清单失败：" + response.error().text);
  auto manifest = decode_startup_manifest(response->body);
  if (!manifest) return std::unexpected("解析更新清单失败：" + manifest.error());
  return manifest;
}

}  // namespace kestrova::update
