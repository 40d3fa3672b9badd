// Opening the day's session, placing a bet on one number, and changing a session's balance.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "app/ledger/mutation.hpp"
#include "core/money.hpp"
#include "infra/db/connection.hpp"

namespace kestrova::ledger {

struct StartNewSessionArgs {
  std::string period_id;
  std::string balance;
  std::string rate;
};

struct PlaceBetArgs {
  std::string session_id;
  std::uint8_t number = 0;
  std::string amount;
  std::uint64_t base_revision = 0;
};

struct UpdateThresholdArgs {
  std::string session_id;
  std::uint64_t base_revision = 0;
  std::string balance;
};

// The body of cmd_start_new_session. When the newest session was created on today's UTC+8
// date its snapshot is the reply and nothing is written, whatever the arguments say; otherwise
// a session is created from them at revision 0 with a session_open log row. Its zodiac year and
// current sign are those of today's UTC+8 date, its mapping built by the rule from that sign; a
// date beyond the known lunar new years is refused (DOMAIN_ERROR) and nothing is written.
[[nodiscard]] MutationResult start_new_session(db::Connection& connection, const StartNewSessionArgs& args,
                                               const app::Context& context);

// The body of cmd_place_bet: adds the amount to the number's stake under the revision check and
// logs a manual row.
[[nodiscard]] MutationResult place_bet(db::Connection& connection, const PlaceBetArgs& args, const app::Context& context);

// The body of cmd_update_threshold: stores the new balance (and a total cap of 0.00) under the
// revision check and logs a threshold row.
[[nodiscard]] MutationResult update_threshold(db::Connection& connection, const UpdateThresholdArgs& args,
                                              const app::Context& context);

}  // namespace kestrova::ledger
