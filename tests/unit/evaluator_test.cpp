/*
 * Checks evaluate_exposure over a full book of 49 numbers. Each number's payout is its stake times
 * the rate, rounded half up to the cent. The largest payout is reported, and every number whose
 * payout exceeds the balance is listed as breached. book builds the entries, and summary prints
 * the result or the money error as one comparable line.
 */
#include "core/evaluator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestrova::evaluator {
namespace {

struct Stake {
  std::uint8_t number;
  const char* amount;
};

// 49 entries, 0.00 where no stake is given; descending order when `reversed`.
std::vector<ExposureEntry> book(const std::vector<Stake>& stakes, bool reversed = false) {
  std::vector<ExposureEntry> entries;
  for (std::uint8_t n = 1; n <= 49; ++n) {
    entries.push_back({n, money::ZERO_AMOUNT});
  }
  for (const Stake& s : stakes) {
    // A stake lands at index number minus one, so numbers must lie in 1 to 49; the parsed amount
    // is dereferenced unchecked, so every amount text must parse.
    entries[s.number - 1].amount = *money::parse_amount(s.amount);
  }
  // Reversing lists the numbers from 49 down to 1, to show that entry order does not change the
  // result.
  if (reversed) {
    std::reverse(entries.begin(), entries.end());
  }
  return entries;
}

std::vector<Stake> every_number(const char* amount) {
  std::vector<Stake> stakes;
  for (std::uint8_t n = 1; n <= 49; ++n) {
    stakes.push_back({n, amount});
  }
  return stakes;
}

// total / max payout / breached numbers / level, or the error's text.
std::string summary(const std::expected<ExposureEvaluation, money::MoneyError>& result) {
  if (!result) {
    return "error: " + money::fmt_money_error(result.error());
  }
  std::string breached;
  // Breached numbers are printed in the order the evaluator returns them.
  for (const auto n : result->breached_numbers) {
    if (!breached.empty()) breached += ',';
    breached += std::to_string(n);
  }
  return result->total_amount.to_string() + " / " + result->max_payout.to_string() + " / [" + breached + "] / " +
         std::string(alert_level_text(result->level));
}

TEST(Evaluator, ExposureTable) {
  struct Case {
    const char* name;
    std::vector<Stake> stakes;
    const char* rate;
    const char* balance;
    const char* want;
    bool reversed = false;
  };
  // A payout equal to the balance is no breach: 100.00 × 47 = 4700.00 stays Normal, one cent less
  // breaches. 0.01 × 0.5 = 0.005 rounds to 0.01, 0.01 × 0.4 = 0.004 to 0.00, and 0.03 × 47.5 =
  // 1.425 to 1.43. 500 × 47 = 23500 and 600 × 47 = 28200 breach 1000.00; number 20's 47.00 does
  // not. A total above 99999999.99 gives AMOUNT_OVERFLOW, as does one payout above it (2127659.58
  // × 47 = 100000000.26).
  const Case cases[] = {
      {"empty book", {}, "47", "500000.00", "0.00 / 0.00 / [] / Normal"},
      {"payout equal to the balance", {{5, "100.00"}}, "47", "4700.00", "100.00 / 4700.00 / [] / Normal"},
      {"one cent short", {{5, "100.00"}}, "47", "4699.99", "100.00 / 4700.00 / [5] / BalanceBreach"},
      {"zero balance", {{3, "0.01"}, {5, "0.01"}}, "47", "0.00", "0.02 / 0.47 / [3,5] / BalanceBreach"},
      {"half a cent rounds up", {{1, "0.01"}}, "0.5", "0.00", "0.01 / 0.01 / [1] / BalanceBreach"},
      {"below half a cent pays nothing", {{1, "0.01"}}, "0.4", "0.00", "0.01 / 0.00 / [] / Normal"},
      {"rounding at 47.5", {{1, "0.03"}}, "47.5", "1.42", "0.03 / 1.43 / [1] / BalanceBreach"},
      {"largest payout", {{2, "10.00"}, {9, "30.00"}, {30, "30.00"}}, "2", "100000.00",
       "70.00 / 60.00 / [] / Normal"},
      {"breaches ascending", {{49, "500.00"}, {7, "500.00"}, {12, "600.00"}, {20, "1.00"}}, "47", "1000.00",
       "1601.00 / 28200.00 / [7,12,49] / BalanceBreach"},
      {"breaches ascending from any order", {{49, "500.00"}, {7, "500.00"}, {12, "600.00"}}, "47", "1000.00",
       "1600.00 / 28200.00 / [7,12,49] / BalanceBreach", true},
      {"total of exactly the largest amount", {{1, "99999999.98"}, {2, "0.01"}}, "1", "99999999.99",
       "99999999.99 / 99999999.98 / [] / Normal"},
      {"total one cent over", {{1, "99999999.98"}, {2, "0.02"}}, "1", "99999999.99", "error: AMOUNT_OVERFLOW"},
      // Each payout (99999999.79) fits, the total of 49 of them does not.
      {"49 stakes within payout, total over", every_number("2127659.57"), "47", "500000.00",
       "error: AMOUNT_OVERFLOW"},
      {"a payout over the largest amount", {{1, "2127659.57"}, {2, "2127659.58"}}, "47", "500000.00",
       "error: AMOUNT_OVERFLOW"},
      {"largest payout at 47 passes", {{1, "2127659.57"}}, "47", "99999999.79",
       "2127659.57 / 99999999.79 / [] / Normal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = book(c.stakes, c.reversed);
    const auto result = evaluate_exposure(entries, *money::parse_rate(c.rate), *money::parse_amount(c.balance));
    EXPECT_EQ(summary(result), c.want);
    // Every successful case expects a suggested throw of 0.00.
    if (result) {
      EXPECT_EQ(result->suggested_throw.to_string(), "0.00");
    }
  }
}

TEST(Evaluator, AlertLevelTextsAndCodes) {
  struct Case {
    AlertLevel level;
    int code;
    const char* text;
  };
  // The codes follow declaration order from 0 to 3. Warning and Exceeded come up in none of the
  // exposure cases, so this is their only check here.
  const Case cases[] = {
      {AlertLevel::Normal, 0, "Normal"},
      {AlertLevel::Warning, 1, "Warning"},
      {AlertLevel::Exceeded, 2, "Exceeded"},
      {AlertLevel::BalanceBreach, 3, "BalanceBreach"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<int>(c.level), c.code);
    EXPECT_EQ(alert_level_text(c.level), c.text);
  }
}

}  // namespace
}  // namespace kestrova::evaluator
