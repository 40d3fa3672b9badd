#include "infra/db/report_store.hpp"

#include <fmt/format.h>

#include "infra/db/migrations.hpp"

namespace kestrova::db {
namespace {

// The span's sessions through idx_session_created_instant (creation instants as Julian days),
// and the few whose text the index gives no instant, whatever their text says.
const std::string& session_stakes_sql() {
  static const std::string sql = fmt::format(
      "SELECT s.id, s.created_at, b.number, b.amount FROM ("
      "SELECT id, created_at FROM session WHERE {0} >= ?1 AND {0} < ?2 "
      "UNION ALL SELECT id, created_at FROM session WHERE {0} IS NULL) s "
      "LEFT JOIN bet_entry b ON b.session_id = s.id",
      SESSION_INSTANT_KEY);
  return sql;
}

// A Unix second as a Julian day.
double julian_day(std::int64_t unix) { return static_cast<double>(unix) / 86400.0 + 2440587.5; }

}  // namespace

std::expected<std::vector<SessionStakeRow>, SqliteError> list_session_stakes(Connection& connection,
                                                                           std::int64_t from_unix,
                                                                           std::int64_t to_unix) {
  auto statement = Statement::prepare(connection, session_stakes_sql());
  if (!statement) return std::unexpected(statement.error());
  // A second of room on either side for the rounding of a Julian day.
  if (auto b = statement->bind(1, julian_day(from_unix - 1)); !b) return std::unexpected(b.error());
  if (auto b = statement->bind(2, julian_day(to_unix + 1)); !b) return std::unexpected(b.error());
  std::vector<SessionStakeRow> rows;
  while (true) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) break;
    SessionStakeRow row;
    auto id = statement->column_text(0);
    if (!id) return std::unexpected(id.error());
    row.session_id = std::move(*id);
    auto created_at = statement->column_text(1);
    if (!created_at) return std::unexpected(created_at.error());
    row.created_at = std::move(*created_at);
    if (statement->column_type(2) != ColumnType::Null) {
      auto number = statement->column_int64(2);
      if (!number) return std::unexpected(number.error());
      row.number = *number;
    }
    auto amount = statement->column_optional_text(3);
    if (!amount) return std::unexpected(amount.error());
    row.amount = std::move(*amount);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kestrova::db
