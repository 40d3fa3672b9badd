// Reading and writing the ledger's time texts, the UTC+8 day of an instant, and the signed
// profit-or-loss text.
#include <gtest/gtest.h>

#include <chrono>

#include "app/ledger/profit_loss.hpp"
#include "core/beijing_time.hpp"

namespace kestrova::beijing_time {
namespace {

// A fraction past nine digits is cut, not rounded: .123456789123 keeps 123456789 nanoseconds. An
// offset is taken off the local time, so 10:03:04+08:00 and 21:03:04-05:00 the day before are both
// 02:03:04Z. Year 0000 at +01:00 is 3600 seconds before -62167219200.
TEST(LedgerTime, Rfc3339TextsReadToTheirInstant) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> unix;
    std::uint32_t nanos = 0;
  };
  const Case cases[] = {
      {"2026-05-01T02:03:04Z", 1777600984},
      {"2026-05-01T02:03:04.5Z", 1777600984, 500'000'000},
      {"2026-05-01T02:03:04.123456789123Z", 1777600984, 123'456'789},
      {"2026-05-01t02:03:04z", 1777600984},
      {"2026-05-01 02:03:04Z", 1777600984},
      {"2026-05-01T10:03:04+08:00", 1777600984},
      {"2026-04-30T21:03:04-05:00", 1777600984},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"0000-01-01T00:00:00+01:00", -62167222800},
      {"2026-5-01T02:03:04Z", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-05-01T24:00:00Z", std::nullopt},
      {"2026-05-01T23:59:60Z", std::nullopt},
      {"2026-05-01T02:03:04", std::nullopt},
      {"2026-05-01T02:03:04.Z", std::nullopt},
      {"2026-05-01T02:03:04Z ", std::nullopt},
      {"2026-05-01T02:03:04+0800", std::nullopt},
      {"2026-05-01T02:03:04+24:00", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_rfc3339(c.text);
    // Whether a text parses must match whether the case has an instant, and values are checked
    // only then.
    ASSERT_EQ(parsed.has_value(), c.unix.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->unix_seconds, *c.unix);
      EXPECT_EQ(parsed->nanosecond, c.nanos);
    }
  }
}

// The fraction is written in groups of three digits, only as many as it needs: 500000000 ns gives
// .500, 1000 ns .000001 and 1 ns .000000001.
TEST(LedgerTime, WrittenTimesCarryAFractionOnlyWhenThereIsOne) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const Instant base{seconds(1777600984)};
  struct Case {
    Instant time;
    std::string want;
  };
  const Case cases[] = {
      {base, "2026-05-01T02:03:04Z"},
      {base + nanoseconds(500'000'000), "2026-05-01T02:03:04.500Z"},
      {base + nanoseconds(1'000), "2026-05-01T02:03:04.000001Z"},
      {base + nanoseconds(1), "2026-05-01T02:03:04.000000001Z"},
      {Instant{seconds(-1)}, "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const auto text = format_rfc3339_utc(c.time);
    // The value or the error text is compared as one string, so a failure shows the error.
    EXPECT_EQ(text ? *text : text.error(), c.want);
  }
}

// 253402300799 is the last second of year 9999 and -62167219200 the first of year 0000. Seconds
// before that, down to the first of year -9999, convert but cannot be written as RFC 3339 text;
// outside -9999 to 9999 they fail as not in range.
TEST(LedgerTime, UnixSecondsAreWrittenWithinTheCalendarsRange) {
  const std::int64_t first_of_minus_9999 = days_from_civil(-9999, 1, 1) * SECONDS_PER_DAY;
  struct Case {
    std::int64_t seconds;
    std::string want;
  };
  const Case cases[] = {
      {1714492800, "2024-04-30T16:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "unix_to_rfc3339_z(253402300800): timestamp was not in range"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {-62167219201, "format RFC3339: The year component cannot be formatted into the requested format."},
      {first_of_minus_9999, "format RFC3339: The year component cannot be formatted into the requested format."},
      {first_of_minus_9999 - 1,
       "unix_to_rfc3339_z(" + std::to_string(first_of_minus_9999 - 1) + "): timestamp was not in range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const auto text = unix_to_rfc3339_z(c.seconds);
    EXPECT_EQ(text ? *text : text.error(), c.want);
  }
}

// 1777651200 is 16:00:00Z on 2026-05-01, which is midnight of 2026-05-02 at UTC+8; -28800 is
// likewise 16:00Z on 1969-12-31, so it falls on 1970-01-01.
TEST(LedgerTime, TheDayOfAnInstantIsTakenAtPlusEight) {
  const struct {
    std::int64_t unix;
    const char* want;
  } cases[] = {
      {1777651199, "2026-05-01"},  // 15:59:59Z
      {1777651200, "2026-05-02"},  // 16:00:00Z
      {-28801, "1969-12-31"},
      {-28800, "1970-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(beijing_date_text(c.unix), c.want);
  }
  EXPECT_EQ(beijing_midnight(CivilDate{2026, 5, 2}), 1777651200);
}

// Amounts round half away from zero to two decimals: 0.005 gives +0.01 and -0.005 gives -0.01.
// Only an exact zero, however spelled, is written ±0.00; a nonzero amount that rounds to zero is
// +0.00 whatever its sign.
TEST(LedgerTime, SignedAmountText) {
  const struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"0", "±0.00"},       {"-0.000", "±0.00"},   {"1234.5", "+1234.50"}, {"-47", "-47.00"},
      {"0.004", "+0.00"},   {"-0.004", "+0.00"},   {"0.005", "+0.01"},     {"-0.005", "-0.01"},
      {"-4550.00", "-4550.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ledger::signed_amount_text(money::Decimal::parse(c.value).value()), c.want);
  }
}

}  // namespace
}  // namespace kestrova::beijing_time
