// The start-up check's own reading of the update manifest: one GET with a time limit and a
// body cap, and the two members the version gate needs.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "infra/net/net.hpp"

namespace kestrova::update {

struct StartupUpdateManifest {
  std::string version;
  std::optional<std::string> min_supported_version;  // none when absent or null
};

// `version` a required string, `minSupportedVersion` a string or null; other members are
// ignored. Either member twice, or of another JSON type, is an error.
[[nodiscard]] std::expected<StartupUpdateManifest, std::string> decode_startup_manifest(std::string_view body);

struct ManifestRequest {
  const net::TlsOptions& tls;
  std::chrono::milliseconds timeout{10'000};
  std::size_t max_body = 1024 * 1024;
};

// Fetches and decodes the manifest; the error is the user's text: "拉取更新清单失败：…" when no
// successful reply head arrived, "解析更新清单失败：…" when its body could not be read or decoded.
// https anywhere, plain http only to this machine, no redirects.
[[nodiscard]] std::expected<StartupUpdateManifest, std::string> fetch_startup_manifest(std::string_view url,
                                                                                       const ManifestRequest& request);

}  // namespace kestrova::update
