#include "app/draws/history_calendar.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <set>

#include "app/ledger/profit_loss.hpp"
#include "core/json_writer.hpp"
#include "core/money.hpp"
#include "infra/db/report_store.hpp"

namespace kestrova::draws {
namespace {

using money::Decimal;
using namespace beijing_time;

constexpr std::string_view OVERFLOW_TEXT = "AMOUNT_OVERFLOW";
constexpr std::size_t TOP_NUMBER_COUNT = 5;

// Unsigned digits with an optional leading "+", in the wording the date's error texts quote.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::unexpected(std::string("number too large to fit in target type"));
    value = value * 10 + digit;
  }
  return value;
}

bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

// The creation instant in whole seconds, when the text is RFC 3339.
std::optional<std::int64_t> creation_second(std::string_view created_at) {
  const auto parsed = parse_rfc3339(created_at);
  if (!parsed) return std::nullopt;
  return unix_seconds_of(*parsed);
}

// Cents with two decimals; past what a decimal holds, the overflow text.
std::expected<std::string, std::string> cents_text(Decimal::Mantissa cents) {
  if (cents > Decimal::MAX_MANTISSA) return std::unexpected(std::string(OVERFLOW_TEXT));
  return money::ReportCents::of_cents(cents).magnitude_text();
}

std::expected<Decimal, std::string> add(const Decimal& sum, const money::Amount& amount) {
  auto next = sum.checked_add(amount.value());
  if (!next) return std::unexpected(std::string(OVERFLOW_TEXT));
  return *next;
}

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::expected<CivilDate, std::string> parse_summary_date(std::string_view text) {
  // Three pieces between the dashes.
  if (std::ranges::count(text, '-') != 2) {
    return std::unexpected(fmt::format("invalid date `{}`: expected YYYY-MM-DD", text));
  }
  const std::size_t first = text.find('-');
  const std::size_t second = text.find('-', first + 1);
  const std::string_view pieces[] = {text.substr(0, first), text.substr(first + 1, second - first - 1),
                                     text.substr(second + 1)};
  auto year = parse_unsigned(pieces[0], std::numeric_limits<std::int32_t>::max());
  if (!year) return std::unexpected(fmt::format("invalid year in `{}`: {}", text, year.error()));
  auto month = parse_unsigned(pieces[1], std::numeric_limits<std::uint8_t>::max());
  if (!month) return std::unexpected(fmt::format("invalid month in `{}`: {}", text, month.error()));
  auto day = parse_unsigned(pieces[2], std::numeric_limits<std::uint8_t>::max());
  if (!day) return std::unexpected(fmt::format("invalid day in `{}`: {}", text, day.error()));
  if (*month < 1 || *month > 12) return std::unexpected(fmt::format("invalid month {}: month was not in range", *month));
  if (*year > 9999) return std::unexpected(fmt::format("invalid date `{}`: year was not in range", text));
  const auto y = static_cast<std::int64_t>(*year);
  const auto m = static_cast<unsigned>(*month);
  if (*day < 1 || *day > days_in_month(y, m)) {
    return std::unexpected(fmt::format("invalid date `{}`: day was not in range", text));
  }
  return CivilDate{y, m, static_cast<unsigned>(*day)};
}

std::expected<DaySummary, std::string> day_summary(db::Connection& connection, std::string_view date, Instant now) {
  auto parsed = parse_summary_date(date);
  if (!parsed) return std::unexpected(parsed.error());
  const std::int64_t start = beijing_midnight(*parsed);
  const std::int64_t end = start + SECONDS_PER_DAY;
  // Only a day before 1970 can lie outside the instants the program writes (the first of year 0).
  if (start < 0) {
    if (auto text = unix_to_rfc3339_z(start); !text) return std::unexpected(text.error());
  }

  // The day's stakes and its result from one state of the file.
  auto reading = db::ReadTransaction::begin(connection);
  if (!reading) return std::unexpected(ledger::sqlite_error_text(reading.error()));
  // The draw is stored under the date with leading zeros; "2026-1-5" must find it too.
  auto draw = ledger::day_draw(connection, date_text(*parsed), now);
  if (!draw) return std::unexpected(draw.error());
  // The result is worked out from the same stakes as the figures, so it is that of the stakes
  // shown: every session keeps its stakes and pays its stake on the special number at the rate.
  // A session holds one stake per number, so each of those stakes is a row of its own.
  const ledger::DayDraw* known = *draw ? &**draw : nullptr;
  const auto rate = known ? ledger::report_rate(known->rate) : std::unexpected(std::string());
  money::ReportCents paid;

  auto rows = db::SpanStakes::read(connection, start, end);
  if (!rows) return std::unexpected(ledger::sqlite_error_text(rows.error()));
  // Sums in cents; a number outside 1 to 255 counts as 0.
  Decimal::Mantissa total = 0;
  std::array<Decimal::Mantissa, 256> per_number{};
  std::array<std::size_t, 256> staked;  // the numbers with a sum, as they came
  std::size_t staked_count = 0;
  std::uint32_t entries = 0;
  // Whether a session counts depends on its creation text alone, read where the session
  // changes: its rows mostly come together, and one that comes apart is only read again.
  std::optional<std::int64_t> session;
  bool counted = false;
  bool any_counted = false;
  while (true) {
    auto next = rows->next();
    if (!next) return std::unexpected(ledger::sqlite_error_text(next.error()));
    if (!*next) break;
    if (session != **next) {
      session = **next;
      auto created_at = rows->created_at();
      if (!created_at) return std::unexpected(ledger::sqlite_error_text(created_at.error()));
      const auto created = creation_second(*created_at);
      counted = created && *created >= start && *created < end;
      any_counted = any_counted || counted;
    }
    auto stake = rows->stake();
    if (!stake) return std::unexpected(ledger::sqlite_error_text(stake.error()));
    if (!counted || !*stake) continue;
    auto amount = money::parse_amount((*stake)->amount);
    if (!amount) return std::unexpected(money::money_error_message(amount.error()));
    if (amount->is_zero()) continue;
    const std::int64_t stored_number = (*stake)->number;
    const auto number = static_cast<std::size_t>(stored_number >= 1 && stored_number <= 255 ? stored_number : 0);
    if (per_number[number] == 0) staked[staked_count++] = number;
    per_number[number] += amount->value().mantissa();
    total += amount->value().mantissa();
    ++entries;
    if (known && rate && stored_number == known->special_number) paid += money::ReportCents::payout(*amount, *rate);
  }
  // The rate counts on every day with a session, whatever it staked.
  if (known && !rate && any_counted) return std::unexpected(rate.error());

  auto total_text = cents_text(total);
  if (!total_text) return std::unexpected(total_text.error());
  DaySummary summary{std::string(date), std::move(*total_text), entries, {}, std::nullopt};
  // Largest sum first, equal sums by number.
  const std::size_t shown = std::min(staked_count, TOP_NUMBER_COUNT);
  const auto before = [&](std::size_t a, std::size_t b) {
    return per_number[a] != per_number[b] ? per_number[a] > per_number[b] : a < b;
  };
  const auto first = staked.begin();
  if (staked_count > shown) std::nth_element(first, first + shown, first + staked_count, before);
  std::sort(first, first + shown, before);
  summary.top_numbers.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) {
    auto amount = cents_text(per_number[staked[i]]);
    if (!amount) return std::unexpected(amount.error());
    summary.top_numbers.push_back(TopNumber{static_cast<std::int64_t>(staked[i]), std::move(*amount)});
  }
  if (known) {
    money::ReportCents result = money::ReportCents::of_cents(total);
    result -= paid;
    summary.profit_loss = ledger::signed_amount_text(result);
  }
  return summary;
}

std::string write_day_summary(const DaySummary& summary) {
  using namespace std::string_view_literals;
  // Written straight: the names and marks are fixed, and only the texts and counts vary.
  std::string text;
  text.reserve(96 + summary.date.size() + summary.top_numbers.size() * 40);
  const auto integer = [&text](std::int64_t value) {
    char digits[24];
    text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  };
  // The figures are digits, a point and a sign, written above: nothing in them to escape.
  const auto figure = [&text](std::string_view value) {
    text += '"';
    text += value;
    text += '"';
  };
  text += R"({"date":)"sv;
  json::append_string(text, summary.date);
  text += R"(,"totalAmount":)"sv;
  figure(summary.total_amount);
  text += R"(,"totalEntries":)"sv;
  integer(summary.total_entries);
  text += R"(,"topNumbers":[)"sv;
  for (const TopNumber& top : summary.top_numbers) {
    if (&top != &summary.top_numbers.front()) text += ',';
    text += R"({"number":)"sv;
    integer(top.number);
    text += R"(,"amount":)"sv;
    figure(top.amount);
    text += '}';
  }
  text += ']';
  if (summary.profit_loss) {
    text += R"(,"profitLoss":)"sv;
    figure(*summary.profit_loss);
  }
  text += '}';
  return text;
}

std::expected<std::vector<HistoryDay>, std::string> list_history_dates(db::Connection& connection,
                                                                     std::int64_t from_unix, std::int64_t to_unix) {
  if (to_unix <= from_unix) return std::vector<HistoryDay>{};
  // The difference of two signed values in unsigned arithmetic cannot overflow.
  const std::uint64_t span = static_cast<std::uint64_t>(to_unix) - static_cast<std::uint64_t>(from_unix);
  if (span > static_cast<std::uint64_t>(MAX_HISTORY_SPAN_SECONDS)) return std::unexpected(std::string("RangeTooLarge"));
  if (auto text = unix_to_rfc3339_z(from_unix); !text) return std::unexpected(text.error());
  if (auto text = unix_to_rfc3339_z(to_unix); !text) return std::unexpected(text.error());

  auto reading = db::ReadTransaction::begin(connection);
  if (!reading) return std::unexpected(ledger::sqlite_error_text(reading.error()));
  auto rows = db::SpanStakes::read(connection, from_unix, to_unix);
  if (!rows) return std::unexpected(ledger::sqlite_error_text(rows.error()));

  struct Noted {
    std::string day;
    Decimal sum;
  };
  std::map<std::int64_t, Noted> sessions;  // by session key
  std::set<std::int64_t> outside;          // sessions that count for nothing
  while (true) {
    auto next = rows->next();
    if (!next) return std::unexpected(ledger::sqlite_error_text(next.error()));
    if (!*next) break;
    const std::int64_t key = **next;
    auto noted = sessions.find(key);
    if (noted == sessions.end() && !outside.contains(key)) {
      auto created_at = rows->created_at();
      if (!created_at) return std::unexpected(ledger::sqlite_error_text(created_at.error()));
      const auto created = creation_second(*created_at);
      if (!created || *created < from_unix || *created >= to_unix) {
        outside.insert(key);
      } else {
        noted = sessions.emplace(key, Noted{beijing_date_text(*created), money::ZERO_AMOUNT.value()}).first;
      }
    }
    auto stake = rows->stake();
    if (!stake) return std::unexpected(ledger::sqlite_error_text(stake.error()));
    if (noted == sessions.end() || !*stake) continue;
    auto amount = money::parse_amount((*stake)->amount);
    if (!amount) return std::unexpected(money::money_error_message_ref(amount.error()));
    auto sum = add(noted->second.sum, *amount);
    if (!sum) return std::unexpected(sum.error());
    noted->second.sum = *sum;
  }

  struct Day {
    std::uint32_t sessions = 0;
    Decimal total;
  };
  std::map<std::string, Day> days;
  for (const auto& [id, noted] : sessions) {
    if (noted.sum.is_zero()) continue;
    auto [slot, fresh] = days.try_emplace(noted.day, Day{0, money::ZERO_AMOUNT.value()});
    auto total = slot->second.total.checked_add(noted.sum);
    if (!total) return std::unexpected(std::string(OVERFLOW_TEXT));
    slot->second.total = *total;
    ++slot->second.sessions;
  }
  std::vector<HistoryDay> out;
  out.reserve(days.size());
  for (const auto& [date, day] : days) out.push_back(HistoryDay{date, day.sessions, day.total.to_string()});
  return out;
}

std::string write_history_days(const std::vector<HistoryDay>& days) {
  nlohmann::ordered_json value = nlohmann::ordered_json::array();
  for (const HistoryDay& day : days) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["date"] = day.date;
    row["sessionCount"] = day.session_count;
    row["totalAmount"] = day.total_amount;
    value.push_back(std::move(row));
  }
  return dump(value);
}

}  // namespace kestrova::draws
