#include "infra/db/report_store.hpp"

namespace kestrova::db {
namespace {

constexpr std::string_view SESSION_STAKES_SQL =
    "SELECT s.id, s.created_at, b.number, b.amount FROM session s LEFT JOIN bet_entry b ON b.session_id = s.id "
    "WHERE s.created_at >= ?1 AND s.created_at < ?2 ORDER BY s.created_at, s.id, b.number";

}  // namespace

std::expected<std::vector<SessionStakeRow>, SqliteError> list_session_stakes(Connection& connection,
                                                                           std::string_view from,
                                                                           std::string_view to) {
  auto statement = Statement::prepare(connection, SESSION_STAKES_SQL);
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind(1, from); !b) return std::unexpected(b.error());
  if (auto b = statement->bind(2, to); !b) return std::unexpected(b.error());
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
