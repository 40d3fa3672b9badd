/*
 * Checks and applies the program's schema scripts and looks after the lookup indexes and the
 * application_id header mark. run_migrations reads user_version and asks pending_scripts for the
 * scripts above it, which must follow it with no gap. It vets each of them with check_script,
 * which uses strip_sql_comments and split_sql_statements. It then reads the version again under
 * BEGIN IMMEDIATE, runs the scripts, confirms each script's user_version and commits.
 * ensure_lookup_indexes, lookup_indexes_missing, read_application_id and mark_as_ours are separate
 * calls on a connection and keep no state of their own.
 */
#include "infra/db/migrations.hpp"

#include "infra/db/embedded_sql.hpp"
#include "core/text.hpp"
#include "infra/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace kestrova::db {
namespace {

constexpr std::string_view LOG_TARGET = "kestrova::migrations";

// A statement whose first word is one of these opens or closes a transaction or savepoint; END is
// SQLite's other spelling of COMMIT. check_script refuses them because run_migrations runs every
// pending script inside one transaction of its own, and a COMMIT inside a script would end that
// transaction partway through.
constexpr std::array<std::string_view, 6> TRANSACTION_KEYWORDS = {"END", "BEGIN", "COMMIT", "RELEASE", "ROLLBACK", "SAVEPOINT"};

// ASCII only, so the result never depends on the locale; other bytes, including those of
// multi-byte characters, pass through unchanged.
bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Collects the leading run of ASCII letters, upper-cased. "Begin Transaction" gives "BEGIN". A
// statement that starts with "(" or a digit gives "", which matches no keyword.
std::string first_word(std::string_view statement) {
  std::string word;
  for (char c : statement) {
    if (!is_ascii_alpha(c)) break;
    word.push_back(ascii_upper(c));
  }
  return word;
}

// Skips white space (Unicode included) at the front of `rest`.
void skip_space(std::string_view& rest) { rest = text::trim_leading(rest); }

// "PRAGMA user_version = N" with optional white space around the parts, a "+" allowed before
// N, nothing after it, N an unsigned 32-bit decimal equal to `version`.
bool is_version_tail(std::string_view statement, std::uint32_t version) {
  std::string text = upper(statement);
  std::string_view rest = text;
  auto take = [&](std::string_view word) {
    if (!rest.starts_with(word)) return false;
    rest.remove_prefix(word.size());
    return true;
  };
  if (!take("PRAGMA")) return false;
  skip_space(rest);
  if (!take("USER_VERSION")) return false;
  skip_space(rest);
  if (!take("=")) return false;
  skip_space(rest);
  // The plus sign is optional, so the result of take is ignored.
  take("+");
  // A digit must come first: from_chars on an unsigned type rejects "-1" anyway, but this check
  // also refuses a second "+".
  if (rest.empty() || rest.front() < '0' || rest.front() > '9') return false;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // The number must run to the very end of the statement. "= 2x" and "= 2 x" fail here. "=
  // 4294967296" fails with result_out_of_range. A trailing ";" or space never gets this far,
  // because split_sql_statements cuts and trims the statements.
  if (ec != std::errc{} || end != rest.data() + rest.size()) return false;
  return value == version;
}

std::uint32_t clamp_version(std::int64_t value) {
  if (value <= 0) return 0;
  if (value > static_cast<std::int64_t>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<std::uint32_t>(value);
}

// The integer a pragma of the file's header answers: "user_version", "application_id".
std::expected<std::int64_t, SqliteError> read_header_pragma(Connection& connection, std::string_view name) {
  auto statement = Statement::prepare(connection, fmt::format("PRAGMA {}", name));
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(SqliteError{0, fmt::format("PRAGMA {} returned no row", name)});
  return statement->column_int64(0);
}

std::expected<std::int64_t, SqliteError> read_raw_user_version(Connection& connection) {
  return read_header_pragma(connection, "user_version");
}

std::expected<void, MigrationError> check_script(const Migration& migration) {
  std::vector<std::string> statements = split_sql_statements(strip_sql_comments(migration.sql));
  for (const std::string& statement : statements) {
    std::string word = first_word(statement);
    if (std::find(TRANSACTION_KEYWORDS.begin(), TRANSACTION_KEYWORDS.end(), word) != TRANSACTION_KEYWORDS.end()) {
      return std::unexpected(MigrationError{MigrationError::ForbiddenTransactionStmt{migration.version, word}});
    }
  }
  std::string last = statements.empty() ? std::string() : statements.back();
  if (!is_version_tail(last, migration.version)) {
    return std::unexpected(MigrationError{MigrationError::MissingUserVersionTail{migration.version, last}});
  }
  return {};
}

// The scripts still to run on a database at `current`, in order, or why none may run.
std::expected<std::vector<const Migration*>, MigrationError> pending_scripts(std::span<const Migration> migrations,
                                                                             std::uint32_t current) {
  // A file ahead of every script is refused outright. For example, current 3 with scripts up to 2
  // gives DbNewerThanApp{3, 2}.
  const std::uint32_t highest = newest_schema_version(migrations);
  if (current > highest) return std::unexpected(MigrationError{MigrationError::DbNewerThanApp{current, highest}});

  std::vector<const Migration*> pending;
  for (const Migration& migration : migrations) {
    if (migration.version > current) pending.push_back(&migration);
  }
  // The list need not be given in order. stable_sort keeps list order among equal versions, so a
  // duplicate version reaches the check below as written.
  std::stable_sort(pending.begin(), pending.end(), [](const Migration* a, const Migration* b) { return a->version < b->version; });

  // Checked as 64-bit so a list that reaches UINT32_MAX cannot wrap the expected version.
  std::uint64_t expected = static_cast<std::uint64_t>(current) + 1;
  // Each pending version must be exactly one above the one before. With current 0, the list {2, 1}
  // sorts to 1, 2 and passes. {1, 3} fails as NonSequential{2, 3}, and {1, 1} fails as
  // NonSequential{2, 1}.
  for (const Migration* migration : pending) {
    if (migration->version != expected) {
      return std::unexpected(MigrationError{MigrationError::NonSequential{static_cast<std::uint32_t>(expected), migration->version}});
    }
    ++expected;
  }
  return pending;
}

}  // namespace

// There is one overload per variant alternative, so adding an alternative without a Writer
// overload fails to compile here. "{{" and "}}" are fmt's escaped braces.
std::string migration_error_debug(const MigrationError& error) {
  struct Writer {
    std::string operator()(const MigrationError::DbNewerThanApp& e) const {
      return fmt::format("DbNewerThanApp {{ db_version: {}, app_max: {} }}", e.db_version, e.app_max);
    }
    std::string operator()(const MigrationError::NonSequential& e) const {
      return fmt::format("NonSequential {{ expected: {}, actual: {} }}", e.expected, e.actual);
    }
    std::string operator()(const MigrationError::VersionMismatch& e) const {
      return fmt::format("VersionMismatch {{ file_version: {}, actual: {} }}", e.file_version, e.actual);
    }
    std::string operator()(const MigrationError::DbHealthCheckFailed& e) const {
      return fmt::format("DbHealthCheckFailed {{ expected: {}, actual: {} }}", e.expected, e.actual);
    }
    std::string operator()(const MigrationError::Sqlite& e) const {
      return fmt::format("Sqlite {{ file_version: {}, source: {} }}", e.file_version, sqlite_error_debug(e.source));
    }
    std::string operator()(const MigrationError::ForbiddenTransactionStmt& e) const {
      // The free-text fields go through text::debug_quoted instead of fmt, and the closing " }" is
      // added by plain concatenation, so it needs no escaping.
      std::string out = fmt::format("ForbiddenTransactionStmt {{ file_version: {}, keyword: ", e.file_version);
      out += text::debug_quoted(e.keyword);
      return out + " }";
    }
    std::string operator()(const MigrationError::MissingUserVersionTail& e) const {
      std::string out = fmt::format("MissingUserVersionTail {{ file_version: {}, last_stmt: ", e.file_version);
      out += text::debug_quoted(e.last_stmt);
      return out + " }";
    }
    std::string operator()(const MigrationError::Other& e) const { return "Other(" + sqlite_error_debug(e.error) + ")"; }
  };
  return std::visit(Writer{}, error.kind);
}

// A function-local static is built once, on the first call, with thread-safe initialisation, so
// the returned span stays valid for the rest of the program. Its versions must stay consecutive
// from 1 for pending_scripts to accept them.
std::span<const Migration> program_migrations() {
  static const std::array<Migration, 2> migrations = {
      Migration{1, "initial schema", std::string(embedded_sql::sql_0001_initial)},
      Migration{2, "lottery_draw table for Macau Mark Six special-number poll", std::string(embedded_sql::sql_0002_lottery_draw)},
  };
  return migrations;
}

std::expected<std::uint32_t, SqliteError> read_user_version(Connection& connection) {
  auto value = read_raw_user_version(connection);
  if (!value) return std::unexpected(value.error());
  return clamp_version(*value);
}

// The highest version of the list, or 0 when the list is empty.
std::uint32_t newest_schema_version(std::span<const Migration> migrations) {
  std::uint32_t highest = 0;
  for (const Migration& migration : migrations) highest = std::max(highest, migration.version);
  return highest;
}

std::expected<MigrationReport, MigrationError> run_migrations(Connection& connection, std::span<const Migration> migrations) {
  // A first look without any lock: a database that is newer, or already up to date, is left
  // exactly as it is.
  auto current = read_user_version(connection);
  // Every failure before BEGIN returns without having written anything.
  if (!current) return std::unexpected(MigrationError{MigrationError::Other{current.error()}});
  auto pending = pending_scripts(migrations, *current);
  if (!pending) return std::unexpected(pending.error());
  // Already current: for example, version 2 with scripts 1 and 2 gives a report with no applied
  // versions and final_version 2.
  if (pending->empty()) return MigrationReport{{}, *current};
  // Every pending script is vetted before the write lock is taken, so a malformed script fails
  // without touching the file.
  for (const Migration* migration : *pending) {
    if (auto checked = check_script(*migration); !checked) return std::unexpected(checked.error());
  }

  // The version is read again and every script runs inside one write transaction: a second
  // program starting on the same fresh file waits here and then finds the file up to date,
  // instead of running the scripts a second time.
  const std::uint32_t first_version = pending->front()->version;
  // IMMEDIATE takes the write lock at once. With a plain BEGIN the lock would wait for the first
  // write, and two programs could both read the old version before either one wrote.
  if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun) {
    rollback_if_open(connection);
    return std::unexpected(MigrationError{MigrationError::Sqlite{first_version, begun.error()}});
  }
  // Every failure after BEGIN rolls back first, so no script's changes survive a failed run.
  const auto fail = [&](MigrationError error) -> std::unexpected<MigrationError> {
    rollback_if_open(connection);
    return std::unexpected(std::move(error));
  };
  auto locked = read_user_version(connection);
  if (!locked) return fail(MigrationError{MigrationError::Other{locked.error()}});
  // The version read under the lock decides what actually runs. If another program migrated the
  // file in between, this list is shorter or empty.
  pending = pending_scripts(migrations, *locked);
  if (!pending) return fail(pending.error());
  // Nothing is left to do; the rollback ends the transaction and releases the lock without any
  // write.
  if (pending->empty()) {
    rollback_if_open(connection);
    return MigrationReport{{}, *locked};
  }

  for (const Migration* migration : *pending) {
    const std::uint32_t version = migration->version;
    if (auto ran = connection.execute(migration->sql); !ran) {
      return fail(MigrationError{MigrationError::Sqlite{version, ran.error()}});
    }
    // The raw value is compared, not a clamped one. For example, if script 2 sets user_version to
    // 3, the run fails with VersionMismatch{2, 3} and everything is rolled back.
    auto inside = read_raw_user_version(connection);
    if (!inside) return fail(MigrationError{MigrationError::Sqlite{version, inside.error()}});
    if (*inside != static_cast<std::int64_t>(version)) {
      return fail(MigrationError{MigrationError::VersionMismatch{version, clamp_version(*inside)}});
    }
  }

  const std::uint32_t last_version = pending->back()->version;
  auto committed = connection.execute("COMMIT");
  // rollback_if_open is called whatever COMMIT returned, before any COMMIT error is reported.
  rollback_if_open(connection);
  if (!committed) return std::unexpected(MigrationError{MigrationError::Sqlite{last_version, committed.error()}});

  // Read again outside the transaction, to confirm the committed file carries the last version;
  // otherwise the result is DbHealthCheckFailed.
  auto after = read_user_version(connection);
  if (!after) return std::unexpected(MigrationError{MigrationError::Other{after.error()}});
  if (*after != last_version) {
    return std::unexpected(MigrationError{MigrationError::DbHealthCheckFailed{last_version, *after}});
  }

  // Log lines and the report are written only after the commit and the re-read succeed, so they
  // never name a rolled-back version.
  MigrationReport report{{}, last_version};
  for (const Migration* migration : *pending) {
    log::info(LOG_TARGET, fmt::format("applied migration v{} ({})", migration->version, migration->name));
    report.applied.push_back(migration->version);
  }
  return report;
}

// Quoted text is copied verbatim, and a doubled quote ('') leaves and re-enters the quoted state,
// so "--" inside a string survives. A line comment keeps its newline, so "SELECT '--x' -- note\n"
// becomes "SELECT '--x' \n". A block comment leaves nothing behind, and an unclosed one drops the
// rest of the script.
std::string strip_sql_comments(std::string_view sql) {
  enum class State { Normal, SingleQuoted, DoubleQuoted, LineComment, BlockComment };
  State state = State::Normal;
  std::string out;
  out.reserve(sql.size());
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    // At the last character, next is '\0', which matches neither '-', '*' nor '/'.
    char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    switch (state) {
      case State::Normal:
        if (c == '\'') {
          out.push_back(c);
          state = State::SingleQuoted;
        } else if (c == '"') {
          out.push_back(c);
          state = State::DoubleQuoted;
        } else if (c == '-' && next == '-') {
          state = State::LineComment;
          ++i;
        } else if (c == '/' && next == '*') {
          state = State::BlockComment;
          ++i;
        } else {
          out.push_back(c);
        }
        break;
      case State::SingleQuoted:
        out.push_back(c);
        if (c == '\'') state = State::Normal;
        break;
      case State::DoubleQuoted:
        out.push_back(c);
        if (c == '"') state = State::Normal;
        break;
      case State::LineComment:
        if (c == '\n') {
          out.push_back(c);
          state = State::Normal;
        }
        break;
      case State::BlockComment:
        if (c == '*' && next == '/') {
          state = State::Normal;
          ++i;
        }
        break;
    }
  }
  return out;
}

// Cuts the script at each ';' outside quotes. "A; 'x;y'; ;B" gives "A", "'x;y'" and "B": the empty
// piece between two semicolons is dropped, and the last piece counts without a ';'.
std::vector<std::string> split_sql_statements(std::string_view stripped) {
  std::vector<std::string> statements;
  auto push = [&](std::string_view piece) {
    std::string_view trimmed = text::trim(piece);
    if (!trimmed.empty()) statements.emplace_back(trimmed);
  };
  char quote = '\0';
  std::size_t start = 0;
  for (std::size_t i = 0; i < stripped.size(); ++i) {
    char c = stripped[i];
    if (quote != '\0') {
      if (c == quote) quote = '\0';
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ';') {
      push(stripped.substr(start, i - start));
      start = i + 1;
    }
  }
  push(stripped.substr(start));
  return statements;
}

// The old index is dropped first, then each new one is made only if its name is absent, so a
// second call changes nothing.
std::expected<void, SqliteError> ensure_lookup_indexes(Connection& connection) {
  return connection.execute(fmt::format(
      "DROP INDEX IF EXISTS idx_bet_op_log_session_id;"
      "CREATE INDEX IF NOT EXISTS idx_session_created_instant ON session({}, created_at, id);"
      "CREATE INDEX IF NOT EXISTS idx_bet_op_log_session_row ON bet_op_log(session_id, id);"
      "CREATE INDEX IF NOT EXISTS idx_bet_op_log_unknown_kind ON bet_op_log(session_id) WHERE {};",
      SESSION_INSTANT_KEY, UNKNOWN_OP_KIND));
}

// The query yields 1 only when all three new index names exist and the old one is gone. For
// example, with two of the three present, count(*) is 2 and the function returns true. It also
// returns true while the old index still exists, even if all three new ones are there.
std::expected<bool, SqliteError> lookup_indexes_missing(Connection& connection) {
  // The three made now, and the one of earlier versions that goes.
  auto statement = Statement::prepare(
      connection,
      "SELECT count(*) = 3 AND NOT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = "
      "'idx_bet_op_log_session_id') FROM sqlite_master WHERE type = 'index' AND name IN "
      "('idx_session_created_instant', 'idx_bet_op_log_session_row', 'idx_bet_op_log_unknown_kind')");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  // count(*) without GROUP BY always yields exactly one row.
  auto complete = statement->column_int64(0);
  if (!complete) return std::unexpected(complete.error());
  return *complete == 0;
}

// A negative header value wraps modulo 2^32: -1 comes back as 4294967295.
std::expected<std::uint32_t, SqliteError> read_application_id(Connection& connection) {
  auto id = read_header_pragma(connection, "application_id");
  if (!id) return std::unexpected(id.error());
  // The header keeps it as a signed 32-bit number.
  return static_cast<std::uint32_t>(*id);
}

std::expected<void, SqliteError> mark_as_ours(Connection& connection) {
  return connection.execute(fmt::format("PRAGMA application_id = {}", static_cast<std::int32_t>(KESTROVA_APPLICATION_ID)));
}

}  // namespace kestrova::db
