// Taking stakes away: one number, or every number of a session. Each is one logged change that
// undo can reverse; a cleared number has no bet_entry row (it reads as 0.00).
#pragma once

#include <cstdint>
#include <string_view>

#include "app/context.hpp"
#include "app/ledger/mutation.hpp"
#include "infra/db/connection.hpp"

namespace kestrova::ledger {

// The body of cmd_clear_number. The number is checked first (1 to 49); a number without a
// stake is cleared and logged all the same.
[[nodiscard]] MutationResult clear_number(db::Connection& connection, std::string_view session_id, std::uint8_t number,
                                          std::uint64_t base_revision, const app::Context& context);

// The body of cmd_clear_all: every stake of the session removed, the non-zero ones logged.
[[nodiscard]] MutationResult clear_all(db::Connection& connection, std::string_view session_id,
                                       std::uint64_t base_revision, const app::Context& context);

}  // namespace kestrova::ledger
