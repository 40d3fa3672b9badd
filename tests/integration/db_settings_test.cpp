// The settings store on a real, migrated database file.
#include "infra/db/connection.hpp"
#include "infra/db/migrations.hpp"
#include "infra/db/open.hpp"
#include "infra/db/settings_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kestrova::db {
namespace {

using testing::TempDir;

// Each test gets a fresh database file in its own temporary directory, opened and brought to the
// program's schema before the test body runs; a failed open or migration stops the test in SetUp.
class DbSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(m_dir / "kestrova.db");
    ASSERT_TRUE(opened.has_value());
    // The connection sits in an optional because it can only be built once the open has succeeded.
    m_connection.emplace(std::move(*opened));
    ASSERT_TRUE(run_migrations(*m_connection, program_migrations()).has_value());
  }

  // Empties the settings table and then writes the given rows, so each table-driven case sees
  // exactly its own rows and nothing an earlier case left behind.
  void store(const std::vector<std::pair<std::string, std::string>>& rows) {
    ASSERT_TRUE(m_connection->execute("DELETE FROM settings_kv"));
    for (const auto& [key, value] : rows) ASSERT_TRUE(put_setting(*m_connection, key, value).has_value());
  }

  TempDir m_dir;
  std::optional<Connection> m_connection;
};

// What load_settings is expected to return when every key is absent, with all four providers
// marked as having no key.
GlobalSettings defaults() {
  return GlobalSettings{"47", "500000.00", "local", std::nullopt,
                        {{"baidu", false}, {"claude-vision", false}, {"gpt-proxy", false}, {"qwen-vl", false}},
                        "0.00", "", "gpt-4o"};
}

TEST_F(DbSettings, LoadGivesStoredTextsAndDefaultsForAbsentKeys) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;
    GlobalSettings want;
  };
  // Builds an expected value by applying one change to the defaults, so each case states only the
  // fields that differ from them.
  auto with = [](auto change) {
    GlobalSettings s = defaults();
    change(s);
    return s;
  };
  const Case cases[] = {
      {"empty table", {}, defaults()},
      {"every value stored, kept exactly",
       {{"default_rate", " 40.5 "}, {"default_balance", "1000"}, {"ocr_engine", "cloud"}, {"cloud_ocr_provider", "baidu"},
        {"exposure_capital", "12.30"}, {"gpt_proxy_base_url", "http://127.0.0.1:9/v1"}, {"gpt_proxy_model", "m"}},
       GlobalSettings{" 40.5 ", "1000", "cloud", "baidu",
                      {{"baidu", false}, {"claude-vision", false}, {"gpt-proxy", false}, {"qwen-vl", false}},
                      "12.30", "http://127.0.0.1:9/v1", "m"}},
      {"a stored empty text is not replaced by the default", {{"gpt_proxy_model", ""}, {"default_rate", ""}},
       with([](GlobalSettings& s) { s.gpt_proxy_model = ""; s.default_rate = ""; })},
      {"values are never validated", {{"default_rate", "abc"}, {"cloud_ocr_provider", "gpt-proxy"}},
       with([](GlobalSettings& s) { s.default_rate = "abc"; s.cloud_ocr_provider = "gpt-proxy"; })},
      {"an encrypted key of white space only is not present",
       {{"cloud_api_key_qwen_vl_enc", " \t\xE3\x80\x80\xC2\xA0 "}}, defaults()},
      {"a plain key alone counts", {{"cloud_api_key_claude_vision", "  sk-1 "}},
       with([](GlobalSettings& s) { s.cloud_api_key_present["claude-vision"] = true; })},
      {"a blank encrypted key with a non-blank plain key counts",
       {{"cloud_api_key_baidu_enc", ""}, {"cloud_api_key_baidu", "k"}},
       with([](GlobalSettings& s) { s.cloud_api_key_present["baidu"] = true; })},
      {"the proxy has an encrypted key only", {{"cloud_api_key_gpt_proxy_enc", "AAAA"}, {"cloud_api_key_gpt_proxy", "k"}},
       with([](GlobalSettings& s) { s.cloud_api_key_present["gpt-proxy"] = true; })},
      {"unknown keys carry no behaviour", {{"sound_enabled", "1"}, {"cloud_api_key_gpt_proxy", "k"}}, defaults()},
  };
  // All cases share one connection; store clears the table first, and SCOPED_TRACE names the
  // failing case in any assertion message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.rows);
    auto loaded = load_settings(*m_connection);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(*loaded, c.want);
  }
}

TEST_F(DbSettings, SingleKeyOperations) {
  Connection& db = *m_connection;
  // An absent key reads as nullopt, and only then does get_setting_or fall back to its default.
  EXPECT_EQ(get_setting(db, "ocr_engine").value(), std::nullopt);
  EXPECT_EQ(get_setting_or(db, "ocr_engine", "local").value(), "local");

  ASSERT_TRUE(put_setting(db, "ocr_engine", "cloud").has_value());
  ASSERT_TRUE(put_setting(db, "ocr_engine", "").has_value());  // a second write replaces the row
  EXPECT_EQ(get_setting(db, "ocr_engine").value(), std::optional<std::string>(""));
  // A stored empty text is a present value, so the default "local" is not used.
  EXPECT_EQ(get_setting_or(db, "ocr_engine", "local").value(), "");

  ASSERT_TRUE(delete_setting(db, "ocr_engine").has_value());
  ASSERT_TRUE(delete_setting(db, "ocr_engine").has_value());  // deleting an absent key is no error
  EXPECT_EQ(get_setting(db, "ocr_engine").value(), std::nullopt);

  // Keys and values are bound, never spliced into the statement.
  const std::string hostile = "x'); DROP TABLE settings_kv; --";
  ASSERT_TRUE(put_setting(db, hostile, hostile).has_value());
  EXPECT_EQ(get_setting(db, hostile).value(), std::optional<std::string>(hostile));
}

// A failure inside the store surfaces as an error whose message is the database library's own
// text, both for a value of the wrong storage class and for a missing table.
TEST_F(DbSettings, DatabaseFailuresCarryTheDatabaseMessage) {
  // A value stored as a blob is not text: reading it fails instead of converting it.
  ASSERT_TRUE(m_connection->execute("INSERT INTO settings_kv VALUES ('default_balance', x'3130')"));
  auto loaded = load_settings(*m_connection);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, "Invalid column type Blob at index: 0, name: value");

  // An in-memory database whose settings table is then dropped, so every store call below meets
  // the same missing-table error.
  Connection bare = open_memory_database();
  ASSERT_TRUE(bare.execute("DROP TABLE settings_kv"));
  struct Case {
    const char* name;
    std::optional<std::string> error;
  };
  // Takes any of the store's result types by value and reduces it to its error message, or nullopt
  // on success, so all four calls compare against one text.
  auto error_of = [](auto result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error().message;
  };
  const std::string want = "no such table: settings_kv";
  const Case cases[] = {
      {"load", error_of(load_settings(bare))},
      {"read with default", error_of(get_setting_or(bare, "default_rate", "47"))},
      {"write", error_of(put_setting(bare, "default_rate", "47"))},
      {"delete", error_of(delete_setting(bare, "default_rate"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, want);
  }
}

// Provider identifiers are matched byte for byte: another letter case, a trailing space or an
// empty identifier finds nothing.
TEST(DbSettingsProviders, LookupIsByExactIdentifier) {
  ASSERT_NE(find_cloud_provider("claude-vision"), nullptr);
  EXPECT_EQ(find_cloud_provider("claude-vision")->encrypted_key, "cloud_api_key_claude_vision_enc");
  EXPECT_EQ(find_cloud_provider("Baidu"), nullptr);
  EXPECT_EQ(find_cloud_provider("baidu "), nullptr);
  EXPECT_EQ(find_cloud_provider(""), nullptr);
}

}  // namespace
}  // namespace kestrova::db
