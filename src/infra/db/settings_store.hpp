// User settings as text values in table settings_kv: the known keys with their defaults, the
// cloud providers with their key settings, single-key reads and writes, and the settings record.
// Reading never validates; values are checked only where they are written.
#pragma once

#include "infra/db/connection.hpp"

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrova::db {

namespace setting_keys {
inline constexpr std::string_view DEFAULT_RATE = "default_rate";
inline constexpr std::string_view DEFAULT_BALANCE = "default_balance";
inline constexpr std::string_view OCR_ENGINE = "ocr_engine";
inline constexpr std::string_view CLOUD_OCR_PROVIDER = "cloud_ocr_provider";
inline constexpr std::string_view EXPOSURE_CAPITAL = "exposure_capital";
inline constexpr std::string_view GPT_PROXY_BASE_URL = "gpt_proxy_base_url";
inline constexpr std::string_view GPT_PROXY_MODEL = "gpt_proxy_model";
}  // namespace setting_keys

// The odds rate of a session when none is given and the setting is absent.
inline constexpr std::string_view DEFAULT_RATE_VALUE = "47";

// A value setting and the text that stands for it while the key has no row (none: stays absent).
struct SettingDefault {
  std::string_view key;
  std::optional<std::string_view> default_value;
};

// The value settings in the order load_settings reads them.
inline constexpr std::array<SettingDefault, 7> SETTING_DEFAULTS = {{
    {setting_keys::DEFAULT_RATE, DEFAULT_RATE_VALUE},
    {setting_keys::DEFAULT_BALANCE, "500000.00"},
    {setting_keys::OCR_ENGINE, "local"},
    {setting_keys::CLOUD_OCR_PROVIDER, std::nullopt},
    {setting_keys::EXPOSURE_CAPITAL, "0.00"},
    {setting_keys::GPT_PROXY_BASE_URL, ""},
    {setting_keys::GPT_PROXY_MODEL, "gpt-4o"},
}};

// A cloud provider and the settings that hold its API key: the vault-encrypted form and, for
// providers that older versions knew, the plain-text key they left behind.
struct CloudProvider {
  std::string_view id;  // compared byte for byte
  std::string_view encrypted_key;
  std::optional<std::string_view> legacy_key;
  bool valid_as_cloud_provider;  // may be chosen as cloudOcrProvider
};

// Every function that deals with keys walks this table in this order.
inline constexpr std::array<CloudProvider, 4> CLOUD_PROVIDERS = {{
    {"qwen-vl", "cloud_api_key_qwen_vl_enc", "cloud_api_key_qwen_vl", true},
    {"claude-vision", "cloud_api_key_claude_vision_enc", "cloud_api_key_claude_vision", true},
    {"baidu", "cloud_api_key_baidu_enc", "cloud_api_key_baidu", true},
    {"gpt-proxy", "cloud_api_key_gpt_proxy_enc", std::nullopt, false},
}};

// The provider with that identifier, or null.
[[nodiscard]] const CloudProvider* find_cloud_provider(std::string_view id);

struct GlobalSettings {
  std::string default_rate;
  std::string default_balance;
  std::string ocr_engine;
  std::optional<std::string> cloud_ocr_provider;
  // Every provider, ordered by identifier bytes; true when a non-blank key is stored for it.
  std::map<std::string, bool> cloud_api_key_present;
  std::string exposure_capital;
  std::string gpt_proxy_base_url;
  std::string gpt_proxy_model;

  friend bool operator==(const GlobalSettings&, const GlobalSettings&) = default;
};

// The stored text of a key, or none when it has no row.
[[nodiscard]] std::expected<std::optional<std::string>, SqliteError> get_setting(Connection& connection, std::string_view key);

// The stored text (an empty one too), or the default when the key has no row.
[[nodiscard]] std::expected<std::string, SqliteError> get_setting_or(Connection& connection, std::string_view key,
                                                                    std::string_view default_value);

// Inserts or replaces the key's value.
[[nodiscard]] std::expected<void, SqliteError> put_setting(Connection& connection, std::string_view key, std::string_view value);

// Removes the key's row; an absent key is no error.
[[nodiscard]] std::expected<void, SqliteError> delete_setting(Connection& connection, std::string_view key);

// The settings with defaults for absent keys, values exactly as stored. Key presence is judged
// on the stored texts alone: nothing is decrypted.
[[nodiscard]] std::expected<GlobalSettings, SqliteError> load_settings(Connection& connection);

}  // namespace kestrova::db
