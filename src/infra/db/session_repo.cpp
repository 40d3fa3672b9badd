/*
 * Reads and writes session rows and their bet_entry stake rows through prepared statements, one
 * statement per call. A session row becomes a Session in map_session_row: money columns are parsed
 * from text, the two percentage columns come back from stored floats as decimals, and the mapping
 * snapshot is parsed from JSON through a per-thread cache. Reads fail with a RepoError whose cause
 * says which layer failed (SQL, money, number, decimal or snapshot), and fmt_repo_error renders
 * it. Writes bind their parameters in order and run once. bump_revision reports how many rows it
 * changed, so a caller can tell whether the revision it expected was still stored.
 */
#include "infra/db/session_repo.hpp"

#include "infra/db/migrations.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

namespace kestrova::db {
namespace {

// Every SQL failure goes into the same alternative of RepoError's cause, so callers tell the
// driver's failures apart from parse failures by type alone.
RepoError sqlite_error(SqliteError error) { return RepoError{std::move(error)}; }

// Sessions ordered by creation instant, newest first. The stored texts may carry fractions of
// different widths ("…30Z" and "…30.5Z"), which text order gets wrong, so the order is taken
// from the parsed instant; equal instants fall back to text and then id, so the choice is
// always the same row.
constexpr std::string_view NEWEST_FIRST = " ORDER BY julianday(created_at) DESC, created_at DESC, id DESC";

// Every session in that same order, read through idx_session_created_instant instead of sorting
// the whole table: the sessions in the program's own form come in index order, and the few
// others (any other text, including the unreadable ones, whose instant is NULL and so last) are
// computed and merged in. A fourteenth column carries the instant.
std::string select_sessions_newest_first(std::string_view tail) {
  // A compound SELECT can only be ordered by its result columns, so the ORDER BY uses positions:
  // 14 is the appended instant, 3 is created_at and 1 is id. This holds as long as SESSION_COLUMNS
  // lists 13 columns with id first and created_at third, as map_session_row reads them. A tail
  // such as " LIMIT 1" applies to the whole union, not to one of its halves.
  return fmt::format(
      "SELECT {0}, {1} FROM session WHERE {1} IS NOT NULL "
      "UNION ALL SELECT {0}, julianday(created_at) FROM session WHERE {1} IS NULL "
      "ORDER BY 14 DESC, 3 DESC, 1 DESC{2}",
      SESSION_COLUMNS, SESSION_INSTANT_KEY, tail);
}

// The shortest plain decimal text that reads back to the same float (0.8 -> "0.8", 1.0 -> "1"),
// parsed as a decimal keeping that scale.
std::expected<money::Decimal, money::DecimalError> decimal_from_float(double value) {
  // Fixed notation writes every integer digit, and a large double can need more than 300 of them,
  // so the buffer is sized well past that. With no precision given, to_chars writes the shortest
  // text that reads back exactly, e.g. 1e-5 -> "0.00001".
  std::array<char, 512> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  // The only failure to_chars reports here is a buffer too small, which is reported as a decimal
  // overflow.
  if (ec != std::errc{}) return std::unexpected(money::DecimalError::Overflow);
  return money::Decimal::parse(std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data())));
}

// The nearest float to the decimal, through its exact text.
double float_from_decimal(const money::Decimal& value) {
  // Goes through the decimal's own text so from_chars can round it once to the nearest double,
  // e.g. "0.8" -> 0.8, with no arithmetic in between.
  std::string text = value.to_string();
  double out = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

// A percentage stored as a REAL becomes a decimal through its shortest text, so a stored 0.8 reads
// as 0.8 and not as the float's full expansion. A SQL failure and a decimal failure stay distinct
// causes.
std::expected<money::Decimal, RepoError> read_fraction(const Statement& row, int index) {
  auto value = row.column_double(index);
  if (!value) return std::unexpected(sqlite_error(value.error()));
  auto decimal = decimal_from_float(*value);
  if (!decimal) return std::unexpected(RepoError{decimal.error()});
  return *decimal;
}

// Steps once and maps that row; none at the end of the result. Calling it again walks the rest of
// the result, which is how find_sessions_by_period collects every row.
std::expected<std::optional<Session>, RepoError> query_one_session(Statement& statement) {
  auto row = statement.step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  if (!*row) return std::optional<Session>{};
  auto session = map_session_row(statement);
  if (!session) return std::unexpected(session.error());
  return std::optional<Session>(std::move(*session));
}

// The tail is appended as it is, so it must begin with a space or be empty.
std::string select_sessions(std::string_view tail) {
  return fmt::format("SELECT {} FROM session{}", SESSION_COLUMNS, tail);
}

// Every change reads its session: the statement's text is made once.
const std::string& select_session_by_id() {
  // A function-local static is built once, on first use, even when several threads call this at
  // once.
  static const std::string sql = select_sessions(" WHERE id = ?1");
  return sql;
}

// The column order is the one read_bet_entry_row reads by index: 0 session_id, 1 number, 2 amount,
// 3 updated_at.
constexpr std::string_view SELECT_BET_ENTRIES =
    "SELECT session_id, number, amount, updated_at FROM bet_entry WHERE session_id = ?1 ORDER BY number";

// A bet_entry row as its checks see it; the texts stay the statement's.
struct BetEntryView {
  // These views point into the statement's current row and stay valid only until it steps or
  // resets.
  std::string_view session_id;
  std::uint8_t number = 0;
  money::Amount amount;
  std::string_view updated_at;
};

// A number outside 1 to 49 or an amount that is no Amount is a conversion error of its column.
std::expected<BetEntryView, SqliteError> read_bet_entry_row(const Statement& row) {
  // Columns are read in order and the first failure is returned; a bad number or amount is
  // reported against its own column index.
  auto session_id = row.column_text_view(0);
  if (!session_id) return std::unexpected(session_id.error());
  auto stored_number = row.column_int64(1);
  if (!stored_number) return std::unexpected(stored_number.error());
  auto number = money::check_number(*stored_number);
  if (!number) return std::unexpected(row.conversion_error(1, money::fmt_number_error(number.error())));
  auto amount_text = row.column_text_view(2);
  if (!amount_text) return std::unexpected(amount_text.error());
  auto amount = money::parse_amount(*amount_text);
  if (!amount) return std::unexpected(row.conversion_error(2, money::fmt_money_error(amount.error())));
  auto updated_at = row.column_text_view(3);
  if (!updated_at) return std::unexpected(updated_at.error());
  return BetEntryView{*session_id, *number, *amount, *updated_at};
}

// The mapping read from a session's text, kept with that text: every change reads its session
// again, and a session's mapping never changes. Keyed by the text itself, it holds whatever
// connection or program wrote the row.
std::expected<zodiac::ZodiacMapping, zodiac::SnapshotError> read_mapping(std::string_view text) {
  // One cached entry per thread, so threads never share it. A hit needs the same text byte for
  // byte, and a text that fails to parse is never cached, so it is parsed again every time it is
  // read.
  thread_local std::string last_text;
  thread_local std::optional<zodiac::ZodiacMapping> last_mapping;
  if (last_mapping && text == last_text) return *last_mapping;
  auto mapping = zodiac::read_snapshot_json(text);
  if (mapping) {
    last_text.assign(text);
    last_mapping = *mapping;
  }
  return mapping;
}

}  // namespace

// Each alternative of the cause gets a prefix naming what failed, followed by that layer's own
// message.
std::string fmt_repo_error(const RepoError& error) {
  struct Writer {
    std::string operator()(const money::MoneyError& e) const { return "amount parse: " + money::fmt_money_error(e); }
    std::string operator()(const money::NumberError& e) const { return "number parse: " + money::fmt_number_error(e); }
    std::string operator()(const zodiac::SnapshotError& e) const { return "snapshot parse: " + zodiac::fmt_snapshot_error(e); }
    std::string operator()(const money::DecimalError& e) const {
      return "decimal parse: " + std::string(money::decimal_error_message(e));
    }
    std::string operator()(const SqliteError& e) const { return "sqlite: " + e.message; }
  };
  return std::visit(Writer{}, error.cause);
}

std::expected<Session, RepoError> map_session_row(const Statement& row) {
  // Text columns first, then the money columns, then the rest: the first failure in this order
  // is the one reported.
  auto rate_text = row.column_text(5);
  if (!rate_text) return std::unexpected(sqlite_error(rate_text.error()));
  auto total_cap_text = row.column_text(6);
  if (!total_cap_text) return std::unexpected(sqlite_error(total_cap_text.error()));
  auto balance_text = row.column_text(7);
  if (!balance_text) return std::unexpected(sqlite_error(balance_text.error()));
  auto mapping_text = row.column_text(11);
  if (!mapping_text) return std::unexpected(sqlite_error(mapping_text.error()));
  auto id = row.column_text(0);
  if (!id) return std::unexpected(sqlite_error(id.error()));
  auto period_id = row.column_text(1);
  if (!period_id) return std::unexpected(sqlite_error(period_id.error()));
  auto created_at = row.column_text(2);
  if (!created_at) return std::unexpected(sqlite_error(created_at.error()));
  auto closed_at = row.column_optional_text(3);
  if (!closed_at) return std::unexpected(sqlite_error(closed_at.error()));
  auto effective_date = row.column_text(4);
  if (!effective_date) return std::unexpected(sqlite_error(effective_date.error()));

  // The money texts are parsed only after every text column has been read, so a driver failure on
  // any column is reported ahead of a parse failure.
  auto rate = money::parse_rate(*rate_text);
  if (!rate) return std::unexpected(RepoError{rate.error()});
  auto total_cap = money::parse_amount(*total_cap_text);
  if (!total_cap) return std::unexpected(RepoError{total_cap.error()});
  auto balance = money::parse_amount(*balance_text);
  if (!balance) return std::unexpected(RepoError{balance.error()});

  // Columns 8 and 9 hold floats, turned back into decimals as described at read_fraction.
  auto warn_pct = read_fraction(row, 8);
  if (!warn_pct) return std::unexpected(warn_pct.error());
  auto exceed_pct = read_fraction(row, 9);
  if (!exceed_pct) return std::unexpected(exceed_pct.error());

  auto zodiac_year = row.column_text(10);
  if (!zodiac_year) return std::unexpected(sqlite_error(zodiac_year.error()));

  // The snapshot is parsed from the text read from column 11; a row whose text matches the
  // previous one on this thread reuses that thread's cached mapping.
  auto mapping = read_mapping(*mapping_text);
  if (!mapping) return std::unexpected(RepoError{mapping.error()});

  auto revision = row.column_int64(12);
  if (!revision) return std::unexpected(sqlite_error(revision.error()));

  // A negative stored revision becomes 0, because the field is unsigned.
  return Session{
      .id = std::move(*id),
      .period_id = std::move(*period_id),
      .created_at = std::move(*created_at),
      .closed_at = std::move(*closed_at),
      .effective_date = std::move(*effective_date),
      .rate = *rate,
      .total_cap = *total_cap,
      .balance = *balance,
      .warn_pct = *warn_pct,
      .exceed_pct = *exceed_pct,
      .zodiac_year = std::move(*zodiac_year),
      .zodiac_mapping_snapshot = std::move(*mapping),
      .revision = *revision < 0 ? 0 : static_cast<std::uint64_t>(*revision),
  };
}

// The checked views are copied into owned strings so the BetEntry outlives the statement's row.
std::expected<BetEntry, SqliteError> map_bet_entry_row(const Statement& row) {
  auto entry = read_bet_entry_row(row);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return BetEntry{std::string(entry->session_id), entry->number, entry->amount, std::string(entry->updated_at)};
}

// Gives the first row with that id, or none when there is no such row.
std::expected<std::optional<Session>, RepoError> load_session_by_id(Connection& connection, std::string_view session_id) {
  auto statement = Statement::prepare(connection, select_session_by_id());
  if (!statement) return std::unexpected(sqlite_error(statement.error()));
  if (auto bound = statement->bind(1, session_id); !bound) return std::unexpected(sqlite_error(bound.error()));
  return query_one_session(*statement);
}

std::expected<std::vector<Session>, RepoError> find_sessions_by_period(Connection& connection, std::string_view period_id,
                                                                      std::optional<std::string_view> effective_date) {
  // The SQL text is built on each call, because the effective-date filter and its ?2 appear only
  // when a date is given.
  auto statement = Statement::prepare(
      connection, select_sessions(fmt::format(" WHERE period_id = ?1{}{}",
                                              effective_date ? " AND effective_date = ?2" : "", NEWEST_FIRST)));
  if (!statement) return std::unexpected(sqlite_error(statement.error()));
  if (auto bound = statement->bind(1, period_id); !bound) return std::unexpected(sqlite_error(bound.error()));
  if (effective_date) {
    if (auto bound = statement->bind(2, *effective_date); !bound) return std::unexpected(sqlite_error(bound.error()));
  }
  std::vector<Session> sessions;
  while (true) {
    auto session = query_one_session(*statement);
    if (!session) return std::unexpected(std::move(session.error()));
    // query_one_session gives none once the rows run out, and that ends the list.
    if (!*session) return sessions;
    sessions.push_back(std::move(**session));
  }
}

std::expected<std::optional<Session>, RepoError> find_session_by_period(Connection& connection, std::string_view period_id,
                                                                      std::string_view effective_date) {
  // Sessions sharing a period and a date are a few at most (imports of one day).
  auto sessions = find_sessions_by_period(connection, period_id, effective_date);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  // The list is newest first, so front() is the newest session of that period and date.
  if (sessions->empty()) return std::optional<Session>{};
  return std::optional<Session>(std::move(sessions->front()));
}

std::expected<std::optional<Session>, RepoError> load_latest_session(Connection& connection) {
  // Only the first row of the newest-first union is read, so the whole table is not sorted.
  auto statement = Statement::prepare(connection, select_sessions_newest_first(" LIMIT 1"));
  if (!statement) return std::unexpected(sqlite_error(statement.error()));
  return query_one_session(*statement);
}

std::expected<std::optional<Session>, RepoError> load_latest_session_not_imported(Connection& connection) {
  // The sessions newest first, each judged by the first row of its log, until one that no import
  // made; that is mostly the newest, so only a session or two have their first row read, each
  // through the log's (session_id, id) index.
  auto sessions = Statement::prepare(connection, select_sessions_newest_first(""));
  if (!sessions) return std::unexpected(sqlite_error(sessions.error()));
  // The value is 1 only when the session's first log row is an import with both revisions at 0. A
  // session with no log rows gives no row here and counts as not imported.
  auto opening = Statement::prepare(connection,
                                    "SELECT op_type = 'import' AND revision_before = 0 AND revision_after = 0 "
                                    "FROM bet_op_log WHERE id = (SELECT min(id) FROM bet_op_log WHERE session_id = ?1)");
  if (!opening) return std::unexpected(sqlite_error(opening.error()));
  while (true) {
    auto row = sessions->step();
    if (!row) return std::unexpected(sqlite_error(row.error()));
    // None when there are no sessions or every one of them was made by an import.
    if (!*row) return std::optional<Session>{};
    // This view is used before the outer statement steps again, which keeps it valid.
    auto id = sessions->column_text_view(0);
    if (!id) return std::unexpected(sqlite_error(id.error()));
    // The inner statement is reset before it is bound again, so each session gets a fresh lookup.
    // The outer statement stays on its row for map_session_row.
    opening->reset();
    if (auto bound = opening->bind(1, *id); !bound) return std::unexpected(sqlite_error(bound.error()));
    auto first = opening->step();
    if (!first) return std::unexpected(sqlite_error(first.error()));
    bool imported = false;
    if (*first) {
      auto flag = opening->column_int64(0);
      if (!flag) return std::unexpected(sqlite_error(flag.error()));
      imported = *flag != 0;
    }
    if (imported) continue;
    auto session = map_session_row(*sessions);
    if (!session) return std::unexpected(session.error());
    return std::optional<Session>(std::move(*session));
  }
}

std::expected<void, RepoError> insert_session(Connection& connection, const Session& session) {
  auto statement = Statement::prepare(connection,
                                      "INSERT INTO session (id, period_id, created_at, closed_at, effective_date, rate,\n"
                                      "  total_cap, balance, warn_pct, exceed_pct, zodiac_year, zodiac_mapping_snapshot,\n"
                                      "  revision)\n"
                                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  if (!statement) return std::unexpected(sqlite_error(statement.error()));
  // The revision is converted first, so one beyond the integer column's range fails before any
  // parameter is bound.
  auto revision = to_db_integer(session.revision, "revision");
  if (!revision) return std::unexpected(sqlite_error(revision.error()));
  // Every bind runs before any result is looked at; a braced initializer list evaluates its
  // elements left to right, and the loop below then reports the first failure.
  const std::array<std::expected<void, SqliteError>, 13> bound = {
      statement->bind(1, std::string_view(session.id)),
      statement->bind(2, std::string_view(session.period_id)),
      statement->bind(3, std::string_view(session.created_at)),
      statement->bind(4, session.closed_at),
      statement->bind(5, std::string_view(session.effective_date)),
      statement->bind(6, std::string_view(session.rate.to_string())),
      statement->bind(7, std::string_view(session.total_cap.to_string())),
      statement->bind(8, std::string_view(session.balance.to_string())),
      statement->bind(9, float_from_decimal(session.warn_pct)),
      statement->bind(10, float_from_decimal(session.exceed_pct)),
      statement->bind(11, std::string_view(session.zodiac_year)),
      statement->bind(12, std::string_view(zodiac::write_snapshot_json(session.zodiac_mapping_snapshot))),
      statement->bind(13, *revision),
  };
  for (const auto& result : bound) {
    if (!result) return std::unexpected(sqlite_error(result.error()));
  }
  if (auto ran = statement->run(); !ran) return std::unexpected(sqlite_error(ran.error()));
  return {};
}

// Rows come back in number order, and each one is checked for its number's range and its amount.
std::expected<std::vector<BetEntry>, RepoError> select_bet_entries(Connection& connection, std::string_view session_id) {
  auto statement = Statement::prepare(connection, SELECT_BET_ENTRIES);
  if (!statement) return std::unexpected(sqlite_error(statement.error()));
  if (auto bound = statement->bind(1, session_id); !bound) return std::unexpected(sqlite_error(bound.error()));
  std::vector<BetEntry> entries;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(sqlite_error(row.error()));
    if (!*row) break;
    auto entry = map_bet_entry_row(*statement);
    if (!entry) return std::unexpected(sqlite_error(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// Each number with no stored row keeps ZERO_AMOUNT. A stored row overwrites its number's slot, and
// the range check has already run before the number is used as an index.
std::expected<StakeAmounts, RepoError> load_stake_amounts(Connection& connection, std::string_view session_id) {
  auto statement = Statement::prepare(connection, SELECT_BET_ENTRIES);
  if (!statement) return std::unexpected(sqlite_error(statement.error()));
  if (auto bound = statement->bind(1, session_id); !bound) return std::unexpected(sqlite_error(bound.error()));
  StakeAmounts amounts;
  amounts.fill(money::ZERO_AMOUNT);
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(sqlite_error(row.error()));
    if (!*row) break;
    auto entry = read_bet_entry_row(*statement);
    if (!entry) return std::unexpected(sqlite_error(entry.error()));
    amounts[entry->number] = entry->amount;
  }
  return amounts;
}

std::expected<std::vector<BetEntry>, RepoError> load_session_entries(Connection& connection, std::string_view session_id,
                                                                   std::string_view missing_updated_at) {
  auto stored = select_bet_entries(connection, session_id);
  if (!stored) return std::unexpected(stored.error());
  // Sized MAX_NUMBER + 1 so a number indexes its slot directly, and stored rows are moved into
  // their slots.
  std::array<std::optional<BetEntry>, money::MAX_NUMBER + 1> slots;
  for (BetEntry& entry : *stored) slots[entry.number] = std::move(entry);
  std::vector<BetEntry> entries;
  entries.reserve(money::MAX_NUMBER);
  // One entry for every number from MIN_NUMBER to MAX_NUMBER, in order. A number with no stored
  // row gets a zero amount stamped with missing_updated_at; for example, rows stored for 3 and 7
  // give 49 entries, 47 of them zero.
  for (std::uint8_t number = money::MIN_NUMBER; number <= money::MAX_NUMBER; ++number) {
    if (slots[number]) {
      entries.push_back(std::move(*slots[number]));
    } else {
      entries.push_back(BetEntry{std::string(session_id), number, money::ZERO_AMOUNT, std::string(missing_updated_at)});
    }
  }
  return entries;
}

std::expected<void, SqliteError> upsert_bet_entry(Connection& connection, std::string_view session_id, std::uint8_t number,
                                                const money::Amount& amount, std::string_view updated_at) {
  // An existing (session_id, number) row keeps its identity and takes the new amount and
  // updated_at; otherwise a row is inserted.
  auto statement = Statement::prepare(connection,
                                      "INSERT INTO bet_entry (session_id, number, amount, updated_at) VALUES (?1, ?2, ?3, ?4) "
                                      "ON CONFLICT(session_id, number) DO UPDATE SET amount = excluded.amount, "
                                      "updated_at = excluded.updated_at");
  if (!statement) return std::unexpected(statement.error());
  // The amount's text is held in a local for the whole call, not in a temporary, while it is bound
  // as a view.
  const std::string amount_text = amount.to_string();
  if (auto b = statement->bind(1, session_id); !b) return b;
  if (auto b = statement->bind(2, static_cast<std::int64_t>(number)); !b) return b;
  if (auto b = statement->bind(3, std::string_view(amount_text)); !b) return b;
  if (auto b = statement->bind(4, updated_at); !b) return b;
  return statement->run();
}

// Changes the revision only where the stored one still equals expected_revision, and returns the
// number of rows changed: 1 on a match, 0 when the revision has moved on or the session does not
// exist.
std::expected<std::int64_t, SqliteError> bump_revision(Connection& connection, std::uint64_t new_revision,
                                                     std::string_view session_id, std::uint64_t expected_revision) {
  auto statement = Statement::prepare(connection, "UPDATE session SET revision = ?1 WHERE id = ?2 AND revision = ?3");
  if (!statement) return std::unexpected(statement.error());
  // A new revision beyond the column's range is an error, not a zero count.
  auto next = to_db_integer(new_revision, "revision");
  if (!next) return std::unexpected(next.error());
  // An expected revision beyond the column's range cannot match any stored row.
  auto expected = to_db_integer(expected_revision, "revision");
  if (!expected) return 0;
  if (auto b = statement->bind(1, *next); !b) return std::unexpected(b.error());
  if (auto b = statement->bind(2, session_id); !b) return std::unexpected(b.error());
  if (auto b = statement->bind(3, *expected); !b) return std::unexpected(b.error());
  if (auto ran = statement->run(); !ran) return std::unexpected(ran.error());
  // changes() counts the rows changed by the most recent statement on this connection, which is
  // this UPDATE.
  return connection.changes();
}

namespace {

// Runs a write whose parameters are the session id and then `rest`, bound in order.
template <class... Rest>
std::expected<void, SqliteError> run_write(Connection& connection, std::string_view sql, const Rest&... rest) {
  auto statement = Statement::prepare(connection, sql);
  if (!statement) return std::unexpected(statement.error());
  int index = 1;
  // A default-constructed std::expected<void, E> holds success, so the first bind always runs.
  std::expected<void, SqliteError> bound;
  ((bound = bound ? statement->bind(index++, rest) : bound), ...);
  if (!bound) return bound;
  return statement->run();
}

}  // namespace

// Gives the stored amount text unparsed, or none when that number has no row.
std::expected<std::optional<std::string>, SqliteError> select_stake_text(Connection& connection,
                                                                         std::string_view session_id,
                                                                         std::uint8_t number) {
  auto statement =
      Statement::prepare(connection, "SELECT amount FROM bet_entry WHERE session_id = ?1 AND number = ?2 LIMIT 1");
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind(1, session_id); !b) return std::unexpected(b.error());
  if (auto b = statement->bind(2, static_cast<std::int64_t>(number)); !b) return std::unexpected(b.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  auto text = statement->column_text(0);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Gives every stored amount text of the session, unparsed and in no set order.
std::expected<std::vector<std::string>, SqliteError> select_stake_texts(Connection& connection,
                                                                        std::string_view session_id) {
  auto statement = Statement::prepare(connection, "SELECT amount FROM bet_entry WHERE session_id = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind(1, session_id); !b) return std::unexpected(b.error());
  std::vector<std::string> texts;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto text = statement->column_text(0);
    if (!text) return std::unexpected(text.error());
    texts.push_back(std::move(*text));
  }
  return texts;
}

std::expected<void, SqliteError> delete_bet_entry(Connection& connection, std::string_view session_id,
                                                  std::uint8_t number) {
  // Deleting a number that has no row is not an error.
  return run_write(connection, "DELETE FROM bet_entry WHERE session_id = ?1 AND number = ?2", session_id,
                   static_cast<std::int64_t>(number));
}

std::expected<void, SqliteError> delete_bet_entries(Connection& connection, std::string_view session_id) {
  return run_write(connection, "DELETE FROM bet_entry WHERE session_id = ?1", session_id);
}

std::expected<void, SqliteError> update_session_balance(Connection& connection, std::string_view session_id,
                                                        std::string_view balance) {
  // The balance text is stored as given, without being parsed.
  return run_write(connection, "UPDATE session SET balance = ?1 WHERE id = ?2", balance, session_id);
}

std::expected<void, SqliteError> update_session_threshold(Connection& connection, std::string_view session_id,
                                                          const money::Amount& total_cap, const money::Amount& balance) {
  // Both amounts are written in their own text form, the same form map_session_row parses back.
  const std::string cap_text = total_cap.to_string();
  const std::string balance_text = balance.to_string();
  return run_write(connection, "UPDATE session SET total_cap = ?1, balance = ?2 WHERE id = ?3",
                   std::string_view(cap_text), std::string_view(balance_text), session_id);
}

std::expected<std::vector<SessionHistoryRow>, SqliteError> list_session_history_rows(Connection& connection,
                                                                                     std::uint32_t limit,
                                                                                     std::uint32_t offset) {
  // Pages through sessions by stored created_at text, newest first, skipping offset rows and
  // giving at most limit rows.
  auto statement = Statement::prepare(connection,
                                      "SELECT id, period_id, created_at, closed_at, effective_date, rate, balance, "
                                      "zodiac_year, revision FROM session ORDER BY created_at DESC LIMIT ?1 OFFSET ?2");
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind(1, static_cast<std::int64_t>(limit)); !b) return std::unexpected(b.error());
  if (auto b = statement->bind(2, static_cast<std::int64_t>(offset)); !b) return std::unexpected(b.error());
  std::vector<SessionHistoryRow> rows;
  while (true) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) break;
    SessionHistoryRow row;
    std::optional<SqliteError> failure;
    // Keeps the first failure and skips every later read, so that failure is the one returned.
    const auto text = [&](int column, std::string& out) {
      if (failure) return;
      auto value = statement->column_text(column);
      if (value) out = std::move(*value);
      else failure = value.error();
    };
    text(0, row.session_id);
    text(1, row.period_id);
    text(2, row.created_at);
    if (!failure) {
      auto closed_at = statement->column_optional_text(3);
      if (closed_at) row.closed_at = std::move(*closed_at);
      else failure = closed_at.error();
    }
    text(4, row.effective_date);
    text(5, row.rate);
    text(6, row.balance);
    text(7, row.zodiac_year);
    if (failure) return std::unexpected(std::move(*failure));
    auto revision = statement->column_int64(8);
    if (!revision) return std::unexpected(revision.error());
    // A negative stored revision becomes 0, as in map_session_row.
    row.revision = *revision < 0 ? 0 : static_cast<std::uint64_t>(*revision);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<std::vector<SessionCreation>, SqliteError> list_session_creations(Connection& connection,
                                                                                std::string_view from,
                                                                                std::string_view to) {
  // The bounds are compared as text: the range is half-open, from included and to excluded, and
  // rows are ordered by text and then id.
  auto statement = Statement::prepare(
      connection, "SELECT id, created_at FROM session WHERE created_at >= ?1 AND created_at < ?2 ORDER BY created_at, id");
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind(1, from); !b) return std::unexpected(b.error());
  if (auto b = statement->bind(2, to); !b) return std::unexpected(b.error());
  std::vector<SessionCreation> sessions;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = statement->column_text(0);
    if (!id) return std::unexpected(id.error());
    auto created_at = statement->column_text(1);
    if (!created_at) return std::unexpected(created_at.error());
    sessions.push_back(SessionCreation{std::move(*id), std::move(*created_at)});
  }
  return sessions;
}

}  // namespace kestrova::db
