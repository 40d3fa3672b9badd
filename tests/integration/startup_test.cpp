// Start-up as the program runs it: the harness binary with a chosen environment.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "infra/db/connection.hpp"
#include "infra/db/file_check.hpp"
#include "infra/db/migrations.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using kestrova::testing::binary_path;
using kestrova::testing::EnvChanges;
using kestrova::testing::ChildProcess;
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
  // As a newer program would have left it, marked as the program's and at schema version 3, in
  // either journal mode: the start ends before anything writes to it or lays a file beside it.
  for (const char* journal_mode : {"WAL", "DELETE"}) {
    SCOPED_TRACE(journal_mode);
    TempDir tmp;
    fs::path db = tmp / "k.db";
    {
      sqlite3* handle = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
      const std::string sql = std::string("PRAGMA journal_mode='") + journal_mode +
                              "'; CREATE TABLE t(x); PRAGMA user_version = 3; PRAGMA application_id = " +
                              std::to_string(kestrova::db::KESTROVA_APPLICATION_ID) + ";";
      ASSERT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(handle);
    }
    fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::string before = kestrova::testing::read_file(db);
    auto result = invoke_version(clean_env({{"KESTROVA_DB_PATH", db.string()}}));
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_TRUE(result.err.starts_with("run migrations: DbNewerThanApp { db_version: 3, app_max: 2 }")) << result.err;
    EXPECT_TRUE(kestrova::testing::read_file(db) == before) << "the database file changed";
    EXPECT_EQ(fs::status(db).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    for (const char* beside : {"-wal", "-shm", "-journal"}) {
      EXPECT_FALSE(fs::exists(db.string() + beside)) << beside;
    }
    EXPECT_EQ(result.out.find("\"ok\""), std::string::npos);
  }
}

namespace {

nlohmann::json storage_status(const EnvChanges& env, bool without_file_permission_override = false) {
  std::vector<std::string> args{"--invoke", "cmd_get_storage_status", "{}"};
  std::string program = binary_path("kestrova-harness");
  // Root reads and writes everything; without these capabilities a read-only folder is one.
  if (without_file_permission_override && ::geteuid() == 0) {
    args.insert(args.begin(), {"--inh-caps=-dac_override,-dac_read_search",
                               "--bounding-set=-dac_override,-dac_read_search", program});
    program = "/usr/bin/setpriv";
  }
  auto result = run_process(program, args, env);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  auto envelope = nlohmann::json::parse(last_line(result.out), nullptr, false);
  EXPECT_FALSE(envelope.is_discarded()) << result.out;
  if (envelope.is_discarded()) return {};
  EXPECT_EQ(envelope.at("ok"), true);
  return envelope.at("value");
}

}  // namespace

TEST(Startup, StorageStatusTellsWhetherTheDataAreKept) {
  TempDir tmp;
  // A real database, cut short: its header promises pages that are not there.
  fs::path whole = tmp / "whole.db";
  ASSERT_EQ(invoke_version(clean_env({{"KESTROVA_DB_PATH", whole.string()}})).exit_code, 0);
  ASSERT_GT(fs::file_size(whole), 8192u);
  fs::copy_file(whole, tmp / "truncated.db");
  fs::resize_file(tmp / "truncated.db", 5000);
  kestrova::testing::write_file(tmp / "text.db", "these are not the bytes of a database\n");
  fs::create_directories(tmp / "read-only");
  fs::permissions(tmp / "read-only", fs::perms::owner_read | fs::perms::owner_exec);

  struct Case {
    const char* name;
    fs::path db;
    std::optional<std::string> reason;  // none: persistent
    bool damaged = false;  // the file is read as it stands and no change is taken
  } cases[] = {
      {"a database file", whole, std::nullopt},
      {"a new file", tmp / "new.db", std::nullopt},
      {"a file that is not SQLite", tmp / "text.db", "not a data file of this program: it is not an SQLite database"},
      {"a truncated file", tmp / "truncated.db", "database disk image is malformed"},
      {"a read-only folder", tmp / "read-only" / "k.db", "unable to open database file"},
      {"a folder that cannot be created", tmp / "text.db" / "sub" / "k.db", "cannot create the folder "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = storage_status(clean_env({{"KESTROVA_DB_PATH", c.db.string()}}), true);
    EXPECT_EQ(status.value("persistent", true), !c.reason || c.damaged);
    EXPECT_EQ(status.value("damaged", false), c.damaged);
    EXPECT_EQ(status.value("readOnly", false), c.damaged);
    EXPECT_EQ(status.value("dbPath", ""), c.db.string());
    if (c.reason) {
      EXPECT_TRUE(status.value("reason", "").starts_with(*c.reason)) << status.dump();
    } else {
      EXPECT_FALSE(status.contains("reason")) << status.dump();
    }
  }
  fs::permissions(tmp / "read-only", fs::perms::owner_all);
}

TEST(Startup, PathsThatLookLikeUrisOrMemoryAreFiles) {
  // Run in a folder of its own, as the names are relative.
  TempDir tmp;
  for (const char* name : {"file:k.db?mode=memory", ":memory:", "file::memory:?cache=shared"}) {
    SCOPED_TRACE(name);
    const auto run = [&](const std::string& command, const std::string& payload) {
      return run_process("/bin/sh", {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", tmp.path().string(),
                                     binary_path("kestrova-harness"), "--invoke", command, payload},
                         clean_env({{"KESTROVA_DB_PATH", name}}));
    };
    auto started = run("cmd_start_new_session", R"({"args":{"periodId":"URI","balance":"100.00","rate":"47"}})");
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_NE(started.out.find(R"("periodId":"URI")"), std::string::npos) << started.out;
    // A second process finds the session: it went to a file of exactly that name.
    auto again = run("cmd_get_session_snapshot", "{}");
    EXPECT_NE(again.out.find(R"("periodId":"URI")"), std::string::npos) << again.out;
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / name));
    EXPECT_EQ(user_version(tmp.path() / name), 2);
    fs::remove(tmp.path() / name);
  }
}

TEST(Startup, TwoFirstStartsOnOneFreshFileBothSucceed) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    TempDir tmp;
    const auto env = clean_env({{"KESTROVA_DB_PATH", (tmp / "k.db").string()}});
    // Both end up on the file, neither in memory.
    auto first = std::async(std::launch::async, [&] { return storage_status(env); });
    auto second = std::async(std::launch::async, [&] { return storage_status(env); });
    for (auto* run : {&first, &second}) {
      auto status = run->get();
      EXPECT_EQ(status.value("persistent", false), true) << status.dump();
    }
    EXPECT_EQ(user_version(tmp / "k.db"), 2);
  }
}

// Another start making the same fresh file holds its first change open: its journal lies beside
// a file with no tables yet. The journal is that start's change in progress, not another
// program's unfinished one: the start waits for it and then takes the file as its ledger.
TEST(Startup, AJournalOfAWriterAtWorkIsWaitedForAndNotTakenForAnotherProgramsChange) {
  TempDir tmp;
  const fs::path db = tmp / "k.db";
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  // One page on disk and nothing in it, then a change begun that has written its journal.
  ASSERT_EQ(sqlite3_exec(writer, "CREATE TABLE t(x); DROP TABLE t; VACUUM; BEGIN IMMEDIATE; CREATE TABLE t(x);", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  ASSERT_GT(fs::file_size(db), 0u);
  ASSERT_GT(fs::file_size(db.string() + "-journal"), 0u);
  auto status = std::async(std::launch::async, [&] { return storage_status(clean_env({{"KESTROVA_DB_PATH", db.string()}})); });
  // The start waits on the writer's lock: it is still waiting when the change is given up.
  EXPECT_EQ(status.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  ASSERT_EQ(sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  const auto found = status.get();
  EXPECT_EQ(found.value("persistent", false), true) << found.dump();
  EXPECT_FALSE(found.contains("reason")) << found.dump();
  EXPECT_EQ(user_version(db), 2);
}

TEST(Startup, TheDataAreReadableByTheirOwnerOnly) {
  TempDir tmp;
  const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  const fs::path db = tmp / "data" / "kestrova" / "k.db";
  // An earlier run left the file and the staging folder open to everyone.
  fs::create_directories(db.parent_path() / "csv-staging");
  ASSERT_EQ(invoke_version(clean_env({{"KESTROVA_DB_PATH", (tmp / "old.db").string()}})).exit_code, 0);
  fs::rename(tmp / "old.db", db);
  fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(db.parent_path() / "csv-staging", fs::perms::all);

  const fs::path fresh = tmp / "new" / "a" / "k.db";
  ChildProcess kept(binary_path("kestrova-harness"), {}, clean_env({{"KESTROVA_DB_PATH", db.string()}}));
  ChildProcess created(binary_path("kestrova-harness"), {}, clean_env({{"KESTROVA_DB_PATH", fresh.string()}}));
  ASSERT_TRUE(kept.read_line().has_value()) << kept.report();
  ASSERT_TRUE(created.read_line().has_value()) << created.report();

  const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  for (const fs::path& base : {db, fresh}) {
    SCOPED_TRACE(base.string());
    // Both servers hold their connection open, so the side files exist now.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path file = base.string() + suffix;
      ASSERT_TRUE(fs::exists(file)) << file;
      EXPECT_EQ(mode(file), owner_rw) << file;
    }
    EXPECT_EQ(mode(base.parent_path() / "csv-staging"), fs::perms::owner_all);
  }
  // Folders the program creates are its own; one it found (tmp/data) is left as it was.
  EXPECT_EQ(mode(tmp / "new"), fs::perms::owner_all);
  EXPECT_EQ(mode(fresh.parent_path()), fs::perms::owner_all);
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

// ---- the data file when it is not what the program expects

namespace {

void exec_sql(const fs::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(handle);
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// How a case runs the harness: as it is, without root's right to write what it may not, or with
// the file's folder mounted read-only.
enum class Runner { Plain, WithoutOverride, ReadOnlyMount };

// One --invoke of the harness on `db`; the envelope's value, or null when it could not be read.
nlohmann::json invoke_on(const fs::path& db, Runner runner, const std::string& command, const std::string& payload) {
  std::vector<std::string> args{"--invoke", command, payload};
  std::string program = binary_path("kestrova-harness");
  if (runner == Runner::WithoutOverride && ::geteuid() == 0) {
    args.insert(args.begin(), {"--inh-caps=-dac_override,-dac_read_search",
                               "--bounding-set=-dac_override,-dac_read_search", program});
    program = "/usr/bin/setpriv";
  } else if (runner == Runner::ReadOnlyMount) {
    std::vector<std::string> prefix;
    if (::geteuid() != 0) prefix = {"--user", "--map-root-user"};
    prefix.insert(prefix.end(), {"--mount", "sh", "-c", R"(mount --bind -o ro "$1" "$1" && shift && exec "$@")", "sh",
                                 db.parent_path().string(), program});
    args.insert(args.begin(), prefix.begin(), prefix.end());
    program = "/usr/bin/unshare";
  }
  auto result = run_process(program, args, clean_env({{"KESTROVA_DB_PATH", db.string()}}));
  EXPECT_EQ(result.exit_code, 0) << result.err << result.out;
  auto envelope = nlohmann::json::parse(last_line(result.out), nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) {
    ADD_FAILURE() << command << ": " << result.out << result.err;
    return nullptr;
  }
  return envelope.value("ok", false) ? envelope.at("value") : envelope.at("error");
}

// A ledger of this program holding one session with 10.00 on number 7; its session id.
std::string make_ledger(const fs::path& db) {
  auto started = invoke_on(db, Runner::Plain, "cmd_start_new_session",
                           R"({"args":{"periodId":"P","balance":"500000.00","rate":"47"}})");
  const std::string session = started.at("snapshot").at("sessionId").get<std::string>();
  auto placed = invoke_on(db, Runner::Plain, "cmd_place_bet",
                          R"({"args":{"sessionId":")" + session + R"(","number":7,"amount":"10","baseRevision":0}})");
  EXPECT_EQ(placed.value("ok", false), true) << placed.dump();
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  return session;
}

// The file, its mode and what lies beside it as they were: a journal as it was, no other file.
void expect_untouched(const fs::path& db, const std::string& bytes, fs::perms mode,
                      const std::optional<std::string>& journal = std::nullopt) {
  EXPECT_TRUE(kestrova::testing::read_file(db) == bytes) << "the file changed";
  EXPECT_EQ(mode_of(db), mode);
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  EXPECT_FALSE(fs::exists(db.string() + "-shm"));
  if (journal) {
    EXPECT_TRUE(fs::exists(db.string() + "-journal") && kestrova::testing::read_file(db.string() + "-journal") == *journal)
        << "the journal beside the file changed";
  } else {
    EXPECT_FALSE(fs::exists(db.string() + "-journal"));
  }
}

// Another program's rollback-journal file as that program leaves it when it dies in the middle
// of a change: pages of the change already in the file, their old contents in a journal beside
// it, which SQLite would roll back into the file at its first read.
void make_hot_journal(const fs::path& db) {
  const fs::path origin = db.parent_path() / "origin.db";
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(origin.c_str(), &handle), SQLITE_OK);
  const char* sql =
      "CREATE TABLE notes(text); INSERT INTO notes VALUES ('kept'); PRAGMA cache_size = 2; BEGIN; "
      "UPDATE notes SET text = 'half done'; WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 40) "
      "INSERT INTO notes SELECT randomblob(3000) FROM r;";
  ASSERT_EQ(sqlite3_exec(handle, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  // The change spilled into the file: both are copied while it is open, so no lock stands on
  // the copies.
  ASSERT_GT(fs::file_size(origin.string() + "-journal"), 0u);
  fs::copy_file(origin, db);
  fs::copy_file(origin.string() + "-journal", db.string() + "-journal");
  ASSERT_EQ(sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
  fs::remove(origin);
}

// The first answer of `sql` on the file as it lies, read without a lock or a file beside it.
std::string first_text(const fs::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  const std::string uri = "file:" + db.string() + "?immutable=1";
  EXPECT_EQ(sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr);
  std::string text = sqlite3_step(stmt) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : "";
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return text;
}

std::string pragma_text(const fs::path& db, const std::string& pragma) { return first_text(db, "PRAGMA " + pragma); }

// The page where `index` begins, as offsets into the file (a small ledger's index fits on it).
std::pair<std::size_t, std::size_t> index_page(const fs::path& db, const std::string& index) {
  const std::size_t page_size = std::stoul(pragma_text(db, "page_size"));
  sqlite3* handle = nullptr;
  const std::string uri = "file:" + db.string() + "?immutable=1";
  EXPECT_EQ(sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(handle, "SELECT rootpage FROM sqlite_master WHERE name = ?1", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, index.c_str(), -1, SQLITE_TRANSIENT);
  const std::size_t root = sqlite3_step(stmt) == SQLITE_ROW ? static_cast<std::size_t>(sqlite3_column_int(stmt, 0)) : 0;
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  EXPECT_GT(root, 1u) << index;
  return {(root - 1) * page_size, root * page_size};
}

// One bit of the file flipped: `mask` at `offset` past the first copy of `key` on the page where
// `index` begins.
void flip_in_index(const fs::path& db, const std::string& index, const std::string& key, std::size_t offset,
                   unsigned char mask) {
  const auto [begin, end] = index_page(db, index);
  std::string bytes = kestrova::testing::read_file(db);
  const std::size_t at = bytes.substr(0, end).find(key, begin);
  ASSERT_NE(at, std::string::npos) << key << " is not on the page of " << index;
  bytes[at + offset] = static_cast<char>(bytes[at + offset] ^ mask);
  kestrova::testing::write_file(db, bytes);
}

}  // namespace

TEST(StartupDataFile, AFileOfAnotherProgramIsLeftAsItWasAndTheRunGoesToMemory) {
  const auto with_sql = [](const char* sql) { return [sql](const fs::path& db) { exec_sql(db, sql); }; };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // what the other program left
    const char* named;                          // what the reason names
  } cases[] = {
      {"tables of another program", with_sql("CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT); INSERT INTO notes(text) VALUES('x');"),
       "notes"},
      {"a table named session", with_sql("CREATE TABLE session(id TEXT, who TEXT); INSERT INTO session VALUES('1', 'a');"), "session"},
      {"a write-ahead-logged file", with_sql("PRAGMA journal_mode = WAL; CREATE TABLE items(n); INSERT INTO items VALUES(1);"),
       "items"},
      {"an index and a view only", with_sql("CREATE VIEW v AS SELECT 1;"), "v"},
      {"this program's schema version without its tables", with_sql("CREATE TABLE t(x); PRAGMA user_version = 2;"), "bet_entry"},
      {"the program's seven tables by name, with other columns",
       with_sql("CREATE TABLE session(a, b); CREATE TABLE bet_entry(a, b); CREATE TABLE bet_op_log(a, b); "
                "CREATE TABLE ocr_history(a, b); CREATE TABLE settings_kv(a, b); CREATE TABLE zodiac_year(a, b); "
                "CREATE TABLE lottery_draw(a, b); PRAGMA user_version = 2;"),
       "differ from this program's (bet_entry, bet_op_log"},
      {"a schema version above the program's, with tables of its own", with_sql("CREATE TABLE notes(x); PRAGMA user_version = 3;"),
       "schema version 3 is above this program's 2"},
      {"a schema version above the program's, with no tables", with_sql("PRAGMA user_version = 9;"),
       "schema version 9 is above this program's 2"},
      {"another application's mark", with_sql("PRAGMA application_id = 1234;"), "another application's (application_id 0x000004d2)"},
      {"a one-byte file", [](const fs::path& db) { kestrova::testing::write_file(db, "x"); }, "not an SQLite database"},
      {"a journal of another program's unfinished change", make_hot_journal, "notes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path db = tmp / "other.db";
    c.make(db);
    ASSERT_GT(fs::file_size(db), 0u);
    fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    const std::string before = kestrova::testing::read_file(db);
    std::optional<std::string> journal;
    if (fs::exists(db.string() + "-journal")) journal = kestrova::testing::read_file(db.string() + "-journal");

    auto status = invoke_on(db, Runner::Plain, "cmd_get_storage_status", "{}");
    if (!status.is_object()) continue;  // the run did not answer, which invoke_on reports
    EXPECT_EQ(status.value("persistent", true), false) << status.dump();
    const std::string reason = status.value("reason", "");
    EXPECT_TRUE(reason.starts_with("not a data file of this program")) << reason;
    EXPECT_NE(reason.find(c.named), std::string::npos) << reason;
    // The run itself goes on, in memory.
    auto started = invoke_on(db, Runner::Plain, "cmd_start_new_session",
                             R"({"args":{"periodId":"P","balance":"500000.00","rate":"47"}})");
    EXPECT_EQ(started.is_object() && started.value("ok", false), true) << started.dump();
    expect_untouched(db, before, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                     journal);
  }
}

TEST(StartupDataFile, AnEmptyFileOrAnOlderLedgerIsStillALedgerAndIsMarkedAsTheProgramsOwn) {
  TempDir tmp;
  const fs::path empty = tmp / "empty.db";
  kestrova::testing::write_file(empty, "");
  const fs::path older = tmp / "older.db";
  exec_sql(older, kestrova::db::program_migrations()[0].sql);
  // As this version's predecessors left their ledgers: the whole schema, no mark.
  const fs::path unmarked = tmp / "unmarked.db";
  exec_sql(unmarked, kestrova::db::program_migrations()[0].sql + kestrova::db::program_migrations()[1].sql);
  for (const fs::path& db : {empty, older, unmarked, tmp / "new.db"}) {
    SCOPED_TRACE(db.filename().string());
    auto status = invoke_on(db, Runner::Plain, "cmd_get_storage_status", "{}");
    EXPECT_EQ(status.value("persistent", false), true) << status.dump();
    EXPECT_EQ(status.value("readOnly", true), false) << status.dump();
    EXPECT_EQ(user_version(db), 2);
    EXPECT_EQ(pragma_text(db, "application_id"), std::to_string(kestrova::db::KESTROVA_APPLICATION_ID));
    EXPECT_EQ(mode_of(db), fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(StartupDataFile, ADamagedLedgerIsFoundAtItsStartBeforeAnyChangeIsWrittenToIt) {
  const auto place_bet = [](const std::string& session, int revision) {
    return std::pair{std::string("cmd_place_bet"), R"({"args":{"sessionId":")" + session + R"(","number":8,"amount":"5","baseRevision":)" +
                                                       std::to_string(revision) + "}}"};
  };
  struct Case {
    const char* name;
    // Damages the ledger with `session` (its creation text `created`); gives the change to try.
    std::function<std::pair<std::string, std::string>(const fs::path&, const std::string& session, const std::string& created)> damage;
    bool quick_check_sees_it;
    // The day's session is still found through what the damage left: the change answers it and
    // writes nothing.
    bool may_answer_the_files_session = false;
    // As this version's predecessors left the file: the start must write the mark first, so it
    // checks the file before its first command, and the run goes to memory.
    bool unmarked = false;
  } cases[] = {
      {"a bit in the index copies of the newest session's creation time",
       [](const fs::path& db, const std::string&, const std::string& created) {
         // Its year: 2026 reads 3026 in the index.
         flip_in_index(db, "idx_session_created_at", created, 0, 0x01);
         flip_in_index(db, "idx_session_created_instant", created, 0, 0x01);
         return std::pair{std::string("cmd_start_new_session"), std::string(R"({"args":{"periodId":"P","balance":"500000.00","rate":"47"}})")};
       },
       false, true},
      {"a bit in the operation log's group index",
       [](const fs::path& db, const std::string& session, const std::string&) {
         // The last character of the session id before a row's group id.
         flip_in_index(db, "idx_bet_op_log_group", session, session.size() - 1, 0x01);
         return std::pair{std::string("cmd_undo"), R"({"sessionId":")" + session + R"(","baseRevision":2})"};
       },
       false},
      {"a bit in the stake table's key index",
       [place_bet](const fs::path& db, const std::string& session, const std::string&) {
         // Number 7 right after the session id reads 50.
         flip_in_index(db, "sqlite_autoindex_bet_entry_1", session, session.size(), 0x35);
         return place_bet(session, 2);
       },
       false},
      {"the first bytes of the operation log's root page",
       [place_bet](const fs::path& db, const std::string& session, const std::string&) {
         const auto [begin, end] = index_page(db, "bet_op_log");
         std::string bytes = kestrova::testing::read_file(db);
         for (std::size_t i = begin; i < begin + 16 && i < end; ++i) bytes[i] = '\xff';
         kestrova::testing::write_file(db, bytes);
         return place_bet(session, 2);
       },
       true},
      {"the stake table's key index, in a file not yet marked",
       [place_bet](const fs::path& db, const std::string& session, const std::string&) {
         flip_in_index(db, "sqlite_autoindex_bet_entry_1", session, session.size(), 0x35);
         return place_bet(session, 2);
       },
       false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path db = tmp / "k.db";
    const std::string session = make_ledger(db);
    auto placed = invoke_on(db, Runner::Plain, "cmd_place_bet",
                            R"({"args":{"sessionId":")" + session + R"(","number":9,"amount":"20","baseRevision":1}})");
    ASSERT_EQ(placed.value("ok", false), true) << placed.dump();
    ASSERT_EQ(pragma_text(db, "integrity_check"), "ok");
    if (c.unmarked) exec_sql(db, "PRAGMA application_id = 0; PRAGMA journal_mode = DELETE;");
    const auto [command, payload] = c.damage(db, session, first_text(db, "SELECT created_at FROM session"));
    EXPECT_EQ(pragma_text(db, "quick_check") == "ok", !c.quick_check_sees_it) << "a damage the quick check " << (c.quick_check_sees_it ? "sees" : "misses");
    EXPECT_NE(pragma_text(db, "integrity_check"), "ok");
    const std::string before = kestrova::testing::read_file(db);

    auto changed = invoke_on(db, Runner::Plain, command, payload);
    auto status = invoke_on(db, Runner::Plain, "cmd_get_storage_status", "{}");
    EXPECT_TRUE(status.value("reason", "").starts_with("database disk image is malformed")) << status.dump();
    if (c.unmarked) {
      // Found before the first command: the run is in memory, where the change is made.
      EXPECT_EQ(status.value("persistent", true), false) << status.dump();
      EXPECT_EQ(changed.value("ok", false), command == "cmd_start_new_session") << changed.dump();
    } else {
      // Found beside the first commands: the file is shown as it stands, and the change waits for
      // the check and is refused.
      EXPECT_EQ(status.value("persistent", false), true) << status.dump();
      EXPECT_EQ(status.value("damaged", false), true) << status.dump();
      EXPECT_EQ(status.value("readOnly", false), true) << status.dump();
      if (c.may_answer_the_files_session && changed.value("ok", false)) {
        EXPECT_EQ(changed.at("snapshot").value("sessionId", ""), session) << "a second session for the day";
      } else {
        EXPECT_EQ(changed.value("ok", true), false) << changed.dump();
        EXPECT_TRUE(changed.value("message", "").starts_with(kestrova::db::DAMAGED_CHANGE_PREFIX)) << changed.dump();
      }
    }
    expect_untouched(db, before, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(StartupDataFile, ASoundLedgerPassesItsCheckAndTakesChanges) {
  TempDir tmp;
  const fs::path db = tmp / "k.db";
  const std::string session = make_ledger(db);
  auto status = invoke_on(db, Runner::Plain, "cmd_get_storage_status", "{}");
  EXPECT_EQ(status, nlohmann::json::parse(R"({"persistent":true,"readOnly":false,"dbPath":")" + db.string() + R"("})"));
  auto undone = invoke_on(db, Runner::Plain, "cmd_undo", R"({"sessionId":")" + session + R"(","baseRevision":1})");
  EXPECT_EQ(undone.value("ok", false), true) << undone.dump();
}

TEST(StartupDataFile, AFileThatCannotBeWrittenIsShownReadOnlyAndRefusesEveryChange) {
  struct Case {
    const char* name;
    Runner runner;
    bool folder_read_only;
  } cases[] = {
      {"another owner's file", Runner::WithoutOverride, false},
      {"a read-only folder", Runner::WithoutOverride, true},
      {"a read-only mount", Runner::ReadOnlyMount, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path folder = tmp / "data";
    fs::create_directories(folder);
    const fs::path db = folder / "k.db";
    const std::string session = make_ledger(db);
    if (c.runner == Runner::WithoutOverride) fs::permissions(db, fs::perms::owner_read | fs::perms::group_read);
    if (c.folder_read_only) fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    const fs::perms mode = mode_of(db);
    const std::string before = kestrova::testing::read_file(db);

    auto status = invoke_on(db, c.runner, "cmd_get_storage_status", "{}");
    EXPECT_EQ(status.value("persistent", false), true) << status.dump();
    EXPECT_EQ(status.value("readOnly", false), true) << status.dump();
    EXPECT_NE(status.value("reason", "").find("cannot be written"), std::string::npos) << status.dump();
    // The file's sessions are there to see.
    auto snapshot = invoke_on(db, c.runner, "cmd_get_session_snapshot", "{}");
    EXPECT_EQ(snapshot.is_object() ? snapshot.value("sessionId", "") : "", session) << snapshot.dump();
    EXPECT_EQ(snapshot.is_object() ? snapshot.value("totalAmount", "") : "", "10.00");
    // And every change is refused with the one message.
    const std::string refused(kestrova::db::READ_ONLY_CHANGE_MESSAGE);
    auto placed = invoke_on(db, c.runner, "cmd_place_bet",
                            R"({"args":{"sessionId":")" + session + R"(","number":8,"amount":"5","baseRevision":1}})");
    EXPECT_EQ(placed.value("code", ""), "DB_ERROR") << placed.dump();
    EXPECT_EQ(placed.value("message", ""), refused);
    auto settings = invoke_on(db, c.runner, "cmd_update_settings", R"({"partial":{"defaultRate":"40"}})");
    EXPECT_EQ(settings.is_object() ? settings.value("message", "") : "", refused) << settings.dump();
    auto opened = invoke_on(db, c.runner, "cmd_start_new_session",
                            R"({"args":{"periodId":"Q","balance":"500000.00","rate":"47"}})");
    EXPECT_EQ(opened.is_object() ? opened.at("snapshot").value("sessionId", "") : "", session)
        << "the day's session is shown, nothing is written";
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_TRUE(kestrova::testing::read_file(db) == before) << "the file changed";
    EXPECT_EQ(mode_of(db), mode);
  }
}
