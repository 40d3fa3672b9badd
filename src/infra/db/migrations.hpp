// Schema migrations: an ordered list of SQL scripts, each bringing PRAGMA user_version one step
// further. The version is read and every pending script applied inside one write transaction,
// so two programs starting on one fresh file never both run them. A database newer than the
// program is refused before anything is written to it.
#pragma once

#include "infra/db/connection.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kestrova::db {

struct Migration {
  std::uint32_t version = 0;  // the user_version the database has after the script
  std::string name;           // shown in the log line of an applied migration
  std::string sql;            // the whole script, comments included
};

struct MigrationReport {
  std::vector<std::uint32_t> applied;  // in the order applied
  std::uint32_t final_version = 0;
};

struct MigrationError {
  struct DbNewerThanApp {
    std::uint32_t db_version;
    std::uint32_t app_max;
  };
  struct NonSequential {
    std::uint32_t expected;
    std::uint32_t actual;
  };
  struct VersionMismatch {
    std::uint32_t file_version;
    std::uint32_t actual;
  };
  struct DbHealthCheckFailed {
    std::uint32_t expected;
    std::uint32_t actual;
  };
  struct Sqlite {
    std::uint32_t file_version;
    SqliteError source;
  };
  struct ForbiddenTransactionStmt {
    std::uint32_t file_version;
    std::string keyword;
  };
  struct MissingUserVersionTail {
    std::uint32_t file_version;
    std::string last_stmt;
  };
  struct Other {
    SqliteError error;
  };

  std::variant<DbNewerThanApp, NonSequential, VersionMismatch, DbHealthCheckFailed, Sqlite,
               ForbiddenTransactionStmt, MissingUserVersionTail, Other>
      kind;
};

// The kind's name followed by its fields, e.g. "DbNewerThanApp { db_version: 3, app_max: 2 }".
[[nodiscard]] std::string migration_error_debug(const MigrationError& error);

// The program's own list: version 1 "initial schema", version 2 the stored-draw table.
[[nodiscard]] std::span<const Migration> program_migrations();

// The highest version of the list (0 for an empty list).
[[nodiscard]] std::uint32_t newest_schema_version(std::span<const Migration> migrations);

// PRAGMA user_version; a value of 0 or below reads as 0.
[[nodiscard]] std::expected<std::uint32_t, SqliteError> read_user_version(Connection& connection);

[[nodiscard]] std::expected<MigrationReport, MigrationError> run_migrations(Connection& connection,
                                                                           std::span<const Migration> migrations);

// Removes, on a migrated database, the indexes that earlier versions of the program made beside
// the schema: idx_bet_op_log_session_id on bet_op_log(session_id, id) cost every logged change
// one more page to write and is read no more. Missing ones are no error.
[[nodiscard]] std::expected<void, SqliteError> drop_retired_indexes(Connection& connection);

// The script checks, exposed for tests: the script without its comments, and that copy cut
// into trimmed, non-empty statements.
[[nodiscard]] std::string strip_sql_comments(std::string_view sql);
[[nodiscard]] std::vector<std::string> split_sql_statements(std::string_view stripped);

}  // namespace kestrova::db
