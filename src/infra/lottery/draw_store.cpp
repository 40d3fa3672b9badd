/*
 * Converts between instants and Beijing wall-clock time, decides whether a draw counts as
 * published, and stores and reads draw rows in the lottery_draw SQLite table. upsert_draw derives
 * the row key draw_date from the first ten characters of open_time, stamps fetched_at with the
 * caller's clock and refuses draws whose open time is still ahead. get_draw_by_date reads a row
 * back and hides any row whose fetched_at lies before its open time. Both directions rely on
 * parse_beijing_timestamp, and initial_draw_status turns an optional published draw and the
 * current time into a known, countdown or fetching state.
 */
#include "infra/lottery/draw_store.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <utility>

#include "core/text.hpp"

namespace kestrova::lottery {
namespace {

using namespace std::chrono;

// ?1 is the draw date text in the form upsert_draw derives, "YYYY-MM-DD"; only the first row
// returned is read.
constexpr std::string_view SELECT_DRAW_SQL =
    "SELECT draw_date, expect, special_number, open_code, open_time, fetched_source, fetched_at "
    "FROM lottery_draw WHERE draw_date = ?1";

// In SQLite, ON CONFLICT(draw_date) needs a unique key on draw_date. An existing row for the date
// has every other column replaced, so a refetch overwrites the stored result.
constexpr std::string_view UPSERT_DRAW_SQL =
    "INSERT INTO lottery_draw(draw_date, expect, special_number, open_code, open_time, fetched_source, fetched_at) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(draw_date) DO UPDATE SET expect = excluded.expect, "
    "special_number = excluded.special_number, open_code = excluded.open_code, open_time = excluded.open_time, "
    "fetched_source = excluded.fetched_source, fetched_at = excluded.fetched_at";

// The daily draw time in Beijing local time, 21:30.
constexpr auto DRAW_TIME_OF_DAY = hours(21) + minutes(30);

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of `count` ASCII digits at `pos`, or -1 when one of them is not a digit.
int digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "YYYY-MM-DD" at the front of the text.
bool starts_with_date(std::string_view text) {
  return text.size() >= 10 && digits_at(text, 0, 4) >= 0 && text[4] == '-' && digits_at(text, 5, 2) >= 0 &&
         text[7] == '-' && digits_at(text, 8, 2) >= 0;
}

std::string backquoted(std::string_view text) { return "`" + std::string(text) + "`"; }

}  // namespace

// Shifting by the offset before flooring to days gives the local date. floor also rounds instants
// before the epoch down, so the remainder, the time of day, is always in [0, 24 h).
OffsetParts to_offset_parts(Instant instant, std::chrono::seconds offset) {
  const auto local = instant + offset;
  const auto day = floor<days>(local);
  return OffsetParts{year_month_day(day), local - day};
}

// Pads to four, two and two digits, so month 3 and day 5 print as "-03-05".
std::string beijing_date_text(Instant instant) {
  const year_month_day date = to_offset_parts(instant, BEIJING_OFFSET).date;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buffer;
}

// floor rounds toward the past, so an instant half a second before the epoch gives -1, not 0.
std::int64_t unix_seconds_of(Instant instant) {
  return floor<seconds>(instant).time_since_epoch().count();
}

// Takes Beijing local midnight of the instant's day, adds 21:30 and shifts back to an absolute
// instant. At Beijing 20:00 the result is 90 minutes ahead; at 22:00 it is 30 minutes behind.
Instant beijing_draw_time(Instant instant) {
  const auto local_day = floor<days>(instant + BEIJING_OFFSET);
  return Instant(local_day + DRAW_TIME_OF_DAY - BEIJING_OFFSET);
}

std::optional<std::int64_t> parse_beijing_timestamp(std::string_view text) {
  const std::string_view t = text::trim(text);
  // After trimming surrounding whitespace, only exactly "YYYY-MM-DD hh:mm:ss" is accepted: 19
  // characters with separators at 4, 7, 10, 13 and 16.
  if (t.size() != 19 || !starts_with_date(t) || t[10] != ' ' || t[13] != ':' || t[16] != ':') return std::nullopt;
  const int hour = digits_at(t, 11, 2);
  const int minute = digits_at(t, 14, 2);
  const int second = digits_at(t, 17, 2);
  // Hour 24 and second 60 are refused.
  if (hour < 0 || minute < 0 || second < 0 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const year_month_day date{year(digits_at(t, 0, 4)), month(static_cast<unsigned>(digits_at(t, 5, 2))),
                            day(static_cast<unsigned>(digits_at(t, 8, 2)))};
  // year_month_day::ok rejects month 0 or 13, day 31 in a 30-day month, and February 29 in a
  // non-leap year.
  if (!date.ok()) return std::nullopt;
  const auto local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  // The reading is taken as Beijing wall-clock time, so subtracting the offset gives Unix seconds.
  return (local - BEIJING_OFFSET).time_since_epoch().count();
}

bool draw_is_published(const LotteryDraw& draw, Instant now) {
  const auto opened = parse_beijing_timestamp(draw.open_time);
  // A draw counts as published only when its open time parses, it was fetched at or after that
  // time, and the present is at or after it too.
  return opened && draw.fetched_at >= *opened && unix_seconds_of(now) >= *opened;
}

DrawStatus initial_draw_status(Instant now, const std::optional<LotteryDraw>& published_draw) {
  if (published_draw) {
    return DrawKnown{published_draw->draw_date, published_draw->expect, published_draw->special_number};
  }
  const Instant draw_time = beijing_draw_time(now);
  // Before today's draw time the status is a countdown. The remaining seconds are clamped at 0
  // because both ends are floored to whole seconds and can be equal; at Beijing 20:00 the
  // countdown is 5400 s.
  if (now < draw_time) {
    const std::int64_t next_open = unix_seconds_of(draw_time);
    const std::int64_t remaining = next_open - unix_seconds_of(now);
    return DrawCountdown{remaining > 0 ? remaining : 0, next_open};
  }
  return DrawFetching{0};
}

std::expected<std::optional<LotteryDraw>, db::SqliteError> get_draw_by_date(db::Connection& connection,
                                                                            std::string_view draw_date) {
  auto statement = db::Statement::prepare(connection, SELECT_DRAW_SQL);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, draw_date); !bound) return std::unexpected(bound.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  // No row for the date gives an empty optional, not an error.
  if (!*row) return std::optional<LotteryDraw>();

  auto date = statement->column_text(0);
  if (!date) return std::unexpected(date.error());
  auto expect = statement->column_text(1);
  if (!expect) return std::unexpected(expect.error());
  auto special = statement->column_int64(2);
  if (!special) return std::unexpected(special.error());
  // A special number outside 1..49 is returned as a SQLITE_MISMATCH error naming the column
  // instead of being cast into the uint8_t.
  if (*special < 1 || *special > 49) {
    return std::unexpected(
        db::SqliteError{SQLITE_MISMATCH, "Integer " + std::to_string(*special) + " out of range at index: 2"});
  }
  auto open_code = statement->column_text(3);
  if (!open_code) return std::unexpected(open_code.error());
  auto open_time = statement->column_text(4);
  if (!open_time) return std::unexpected(open_time.error());
  auto source = statement->column_text(5);
  if (!source) return std::unexpected(source.error());
  auto fetched_at = statement->column_int64(6);
  if (!fetched_at) return std::unexpected(fetched_at.error());

  // A row whose open time cannot be read, or that claims a fetch before the draw opened, is
  // not trusted as a result.
  const auto opened = parse_beijing_timestamp(*open_time);
  if (!opened || *fetched_at < *opened) return std::optional<LotteryDraw>();
  return std::optional<LotteryDraw>(LotteryDraw{
      .draw_date = std::move(*date),
      .expect = std::move(*expect),
      .special_number = static_cast<std::uint8_t>(*special),
      .open_code = std::move(*open_code),
      .open_time = std::move(*open_time),
      .fetched_source = std::move(*source),
      .fetched_at = *fetched_at,
  });
}

std::expected<std::string, std::string> upsert_draw(db::Connection& connection, const FetchedDraw& draw,
                                                    std::int64_t now_unix) {
  // draw_date is the first ten characters of the trimmed open_time, so the row key follows the
  // draw's own Beijing date.
  const std::string_view trimmed = text::trim(draw.open_time);
  if (!starts_with_date(trimmed)) {
    return std::unexpected("cannot derive draw_date from open_time " + backquoted(draw.open_time));
  }
  const std::string draw_date(trimmed.substr(0, 10));
  const auto opened = parse_beijing_timestamp(draw.open_time);
  if (!opened) return std::unexpected("cannot parse open_time " + backquoted(draw.open_time) + " as Beijing timestamp");
  // A draw whose open time lies after now_unix is refused. The row written below therefore always
  // has fetched_at at or after its open time and passes get_draw_by_date's check.
  if (now_unix < *opened) {
    return std::unexpected("refuse future draw: fetched_at " + std::to_string(now_unix) + " < open_time " +
                           std::to_string(*opened) + " (" + draw.open_time + ")");
  }

  auto statement = db::Statement::prepare(connection, UPSERT_DRAW_SQL);
  if (!statement) return std::unexpected(statement.error().message);
  // Binds ?1 to ?7 in column order; the first failing bind stops the sequence and its error is
  // returned.
  auto bind_all = [&]() -> std::expected<void, db::SqliteError> {
    if (auto r = statement->bind(1, std::string_view(draw_date)); !r) return r;
    if (auto r = statement->bind(2, std::string_view(draw.expect)); !r) return r;
    if (auto r = statement->bind(3, static_cast<std::int64_t>(draw.special_number)); !r) return r;
    if (auto r = statement->bind(4, std::string_view(draw.open_code)); !r) return r;
    if (auto r = statement->bind(5, std::string_view(draw.open_time)); !r) return r;
    if (auto r = statement->bind(6, std::string_view(draw.fetched_source)); !r) return r;
    // now_unix, not any value in the fetched draw, becomes fetched_at.
    return statement->bind(7, now_unix);
  };
  if (auto bound = bind_all(); !bound) return std::unexpected(bound.error().message);
  if (auto ran = statement->run(); !ran) return std::unexpected(ran.error().message);
  // The caller gets the derived key and can read the row back with get_draw_by_date.
  return draw_date;
}

}  // namespace kestrova::lottery
