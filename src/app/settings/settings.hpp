// The two settings commands and the move of legacy plain-text API keys into the vault. Keys
// enter here in clear and leave only encrypted; no reply carries one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_error.hpp"
#include "infra/db/connection.hpp"
#include "infra/db/settings_store.hpp"
#include "infra/vault/vault.hpp"

namespace kestrova::settings {

// Log target of the settings warnings.
inline constexpr std::string_view LOG_TARGET = "kestrova_lib::app::commands::settings";

// A settings patch: every field that is given replaces its setting; none leaves it unchanged.
struct PartialGlobalSettings {
  std::optional<std::string> default_rate{}, default_balance{}, ocr_engine{}, cloud_ocr_provider{},
      cloud_api_key_qwen_vl{}, cloud_api_key_claude_vision{}, cloud_api_key_baidu{}, cloud_api_key_gpt_proxy{},
      exposure_capital{}, gpt_proxy_base_url{}, gpt_proxy_model{};
};

// The provider's API key in clear, from its vault form or else from a legacy plain key. An
// unknown provider, or a blank stored key, gives none. A vault form that cannot be opened is
// logged (WARN, without the key) and gives none; only a failed read of the plain key fails.
[[nodiscard]] std::expected<std::optional<std::string>, CommandError> read_cloud_api_key(db::Connection& connection,
                                                                                       const vault::VaultKey& key,
                                                                                       std::string_view provider_id);

// The body of cmd_get_settings. A provider's key counts as present only when it is a legacy
// plain key or its vault form opens with `key`.
[[nodiscard]] std::expected<db::GlobalSettings, CommandError> get_settings(db::Connection& connection,
                                                                         const vault::VaultKey& key);

// The body of cmd_update_settings: validates the patch (DOMAIN_ERROR, nothing written), moves
// legacy keys, checks the proxy settings of the local engine when the patch sets or changes the
// engine or the proxy, then writes every given field in one transaction and answers with the
// settings read back.
[[nodiscard]] std::expected<db::GlobalSettings, CommandError> update_settings(db::Connection& connection,
                                                                            const vault::VaultKey& key,
                                                                            const PartialGlobalSettings& patch);

// Encrypts every non-blank legacy plain key into its provider's vault setting (unless that
// already holds a key) and deletes the plain key, in one transaction.
[[nodiscard]] std::expected<void, CommandError> migrate_legacy_api_keys(db::Connection& connection,
                                                                    const vault::VaultKey& key);

// The settings view: one compact JSON object, members defaultRate, defaultBalance, ocrEngine,
// cloudOcrProvider (when set), cloudApiKeyPresent (when not empty), exposureCapital,
// gptProxyBaseUrl, gptProxyModel.
[[nodiscard]] std::string settings_view_json(const db::GlobalSettings& settings);

}  // namespace kestrova::settings
