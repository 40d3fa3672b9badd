/*
 * Works out how much of each number's stake to keep and how much to pass on, and writes the plan
 * as JSON. compute_risk_split searches for the largest cap on each stake that the kept stakes plus
 * the exposure capital can cover at the session rate, then fills one row per number and marks the
 * rows with the lowest profit. preview_risk_split and risk_split_for_session load the stakes and
 * session and map failures to command error codes; write_risk_split_plan emits the plan, writing
 * two-place amounts through MoneyText.
 */
#include "app/draws/risk_split.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include "core/json_writer.hpp"

namespace kestrova::draws {
namespace {

using money::Amount;
using money::Decimal;

RiskSplitError domain(std::string message) { return RiskSplitError{RiskSplitErrorKind::Domain, std::move(message)}; }

RiskSplitError overflow() { return domain("risk split arithmetic left the decimal range"); }

// Cents as a two-place decimal: 1234 gives 12.34.
Decimal cents_decimal(std::int64_t cents) { return *Decimal::from_scaled(cents, 2); }

// Kept stakes in cents with every stake capped at `cap_cents`.
std::int64_t kept_cents(const Stakes& stakes, std::int64_t cap_cents) {
  // Each stake counts up to the cap: stakes 5.00, 3.00, 1.00 under a cap of 2.00 keep 2.00 + 2.00
  // + 1.00 = 5.00.
  std::int64_t kept = 0;
  for (const Amount& stake : stakes) kept += std::min(stake.cents(), cap_cents);
  return kept;
}

ErrorCode code_of(RiskSplitErrorKind kind) {
  switch (kind) {
    case RiskSplitErrorKind::InvalidRate: return ErrorCode::InvalidRate;
    case RiskSplitErrorKind::Domain: return ErrorCode::DomainError;
    case RiskSplitErrorKind::Load: return ErrorCode::DbError;
  }
  return ErrorCode::DomainError;
}

// The value rounded to two places, half away from zero, and widened to exactly two.
Decimal two_places(const Decimal& value) {
  const Decimal rounded = money::round_half_away_from_zero(value, 2);
  // Rescaling widens fewer places to two, so 1.5 becomes 1.50, and 2.345 rounds to 2.35; if
  // rescaling fails the rounded value is kept.
  return rounded.rescale(2).value_or(rounded);
}

// A two-place decimal as JSON text, quotes included, byte for byte what Decimal::to_string
// gives ("-" when negative, the whole units, a point, two digits), but without a string in
// between: a split writes about two hundred of them. Nothing in it needs escaping.
class MoneyText {
 public:
  // None when the value has another scale or a mantissa beyond 64 bits; to_string serves then.
  static std::optional<MoneyText> of(const Decimal& value) {
    // The fast path takes only scale-2 values whose magnitude fits 64 bits; the sign comes from
    // is_negative, not the mantissa.
    if (value.scale() != 2 || value.mantissa() > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    const auto cents = static_cast<std::uint64_t>(value.mantissa());
    MoneyText text;
    char* out = text.m_buffer.data();
    *out++ = '"';
    if (value.is_negative()) *out++ = '-';
    // Whole units, then the cents as two digits: mantissa 12345 gives "123.45", 5 gives "0.05",
    // quotes included.
    out = std::to_chars(out, text.m_buffer.data() + text.m_buffer.size(), cents / 100).ptr;
    *out++ = '.';
    *out++ = static_cast<char>('0' + cents % 100 / 10);
    *out++ = static_cast<char>('0' + cents % 10);
    *out++ = '"';
    text.m_size = static_cast<std::size_t>(out - text.m_buffer.data());
    return text;
  }

  [[nodiscard]] std::string_view json() const { return {m_buffer.data(), m_size}; }
  // The text without its quotes.
  [[nodiscard]] std::string_view text() const { return json().substr(1, m_size - 2); }

 private:
  std::array<char, 32> m_buffer{};  // quotes, sign, 20 digits, point, two digits
  std::size_t m_size = 0;
};

// One member whose value is a two-place decimal.
void money_member(json::Writer& out, json::LiteralKey name, const Decimal& value) {
  out.literal_key(name);
  if (auto text = MoneyText::of(value)) {
    out.raw(text->json());
  } else {
    out.value(value.to_string());
  }
}

}  // namespace

std::string amount_text(const Decimal& value) {
  const Decimal fixed = two_places(value);
  // Rounded first, then written bare, without the quotes.
  if (auto text = MoneyText::of(fixed)) return std::string(text->text());
  return fixed.to_string();
}

std::expected<RiskSplitPlan, RiskSplitError> compute_risk_split(const Stakes& stakes, const money::Rate& rate,
                                                               const Amount& capital) {
  const Decimal& r = rate.value();
  // Zero and negative rates are refused before any search, with the rate's text as the message.
  if (r <= Decimal()) return std::unexpected(RiskSplitError{RiskSplitErrorKind::InvalidRate, rate.to_string()});

  // The largest whole-cent cap, at most the largest stake, at which the kept stakes plus the
  // capital cover rate x cap. Feasibility falls as the cap grows, so a search halves the range;
  // the midpoint rounds up so the loop always ends. A cap of 0 is always feasible.
  std::int64_t low = 0;
  std::int64_t high = 0;
  // The cap ranges from 0 to the largest stake; with no stake above zero the search ends at 0 at
  // once.
  for (const Amount& stake : stakes) high = std::max(high, stake.cents());
  while (low < high) {
    // Rounding up matters: with low 4 and high 5, mid is 5, so either low or high moves; rounding
    // down would give mid 4 and, on success, low = 4 again forever.
    const std::int64_t mid = low + (high - low + 1) / 2;
    auto payout = r.checked_mul(cents_decimal(mid));
    if (!payout) return std::unexpected(overflow());
    const Decimal covered = cents_decimal(kept_cents(stakes, mid) + capital.cents());
    // Stakes 5.00, 3.00, 1.00, rate 2 and capital 0 end at a cap of 4.00: kept 4.00 + 3.00 + 1.00
    // = 8.00 covers 2 × 4.00, while 4.01 keeps 8.01 against 8.02.
    if (covered >= *payout) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }

  RiskSplitPlan plan;
  plan.rate = r;
  plan.exposure_capital = capital;
  plan.retain_cap = *Amount::from_cents(low);
  std::int64_t total = 0;
  for (const Amount& stake : stakes) total += stake.cents();
  const std::int64_t retained = kept_cents(stakes, low);
  plan.retain_total_amount = cents_decimal(retained);
  // The passed-on total is everything not kept, so the two totals add up to the stakes.
  plan.report_total_amount = cents_decimal(total - retained);

  std::optional<Decimal> lowest;
  plan.numbers.reserve(stakes.size());
  for (std::size_t i = 0; i < stakes.size(); ++i) {
    const auto number = static_cast<std::uint8_t>(i + 1);
    const Amount retain = *Amount::from_cents(std::min(stakes[i].cents(), low));
    auto payout = r.checked_mul(retain.value());
    if (!payout) return std::unexpected(overflow());
    // A number's worst-case profit is the retained total less rate times its own kept stake; in
    // the example above, 8.00 − 2 × 4.00 = 0.00 for the first number, 2.00 and 6.00 for the
    // others.
    auto result = plan.retain_total_amount.checked_sub(*payout);
    if (!result) return std::unexpected(overflow());
    plan.numbers.push_back(RiskSplitRow{number, stakes[i], retain,
                                        *Amount::from_cents(stakes[i].cents() - retain.cents()), *result, false});
    // A strictly lower result restarts the worst-case list and an equal one joins it, so tied
    // numbers are listed in number order.
    if (!lowest || *result < *lowest) {
      lowest = *result;
      plan.worst_case_numbers.assign(1, number);
    } else if (*result == *lowest) {
      plan.worst_case_numbers.push_back(number);
    }
  }
  plan.worst_case_profit = *lowest;
  for (RiskSplitRow& row : plan.numbers) row.is_worst_case_number = row.worst_case_profit == plan.worst_case_profit;
  return plan;
}

std::expected<RiskSplitPlan, RiskSplitError> preview_risk_split(db::Connection& connection, const db::Session& session,
                                                               std::string_view capital_text) {
  // Stakes are loaded before the capital text is parsed, so a load failure is reported even when
  // the capital is also invalid.
  auto amounts = db::load_stake_amounts(connection, session.id);
  if (!amounts) {
    return std::unexpected(
        RiskSplitError{RiskSplitErrorKind::Load, "failed to load bet entries: " + db::fmt_repo_error(amounts.error())});
  }
  auto capital = money::parse_amount(capital_text);
  if (!capital) {
    return std::unexpected(
        domain(fmt::format("invalid exposureCapital `{}`: {}", capital_text, money::fmt_money_error(capital.error()))));
  }
  Stakes stakes;
  // Entries before index MIN_NUMBER are skipped; the rest fill the stakes in order.
  std::copy(amounts->begin() + money::MIN_NUMBER, amounts->end(), stakes.begin());
  return compute_risk_split(stakes, session.rate, *capital);
}

std::expected<RiskSplitPlan, CommandError> risk_split_for_session(db::Connection& connection,
                                                                 const PreviewRiskSplitArgs& args) {
  auto session = db::load_session_by_id(connection, args.session_id);
  // A repository error gives DbError, no session gives SessionNotFound, and a found session goes
  // on to the preview.
  if (!session) return std::unexpected(CommandError{ErrorCode::DbError, db::fmt_repo_error(session.error())});
  if (!*session) {
    return std::unexpected(CommandError{ErrorCode::SessionNotFound, fmt::format("SESSION_NOT_FOUND: `{}`", args.session_id)});
  }
  auto plan = preview_risk_split(connection, **session, args.exposure_capital);
  if (!plan) return std::unexpected(CommandError{code_of(plan.error().kind), plan.error().message});
  return std::move(*plan);
}

std::string write_risk_split_plan(const RiskSplitPlan& plan) {
  std::string text;
  text.reserve(512 + 160 * plan.numbers.size());
  json::Writer out(text);
  out.begin_object();
  // The rate is written through to_string, not as a two-place amount.
  out.literal_member("rate", plan.rate.to_string());
  money_member(out, "exposureCapital", plan.exposure_capital.value());
  money_member(out, "retainCap", plan.retain_cap.value());
  // Decimal totals and profits are rounded to two places before writing; the Amount fields go in
  // as they are.
  money_member(out, "retainTotalAmount", two_places(plan.retain_total_amount));
  money_member(out, "reportTotalAmount", two_places(plan.report_total_amount));
  money_member(out, "worstCaseProfit", two_places(plan.worst_case_profit));
  out.literal_key("worstCaseNumbers").begin_array();
  for (const std::uint8_t number : plan.worst_case_numbers) out.value(number);
  out.end_array();
  out.literal_key("numbers").begin_array();
  for (const RiskSplitRow& row : plan.numbers) {
    out.begin_object();
    out.literal_member("number", row.number);
    money_member(out, "sourceAmount", row.source_amount.value());
    money_member(out, "retainAmount", row.retain_amount.value());
    money_member(out, "reportAmount", row.report_amount.value());
    money_member(out, "worstCaseProfit", two_places(row.worst_case_profit));
    out.literal_member("isWorstCaseNumber", row.is_worst_case_number);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return text;
}

}  // namespace kestrova::draws
