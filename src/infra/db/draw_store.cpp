/*
 * Reads and writes rows of lottery_draw through the connection's kept statements, checking each
 * column's storage class and deciding from the open time and fetch time whether a row counts as a
 * result. read_draw_row yields views into the statement's current row, and map_draw_row copies
 * them out when a draw must outlive the step. upsert_draw checks the fetched open time before
 * touching the database, then reads the stored row and writes inside one write transaction, so its
 * choice between insert, replace, refresh and keep rests on the row it changes.
 */
#include "infra/db/draw_store.hpp"

#include <sqlite3.h>

#include <utility>

#include "core/text.hpp"

namespace kestrova::db {
namespace {

// The column order read_draw_row reads by index 0 to 6; reordering here means changing those
// indexes.
constexpr std::string_view DRAW_COLUMNS =
    "draw_date, expect, special_number, open_code, open_time, fetched_source, fetched_at";

// ON CONFLICT(draw_date) turns the insert into an overwrite of every other column, which serves
// both a new date and an untrusted stored row.
constexpr std::string_view UPSERT_DRAW_SQL =
    "INSERT INTO lottery_draw(draw_date, expect, special_number, open_code, open_time, fetched_source, fetched_at) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(draw_date) DO UPDATE SET expect = excluded.expect, "
    "special_number = excluded.special_number, open_code = excluded.open_code, open_time = excluded.open_time, "
    "fetched_source = excluded.fetched_source, fetched_at = excluded.fetched_at";

// Touches only the source and fetch time, for a stored result equal to the fetched one.
constexpr std::string_view REFRESH_FETCH_SQL =
    "UPDATE lottery_draw SET fetched_source = ?2, fetched_at = ?3 WHERE draw_date = ?1";

// "YYYY-MM-DD" at the front of the text.
bool starts_with_date(std::string_view text) {
  // Only digits and dashes are checked, so a text such as 9999-99-99 passes; upsert_draw parses
  // the full open time afterwards.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Wraps a text in backticks for error messages: abc becomes `abc`.
std::string backquoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('`');
  out.append(text);
  out.push_back('`');
  return out;
}

std::string select_sql(std::string_view where) {
  std::string sql = "SELECT ";
  sql.append(DRAW_COLUMNS).append(" FROM lottery_draw WHERE ").append(where);
  return sql;
}

// The row of one date, asked for on every read of a day's result.
const std::string& select_by_date_sql() {
  // Built once on first call, so every read of a date prepares the same text and can reuse the
  // kept statement.
  static const std::string sql = select_sql("draw_date = ?1");
  return sql;
}

// A row of lottery_draw with every check of map_draw_row; the texts stay the statement's.
struct DrawRowView {
  std::string_view draw_date;
  std::string_view expect;
  std::uint8_t special_number = 0;
  std::string_view open_code;
  std::string_view open_time;
  std::string_view fetched_source;
  std::int64_t fetched_at = 0;
};

// Fails at the first column of the wrong storage class or out of range; every view points into the
// current row and is valid only until the statement steps or resets.
std::expected<DrawRowView, SqliteError> read_draw_row(const Statement& row) {
  auto date = row.column_text_view(0);
  if (!date) return std::unexpected(date.error());
  auto expect = row.column_text_view(1);
  if (!expect) return std::unexpected(expect.error());
  auto special = row.column_int64(2);
  if (!special) return std::unexpected(special.error());
  // A stored 0 or 50 yields SQLITE_MISMATCH, worded for example "Integer 50 out of range at index:
  // 2".
  if (*special < 1 || *special > 49) {
    return std::unexpected(SqliteError{SQLITE_MISMATCH, "Integer " + std::to_string(*special) + " out of range at index: 2"});
  }
  auto open_code = row.column_text_view(3);
  if (!open_code) return std::unexpected(open_code.error());
  auto open_time = row.column_text_view(4);
  if (!open_time) return std::unexpected(open_time.error());
  auto source = row.column_text_view(5);
  if (!source) return std::unexpected(source.error());
  auto fetched_at = row.column_int64(6);
  if (!fetched_at) return std::unexpected(fetched_at.error());
  return DrawRowView{*date, *expect, static_cast<std::uint8_t>(*special), *open_code, *open_time, *source, *fetched_at};
}

// The open time parses and the fetch came no earlier; with `published_by`, the draw had opened then.
bool counts_as_result(std::string_view open_time, std::int64_t fetched_at,
                      std::optional<beijing_time::Instant> published_by) {
  // With the open time parsed to second 1000, fetched_at 1200 and published_by at second 1100
  // counts; published_by at 900 does not, nor does fetched_at 999; an unparsable open time never
  // counts.
  const auto opened = beijing_time::parse_beijing_timestamp(open_time);
  return opened && fetched_at >= *opened && (!published_by || beijing_time::unix_seconds_of(*published_by) >= *opened);
}

}  // namespace

std::expected<LotteryDraw, SqliteError> map_draw_row(const Statement& row) {
  auto draw = read_draw_row(row);
  if (!draw) return std::unexpected(draw.error());
  // Copies every view before the statement moves on, so the draw outlives the row.
  return LotteryDraw{
      .draw_date = std::string(draw->draw_date),
      .expect = std::string(draw->expect),
      .special_number = draw->special_number,
      .open_code = std::string(draw->open_code),
      .open_time = std::string(draw->open_time),
      .fetched_source = std::string(draw->fetched_source),
      .fetched_at = draw->fetched_at,
  };
}

bool draw_fetched_after_open(const LotteryDraw& draw) {
  return counts_as_result(draw.open_time, draw.fetched_at, std::nullopt);
}

bool draw_is_published(const LotteryDraw& draw, beijing_time::Instant now) {
  return counts_as_result(draw.open_time, draw.fetched_at, now);
}

std::expected<std::optional<LotteryDraw>, SqliteError> get_draw_by_date(Connection& connection,
                                                                        std::string_view draw_date) {
  auto statement = Statement::prepare(connection, select_by_date_sql());
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, draw_date); !bound) return std::unexpected(bound.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<LotteryDraw>();
  auto draw = map_draw_row(*statement);
  if (!draw) return std::unexpected(draw.error());
  // An untrusted stored row reads as no row, not as an error.
  if (!draw_fetched_after_open(*draw)) return std::optional<LotteryDraw>();
  return std::optional<LotteryDraw>(std::move(*draw));
}

std::expected<std::optional<std::uint8_t>, SqliteError> special_number_by_date(
    Connection& connection, std::string_view draw_date, std::optional<beijing_time::Instant> published_by) {
  auto statement = Statement::prepare(connection, select_by_date_sql());
  if (!statement) return std::unexpected(statement.error());
  // The date only has to stay valid for this call, since the statement is released when it leaves
  // scope at return.
  if (auto bound = statement->bind_unowned(1, draw_date); !bound) return std::unexpected(bound.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::uint8_t>();
  // Views only; the special number is copied out before the statement is released.
  auto draw = read_draw_row(*statement);
  if (!draw) return std::unexpected(draw.error());
  if (!counts_as_result(draw->open_time, draw->fetched_at, published_by)) return std::optional<std::uint8_t>();
  return std::optional<std::uint8_t>(draw->special_number);
}

std::expected<std::vector<LotteryDraw>, SqliteError> list_draws_between(Connection& connection, std::string_view from,
                                                                        std::string_view to) {
  // A half-open range compared as text, which for YYYY-MM-DD dates is date order; untrusted rows
  // are included.
  auto statement = Statement::prepare(connection, select_sql("draw_date >= ?1 AND draw_date < ?2 ORDER BY draw_date"));
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind(1, from); !b) return std::unexpected(b.error());
  if (auto b = statement->bind(2, to); !b) return std::unexpected(b.error());
  std::vector<LotteryDraw> draws;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto draw = map_draw_row(*statement);
    if (!draw) return std::unexpected(draw.error());
    draws.push_back(std::move(*draw));
  }
  return draws;
}

std::expected<StoredDraw, std::string> upsert_draw(Connection& connection, const lottery::FetchedDraw& draw,
                                                   std::int64_t now_unix) {
  const std::string_view trimmed = text::trim(draw.open_time);
  if (!starts_with_date(trimmed)) {
    return std::unexpected("cannot derive draw_date from open_time " + backquoted(draw.open_time));
  }
  const std::string draw_date(trimmed.substr(0, 10));
  const auto opened = beijing_time::parse_beijing_timestamp(draw.open_time);
  if (!opened) return std::unexpected("cannot parse open_time " + backquoted(draw.open_time) + " as Beijing timestamp");
  // A draw that opens after now_unix is refused before any transaction begins; equal seconds pass.
  if (now_unix < *opened) {
    return std::unexpected("refuse future draw: fetched_at " + std::to_string(now_unix) + " < open_time " +
                           std::to_string(*opened) + " (" + draw.open_time + ")");
  }

  // The stored row is read and written in one transaction, so the choice below is made on the
  // row that is replaced.
  auto transaction = Transaction::begin(connection);
  // Only the message is kept; on a connection that can only read it is READ_ONLY_CHANGE_MESSAGE.
  if (!transaction) return std::unexpected(transaction.error().message);

  auto existing = Statement::prepare(connection, select_by_date_sql());
  if (!existing) return std::unexpected(existing.error().message);
  if (auto b = existing->bind(1, std::string_view(draw_date)); !b) return std::unexpected(b.error().message);
  auto found = existing->step();
  // Each early return from here on leaves the Transaction guard to roll back.
  if (!found) return std::unexpected(found.error().message);
  std::optional<LotteryDraw> stored;
  if (*found) {
    auto row = map_draw_row(*existing);
    // A row that cannot be read is no result anyone relies on; the fetched draw replaces it.
    if (row && draw_fetched_after_open(*row)) stored = std::move(*row);
  }
  // Ends the read on the kept statement before the write runs on the same connection.
  existing->reset();

  // Replaced is set for any found row and survives only when the stored row was untrusted or
  // unreadable, as both branches below override it otherwise.
  StoredDraw outcome{draw_date, *found ? DrawWrite::Replaced : DrawWrite::Inserted, std::nullopt};
  // A placeholder error, overwritten by one of the prepares below before any use.
  std::expected<Statement, SqliteError> statement = std::unexpected(SqliteError{});
  // Only expect and special number are compared; a different open_code or open_time alone still
  // refreshes.
  if (stored && (stored->expect != draw.expect || stored->special_number != draw.special_number)) {
    // A stored result is never replaced by a different one.
    outcome.write = DrawWrite::KeptStored;
    outcome.kept = std::move(stored);
    // Committed with nothing written, so the transaction ends without a rollback.
    if (auto done = transaction->commit(); !done) return std::unexpected(done.error().message);
    return outcome;
  }
  if (stored) {
    outcome.write = DrawWrite::Refreshed;
    statement = Statement::prepare(connection, REFRESH_FETCH_SQL);
    if (!statement) return std::unexpected(statement.error().message);
    auto bind_all = [&]() -> std::expected<void, SqliteError> {
      if (auto r = statement->bind(1, std::string_view(draw_date)); !r) return r;
      if (auto r = statement->bind(2, std::string_view(draw.fetched_source)); !r) return r;
      return statement->bind(3, now_unix);
    };
    if (auto bound = bind_all(); !bound) return std::unexpected(bound.error().message);
  } else {
    // Serves both no row (Inserted) and an untrusted row (Replaced), which the conflict clause
    // overwrites.
    statement = Statement::prepare(connection, UPSERT_DRAW_SQL);
    if (!statement) return std::unexpected(statement.error().message);
    auto bind_all = [&]() -> std::expected<void, SqliteError> {
      if (auto r = statement->bind(1, std::string_view(draw_date)); !r) return r;
      if (auto r = statement->bind(2, std::string_view(draw.expect)); !r) return r;
      if (auto r = statement->bind(3, static_cast<std::int64_t>(draw.special_number)); !r) return r;
      if (auto r = statement->bind(4, std::string_view(draw.open_code)); !r) return r;
      if (auto r = statement->bind(5, std::string_view(draw.open_time)); !r) return r;
      if (auto r = statement->bind(6, std::string_view(draw.fetched_source)); !r) return r;
      return statement->bind(7, now_unix);
    };
    if (auto bound = bind_all(); !bound) return std::unexpected(bound.error().message);
  }
  // A failed run returns with the guard still open, so the whole upsert is rolled back.
  if (auto ran = statement->run(); !ran) return std::unexpected(ran.error().message);
  if (auto done = transaction->commit(); !done) return std::unexpected(done.error().message);
  return outcome;
}

}  // namespace kestrova::db
