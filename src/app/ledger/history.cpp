#include "app/ledger/history.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/ledger/ledger_json.hpp"

namespace kestrova::ledger {

std::expected<std::vector<HistoryRow>, std::string> list_session_history(db::Connection& connection,
                                                                       std::optional<std::uint32_t> limit,
                                                                       std::optional<std::uint32_t> offset) {
  const std::uint32_t page = std::min(limit.value_or(HISTORY_DEFAULT_LIMIT), HISTORY_MAX_LIMIT);
  auto rows = db::list_session_history_rows(connection, page, offset.value_or(0));
  if (!rows) return std::unexpected(std::move(rows.error().message));
  return std::move(*rows);
}

std::string write_history_rows(std::span<const HistoryRow> rows) {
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
