// Time as the program writes and reads it: one instant type, RFC 3339 text, Unix seconds, and
// calendar dates at the fixed offset +08:00 (Beijing time, no daylight saving) that decide which
// day a session belongs to and when the evening draw opens. Pure arithmetic on the proleptic
// Gregorian calendar; nothing here reads a clock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <chrono>

namespace kestrova::beijing_time {

// An instant in UTC, to the nanosecond, as the system clock gives it.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
static_assert(std::is_same_v<Instant, std::chrono::system_clock::time_point>,
              "the system clock counts nanoseconds");

inline constexpr std::int64_t SECONDS_PER_DAY = 86'400;
inline constexpr std::int64_t BEIJING_OFFSET_SECONDS = 8 * 3'600;

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31

  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Days since 1970-01-01 of a calendar date, and back.
[[nodiscard]] std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
[[nodiscard]] CivilDate civil_from_days(std::int64_t days);

// An instant read from RFC 3339 text, with the offset it was written in.
struct OffsetDateTime {
  std::int64_t unix_seconds = 0;  // the instant, whole seconds (the fraction is in `nanosecond`)
  std::uint32_t nanosecond = 0;
  std::int32_t offset_seconds = 0;
};

// YYYY-MM-DD, "T" (or "t" or a blank), HH:MM:SS, an optional fraction, then "Z", "z" or
// ±HH:MM. Every field is range-checked (a leap second 60 is refused); nothing else is accepted.
[[nodiscard]] std::optional<OffsetDateTime> parse_rfc3339(std::string_view text);

// Whole seconds since the epoch; the fraction is dropped (towards the past).
[[nodiscard]] std::int64_t unix_seconds_of(const OffsetDateTime& time);
[[nodiscard]] std::int64_t unix_seconds_of(Instant time);

// The calendar date of an instant at +08:00.
[[nodiscard]] CivilDate beijing_date_of(std::int64_t unix_seconds);
// Year with at least four digits, month and day with two, zero-padded, joined by "-".
[[nodiscard]] std::string date_text(const CivilDate& date);
[[nodiscard]] std::string beijing_date_text(std::int64_t unix_seconds);
[[nodiscard]] std::string beijing_date_text(Instant instant);
// Unix seconds of 00:00:00 at +08:00 on that date.
[[nodiscard]] std::int64_t beijing_midnight(const CivilDate& date);

// 21:30:00 Beijing time on the instant's Beijing date: when the day's draw opens.
[[nodiscard]] Instant beijing_draw_time(Instant instant);

// "YYYY-MM-DD HH:MM:SS" as Beijing time, surrounding Unicode white space ignored, to Unix
// seconds; none for any other form or for a date or time that does not exist.
[[nodiscard]] std::optional<std::int64_t> parse_beijing_timestamp(std::string_view text);

// The instant at UTC as YYYY-MM-DDTHH:MM:SSZ, for seconds from the first second of the year
// -9999 to the last of 9999; outside that "unix_to_rfc3339_z(S): timestamp was not in range",
// and for years below 0 "format RFC3339: The year component cannot be formatted into the
// requested format."
[[nodiscard]] std::expected<std::string, std::string> unix_to_rfc3339_z(std::int64_t seconds);

// The instant at UTC as RFC 3339 ending in "Z", with a fraction only when it is not zero
// (3, 6 or 9 digits, the fewest that hold it); the year error text above outside 0 to 9999.
[[nodiscard]] std::expected<std::string, std::string> format_rfc3339_utc(Instant time);

}  // namespace kestrova::beijing_time
