#include "app/draws/history_calendar.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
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
  std::vector<std::string_view> pieces;
  for (std::size_t begin = 0;;) {
    const std::size_t dash = text.find('-', begin);
    pieces.push_back(text.substr(begin, dash == std::string_view::npos ? std::string_view::npos : dash - begin));
    if (dash == std::string_view::npos) break;
    begin = dash + 1;
  }
  if (pieces.size() != 3) return std::unexpected(fmt::format("invalid date `{}`: expected YYYY-MM-DD", text));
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
  auto rows = db::list_session_stakes(connection, start, end);
  if (!rows) return std::unexpected(ledger::sqlite_error_text(rows.error()));

  Decimal total = money::ZERO_AMOUNT.value();
  std::uint32_t entries = 0;
  std::map<std::int64_t, Decimal> per_number;
  // The day's result is worked out from these same rows: each session's total and its stakes by
  // number, so the stakes are read once and the result is that of the stakes shown.
  struct SessionStakes {
    const std::string* id;
    bool counted;
    money::ReportCents total;
    std::map<std::int64_t, money::Amount> by_number;
  };
  // A day holds a session or a few; their rows come in any order, mostly together.
  std::vector<SessionStakes> sessions;
  SessionStakes* current = nullptr;
  for (const db::SessionStakeRow& row : *rows) {
    if (current == nullptr || *current->id != row.session_id) {
      const auto seen = std::ranges::find_if(sessions, [&](const SessionStakes& s) { return *s.id == row.session_id; });
      if (seen != sessions.end()) {
        current = &*seen;
      } else {
        const auto created = creation_second(row.created_at);
        current = &sessions.emplace_back(
            SessionStakes{&row.session_id, created && *created >= start && *created < end, {}, {}});
      }
    }
    if (!current->counted || !row.amount) continue;
    auto amount = money::parse_amount(*row.amount);
    if (!amount) return std::unexpected(money::money_error_message(amount.error()));
    if (amount->is_zero()) continue;
    const std::int64_t stored_number = row.number.value_or(0);
    current->total += money::ReportCents::of(*amount);
    current->by_number.insert_or_assign(stored_number, *amount);
    const std::int64_t number = stored_number >= 1 && stored_number <= 255 ? stored_number : 0;
    auto day_total = add(total, *amount);
    if (!day_total) return std::unexpected(day_total.error());
    total = *day_total;
    auto [slot, fresh] = per_number.try_emplace(number, money::ZERO_AMOUNT.value());
    auto number_total = add(slot->second, *amount);
    if (!number_total) return std::unexpected(number_total.error());
    slot->second = *number_total;
    ++entries;
  }

  std::vector<std::pair<std::int64_t, Decimal>> ranked(per_number.begin(), per_number.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() > TOP_NUMBER_COUNT) ranked.resize(TOP_NUMBER_COUNT);

  // The draw is stored under the date with leading zeros; "2026-1-5" must find it too.
  auto draw = ledger::day_draw(connection, date_text(*parsed), now);
  if (!draw) return std::unexpected(draw.error());
  std::optional<std::string> profit_loss;
  if (*draw) {
    money::ReportCents sum;
    for (const SessionStakes& session : sessions) {
      if (!session.counted) continue;
      const auto special = session.by_number.find((*draw)->special_number);
      auto result = ledger::result_at_rate(session.total,
                                           special == session.by_number.end() ? money::ZERO_AMOUNT : special->second,
                                           (*draw)->rate);
      if (!result) return std::unexpected(result.error());
      sum += *result;
    }
    profit_loss = ledger::signed_amount_text(sum);
  }

  DaySummary summary{std::string(date), total.to_string(), entries, {}, std::move(profit_loss)};
  for (const auto& [number, amount] : ranked) summary.top_numbers.push_back(TopNumber{number, amount.to_string()});
  return summary;
}

std::string write_day_summary(const DaySummary& summary) {
  // Written straight, as every reply of the ledger is: the date, five short rows and figures.
  std::string text;
  text.reserve(96 + summary.date.size() + summary.top_numbers.size() * 40);
  json::Writer out(text);
  out.begin_object();
  out.literal_member("date", summary.date);
  out.literal_member("totalAmount", summary.total_amount);
  out.literal_member("totalEntries", summary.total_entries);
  out.literal_key("topNumbers").begin_array();
  for (const TopNumber& top : summary.top_numbers) {
    out.begin_object();
    out.literal_member("number", top.number);
    out.literal_member("amount", top.amount);
    out.end_object();
  }
  out.end_array();
  if (summary.profit_loss) out.literal_member("profitLoss", *summary.profit_loss);
  out.end_object();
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
  auto rows = db::list_session_stakes(connection, from_unix, to_unix);
  if (!rows) return std::unexpected(ledger::sqlite_error_text(rows.error()));

  struct Noted {
    std::string day;
    Decimal sum;
  };
  std::map<std::string, Noted> sessions;  // by session id
  std::set<std::string> outside;          // sessions that count for nothing
  for (const db::SessionStakeRow& row : *rows) {
    auto noted = sessions.find(row.session_id);
    if (noted == sessions.end()) {
      if (outside.contains(row.session_id)) continue;
      const auto created = creation_second(row.created_at);
      if (!created || *created < from_unix || *created >= to_unix) {
        outside.insert(row.session_id);
        continue;
      }
      noted = sessions.emplace(row.session_id, Noted{beijing_date_text(*created), money::ZERO_AMOUNT.value()}).first;
    }
    if (!row.amount) continue;
    auto amount = money::parse_amount(*row.amount);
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
