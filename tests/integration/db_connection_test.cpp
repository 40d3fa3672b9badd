// Connections, statements and the transaction guard on real database files.
#include "infra/db/connection.hpp"
#include "infra/db/connection_shelf.hpp"
#include "infra/db/migrations.hpp"
#include "infra/db/open.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace kestrova::db {
namespace {

using testing::TempDir;

Connection open_file(const std::filesystem::path& path) {
  auto opened = open_database(path);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
  return std::move(*opened);
}

std::string pragma_text(Connection& connection, std::string_view pragma) {
  auto statement = Statement::prepare(connection, std::string("PRAGMA ") + std::string(pragma));
  EXPECT_TRUE(statement.has_value());
  auto row = statement->step();
  EXPECT_TRUE(row.has_value() && *row);
  if (statement->column_type(0) == ColumnType::Integer) return std::to_string(*statement->column_int64(0));
  return statement->column_text(0).value_or("?");
}

std::int64_t count_rows(Connection& connection, std::string_view table) {
  auto statement = Statement::prepare(connection, "SELECT count(*) FROM " + std::string(table));
  EXPECT_TRUE(statement.has_value());
  EXPECT_TRUE(statement->step().value_or(false));
  return statement->column_int64(0).value_or(-1);
}

// What another program does with the file (the sqlite3 shell, as a person at a terminal would):
// opens it, counts the rows of `table`, and closes it, which checkpoints the write-ahead log and
// removes it when it finds itself the file's last user. The count, or -1.
int count_in_another_process(const std::filesystem::path& path, const char* table) {
  const std::string command = "sqlite3 '" + path.string() + "' 'SELECT count(*) FROM " + table + "' 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, out) != nullptr;
  const int status = ::pclose(out);
  return read && status == 0 ? std::atoi(line) : -1;
}

// Locks on a file belong to the process, and a descriptor of the file closed anywhere in it lets
// go of all of them: a later connection's look at the file must not, or another program reading
// it would take itself for its last user and remove the write-ahead log under the open ones.
TEST(DbConnection, AConnectionOpenedLaterKeepsTheLocksTheFirstHolds) {
  TempDir dir;
  Connection first = open_file(dir / "k.db");
  ASSERT_TRUE(run_migrations(first, program_migrations()));
  ASSERT_TRUE(first.execute("INSERT INTO settings_kv VALUES ('a', '1')"));
  ASSERT_TRUE(first.execute("PRAGMA wal_checkpoint(PASSIVE)"));  // the file itself holds pages now
  Connection later = open_file(dir / "k.db");
  ConnectionShelf shelf;
  ASSERT_TRUE(shelf.take(dir / "k.db").has_value());

  EXPECT_EQ(count_in_another_process(dir / "k.db", "settings_kv"), 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "k.db-wal")) << "the write-ahead log went while the file was open";
  ASSERT_TRUE(first.execute("INSERT INTO settings_kv VALUES ('b', '2')"));
  EXPECT_EQ(count_in_another_process(dir / "k.db", "settings_kv"), 2) << "a change after the other program's read was lost";
  EXPECT_EQ(count_rows(later, "settings_kv"), 2);
}

TEST(DbConnection, EveryConnectionCarriesTheSameSettings) {
  TempDir dir;
  Connection file = open_file(dir / "k.db");
  Connection memory = open_memory_database();
  struct Case {
    const char* pragma;
    const char* file_value;
    const char* memory_value;
  };
  const Case cases[] = {
      {"journal_mode", "wal", "memory"},  // an in-memory database keeps no journal file
      {"synchronous", "1", "1"},
      {"foreign_keys", "1", "1"},
      {"busy_timeout", "5000", "5000"},
      {"user_version", "0", "2"},  // only the fallback is migrated on opening
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pragma);
    EXPECT_EQ(pragma_text(file, c.pragma), c.file_value);
    EXPECT_EQ(pragma_text(memory, c.pragma), c.memory_value);
  }
}

TEST(DbConnection, OpenFailureGivesTheDatabaseMessage) {
  TempDir dir;
  auto opened = open_database(dir / "missing-folder" / "k.db");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, 14);  // SQLITE_CANTOPEN
  EXPECT_EQ(opened.error().message, "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing-folder"));
}

TEST(DbConnection, InMemoryFallbacksAreSeparateDatabases) {
  Connection main = open_memory_database();
  Connection worker = open_memory_database();
  ASSERT_TRUE(worker.execute("INSERT INTO lottery_draw VALUES ('2026-04-20', 'e', 16, 'c', 'o', 's', 1)"));
  EXPECT_EQ(count_rows(worker, "lottery_draw"), 1);
  EXPECT_EQ(count_rows(main, "lottery_draw"), 0);
}

TEST(DbConnection, ColumnReadsRefuseOtherStorageClasses) {
  Connection connection = open_memory_database();
  auto statement = Statement::prepare(connection, "SELECT 5 AS i, 0.5 AS f, 'x' AS t, x'00' AS b, NULL AS n, '7' AS digits");
  ASSERT_TRUE(statement.has_value());
  ASSERT_TRUE(statement->step().value_or(false));

  EXPECT_EQ(statement->column_int64(0).value(), 5);
  EXPECT_EQ(statement->column_double(0).value(), 5.0);  // an INTEGER reads as a float
  EXPECT_EQ(statement->column_double(1).value(), 0.5);
  EXPECT_EQ(statement->column_text(2).value(), "x");
  EXPECT_EQ(statement->column_optional_text(4).value(), std::nullopt);
  EXPECT_EQ(statement->column_optional_text(2).value(), "x");

  struct Case {
    const char* name;
    std::expected<void, SqliteError> read;
    const char* message;
  };
  auto drop = [](auto result) -> std::expected<void, SqliteError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const Case cases[] = {
      {"integer as text", drop(statement->column_text(0)), "Invalid column type Integer at index: 0, name: i"},
      {"float as integer", drop(statement->column_int64(1)), "Invalid column type Real at index: 1, name: f"},
      {"digits text as integer", drop(statement->column_int64(5)), "Invalid column type Text at index: 5, name: digits"},
      {"text as float", drop(statement->column_double(2)), "Invalid column type Text at index: 2, name: t"},
      {"blob as text", drop(statement->column_text(3)), "Invalid column type Blob at index: 3, name: b"},
      {"null as text", drop(statement->column_text(4)), "Invalid column type Null at index: 4, name: n"},
      {"null as integer", drop(statement->column_int64(4)), "Invalid column type Null at index: 4, name: n"},
      {"integer as optional text", drop(statement->column_optional_text(0)), "Invalid column type Integer at index: 0, name: i"},
      {"index past the row", drop(statement->column_text(6)), "Invalid column index: 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.read.has_value());
    EXPECT_EQ(c.read.error().message, c.message);
  }
}

TEST(DbConnection, TransactionGuardRollsBackUnlessCommitted) {
  TempDir dir;
  Connection connection = open_file(dir / "k.db");
  ASSERT_TRUE(connection.execute("CREATE TABLE t(x)"));
  {
    auto tx = Transaction::begin(connection);
    ASSERT_TRUE(tx.has_value());
    EXPECT_TRUE(connection.in_transaction());
    ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(connection.in_transaction());
  EXPECT_EQ(count_rows(connection, "t"), 0);
  {
    auto tx = Transaction::begin(connection);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit().has_value());
    EXPECT_FALSE(tx->commit().has_value());  // a finished guard does nothing more
  }
  EXPECT_EQ(count_rows(connection, "t"), 1);
  {
    // Rolled back by hand, the guard must not roll back a later transaction of the connection.
    auto tx = Transaction::begin(connection);
    ASSERT_TRUE(tx.has_value());
    tx->rollback();
    ASSERT_TRUE(connection.execute("BEGIN IMMEDIATE; INSERT INTO t VALUES (3)"));
  }
  EXPECT_TRUE(connection.in_transaction());
  ASSERT_TRUE(connection.execute("COMMIT"));
  EXPECT_EQ(count_rows(connection, "t"), 2);

  // Outside a transaction rollback_if_open changes nothing.
  rollback_if_open(connection);
  EXPECT_EQ(count_rows(connection, "t"), 2);
}

TEST(DbConnection, FailedCommitLeavesNoTransactionOpen) {
  TempDir dir;
  Connection connection = open_file(dir / "k.db");
  ASSERT_TRUE(connection.execute(
      "CREATE TABLE parent(id TEXT PRIMARY KEY);"
      "CREATE TABLE child(p TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
  auto tx = Transaction::begin(connection);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(connection.execute("INSERT INTO child VALUES ('nobody')"));
  auto committed = tx->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().message, "FOREIGN KEY constraint failed");
  EXPECT_FALSE(connection.in_transaction());
  EXPECT_EQ(count_rows(connection, "child"), 0);
}

// A writer on a second connection waits for the first one's write transaction instead of
// failing with "database is locked".
// A run of reads under the guard sees the file as it was at its first read, however many
// commits of another connection come between its statements; the next run sees them all. Taken
// inside a transaction already open it joins that one and leaves it open.
TEST(DbConnection, ReadTransactionKeepsOneStateAcrossOtherCommits) {
  TempDir dir;
  Connection reader = open_file(dir / "k.db");
  Connection writer = open_file(dir / "k.db");
  ASSERT_TRUE(writer.execute("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)"));
  {
    auto reading = ReadTransaction::begin(reader);
    ASSERT_TRUE(reading.has_value()) << reading.error().message;
    EXPECT_EQ(count_rows(reader, "t"), 1);
    ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (2)"));
    EXPECT_EQ(count_rows(reader, "t"), 1);
    {
      auto joined = ReadTransaction::begin(reader);
      ASSERT_TRUE(joined.has_value());
      ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (3)"));
      EXPECT_EQ(count_rows(reader, "t"), 1);
    }
    EXPECT_TRUE(reader.in_transaction());
    EXPECT_EQ(count_rows(reader, "t"), 1);
  }
  EXPECT_FALSE(reader.in_transaction());
  EXPECT_EQ(count_rows(reader, "t"), 3);

  // Inside a write transaction the reads are that transaction's own, and it stays open.
  auto tx = Transaction::begin(reader);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(reader.execute("INSERT INTO t VALUES (4)"));
  {
    auto joined = ReadTransaction::begin(reader);
    ASSERT_TRUE(joined.has_value());
  }
  ASSERT_TRUE(reader.in_transaction());
  EXPECT_EQ(count_rows(reader, "t"), 4);
  ASSERT_TRUE(tx->commit().has_value());
  EXPECT_EQ(count_rows(writer, "t"), 4);
}

TEST(DbConnection, SecondWriterWaitsForTheLockWithinTheBusyTimeout) {
  TempDir dir;
  const auto path = dir / "k.db";
  Connection main = open_file(path);
  // A ledger of the program's, as every later open of the file requires.
  ASSERT_TRUE(run_migrations(main, program_migrations()));
  ASSERT_TRUE(main.execute("CREATE TABLE t(who TEXT)"));

  auto tx = Transaction::begin(main);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(main.execute("INSERT INTO t VALUES ('main')"));

  std::promise<void> started;
  auto writer = std::async(std::launch::async, [&]() -> std::expected<void, SqliteError> {
    auto opened = open_database(path);
    if (!opened) return std::unexpected(opened.error());
    started.set_value();
    auto other = Transaction::begin(*opened);
    if (!other) return std::unexpected(other.error());
    if (auto done = opened->execute("INSERT INTO t VALUES ('worker')"); !done) return done;
    return other->commit();
  });
  started.get_future().wait();
  // Hold the write lock well past the moment the writer starts waiting for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(tx->commit().has_value());

  auto result = writer.get();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(count_rows(main, "t"), 2);
}

// A shelved connection goes to the next user of the same file, never to two users at once, and
// never with a transaction left open by the one before: its locks would stall every writer.
TEST(DbConnection, ShelvedConnectionsAreReusedWithoutTheirTransactions) {
  TempDir dir;
  Connection main = open_file(dir / "k.db");
  ASSERT_TRUE(run_migrations(main, program_migrations()));
  ASSERT_TRUE(main.execute("CREATE TABLE t(who TEXT)"));
  ConnectionShelf shelf;

  sqlite3* first = nullptr;
  {
    auto a = shelf.take(dir / "k.db");
    auto b = shelf.take(dir / "k.db");
    ASSERT_TRUE(a.has_value() && b.has_value());
    first = (*a)->handle();
    EXPECT_NE((*b)->handle(), first);
    ASSERT_TRUE((*a)->execute("BEGIN IMMEDIATE; INSERT INTO t VALUES ('left open')"));
  }
  // The writer's lock went with the lease: the main connection writes at once.
  ASSERT_TRUE(main.execute("PRAGMA busy_timeout = 0; INSERT INTO t VALUES ('main')"));
  EXPECT_EQ(count_rows(main, "t"), 1);

  auto again = shelf.take(dir / "k.db");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE((*again)->in_transaction());
  auto other_file = shelf.take(dir / "other.db");
  ASSERT_TRUE(other_file.has_value());
  EXPECT_NE((*other_file)->handle(), (*again)->handle());
  auto held_back = shelf.take(dir / "k.db");
  ASSERT_TRUE(held_back.has_value());
  EXPECT_TRUE((*again)->handle() == first || (*held_back)->handle() == first);

  auto missing = shelf.take(dir / "missing-folder" / "k.db");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "unable to open database file");
}

}  // namespace
}  // namespace kestrova::db
