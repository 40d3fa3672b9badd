/*
 * Reads sessions from the session table, newest first, one page at a time, and writes them as a
 * compact JSON array. list_session_history returns either all the rows or the message of the first
 * database error it meets. write_history_rows serializes those rows with camelCase keys in a fixed
 * order.
 */
#include "app/commands/history.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/commands/ledger_json.hpp"

namespace kestrova::ledger {

std::expected<std::vector<HistoryRow>, std::string> list_session_history(db::Connection& connection,
                                                                       std::optional<std::uint32_t> limit,
                                                                       std::optional<std::uint32_t> offset) {
  // An absent limit becomes HISTORY_DEFAULT_LIMIT, and a larger one is cut to HISTORY_MAX_LIMIT. A
  // limit of 0 passes through and yields no rows. An absent offset binds as 0.
  const std::uint32_t page = std::min(limit.value_or(HISTORY_DEFAULT_LIMIT), HISTORY_MAX_LIMIT);
  auto statement = db::Statement::prepare(connection,
                                          "SELECT id, period_id, created_at, closed_at, effective_date, rate, balance, "
                                          "zodiac_year, revision FROM session ORDER BY created_at DESC LIMIT ?1 OFFSET ?2");
  if (!statement) return std::unexpected(statement.error().message);
  if (auto b = statement->bind(1, static_cast<std::int64_t>(page)); !b) return std::unexpected(b.error().message);
  if (auto b = statement->bind(2, static_cast<std::int64_t>(offset.value_or(0))); !b) {
    return std::unexpected(b.error().message);
  }
  std::vector<HistoryRow> rows;
  // step() yields false once the rows run out. Any error returns at once, and the rows gathered so
  // far are dropped.
  while (true) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error().message);
    if (!*step) break;
    HistoryRow row;
    std::optional<std::string> failure;
    // After the first failed column this helper does nothing, so failure keeps the earliest
    // column's message. That message is returned only after all the text columns have been tried.
    const auto text = [&](int column, std::string& out) {
      if (failure) return;
      auto value = statement->column_text(column);
      if (value) out = std::move(*value);
      else failure = value.error().message;
    };
    text(0, row.session_id);
    text(1, row.period_id);
    text(2, row.created_at);
    if (!failure) {
      // closed_at goes through column_optional_text, so row.closed_at can stay empty.
      // write_history_rows emits an empty one as null.
      auto closed_at = statement->column_optional_text(3);
      if (closed_at) row.closed_at = std::move(*closed_at);
      else failure = closed_at.error().message;
    }
    text(4, row.effective_date);
    text(5, row.rate);
    text(6, row.balance);
    text(7, row.zodiac_year);
    if (failure) return std::unexpected(std::move(*failure));
    auto revision = statement->column_int64(8);
    if (!revision) return std::unexpected(revision.error().message);
    // A negative stored revision is clamped to 0 rather than cast. Cast directly, -1 would become
    // 18446744073709551615.
    row.revision = *revision < 0 ? 0 : static_cast<std::uint64_t>(*revision);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string write_history_rows(std::span<const HistoryRow> rows) {
  // ordered_json keeps insertion order, so each item's keys come out in the order assigned below.
  // An empty span gives [].
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const HistoryRow& row : rows) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["sessionId"] = row.session_id;
    item["periodId"] = row.period_id;
    item["createdAt"] = row.created_at;
    item["closedAt"] = row.closed_at ? nlohmann::ordered_json(*row.closed_at) : nlohmann::ordered_json(nullptr);
    item["effectiveDate"] = row.effective_date;
    item["zodiacYear"] = row.zodiac_year;
    item["rate"] = row.rate;
    item["balance"] = row.balance;
    item["revision"] = row.revision;
    list.push_back(std::move(item));
  }
  return dump_compact(list);
}

}  // namespace kestrova::ledger
