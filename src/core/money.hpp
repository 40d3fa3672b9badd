// Exact money: a decimal with a 96-bit mantissa and 0 to 28 decimal places, the two money kinds
// built on it (stakes, balances and payouts as `Amount`, odds as `Rate`), bet numbers, and the
// error texts every caller shows. Nothing here touches floating point.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrova::money {

// The largest scale a decimal can carry.
inline constexpr std::uint32_t MAX_SCALE = 28;

// Why a decimal could not be built or an operation on decimals could not give an exact result.
enum class DecimalError {
  InvalidSyntax,  // not: optional sign, digits with at most one point, at least one digit
  ScaleTooLarge,  // more than 28 decimal places
  Overflow,       // the value does not fit 96 bits of mantissa
};

[[nodiscard]] std::string_view decimal_error_message(DecimalError error);

// Sign, unsigned 96-bit mantissa and scale. Equality and ordering compare values (1.5 == 1.50);
// the scale shows only in the text form. Zero is never negative, so "-0.00" prints "0.00".
class Decimal {
 public:
  using Mantissa = unsigned __int128;
  static constexpr Mantissa MAX_MANTISSA = (Mantissa{1} << 96) - 1;

  constexpr Decimal() = default;

  // `unscaled` / 10^scale; Overflow when the mantissa needs more than 96 bits, ScaleTooLarge
  // when scale is above 28.
  [[nodiscard]] static std::expected<Decimal, DecimalError> from_parts(bool negative, Mantissa mantissa,
                                                                      std::uint32_t scale);
  // `unscaled` / 10^scale for a signed 64-bit count of units (cents with scale 2).
  [[nodiscard]] static std::expected<Decimal, DecimalError> from_scaled(std::int64_t unscaled,
                                                                       std::uint32_t scale);
  [[nodiscard]] static constexpr Decimal from_int(std::int64_t value) {
    Decimal d;
    d.m_negative = value < 0;
    d.m_mantissa = value < 0 ? Mantissa(0) - static_cast<Mantissa>(value) : static_cast<Mantissa>(value);
    return d;
  }

  // Optional "+" or "-", ASCII digits with at most one ".", at least one digit; nothing else
  // (no white space, exponent, or group separators). ".5" and "5." are accepted. The scale is
  // the number of digits written after the point, trailing zeros included.
  [[nodiscard]] static std::expected<Decimal, DecimalError> parse(std::string_view text);

  // Optional "-", integer digits, and for scale > 0 a "." with exactly `scale` digits.
  [[nodiscard]] std::string to_string() const;

  [[nodiscard]] constexpr bool is_negative() const { return m_negative; }
  [[nodiscard]] constexpr bool is_zero() const { return m_mantissa == 0; }
  [[nodiscard]] constexpr std::uint32_t scale() const { return m_scale; }
  [[nodiscard]] constexpr Mantissa mantissa() const { return m_mantissa; }

  [[nodiscard]] constexpr Decimal abs() const {
    Decimal d = *this;
    d.m_negative = false;
    return d;
  }
  [[nodiscard]] constexpr Decimal operator-() const {
    Decimal d = *this;
    d.m_negative = !m_negative && m_mantissa != 0;
    return d;
  }

  // Exact arithmetic. The result keeps the natural scale (the larger one for + and -, the sum
  // for *); when that does not fit, trailing zeros are dropped until it does, and a result that
  // still does not fit is Overflow (nothing is ever rounded here).
  [[nodiscard]] std::expected<Decimal, DecimalError> checked_add(const Decimal& other) const;
  [[nodiscard]] std::expected<Decimal, DecimalError> checked_sub(const Decimal& other) const;
  [[nodiscard]] std::expected<Decimal, DecimalError> checked_mul(const Decimal& other) const;

  // To exactly `scale` places: widening appends zeros (Overflow or ScaleTooLarge when that does
  // not fit); narrowing rounds with `round_half_away_from_zero`.
  [[nodiscard]] std::expected<Decimal, DecimalError> rescale(std::uint32_t scale) const;

  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

 private:
  friend class Amount;
  constexpr Decimal(bool negative, Mantissa mantissa, std::uint32_t scale)
      : m_mantissa(mantissa), m_scale(static_cast<std::uint8_t>(scale)), m_negative(negative && mantissa != 0) {}

  Mantissa m_mantissa = 0;
  std::uint8_t m_scale = 0;
  bool m_negative = false;
};

// The one rounding rule of the ledger: to `places` decimals, a dropped part at or above half of
// the last kept unit raises the kept value by one unit in magnitude (0.125 -> 0.13,
// -0.125 -> -0.13). A value with `places` or fewer decimals is returned unchanged.
[[nodiscard]] Decimal round_half_away_from_zero(const Decimal& value, std::uint32_t places);

enum class MoneyErrorKind {
  InvalidFormat,
  InvalidRate,
  TooManyDecimals,
  Overflow,
  Negative,
};

// A failed money operation. `input` is the refused text, kept only for InvalidFormat.
struct MoneyError {
  MoneyErrorKind kind;
  std::string input;

  [[nodiscard]] static MoneyError invalid_format(std::string_view text) {
    return MoneyError{MoneyErrorKind::InvalidFormat, std::string(text)};
  }
  [[nodiscard]] static MoneyError of(MoneyErrorKind kind) { return MoneyError{kind, {}}; }

  friend bool operator==(const MoneyError&, const MoneyError&) = default;
};

// "AMOUNT_FORMAT_INVALID: `abc`", "RATE_INVALID", "AMOUNT_TOO_MANY_DECIMALS", "AMOUNT_OVERFLOW",
// "AMOUNT_NEGATIVE". The three names give the same text: from a reference, consuming the
// error, and from a borrowed error.
[[nodiscard]] std::string fmt_money_error(const MoneyError& error);
[[nodiscard]] std::string money_error_message(MoneyError error);
[[nodiscard]] std::string money_error_message_ref(const MoneyError& error);
// The debug form: the kind's name, and for InvalidFormat the text in parentheses and quotes,
// e.g. InvalidFormat("abc").
[[nodiscard]] std::string money_error_debug(const MoneyError& error);

// A stake, balance, total or payout: 0 to 99999999.99, always exactly two decimals.
class Amount {
 public:
  constexpr Amount() : m_value(false, 0, 2) {}

  // 0 <= cents <= 9999999999, else Negative or Overflow.
  [[nodiscard]] static std::expected<Amount, MoneyError> from_cents(std::int64_t cents);
  // For constants written in the source: a value out of range does not compile.
  [[nodiscard]] static consteval Amount from_cents_literal(std::int64_t cents) {
    if (cents < 0 || cents > 9'999'999'999) {
      amount_literal_out_of_range();
    }
    return Amount(cents);
  }

  [[nodiscard]] constexpr const Decimal& value() const { return m_value; }
  [[nodiscard]] constexpr std::int64_t cents() const { return static_cast<std::int64_t>(m_value.mantissa()); }
  [[nodiscard]] constexpr bool is_zero() const { return m_value.is_zero(); }
  // Always two places: 0.00, 12.50, 99999999.99.
  [[nodiscard]] std::string to_string() const { return m_value.to_string(); }

  friend constexpr std::strong_ordering operator<=>(const Amount& a, const Amount& b) {
    return a.cents() <=> b.cents();
  }
  friend constexpr bool operator==(const Amount& a, const Amount& b) { return a.cents() == b.cents(); }

 private:
  constexpr explicit Amount(std::int64_t cents) : m_value(false, static_cast<Decimal::Mantissa>(cents), 2) {}
  static void amount_literal_out_of_range();  // never defined: only named in a failing constant


  Decimal m_value;
};

// Odds multiplier: a decimal above 0, with the decimals it was written with ("47.50" stays
// "47.50"; "047" prints "47").
class Rate {
 public:
  [[nodiscard]] constexpr const Decimal& value() const { return m_value; }
  [[nodiscard]] std::string to_string() const { return m_value.to_string(); }

  friend bool operator==(const Rate& a, const Rate& b) { return a.m_value == b.m_value; }

 private:
  friend std::expected<Rate, MoneyError> validate_rate(const Decimal& value);
  explicit Rate(const Decimal& value) : m_value(value) {}

  Decimal m_value;
};

inline constexpr Amount MAX_AMOUNT = Amount::from_cents_literal(9'999'999'999);
inline constexpr Amount ZERO_AMOUNT = Amount::from_cents_literal(0);

// The text exactly as given (no trimming). Refused text -> InvalidFormat with a copy of it;
// more than two decimals as written (also beyond 28) -> TooManyDecimals; then the checks of
// `validate_amount`.
[[nodiscard]] std::expected<Amount, MoneyError> parse_amount(std::string_view text);
// In this order: scale above 2 -> TooManyDecimals, below 0 -> Negative, above MAX_AMOUNT ->
// Overflow; else the value with exactly two decimals.
[[nodiscard]] std::expected<Amount, MoneyError> validate_amount(const Decimal& value);
// The text exactly as given. Refused text -> InvalidFormat; not above 0 -> InvalidRate.
[[nodiscard]] std::expected<Rate, MoneyError> parse_rate(std::string_view text);
[[nodiscard]] std::expected<Rate, MoneyError> validate_rate(const Decimal& value);

// Exact sum of two amounts; Overflow above MAX_AMOUNT.
[[nodiscard]] std::expected<Amount, MoneyError> add_amounts(const Amount& a, const Amount& b);

// amount x rate, exact, rounded to cents half away from zero; Overflow above MAX_AMOUNT.
[[nodiscard]] std::expected<Amount, MoneyError> check_payout(const Amount& amount, const Rate& rate);

// A profit or loss in cents: a figure of a report, never stored, so without the bound of an
// Amount. The reports pay out at the default rate, not the session's, and such a payout may pass
// MAX_AMOUNT while its result must still be exact. The 256 bits hold any stake times any rate,
// summed over far more sessions than a database can hold.
class ReportCents {
 public:
  constexpr ReportCents() = default;
  [[nodiscard]] static ReportCents of(const Amount& amount);
  // A count of cents, such as a sum of amounts.
  [[nodiscard]] static ReportCents of_cents(Decimal::Mantissa cents);
  // amount x rate rounded once to cents, half away from zero: check_payout without its bound.
  [[nodiscard]] static ReportCents payout(const Amount& amount, const Rate& rate);

  ReportCents& operator+=(const ReportCents& other);
  ReportCents& operator-=(const ReportCents& other);

  [[nodiscard]] bool is_zero() const;
  [[nodiscard]] bool is_negative() const { return m_negative; }
  // The magnitude with two decimals and no sign: "102127659.36", "0.05".
  [[nodiscard]] std::string magnitude_text() const;

  friend bool operator==(const ReportCents&, const ReportCents&) = default;

 private:
  void add_signed(bool negative, const std::array<std::uint64_t, 4>& magnitude);

  bool m_negative = false;                      // never set for zero
  std::array<std::uint64_t, 4> m_magnitude{};  // little-endian 64-bit limbs
};

// Bet numbers: 1 to 49.
inline constexpr std::uint8_t MIN_NUMBER = 1;
inline constexpr std::uint8_t MAX_NUMBER = 49;

// A bet number outside 1 to 49 (the one kind, OutOfRange, with the value as received).
struct NumberError {
  std::int64_t value;

  friend bool operator==(const NumberError&, const NumberError&) = default;
};

// "number 50 out of range 1..=49".
[[nodiscard]] std::string fmt_number_error(const NumberError& error);
// "OutOfRange(50)".
[[nodiscard]] std::string number_error_debug(const NumberError& error);
// The value as a bet number, or NumberError when it is outside 1 to 49.
[[nodiscard]] std::expected<std::uint8_t, NumberError> check_number(std::int64_t value);
// Two digits with a leading zero: 7 -> "07".
[[nodiscard]] std::string number_two_digits(std::uint8_t number);

}  // namespace kestrova::money
