/*
 * Runs the settings module against a real database, opened and migrated in a temporary directory
 * for each fixture test, with one fixed test device key. It checks partial updates: which patches
 * are refused and with what message, and what the accepted ones store. It also checks the JSON
 * view of the settings, vault-encrypted cloud API keys, and the move of plain keys into the vault.
 * Helpers write rows directly and read settings_kv back as a sorted map, so comparing snapshots
 * shows whether a call wrote anything. Captured log events and the raw database files are searched
 * to show that key text never appears in the clear.
 */
#include "app/settings/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "infra/vault/vault.hpp"
#include "infra/db/migrations.hpp"
#include "infra/db/open.hpp"
#include "infra/log/log.hpp"
#include "support/temp_dir.hpp"

namespace kestrova {
// gtest finds this overload by argument-dependent lookup in the kestrova namespace, so a failed
// comparison of CommandError values prints the code's name and the quoted message rather than raw
// bytes.
void PrintTo(const CommandError& error, std::ostream* os) {
  *os << error_code_name(error.code) << " " << ::testing::PrintToString(error.message);
}
}  // namespace kestrova

namespace kestrova::settings {
namespace {

using Rows = std::map<std::string, std::string>;
using kestrova::testing::TempDir;

class SettingsTest : public ::testing::Test {
 protected:
  // Each test gets a new database file in its own temporary directory with every program migration
  // applied, so settings_kv starts empty; an ASSERT failing here stops the test before its body
  // runs.
  void SetUp() override {
    auto opened = db::open_database(m_dir / "kestrova.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    m_connection.emplace(std::move(*opened));
    auto migrated = db::run_migrations(*m_connection, db::program_migrations());
    ASSERT_TRUE(migrated.has_value());
  }

  db::Connection& connection() { return *m_connection; }

  // Every test runs under one test device's key, never the machine's own.
  const vault::VaultKey m_key = vault::derive_vault_key(device_identity::DeviceIdentity{.host_name = "settings-test"});

  void exec(const std::string& sql) {
    auto done = connection().execute(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
  }

  // Writes through the database layer's own setting writer, while exec seeds rows by raw SQL,
  // including blob values such as X'00'.
  void put(const std::string& key, const std::string& value) {
    auto done = db::put_setting(connection(), key, value);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  // CAST lets blob values read back as text, and the ordered map makes two snapshots compare equal
  // whatever the row order; tests use this to prove a call wrote nothing.
  Rows rows() {
    Rows out;
    auto statement = db::Statement::prepare(connection(), "SELECT key, CAST(value AS TEXT) FROM settings_kv");
    EXPECT_TRUE(statement.has_value());
    while (statement->step().value_or(false)) out[*statement->column_text(0)] = *statement->column_text(1);
    return out;
  }

  // Returns nullopt when the row is absent, so a deleted row is told apart from one holding an
  // empty string.
  std::optional<std::string> stored(const std::string& key) {
    const Rows all = rows();
    const auto it = all.find(key);
    if (it == all.end()) return std::nullopt;
    return it->second;
  }

  // Every byte of the database and its side files, as they are on disk right now.
  std::string file_bytes() {
    std::string all;
    // The main file and its -wal and -shm files are joined into one string, so a single find shows
    // whether a secret sits in any of them.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      all += kestrova::testing::read_file(m_dir / (std::string("kestrova.db") + suffix));
    }
    return all;
  }

  // Destroying the connection closes the database, after which the files can be searched in their
  // closed state.
  void close() { m_connection.reset(); }

  TempDir m_dir;
  std::optional<db::Connection> m_connection;
};

// A stored text that opens only under another device identity.
std::string stored_on_other_device(std::string_view key_text) {
  // Builds a well-formed base64url vault form under a key derived from another host name. It
  // decodes, but decryption under m_key fails, as the AES-GCM error expected below shows.
  device_identity::DeviceIdentity other;
  other.host_name = "some-other-machine";
  const auto key = vault::derive_vault_key(other);
  const auto blob = vault::encrypt_key_blob(
      std::span(reinterpret_cast<const std::uint8_t*>(key_text.data()), key_text.size()), key);
  return vault::base64url_encode(*blob);
}

// Keeps only warn-level events, so tests count warnings without other levels affecting the count.
std::vector<log::Event> warnings_in(const log::ScopedCapture& capture) {
  std::vector<log::Event> out;
  for (const auto& e : capture.events()) {
    if (e.level == log::Level::warn) out.push_back(e);
  }
  return out;
}

// An absent provider and an empty presence map are left out of the JSON, and map members follow
// the map's sorted key order. Quotes, newlines and control bytes are escaped, Chinese text passes
// through, and an invalid byte such as 0xFF becomes the replacement character U+FFFD.
TEST(SettingsView, WritesMembersInOrderAndLeavesOutAbsentOnes) {
  const std::map<std::string, bool> all_false = {
      {"baidu", false}, {"claude-vision", false}, {"gpt-proxy", false}, {"qwen-vl", false}};
  struct Case {
    const char* name;
    db::GlobalSettings settings;
    std::string_view json;
  };
  // The positional fields are, in order: rate, balance, engine, provider, presence map, capital,
  // base URL and model.
  const Case cases[] = {
      {"defaults",
       {"47", "500000.00", "local", std::nullopt, all_false, "0.00", "", "gpt-4o"},
       R"({"defaultRate":"47","defaultBalance":"500000.00","ocrEngine":"local","cloudApiKeyPresent":{"baidu":false,)"
       R"("claude-vision":false,"gpt-proxy":false,"qwen-vl":false},"exposureCapital":"0.00","gptProxyBaseUrl":"",)"
       R"("gptProxyModel":"gpt-4o"})"},
      {"provider set, escapes and Chinese text",
       {"47.5", "1", "cloud", "baidu", {{"baidu", true}, {"qwen-vl", false}}, "12.50", "http://127.0.0.1/a\"b",
        "模型\n\x01"},
       R"({"defaultRate":"47.5","defaultBalance":"1","ocrEngine":"cloud","cloudOcrProvider":"baidu",)"
       R"("cloudApiKeyPresent":{"baidu":true,"qwen-vl":false},"exposureCapital":"12.50",)"
       R"("gptProxyBaseUrl":"http://127.0.0.1/a\"b","gptProxyModel":"模型\n\u0001"})"},
      {"empty presence map", {"", "", "", std::nullopt, {}, "", "", ""},
       R"({"defaultRate":"","defaultBalance":"","ocrEngine":"","exposureCapital":"","gptProxyBaseUrl":"","gptProxyModel":""})"},
      {"bytes that are not UTF-8 do not break the reply", {"4\xff", "", "", std::nullopt, {}, "", "", ""},
       "{\"defaultRate\":\"4\xEF\xBF\xBD\",\"defaultBalance\":\"\",\"ocrEngine\":\"\",\"exposureCapital\":\"\","
       "\"gptProxyBaseUrl\":\"\",\"gptProxyModel\":\"\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as exact strings, so any change in member order or escaping fails here.
    EXPECT_EQ(settings_view_json(c.settings), c.json);
  }
}

// A rate and a vault-form key are stored first, so a refusal that touched either row, or added
// one, shows in the snapshot comparison.
TEST_F(SettingsTest, InvalidPatchesAreRefusedAndWriteNothing) {
  put("default_rate", "47.5");
  put("cloud_api_key_qwen_vl_enc", *vault::encrypt_api_key("sk-stored", m_key));
  struct Case {
    const char* name;
    PartialGlobalSettings patch;
    std::string message;
  };
  // The later cases reach the local-engine rules. No ocr_engine is stored, so the local default
  // applies, and a new model or proxy key then needs a non-blank base URL, where tab and the
  // ideographic space U+3000 count as blank. The URL is checked before the proxy key, and a given
  // key of spaces counts as none.
  const std::string url = "http://127.0.0.1:9/v1";
  // Cases with two bad fields show the order of checks: the engine before the rate, the balance
  // before the provider. Names are matched case-sensitively, gpt-proxy is not a recognition
  // provider, and an amount with a leading space is a format error, not trimmed.
  const Case cases[] = {
      {"engine with a capital letter", {.ocr_engine = "Local"}, "ocr_engine must be `local` or `cloud`: `Local`"},
      {"engine is checked before the rate", {.default_rate = "abc", .ocr_engine = ""},
       "ocr_engine must be `local` or `cloud`: ``"},
      {"rate not a number", {.default_rate = "abc"}, "default_rate: AMOUNT_FORMAT_INVALID: `abc`"},
      {"rate zero", {.default_rate = "0.00"}, "default_rate: RATE_INVALID"},
      {"rate with white space", {.default_rate = " 47"}, "default_rate: AMOUNT_FORMAT_INVALID: ` 47`"},
      {"balance with three decimals", {.default_balance = "1.005"}, "default_balance: AMOUNT_TOO_MANY_DECIMALS"},
      {"balance negative", {.default_balance = "-1"}, "default_balance: AMOUNT_NEGATIVE"},
      {"balance too large", {.default_balance = "100000000"}, "default_balance: AMOUNT_OVERFLOW"},
      {"balance is checked before the provider", {.default_balance = "x", .cloud_ocr_provider = "nope"},
       "default_balance: AMOUNT_FORMAT_INVALID: `x`"},
      {"proxy is no cloud provider", {.cloud_ocr_provider = "gpt-proxy"},
       "cloud_ocr_provider must be one of [\"qwen-vl\", \"claude-vision\", \"baidu\"], got `gpt-proxy`"},
      {"provider case matters", {.cloud_ocr_provider = "Baidu"},
       "cloud_ocr_provider must be one of [\"qwen-vl\", \"claude-vision\", \"baidu\"], got `Baidu`"},
      {"capital with three decimals", {.exposure_capital = "12.345"}, "exposure_capital: AMOUNT_TOO_MANY_DECIMALS"},
      {"model alone under the default local engine needs a base URL", {.gpt_proxy_model = "m"},
       "gpt_proxy_base_url is required when ocr_engine=local"},
      {"blank base URL given with a proxy key", {.cloud_api_key_gpt_proxy = "sk", .gpt_proxy_base_url = " \t\u3000"},
       "gpt_proxy_base_url is required when ocr_engine=local"},
      {"no proxy key stored or given", {.ocr_engine = "local", .gpt_proxy_base_url = url},
       "cloud_api_key_gpt_proxy is required when ocr_engine=local"},
      {"blank proxy key given", {.cloud_api_key_gpt_proxy = "  ", .gpt_proxy_base_url = url},
       "cloud_api_key_gpt_proxy is required when ocr_engine=local"},
      {"keys given with an invalid field", {.default_rate = "-3", .cloud_api_key_baidu = "sk-new"},
       "default_rate: RATE_INVALID"},
  };
  const Rows before = rows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one connection, so each refusal also leaves nothing behind for the next
    // case.
    const auto result = update_settings(connection(), m_key, c.patch);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (CommandError{ErrorCode::DomainError, c.message}));
    // The whole snapshot must match, so even the valid baidu key sent beside an invalid rate is
    // not stored.
    EXPECT_EQ(rows(), before);
  }
}

// One patch sets every field with the engine at cloud, so the empty base URL passes without the
// proxy rules.
TEST_F(SettingsTest, ValidPatchesStoreTheirFieldsAsDocumented) {
  const auto updated = update_settings(connection(), m_key, {.default_rate = "48.50",
                                                      .default_balance = "500000",
                                                      .ocr_engine = "cloud",
                                                      .cloud_ocr_provider = "baidu",
                                                      .cloud_api_key_baidu = " sk-baidu ",
                                                      .exposure_capital = "12.5",
                                                      .gpt_proxy_base_url = "",
                                                      .gpt_proxy_model = "  gpt-4o-mini\n"});
  ASSERT_TRUE(updated.has_value()) << updated.error().message;
  // The capital "12.5" becomes "12.50" while the rate "48.50" and the balance "500000" stay as
  // written. The model is trimmed to "gpt-4o-mini", and only baidu is marked present.
  EXPECT_EQ(settings_view_json(*updated),
            R"({"defaultRate":"48.50","defaultBalance":"500000","ocrEngine":"cloud","cloudOcrProvider":"baidu",)"
            R"("cloudApiKeyPresent":{"baidu":true,"claude-vision":false,"gpt-proxy":false,"qwen-vl":false},)"
            R"("exposureCapital":"12.50","gptProxyBaseUrl":"","gptProxyModel":"gpt-4o-mini"})");
  // The key keeps its surrounding spaces; unlike the model and URL, key text is not trimmed.
  EXPECT_EQ(read_cloud_api_key(connection(), m_key, "baidu").value(), " sk-baidu ");
  // update_settings returns the same settings that a later get reads back.
  EXPECT_EQ(get_settings(connection(), m_key).value(), *updated);

  // With the engine now "cloud" the proxy fields need nothing else.
  const auto model_only = update_settings(connection(), m_key, {.gpt_proxy_model = "other"});
  ASSERT_TRUE(model_only.has_value()) << model_only.error().message;
  EXPECT_EQ(model_only->gpt_proxy_model, "other");

  // Back to the local engine with everything the proxy needs, the URL trimmed.
  const auto local = update_settings(connection(), m_key, {.ocr_engine = "local",
                                                    .cloud_api_key_gpt_proxy = "sk-proxy",
                                                    .gpt_proxy_base_url = " http://127.0.0.1:8080/v1 "});
  ASSERT_TRUE(local.has_value()) << local.error().message;
  // The base URL is stored trimmed.
  EXPECT_EQ(local->gpt_proxy_base_url, "http://127.0.0.1:8080/v1");
  EXPECT_TRUE(local->cloud_api_key_present.at("gpt-proxy"));
  // The stored proxy key now satisfies later patches that touch the proxy.
  EXPECT_TRUE(update_settings(connection(), m_key, {.gpt_proxy_model = "m2"}).has_value());
}

// The stored rate is not a valid number, yet an empty patch succeeds and returns it unchanged, so
// stored values are not revalidated, and no row changes.
TEST_F(SettingsTest, AnEmptyPatchChangesNothing) {
  put("default_rate", "not a number");
  const Rows before = rows();
  const auto result = update_settings(connection(), m_key, {});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->default_rate, "not a number");
  EXPECT_EQ(rows(), before);
}

// A plain row of spaces counts as no key; giving an empty key replaces it with a vault form and
// deletes the plain row.
TEST_F(SettingsTest, AnEmptyKeyIsStoredEncryptedAndReplacesTheLegacyOne) {
  exec("INSERT INTO settings_kv VALUES ('cloud_api_key_qwen_vl', '   ')");
  const auto result = update_settings(connection(), m_key, {.cloud_api_key_qwen_vl = ""});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // Presence depends on a vault form that opens, not on the key text, so an empty key is present.
  EXPECT_TRUE(result->cloud_api_key_present.at("qwen-vl"));
  EXPECT_EQ(stored("cloud_api_key_qwen_vl"), std::nullopt);
  // Even an empty key yields a non-empty vault form, 38 characters long here.
  EXPECT_EQ(stored("cloud_api_key_qwen_vl_enc").value_or("").size(), 38u);
  EXPECT_EQ(read_cloud_api_key(connection(), m_key, "qwen-vl").value(), "");
}

TEST_F(SettingsTest, AFailedWriteRollsBackTheWholeUpdate) {
  exec("INSERT INTO settings_kv VALUES ('cloud_api_key_claude_vision', 'sk-legacy')");
  // The trigger aborts only the insert of gpt_proxy_model. The patch therefore passes validation
  // and fails during its writes, with the cloud engine keeping the proxy rules out.
  exec("CREATE TRIGGER refuse_model BEFORE INSERT ON settings_kv WHEN NEW.key = 'gpt_proxy_model' "
       "BEGIN SELECT RAISE(ABORT, 'model writes refused'); END");
  const auto result = update_settings(connection(), m_key, {.default_rate = "50",
                                                     .ocr_engine = "cloud",
                                                     .cloud_api_key_baidu = "sk-b",
                                                     .gpt_proxy_model = "m"});
  ASSERT_FALSE(result.has_value());
  // The DbError carries the trigger's message.
  EXPECT_EQ(result.error(), (CommandError{ErrorCode::DbError, "model writes refused"}));
  // The failed update closed its transaction, so the connection is not left inside one.
  EXPECT_FALSE(connection().in_transaction());
  const Rows after = rows();
  // None of the patch's other rows remain, whatever order they were written in.
  EXPECT_FALSE(after.contains("default_rate"));
  EXPECT_FALSE(after.contains("ocr_engine"));
  EXPECT_FALSE(after.contains("cloud_api_key_baidu_enc"));
  // The key move ran in a transaction of its own and stays.
  EXPECT_FALSE(after.contains("cloud_api_key_claude_vision"));
  // The claude-vision key now reads from its vault form with the same text.
  EXPECT_EQ(read_cloud_api_key(connection(), m_key, "claude-vision").value(), "sk-legacy");
}

// With the table dropped, both reading and updating report the database message as a DbError
// instead of returning defaults.
TEST_F(SettingsTest, DatabaseFailuresAreReportedAsDbErrors) {
  exec("DROP TABLE settings_kv");
  const auto loaded = get_settings(connection(), m_key);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), (CommandError{ErrorCode::DbError, "no such table: settings_kv"}));
  const auto updated = update_settings(connection(), m_key, {.default_rate = "48"});
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error(), (CommandError{ErrorCode::DbError, "no such table: settings_kv"}));
}

// The vault form is trimmed before decoding, but the decrypted key is not. The plain key is used
// only when no non-blank vault form exists; it is returned untrimmed and counts as none when
// blank, even a lone no-break space. Provider names are case-sensitive, an unknown one gives none
// rather than an error, and one provider's plain row never answers for gpt-proxy.
TEST_F(SettingsTest, ReadCloudApiKeyPrefersTheVaultAndFallsBackToThePlainKey) {
  struct Case {
    const char* name;
    std::string provider;
    Rows seed;
    std::optional<std::string> key;
  };
  const std::string vault_form = *vault::encrypt_api_key(" sk-vault ", m_key);
  const Case cases[] = {
      {"vault form, untrimmed", "qwen-vl", {{"cloud_api_key_qwen_vl_enc", "  " + vault_form + "\n"}}, " sk-vault "},
      {"vault form wins over the plain key", "baidu",
       {{"cloud_api_key_baidu_enc", vault_form}, {"cloud_api_key_baidu", "sk-plain"}}, " sk-vault "},
      {"blank vault form falls back, plain untrimmed", "claude-vision",
       {{"cloud_api_key_claude_vision_enc", " "}, {"cloud_api_key_claude_vision", " sk-plain "}}, " sk-plain "},
      {"blank plain key is none", "qwen-vl", {{"cloud_api_key_qwen_vl", "\u00a0"}}, std::nullopt},
      {"proxy has no plain key", "gpt-proxy", {{"cloud_api_key_qwen_vl", "sk-q"}}, std::nullopt},
      {"unknown provider", "QWEN-VL", {{"cloud_api_key_qwen_vl_enc", vault_form}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table, and the capture begins after seeding, so only the
    // read's own events count; none of these cases may warn.
    exec("DELETE FROM settings_kv");
    for (const auto& [k, v] : c.seed) put(k, v);
    log::ScopedCapture capture;
    const auto key = read_cloud_api_key(connection(), m_key, c.provider);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    EXPECT_EQ(*key, c.key);
    EXPECT_TRUE(warnings_in(capture).empty());
  }
}

// A vault form that cannot be read, for any of four reasons, gives no key rather than an error.
// There is no fallback to the plain key seeded beside it, and exactly one warning is logged.
TEST_F(SettingsTest, AnUnreadableVaultFormIsMissingWithOneWarning) {
  struct Case {
    const char* name;
    std::string seed_sql;
    std::string error;
  };
  const Case cases[] = {
      {"written on another device",
       "INSERT INTO settings_kv VALUES ('cloud_api_key_qwen_vl_enc', '" + stored_on_other_device("sk-x") + "')",
       "cloud_api_key_qwen_vl_enc decrypt failed: AES-GCM decrypt failed"},
      {"not base64url", "INSERT INTO settings_kv VALUES ('cloud_api_key_qwen_vl_enc', 'abc+def')",
       "cloud_api_key_qwen_vl_enc not base64url: invalid character '+' at offset 3"},
      {"too short", "INSERT INTO settings_kv VALUES ('cloud_api_key_qwen_vl_enc', 'AAAA')",
       "cloud_api_key_qwen_vl_enc decrypt failed: ciphertext too short: 3 < 28"},
      {"unreadable row", "INSERT INTO settings_kv VALUES ('cloud_api_key_qwen_vl_enc', X'00')",
       ""},  // the database layer's own wording
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM settings_kv");
    exec(c.seed_sql);
    put("cloud_api_key_qwen_vl", "sk-plain-ignored");
    log::ScopedCapture capture;
    const auto key = read_cloud_api_key(connection(), m_key, "qwen-vl");
    ASSERT_TRUE(key.has_value()) << key.error().message;
    EXPECT_EQ(*key, std::nullopt);
    const auto warnings = warnings_in(capture);
    ASSERT_EQ(warnings.size(), 1u);
    // Target and message are compared exactly, and the fields come in a fixed order: provider,
    // then error.
    EXPECT_EQ(warnings[0].target, "kestrova_lib::app::commands::settings");
    EXPECT_EQ(warnings[0].message, "cloud api key decrypt failed; degrading to missing (user must reconfigure)");
    ASSERT_EQ(warnings[0].fields.size(), 2u);
    EXPECT_EQ(warnings[0].fields[0], (std::pair<std::string, std::string>{"provider", "qwen-vl"}));
    EXPECT_EQ(warnings[0].fields[1].first, "error");
    // An empty expected text means only the error field's name is checked.
    if (!c.error.empty()) {
      EXPECT_EQ(warnings[0].fields[1].second, c.error);
    }
    // The ignored plain key's text must not reach the log.
    EXPECT_EQ(capture.all_text().find("sk-plain-ignored"), std::string::npos);
  }
}

TEST_F(SettingsTest, AnUnreadableProxyKeyFailsTheLocalEngineCheck) {
  put("cloud_api_key_gpt_proxy_enc", stored_on_other_device("sk-old-proxy"));
  log::ScopedCapture capture;
  // A proxy key that does not open counts as absent for the local-engine rule, so this patch is
  // refused as if no key were stored, and the failed decrypt still logs one warning.
  const auto result = update_settings(connection(), m_key, {.ocr_engine = "local", .gpt_proxy_base_url = "http://127.0.0.1/"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            (CommandError{ErrorCode::DomainError, "cloud_api_key_gpt_proxy is required when ocr_engine=local"}));
  EXPECT_EQ(warnings_in(capture).size(), 1u);
}

// Presence in the view follows the same rule as the key read. A vault form that opens here is
// present even when empty. One that does not open hides a plain key beside it, and a blank vault
// form falls back to the plain key.
TEST_F(SettingsTest, AKeyCountsAsPresentOnlyWhenItOpensOnThisDevice) {
  struct Case {
    const char* name;
    Rows stored;
    bool present;
  };
  const Case cases[] = {
      {"encrypted here", {{"cloud_api_key_qwen_vl_enc", *vault::encrypt_api_key("sk-here", m_key)}}, true},
      {"an empty key encrypted here", {{"cloud_api_key_qwen_vl_enc", *vault::encrypt_api_key("", m_key)}}, true},
      {"encrypted under another identity", {{"cloud_api_key_qwen_vl_enc", stored_on_other_device("sk-old")}}, false},
      {"not base64url", {{"cloud_api_key_qwen_vl_enc", "abc+def"}}, false},
      {"unreadable beside a plain key",
       {{"cloud_api_key_qwen_vl_enc", stored_on_other_device("sk-old")}, {"cloud_api_key_qwen_vl", "sk-plain"}},
       false},
      {"a plain key only", {{"cloud_api_key_qwen_vl", "sk-plain"}}, true},
      {"a blank vault form beside a plain key", {{"cloud_api_key_qwen_vl_enc", "  "}, {"cloud_api_key_qwen_vl", "sk"}}, true},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM settings_kv");
    for (const auto& [key, value] : c.stored) put(key, value);
    const auto view = get_settings(connection(), m_key);
    ASSERT_TRUE(view.has_value()) << view.error().message;
    EXPECT_EQ(view->cloud_api_key_present.at("qwen-vl"), c.present);
    // Presence and the key the recognition would use agree.
    EXPECT_EQ(read_cloud_api_key(connection(), m_key, "qwen-vl").value().has_value(), c.present);
  }

  // A proxy key that no longer opens is reported missing, so the dialog asks for it again and
  // a save that brings a new one succeeds.
  exec("DELETE FROM settings_kv");
  put("gpt_proxy_base_url", "http://127.0.0.1:9/v1");
  put("cloud_api_key_gpt_proxy_enc", stored_on_other_device("sk-old-proxy"));
  EXPECT_FALSE(get_settings(connection(), m_key)->cloud_api_key_present.at("gpt-proxy"));
  // The URL is already stored and the engine defaults to local, so giving only a new proxy key
  // satisfies the local-engine rules and replaces the unreadable form.
  const auto saved = update_settings(connection(), m_key, {.cloud_api_key_gpt_proxy = "sk-new-proxy"});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_TRUE(saved->cloud_api_key_present.at("gpt-proxy"));
}

// The rules compare the patch with the values in effect. Fields equal to them, including a model
// that matches after trimming, skip the rules, while a new model, URL or key triggers them.
TEST_F(SettingsTest, TheLocalEngineRulesApplyOnlyToPatchesThatChangeTheEngineOrTheProxy) {
  // The defaults: the local engine, no proxy URL, no proxy key.
  struct Case {
    const char* name;
    PartialGlobalSettings patch;
    std::optional<std::string> refused;  // none: accepted
  };
  const std::string base_url_missing = "gpt_proxy_base_url is required when ocr_engine=local";
  const Case cases[] = {
      {"the rate and the capital alone", {.default_rate = "45", .exposure_capital = "12.5"}, std::nullopt},
      {"with the engine and the proxy as they are",
       {.default_rate = "45", .ocr_engine = "local", .gpt_proxy_base_url = "", .gpt_proxy_model = "gpt-4o"},
       std::nullopt},
      {"a proxy model with white space around the one in effect", {.gpt_proxy_model = " gpt-4o "}, std::nullopt},
      {"another proxy model", {.default_rate = "45", .gpt_proxy_model = "gpt-4o-mini"}, base_url_missing},
      {"a proxy URL without a key",
       {.gpt_proxy_base_url = "http://127.0.0.1:9/v1"},
       "cloud_api_key_gpt_proxy is required when ocr_engine=local"},
      {"a proxy key without a URL", {.cloud_api_key_gpt_proxy = "sk"}, base_url_missing},
      {"to the cloud engine", {.ocr_engine = "cloud"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM settings_kv");
    const auto result = update_settings(connection(), m_key, c.patch);
    if (c.refused) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), (CommandError{ErrorCode::DomainError, *c.refused}));
      // A refused case leaves the table empty.
      EXPECT_TRUE(rows().empty());
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
    }
  }
  // Back from the cloud engine to the local one is a change of the engine: checked.
  exec("DELETE FROM settings_kv");
  // With cloud stored, a patch to local is a change of engine and fails first on the missing URL.
  put("ocr_engine", "cloud");
  const auto back = update_settings(connection(), m_key, {.ocr_engine = "local"});
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error(), (CommandError{ErrorCode::DomainError, base_url_missing}));
}

// An unreadable vault form degrades to no key with a warning, but a plain row that cannot be read
// as text fails the call with a DbError.
TEST_F(SettingsTest, AFailedPlainKeyReadReachesTheCaller) {
  exec("INSERT INTO settings_kv VALUES ('cloud_api_key_baidu', X'00')");
  const auto key = read_cloud_api_key(connection(), m_key, "baidu");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().code, ErrorCode::DbError);
}

// The seeded rows cover the move's cases: a plain qwen-vl key with spaces, a blank claude-vision
// key, and a baidu plain key beside an existing vault form.
TEST_F(SettingsTest, LegacyPlainKeysMoveIntoTheVault) {
  const std::string existing = *vault::encrypt_api_key("sk-already-encrypted", m_key);
  exec("INSERT INTO settings_kv VALUES ('cloud_api_key_qwen_vl', ' sk-legacy-qwen ')");
  exec("INSERT INTO settings_kv VALUES ('cloud_api_key_claude_vision', '\t ')");
  exec("INSERT INTO settings_kv VALUES ('cloud_api_key_baidu', 'sk-legacy-baidu')");
  exec("INSERT INTO settings_kv VALUES ('cloud_api_key_baidu_enc', '" + existing + "')");

  ASSERT_TRUE(migrate_legacy_api_keys(connection(), m_key).has_value());
  const Rows after = rows();
  EXPECT_FALSE(after.contains("cloud_api_key_qwen_vl"));
  // The moved key keeps its spaces after decryption.
  EXPECT_EQ(read_cloud_api_key(connection(), m_key, "qwen-vl").value(), " sk-legacy-qwen ");
  // A blank plain key is left where it is and counts as no key.
  EXPECT_EQ(after.at("cloud_api_key_claude_vision"), "\t ");
  EXPECT_FALSE(after.contains("cloud_api_key_claude_vision_enc"));
  // A provider that already has a vault form keeps it; its plain key is dropped unencrypted.
  EXPECT_FALSE(after.contains("cloud_api_key_baidu"));
  EXPECT_EQ(after.at("cloud_api_key_baidu_enc"), existing);

  const auto settings = get_settings(connection(), m_key).value();
  // Presence reflects the move: qwen-vl and baidu count through their vault forms, and
  // claude-vision does not, because its blank plain key counts as none.
  EXPECT_EQ(settings.cloud_api_key_present,
            (std::map<std::string, bool>{{"baidu", true}, {"claude-vision", false}, {"gpt-proxy", false}, {"qwen-vl", true}}));

  // Once moved there is nothing left to do.
  const Rows moved = rows();
  // A second run finds nothing to move and leaves the snapshot unchanged.
  ASSERT_TRUE(migrate_legacy_api_keys(connection(), m_key).has_value());
  EXPECT_EQ(rows(), moved);
}

// A patch refused in validation leaves the plain key in place, while even an empty valid patch
// moves it into the vault, so the move runs only once validation passes.
TEST_F(SettingsTest, OnlyValidPatchesRunTheKeyMove) {
  exec("INSERT INTO settings_kv VALUES ('cloud_api_key_qwen_vl', 'sk-legacy')");
  ASSERT_FALSE(update_settings(connection(), m_key, {.ocr_engine = "gpu"}).has_value());
  EXPECT_EQ(stored("cloud_api_key_qwen_vl"), "sk-legacy");
  const auto result = update_settings(connection(), m_key, {});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(stored("cloud_api_key_qwen_vl"), std::nullopt);
  EXPECT_EQ(read_cloud_api_key(connection(), m_key, "qwen-vl").value(), "sk-legacy");
}

TEST_F(SettingsTest, SavedKeysAppearNowhereInClearText) {
  const std::string proxy_key = "sk-PROXY-7f3a91c2e8";
  const std::string qwen_key = "sk-QWEN-55d0b6e4aa";
  log::ScopedCapture capture;
  // Both keys go through one update; the view JSON, the captured log text and the database files
  // are then searched for each key's text.
  const auto result = update_settings(connection(), m_key, {.ocr_engine = "local",
                                                     .cloud_api_key_qwen_vl = qwen_key,
                                                     .cloud_api_key_gpt_proxy = proxy_key,
                                                     .gpt_proxy_base_url = "  http://127.0.0.1:8080/v1  "});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const std::string view = settings_view_json(*result);
  // A later read in the same process (the recognition command's path) decrypts the key.
  EXPECT_EQ(read_cloud_api_key(connection(), m_key, "gpt-proxy").value(), proxy_key);

  for (const std::string& secret : {proxy_key, qwen_key}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(view.find(secret), std::string::npos);
    EXPECT_EQ(capture.all_text().find(secret), std::string::npos);
    EXPECT_EQ(file_bytes().find(secret), std::string::npos);
  }
  // After closing, the files are searched again, so bytes written out at close are covered as
  // well.
  close();
  for (const std::string& secret : {proxy_key, qwen_key}) EXPECT_EQ(file_bytes().find(secret), std::string::npos);
}

TEST_F(SettingsTest, MovedLegacyKeysLeaveNoClearTextInTheFiles) {
  const std::string legacy_key = "sk-LEGACY-0c9e2b7d41";
  // With secure_delete off, the database may leave freed content in place, so the later checks
  // show that the migration itself removes the plain key's bytes from every file, open and closed.
  exec("PRAGMA secure_delete = OFF");  // whatever the library's build default
  put("cloud_api_key_baidu", legacy_key);
  ASSERT_NE(file_bytes().find(legacy_key), std::string::npos);  // the old version left it in clear
  log::ScopedCapture capture;
  ASSERT_TRUE(migrate_legacy_api_keys(connection(), m_key).has_value());
  EXPECT_EQ(capture.all_text().find(legacy_key), std::string::npos);
  EXPECT_EQ(file_bytes().find(legacy_key), std::string::npos);
  close();
  EXPECT_EQ(file_bytes().find(legacy_key), std::string::npos);
}

}  // namespace
}  // namespace kestrova::settings
