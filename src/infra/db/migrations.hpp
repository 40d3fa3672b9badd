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
#include <string_view>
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

// The key idx_session_created_instant orders sessions by: the creation instant (julianday) of
// every created_at in the program's own form. Other texts get none there; their instant is
// computed at query time, so a text such as 'now' is never evaluated inside the index.
inline constexpr std::string_view SESSION_INSTANT_KEY =
    "(CASE WHEN created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]*Z' "
    "THEN julianday(created_at) END)";
// The condition of idx_bet_op_log_unknown_kind: a kind that is none of the ten texts.
inline constexpr std::string_view UNKNOWN_OP_KIND =
    "op_type NOT IN ('manual', 'ocr', 'zodiac', 'clear_number', 'clear_all', 'threshold', 'session_open', 'import', "
    "'undo', 'redo')";

// What this program's ledgers carry as their application_id: a file marked with another is
// another application's. Files of earlier versions carry none and are marked at their next start.
inline constexpr std::uint32_t KESTROVA_APPLICATION_ID = 0x4B455354;  // "KEST"

// On a migrated database, the read-only helpers beside the schema that keep lookups flat in the
// size of the file, made when missing (no schema version needs them; every statement gives the
// same answer without them, only slower):
// - idx_session_created_instant: sessions newest first by creation instant (the texts' fraction
//   widths differ, so text order is not time order);
// - idx_bet_op_log_session_row on (session_id, id): a session's log rows newest first, and its
//   first row, without reading other sessions' rows or a whole session's entries;
// - idx_bet_op_log_unknown_kind: the rows whose kind is none of the ten, which stays empty in a
//   sound file and so costs a change nothing to keep.
// It also drops idx_bet_op_log_session_id, which some earlier versions made on the same
// columns as idx_bet_op_log_session_row. Running it again changes nothing.
[[nodiscard]] std::expected<void, SqliteError> ensure_lookup_indexes(Connection& connection);
// Whether ensure_lookup_indexes has anything to do.
[[nodiscard]] std::expected<bool, SqliteError> lookup_indexes_missing(Connection& connection);

// PRAGMA application_id, as an unsigned number.
[[nodiscard]] std::expected<std::uint32_t, SqliteError> read_application_id(Connection& connection);
// Marks the file as this program's (KESTROVA_APPLICATION_ID): a write to its header.
[[nodiscard]] std::expected<void, SqliteError> mark_as_ours(Connection& connection);

// The script checks, exposed for tests: the script without its comments, and that copy cut
// into trimmed, non-empty statements.
[[nodiscard]] std::string strip_sql_comments(std::string_view sql);
[[nodiscard]] std::vector<std::string> split_sql_statements(std::string_view stripped);

}  // namespace kestrova::db
