#include "app/draws/risk_split.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace kestrova::draws {
namespace {

using money::Amount;
using money::Decimal;

RiskSplitError domain(std::string message) { return RiskSplitError{RiskSplitErrorKind::Domain, std::move(message)}; }

RiskSplitError overflow() { return domain("risk split arithmetic left the decimal range"); }

Decimal cents_decimal(std::int64_t cents) { return *Decimal::from_scaled(cents, 2); }

// Kept stakes in cents with every stake capped at `cap_cents`.
std::int64_t kept_cents(const Stakes& stakes, std::int64_t cap_cents) {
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

}  // namespace

std::string amount_text(const Decimal& value) {
  const Decimal rounded = money::round_half_away_from_zero(value, 2);
  return rounded.rescale(2).value_or(rounded).to_string();
}

std::expected<RiskSplitPlan, RiskSplitError> compute_risk_split(const Stakes& stakes, const money::Rate& rate,
                                                               const Amount& capital) {
  const Decimal& r = rate.value();
  if (r <= Decimal()) return std::unexpected(RiskSplitError{RiskSplitErrorKind::InvalidRate, rate.to_string()});

  // The largest whole-cent cap, at most the largest stake, at which the kept stakes plus the
  // capital cover rate x cap. Feasibility falls as the cap grows, so a search halves the range;
  // the midpoint rounds up so the loop always ends. A cap of 0 is always feasible.
  std::int64_t low = 0;
  std::int64_t high = 0;
  for (const Amount& stake : stakes) high = std::max(high, stake.cents());
  while (low < high) {
    const std::int64_t mid = low + (high - low + 1) / 2;
    auto payout = r.checked_mul(cents_decimal(mid));
    if (!payout) return std::unexpected(overflow());
    const Decimal covered = cents_decimal(kept_cents(stakes, mid) + capital.cents());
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
  plan.report_total_amount = cents_decimal(total - retained);

  std::optional<Decimal> lowest;
  plan.numbers.reserve(stakes.size());
  for (std::size_t i = 0; i < stakes.size(); ++i) {
    const auto number = static_cast<std::uint8_t>(i + 1);
    const Amount retain = *Amount::from_cents(std::min(stakes[i].cents(), low));
    auto payout = r.checked_mul(retain.value());
    if (!payout) return std::unexpected(overflow());
    auto result = plan.retain_total_amount.checked_sub(*payout);
    if (!result) return std::unexpected(overflow());
    plan.numbers.push_back(RiskSplitRow{number, stakes[i], retain,
                                        *Amount::from_cents(stakes[i].cents() - retain.cents()), *result, false});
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
  auto entries = db::load_session_entries(connection, session.id, session.created_at);
  if (!entries) {
    return std::unexpected(
        RiskSplitError{RiskSplitErrorKind::Load, "failed to load bet entries: " + db::fmt_repo_error(entries.error())});
  }
  Stakes stakes{};
  for (const db::BetEntry& entry : *entries) {
    if (entry.number >= 1 && entry.number <= stakes.size()) stakes[entry.number - 1] = entry.amount;
  }
  auto capital = money::parse_amount(capital_text);
  if (!capital) {
    return std::unexpected(
        domain(fmt::format("invalid exposureCapital `{}`: {}", capital_text, money::fmt_money_error(capital.error()))));
  }
  return compute_risk_split(stakes, session.rate, *capital);
}

std::expected<RiskSplitPlan, CommandError> risk_split_for_session(db::Connection& connection,
                                                                 const PreviewRiskSplitArgs& args) {
  auto session = db::load_session_by_id(connection, args.session_id);
  if (!session) return std::unexpected(CommandError{ErrorCode::DbError, db::fmt_repo_error(session.error())});
  if (!*session) {
    return std::unexpected(CommandError{ErrorCode::SessionNotFound, fmt::format("SESSION_NOT_FOUND: `{}`", args.session_id)});
  }
  auto plan = preview_risk_split(connection, **session, args.exposure_capital);
  if (!plan) return std::unexpected(CommandError{code_of(plan.error().kind), plan.error().message});
  return std::move(*plan);
}

std::string write_risk_split_plan(const RiskSplitPlan& plan) {
  using Json = nlohmann::ordered_json;
  Json value = Json::object();
  value["rate"] = plan.rate.to_string();
  value["exposureCapital"] = plan.exposure_capital.to_string();
  value["retainCap"] = plan.retain_cap.to_string();
  value["retainTotalAmount"] = amount_text(plan.retain_total_amount);
  value["reportTotalAmount"] = amount_text(plan.report_total_amount);
  value["worstCaseProfit"] = amount_text(plan.worst_case_profit);
  value["worstCaseNumbers"] = Json::array();
  for (const std::uint8_t number : plan.worst_case_numbers) value["worstCaseNumbers"].push_back(number);
  value["numbers"] = Json::array();
  for (const RiskSplitRow& row : plan.numbers) {
    Json item = Json::object();
    item["number"] = row.number;
    item["sourceAmount"] = row.source_amount.to_string();
    item["retainAmount"] = row.retain_amount.to_string();
    item["reportAmount"] = row.report_amount.to_string();
    item["worstCaseProfit"] = amount_text(row.worst_case_profit);
    item["isWorstCaseNumber"] = row.is_worst_case_number;
    value["numbers"].push_back(std::move(item));
  }
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kestrova::draws
