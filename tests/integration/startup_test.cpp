// Start-up as the program runs it: the harness binary with a chosen environment.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using kestrova::testing::binary_path;
using kestrova::testing::EnvChanges;
using kestrova::testing::run_process;
using kestrova::testing::TempDir;

namespace {

const char* k_version_reply = R"({"ok":true,"value":"0.1.2"})";

// The data-folder variables removed, so only what a case sets counts.
EnvChanges clean_env(EnvChanges extra) {
  EnvChanges env{{"KESTROVA_DB_PATH", std::nullopt}, {"LOCALAPPDATA", std::nullopt}, {"APPDATA", std::nullopt},
                 {"XDG_DATA_HOME", std::nullopt},    {"KESTROVA_LOG", std::nullopt}, {"NO_COLOR", "1"}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

kestrova::testing::ProcessResult invoke_version(const EnvChanges& env) {
  return run_process(binary_path("kestrova-harness"), {"--invoke", "cmd_get_app_version", "{}"}, env);
}

std::string last_line(const std::string& out) {
  auto trimmed = out.substr(0, out.find_last_not_of('\n') + 1);
  auto nl = trimmed.rfind('\n');
  return nl == std::string::npos ? trimmed : trimmed.substr(nl + 1);
}

int user_version(const fs::path& db) {
  sqlite3* handle = nullptr;
  sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(handle, "PRAGMA user_version", -1, &stmt, nullptr);
  int version = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return version;
}

}  // namespace

TEST(Startup, CreatesTheFoldersTheDatabaseAndTheStagingFolder) {
  TempDir tmp;
  fs::path db = tmp.path() / "a" / "b" / "k.db";
  auto result = invoke_version(clean_env({{"KESTROVA_DB_PATH", db.string()}}));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(last_line(result.out), k_version_reply);
  EXPECT_TRUE(fs::is_regular_file(db));
  EXPECT_TRUE(fs::is_directory(db.parent_path() / "csv-staging"));
  EXPECT_EQ(user_version(db), 2);
}

TEST(Startup, FallsBackToMemoryWhenTheFolderOrFileCannotBeUsed) {
  TempDir tmp;
  kestrova::testing::write_file(tmp / "plain-file", "not a folder");
  fs::create_directories(tmp / "a-folder.db");
  struct Case {
    const char* name;
    fs::path db_path;
    std::string want_line;
  } cases[] = {
      {"folder cannot be created", tmp / "plain-file" / "sub" / "k.db",
       "ERROR kestrova: !!! failed to create db parent dir; falling back to in-memory db. db_path=" +
           (tmp / "plain-file" / "sub" / "k.db").string() + " parent=" + (tmp / "plain-file" / "sub").string() +
           " error="},
      {"file cannot be opened", tmp / "a-folder.db",
       "ERROR kestrova: !!! failed to open persistent db; falling back to in-memory db. db_path=" +
           (tmp / "a-folder.db").string() + " error="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = invoke_version(clean_env({{"KESTROVA_DB_PATH", c.db_path.string()}}));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find(c.want_line), std::string::npos) << result.out;
    EXPECT_EQ(last_line(result.out), k_version_reply);
  }
  // The folder that could not be made holds no database afterwards.
  EXPECT_FALSE(fs::exists(tmp / "plain-file" / "sub"));
}

TEST(Startup, DatabaseNewerThanTheProgramEndsStartUpAndStaysUntouched) {
  TempDir tmp;
  fs::path db = tmp / "k.db";
  {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    // As a newer program would have left it: in write-ahead-log mode, at schema version 3.
    sqlite3_exec(handle, "PRAGMA journal_mode='WAL'; CREATE TABLE t(x); PRAGMA user_version = 3;", nullptr, nullptr,
                 nullptr);
    sqlite3_close(handle);
  }
  std::string before = kestrova::testing::read_file(db);
  auto result = invoke_version(clean_env({{"KESTROVA_DB_PATH", db.string()}}));
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_TRUE(result.err.starts_with("run migrations: ")) << result.err;
  EXPECT_TRUE(kestrova::testing::read_file(db) == before) << "the database file changed";
  EXPECT_EQ(result.out.find("\"ok\""), std::string::npos);
}

TEST(Startup, EmptyDatabasePathCountsAsUnset) {
  // An empty name would make SQLite open a private temporary database, and every bet would
  // vanish at exit; the data folder is used instead.
  TempDir tmp;
  auto result = invoke_version(clean_env({{"KESTROVA_DB_PATH", ""}, {"HOME", tmp.path().string()},
                                          {"KESTROVA_LOG", "info"}}));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  fs::path want = tmp.path() / ".local" / "share" / "kestrova" / "kestrova.db";
  EXPECT_TRUE(fs::is_regular_file(want));
  EXPECT_NE(result.out.find("kestrova persistent db opened db_path=" + want.string()), std::string::npos)
      << result.out;
}

TEST(Startup, LogFilterAndColour) {
  TempDir tmp;
  fs::path db = tmp / "k.db";
  struct Case {
    const char* name;
    EnvChanges env;
    bool want_info;
    bool want_colour;
  } cases[] = {
      {"unset: errors only", {{"KESTROVA_LOG", std::nullopt}}, false, false},
      {"bare level", {{"KESTROVA_LOG", "info"}}, true, false},
      {"target directive", {{"KESTROVA_LOG", "kestrova=info"}}, true, false},
      {"other target only", {{"KESTROVA_LOG", "kestrova::shell=debug"}}, false, false},
      {"invalid directive skipped", {{"KESTROVA_LOG", "bogus,info"}}, true, false},
      {"colour unless NO_COLOR", {{"KESTROVA_LOG", "info"}, {"NO_COLOR", ""}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvChanges env = clean_env({{"KESTROVA_DB_PATH", db.string()}});
    for (const auto& [k, v] : c.env) env[k] = v;
    auto result = invoke_version(env);
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out.find("kestrova persistent db opened") != std::string::npos, c.want_info) << result.out;
    EXPECT_EQ(result.out.find("\x1b[") != std::string::npos, c.want_colour) << result.out;
  }
}
