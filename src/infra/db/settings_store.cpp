/*
 * Reads and writes single text values in table settings_kv and assembles the settings record from
 * them. get_setting is the lookup the others build on: get_setting_or adds a caller default,
 * holds_key adds a blank check, and load_settings uses both, first deciding key presence for each
 * provider in CLOUD_PROVIDERS order, then reading the value settings. Each function stops at the
 * first SqliteError it meets, so load_settings yields a whole record or only the error.
 */
#include "infra/db/settings_store.hpp"

#include "core/text.hpp"

namespace kestrova::db {
namespace {

// Linear search of SETTING_DEFAULTS. An unknown key and a key whose default is none both give an
// empty view, which is why cloud_ocr_provider is read with get_setting instead, keeping an absent
// row absent.
std::string_view default_of(std::string_view key) {
  for (const SettingDefault& setting : SETTING_DEFAULTS) {
    if (setting.key == key && setting.default_value) return *setting.default_value;
  }
  return {};
}

// True when the key holds a value that is not blank.
std::expected<bool, SqliteError> holds_key(Connection& connection, std::string_view key) {
  auto value = get_setting(connection, key);
  if (!value) return std::unexpected(value.error());
  // A row whose text is blank by text::is_blank, such as one holding only spaces, counts the same
  // as a missing row.
  return value->has_value() && !text::is_blank(**value);
}

}  // namespace

const CloudProvider* find_cloud_provider(std::string_view id) {
  for (const CloudProvider& provider : CLOUD_PROVIDERS) {
    if (provider.id == id) return &provider;
  }
  return nullptr;
}

// At most one row can match, since the ON CONFLICT(key) upsert in put_setting needs key to be
// unique. A step that yields no row gives an empty optional, not an error.
std::expected<std::optional<std::string>, SqliteError> get_setting(Connection& connection, std::string_view key) {
  auto statement = Statement::prepare(connection, "SELECT value FROM settings_kv WHERE key = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_unowned(1, key); !bound) return std::unexpected(bound.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  auto value = statement->column_text(0);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

// An empty stored text is returned as it is: with gpt_proxy_model stored as "", the result is ""
// and not the default.
std::expected<std::string, SqliteError> get_setting_or(Connection& connection, std::string_view key,
                                                      std::string_view default_value) {
  auto value = get_setting(connection, key);
  if (!value) return std::unexpected(value.error());
  if (!value->has_value()) return std::string(default_value);
  return std::move(**value);
}

std::expected<void, SqliteError> put_setting(Connection& connection, std::string_view key, std::string_view value) {
  auto statement = Statement::prepare(
      connection, "INSERT INTO settings_kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, key); !bound) return std::unexpected(bound.error());
  if (auto bound = statement->bind(2, value); !bound) return std::unexpected(bound.error());
  return statement->run();
}

std::expected<void, SqliteError> delete_setting(Connection& connection, std::string_view key) {
  auto statement = Statement::prepare(connection, "DELETE FROM settings_kv WHERE key = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, key); !bound) return std::unexpected(bound.error());
  return statement->run();
}

std::expected<GlobalSettings, SqliteError> load_settings(Connection& connection) {
  GlobalSettings settings;

  // A provider's flag is true when its encrypted key, or its plain legacy key where one exists,
  // holds non-blank text. gpt-proxy has no legacy key, so only its encrypted setting counts.
  for (const CloudProvider& provider : CLOUD_PROVIDERS) {
    auto present = holds_key(connection, provider.encrypted_key);
    if (!present) return std::unexpected(present.error());
    bool flag = *present;
    // The plain key is read even when the encrypted one already decided, so every load costs
    // the same reads.
    if (provider.legacy_key) {
      auto legacy = holds_key(connection, *provider.legacy_key);
      if (!legacy) return std::unexpected(legacy.error());
      flag = flag || *legacy;
    }
    settings.cloud_api_key_present.emplace(std::string(provider.id), flag);
  }

  // Fills one field from its key, falling back to the SETTING_DEFAULTS text only when the key has
  // no row.
  auto read = [&](std::string_view key, std::string& into) -> std::expected<void, SqliteError> {
    auto value = get_setting_or(connection, key, default_of(key));
    if (!value) return std::unexpected(value.error());
    into = std::move(*value);
    return {};
  };
  if (auto r = read(setting_keys::DEFAULT_RATE, settings.default_rate); !r) return std::unexpected(r.error());
  if (auto r = read(setting_keys::DEFAULT_BALANCE, settings.default_balance); !r) return std::unexpected(r.error());
  if (auto r = read(setting_keys::OCR_ENGINE, settings.ocr_engine); !r) return std::unexpected(r.error());
  auto provider = get_setting(connection, setting_keys::CLOUD_OCR_PROVIDER);
  if (!provider) return std::unexpected(provider.error());
  settings.cloud_ocr_provider = std::move(*provider);
  if (auto r = read(setting_keys::EXPOSURE_CAPITAL, settings.exposure_capital); !r) return std::unexpected(r.error());
  if (auto r = read(setting_keys::GPT_PROXY_BASE_URL, settings.gpt_proxy_base_url); !r) return std::unexpected(r.error());
  if (auto r = read(setting_keys::GPT_PROXY_MODEL, settings.gpt_proxy_model); !r) return std::unexpected(r.error());
  return settings;
}

}  // namespace kestrova::db
