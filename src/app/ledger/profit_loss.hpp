// The operator's result once the evening draw is known: every stake of a session is kept and
// the stake on the special number is paid out at the odds rate. For one session, for the
// sessions of one UTC+8 day and for a calendar month at UTC+8. Everything here only reads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "core/money.hpp"
#include "infra/db/connection.hpp"
#include "infra/db/session_repo.hpp"

namespace kestrova::ledger {

// Sum of the session's stakes minus the stake on `special_number` times the rate (rounded to
// cents, halves away from zero). The result is a report figure, exact however far the payout at
// the default rate passes the largest amount. Errors: a stored amount's money text,
// "default_rate `…` invalid: …", or the database's message. A failed read is always an error:
// no result is ever computed from stakes that could not be read.
[[nodiscard]] std::expected<money::ReportCents, std::string> session_profit_loss(db::Connection& connection,
                                                                               std::string_view session_id,
                                                                               std::uint8_t special_number,
                                                                               std::string_view rate_text);
// The same result from the stakes a caller already holds, so that a reply shows the result of
// exactly the stakes beside it. Fails only on the rate text.
[[nodiscard]] std::expected<money::ReportCents, std::string> stakes_profit_loss(const db::StakeAmounts& stakes,
                                                                              std::uint8_t special_number,
                                                                              std::string_view rate_text);

// The rate a report pays out at, read from the default_rate text: "default_rate `…` invalid: …"
// when it is no rate.
[[nodiscard]] std::expected<money::Rate, std::string> report_rate(std::string_view rate_text);

// The result of stakes whose total and stake on the special number the caller has summed: the
// total minus that stake times the rate text. Fails only on the rate text.
[[nodiscard]] std::expected<money::ReportCents, std::string> result_at_rate(money::ReportCents total,
                                                                          const money::Amount& special_stake,
                                                                          std::string_view rate_text);

// "+1234.50", "-47.00", or "±0.00" when every digit is zero.
[[nodiscard]] std::string signed_amount_text(const money::Decimal& value);
[[nodiscard]] std::string signed_amount_text(const money::ReportCents& value);

// The default_rate setting exactly as stored, "47" when absent, or the database's message.
[[nodiscard]] std::expected<std::string, std::string> read_default_rate(db::Connection& connection);

// The database's own message, without a prefix.
[[nodiscard]] std::string sqlite_error_text(const db::SqliteError& error);

// A session and the instant it was created.
struct CreatedSession {
  std::string id;
  std::int64_t created_unix = 0;
};

// The sessions whose creation instant lies in [start, end) (Unix seconds), in creation-text
// order. Chosen by the parsed instant, not by comparing texts, so a fraction of a second or an
// offset other than Z cannot move a session across a boundary; a creation time that is not
// RFC 3339 text is left out.
[[nodiscard]] std::expected<std::vector<CreatedSession>, std::string> sessions_created_between(
    db::Connection& connection, std::int64_t start_unix, std::int64_t end_unix);

// What a day's result is worked out from: the special number of its draw and the default rate.
struct DayDraw {
  std::uint8_t special_number = 0;
  std::string rate;
};

// None while the draw of `date_text` is not stored (or, for today, not yet published at `now`);
// the database's message or the rate's text when they cannot be read.
[[nodiscard]] std::expected<std::optional<DayDraw>, std::string> day_draw(db::Connection& connection,
                                                                        std::string_view date_text,
                                                                        beijing_time::Instant now);

// The day's result: none while the draw of `date_text` is not stored (or, for today, not yet
// published at `now`); otherwise the signed sum over the sessions created within
// [day_start, day_end), "±0.00" when there are none.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> day_profit_loss(db::Connection& connection,
                                                                                   std::string_view date_text,
                                                                                   std::int64_t day_start,
                                                                                   std::int64_t day_end,
                                                                                   beijing_time::Instant now);

struct YearMonth {
  std::int32_t year = 0;
  std::uint8_t month = 1;

  friend bool operator==(const YearMonth&, const YearMonth&) = default;
};

// "YYYY-MM" (leading zeros and a leading "+" optional); the texts quote the whole argument:
// "invalid year_month `…`: expected YYYY-MM", "invalid year in `…`: …", "invalid month in `…`: …",
// "invalid month 13 in `…`".
[[nodiscard]] std::expected<YearMonth, std::string> parse_year_month(std::string_view text);

struct MonthProfitLoss {
  std::string year_month;                        // the argument text as given
  std::optional<std::string> total_profit_loss;  // none when no draw of the month is published
  std::uint32_t days_with_draw = 0;
  std::uint32_t days_without_draw = 0;

  friend bool operator==(const MonthProfitLoss&, const MonthProfitLoss&) = default;
};

// The body of cmd_get_month_profit_loss, judged at `now`.
[[nodiscard]] std::expected<MonthProfitLoss, std::string> month_profit_loss(db::Connection& connection,
                                                                          std::string_view year_month, beijing_time::Instant now);

// {"yearMonth":…,"totalProfitLoss":…,"daysWithDraw":…,"daysWithoutDraw":…}, the total left out
// when absent.
[[nodiscard]] std::string write_month_profit_loss(const MonthProfitLoss& result);

}  // namespace kestrova::ledger
