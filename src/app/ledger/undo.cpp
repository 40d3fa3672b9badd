#include "app/ledger/undo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "app/ledger/op_log.hpp"

namespace kestrova::ledger {
namespace {

enum class Direction { Undo, Redo };

struct DirectionTexts {
  const char* nothing;      // empty stack
  const char* malformed;    // payload prefix
  const char* unsupported;  // kind prefix
};

constexpr DirectionTexts undo_texts{"UNDO_NOTHING_TO_UNDO", "undo: malformed payload: ", "UNDO_UNSUPPORTED_OP: "};
constexpr DirectionTexts redo_texts{"REDO_NOTHING_TO_REDO", "redo: malformed payload: ", "REDO_UNSUPPORTED_OP: "};

// Writes one row's side back, as its kind records it.
ApplyResult apply_row(db::Connection& connection, const db::OpLogEntry& row, const nlohmann::json& payload, Direction direction,
                      std::string_view updated_at) {
  const Side side = direction == Direction::Undo ? Side::Before : Side::After;
  const std::string& session_id = row.session_id;
  switch (row.op_type) {
    case db::OpType::Manual:
    case db::OpType::ClearNumber: {
      auto target = read_single_number_payload(payload, side);
      if (!target) return std::unexpected(std::move(target.error()));
      return restore_number_amount(connection, session_id, target->first, target->second, updated_at);
    }
    case db::OpType::Ocr:
    case db::OpType::Zodiac:
      return apply_numbers_payload(connection, session_id, payload, side, updated_at);
    case db::OpType::ClearAll:
      if (direction == Direction::Undo) return restore_cleared_numbers(connection, session_id, payload, updated_at);
      return delete_all_stakes(connection, session_id);
    case db::OpType::Threshold:
      return apply_threshold_payload(connection, session_id, payload, side);
    case db::OpType::Import:
      if (auto numbers = apply_import_numbers(connection, session_id, payload, side, updated_at); !numbers) return numbers;
      return apply_import_balance(connection, session_id, payload, side);
    case db::OpType::SessionOpen:
    case db::OpType::Undo:
    case db::OpType::Redo:
      break;
  }
  const DirectionTexts& texts = direction == Direction::Undo ? undo_texts : redo_texts;
  return std::unexpected(outcome::Domain{texts.unsupported + std::string(db::op_type_text(row.op_type))});
}

MutationResult move_last_group(db::Connection& connection, std::string_view session_id, std::uint64_t base_revision,
                               const app::Context& context, Direction direction) {
  const DirectionTexts& texts = direction == Direction::Undo ? undo_texts : redo_texts;
  MutationOutcome outcome = run_change(
      connection, session_id, base_revision, context,
      [&](OpenChange& change) -> std::expected<std::int64_t, MutationOutcome> {
        // The replay needs only ids, groups and kinds; the target group is then read in full.
        auto log = db::load_op_log_kinds(connection, change.session.id);
        if (!log) return repository_failure(log.error());
        GroupStacks stacks = replay_group_stacks(*log);
        const std::vector<std::string>& stack = direction == Direction::Undo ? stacks.undo : stacks.redo;
        if (stack.empty()) return std::unexpected(outcome::Domain{texts.nothing});
        const std::string& target = stack.back();

        auto group = db::load_op_group(connection, change.session.id, target);
        if (!group) return repository_failure(group.error());
        // The group comes in ascending id: undo takes it newest first, redo oldest first.
        if (direction == Direction::Undo) std::reverse(group->begin(), group->end());

        for (const db::OpLogEntry& row : *group) {
          nlohmann::json payload;
          try {
            payload = nlohmann::json::parse(row.payload_json);
          } catch (const nlohmann::json::exception& error) {
            return std::unexpected(outcome::Domain{texts.malformed + std::string(error.what())});
          }
          if (auto applied = apply_row(connection, row, payload, direction, change.time_text); !applied) {
            return std::unexpected(std::move(applied.error()));
          }
        }

        const db::OpType kind = direction == Direction::Undo ? db::OpType::Undo : db::OpType::Redo;
        const std::string payload = direction == Direction::Undo ? undo_payload(target) : redo_payload(target);
        auto row = db::insert_op_log(connection, change_log_row(change, kind, payload));
        if (!row) return std::unexpected(outcome::Database{row.error()});
        return *row;
      });
  return finish_mutation(connection, session_id, std::move(outcome), context);
}

}  // namespace

MutationResult undo_last_group(db::Connection& connection, std::string_view session_id, std::uint64_t base_revision,
                               const app::Context& context) {
  return move_last_group(connection, session_id, base_revision, context, Direction::Undo);
}

MutationResult redo_last_group(db::Connection& connection, std::string_view session_id, std::uint64_t base_revision,
                               const app::Context& context) {
  return move_last_group(connection, session_id, base_revision, context, Direction::Redo);
}

}  // namespace kestrova::ledger
