// The schema scripts and the migration runner against real database files.
#include "infra/db/connection.hpp"
#include "infra/db/migrations.hpp"
#include "infra/db/open.hpp"
#include "infra/log/log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestrova::db {
namespace {

using testing::TempDir;

Connection open_file(const std::filesystem::path& path) {
  auto opened = open_database(path);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
  return std::move(*opened);
}

// Steps the statement to its end and collects column 0 of each row as text. A value not stored as
// text shows as "<not text>", because column_text refuses other storage classes, so a numeric
// result has to be CAST to TEXT first, as the count query at the end does. A failed prepare gives
// an empty list after a non-fatal failure.
std::vector<std::string> column_strings(Connection& connection, std::string_view sql) {
  std::vector<std::string> out;
  auto statement = Statement::prepare(connection, sql);
  EXPECT_TRUE(statement.has_value()) << (statement ? "" : statement.error().message);
  if (!statement) return out;
  while (true) {
    auto row = statement->step();
    EXPECT_TRUE(row.has_value());
    // step yields false once the rows run out. An error ends the loop too, so a statement that
    // keeps failing cannot spin forever.
    if (!row || !*row) break;
    auto text = statement->column_text(0);
    out.push_back(text ? *text : "<not text>");
  }
  return out;
}

// A failed read records a failure and returns 9999, a version no test expects, so the failure also
// shows up as a mismatch rather than passing as 0.
std::uint32_t user_version(Connection& connection) {
  auto version = read_user_version(connection);
  EXPECT_TRUE(version.has_value());
  return version.value_or(9999);
}

// Keeps, in logging order, only the messages of the migrations target, and expects each of them at
// info level.
std::vector<std::string> migration_lines(const log::ScopedCapture& capture) {
  std::vector<std::string> lines;
  for (const log::Event& event : capture.events()) {
    if (event.target == "kestrova::migrations") {
      EXPECT_EQ(event.level, log::Level::info);
      lines.push_back(event.message);
    }
  }
  return lines;
}

TEST(DbMigrations, FreshFileGetsBothScriptsOnceAndTheWholeSchema) {
  TempDir dir;
  Connection connection = open_file(dir / "kestrova.db");
  {
    // The capture lives only in this block, so the second run below starts with a capture of its
    // own and its emptiness is not hidden by these lines.
    log::ScopedCapture capture;
    auto report = run_migrations(connection, program_migrations());
    ASSERT_TRUE(report.has_value()) << migration_error_debug(report.error());
    // applied lists the versions in the order the runner ran them.
    EXPECT_EQ(report->applied, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(report->final_version, 2u);
    EXPECT_EQ(migration_lines(capture),
              (std::vector<std::string>{"applied migration v1 (initial schema)",
                                        "applied migration v2 (lottery_draw table for Macau Mark Six special-number poll)"}));
  }
  EXPECT_EQ(user_version(connection), 2u);
  // sqlite_sequence is made by SQLite itself, and only once some table of the schema uses
  // AUTOINCREMENT, so it stands for that part of the schema.
  EXPECT_EQ(column_strings(connection, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"bet_entry", "bet_op_log", "lottery_draw", "ocr_history", "session", "settings_kv",
                                      "sqlite_sequence", "zodiac_year"}));
  // Indexes that SQLite makes for PRIMARY KEY and UNIQUE constraints have a NULL sql column, so
  // this lists only the CREATE INDEX statements of the scripts.
  EXPECT_EQ(column_strings(connection, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"idx_bet_op_log_group", "idx_bet_op_log_reqid", "idx_bet_op_log_session_time",
                                      "idx_lottery_draw_fetched_at", "idx_ocr_history_session", "idx_session_created_at",
                                      "idx_session_period_id"}));
  // Ordering by cid gives the columns in declared order, so a reordered column fails here as well
  // as a missing one.
  EXPECT_EQ(column_strings(connection, "SELECT name FROM pragma_table_info('session') ORDER BY cid"),
            (std::vector<std::string>{"id", "period_id", "created_at", "closed_at", "effective_date", "rate", "total_cap",
                                      "balance", "warn_pct", "exceed_pct", "zodiac_year", "zodiac_mapping_snapshot",
                                      "revision"}));

  // Running again on an up-to-date file does nothing and says nothing.
  log::ScopedCapture capture;
  auto again = run_migrations(connection, program_migrations());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->applied.empty());
  EXPECT_EQ(again->final_version, 2u);
  EXPECT_TRUE(migration_lines(capture).empty());
}

TEST(DbMigrations, VersionOneFileGetsOnlyTheSecondScript) {
  TempDir dir;
  {
    Connection connection = open_file(dir / "kestrova.db");
    // first(1) hands the runner only the version 1 script, leaving the file as an older program
    // would.
    ASSERT_TRUE(run_migrations(connection, program_migrations().first(1)).has_value());
    EXPECT_EQ(user_version(connection), 1u);
  }
  // The file is opened again on a new connection, so the second run reads the version stored in
  // the file rather than anything kept on the first connection.
  Connection connection = open_file(dir / "kestrova.db");
  log::ScopedCapture capture;
  auto report = run_migrations(connection, program_migrations());
  ASSERT_TRUE(report.has_value()) << migration_error_debug(report.error());
  EXPECT_EQ(report->applied, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(report->final_version, 2u);
  EXPECT_EQ(migration_lines(capture).size(), 1u);
  EXPECT_EQ(column_strings(connection, "SELECT name FROM sqlite_master WHERE name = 'lottery_draw'"),
            (std::vector<std::string>{"lottery_draw"}));
}

// A file as earlier versions left it: the schema's indexes, one some versions made on the log
// (session_id, id), creation times of mixed fraction widths and texts that are no time, and a
// row of an unknown kind. Start-up makes the lookup indexes beside the schema and drops the old
// one; the rows and the schema version stay as they were, running it again changes nothing,
// and rows of every form can still be written (the instant key never reads 'now').
TEST(DbMigrations, LookupIndexesAreMadeOnAnOlderFileAndItsRowsStay) {
  TempDir dir;
  Connection connection = open_file(dir / "kestrova.db");
  ASSERT_TRUE(run_migrations(connection, program_migrations()).has_value());
  const auto indexes = [&] {
    return column_strings(connection, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
  };
  // Captured before the old index is created below, so this list does not contain
  // idx_bet_op_log_session_id.
  const std::vector<std::string> schema_indexes = indexes();
  // Builds a session row and its session_open log row, both with the same creation text. {0} is
  // the id, {1} the time, and {{}} comes out as a literal {}. For example, session("a",
  // "2026-05-01T00:00:00Z") writes session a and log group g-a.
  const auto session = [](const char* id, const char* created_at) {
    return fmt::format("INSERT INTO session VALUES ('{0}', 'p', '{1}', NULL, '2026-05-01', '47', '0.00', '500000.00', "
                       "0, 0, 'y', '{{}}', 0);"
                       "INSERT INTO bet_op_log (session_id, revision_before, revision_after, op_group_id, op_type, "
                       "payload_json, request_id, created_at) VALUES ('{0}', 0, 0, 'g-{0}', 'session_open', '{{}}', "
                       "NULL, '{1}');",
                       id, created_at);
  };
  // The four sessions carry whole seconds, a one-digit fraction and two texts that are no time.
  // The extra log row's op_type 'Manual' differs in case from the lowercase kinds used elsewhere
  // in these tests.
  ASSERT_TRUE(connection
                  .execute("CREATE INDEX idx_bet_op_log_session_id ON bet_op_log(session_id, id);" +
                           session("a", "2026-05-01T00:00:00Z") + session("b", "2026-05-01T00:00:00.5Z") +
                           session("c", "now") + session("d", "yesterday") +
                           "INSERT INTO bet_op_log (session_id, revision_before, revision_after, op_group_id, op_type, "
                           "payload_json, request_id, created_at) VALUES ('a', 0, 1, 'g-x', 'Manual', '{}', NULL, "
                           "'2026-05-01T00:00:01Z')")
                  .has_value());
  // Returns one text: every session as id|created_at|revision and every log row as
  // id|session_id|op_type|created_at, with '#' between the two tables. Comparing it before and
  // after shows the rows were left untouched.
  const std::string dump_sql =
      "SELECT (SELECT group_concat(id || '|' || created_at || '|' || revision, ';') FROM session) || '#' || "
      "(SELECT group_concat(id || '|' || session_id || '|' || op_type || '|' || created_at, ';') FROM bet_op_log)";
  const std::vector<std::string> rows = column_strings(connection, dump_sql);

  // The three new names are added and the list is sorted to match ORDER BY name. The old index is
  // absent from the expected list, so the equality also proves it was dropped.
  std::vector<std::string> want_indexes = schema_indexes;
  for (const char* name : {"idx_bet_op_log_session_row", "idx_bet_op_log_unknown_kind", "idx_session_created_instant"}) {
    want_indexes.emplace_back(name);
  }
  std::sort(want_indexes.begin(), want_indexes.end());
  // The first run finds the old index and makes the new ones. The second run finds everything in
  // place, which shows that repeating start-up is harmless.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto made = ensure_lookup_indexes(connection);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(indexes(), want_indexes);
    EXPECT_EQ(column_strings(connection, dump_sql), rows);
    // value_or(0) turns a failed read into 0, which fails the comparison with 2.
    EXPECT_EQ(read_user_version(connection).value_or(0), 2u);
  }
  // integrity_check returns the single row "ok" only when every index agrees with its table.
  EXPECT_EQ(column_strings(connection, "PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
  // Rows written after the new indexes exist get index entries computed at insert time. Here that
  // is for 'now' and a two-digit fraction, and the second check confirms those entries match the
  // rows.
  ASSERT_TRUE(connection.execute(session("e", "now") + session("f", "2026-05-02T00:00:00.25Z")).has_value());
  EXPECT_EQ(column_strings(connection, "PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
}

TEST(DbMigrations, NewerFileIsRefusedAndLeftByteForByte) {
  TempDir dir;
  const auto path = dir / "kestrova.db";
  {
    Connection connection = open_file(path);
    ASSERT_TRUE(run_migrations(connection, program_migrations()).has_value());
    // As a newer version of the program leaves its ledger: marked as the program's.
    ASSERT_TRUE(connection.execute("INSERT INTO settings_kv (key, value) VALUES ('default_rate', '40'); PRAGMA user_version = 3; "
                                   "PRAGMA application_id = " + std::to_string(KESTROVA_APPLICATION_ID)));
  }
  // Closing the only connection at the end of the block checkpoints the write-ahead log into the
  // file, so these bytes hold the whole state.
  const std::string before = testing::read_file(path);
  ASSERT_FALSE(before.empty());

  {
    Connection connection = open_file(path);
    log::ScopedCapture capture;
    auto report = run_migrations(connection, program_migrations());
    ASSERT_FALSE(report.has_value());
    // app_max is the highest version among the program's scripts, 2 here.
    EXPECT_EQ(migration_error_debug(report.error()), "DbNewerThanApp { db_version: 3, app_max: 2 }");
    EXPECT_TRUE(migration_lines(capture).empty());
  }
  // Equal bytes show the refusal wrote nothing, not even a header field.
  EXPECT_EQ(testing::read_file(path), before);
}

// Every script check and failure of the runner, each on a fresh file.
TEST(DbMigrations, RunnerChecksAndFailures) {
  struct Case {
    const char* name;
    // Tested through its first character, so an empty setup skips the execute.
    const char* setup;  // run before the migrations, may be empty
    std::vector<Migration> migrations;
    // Compared with starts_with, because the debug form can go on past the part a case pins down.
    const char* want_error;  // prefix of the debug form; empty for success
    // Checked on success and failure alike: on failure it is the version left in the file, and 0
    // shows that earlier scripts were rolled back too.
    std::uint32_t want_version;
  };
  const std::string v1 = "CREATE TABLE t(x TEXT);\nPRAGMA user_version = 1;\n";
  // Each case runs on a fresh file, in the runner's order of checks. For a duplicate, version 1
  // again gives expected 2, actual 1. The number 4294967297 is 2^32 + 1, which would wrap to 1 if
  // cut to 32 bits, so it must be refused rather than taken as 1. The negative-version case leaves
  // -1 in the file, which read_user_version reports as 0.
  const Case cases[] = {
      {"gap in versions before anything runs", "", {{1, "a", v1}, {3, "c", "PRAGMA user_version = 3;"}},
       "NonSequential { expected: 2, actual: 3 }", 0},
      {"two entries of one version fail with the second", "", {{1, "a", v1}, {1, "b", v1}},
       "NonSequential { expected: 2, actual: 1 }", 0},
      {"empty list on a fresh file", "", {}, "", 0},
      {"tail in lower case without spaces", "", {{1, "a", "create table t(x);\npragma user_version=1"}}, "", 1},
      {"tail with a plus sign and a trailing comment", "", {{1, "a", "CREATE TABLE t(x);\nPRAGMA User_Version = +1; -- done\n"}}, "", 1},
      {"tail naming a schema", "", {{1, "a", "CREATE TABLE t(x);\nPRAGMA main.user_version = 1;"}},
       "MissingUserVersionTail { file_version: 1, last_stmt: \"PRAGMA main.user_version = 1\" }", 0},
      {"tail with another number", "", {{1, "a", "CREATE TABLE t(x);\nPRAGMA user_version = 2;"}},
       "MissingUserVersionTail { file_version: 1, last_stmt: \"PRAGMA user_version = 2\" }", 0},
      {"tail with characters after the number", "", {{1, "a", "PRAGMA user_version = 1 x;"}},
       "MissingUserVersionTail { file_version: 1, last_stmt: \"PRAGMA user_version = 1 x\" }", 0},
      {"tail number beyond 32 bits", "", {{1, "a", "PRAGMA user_version = 4294967297;"}},
       "MissingUserVersionTail { file_version: 1, last_stmt: \"PRAGMA user_version = 4294967297\" }", 0},
      {"tail not last", "", {{1, "a", "PRAGMA user_version = 1;\nCREATE TABLE t(x);"}},
       "MissingUserVersionTail { file_version: 1, last_stmt: \"CREATE TABLE t(x)\" }", 0},
      {"comments only", "", {{1, "a", "-- nothing here\n/* nor here */\n"}},
       "MissingUserVersionTail { file_version: 1, last_stmt: \"\" }", 0},
      {"transaction statement in lower case", "", {{1, "a", "begin;\nCREATE TABLE t(x);\nPRAGMA user_version = 1;"}},
       "ForbiddenTransactionStmt { file_version: 1, keyword: \"BEGIN\" }", 0},
      {"trigger body ends in END after an inner semicolon", "",
       {{1, "a", "CREATE TABLE t(x);\nCREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END;\nPRAGMA user_version = 1;"}},
       "ForbiddenTransactionStmt { file_version: 1, keyword: \"END\" }", 0},
      {"a keyword inside a comment does not count", "", {{1, "a", "/* BEGIN; */ CREATE TABLE t(x);\n-- COMMIT;\nPRAGMA user_version = 1;"}},
       "", 1},
      {"semicolon and dashes inside quotes neither split nor comment", "",
       {{1, "a", "CREATE TABLE t(x TEXT DEFAULT 'a;b--c', \"y;--\" TEXT);\nPRAGMA user_version = 1;"}}, "", 1},
      {"a later script's check failure runs none of them", "",
       {{1, "a", v1}, {2, "b", "SAVEPOINT s;\nPRAGMA user_version = 2;"}},
       "ForbiddenTransactionStmt { file_version: 2, keyword: \"SAVEPOINT\" }", 0},
      {"a later script's failure rolls back the earlier one", "",
       {{1, "a", v1}, {2, "b", "CREATE TABLE t(x);\nPRAGMA user_version = 2;"}},
       "Sqlite { file_version: 2, source: SqliteError { code: 1, message: \"table t already exists\" } }", 0},
      {"script error rolls the script back", "", {{1, "a", "CREATE TABLE t(x);\nCREATE TABLE t(x);\nPRAGMA user_version = 1;"}},
       "Sqlite { file_version: 1, source: SqliteError { code: 1, message: \"table t already exists\" } }", 0},
      {"negative version reads as zero and reruns the first script", "CREATE TABLE t(x TEXT); PRAGMA user_version = -1;",
       {{1, "a", v1}}, "Sqlite { file_version: 1, source: SqliteError { code: 1, message: \"table t already exists\" } }", 0},
      // The checker does not know bracket identifiers: it sees the final PRAGMA, while the
      // database takes it as part of a block comment and ends at version 7.
      {"version read inside the transaction differs", "",
       {{1, "a", "PRAGMA user_version = 7;\nSELECT 1 AS [a'b];\n/* ';\nPRAGMA user_version = 1; -- */\n"}},
       "VersionMismatch { file_version: 1, actual: 7 }", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case keeps each case's file free of the tables and versions of the
    // others.
    TempDir dir;
    Connection connection = open_file(dir / "k.db");
    if (*c.setup != '\0') {
      ASSERT_TRUE(connection.execute(c.setup).has_value());
    }
    auto report = run_migrations(connection, c.migrations);
    // An empty want_error means the case expects success.
    if (*c.want_error == '\0') {
      ASSERT_TRUE(report.has_value()) << migration_error_debug(report.error());
      EXPECT_EQ(report->final_version, c.want_version);
    } else {
      ASSERT_FALSE(report.has_value());
      EXPECT_TRUE(migration_error_debug(report.error()).starts_with(c.want_error)) << migration_error_debug(report.error());
    }
    // Whether the runner succeeds or fails, it must leave no transaction open on the connection.
    EXPECT_FALSE(connection.in_transaction());
    EXPECT_EQ(user_version(connection), c.want_version);
  }
}

TEST(DbMigrations, QuotedTextOfTheScriptIsExecutedUnchanged) {
  TempDir dir;
  Connection connection = open_file(dir / "k.db");
  const std::vector<Migration> list = {
      {1, "a", "CREATE TABLE t(x TEXT DEFAULT 'a;b--c /* d */');\nINSERT INTO t DEFAULT VALUES;\nPRAGMA user_version = 1;"}};
  ASSERT_TRUE(run_migrations(connection, list).has_value());
  EXPECT_EQ(column_strings(connection, "SELECT x FROM t"), (std::vector<std::string>{"a;b--c /* d */"}));
}

TEST(DbMigrations, SchemaConstraintsHold) {
  TempDir dir;
  Connection connection = open_file(dir / "k.db");
  ASSERT_TRUE(run_migrations(connection, program_migrations()).has_value());
  // Two sessions, so the request id rule can be tried within one session and across two.
  ASSERT_TRUE(connection.execute(
      "INSERT INTO session (id, period_id, created_at, effective_date, rate, total_cap, balance, zodiac_year, "
      "zodiac_mapping_snapshot) VALUES ('s1', 'p', '2026-04-20T01:00:00Z', '2026-04-20', '47', '0.00', '500000.00', "
      "'y', '{}'), ('s2', 'p', '2026-04-21T01:00:00Z', '2026-04-21', '47', '0.00', '500000.00', 'y', '{}')"));

  // Each log case appends its own VALUES list to this prefix.
  const std::string op = "INSERT INTO bet_op_log (session_id, revision_before, revision_after, op_group_id, op_type, "
                         "payload_json, request_id, created_at) VALUES ";
  struct Case {
    const char* name;
    std::string sql;
    bool accepted;
  };
  // All cases run in order on one connection, and later ones rely on rows from earlier ones. The
  // second stake for number 7 fails because the first case stored it, r1 is refused only after
  // "first use" added it, and the second draw of 2026-04-21 clashes with the row from the special
  // number 49 case.
  const Case cases[] = {
      {"stake of a known session", "INSERT INTO bet_entry VALUES ('s1', 7, '1.00', 't')", true},
      {"stake of an unknown session", "INSERT INTO bet_entry VALUES ('nope', 7, '1.00', 't')", false},
      {"second stake row for one number", "INSERT INTO bet_entry VALUES ('s1', 7, '2.00', 't')", false},
      {"log row of an unknown session", op + "('nope', 0, 1, 'g', 'manual', '{}', NULL, 't')", false},
      {"log rows without request id coexist", op + "('s1', 0, 1, 'g', 'manual', '{}', NULL, 't'), ('s1', 1, 2, 'g2', 'manual', '{}', NULL, 't')", true},
      {"first use of a request id", op + "('s1', 2, 3, 'g3', 'ocr', '{}', 'r1', 't')", true},
      {"request id used again in the session", op + "('s1', 3, 4, 'g4', 'ocr', '{}', 'r1', 't')", false},
      {"same request id in another session", op + "('s2', 0, 1, 'g5', 'ocr', '{}', 'r1', 't')", true},
      {"recognition row of an unknown session", "INSERT INTO ocr_history (session_id, engine, created_at) VALUES ('nope', 'local', 't')", false},
      {"special number 0", "INSERT INTO lottery_draw VALUES ('2026-04-20', 'e', 0, 'c', 'o', 's', 1)", false},
      {"special number 50", "INSERT INTO lottery_draw VALUES ('2026-04-20', 'e', 50, 'c', 'o', 's', 1)", false},
      {"special number 1", "INSERT INTO lottery_draw VALUES ('2026-04-20', 'e', 1, 'c', 'o', 's', 1)", true},
      {"special number 49", "INSERT INTO lottery_draw VALUES ('2026-04-21', 'e', 49, 'c', 'o', 's', 1)", true},
      {"second draw of one day", "INSERT INTO lottery_draw VALUES ('2026-04-21', 'e', 5, 'c', 'o', 's', 1)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted means execute succeeded; a rejected row leaves the earlier rows in place.
    EXPECT_EQ(connection.execute(c.sql).has_value(), c.accepted);
  }
  // Deleting a session takes its rows along.
  ASSERT_TRUE(connection.execute("DELETE FROM session WHERE id = 's1'"));
  // count(*) is an INTEGER, which column_strings would show as "<not text>", hence the CAST.
  EXPECT_EQ(column_strings(connection, "SELECT CAST(count(*) AS TEXT) FROM bet_entry"), (std::vector<std::string>{"0"}));
  // Only the s2 log row of group g5 remains, so every log row and stake of s1 went with its
  // session.
  EXPECT_EQ(column_strings(connection, "SELECT session_id FROM bet_op_log"), (std::vector<std::string>{"s2"}));
}

}  // namespace
}  // namespace kestrova::db
