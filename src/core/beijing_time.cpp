/*
 * Converts between Unix seconds, calendar dates and RFC 3339 text with integer day-count
 * arithmetic only. days_from_civil and civil_from_days do the core conversion. Parsers check the
 * fixed-position fields with date_and_time, then convert them through days_from_civil. Formatters
 * split seconds with split_unix and write through write_utc, which accepts only years 0 to 9999.
 * The Beijing functions add the fixed eight-hour offset before they divide into days.
 */
#include "core/beijing_time.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace kestrova::beijing_time {
namespace {

// 21:30 as seconds into the day: 21 × 3600 + 30 × 60 = 77400.
constexpr std::int64_t DRAW_SECONDS_INTO_DAY = 21 * 3'600 + 30 * 60;

constexpr std::string_view YEAR_FORMAT_ERROR =
    "format RFC3339: The year component cannot be formatted into the requested format.";

// Gregorian rule: a year divisible by 100 is a leap year only if it is also divisible by 400, so
// 2000 is one and 1900 is not.
bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12 because it indexes `lengths`; date_and_time checks the range before
  // calling.
  return month == 2 && is_leap(year) ? 29 : lengths[month - 1];
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates towards zero, so -1 / 86400 gives 0. Stepping down gives -1, which puts
  // second -1 on the day before the epoch.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Reads exactly `count` ASCII digits at `pos`.
std::optional<unsigned> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // A field that runs past the end gives none instead of reading out of bounds.
  if (pos + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // At most four digits are read, so the value stays at 9999 or below.
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

struct Split {
  CivilDate date;
  unsigned hour, minute, second;
};

// "YYYY-MM-DD", a separator that `is_separator` admits, "HH:MM:SS" at the front of the text
// (at least 19 characters), every field in range; a leap second is refused.
template <class Separator>
std::optional<Split> date_and_time(std::string_view text, Separator is_separator) {
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  // Every digit field succeeded, so the text has at least 19 characters and the separator checks
  // below stay in bounds.
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':' || !is_separator(text[10])) {
    return std::nullopt;
  }
  // The month is tested first; short-circuiting keeps days_in_month from being called with month 0
  // or 13.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return Split{CivilDate{*year, *month, *day}, *hour, *minute, *second};
}

Split split_unix(std::int64_t seconds) {
  // Floor division keeps `rest` within 0 to 86399. For -1 that gives day -1 and rest 86399, which
  // is 23:59:59.
  const std::int64_t days = floor_div(seconds, SECONDS_PER_DAY);
  const std::int64_t rest = seconds - days * SECONDS_PER_DAY;
  return Split{civil_from_days(days), static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
               static_cast<unsigned>(rest % 60)};
}

std::string fraction_text(std::uint32_t nanos) {
  if (nanos == 0) return {};
  // The fewest of 3, 6 or 9 digits that hold the value exactly. 500000000 gives ".500" and 1500000
  // gives ".001500".
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

std::expected<std::string, std::string> write_utc(std::int64_t seconds, std::uint32_t nanos) {
  const Split parts = split_unix(seconds);
  // A year outside 0 to 9999 cannot be written in four digits and gets the fixed year error text.
  if (parts.date.year < 0 || parts.date.year > 9999) return std::unexpected(std::string(YEAR_FORMAT_ERROR));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", parts.date.year, parts.date.month, parts.date.day,
                     parts.hour, parts.minute, parts.second, fraction_text(nanos));
}

}  // namespace

// The day-count algorithm of H. Hinnant's civil calendar notes, on 64-bit integers.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the end of the year.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(year, 400);
  const std::int64_t yoe = year - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked for 1970-01-01: year 1969, era 4, yoe 369, mp 10, doy 306, doe 135080. Then 4 × 146097
  // + 135080 = 719468, and subtracting 719468 gives 0.
  return era * 146'097 + doe - 719'468;
}

CivilDate civil_from_days(std::int64_t days) {
  days += 719'468;
  const std::int64_t era = floor_div(days, 146'097);
  const std::int64_t doe = days - era * 146'097;
  // The three corrections remove leap days so that yoe stays between 0 and 399 within the 400-year
  // era.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

std::optional<OffsetDateTime> parse_rfc3339(std::string_view text) {
  // 2026-05-01T12:34:56 is 19 characters; the shortest complete text adds "Z".
  if (text.size() < 20) return std::nullopt;
  const auto fields = date_and_time(text, [](char c) { return c == 'T' || c == 't' || c == ' '; });
  if (!fields) return std::nullopt;

  // A fraction or the zone starts right after the 19 fixed characters.
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The first fraction digit counts 100000000 ns. After nine digits `scale` reaches 0, so any
    // further digit adds nothing.
    std::uint32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits below a nanosecond cannot be kept; they are read and dropped.
      nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot with no digits after it is refused.
    if (pos == start) return std::nullopt;
  }
  // A zone designator is required; a text ending after the time or fraction is refused.
  if (pos >= text.size()) return std::nullopt;

  std::int32_t offset = 0;
  const char zone = text[pos];
  if (zone == 'Z' || zone == 'z') {
    ++pos;
  } else if (zone == '+' || zone == '-') {
    const auto off_hour = digits(text, pos + 1, 2);
    const auto off_minute = digits(text, pos + 4, 2);
    // The digit checks run first, and they prove that pos + 6 is within the text, so text[pos + 3]
    // is in bounds.
    if (!off_hour || !off_minute || text[pos + 3] != ':' || *off_hour > 23 || *off_minute > 59) return std::nullopt;
    // "+08:00" gives 28800; "-05:30" gives -19800.
    offset = static_cast<std::int32_t>(*off_hour * 3600 + *off_minute * 60) * (zone == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::int64_t local = days_from_civil(fields->date.year, fields->date.month, fields->date.day) * SECONDS_PER_DAY +
                             fields->hour * 3600 + fields->minute * 60 + fields->second;
  // Local time minus its offset is UTC: 12:00:00+08:00 becomes 04:00:00Z.
  return OffsetDateTime{local - offset, nanos, offset};
}

std::int64_t unix_seconds_of(const OffsetDateTime& time) { return time.unix_seconds; }

std::int64_t unix_seconds_of(Instant time) {
  // Floors towards the past: half a second before the epoch gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

CivilDate beijing_date_of(std::int64_t unix_seconds) {
  // The offset is added before dividing, so 57600 (16:00 UTC) becomes 86400, which is the day
  // after the epoch in Beijing.
  return civil_from_days(floor_div(unix_seconds + BEIJING_OFFSET_SECONDS, SECONDS_PER_DAY));
}

std::string date_text(const CivilDate& date) {
  // Values outside the fast path go through fmt; a negative year is written as "-" followed by its
  // magnitude padded to four digits.
  if (date.year < 0 || date.year > 9999 || date.month > 99 || date.day > 99) {
    if (date.year < 0) return fmt::format("-{:04}-{:02}-{:02}", -date.year, date.month, date.day);
    return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
  }
  // The usual case, asked for on every read of a day, written without a format string.
  const auto year = static_cast<unsigned>(date.year);
  // Only the last decimal digit is kept, so digit(year / 100) gives the hundreds digit.
  const auto digit = [](unsigned value) { return static_cast<char>('0' + value % 10); };
  return std::string{digit(year / 1000), digit(year / 100), digit(year / 10), digit(year), '-',
                     digit(date.month / 10), digit(date.month), '-', digit(date.day / 10), digit(date.day)};
}

std::string beijing_date_text(std::int64_t unix_seconds) { return date_text(beijing_date_of(unix_seconds)); }

std::string beijing_date_text(Instant instant) { return beijing_date_text(unix_seconds_of(instant)); }

std::int64_t beijing_midnight(const CivilDate& date) {
  // Beijing midnight is eight hours before UTC midnight: for day 0 the result is -28800.
  return days_from_civil(date.year, date.month, date.day) * SECONDS_PER_DAY - BEIJING_OFFSET_SECONDS;
}

Instant beijing_draw_time(Instant instant) {
  // For instant 0, the Beijing midnight is -28800, and adding 77400 gives 48600, which is 13:30
  // UTC.
  const std::int64_t midnight = beijing_midnight(beijing_date_of(unix_seconds_of(instant)));
  return Instant(std::chrono::seconds(midnight + DRAW_SECONDS_INTO_DAY));
}

std::optional<std::int64_t> parse_beijing_timestamp(std::string_view text) {
  const std::string_view t = text::trim(text);
  // Exactly 19 characters after trimming, so a fraction or a zone suffix is refused.
  if (t.size() != 19) return std::nullopt;
  const auto fields = date_and_time(t, [](char c) { return c == ' '; });
  if (!fields) return std::nullopt;
  return beijing_midnight(fields->date) + fields->hour * 3600 + fields->minute * 60 + fields->second;
}

std::expected<std::string, std::string> unix_to_rfc3339_z(std::int64_t seconds) {
  // Both bounds are computed once, on the first call.
  static const std::int64_t first = days_from_civil(-9999, 1, 1) * SECONDS_PER_DAY;
  static const std::int64_t last = days_from_civil(10000, 1, 1) * SECONDS_PER_DAY - 1;
  // Years -9999 to -1 pass this range check but then get the year error from write_utc.
  if (seconds < first || seconds > last) {
    return std::unexpected(fmt::format("unix_to_rfc3339_z({}): timestamp was not in range", seconds));
  }
  return write_utc(seconds, 0);
}

std::expected<std::string, std::string> format_rfc3339_utc(Instant time) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(time);
  // Flooring first keeps `nanos` between 0 and 999999999, so it always fits in 32 bits.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time - whole).count();
  return write_utc(whole.time_since_epoch().count(), static_cast<std::uint32_t>(nanos));
}

}  // namespace kestrova::beijing_time
