/*
 * Works out the operator's result from stored stakes and draws: a session's stakes are summed as
 * report cents and the special number's stake times the rate is subtracted. The day and month
 * figures pick sessions by their parsed creation instant and add up the per-session results, each
 * inside one read transaction so that draw, rate and stakes come from the same state. The month
 * groups sessions by their UTC+8 creation date and matches each date against the draws published
 * in that month, counting the days that have sessions with and without a draw. Every failure comes
 * back as the text of the money or database error, never as a partial figure.
 */
#include "app/ledger/profit_loss.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "core/beijing_time.hpp"
#include "infra/db/session_repo.hpp"
#include "infra/db/settings_store.hpp"
#include "infra/db/draw_store.hpp"

namespace kestrova::ledger {

using namespace beijing_time;
namespace {

using money::Amount;
using money::Decimal;

// A stored stake text as an amount.
std::expected<Amount, std::string> stake_of_text(std::string_view text) {
  // A bad stored text becomes the money error's own text, which session_profit_loss passes on
  // unchanged.
  auto amount = money::parse_amount(text);
  if (!amount) return std::unexpected(money::fmt_money_error(amount.error()));
  return *amount;
}

// Summed as a report figure: a session stored before totals were bounded still has its result.
std::expected<money::ReportCents, std::string> total_stake(db::Connection& connection, std::string_view session_id) {
  // The first unreadable stake fails the whole total, so no figure is ever built from some of the
  // rows.
  auto texts = db::select_stake_texts(connection, session_id);
  if (!texts) return std::unexpected(sqlite_error_text(texts.error()));
  money::ReportCents total;
  for (const std::string& text : *texts) {
    auto stake = stake_of_text(text);
    if (!stake) return std::unexpected(stake.error());
    // Adding in ReportCents rather than Amount lets the sum pass the bound of a single amount
    // without failing.
    total += money::ReportCents::of(*stake);
  }
  return total;
}

std::expected<Amount, std::string> stake_on_number(db::Connection& connection, std::string_view session_id,
                                                   std::uint8_t number) {
  auto text = db::select_stake_text(connection, session_id, number);
  if (!text) return std::unexpected(sqlite_error_text(text.error()));
  // A number with no stored row has no stake, so it counts as zero instead of failing.
  if (!*text) return money::ZERO_AMOUNT;
  return stake_of_text(**text);
}

// Integer reading with the error texts the month argument reports.
std::expected<std::int64_t, std::string> parse_integer(std::string_view text, bool is_signed, std::int64_t min,
                                                       std::int64_t max) {
  // A sign alone is rejected. A '+' is always dropped, but a '-' is dropped only when is_signed.
  // For an unsigned read it stays and fails in the loop as an invalid digit.
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  if ((text[0] == '+' || text[0] == '-') && text.size() == 1) {
    return std::unexpected(std::string("invalid digit found in string"));
  }
  if (text[0] == '+') {
    text.remove_prefix(1);
  } else if (text[0] == '-' && is_signed) {
    negative = true;
    text.remove_prefix(1);
  }
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const std::int64_t digit = c - '0';
    // Negative values are built downward, so the minimum is reachable without overflow. With an
    // int32 minimum, -214748364 followed by 8 passes the check ((min+8)/10 = -214748364) and gives
    // -2147483648. A following 9 fails because (min+9)/10 truncates to -214748363.
    if (negative) {
      if (value < (min + digit) / 10) return std::unexpected(std::string("number too small to fit in target type"));
      value = value * 10 - digit;
      if (value < min) return std::unexpected(std::string("number too small to fit in target type"));
    } else {
      // With max 255, a value of 25 followed by 6 fails because (255-6)/10 = 24 is less than 25,
      // while 25 followed by 5 gives 255.
      if (value > (max - digit) / 10) return std::unexpected(std::string("number too large to fit in target type"));
      value = value * 10 + digit;
      if (value > max) return std::unexpected(std::string("number too large to fit in target type"));
    }
  }
  return value;
}

// "YYYY-MM-01" of a month, for the text comparison with draw_date.
std::string first_of_month_text(std::int64_t year, unsigned month) { return date_text(CivilDate{year, month, 1}); }

// Draw date -> special number of every published draw with draw_date in [from, to).
std::expected<std::map<std::string, std::uint8_t>, std::string> published_draws_between(db::Connection& connection,
                                                                                         const std::string& from,
                                                                                         const std::string& to,
                                                                                         beijing_time::Instant now) {
  auto draws = db::list_draws_between(connection, from, to);
  if (!draws) return std::unexpected(sqlite_error_text(draws.error()));
  const std::string today = beijing_date_text(now);
  std::map<std::string, std::uint8_t> published;
  for (const db::LotteryDraw& draw : *draws) {
    // An earlier day's draw needs no comparison with now, only a fetch no earlier than it.
    const bool counts = draw.draw_date == today ? db::draw_is_published(draw, now) : db::draw_fetched_after_open(draw);
    if (counts) published[draw.draw_date] = draw.special_number;
  }
  return published;
}

}  // namespace

// The stake fits its session's rate, but the default rate may be higher: the payout is not held
// to the largest amount, and neither is the result.
std::expected<money::Rate, std::string> report_rate(std::string_view rate_text) {
  auto rate = money::parse_rate(rate_text);
  if (!rate) {
    return std::unexpected(fmt::format("default_rate `{}` invalid: {}", rate_text, money::fmt_money_error(rate.error())));
  }
  return *rate;
}

std::expected<money::ReportCents, std::string> result_at_rate(money::ReportCents total, const Amount& special_stake,
                                                              std::string_view rate_text) {
  auto rate = report_rate(rate_text);
  if (!rate) return std::unexpected(std::move(rate.error()));
  // The result goes negative when the payout passes the stakes. For example, a total of 100.00
  // with 2.00 on the special number at rate 47 gives 100.00 - 94.00 = +6.00.
  total -= money::ReportCents::payout(special_stake, *rate);
  return total;
}

std::string sqlite_error_text(const db::SqliteError& error) { return error.message; }

std::expected<money::ReportCents, std::string> session_profit_loss(db::Connection& connection,
                                                                   std::string_view session_id,
                                                                   std::uint8_t special_number,
                                                                   std::string_view rate_text) {
  // The total and the special number's stake from one state, whatever another program commits.
  auto reading = db::ReadTransaction::begin(connection);
  if (!reading) return std::unexpected(sqlite_error_text(reading.error()));
  auto total = total_stake(connection, session_id);
  if (!total) return std::unexpected(total.error());
  auto stake = stake_on_number(connection, session_id, special_number);
  if (!stake) return std::unexpected(stake.error());
  return result_at_rate(*total, *stake, rate_text);
}

std::expected<money::ReportCents, std::string> stakes_profit_loss(const db::StakeAmounts& stakes,
                                                                  std::uint8_t special_number,
                                                                  std::string_view rate_text) {
  money::ReportCents total;
  // The stakes array is indexed by the number itself, and both bounds are included in the sum.
  for (std::uint8_t number = money::MIN_NUMBER; number <= money::MAX_NUMBER; ++number) {
    total += money::ReportCents::of(stakes[number]);
  }
  // A special number outside the bettable range cannot be indexed, so it counts as a zero stake
  // and the result is the whole total.
  const bool bettable = special_number >= money::MIN_NUMBER && special_number <= money::MAX_NUMBER;
  return result_at_rate(total, bettable ? stakes[special_number] : money::ZERO_AMOUNT, rate_text);
}

std::string signed_amount_text(const Decimal& value) {
  // The zero test comes before rounding. A nonzero value is rounded to cents, halves away from
  // zero, and rescaled so that two decimals are always printed, e.g. -47 becomes "-47.00". If
  // rescaling fails, the rounded value is printed as it is.
  if (value.is_zero()) return "±0.00";
  const Decimal rounded = money::round_half_away_from_zero(value, 2);
  const Decimal cents = rounded.rescale(2).value_or(rounded);
  std::string text(1, cents.is_negative() ? '-' : '+');
  text += cents.abs().to_string();
  return text;
}

std::string signed_amount_text(const money::ReportCents& value) {
  if (value.is_zero()) return "±0.00";
  std::string text(1, value.is_negative() ? '-' : '+');
  text += value.magnitude_text();
  return text;
}

std::expected<std::string, std::string> read_default_rate(db::Connection& connection) {
  auto stored = db::get_setting(connection, db::setting_keys::DEFAULT_RATE);
  if (!stored) return std::unexpected(sqlite_error_text(stored.error()));
  // The stored text is returned without checking it. It is only parsed when report_rate is called.
  return stored->value_or(std::string(db::DEFAULT_RATE_VALUE));
}

std::expected<std::vector<CreatedSession>, std::string> sessions_created_between(db::Connection& connection,
                                                                                 std::int64_t start_unix,
                                                                                 std::int64_t end_unix) {
  // A text range narrows the scan through the creation index; it is wide enough for any
  // offset an RFC 3339 text can carry, and the parsed instant decides membership.
  const auto widened = [](std::int64_t unix, std::int64_t days, std::string_view outside) {
    std::int64_t day = unix / SECONDS_PER_DAY;
    if (unix % SECONDS_PER_DAY < 0) --day;
    const CivilDate date = civil_from_days(day + days);
    return date.year < 0 || date.year > 9999 ? std::string(outside) : date_text(date);
  };
  const std::string from = widened(start_unix, -2, "");
  const std::string to = widened(end_unix, 2, "~");

  auto rows = db::list_session_creations(connection, from, to);
  if (!rows) return std::unexpected(sqlite_error_text(rows.error()));
  std::vector<CreatedSession> sessions;
  for (db::SessionCreation& row : *rows) {
    const auto created = parse_rfc3339(row.created_at);
    // A creation text that does not parse is skipped silently rather than failing the list.
    if (!created) continue;
    const std::int64_t instant = unix_seconds_of(*created);
    // The interval is half-open: a session created exactly at end_unix belongs to the next range.
    if (instant < start_unix || instant >= end_unix) continue;
    sessions.push_back(CreatedSession{std::move(row.id), instant});
  }
  return sessions;
}

std::expected<std::optional<DayDraw>, std::string> day_draw(db::Connection& connection, std::string_view date_text_arg,
                                                            beijing_time::Instant now) {
  // Today's draw counts once it has opened.
  const bool today = date_text_arg == beijing_date_text(now);
  // Only today's draw is checked against now for publication. Any other date passes no instant.
  auto special = db::special_number_by_date(connection, date_text_arg, today ? std::optional(now) : std::nullopt);
  if (!special) return std::unexpected(sqlite_error_text(special.error()));
  // With no draw, the answer is none and the default rate is never read.
  if (!*special) return std::optional<DayDraw>{};
  auto rate = read_default_rate(connection);
  if (!rate) return std::unexpected(rate.error());
  return std::optional<DayDraw>(DayDraw{**special, std::move(*rate)});
}

std::expected<std::optional<std::string>, std::string> day_profit_loss(db::Connection& connection,
                                                                     std::string_view date_text_arg,
                                                                     std::int64_t day_start, std::int64_t day_end,
                                                                     beijing_time::Instant now) {
  // The draw, the rate and every session's stakes from one state of the file.
  auto reading = db::ReadTransaction::begin(connection);
  if (!reading) return std::unexpected(sqlite_error_text(reading.error()));
  auto draw = day_draw(connection, date_text_arg, now);
  if (!draw) return std::unexpected(draw.error());
  if (!*draw) return std::optional<std::string>{};
  // The formatted texts are thrown away. A bound that cannot be written as RFC 3339 fails the
  // whole day instead.
  if (auto start = unix_to_rfc3339_z(day_start); !start) return std::unexpected(start.error());
  if (auto end = unix_to_rfc3339_z(day_end); !end) return std::unexpected(end.error());
  auto sessions = sessions_created_between(connection, day_start, day_end);
  if (!sessions) return std::unexpected(sessions.error());
  money::ReportCents sum;
  for (const CreatedSession& session : *sessions) {
    // Every session is judged with the same special number and rate text, and the rate is parsed
    // again for each one.
    auto result = session_profit_loss(connection, session.id, (*draw)->special_number, (*draw)->rate);
    if (!result) return std::unexpected(result.error());
    sum += *result;
  }
  // A day with a draw but no sessions leaves the sum at zero and returns "±0.00".
  return std::optional<std::string>(signed_amount_text(sum));
}

std::expected<YearMonth, std::string> parse_year_month(std::string_view text) {
  // The split is made at every dash. "2024-05" gives two pieces, but "2024", "2024-05-01" or a
  // leading '-' gives a different count and fails the YYYY-MM check.
  std::vector<std::string_view> pieces;
  std::size_t begin = 0;
  while (true) {
    const std::size_t dash = text.find('-', begin);
    pieces.push_back(text.substr(begin, dash == std::string_view::npos ? std::string_view::npos : dash - begin));
    if (dash == std::string_view::npos) break;
    begin = dash + 1;
  }
  if (pieces.size() != 2) return std::unexpected(fmt::format("invalid year_month `{}`: expected YYYY-MM", text));
  auto year = parse_integer(pieces[0], true, std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max());
  if (!year) return std::unexpected(fmt::format("invalid year in `{}`: {}", text, year.error()));
  // The month is read as unsigned up to 255. "256" reports too large, while 13 to 255 get through
  // and fail the 1 to 12 check just below.
  auto month = parse_integer(pieces[1], false, 0, std::numeric_limits<std::uint8_t>::max());
  if (!month) return std::unexpected(fmt::format("invalid month in `{}`: {}", text, month.error()));
  if (*month == 0 || *month > 12) return std::unexpected(fmt::format("invalid month {} in `{}`", *month, text));
  return YearMonth{static_cast<std::int32_t>(*year), static_cast<std::uint8_t>(*month)};
}

std::expected<MonthProfitLoss, std::string> month_profit_loss(db::Connection& connection,
                                                              std::string_view year_month, beijing_time::Instant now) {
  auto parsed = parse_year_month(year_month);
  if (!parsed) return std::unexpected(parsed.error());
  const std::int64_t year = parsed->year;
  // Years are held to ±9999 so that each month boundary can be written as a four-digit date text.
  if (year < -9999 || year > 9999) {
    return std::unexpected(fmt::format("invalid year_month `{}`: year was not in range", year_month));
  }
  // December rolls over to January of the next year, so "9999-12" fails next because its end would
  // fall in year 10000.
  const std::int64_t next_year = parsed->month == 12 ? year + 1 : year;
  const unsigned next_month = parsed->month == 12 ? 1U : parsed->month + 1U;
  if (next_year > 9999) {
    return std::unexpected(fmt::format("invalid next month from `{}`: year was not in range", year_month));
  }
  const std::int64_t month_start = beijing_midnight(CivilDate{year, parsed->month, 1});
  const std::int64_t month_end = beijing_midnight(CivilDate{next_year, next_month, 1});
  if (auto text = unix_to_rfc3339_z(month_start); !text) return std::unexpected(text.error());
  if (auto text = unix_to_rfc3339_z(month_end); !text) return std::unexpected(text.error());

  // The month's sessions, its draws and their stakes from one state of the file.
  auto reading = db::ReadTransaction::begin(connection);
  if (!reading) return std::unexpected(sqlite_error_text(reading.error()));
  auto sessions = sessions_created_between(connection, month_start, month_end);
  if (!sessions) return std::unexpected(sessions.error());
  // The std::map keys are the UTC+8 date texts, so each day is counted once and visited in date
  // order. Within a day, the ids stay in creation order.
  std::map<std::string, std::vector<std::string>> session_days;
  for (CreatedSession& session : *sessions) {
    session_days[beijing_date_text(session.created_unix)].push_back(std::move(session.id));
  }

  auto published = published_draws_between(connection, first_of_month_text(year, parsed->month),
                                           first_of_month_text(next_year, next_month), now);
  if (!published) return std::unexpected(published.error());

  MonthProfitLoss result;
  result.year_month = std::string(year_month);
  // With no draw published in the month, the total stays absent, every day that has sessions
  // counts as without a draw, and the rate is never read.
  if (published->empty()) {
    result.days_without_draw = static_cast<std::uint32_t>(session_days.size());
    return result;
  }
  auto rate = read_default_rate(connection);
  if (!rate) return std::unexpected(rate.error());
  money::ReportCents total;
  // Only days that have sessions are counted. A published draw on a day with no sessions adds to
  // neither count.
  for (const auto& [day, ids] : session_days) {
    const auto draw = published->find(day);
    if (draw == published->end()) {
      ++result.days_without_draw;
      continue;
    }
    for (const std::string& id : ids) {
      auto session_result = session_profit_loss(connection, id, draw->second, *rate);
      if (!session_result) return std::unexpected(session_result.error());
      total += *session_result;
    }
    ++result.days_with_draw;
  }
  // The total is set whenever the month has any published draw, even when no session day matched
  // one, and it then reads "±0.00".
  result.total_profit_loss = signed_amount_text(total);
  return result;
}

std::string write_month_profit_loss(const MonthProfitLoss& result) {
  // ordered_json keeps the keys in insertion order. Because the dump uses the replace handler,
  // invalid UTF-8 in the argument text is substituted instead of making dump throw.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["yearMonth"] = result.year_month;
  if (result.total_profit_loss) value["totalProfitLoss"] = *result.total_profit_loss;
  value["daysWithDraw"] = result.days_with_draw;
  value["daysWithoutDraw"] = result.days_without_draw;
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kestrova::ledger
