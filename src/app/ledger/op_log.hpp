// The operation log of a session: the payload every kind of change records, the replay of the
// log into undo and redo stacks of groups, and the appliers that write one side of a recorded
// change back. The log alone decides what undo and redo act on; no undo state exists elsewhere.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ledger/mutation.hpp"
#include "app/ledger/undo_stacks.hpp"
#include "core/money.hpp"
#include "core/zodiac.hpp"
#include "infra/db/connection.hpp"
#include "infra/db/op_log_repo.hpp"
#include "infra/db/session_repo.hpp"

namespace kestrova::ledger {

// ---- payloads: compact JSON, keys of every object in byte order, amounts as two-decimal text.

// One number's stake before and after a change.
struct NumberChange {
  std::uint8_t number = 0;
  money::Amount before;
  money::Amount after;
};

struct StakeRow {
  std::uint8_t number = 0;
  money::Amount amount;
};

struct ZodiacPayloadItem {
  money::Amount delta;
  std::string raw;  // the item's own source text
  zodiac::Zodiac sign = zodiac::Zodiac::Rat;
};

struct OcrPayloadItem {
  std::string amount;  // as the caller sent it, not reformatted
  std::uint8_t number = 0;
};

// {"after","before","input","number"}
[[nodiscard]] std::string manual_payload(std::uint8_t number, const money::Amount& before, const money::Amount& input,
                                         const money::Amount& after);
// {"after":"0.00","before","number"}
[[nodiscard]] std::string clear_number_payload(std::uint8_t number, const money::Amount& before);
// {"nonzero":[{"amount","number"},…]}
[[nodiscard]] std::string clear_all_payload(std::span<const StakeRow> nonzero);
// {"after":{"balance"},"before":{"balance"}}
[[nodiscard]] std::string threshold_payload(const money::Amount& before, const money::Amount& after);
// {"balance","periodId","rate","zodiacYear"}; the rate keeps its own decimal places.
[[nodiscard]] std::string session_open_payload(const money::Amount& balance, std::string_view period_id,
                                               const money::Rate& rate, std::string_view zodiac_year);
// {"items":[{"delta","raw","zodiac"}],"numbers":[{"after","before","number"}],"raw"}
[[nodiscard]] std::string zodiac_payload(std::span<const ZodiacPayloadItem> items, std::span<const NumberChange> numbers,
                                         std::string_view raw);
// {"items":[{"amount","number"}],"numbers":[…],"requestId"}
[[nodiscard]] std::string ocr_payload(std::span<const OcrPayloadItem> items, std::span<const NumberChange> numbers,
                                      std::string_view request_id);
// {"createdSession","numbers":[49 × {"after","before","number"}],"schemaVersion":2,
//  "threshold":{"after":{"balance"},"before":{"balance"}}}
[[nodiscard]] std::string import_payload(bool created_session, std::span<const NumberChange> numbers,
                                         const money::Amount& balance_before, const money::Amount& balance_after);
// {"undoneGroup"} and {"redoneGroup"}
[[nodiscard]] std::string undo_payload(std::string_view undone_group);
[[nodiscard]] std::string redo_payload(std::string_view redone_group);

// ---- reading and replaying the log.

// Groups in the order of their first row: a change pushes on undo and empties redo; otherwise
// an undo group moves undo's top to redo; otherwise a redo group moves redo's top back; a group
// of session_open rows only is skipped. Payloads are never read.
[[nodiscard]] GroupStacks replay_group_stacks(std::span<const db::OpLogEntry> rows);

// ---- appliers: write the before side (undo) or the after side (redo) of one row back.

enum class Side { Before, After };

[[nodiscard]] std::string_view side_key(Side side);

// Each applier fails with outcome::Domain (payload content) or outcome::Database.
using ApplyResult = std::expected<void, MutationOutcome>;

// manual and clear_number: the number and the side's amount.
[[nodiscard]] std::expected<std::pair<std::uint8_t, money::Amount>, MutationOutcome> read_single_number_payload(
    const nlohmann::json& payload, Side side);
// 0.00 deletes the number's row; any other amount is upserted with `updated_at`.
[[nodiscard]] ApplyResult restore_number_amount(db::Connection& connection, std::string_view session_id,
                                                std::uint8_t number, const money::Amount& amount,
                                                std::string_view updated_at);
// ocr and zodiac: every element of `numbers`.
[[nodiscard]] ApplyResult apply_numbers_payload(db::Connection& connection, std::string_view session_id,
                                                const nlohmann::json& payload, Side side, std::string_view updated_at);
// threshold: the side's balance text, written unchanged.
[[nodiscard]] ApplyResult apply_threshold_payload(db::Connection& connection, std::string_view session_id,
                                                  const nlohmann::json& payload, Side side);
// import: the numbers, then (when the payload records one) the balance.
[[nodiscard]] ApplyResult apply_import_numbers(db::Connection& connection, std::string_view session_id,
                                               const nlohmann::json& payload, Side side, std::string_view updated_at);
[[nodiscard]] ApplyResult apply_import_balance(db::Connection& connection, std::string_view session_id,
                                               const nlohmann::json& payload, Side side);
// The before side of clear_all: every listed stake back.
[[nodiscard]] ApplyResult restore_cleared_numbers(db::Connection& connection, std::string_view session_id,
                                                  const nlohmann::json& payload, std::string_view updated_at);
// The after side of clear_all: every stake of the session removed.
[[nodiscard]] ApplyResult delete_all_stakes(db::Connection& connection, std::string_view session_id);

}  // namespace kestrova::ledger
