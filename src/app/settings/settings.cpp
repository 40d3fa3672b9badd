/*
 * Reads and writes the global settings and the cloud API keys kept among them. Keys are stored in
 * vault form under each provider's encrypted setting; an older plain setting is read only when no
 * vault form exists. update_settings validates the patch, runs migrate_legacy_api_keys to move
 * plain keys into vault form, checks the proxy engine's needs and encrypts every given key. It
 * then writes all values in one transaction and answers with get_settings, which marks a key
 * present only when it opens with this device's key.
 */
#include "app/settings/settings.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "infra/vault/vault.hpp"
#include "core/money.hpp"
#include "core/text.hpp"
#include "infra/log/log.hpp"

namespace kestrova::settings {
namespace {

namespace keys = db::setting_keys;

std::unexpected<CommandError> domain_error(std::string message) {
  return std::unexpected(CommandError{ErrorCode::DomainError, std::move(message)});
}

CommandError db_command_error(const db::SqliteError& error) { return CommandError{ErrorCode::DbError, error.message}; }

std::unexpected<CommandError> db_error(const db::SqliteError& error) { return std::unexpected(db_command_error(error)); }

// Vault failures are reported as DB_ERROR, like storage failures.
CommandError vault_command_error(vault::VaultError error) { return CommandError{ErrorCode::DbError, std::move(error.message)}; }

// A key that cannot be read is logged and then treated as missing, so callers see no error.
void warn_unreadable_key(std::string_view provider_id, std::string error) {
  log::warn(LOG_TARGET, "cloud api key decrypt failed; degrading to missing (user must reconfigure)",
            {{"provider", std::string(provider_id)}, {"error", std::move(error)}});
}

// Validated patch values that are stored in another form than given.
struct Validated {
  // The capital's text as its parsed amount writes it, stored in place of the text given.
  std::optional<std::string> exposure_capital;
};

// Checks every given field before anything is read or written and returns the first failure. Only
// exposure_capital comes out in another form.
std::expected<Validated, CommandError> validate(const PartialGlobalSettings& patch) {
  // The engine must match one of the two names exactly; it is not trimmed.
  if (patch.ocr_engine && *patch.ocr_engine != "local" && *patch.ocr_engine != "cloud") {
    return domain_error("ocr_engine must be `local` or `cloud`: `" + *patch.ocr_engine + "`");
  }
  if (patch.default_rate) {
    if (auto rate = money::parse_rate(*patch.default_rate); !rate) {
      return domain_error("default_rate: " + money::money_error_message(std::move(rate.error())));
    }
  }
  if (patch.default_balance) {
    if (auto balance = money::parse_amount(*patch.default_balance); !balance) {
      return domain_error("default_balance: " + money::money_error_message(std::move(balance.error())));
    }
  }
  // Both an unknown name and a known provider not marked valid as cloud provider are refused. The
  // message lists the valid ids quoted, comma-separated, in table order.
  if (patch.cloud_ocr_provider) {
    const db::CloudProvider* provider = db::find_cloud_provider(*patch.cloud_ocr_provider);
    if (provider == nullptr || !provider->valid_as_cloud_provider) {
      std::string choices;
      for (const db::CloudProvider& p : db::CLOUD_PROVIDERS) {
        if (!p.valid_as_cloud_provider) continue;
        if (!choices.empty()) choices += ", ";
        choices.append("\"").append(p.id).append("\"");
      }
      return domain_error("cloud_ocr_provider must be one of [" + choices + "], got `" + *patch.cloud_ocr_provider + "`");
    }
  }
  Validated validated;
  if (patch.exposure_capital) {
    auto capital = money::parse_amount(*patch.exposure_capital);
    if (!capital) return domain_error("exposure_capital: " + money::money_error_message(std::move(capital.error())));
    validated.exposure_capital = capital->to_string();
  }
  return validated;
}

// The proxy of the "local" engine needs a base URL and a key; checked only when the patch sets
// or changes the engine, the proxy's URL, model or key (a value equal to the one in effect
// changes nothing), and the engine in effect is "local". A patch of the rate or the capital alone
// is therefore accepted with the default, unconfigured engine; recognition itself still refuses
// an engine that is not configured.
std::expected<void, CommandError> check_local_engine(db::Connection& connection, const vault::VaultKey& key,
                                                     const PartialGlobalSettings& patch,
                                                     const db::GlobalSettings& current) {
  // A given URL or model counts as a change only when its trimmed text differs from the one in
  // effect, as they are stored trimmed. Any given proxy key counts, even a blank one.
  const auto changes = [](const std::optional<std::string>& given, std::string_view in_effect) {
    return given && text::trim(*given) != in_effect;
  };
  const bool touches_proxy = (patch.ocr_engine && *patch.ocr_engine != current.ocr_engine) ||
                             changes(patch.gpt_proxy_base_url, current.gpt_proxy_base_url) ||
                             changes(patch.gpt_proxy_model, current.gpt_proxy_model) ||
                             patch.cloud_api_key_gpt_proxy.has_value();
  // The engine that will be in effect once the patch is written.
  const std::string& engine = patch.ocr_engine ? *patch.ocr_engine : current.ocr_engine;
  if (!touches_proxy || engine != "local") return {};

  const std::string& base_url = patch.gpt_proxy_base_url ? *patch.gpt_proxy_base_url : current.gpt_proxy_base_url;
  if (text::is_blank(base_url)) return domain_error("gpt_proxy_base_url is required when ocr_engine=local");

  // A given key decides alone, a blank one meaning none. Otherwise the stored key is read, and an
  // unreadable vault form counts as missing.
  bool has_key = false;
  if (patch.cloud_api_key_gpt_proxy) {
    has_key = !text::is_blank(*patch.cloud_api_key_gpt_proxy);
  } else {
    auto stored = read_cloud_api_key(connection, key, "gpt-proxy");
    if (!stored) return std::unexpected(std::move(stored.error()));
    has_key = stored->has_value() && !text::is_blank(**stored);
  }
  if (!has_key) return domain_error("cloud_api_key_gpt_proxy is required when ocr_engine=local");
  return {};
}

// A plain setting waiting to be written inside the transaction; the value is an owned copy.
struct Write {
  std::string_view key;
  std::string value;
};

// Turns off at destruction what it turned on, so the connection keeps its own setting.
class SecureDeleteScope {
 public:
  explicit SecureDeleteScope(db::Connection& connection) : m_connection(connection) {
    {
      auto statement = db::Statement::prepare(connection, "PRAGMA secure_delete");
      if (statement && statement->step().value_or(false)) m_was_on = statement->column_int64(0).value_or(0) != 0;
    }
    if (!m_was_on) (void)m_connection.execute("PRAGMA secure_delete = ON");
  }
  ~SecureDeleteScope() {
    if (!m_was_on) (void)m_connection.execute("PRAGMA secure_delete = OFF");
  }
  SecureDeleteScope(const SecureDeleteScope&) = delete;
  SecureDeleteScope& operator=(const SecureDeleteScope&) = delete;

 private:
  db::Connection& m_connection;
  bool m_was_on = false;
};

}  // namespace

// Returns an absent key, not an error, for an unknown provider, a failed read of the vault
// setting, or a vault form that does not open. Only a failed read of the plain setting is an
// error. A present, non-blank vault form always wins over the plain one.
std::expected<std::optional<std::string>, CommandError> read_cloud_api_key(db::Connection& connection,
                                                                         const vault::VaultKey& key,
                                                                         std::string_view provider_id) {
  const db::CloudProvider* provider = db::find_cloud_provider(provider_id);
  if (provider == nullptr) return std::optional<std::string>{};

  auto encrypted = db::get_setting(connection, provider->encrypted_key);
  if (!encrypted) {
    warn_unreadable_key(provider->id, encrypted.error().message);
    return std::optional<std::string>{};
  }
  if (encrypted->has_value() && !text::is_blank(**encrypted)) {
    auto opened = vault::open_stored_key(provider->encrypted_key, **encrypted, key);
    if (opened) return std::optional<std::string>(std::move(*opened));
    // The plain key is not consulted: a vault form that exists but cannot be opened means the
    // user has to enter the key again.
    warn_unreadable_key(provider->id, std::move(opened.error().message));
    return std::optional<std::string>{};
  }

  // Only providers that have a plain setting fall back to it.
  if (!provider->legacy_key) return std::optional<std::string>{};
  auto plain = db::get_setting(connection, *provider->legacy_key);
  if (!plain) return db_error(plain.error());
  if (!plain->has_value() || text::is_blank(**plain)) return std::optional<std::string>{};
  return std::move(*plain);
}

// Each provider flagged present is checked again by opening its vault form. A flag with no vault
// form is left as loaded.
std::expected<db::GlobalSettings, CommandError> get_settings(db::Connection& connection, const vault::VaultKey& key) {
  auto loaded = db::load_settings(connection);
  if (!loaded) return db_error(loaded.error());
  // A stored key counts only when it opens with this device's key: one written under another
  // identity is as good as none, and the operator has to be asked for it again.
  for (const db::CloudProvider& provider : db::CLOUD_PROVIDERS) {
    auto flag = loaded->cloud_api_key_present.find(std::string(provider.id));
    if (flag == loaded->cloud_api_key_present.end() || !flag->second) continue;
    auto encrypted = db::get_setting(connection, provider.encrypted_key);
    if (!encrypted) return db_error(encrypted.error());
    // A blank vault form counts as none; the flag then came from a legacy plain key.
    if (!encrypted->has_value() || text::is_blank(**encrypted)) continue;
    flag->second = vault::open_stored_key(provider.encrypted_key, **encrypted, key).has_value();
  }
  return std::move(*loaded);
}

// Order matters: validate, migrate (a failure is only logged), load current settings, check the
// proxy engine, encrypt keys, then one transaction. A failure before the transaction writes
// nothing.
std::expected<db::GlobalSettings, CommandError> update_settings(db::Connection& connection, const vault::VaultKey& key,
                                                                const PartialGlobalSettings& patch) {
  auto validated = validate(patch);
  if (!validated) return std::unexpected(std::move(validated.error()));

  if (auto migrated = migrate_legacy_api_keys(connection, key); !migrated) {
    log::warn(LOG_TARGET, "cloud api key migration failed; continuing update_settings",
              {{"error", migrated.error().message}});
  }

  auto current = db::load_settings(connection);
  if (!current) return db_error(current.error());
  if (auto checked = check_local_engine(connection, key, patch, *current); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  // Every key is encrypted before the transaction opens, so a failure writes nothing.
  const std::array<const std::optional<std::string>*, 4> given_keys = {
      &patch.cloud_api_key_qwen_vl, &patch.cloud_api_key_claude_vision, &patch.cloud_api_key_baidu,
      &patch.cloud_api_key_gpt_proxy};
  std::array<std::optional<std::string>, 4> stored_keys;
  // A field the patch leaves out keeps its slot empty, and that provider's stored key is not
  // touched.
  for (std::size_t i = 0; i < given_keys.size(); ++i) {
    if (!*given_keys[i]) continue;
    auto stored = vault::encrypt_api_key(**given_keys[i], key);
    if (!stored) return std::unexpected(vault_command_error(std::move(stored.error())));
    stored_keys[i] = std::move(*stored);
  }

  std::vector<Write> writes;
  // Only fields the patch gives are written; absent ones keep their stored values.
  const auto add = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) writes.push_back({key, *value});
  };
  add(keys::DEFAULT_RATE, patch.default_rate);
  add(keys::DEFAULT_BALANCE, patch.default_balance);
  add(keys::OCR_ENGINE, patch.ocr_engine);
  add(keys::CLOUD_OCR_PROVIDER, patch.cloud_ocr_provider);
  // The capital goes in as validate normalised it, not as given.
  add(keys::EXPOSURE_CAPITAL, validated->exposure_capital);

  auto transaction = db::Transaction::begin(connection);
  if (!transaction) return db_error(transaction.error());
  // Every failure inside the transaction rolls it back before returning, so partial writes never
  // stay.
  const auto fail = [&](CommandError error) -> std::unexpected<CommandError> {
    transaction->rollback();
    return std::unexpected(std::move(error));
  };
  for (const Write& write : writes) {
    if (auto put = db::put_setting(connection, write.key, write.value); !put) return fail(db_command_error(put.error()));
  }
  // The table order matches the patch's key fields: qwen-vl, claude-vision, baidu, gpt-proxy.
  for (std::size_t i = 0; i < db::CLOUD_PROVIDERS.size(); ++i) {
    const db::CloudProvider& provider = db::CLOUD_PROVIDERS[i];
    if (!stored_keys[i]) continue;
    if (auto put = db::put_setting(connection, provider.encrypted_key, *stored_keys[i]); !put) {
      return fail(db_command_error(put.error()));
    }
    // Writing a vault form deletes that provider's plain setting in the same transaction, so the
    // old form can no longer be read.
    if (provider.legacy_key) {
      if (auto deleted = db::delete_setting(connection, *provider.legacy_key); !deleted) {
        return fail(db_command_error(deleted.error()));
      }
    }
  }
  // URL and model are stored trimmed, the form check_local_engine compares against.
  if (patch.gpt_proxy_base_url) {
    auto put = db::put_setting(connection, keys::GPT_PROXY_BASE_URL, text::trim(*patch.gpt_proxy_base_url));
    if (!put) return fail(db_command_error(put.error()));
  }
  if (patch.gpt_proxy_model) {
    auto put = db::put_setting(connection, keys::GPT_PROXY_MODEL, text::trim(*patch.gpt_proxy_model));
    if (!put) return fail(db_command_error(put.error()));
  }
  auto committed = transaction->commit();
  db::rollback_if_open(connection);
  if (!committed) return db_error(committed.error());

  // The reply is read back from the store, so it shows stored forms and key flags checked again.
  return get_settings(connection, key);
}

std::expected<void, CommandError> migrate_legacy_api_keys(db::Connection& connection, const vault::VaultKey& key) {
  struct Legacy {
    const db::CloudProvider* provider;
    std::string plain_value;
  };
  std::vector<Legacy> legacy;
  for (const db::CloudProvider& provider : db::CLOUD_PROVIDERS) {
    if (!provider.legacy_key) continue;
    auto plain = db::get_setting(connection, *provider.legacy_key);
    if (!plain) return db_error(plain.error());
    if (plain->has_value() && !text::is_blank(**plain)) legacy.push_back({&provider, std::move(**plain)});
  }
  if (legacy.empty()) return {};

  std::optional<std::string> encrypt_failure;
  {
    // The plain keys are overwritten in the file, not only unlinked from the table.
    SecureDeleteScope secure_delete(connection);
    auto transaction = db::Transaction::begin(connection);
    if (!transaction) return db_error(transaction.error());
    const auto fail = [&](const db::SqliteError& error) -> std::unexpected<CommandError> {
      transaction->rollback();
      return db_error(error);
    };
    for (const Legacy& entry : legacy) {
      const db::CloudProvider& provider = *entry.provider;
      auto encrypted = db::get_setting(connection, provider.encrypted_key);
      if (!encrypted) return fail(encrypted.error());
      // An existing vault form is kept and only the plain setting removed; a missing or blank one
      // is filled from the plain key.
      if (!encrypted->has_value() || text::is_blank(**encrypted)) {
        auto blob = vault::encrypt_key_blob(text::as_bytes(entry.plain_value), key);
        if (blob) {
          const std::string stored = vault::base64url_encode(*blob);
          if (auto put = db::put_setting(connection, provider.encrypted_key, stored); !put) return fail(put.error());
        } else if (!encrypt_failure) {
          encrypt_failure = std::move(blob.error().message);
        }
      }
      if (auto deleted = db::delete_setting(connection, *provider.legacy_key); !deleted) return fail(deleted.error());
    }
    auto committed = transaction->commit();
    db::rollback_if_open(connection);
    if (!committed) return db_error(committed.error());
  }
  // Old frames in the write-ahead log still hold the plain keys; a truncating checkpoint drops
  // them when no other connection is reading. Where one is, the frames go with a later one.
  (void)connection.execute("PRAGMA wal_checkpoint(TRUNCATE)");

  // Reported only after the commit, so the deletions stand even when a key could not be encrypted.
  // update_settings only logs this error.
  if (encrypt_failure) {
    return std::unexpected(CommandError{ErrorCode::DbError,
                                        "cloud api key migration encrypt failed (legacy keys removed): " + *encrypt_failure});
  }
  return {};
}

// Leaves out the cloud provider when none is set and the key flags when the map is empty.
// ordered_json keeps the keys in insertion order.
std::string settings_view_json(const db::GlobalSettings& settings) {
  nlohmann::ordered_json view = nlohmann::ordered_json::object();
  view["defaultRate"] = settings.default_rate;
  view["defaultBalance"] = settings.default_balance;
  view["ocrEngine"] = settings.ocr_engine;
  if (settings.cloud_ocr_provider) view["cloudOcrProvider"] = *settings.cloud_ocr_provider;
  if (!settings.cloud_api_key_present.empty()) {
    nlohmann::ordered_json present = nlohmann::ordered_json::object();
    for (const auto& [provider, flag] : settings.cloud_api_key_present) present[provider] = flag;
    view["cloudApiKeyPresent"] = std::move(present);
  }
  view["exposureCapital"] = settings.exposure_capital;
  view["gptProxyBaseUrl"] = settings.gpt_proxy_base_url;
  view["gptProxyModel"] = settings.gpt_proxy_model;
  // Stored texts are not checked on the way in, so bytes that are not UTF-8 are replaced rather
  // than failing the reply.
  return view.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kestrova::settings
