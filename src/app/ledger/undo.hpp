// Undo takes back the most recent change of a session that has not been undone; redo puts back
// the change most recently undone. Both are ordinary logged changes under the revision check,
// and both take their target from the session's operation log as a replay of it would: through
// the stacks the connection keeps while nothing else writes (undo_stacks.hpp), else from the log.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/context.hpp"
#include "app/ledger/mutation.hpp"
#include "infra/db/connection.hpp"

namespace kestrova::ledger {

// The body of cmd_undo: writes the before side of the undo stack's top group back, newest row
// first, and logs an undo row naming it. "UNDO_NOTHING_TO_UNDO" when the stack is empty.
[[nodiscard]] MutationResult undo_last_group(db::Connection& connection, std::string_view session_id,
                                             std::uint64_t base_revision, const app::Context& context);

// The body of cmd_redo: writes the after side of the redo stack's top group back, oldest row
// first, and logs a redo row naming it. "REDO_NOTHING_TO_REDO" when the stack is empty.
[[nodiscard]] MutationResult redo_last_group(db::Connection& connection, std::string_view session_id,
                                             std::uint64_t base_revision, const app::Context& context);

}  // namespace kestrova::ledger
