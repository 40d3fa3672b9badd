// The exposure of a session: from its 49 stakes, its odds rate and its balance, the total stake,
// the largest payout, the numbers whose payout would exceed the balance and the alert level.
// Pure: no storage, no clock, no state.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/money.hpp"

namespace kestrova::evaluator {

// The numeric codes are the enumerator values.
enum class AlertLevel : std::uint8_t {
  Normal = 0,
  Warning = 1,
  Exceeded = 2,
  BalanceBreach = 3,
};

// "Normal", "Warning", "Exceeded", "BalanceBreach".
[[nodiscard]] std::string_view alert_level_text(AlertLevel level);

// One number's stake, as the snapshot reads it from storage.
struct ExposureEntry {
  std::uint8_t number;
  money::Amount amount;
};

struct ExposureEvaluation {
  std::vector<std::uint8_t> breached_numbers;  // ascending, each once
  money::Amount suggested_throw;               // always 0.00
  money::Amount total_amount;
  money::Amount max_payout;  // 0.00 when no payout is above zero
  AlertLevel level = AlertLevel::Normal;

  friend bool operator==(const ExposureEvaluation&, const ExposureEvaluation&) = default;
};

// Fails only with the money Overflow error ("AMOUNT_OVERFLOW"): the stakes sum to more than
// 99999999.99 (tested before any payout), or a payout does. No partial result.
[[nodiscard]] std::expected<ExposureEvaluation, money::MoneyError> evaluate_exposure(
    std::span<const ExposureEntry> entries, const money::Rate& rate, const money::Amount& balance);

}  // namespace kestrova::evaluator
