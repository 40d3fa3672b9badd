/*
 * Exact decimal arithmetic on a sign, a 96-bit mantissa and a scale, and the money rules built on
 * it, with no floating point. Comparison, addition and multiplication move mantissas into a
 * 256-bit scratch integer (Wide) and align scales there with powers of ten. fit_exact then brings
 * the result back into 96 bits, dropping only trailing zeros and never rounding. Rounding is half
 * away from zero in round_half_away_from_zero, in round_wide for wide products, and in
 * check_payout's 64-bit path. An Amount is a scale-2 Decimal whose mantissa is its cent count, and
 * ReportCents keeps a sign and a 256-bit cent magnitude for report totals.
 */
#include "core/money.hpp"

#include "core/fatal.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

namespace kestrova::money {

namespace {

using U128 = Decimal::Mantissa;

// Holds 10^0 through 10^19, the powers of ten that fit 64 bits. The multiply after the last entry
// wraps an unsigned value that is never stored.
constexpr std::array<std::uint64_t, 20> POW10_U64 = [] {
  std::array<std::uint64_t, 20> table{};
  std::uint64_t value = 1;
  for (auto& entry : table) {
    entry = value;
    value *= 10;
  }
  return table;
}();

constexpr U128 pow10_u128(std::uint32_t exponent) {
  U128 value = 1;
  for (std::uint32_t i = 0; i < exponent; ++i) {
    value *= 10;
  }
  return value;
}

// Unsigned 256-bit integer, little-endian 64-bit limbs. Products of two 96-bit mantissas and
// mantissas scaled by up to 10^30 stay far below its range.
struct Wide {
  std::array<std::uint64_t, 4> limb{};

  static Wide of(U128 value) {
    Wide w;
    w.limb[0] = static_cast<std::uint64_t>(value);
    w.limb[1] = static_cast<std::uint64_t>(value >> 64);
    return w;
  }

  [[nodiscard]] bool is_zero() const { return (limb[0] | limb[1] | limb[2] | limb[3]) == 0; }

  // The value when it fits 96 bits.
  [[nodiscard]] bool to_mantissa(U128& out) const {
    // The value fits when limbs 3 and 2 and the upper half of limb 1 are all zero, that is, when
    // it is below 2^96.
    if (limb[3] != 0 || limb[2] != 0 || (limb[1] >> 32) != 0) {
      return false;
    }
    out = (static_cast<U128>(limb[1]) << 64) | limb[0];
    return true;
  }

  // this *= factor; false when the product leaves 256 bits.
  bool mul_small(std::uint64_t factor) {
    U128 carry = 0;
    for (auto& l : limb) {
      // A limb times a 64-bit factor, plus a carry below 2^64, is at most 2^128 - 1, so the
      // 128-bit product cannot wrap.
      const U128 product = static_cast<U128>(l) * factor + carry;
      l = static_cast<std::uint64_t>(product);
      carry = product >> 64;
    }
    return carry == 0;
  }

  // this /= divisor; returns the remainder.
  std::uint64_t div_small(std::uint64_t divisor) {
    U128 rem = 0;
    for (int i = 3; i >= 0; --i) {
      // The remainder is always below the divisor, so cur / divisor fits 64 bits. Each remainder
      // carries down into the next lower limb.
      const U128 cur = (rem << 64) | limb[static_cast<std::size_t>(i)];
      limb[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(cur / divisor);
      rem = cur % divisor;
    }
    return static_cast<std::uint64_t>(rem);
  }

  bool mul_pow10(std::uint32_t exponent) {
    while (exponent > 0) {
      // 10^19 is the largest power of ten in 64 bits, so larger exponents are applied in steps of
      // at most 19 digits.
      const std::uint32_t step = std::min<std::uint32_t>(exponent, 19);
      if (!mul_small(POW10_U64[step])) {
        return false;
      }
      exponent -= step;
    }
    return true;
  }

  // Drops `exponent` decimal digits; true when every dropped digit was zero.
  bool div_pow10(std::uint32_t exponent) {
    bool exact = true;
    while (exponent > 0) {
      const std::uint32_t step = std::min<std::uint32_t>(exponent, 19);
      // div_small is the left operand, so every step still divides after an earlier step has left
      // a remainder.
      exact = div_small(POW10_U64[step]) == 0 && exact;
      exponent -= step;
    }
    return exact;
  }

  void add(const Wide& other) {
    U128 carry = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const U128 sum = static_cast<U128>(limb[i]) + other.limb[i] + carry;
      limb[i] = static_cast<std::uint64_t>(sum);
      carry = sum >> 64;
    }
  }

  // this -= other; requires this >= other.
  void sub(const Wide& other) {
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::uint64_t a = limb[i];
      const std::uint64_t b = other.limb[i];
      const std::uint64_t diff = a - b - borrow;
      // A borrow is needed when b exceeds a, or when the two are equal and a borrow is pending,
      // because a - b - 1 then wraps.
      borrow = (a < b || (a == b && borrow != 0)) ? 1 : 0;
      limb[i] = diff;
    }
  }

  friend std::strong_ordering operator<=>(const Wide& a, const Wide& b) {
    for (int i = 3; i >= 0; --i) {
      const auto idx = static_cast<std::size_t>(i);
      if (a.limb[idx] != b.limb[idx]) {
        return a.limb[idx] <=> b.limb[idx];
      }
    }
    return std::strong_ordering::equal;
  }
  friend bool operator==(const Wide&, const Wide&) = default;
};

Wide mul_mantissas(U128 a, U128 b) {
  const std::array<std::uint64_t, 2> x{static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(a >> 64)};
  const std::array<std::uint64_t, 2> y{static_cast<std::uint64_t>(b), static_cast<std::uint64_t>(b >> 64)};
  Wide result;
  for (std::size_t i = 0; i < 2; ++i) {
    U128 carry = 0;
    for (std::size_t j = 0; j < 2; ++j) {
      // A partial product plus a limb and a carry stays within 128 bits. Each row's final carry
      // goes to limb i + 2, which has not been written yet.
      const U128 cur = static_cast<U128>(x[i]) * y[j] + result.limb[i + j] + carry;
      result.limb[i + j] = static_cast<std::uint64_t>(cur);
      carry = cur >> 64;
    }
    result.limb[i + 2] = static_cast<std::uint64_t>(carry);
  }
  return result;
}

// Mantissa of `value` brought to `scale` (>= its own), exact.
Wide aligned(const Decimal& value, std::uint32_t scale) {
  Wide w = Wide::of(value.mantissa());
  // At most 28 extra digits on a 96-bit mantissa: below 2^190, cannot leave the range.
  w.mul_pow10(scale - value.scale());
  return w;
}

// Rounds a wide magnitude of `scale` places to `places` places, half away from zero.
Wide round_wide(Wide magnitude, std::uint32_t scale, std::uint32_t places) {
  if (scale <= places) {
    return magnitude;
  }
  // Only the first dropped digit decides whether a half or more is dropped.
  magnitude.div_pow10(scale - places - 1);
  // Example: 12345 at scale 4 rounded to 2 places. Dividing by 10 gives 1234, the next division
  // leaves 123 with a dropped digit of 4, so the result is 1.23. Starting from 12355 the dropped
  // digit is 5, so the result is 1.24.
  const std::uint64_t first_dropped = magnitude.div_small(10);
  if (first_dropped >= 5) {
    magnitude.add(Wide::of(1));
  }
  return magnitude;
}

// The exact value (sign, magnitude, scale) as a Decimal, dropping trailing zeros while the
// mantissa or the scale is too large; what still does not fit is an error.
std::expected<Decimal, DecimalError> fit_exact(bool negative, Wide magnitude, std::uint32_t scale) {
  U128 mantissa = 0;
  // Only a zero trailing digit may be dropped; when the division leaves a remainder, the value
  // stays as it is and the checks below report it. Example: mantissa 10^12 at scale 40 drops
  // twelve zeros and becomes 1 at scale 28.
  while (scale > 0 && (scale > MAX_SCALE || !magnitude.to_mantissa(mantissa))) {
    Wide reduced = magnitude;
    if (reduced.div_small(10) != 0) {
      break;
    }
    magnitude = reduced;
    --scale;
  }
  // When both the mantissa and the scale are out of range, Overflow is reported before
  // ScaleTooLarge.
  if (!magnitude.to_mantissa(mantissa)) {
    return std::unexpected(DecimalError::Overflow);
  }
  if (scale > MAX_SCALE) {
    return std::unexpected(DecimalError::ScaleTooLarge);
  }
  return Decimal::from_parts(negative, mantissa, scale);
}

std::expected<Decimal, DecimalError> signed_sum(const Decimal& a, bool b_negative, const Decimal& b) {
  const std::uint32_t scale = std::max(a.scale(), b.scale());
  Wide x = aligned(a, scale);
  const Wide y = aligned(b, scale);
  if (a.is_negative() == b_negative) {
    x.add(y);
    return fit_exact(a.is_negative(), x, scale);
  }
  // With opposite signs, the smaller magnitude is taken from the larger and the result carries the
  // larger one's sign. Example: 1.5 + (-2.25) aligns to 150 and 225 and gives 75 with b's sign, so
  // -0.75. Equal magnitudes give zero, whose sign the Decimal constructor clears.
  if (x >= y) {
    x.sub(y);
    return fit_exact(a.is_negative(), x, scale);
  }
  Wide r = y;
  r.sub(x);
  return fit_exact(b_negative, r, scale);
}

std::string mantissa_digits(U128 value) {
  std::string digits;
  // The do-while makes a zero mantissa still yield the digit 0. Digits come out least significant
  // first and are reversed afterwards.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

std::string_view decimal_error_message(DecimalError error) {
  switch (error) {
    case DecimalError::InvalidSyntax: return "invalid decimal text";
    case DecimalError::ScaleTooLarge: return "more than 28 decimal places";
    case DecimalError::Overflow: return "decimal value out of range";
  }
  return "invalid decimal text";
}

std::expected<Decimal, DecimalError> Decimal::from_parts(bool negative, Mantissa mantissa, std::uint32_t scale) {
  if (mantissa > MAX_MANTISSA) {
    return std::unexpected(DecimalError::Overflow);
  }
  if (scale > MAX_SCALE) {
    return std::unexpected(DecimalError::ScaleTooLarge);
  }
  return Decimal(negative, mantissa, scale);
}

std::expected<Decimal, DecimalError> Decimal::from_scaled(std::int64_t unscaled, std::uint32_t scale) {
  const bool negative = unscaled < 0;
  // Negating in 128-bit unsigned arithmetic gives the magnitude for every int64, including the
  // most negative one.
  const Mantissa magnitude = negative ? Mantissa(0) - static_cast<Mantissa>(unscaled) : static_cast<Mantissa>(unscaled);
  return from_parts(negative, magnitude, scale);
}

std::expected<Decimal, DecimalError> Decimal::parse(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // One pass: the first 19 digits, all of most texts, fit 64 bits and stay below the largest
  // mantissa; the rest go on in 128. A malformed text is refused before one of too many places,
  // and that before one too large.
  bool seen_point = false;
  std::size_t digit_count = 0;
  std::size_t fraction_digits = 0;
  std::uint64_t head = 0;
  Mantissa mantissa = 0;
  bool overflow = false;
  for (std::size_t i = pos; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Nineteen digits stay below 10^19, which fits 64 bits.
      if (digit_count < 19) {
        head = head * 10 + digit;
      } else if (!overflow) {
        // On the twentieth digit, the 128-bit value is seeded from the 64-bit head. The value is
        // at most 2^96 - 1 before each step, so * 10 + digit stays inside 128 bits. After an
        // overflow, digits are still counted, so the scale check sees them all.
        if (digit_count == 19) mantissa = head;
        mantissa = mantissa * 10 + digit;
        overflow = mantissa > MAX_MANTISSA;
      }
      ++digit_count;
      if (seen_point) {
        ++fraction_digits;
      }
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      return std::unexpected(DecimalError::InvalidSyntax);
    }
  }
  // Texts with no digit at all, such as "-" or ".", are refused here.
  if (digit_count == 0) {
    return std::unexpected(DecimalError::InvalidSyntax);
  }
  if (fraction_digits > MAX_SCALE) {
    return std::unexpected(DecimalError::ScaleTooLarge);
  }
  if (overflow) {
    return std::unexpected(DecimalError::Overflow);
  }
  // Example: "-12.50" gives a head of 1250, four digits and two after the point, so mantissa 1250,
  // scale 2, negative.
  if (digit_count <= 19) mantissa = head;
  return Decimal(negative, mantissa, static_cast<std::uint32_t>(fraction_digits));
}

std::string Decimal::to_string() const {
  // Money fits 64 bits: its digits come from one conversion, written once.
  if (m_mantissa <= std::numeric_limits<std::uint64_t>::max()) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(m_mantissa)).ptr;
    const auto count = static_cast<std::size_t>(end - digits);
    // Example: mantissa 1250 at scale 2 gives the digits "1250" and two integer digits, so
    // "12.50". Mantissa 5 at scale 3 gives "0", a point, two padding zeros and "5", so "0.005".
    const std::size_t integer_digits = count > m_scale ? count - m_scale : 1;
    // A sign, 20 digits, a point and 28 places at most.
    char text[64];
    std::size_t size = 0;
    if (m_negative) text[size++] = '-';
    if (count > m_scale) {
      std::memcpy(text + size, digits, integer_digits);
      size += integer_digits;
    } else {
      text[size++] = '0';
    }
    if (m_scale > 0) {
      text[size++] = '.';
      if (count < m_scale) {
        std::memset(text + size, '0', m_scale - count);
        size += m_scale - count;
      }
      const std::size_t places = std::min<std::size_t>(count, m_scale);
      std::memcpy(text + size, digits + (count > m_scale ? integer_digits : 0), places);
      size += places;
    }
    return std::string(text, size);
  }
  std::string digits = mantissa_digits(m_mantissa);
  // Padding to scale + 1 digits leaves at least one integer digit before the point.
  if (digits.size() <= m_scale) {
    digits.insert(0, m_scale + 1 - digits.size(), '0');
  }
  if (m_scale > 0) {
    digits.insert(digits.size() - m_scale, 1, '.');
  }
  if (m_negative) {
    digits.insert(0, 1, '-');
  }
  return digits;
}

std::expected<Decimal, DecimalError> Decimal::checked_add(const Decimal& other) const {
  return signed_sum(*this, other.m_negative, other);
}

std::expected<Decimal, DecimalError> Decimal::checked_sub(const Decimal& other) const {
  // Flips the sign of `other` the way unary minus does, never making a zero negative.
  return signed_sum(*this, !other.m_negative && other.m_mantissa != 0, other);
}

std::expected<Decimal, DecimalError> Decimal::checked_mul(const Decimal& other) const {
  // The mantissa product stays below 2^192, and the scale sum can reach 56. fit_exact drops
  // trailing zeros to bring both into range, or reports what still does not fit.
  return fit_exact(m_negative != other.m_negative, mul_mantissas(m_mantissa, other.m_mantissa),
                   static_cast<std::uint32_t>(m_scale) + other.m_scale);
}

std::expected<Decimal, DecimalError> Decimal::rescale(std::uint32_t scale) const {
  if (scale > MAX_SCALE) {
    return std::unexpected(DecimalError::ScaleTooLarge);
  }
  if (scale < m_scale) {
    return round_half_away_from_zero(*this, scale);
  }
  // Widening multiplies the mantissa by 10^(scale - m_scale): 1.5 to 4 places becomes 15000 at
  // scale 4. A mantissa pushed past 96 bits is Overflow.
  Wide w = aligned(*this, scale);
  Mantissa mantissa = 0;
  if (!w.to_mantissa(mantissa)) {
    return std::unexpected(DecimalError::Overflow);
  }
  return Decimal(m_negative, mantissa, scale);
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  // Zero is never negative, so a difference in sign alone decides the order.
  if (a.m_negative != b.m_negative) {
    return a.m_negative ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  const std::uint32_t scale = std::max(a.m_scale, b.m_scale);
  const auto magnitude = aligned(a, scale) <=> aligned(b, scale);
  // For two negatives, the larger magnitude is the smaller value. -2 against -1.5 compares 20 with
  // 15, and reversing that gives -2 < -1.5.
  return a.m_negative ? 0 <=> magnitude : magnitude;
}

Decimal round_half_away_from_zero(const Decimal& value, std::uint32_t places) {
  if (value.scale() <= places) {
    return value;
  }
  // A 96-bit mantissa and a divisor of at most 10^27 both fit 128 bits.
  U128 kept = value.mantissa() / pow10_u128(value.scale() - places - 1);
  // Example: 0.125 to 2 places uses divisor 10^0, so kept is 125 and the dropped digit is 5. kept
  // becomes 12 and is raised to 13, giving 0.13 with the input's sign.
  const auto first_dropped = static_cast<unsigned>(kept % 10);
  kept /= 10;
  if (first_dropped >= 5) {
    ++kept;
  }
  // kept is at most mantissa / 10 + 1 and `places` is below 28, so from_parts cannot fail and its
  // result is dereferenced directly. A zero result loses its sign in the constructor.
  return *Decimal::from_parts(value.is_negative(), kept, places);
}

// ---- money errors -------------------------------------------------------------------------

std::string fmt_money_error(const MoneyError& error) {
  switch (error.kind) {
    case MoneyErrorKind::InvalidFormat: return "AMOUNT_FORMAT_INVALID: `" + error.input + "`";
    case MoneyErrorKind::InvalidRate: return "RATE_INVALID";
    case MoneyErrorKind::TooManyDecimals: return "AMOUNT_TOO_MANY_DECIMALS";
    case MoneyErrorKind::Overflow: return "AMOUNT_OVERFLOW";
    case MoneyErrorKind::Negative: return "AMOUNT_NEGATIVE";
  }
  return "AMOUNT_OVERFLOW";
}

std::string money_error_message(MoneyError error) { return fmt_money_error(error); }

std::string money_error_message_ref(const MoneyError& error) { return fmt_money_error(error); }

std::string money_error_debug(const MoneyError& error) {
  switch (error.kind) {
    case MoneyErrorKind::InvalidFormat: {
      return "InvalidFormat(" + text::debug_quoted(error.input) + ")";
    }
    case MoneyErrorKind::InvalidRate: return "InvalidRate";
    case MoneyErrorKind::TooManyDecimals: return "TooManyDecimals";
    case MoneyErrorKind::Overflow: return "Overflow";
    case MoneyErrorKind::Negative: return "Negative";
  }
  return "Overflow";
}

// ---- amounts and rates --------------------------------------------------------------------

std::expected<Amount, MoneyError> Amount::from_cents(std::int64_t cents) {
  if (cents < 0) {
    return std::unexpected(MoneyError::of(MoneyErrorKind::Negative));
  }
  if (cents > MAX_AMOUNT.cents()) {
    return std::unexpected(MoneyError::of(MoneyErrorKind::Overflow));
  }
  return Amount(cents);
}

std::expected<Amount, MoneyError> validate_amount(const Decimal& value) {
  if (value.scale() > 2) {
    return std::unexpected(MoneyError::of(MoneyErrorKind::TooManyDecimals));
  }
  if (value.is_negative()) {
    return std::unexpected(MoneyError::of(MoneyErrorKind::Negative));
  }
  // With at most two places, a 96-bit mantissa counted in cents still fits 128 bits.
  const Decimal::Mantissa cents = value.mantissa() * pow10_u128(2 - value.scale());
  // Example: 12.5, mantissa 125 at scale 1, is multiplied by 10 to give 1250 cents, and that count
  // is compared with the bound.
  if (cents > static_cast<Decimal::Mantissa>(MAX_AMOUNT.cents())) {
    return std::unexpected(MoneyError::of(MoneyErrorKind::Overflow));
  }
  return Amount::from_cents(static_cast<std::int64_t>(cents));
}

std::expected<Amount, MoneyError> parse_amount(std::string_view text) {
  const auto parsed = Decimal::parse(text);
  if (!parsed) {
    // A well-formed text is refused for its decimals before its size, as validate_amount does.
    if (parsed.error() == DecimalError::ScaleTooLarge) {
      return std::unexpected(MoneyError::of(MoneyErrorKind::TooManyDecimals));
    }
    // Every other parse failure becomes InvalidFormat with a copy of the text, including a value
    // too large for 96 bits.
    return std::unexpected(MoneyError::invalid_format(text));
  }
  return validate_amount(*parsed);
}

std::expected<Rate, MoneyError> validate_rate(const Decimal& value) {
  if (value.is_negative() || value.is_zero()) {
    return std::unexpected(MoneyError::of(MoneyErrorKind::InvalidRate));
  }
  return Rate(value);
}

std::expected<Rate, MoneyError> parse_rate(std::string_view text) {
  const auto parsed = Decimal::parse(text);
  if (!parsed) {
    // Any parse failure becomes InvalidFormat here, too many places and too large included.
    return std::unexpected(MoneyError::invalid_format(text));
  }
  return validate_rate(*parsed);
}

std::expected<Amount, MoneyError> add_amounts(const Amount& a, const Amount& b) {
  // Each side is at most 9999999999, so the int64 sum cannot wrap before from_cents bounds it.
  return Amount::from_cents(a.cents() + b.cents());
}

std::expected<Amount, MoneyError> check_payout(const Amount& amount, const Rate& rate) {
  // The exact product is rounded once, straight to cents: rounding it to 28 places first could
  // move a value just below a half-cent onto it. A rate of a few digits keeps the product of
  // at most 10^10 cents inside 64 bits, where one division rounds it.
  const std::uint32_t scale = rate.value().scale();
  // Fast path: cents below 10^10 < 2^34, times a mantissa below 2^29, is below 2^63. A scale under
  // 20 keeps 10^scale in the table. The product is counted in units of 10^-(2 + scale), so
  // dividing by 10^scale leaves cents.
  if (rate.value().mantissa() < (U128{1} << 29) && scale < POW10_U64.size()) {
    const auto product = static_cast<std::uint64_t>(amount.cents()) * static_cast<std::uint64_t>(rate.value().mantissa());
    const std::uint64_t unit = POW10_U64[scale];
    std::uint64_t cents = product / unit;
    // Half away from zero: the dropped part is at least half a cent.
    if (const std::uint64_t dropped = product % unit; dropped >= unit - dropped) ++cents;
    if (cents > static_cast<std::uint64_t>(MAX_AMOUNT.cents())) return std::unexpected(MoneyError::of(MoneyErrorKind::Overflow));
    return Amount::from_cents(static_cast<std::int64_t>(cents));
  }
  const Wide product = mul_mantissas(amount.value().mantissa(), rate.value().mantissa());
  // Slow path: the exact product sits at scale 2 + rate scale in 256 bits and is rounded once to
  // two places, which leaves the cent count. A count beyond 96 bits or above MAX_AMOUNT is
  // Overflow.
  const Wide cents = round_wide(product, 2 + rate.value().scale(), 2);
  U128 mantissa = 0;
  if (!cents.to_mantissa(mantissa) || mantissa > static_cast<U128>(MAX_AMOUNT.cents())) {
    return std::unexpected(MoneyError::of(MoneyErrorKind::Overflow));
  }
  return Amount::from_cents(static_cast<std::int64_t>(mantissa));
}

// ---- report figures -----------------------------------------------------------------------

ReportCents ReportCents::of(const Amount& amount) { return of_cents(static_cast<U128>(amount.cents())); }

ReportCents ReportCents::of_cents(Decimal::Mantissa cents) {
  ReportCents figure;
  // The 128-bit count fills the two low limbs, and the upper two stay zero.
  figure.m_magnitude = Wide::of(cents).limb;
  return figure;
}

ReportCents ReportCents::payout(const Amount& amount, const Rate& rate) {
  // At most 10^10 cents times a 96-bit mantissa: below 2^131, rounded once as check_payout does.
  const Wide product = mul_mantissas(amount.value().mantissa(), rate.value().mantissa());
  ReportCents figure;
  figure.m_magnitude = round_wide(product, 2 + rate.value().scale(), 2).limb;
  return figure;
}

void ReportCents::add_signed(bool negative, const std::array<std::uint64_t, 4>& magnitude) {
  Wide x;
  x.limb = m_magnitude;
  Wide y;
  y.limb = magnitude;
  if (m_negative == negative) {
    // Terms stay below 2^131; a sum near 2^254 would take more sessions than exist.
    if ((x.limb[3] | y.limb[3]) >> 62 != 0) fatal("report figure left its range");
    x.add(y);
  } else if (x >= y) {
    x.sub(y);
  } else {
    y.sub(x);
    x = y;
    m_negative = negative;
  }
  m_magnitude = x.limb;
  // Keeping zero unsigned lets the defaulted equality, which compares fields, see every zero as
  // equal.
  if (x.is_zero()) m_negative = false;
}

ReportCents& ReportCents::operator+=(const ReportCents& other) {
  add_signed(other.m_negative, other.m_magnitude);
  return *this;
}

ReportCents& ReportCents::operator-=(const ReportCents& other) {
  add_signed(!other.m_negative, other.m_magnitude);
  return *this;
}

bool ReportCents::is_zero() const {
  Wide w;
  w.limb = m_magnitude;
  return w.is_zero();
}

std::string ReportCents::magnitude_text() const {
  if (m_magnitude[1] == 0 && m_magnitude[2] == 0 && m_magnitude[3] == 0) {
    // The usual figure fits 64 bits: its whole units in one conversion, then the two places.
    char text[24];
    // uint64 max / 100 has 18 digits, so the 20 bytes given to to_chars leave room for the point
    // and two places in 24. Example: 5 cents gives "0" and then ".05", and 1025 gives "10.25".
    char* end = std::to_chars(text, text + 20, m_magnitude[0] / 100).ptr;
    const auto places = static_cast<unsigned>(m_magnitude[0] % 100);
    *end++ = '.';
    *end++ = static_cast<char>('0' + places / 10);
    *end++ = static_cast<char>('0' + places % 10);
    return std::string(text, end);
  }
  std::string digits;
  Wide w;
  w.limb = m_magnitude;
  do {
    // Larger figures are printed digit by digit, dividing the 256-bit value by 10, least
    // significant digit first.
    digits.push_back(static_cast<char>('0' + w.div_small(10)));
  } while (!w.is_zero());
  std::reverse(digits.begin(), digits.end());
  // Padding to three digits leaves a whole-units digit before the point: 7 cents becomes "007" and
  // then "0.07".
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  digits.insert(digits.size() - 2, 1, '.');
  return digits;
}

// ---- bet numbers --------------------------------------------------------------------------

std::string fmt_number_error(const NumberError& error) {
  return "number " + std::to_string(error.value) + " out of range 1..=49";
}

std::string number_error_debug(const NumberError& error) { return "OutOfRange(" + std::to_string(error.value) + ")"; }

std::expected<std::uint8_t, NumberError> check_number(std::int64_t value) {
  // Both bounds are inclusive, and after the check the value fits uint8_t.
  if (value < MIN_NUMBER || value > MAX_NUMBER) {
    return std::unexpected(NumberError{value});
  }
  return static_cast<std::uint8_t>(value);
}

std::string number_two_digits(std::uint8_t number) {
  // std::to_string takes the uint8_t as an integer, so 7 gives "7" and one zero is prepended.
  std::string text = std::to_string(number);
  if (text.size() < 2) {
    text.insert(0, 1, '0');
  }
  return text;
}

}  // namespace kestrova::money
