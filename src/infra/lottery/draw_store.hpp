// Stored draw results (table lottery_draw) and the Beijing-time rules around them: reading an
// open time, the day's draw time, whether a stored draw counts as published, and the draw
// status the program starts with. Time is always passed in; nothing here reads a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "infra/lottery/draw_status.hpp"
#include "infra/db/connection.hpp"
#include "infra/lottery/fetched_draw.hpp"

namespace kestrova::lottery {

// An instant in UTC, to the nanosecond, as a clock gives it.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// Beijing time: +08:00 all year round.
inline constexpr std::chrono::seconds BEIJING_OFFSET = std::chrono::hours(8);

// One row of lottery_draw.
struct LotteryDraw {
  std::string draw_date;  // Beijing date of the open time, "YYYY-MM-DD"
  std::string expect;
  std::uint8_t special_number = 0;  // 1 to 49
  std::string open_code;
  std::string open_time;  // as the source sent it, meant as Beijing time
  std::string fetched_source;
  std::int64_t fetched_at = 0;  // Unix seconds of the fetch

  friend bool operator==(const LotteryDraw&, const LotteryDraw&) = default;
};

// The calendar date and time of day of an instant seen at a UTC offset.
struct OffsetParts {
  std::chrono::year_month_day date;
  std::chrono::nanoseconds time_of_day{0};
};

[[nodiscard]] OffsetParts to_offset_parts(Instant instant, std::chrono::seconds offset);

// "YYYY-MM-DD" of the instant's Beijing date.
[[nodiscard]] std::string beijing_date_text(Instant instant);

// Unix seconds with the fraction of a second dropped (towards the past).
[[nodiscard]] std::int64_t unix_seconds_of(Instant instant);

// 21:30:00 Beijing time on the instant's Beijing date.
[[nodiscard]] Instant beijing_draw_time(Instant instant);

// "YYYY-MM-DD HH:MM:SS" as Beijing time, surrounding Unicode white space ignored, to Unix
// seconds; none for any other form or for a date or time that does not exist.
[[nodiscard]] std::optional<std::int64_t> parse_beijing_timestamp(std::string_view text);

// The open time parses, the draw was fetched no earlier than it, and it is not later than now.
[[nodiscard]] bool draw_is_published(const LotteryDraw& draw, Instant now);

// Known from the day's published draw when there is one; else a countdown while now is before
// the day's draw time; else fetching with attempt 0.
[[nodiscard]] DrawStatus initial_draw_status(Instant now, const std::optional<LotteryDraw>& published_draw);

// The row of that date; none when there is none, when its open time does not parse, or when it
// was fetched before its open time. A special number outside 1 to 49 is a read error.
[[nodiscard]] std::expected<std::optional<LotteryDraw>, db::SqliteError> get_draw_by_date(db::Connection& connection,
                                                                                         std::string_view draw_date);

// Stores a fetched draw under the Beijing date of its own open time, replacing that date's row;
// gives the date, or the reason it was refused ("cannot derive draw_date from open_time `…`",
// "cannot parse open_time `…` as Beijing timestamp", "refuse future draw: …") or the database's
// message.
[[nodiscard]] std::expected<std::string, std::string> upsert_draw(db::Connection& connection, const FetchedDraw& draw,
                                                                  std::int64_t now_unix);

}  // namespace kestrova::lottery
