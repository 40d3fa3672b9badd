// Bets written as zodiac text ("鼠 100", one item per line or segment): each item adds its
// amount to every number of its sign in the session's frozen mapping.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "app/ledger/mutation.hpp"
#include "infra/db/connection.hpp"

namespace kestrova::ledger {

// The body of cmd_preview_zodiac: the numbers the text would touch, ascending, each once;
// writes nothing. Fails with the repository's text or "SESSION_NOT_FOUND: `{id}`".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> preview_zodiac_text(db::Connection& connection,
                                                                                      std::string_view session_id,
                                                                                      std::string_view raw);

// The body of cmd_apply_zodiac_text: one change that adds every item's amount to each number of
// its sign and logs one zodiac row. A text without any item is refused before the session is
// looked at: "ZODIAC_PARSE_EMPTY: no zodiac item recognized".
[[nodiscard]] MutationResult apply_zodiac_text(db::Connection& connection, std::string_view session_id,
                                               std::string_view raw, std::uint64_t base_revision,
                                               const app::Context& context);

}  // namespace kestrova::ledger
