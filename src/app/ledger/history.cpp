/*
 * Reads one page of stored sessions and writes it as JSON. list_session_history clamps the page
 * size and reads while a read transaction is held. write_history_rows turns the rows into an array
 * with the streaming writer, keeping the stored texts unchanged.
 */
#include "app/ledger/history.hpp"

#include <algorithm>

#include "core/json_writer.hpp"

namespace kestrova::ledger {

std::expected<std::vector<HistoryRow>, std::string> list_session_history(db::Connection& connection,
                                                                       std::optional<std::uint32_t> limit,
                                                                       std::optional<std::uint32_t> offset) {
  // The limit defaults first and is clamped second: none gives 100, 1000 gives 500, and 0 stays 0.
  const std::uint32_t page = std::min(limit.value_or(HISTORY_DEFAULT_LIMIT), HISTORY_MAX_LIMIT);
  // `reading` stays in scope until the function returns, so the page query runs while it is held.
  auto reading = db::ReadTransaction::begin(connection);
  if (!reading) return std::unexpected(std::move(reading.error().message));
  auto rows = db::list_session_history_rows(connection, page, offset.value_or(0));
  if (!rows) return std::unexpected(std::move(rows.error().message));
  return std::move(*rows);
}

std::string write_history_rows(std::span<const HistoryRow> rows) {
  std::string text;
  // Only a capacity hint of about 256 bytes per row plus the two brackets; longer rows still fit.
  text.reserve(256 * rows.size() + 2);
  json::Writer out(text);
  out.begin_array();
  for (const HistoryRow& row : rows) {
    out.begin_object();
    out.literal_member("sessionId", row.session_id);
    out.literal_member("periodId", row.period_id);
    out.literal_member("createdAt", row.created_at);
    out.literal_key("closedAt");
    // closedAt is always written, as null when the optional is empty.
    if (row.closed_at) out.value(*row.closed_at);
    else out.null();
    out.literal_member("effectiveDate", row.effective_date);
    out.literal_member("zodiacYear", row.zodiac_year);
    out.literal_member("rate", row.rate);
    out.literal_member("balance", row.balance);
    out.literal_member("revision", row.revision);
    out.end_object();
  }
  out.end_array();
  return text;
}

}  // namespace kestrova::ledger
