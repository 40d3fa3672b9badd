// The list of stored sessions, newest first, one page at a time. Reads only table session.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "infra/db/connection.hpp"
#include "infra/db/session_repo.hpp"

namespace kestrova::ledger {

inline constexpr std::uint32_t HISTORY_DEFAULT_LIMIT = 100;
inline constexpr std::uint32_t HISTORY_MAX_LIMIT = 500;

// One session as stored; rate and balance are the stored texts, not reformatted.
using HistoryRow = db::SessionHistoryRow;

// The body of cmd_get_history: at most `limit` rows (100 when none, never more than 500)
// starting at `offset` (0 when none), newest creation text first. A failure is the database's
// own message; there is no partial list.
[[nodiscard]] std::expected<std::vector<HistoryRow>, std::string> list_session_history(
    db::Connection& connection, std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset);

// A compact JSON array of objects sessionId, periodId, createdAt, closedAt (null when the
// session was never closed), effectiveDate, zodiacYear, rate, balance, revision.
[[nodiscard]] std::string write_history_rows(std::span<const HistoryRow> rows);

}  // namespace kestrova::ledger
