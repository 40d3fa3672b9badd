// Writing the bets the operator confirmed in a recognition preview: one change of the session
// with one ocr row in its log, at most once per request id.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "app/ledger/mutation.hpp"
#include "infra/db/connection.hpp"

namespace kestrova::ocr {

// One confirmed item as the page sends it; the amount may have been edited.
struct BetItemInput {
  std::uint8_t number = 0;  // only 1 to 49 is accepted
  std::string amount;
};

// The body of cmd_apply_ocr_result. Every item is checked before the transaction; then the
// revision, then the request id (IDEMPOTENT_HIT when this session already applied it); each
// number's stake rises by the sum of its items, and no stake, payout or the session's total may
// pass 99999999.99 (AMOUNT_OVERFLOW). An empty list still records the request.
[[nodiscard]] ledger::MutationResult apply_ocr_result(db::Connection& connection, std::string_view session_id,
                                                      std::span<const BetItemInput> items, std::string_view request_id,
                                                      std::uint64_t base_revision, const app::Context& context);

}  // namespace kestrova::ocr
