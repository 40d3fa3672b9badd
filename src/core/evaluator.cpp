/*
 * Evaluates one session's stakes against its odds rate and balance in two passes. The first pass
 * sums the stakes; the second computes each payout, keeping the largest and the numbers it cannot
 * cover. Only Normal or BalanceBreach is chosen here, and suggested_throw is left at its default.
 */
#include "core/evaluator.hpp"

#include <algorithm>

namespace kestrova::evaluator {

std::string_view alert_level_text(AlertLevel level) {
  switch (level) {
    case AlertLevel::Normal: return "Normal";
    case AlertLevel::Warning: return "Warning";
    case AlertLevel::Exceeded: return "Exceeded";
    case AlertLevel::BalanceBreach: return "BalanceBreach";
  }
  // A value outside the four enumerators falls back to "Normal".
  return "Normal";
}

std::expected<ExposureEvaluation, money::MoneyError> evaluate_exposure(std::span<const ExposureEntry> entries,
                                                                      const money::Rate& rate,
                                                                      const money::Amount& balance) {
  ExposureEvaluation result;

  // The whole total first, so an oversized book is reported as such even when a single payout
  // would also overflow.
  for (const ExposureEntry& entry : entries) {
    auto sum = money::add_amounts(result.total_amount, entry.amount);
    if (!sum) {
      return std::unexpected(sum.error());
    }
    result.total_amount = *sum;
  }

  // Any overflowing payout ends the evaluation with that error; no partial result is returned.
  for (const ExposureEntry& entry : entries) {
    const auto payout = money::check_payout(entry.amount, rate);
    if (!payout) {
      return std::unexpected(payout.error());
    }
    // Starts from the default Amount, so with no entries, or no payout above it, the default
    // remains.
    if (*payout > result.max_payout) {
      result.max_payout = *payout;
    }
    // A payout equal to the balance can still be met.
    if (*payout > balance) {
      result.breached_numbers.push_back(entry.number);
    }
  }

  // A number may appear in several entries; sorting and removing repeats leaves each number once,
  // in ascending order.
  std::sort(result.breached_numbers.begin(), result.breached_numbers.end());
  result.breached_numbers.erase(std::unique(result.breached_numbers.begin(), result.breached_numbers.end()),
                                result.breached_numbers.end());
  // Any breach sets BalanceBreach; otherwise the level is Normal.
  result.level = result.breached_numbers.empty() ? AlertLevel::Normal : AlertLevel::BalanceBreach;
  return result;
}

}  // namespace kestrova::evaluator
