// The constant description of the application handed to the shell at start-up: identity,
// windows, the page's content-security policy, the updater's settings, the window icon and
// the embedded page. Nothing in it changes at run time.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/asset_store.hpp"
#include "infra/update/updater.hpp"

namespace kestrova::shell {

struct Identity {
  std::string product_name;
  std::string package_name;
  std::string version;
  std::string identifier;
  std::string description;
};

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  bool visible = true;
  std::string page;  // path of the page in the embedded assets
};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre_release;
};

[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

struct AppContext {
  Identity identity;
  SemVer version;
  std::vector<WindowConfig> windows;
  std::string csp;
  std::string script_hash;  // 'sha256-…' of the bridge script the shell injects
  update::UpdaterConfig updater;
  std::vector<std::string> bundle_icons;
  std::span<const unsigned char> window_icon_rgba;  // 32 × 32 RGBA
  std::optional<std::string> dev_server_url;        // Debug builds with the dev-server option only
  std::shared_ptr<AssetStore> assets;
};

// The script the shell injects into the top frame before the page's own scripts run; the
// page's bridge module calls window.__kestrovaIpc(command, payloadJson), whose promise the shell
// settles by calling window.__kestrovaReply(id, replyText) with the id the script sent.
[[nodiscard]] std::string_view bridge_init_script();

// The content-security policy for the given script hash source ('sha256-…').
[[nodiscard]] std::string content_security_policy(std::string_view script_hash);

// `version` is the package version the executable is stamped with (major.minor.patch with an
// optional pre-release part).
[[nodiscard]] std::expected<AppContext, std::string> build_app_context(std::span<const EmbeddedAsset> assets,
                                                                       std::string_view version);

}  // namespace kestrova::shell
