// The risk split: how much of each number's stake to keep in the own book and how much to pass
// on, so that whichever number is drawn the kept book loses at most the exposure capital. One
// cap in whole cents applies to every number: the largest at which the kept stakes plus the
// capital cover the payout of any kept part. Reads only; exact decimals, rounded only in text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_error.hpp"
#include "core/money.hpp"
#include "infra/db/connection.hpp"
#include "infra/db/session_repo.hpp"

namespace kestrova::draws {

struct PreviewRiskSplitArgs {
  std::string session_id;
  std::string exposure_capital;
};

struct RiskSplitRow {
  std::uint8_t number = 0;
  money::Amount source_amount;
  money::Amount retain_amount;
  money::Amount report_amount;
  money::Decimal worst_case_profit;  // the kept book's result if this number is drawn
  bool is_worst_case_number = false;
};

struct RiskSplitPlan {
  money::Decimal rate;
  money::Amount exposure_capital;
  money::Amount retain_cap;
  money::Decimal retain_total_amount;
  money::Decimal report_total_amount;
  money::Decimal worst_case_profit;
  std::vector<std::uint8_t> worst_case_numbers;  // ascending, every tie
  std::vector<RiskSplitRow> numbers;             // 1 to 49
};

enum class RiskSplitErrorKind { InvalidRate, Domain, Load };

struct RiskSplitError {
  RiskSplitErrorKind kind;
  std::string message;
};

// Stakes of numbers 1 to 49 in order.
using Stakes = std::array<money::Amount, money::MAX_NUMBER>;

[[nodiscard]] std::expected<RiskSplitPlan, RiskSplitError> compute_risk_split(const Stakes& stakes,
                                                                             const money::Rate& rate,
                                                                             const money::Amount& capital);

// The session's stakes and rate with the capital text ("invalid exposureCapital `…`: …" when it
// is no amount); "failed to load bet entries: …" when the stakes cannot be read.
[[nodiscard]] std::expected<RiskSplitPlan, RiskSplitError> preview_risk_split(db::Connection& connection,
                                                                             const db::Session& session,
                                                                             std::string_view capital_text);

// The body of cmd_preview_risk_split: the session by id (DB_ERROR, or SESSION_NOT_FOUND with
// "SESSION_NOT_FOUND: `…`"), then the preview with its error under the code of its kind.
[[nodiscard]] std::expected<RiskSplitPlan, CommandError> risk_split_for_session(db::Connection& connection,
                                                                               const PreviewRiskSplitArgs& args);

// "12.345" -> "12.35", "-0.004" -> "0.00": two decimals, half away from zero.
[[nodiscard]] std::string amount_text(const money::Decimal& value);

// {"rate":…,"exposureCapital":…,"retainCap":…,"retainTotalAmount":…,"reportTotalAmount":…,
//  "worstCaseProfit":…,"worstCaseNumbers":[…],"numbers":[{"number":…,"sourceAmount":…,
//  "retainAmount":…,"reportAmount":…,"worstCaseProfit":…,"isWorstCaseNumber":…},…]}
[[nodiscard]] std::string write_risk_split_plan(const RiskSplitPlan& plan);

}  // namespace kestrova::draws
