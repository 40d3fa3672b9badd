// The day summary, the history calendar and the risk split on a real database file: exact
// replies, the day a session belongs to, the date and span refusals, and the split's figures.
#include "ledger_fixture.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <limits>

#include "app/draws/history_calendar.hpp"
#include "app/draws/risk_split.hpp"
#include "core/zodiac.hpp"

namespace kestrova::draws {
namespace {

using ledger::testing::at;
using namespace beijing_time;

// Builds on the ledger fixture's db(), now(), set_now, exec and insert_draw; sessions are written
// with literal SQL so created_at can be any text, malformed ones included.
class DrawReports : public ledger::testing::LedgerTest {
 protected:
  // A session created at `created_at` with the given stakes, written straight into the tables.
  void add_session(const std::string& id, const std::string& created_at,
                   std::initializer_list<std::pair<int, const char*>> stakes = {}) {
    // Built once and shared by every session: the mapping generated for the Horse year, written as
    // snapshot JSON.
    static const std::string mapping = zodiac::write_snapshot_json(zodiac::generate_by_rule(zodiac::Zodiac::Horse));
    exec("INSERT INTO session (id, period_id, created_at, closed_at, effective_date, rate, total_cap, balance, "
         "warn_pct, exceed_pct, zodiac_year, zodiac_mapping_snapshot, revision) VALUES ('" + id + "', 'p', '" +
         created_at + "', NULL, '" + created_at.substr(0, 10) + "', '47', '0.00', '500000.00', 0, 0, '丙午马年', '" +
         mapping + "', 0)");
    for (const auto& [number, amount] : stakes) {
      exec("INSERT INTO bet_entry (session_id, number, amount, updated_at) VALUES ('" + id + "', " +
           std::to_string(number) + ", '" + amount + "', '" + created_at + "')");
    }
  }

  // Writes the reply text on success, or "error: " and the error, so a test compares either case
  // with one string.
  std::string summary(std::string_view date) {
    auto got = day_summary(db(), date, now());
    return got ? write_day_summary(*got) : "error: " + got.error();
  }

  std::string calendar(std::int64_t from, std::int64_t to) {
    auto got = list_history_dates(db(), from, to);
    return got ? write_history_days(*got) : "error: " + got.error();
  }

  // The Unix second of Beijing midnight at the start of the given civil date.
  static std::int64_t beijing_day_start(std::int64_t year, unsigned month, unsigned day) {
    return beijing_midnight(CivilDate{year, month, day});
  }
};

TEST_F(DrawReports, DaySummaryAddsTheDaysSessionsAndAgreesWithItsResult) {
  set_now("2026-02-01T00:00:00Z");
  // Sessions a at 01:00 UTC and b at 10:00 UTC fall on the same Beijing day (09:00 and 18:00);
  // "other day" at 16:00 UTC is Beijing midnight and belongs to the next day.
  add_session("a", "2026-01-05T01:00:00Z", {{7, "100.00"}, {3, "20.00"}});
  add_session("b", "2026-01-05T10:00:00Z", {{7, "50.00"}, {9, "20.00"}, {12, "0.00"}});
  add_session("other day", "2026-01-05T16:00:00Z", {{7, "1000.00"}});
  insert_draw("2026-01-05", 7, "2026-01-05 21:30:00", 1767619860);

  // Stakes 190.00, of which 150.00 on the special number at 47: 190 - 7050.
  const std::string want_tail =
      R"(,"totalAmount":"190.00","totalEntries":4,"topNumbers":[{"number":7,"amount":"150.00"},)"
      R"({"number":3,"amount":"20.00"},{"number":9,"amount":"20.00"}],"profitLoss":"-6860.00"})";
  // The zero stake on 12 counts in neither totalEntries nor topNumbers, so four entries remain;
  // 100 + 50 on 7 merge into one row of 150.00, and 3 and 9 tie at 20.00 and are listed by number.
  EXPECT_EQ(summary("2026-01-05"), R"({"date":"2026-01-05")" + want_tail);
  // Written without leading zeros, the date still finds its draw; it is echoed as received.
  EXPECT_EQ(summary("2026-1-5"), R"({"date":"2026-1-5")" + want_tail);
  // Leading plus signs are accepted when each part is read as a number, so this text names the
  // same day.
  EXPECT_EQ(summary("+2026-01-+05"), R"({"date":"+2026-01-+05")" + want_tail);
}

TEST_F(DrawReports, DaySummaryWithoutSessionsOrDrawAndTheTopFive) {
  set_now("2026-02-01T00:00:00Z");
  // A day with neither sessions nor draw has no profitLoss member at all.
  EXPECT_EQ(summary("2026-01-06"), R"({"date":"2026-01-06","totalAmount":"0.00","totalEntries":0,"topNumbers":[]})");

  add_session("seven", "2026-01-07T01:00:00Z",
              {{1, "5.00"}, {2, "7.00"}, {3, "9.00"}, {4, "9.00"}, {5, "1.00"}, {6, "30.00"}, {49, "8.00"}});
  // Seven numbers are staked, 5 + 7 + 9 + 9 + 1 + 30 + 8 = 69.00; only five are listed, largest
  // first, with 3 and 4 tied at 9.00 in number order, and 1.00 on 5 left out.
  EXPECT_EQ(summary("2026-01-07"),
            R"({"date":"2026-01-07","totalAmount":"69.00","totalEntries":7,"topNumbers":[{"number":6,"amount":"30.00"},)"
            R"({"number":3,"amount":"9.00"},{"number":4,"amount":"9.00"},{"number":49,"amount":"8.00"},)"
            R"({"number":2,"amount":"7.00"}]})");

  // Today's draw counts only once it has opened.
  set_now("2026-01-07T13:00:00Z");  // 21:00 in Beijing
  insert_draw("2026-01-07", 6, "2026-01-07 21:30:00", 1767792700);
  EXPECT_EQ(summary("2026-01-07").find("profitLoss"), std::string::npos);
  // An hour later, 22:00 in Beijing, the draw has opened: 69.00 staked minus 47 × 30.00 on the
  // drawn 6 gives 69 − 1410 = −1341.00.
  set_now("2026-01-07T14:00:00Z");
  EXPECT_NE(summary("2026-01-07").find(R"("profitLoss":"-1341.00")"), std::string::npos) << summary("2026-01-07");
}

TEST_F(DrawReports, ASessionBelongsToTheBeijingDayOfItsCreationInstant) {
  set_now("2026-02-01T00:00:00Z");
  // Created 23:59:59.9 in Beijing, so it belongs to the previous day.
  add_session("jan4", "2026-01-04T15:59:59.9Z", {{1, "1.00"}});
  // As text it sorts before "2026-01-04T16:00:00Z", yet it was created on 5 January in Beijing.
  add_session("jan5-first", "2026-01-04T16:00:00.5Z", {{2, "2.00"}});
  add_session("jan5-last", "2026-01-05T15:59:59Z", {{3, "4.00"}});
  // The +08:00 offset makes this 00:00 UTC, 08:00 in Beijing, on the counted day; "late utc" at
  // 23:30 UTC is 07:30 next morning in Beijing and is counted too, while "yesterday" is no instant
  // and belongs to no day.
  add_session("jan5-offset", "2026-01-05T08:00:00+08:00", {{4, "8.00"}});
  add_session("jan6", "2026-01-05T16:00:00Z", {{5, "16.00"}});
  add_session("late utc", "2026-01-04T23:30:00Z", {{6, "32.00"}});
  add_session("garbled", "yesterday", {{7, "64.00"}});

  const auto five = summary("2026-01-05");
  // The four sessions on the day stake 2 + 4 + 8 + 32 = 46.00; the sessions one tenth of a second
  // before and exactly at the day's bounds fall on its neighbours.
  EXPECT_NE(five.find(R"("totalAmount":"46.00","totalEntries":4)"), std::string::npos) << five;

  const std::int64_t january = beijing_day_start(2026, 1, 1);
  const std::int64_t february = beijing_day_start(2026, 2, 1);
  EXPECT_EQ(calendar(january, february),
            R"([{"date":"2026-01-04","sessionCount":1,"totalAmount":"1.00"},)"
            R"({"date":"2026-01-05","sessionCount":4,"totalAmount":"46.00"},)"
            R"({"date":"2026-01-06","sessionCount":1,"totalAmount":"16.00"}])");
  // A span that begins at a Beijing midnight takes the session of its first half second.
  EXPECT_EQ(calendar(beijing_day_start(2026, 1, 5), beijing_day_start(2026, 1, 6)),
            R"([{"date":"2026-01-05","sessionCount":4,"totalAmount":"46.00"}])");
}

// The virtual machine steps of every statement the connection keeps, since the last call.
std::int64_t steps_since_last(db::Connection& connection) {
  // Sums the step counter of every statement the connection still holds; passing 1 resets each
  // counter, so the next call sees only the steps taken since.
  std::int64_t steps = 0;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(connection.handle(), nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(connection.handle(), stmt)) {
    steps += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
  }
  return steps;
}

// After 80 sessions are added on neighbouring days, the summary may take at most a tenth more
// steps than for the day alone, so its work follows the day's own stakes and not the size of the
// table.
TEST_F(DrawReports, DaySummaryReadsTheStakesOfItsOwnDayOnly) {
  set_now("2026-02-01T00:00:00Z");
  add_session("the day", "2026-01-05T01:00:00Z", {{7, "100.00"}, {3, "20.00"}});
  const std::string alone = summary("2026-01-05");
  (void)steps_since_last(db());
  ASSERT_EQ(summary("2026-01-05"), alone);
  const std::int64_t steps_alone = steps_since_last(db());

  // Busy days on either side change neither the answer nor what the summary reads.
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    // 20:00 UTC is 04:00 Beijing on the preceding day and 17:00 UTC is 01:00 Beijing on the
    // following one; the loop index as fractional seconds keeps every created_at text distinct.
    add_session("before " + n, "2026-01-03T20:00:00." + n + "Z", {{1, "1.00"}, {2, "2.00"}, {3, "3.00"}});
    add_session("after " + n, "2026-01-05T17:00:00." + n + "Z", {{1, "1.00"}, {2, "2.00"}, {3, "3.00"}});
  }
  (void)steps_since_last(db());
  EXPECT_EQ(summary("2026-01-05"), alone);
  EXPECT_LE(steps_since_last(db()), steps_alone + steps_alone / 10);
}

// Refusals come from two stages: reading each dash-separated part as a number (empty, non-digit or
// too large for its type), then checking the civil date (month, day within that month, and a year
// of 10000 out of range).
TEST_F(DrawReports, DaySummaryDateRefusals) {
  struct Case {
    std::string date;
    std::string want;
  };
  const Case cases[] = {
      {"2026-02-29", "invalid date `2026-02-29`: day was not in range"},
      {"2026-13-01", "invalid month 13: month was not in range"},
      {"2026/01/05", "invalid date `2026/01/05`: expected YYYY-MM-DD"},
      {"2026-01-05-1", "invalid date `2026-01-05-1`: expected YYYY-MM-DD"},
      {"2026-01-", "invalid day in `2026-01-`: cannot parse integer from empty string"},
      {"x-01-05", "invalid year in `x-01-05`: invalid digit found in string"},
      {"2026-256-01", "invalid month in `2026-256-01`: number too large to fit in target type"},
      {"2026-01-0x", "invalid day in `2026-01-0x`: invalid digit found in string"},
      {"99999999999-01-01", "invalid year in `99999999999-01-01`: number too large to fit in target type"},
      {"10000-01-01", "invalid date `10000-01-01`: year was not in range"},
      {"2026-00-01", "invalid month 0: month was not in range"},
      {"2026-04-31", "invalid date `2026-04-31`: day was not in range"},
      {"2026-01-00", "invalid date `2026-01-00`: day was not in range"},
      {"+-01-01", "invalid year in `+-01-01`: invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(summary(c.date), "error: " + c.want);
  }
  // A leap day in a leap year is accepted: the reply begins as a summary, not an error.
  EXPECT_EQ(summary("2024-02-29").substr(0, 23), R"({"date":"2024-02-29","t)");
}

// Only sessions with a non-zero stake count: "zero" holds a single 0.00 stake and "none" holds
// none, so the day has 2 sessions and 100.00 + 10.25 + 10.25 = 120.50.
TEST_F(DrawReports, CalendarCountsSessionsWithStakesPerDay) {
  add_session("a", "2026-03-10T01:00:00Z", {{1, "100.00"}});
  add_session("b", "2026-03-10T02:00:00Z", {{2, "10.25"}, {3, "10.25"}});
  add_session("zero", "2026-03-10T03:00:00Z", {{4, "0.00"}});
  add_session("none", "2026-03-11T03:00:00Z");
  const std::int64_t march = beijing_day_start(2026, 3, 1);
  const std::int64_t april = beijing_day_start(2026, 4, 1);
  EXPECT_EQ(calendar(march, april), R"([{"date":"2026-03-10","sessionCount":2,"totalAmount":"120.50"}])");
}

// The longest allowed span is 366 × 86400 = 31,622,400 seconds and one more is refused; an empty
// or reversed span gives an empty list, and MAX − 100 passes the length check but its bound cannot
// be written as a timestamp.
TEST_F(DrawReports, CalendarSpans) {
  add_session("a", "2026-03-10T01:00:00Z", {{1, "100.00"}});
  const std::int64_t from = beijing_day_start(2026, 3, 1);
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string name;
    std::int64_t from, to;
    std::string want;
  };
  const Case cases[] = {
      {"empty span", from, from, "[]"},
      {"reversed span", from + 10, from, "[]"},
      {"366 days", from, from + 31'622'400, R"([{"date":"2026-03-10","sessionCount":1,"totalAmount":"100.00"}])"},
      {"one second more", from, from + 31'622'401, "error: RangeTooLarge"},
      {"the whole range of the type", MIN, MAX, "error: RangeTooLarge"},
      {"a bound the calendar cannot write", MAX - 100, MAX, "error: unix_to_rfc3339_z(9223372036854775707): timestamp was not in range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calendar(c.from, c.to), c.want);
  }
}

// A stake that cannot be read as an amount makes both reports fail with the amount's error instead
// of skipping the row.
TEST_F(DrawReports, AStoredStakeThatIsNoAmountIsAnError) {
  add_session("a", "2026-03-10T01:00:00Z", {{1, "1,5"}});
  const std::int64_t march = beijing_day_start(2026, 3, 1);
  EXPECT_EQ(calendar(march, march + 31 * 86400), "error: AMOUNT_FORMAT_INVALID: `1,5`");
  EXPECT_EQ(summary("2026-03-10"), "error: AMOUNT_FORMAT_INVALID: `1,5`");
}

// ---- the risk split

Stakes stakes_of(std::initializer_list<std::pair<int, std::int64_t>> cents) {
  // Stakes are indexed by number minus one; numbers not listed keep the value-initialized entry.
  Stakes stakes{};
  for (const auto& [number, amount] : cents) stakes[number - 1] = *money::Amount::from_cents(amount);
  return stakes;
}

money::Rate rate_of(std::string_view text) { return *money::parse_rate(text); }

TEST(RiskSplit, TheWorkedExample) {
  // 22.72 retained on each of 8, 12 and 18 totals 68.16, and a draw of any of them pays 47 × 22.72
  // = 1067.84, so 68.16 − 1067.84 = −999.68, within the 1000.00 capital; a cap of 22.73 would give
  // 68.19 − 1068.31 = −1000.12. Reported: 250.00 − 68.16 = 181.84.
  const auto plan = compute_risk_split(stakes_of({{8, 10000}, {12, 5000}, {18, 10000}}), rate_of("47"),
                                       *money::parse_amount("1000.00"));
  ASSERT_TRUE(plan.has_value());
  const auto json = nlohmann::ordered_json::parse(write_risk_split_plan(*plan));
  EXPECT_EQ(json["rate"], "47");
  EXPECT_EQ(json["exposureCapital"], "1000.00");
  EXPECT_EQ(json["retainCap"], "22.72");
  EXPECT_EQ(json["retainTotalAmount"], "68.16");
  EXPECT_EQ(json["reportTotalAmount"], "181.84");
  EXPECT_EQ(json["worstCaseProfit"], "-999.68");
  EXPECT_EQ(json["worstCaseNumbers"].dump(), "[8,12,18]");
  ASSERT_EQ(json["numbers"].size(), 49u);
  EXPECT_EQ(json["numbers"][7].dump(),
            R"({"number":8,"sourceAmount":"100.00","retainAmount":"22.72","reportAmount":"77.28",)"
            R"("worstCaseProfit":"-999.68","isWorstCaseNumber":true})");
  // Number 12 had 50.00 staked, so 50.00 − 22.72 = 27.28 is reported.
  EXPECT_EQ(json["numbers"][11]["reportAmount"], "27.28");
  // An unstaked number retains and reports nothing; if it is drawn, the whole retained 68.16 is
  // profit.
  EXPECT_EQ(json["numbers"][0].dump(),
            R"({"number":1,"sourceAmount":"0.00","retainAmount":"0.00","reportAmount":"0.00",)"
            R"("worstCaseProfit":"68.16","isWorstCaseNumber":false})");
  int worst = 0;
  for (const auto& row : json["numbers"]) worst += row["isWorstCaseNumber"].get<bool>() ? 1 : 0;
  EXPECT_EQ(worst, 3);
}

// All 49 numbers at 10.00 with no capital: a cap of 10.00 retains 490.00 and any draw pays 470.00,
// leaving 20.00 for every one of the 49 numbers.
TEST(RiskSplit, EdgeCases) {
  Stakes all_ten{};
  all_ten.fill(*money::Amount::from_cents(1000));
  struct Case {
    std::string name;
    Stakes stakes;
    std::string rate;
    std::string capital;
    std::string want;  // cap, retained, reported, worst case, count of worst-case numbers
  };
  const Case cases[] = {
      {"no stakes", Stakes{}, "47", "1000.00", "0.00 0.00 0.00 0.00 49"},
      {"no capital and fewer numbers than the rate",
       stakes_of({{1, 1000}, {2, 1000}, {3, 1000}, {4, 1000}, {5, 1000}}), "47", "0.00", "0.00 0.00 50.00 0.00 49"},
      {"every number staked covers itself", all_ten, "47", "0.00", "10.00 490.00 0.00 20.00 49"},
      // 10.00 kept + 460.00 = 47 x 10.00 exactly: a cap whose cover equals the payout is feasible.
      {"cover equal to the payout", stakes_of({{1, 10000}}), "47", "460.00", "10.00 10.00 90.00 -460.00 1"},
      // 68.37 - 46.875 x 22.79 = -999.91125: exact in the comparisons, rounded in the text.
      {"a rate with three decimals", stakes_of({{8, 10000}, {12, 5000}, {18, 10000}}), "46.875", "1000.00",
       "22.79 68.37 181.63 -999.91 3"},
  };
  // Five stakes of 10.00 with no capital give a cap of 0.00, so all 50.00 is reported and every
  // number's worst case is 0.00.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = compute_risk_split(c.stakes, rate_of(c.rate), *money::parse_amount(c.capital));
    ASSERT_TRUE(plan.has_value());
    const std::string got = plan->retain_cap.to_string() + " " + amount_text(plan->retain_total_amount) + " " +
                            amount_text(plan->report_total_amount) + " " + amount_text(plan->worst_case_profit) + " " +
                            std::to_string(plan->worst_case_numbers.size());
    EXPECT_EQ(got, c.want);
  }
}

// Rounding to cents goes half away from zero in both signs, and a negative value that rounds to
// zero is written without its sign; the last case needs more than 64 bits of cents.
TEST(RiskSplit, TextsRoundHalfAwayFromZeroAndNeverShowMinusZero) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"12.345", "12.35"},
      {"-12.345", "-12.35"},
      {"-0.004", "0.00"},
      {"5", "5.00"},
      {"0", "0.00"},
      {"0.05", "0.05"},
      {"-4699999999.5299", "-4699999999.53"},
      // Beyond 64 bits of cents.
      {"1234567890123456789012.345", "1234567890123456789012.35"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(amount_text(*money::Decimal::parse(c.value)), c.want);
  }
}

}  // namespace
}  // namespace kestrova::draws
