#include "infra/db/report_store.hpp"

#include <fmt/format.h>

#include "infra/db/migrations.hpp"

namespace kestrova::db {
namespace {

// The span's sessions through idx_session_created_instant (creation instants as Julian days),
// and the few whose text the index gives no instant, whatever their text says. The session's
// rowid, which the index holds too, tells the sessions apart; nothing else needs their ids.
const std::string& session_stakes_sql() {
  static const std::string sql = fmt::format(
      "SELECT s.key, s.created_at, b.number, b.amount FROM ("
      "SELECT rowid AS key, id, created_at FROM session WHERE {0} >= ?1 AND {0} < ?2 "
      "UNION ALL SELECT rowid, id, created_at FROM session WHERE {0} IS NULL) s "
      "LEFT JOIN bet_entry b ON b.session_id = s.id",
      SESSION_INSTANT_KEY);
  return sql;
}

constexpr int KEY_COLUMN = 0, CREATED_AT_COLUMN = 1, NUMBER_COLUMN = 2, AMOUNT_COLUMN = 3;

// A Unix second as a Julian day.
double julian_day(std::int64_t unix) { return static_cast<double>(unix) / 86400.0 + 2440587.5; }

}  // namespace

std::expected<SpanStakes, SqliteError> SpanStakes::read(Connection& connection, std::int64_t from_unix,
                                                        std::int64_t to_unix) {
  auto statement = Statement::prepare(connection, session_stakes_sql());
  if (!statement) return std::unexpected(statement.error());
  // A second of room on either side for the rounding of a Julian day.
  if (auto b = statement->bind(1, julian_day(from_unix - 1)); !b) return std::unexpected(b.error());
  if (auto b = statement->bind(2, julian_day(to_unix + 1)); !b) return std::unexpected(b.error());
  return SpanStakes(std::move(*statement));
}

std::expected<std::optional<std::int64_t>, SqliteError> SpanStakes::next() {
  auto row = m_statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>();
  auto key = m_statement.column_int64(KEY_COLUMN);
  if (!key) return std::unexpected(key.error());
  return std::optional<std::int64_t>(*key);
}

std::expected<std::string_view, SqliteError> SpanStakes::created_at() const {
  return m_statement.column_text_view(CREATED_AT_COLUMN);
}

std::expected<std::optional<Stake>, SqliteError> SpanStakes::stake() const {
  // Both columns of bet_entry are NOT NULL: they are null together, where a session has no stake.
  auto amount = m_statement.column_optional_text_view(AMOUNT_COLUMN);
  if (!amount) return std::unexpected(amount.error());
  if (!*amount) return std::optional<Stake>{};
  auto number = m_statement.column_int64(NUMBER_COLUMN);
  if (!number) return std::unexpected(number.error());
  return std::optional<Stake>(Stake{*number, **amount});
}

}  // namespace kestrova::db
