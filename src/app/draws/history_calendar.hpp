// The reports of the calendar view: the summary of one Beijing day (its stakes, its top
// numbers, its result once the draw is known) and the days of a span that had bets. A session
// belongs to the Beijing day of its creation instant, as the ledger's own day and month results
// count it: "…T16:00:00.5Z" lies in the day that begins at "…T16:00:00Z", although as text it
// sorts before it. Everything here only reads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/beijing_time.hpp"
#include "infra/db/connection.hpp"

namespace kestrova::draws {

struct TopNumber {
  std::int64_t number = 0;
  std::string amount;  // two decimals

  friend bool operator==(const TopNumber&, const TopNumber&) = default;
};

struct DaySummary {
  std::string date;          // the argument as received
  std::string total_amount;  // two decimals
  std::uint32_t total_entries = 0;
  std::vector<TopNumber> top_numbers;     // at most five, largest amount first, then number
  std::optional<std::string> profit_loss;  // none until the day's draw is known

  friend bool operator==(const DaySummary&, const DaySummary&) = default;
};

// A "YYYY-MM-DD" date as the day summary reads it (leading zeros and a "+" before each part
// optional). The texts: "invalid date `…`: expected YYYY-MM-DD", "invalid year in `…`: …",
// "invalid month in `…`: …", "invalid day in `…`: …", "invalid month 13: month was not in
// range", "invalid date `…`: year was not in range", "invalid date `…`: day was not in range".
[[nodiscard]] std::expected<beijing_time::CivilDate, std::string> parse_summary_date(std::string_view text);

// The body of cmd_get_day_summary, judged at `now`. The draw is looked up under the date written
// with leading zeros, whatever form the argument had.
[[nodiscard]] std::expected<DaySummary, std::string> day_summary(db::Connection& connection, std::string_view date,
                                                               beijing_time::Instant now);

// {"date":…,"totalAmount":…,"totalEntries":…,"topNumbers":[{"number":…,"amount":…}],"profitLoss":…},
// profitLoss left out when there is none.
[[nodiscard]] std::string write_day_summary(const DaySummary& summary);

struct HistoryDay {
  std::string date;  // Beijing date, "YYYY-MM-DD"
  std::uint32_t session_count = 0;
  std::string total_amount;  // two decimals

  friend bool operator==(const HistoryDay&, const HistoryDay&) = default;
};

// The widest span the calendar answers: 366 days.
inline constexpr std::int64_t MAX_HISTORY_SPAN_SECONDS = 31'622'400;

// The body of cmd_list_history_dates: per Beijing day, the sessions created within
// [from_unix, to_unix) whose stakes do not sum to zero, in date order. An empty list when the
// span is empty; "RangeTooLarge" when it is longer than MAX_HISTORY_SPAN_SECONDS.
[[nodiscard]] std::expected<std::vector<HistoryDay>, std::string> list_history_dates(db::Connection& connection,
                                                                                   std::int64_t from_unix,
                                                                                   std::int64_t to_unix);

// [{"date":…,"sessionCount":…,"totalAmount":…},…]
[[nodiscard]] std::string write_history_days(const std::vector<HistoryDay>& days);

}  // namespace kestrova::draws
