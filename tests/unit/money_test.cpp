/*
 * Checks the money module against tables of exact expected texts: amount and rate parsing, payout
 * rounding, amount sums and cent conversion, the Decimal type's arithmetic, parsing and ordering,
 * and the error and bet-number texts. outcome() turns every result, value or error, into one
 * string, so a table row can state either kind of result in its want column. Amounts print with
 * two places in every row, while rates and decimals keep the scale they were written or computed
 * with. One randomized test recomputes each payout from Decimal multiplication and
 * round_half_away_from_zero alone, so check_payout must agree with those two primitives.
 */
#include "core/money.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <string_view>

namespace kestrova::money {
namespace {

// What an operation gave, as one text: the value's text, or "error: " and the error's text.
template <typename T>
std::string outcome(const std::expected<T, MoneyError>& result) {
  // On failure fmt_money_error supplies the text, so rows can write "error: AMOUNT_OVERFLOW" and
  // the like.
  return result ? result->to_string() : "error: " + fmt_money_error(result.error());
}

// Overload for Decimal results, where the error text comes from decimal_error_message instead.
std::string outcome(const std::expected<Decimal, DecimalError>& result) {
  return result ? result->to_string() : "error: " + std::string(decimal_error_message(result.error()));
}

enum class Op { Amount, Rate, Payout };

TEST(Money, ParsersAndPayoutsTable) {
  struct Case {
    Op op;
    std::string_view input;
    std::string_view rate;  // payouts only
    std::string_view want;
  };
  // Worked rows: 2127659.57 × 47 is 99999999.79, the largest payout here below the bound. One more
  // cent adds 0.47 and gives 100000000.26, an overflow. 0.25 × 0.5 is 0.125 and rounds to 0.13;
  // 0.01 × 47.5 is 0.475, giving 0.48; 0.03 × 47.5 is 1.425, giving 1.43; 0.01 × 0.4 is 0.004,
  // giving 0.00. The largest rate row is the largest value the decimal type takes, and as an
  // amount text one more is refused as a format error.
  const Case cases[] = {
      // Amounts keep two places whatever was written.
      {Op::Amount, "12.5", "", "12.50"},
      {Op::Amount, "12.50", "", "12.50"},
      {Op::Amount, "7", "", "7.00"},
      {Op::Amount, "0", "", "0.00"},
      {Op::Amount, "+3", "", "3.00"},
      {Op::Amount, "99999999.99", "", "99999999.99"},
      {Op::Amount, "00012.3", "", "12.30"},
      {Op::Amount, "-0.00", "", "0.00"},
      {Op::Amount, ".5", "", "0.50"},
      {Op::Amount, "5.", "", "5.00"},
      // The scale is tested before the sign and the size, trailing zeros included.
      {Op::Amount, "1.500", "", "error: AMOUNT_TOO_MANY_DECIMALS"},
      {Op::Amount, "99999999.990", "", "error: AMOUNT_TOO_MANY_DECIMALS"},
      {Op::Amount, "-0.001", "", "error: AMOUNT_TOO_MANY_DECIMALS"},
      {Op::Amount, "1.00000000000000000000000000000", "", "error: AMOUNT_TOO_MANY_DECIMALS"},
      {Op::Amount, "-5", "", "error: AMOUNT_NEGATIVE"},
      {Op::Amount, "-0.01", "", "error: AMOUNT_NEGATIVE"},
      {Op::Amount, "100000000", "", "error: AMOUNT_OVERFLOW"},
      {Op::Amount, "99999999.991", "", "error: AMOUNT_TOO_MANY_DECIMALS"},
      // Refused text is repeated exactly, white space included.
      {Op::Amount, " 1", "", "error: AMOUNT_FORMAT_INVALID: ` 1`"},
      {Op::Amount, "1 ", "", "error: AMOUNT_FORMAT_INVALID: `1 `"},
      {Op::Amount, "", "", "error: AMOUNT_FORMAT_INVALID: ``"},
      {Op::Amount, "1e3", "", "error: AMOUNT_FORMAT_INVALID: `1e3`"},
      {Op::Amount, "1,000", "", "error: AMOUNT_FORMAT_INVALID: `1,000`"},
      {Op::Amount, "1_000", "", "error: AMOUNT_FORMAT_INVALID: `1_000`"},
      {Op::Amount, "abc", "", "error: AMOUNT_FORMAT_INVALID: `abc`"},
      {Op::Amount, "1.2.3", "", "error: AMOUNT_FORMAT_INVALID: `1.2.3`"},
      {Op::Amount, ".", "", "error: AMOUNT_FORMAT_INVALID: `.`"},
      {Op::Amount, "-", "", "error: AMOUNT_FORMAT_INVALID: `-`"},
      {Op::Amount, "+-1", "", "error: AMOUNT_FORMAT_INVALID: `+-1`"},
      {Op::Amount, "\xef\xbc\x91", "", "error: AMOUNT_FORMAT_INVALID: `\xef\xbc\x91`"},  // full-width 1
      // Too large for the decimal type at all.
      {Op::Amount, "79228162514264337593543950336", "", "error: AMOUNT_FORMAT_INVALID: `79228162514264337593543950336`"},
      // Rates keep the decimals as written and have no upper bound.
      {Op::Rate, "47", "", "47"},
      {Op::Rate, "047", "", "47"},
      {Op::Rate, "47.50", "", "47.50"},
      {Op::Rate, "0.5", "", "0.5"},
      {Op::Rate, "79228162514264337593543950335", "", "79228162514264337593543950335"},
      {Op::Rate, "0.0000000000000000000000000001", "", "0.0000000000000000000000000001"},
      {Op::Rate, "0", "", "error: RATE_INVALID"},
      {Op::Rate, "-0.00", "", "error: RATE_INVALID"},
      {Op::Rate, "-1", "", "error: RATE_INVALID"},
      {Op::Rate, "x", "", "error: AMOUNT_FORMAT_INVALID: `x`"},
      {Op::Rate, "abc", "", "error: AMOUNT_FORMAT_INVALID: `abc`"},
      {Op::Rate, " 47", "", "error: AMOUNT_FORMAT_INVALID: ` 47`"},
      {Op::Rate, "0.00000000000000000000000000001", "", "error: AMOUNT_FORMAT_INVALID: `0.00000000000000000000000000001`"},
      // Payouts: exact product, half away from zero to cents, bounded by the largest amount.
      {Op::Payout, "1.00", "47", "47.00"},
      {Op::Payout, "0.00", "47", "0.00"},
      {Op::Payout, "2127659.57", "47", "99999999.79"},
      {Op::Payout, "2127659.58", "47", "error: AMOUNT_OVERFLOW"},
      {Op::Payout, "0.25", "0.5", "0.13"},
      {Op::Payout, "0.01", "0.5", "0.01"},
      {Op::Payout, "0.01", "0.4", "0.00"},
      {Op::Payout, "0.01", "47.5", "0.48"},
      {Op::Payout, "0.03", "47.5", "1.43"},
      {Op::Payout, "18.51", "1.000", "18.51"},
      {Op::Payout, "99999999.99", "1", "99999999.99"},
      {Op::Payout, "99999999.99", "1.0000000001", "error: AMOUNT_OVERFLOW"},
      // Just under half a cent stays down although 28-place rounding would lift it to half.
      {Op::Payout, "0.01", "0.4999999999999999999999999999", "0.00"},
      {Op::Payout, "0.01", "0.5000000000000000000000000000", "0.01"},
      // Products far beyond the decimal type's range are an overflow, not a wrap.
      {Op::Payout, "99999999.99", "79228162514264337593543950335", "error: AMOUNT_OVERFLOW"},
      {Op::Payout, "0.01", "7.9228162514264337593543950335", "0.08"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " @ " + std::string(c.rate));
    switch (c.op) {
      case Op::Amount: EXPECT_EQ(outcome(parse_amount(c.input)), c.want); break;
      case Op::Rate: EXPECT_EQ(outcome(parse_rate(c.input)), c.want); break;
      case Op::Payout: {
        const auto amount = parse_amount(c.input);
        const auto rate = parse_rate(c.rate);
        // A payout row whose operands fail to parse stops the test before they are dereferenced.
        ASSERT_TRUE(amount && rate);
        // check_payout takes values that are already parsed, so only the rounding and the bound
        // are tested here.
        EXPECT_EQ(outcome(check_payout(*amount, *rate)), c.want);
        break;
      }
    }
  }
}

TEST(Money, ValidateAmountChecksComputedValues) {
  struct Case {
    std::string_view decimal;
    std::string_view want;
  };
  // "5" comes back rescaled to "5.00". "-0.000" is refused for its three places before its sign is
  // looked at, and "100000000.00" shows the bound holds at any scale.
  const Case cases[] = {
      {"99999999.99", "99999999.99"},
      {"100000000.00", "error: AMOUNT_OVERFLOW"},
      {"5", "5.00"},
      {"-0.000", "error: AMOUNT_TOO_MANY_DECIMALS"},
      {"-3.5", "error: AMOUNT_NEGATIVE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decimal);
    const auto value = Decimal::parse(c.decimal);
    ASSERT_TRUE(value);
    EXPECT_EQ(outcome(validate_amount(*value)), c.want);
  }
}

TEST(Money, AmountSumsAndCentsStayInRange) {
  // 99999999.00 + 0.99 reaches MAX_AMOUNT exactly; adding 1.00 instead gives 100000000.00, one
  // cent over.
  const Amount big = *parse_amount("99999999.00");
  EXPECT_EQ(outcome(add_amounts(big, *parse_amount("0.99"))), "99999999.99");
  EXPECT_EQ(outcome(add_amounts(big, *parse_amount("1.00"))), "error: AMOUNT_OVERFLOW");
  EXPECT_EQ(outcome(Amount::from_cents(1250)), "12.50");
  EXPECT_EQ(outcome(Amount::from_cents(-1)), "error: AMOUNT_NEGATIVE");
  // 10,000,000,000 cents is 100000000.00, one cent above MAX_AMOUNT, just as 1250 cents is 12.50.
  EXPECT_EQ(outcome(Amount::from_cents(10'000'000'000)), "error: AMOUNT_OVERFLOW");
  EXPECT_EQ(MAX_AMOUNT.to_string(), "99999999.99");
  EXPECT_EQ(ZERO_AMOUNT.to_string(), "0.00");
  // A default-constructed Amount is zero.
  EXPECT_EQ(Amount().to_string(), "0.00");
}

// A payout is the exact product rounded once to cents, whatever size and scale the rate has:
// short rates (worked out in 64 bits) and long ones agree with the product of the decimals
// rounded by the one rounding rule; a product above the largest amount is Overflow.
TEST(Money, PayoutIsTheExactProductRoundedOnce) {
  // A fixed seed, so the 400 amounts per rate are the same in every run.
  std::mt19937_64 random(47);
  // Short rates next to ones with many places, a rate on each side of 536870912, and rates large
  // enough to push a product over the bound.
  const std::string_view rates[] = {"47", "47.5", "0.5", "0.4", "1", "0.001", "46.999", "536870911", "536870912",
                                    "0.0000000000000000005", "1.000000000000000001", "0.1234567890123456789",
                                    "9999999999", "0.0000000009999999999"};
  for (const std::string_view rate_text : rates) {
    SCOPED_TRACE(rate_text);
    const Rate rate = *parse_rate(rate_text);
    for (int i = 0; i < 400; ++i) {
      // The first four amounts are fixed edge cases: zero, one cent, five cents and MAX_AMOUNT.
      // After that, even rounds draw below 100000 cents and odd rounds draw up to 9999999999
      // cents, which never exceeds MAX_AMOUNT, so from_cents always succeeds.
      const std::int64_t cents = i < 4 ? std::array<std::int64_t, 4>{0, 1, 5, MAX_AMOUNT.cents()}[i]
                                       : static_cast<std::int64_t>(random() % (i % 2 == 0 ? 100'000 : 10'000'000'000));
      const Amount amount = *Amount::from_cents(cents);
      // The exact product of the two decimals; the ASSERT confirms it stays in range for every
      // amount and rate used.
      const auto product = amount.value().checked_mul(rate.value());
      ASSERT_TRUE(product) << cents;
      const Decimal rounded = round_half_away_from_zero(*product, 2);
      // The expected text comes from the primitives alone: rounded once to two places, then
      // checked against the bound.
      const std::string want = rounded > MAX_AMOUNT.value() ? "error: AMOUNT_OVERFLOW" : rounded.to_string();
      EXPECT_EQ(outcome(check_payout(amount, rate)), want) << cents;
    }
  }
}

enum class DecOp { Add, Sub, Mul, Rescale, Round };

TEST(Decimal, ArithmeticTable) {
  struct Case {
    DecOp op;
    std::string_view a;
    std::string_view b;  // the other operand, or the target scale
    std::string_view want;
  };
  // Scales add in a product: -1.5 × 2 keeps one place as -3.0, and -0.5 × 0.00 keeps three.
  // 0.000000000000010 × 0.00000000000001 would need 29 places, but the last one is a zero, so the
  // result fits in 28; with a nonzero 29th place it is an error. Rescale pads and rounds half away
  // from zero, 0.125 to 0.13 and -0.125 to -0.13. Round only removes places, so 1.5 at three
  // places stays 1.5, and -0.004 loses its sign.
  const Case cases[] = {
      {DecOp::Add, "1.5", "2.25", "3.75"},
      {DecOp::Add, "0.10", "0.20", "0.30"},
      {DecOp::Add, "-1.25", "1.25", "0.00"},
      {DecOp::Add, "-1", "0.5", "-0.5"},
      {DecOp::Add, "79228162514264337593543950335", "1", "error: decimal value out of range"},
      {DecOp::Add, "-79228162514264337593543950335", "-1", "error: decimal value out of range"},
      // Exact but too long at the natural scale: trailing zeros are given up, digits never.
      {DecOp::Add, "792281625142643375935439504", "0.00", "792281625142643375935439504.0"},
      {DecOp::Add, "7922816251426433759354395033.5", "0.1", "error: decimal value out of range"},
      {DecOp::Sub, "1.00", "2.5", "-1.50"},
      {DecOp::Sub, "0.00", "0.00", "0.00"},
      {DecOp::Sub, "-2", "-2.000", "0.000"},
      {DecOp::Sub, "99999999.99", "-0.01", "100000000.00"},
      {DecOp::Sub, "18446744073709551616", "1", "18446744073709551615"},
      {DecOp::Add, "-18446744073709551616", "0.5", "-18446744073709551615.5"},
      {DecOp::Mul, "0.25", "0.5", "0.125"},
      {DecOp::Mul, "-1.5", "2", "-3.0"},
      {DecOp::Mul, "-0.00", "5", "0.00"},
      {DecOp::Mul, "-0.5", "0.00", "0.000"},
      {DecOp::Mul, "100.00", "47", "4700.00"},
      {DecOp::Mul, "4294967296", "4294967296", "18446744073709551616"},
      {DecOp::Mul, "2814749767.10655", "28147497671.0655", "79228162514263774643.590529025"},
      {DecOp::Mul, "18446744073709551616", "18446744073709551616", "error: decimal value out of range"},
      {DecOp::Mul, "0.00000000000001", "0.00000000000001", "0.0000000000000000000000000001"},
      {DecOp::Mul, "0.000000000000010", "0.00000000000001", "0.0000000000000000000000000001"},
      {DecOp::Mul, "0.000000000000001", "0.00000000000001", "error: more than 28 decimal places"},
      {DecOp::Rescale, "12.5", "2", "12.50"},
      {DecOp::Rescale, "7", "0", "7"},
      {DecOp::Rescale, "0.125", "2", "0.13"},
      {DecOp::Rescale, "-0.125", "2", "-0.13"},
      {DecOp::Rescale, "1", "29", "error: more than 28 decimal places"},
      {DecOp::Rescale, "79228162514264337593543950335", "1", "error: decimal value out of range"},
      {DecOp::Round, "0.475", "2", "0.48"},
      {DecOp::Round, "0.005", "2", "0.01"},
      {DecOp::Round, "0.0049999", "2", "0.00"},
      {DecOp::Round, "18.510", "2", "18.51"},
      {DecOp::Round, "-0.004", "2", "0.00"},
      {DecOp::Round, "-2.5", "0", "-3"},
      {DecOp::Round, "1.5", "3", "1.5"},
      {DecOp::Round, "0.9999999999999999999999999995", "2", "1.00"},
      {DecOp::Round, "7.9228162514264337593543950335", "0", "8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    const auto a = Decimal::parse(c.a);
    ASSERT_TRUE(a);
    std::expected<Decimal, DecimalError> got;
    if (c.op == DecOp::Rescale || c.op == DecOp::Round) {
      // For these two operations the second column holds a place count, which stoul reads.
      const auto places = static_cast<std::uint32_t>(std::stoul(std::string(c.b)));
      got = c.op == DecOp::Rescale ? a->rescale(places) : round_half_away_from_zero(*a, places);
    } else {
      const auto b = Decimal::parse(c.b);
      ASSERT_TRUE(b);
      got = c.op == DecOp::Add ? a->checked_add(*b) : c.op == DecOp::Sub ? a->checked_sub(*b) : a->checked_mul(*b);
    }
    EXPECT_EQ(outcome(got), c.want);
  }
}

TEST(Decimal, ParseKeepsScaleAndRefusesWhatDoesNotFit) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // A text that is too large and also malformed reports the malformed text; one too large with 29
  // places reports the places. A trailing point is accepted, as "1." and "-5." show, but a lone
  // "+" is not.
  const Case cases[] = {
      {"1.50", "1.50"},
      {"-0.00", "0.00"},
      {"+.5", "0.5"},
      {"-5.", "-5"},
      {"000", "0"},
      {"79228162514264337593543950335", "79228162514264337593543950335"},
      {"-7.9228162514264337593543950335", "-7.9228162514264337593543950335"},
      {"0.0000000000000000000000000000", "0.0000000000000000000000000000"},
      {"0000000000000000000000000000000000000001", "1"},
      {"79228162514264337593543950336", "error: decimal value out of range"},
      // Too large and refused for more: the malformed text first, then its places.
      {"79228162514264337593543950336x", "error: invalid decimal text"},
      {"79228162514264337593543950336.00000000000000000000000000000", "error: more than 28 decimal places"},
      {"0.00000000000000000000000000000", "error: more than 28 decimal places"},
      {"", "error: invalid decimal text"},
      {"+", "error: invalid decimal text"},
      {"1.", "1"},
      {"..1", "error: invalid decimal text"},
      {"1e2", "error: invalid decimal text"},
      {"١", "error: invalid decimal text"},  // an Arabic-Indic digit is not a digit here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(Decimal::parse(c.text)), c.want);
  }
}

TEST(Decimal, ComparesValuesNotScales) {
  struct Case {
    std::string_view a;
    std::string_view b;
    int want;  // -1, 0, 1
  };
  const Case cases[] = {
      {"1.5", "1.50", 0},          {"-0.00", "0", 0},       {"0.1", "0.09", 1},
      {"-0.1", "-0.09", -1},       {"-1", "0.5", -1},       {"2", "-3", 1},
      {"79228162514264337593543950335", "7.9228162514264337593543950335", 1},
      {"0.0000000000000000000000000001", "0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    // <=> compares values, so 1.5 and 1.50 are equal and the largest integer outranks the same
    // digits at a larger scale.
    const auto order = *Decimal::parse(c.a) <=> *Decimal::parse(c.b);
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.want);
  }
}

TEST(Money, ErrorTextsAndDebugForms) {
  struct Case {
    MoneyError error;
    std::string_view text;
    std::string_view debug;
  };
  // The debug form quotes the text like a string literal and escapes the quote and backslash,
  // while the message keeps them as given between backticks.
  const Case cases[] = {
      {MoneyError::invalid_format("abc"), "AMOUNT_FORMAT_INVALID: `abc`", "InvalidFormat(\"abc\")"},
      {MoneyError::invalid_format("a\"b\\"), "AMOUNT_FORMAT_INVALID: `a\"b\\`", "InvalidFormat(\"a\\\"b\\\\\")"},
      {MoneyError::of(MoneyErrorKind::InvalidRate), "RATE_INVALID", "InvalidRate"},
      {MoneyError::of(MoneyErrorKind::TooManyDecimals), "AMOUNT_TOO_MANY_DECIMALS", "TooManyDecimals"},
      {MoneyError::of(MoneyErrorKind::Overflow), "AMOUNT_OVERFLOW", "Overflow"},
      {MoneyError::of(MoneyErrorKind::Negative), "AMOUNT_NEGATIVE", "Negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(fmt_money_error(c.error), c.text);
    // The three message functions must agree for every kind of error.
    EXPECT_EQ(money_error_message_ref(c.error), c.text);
    EXPECT_EQ(money_error_message(c.error), c.text);
    EXPECT_EQ(money_error_debug(c.error), c.debug);
  }
}

TEST(Money, BetNumbers) {
  struct Case {
    std::int64_t value;
    std::string_view want;  // two-digit text, or the error text and debug form
  };
  // Numbers 1 to 49 print as two digits with a leading zero; any other number gives both the
  // message and a debug form that names the raw value.
  const Case cases[] = {
      {1, "01"},
      {7, "07"},
      {49, "49"},
      {0, "number 0 out of range 1..=49 / OutOfRange(0)"},
      {50, "number 50 out of range 1..=49 / OutOfRange(50)"},
      {-1, "number -1 out of range 1..=49 / OutOfRange(-1)"},
      {300, "number 300 out of range 1..=49 / OutOfRange(300)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto number = check_number(c.value);
    const std::string got = number ? number_two_digits(*number)
                                   : fmt_number_error(number.error()) + " / " + number_error_debug(number.error());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace kestrova::money
