#include "app/ledger/undo.hpp"

#include <limits>
#include <unordered_set>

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

constexpr DirectionTexts UNDO_TEXTS{"UNDO_NOTHING_TO_UNDO", "undo: malformed payload: ", "UNDO_UNSUPPORTED_OP: "};
constexpr DirectionTexts REDO_TEXTS{"REDO_NOTHING_TO_REDO", "redo: malformed payload: ", "REDO_UNSUPPORTED_OP: "};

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
  const DirectionTexts& texts = direction == Direction::Undo ? UNDO_TEXTS : REDO_TEXTS;
  return std::unexpected(outcome::Domain{texts.unsupported + std::string(db::op_type_text(row.op_type))});
}

// The session's groups newest first, read from the log a page at a time as the walk needs them.
// A group whose rows are not next to each other cannot be judged from a window of the log; the
// walk then gives up and the whole log is replayed instead.
class BackwardGroups {
 public:
  static constexpr std::uint32_t PAGE_ROWS = 64;

  BackwardGroups(db::Connection& connection, std::string_view session_id)
      : m_connection(connection), m_session_id(session_id) {}

  using Group = std::optional<std::pair<std::string, GroupKind>>;

  Group operator()(std::size_t k) {
    while (m_groups.size() <= k && !m_failed && !m_scattered) {
      if (m_exhausted) {
        if (!m_open) return std::nullopt;
        close_open_group();
        continue;
      }
      load_page();
    }
    if (m_failed || m_scattered || m_groups.size() <= k) return std::nullopt;
    return m_groups[k];
  }

  [[nodiscard]] bool usable() const { return !m_failed && !m_scattered; }
  [[nodiscard]] const std::optional<db::RepoError>& failure() const { return m_failure; }

 private:
  void close_open_group() {
    if (!m_seen.insert(m_open->first).second) m_scattered = true;
    m_groups.push_back(std::move(*m_open));
    m_open.reset();
  }

  void load_page() {
    auto rows = db::load_op_kinds_before(m_connection, m_session_id, m_before, PAGE_ROWS);
    if (!rows) {
      m_failed = true;
      m_failure = std::move(rows.error());
      return;
    }
    if (rows->size() < PAGE_ROWS) m_exhausted = true;
    for (db::OpLogEntry& row : *rows) {
      m_before = row.id;
      const GroupKind kind = group_kind_of_row(row.op_type);
      if (m_open && m_open->first == row.op_group_id) {
        m_open->second = combine_group_kinds(m_open->second, kind);
        continue;
      }
      if (m_open) close_open_group();
      m_open.emplace(std::move(row.op_group_id), kind);
    }
  }

  db::Connection& m_connection;
  std::string_view m_session_id;
  std::int64_t m_before = std::numeric_limits<std::int64_t>::max();
  std::vector<std::pair<std::string, GroupKind>> m_groups;  // complete groups, newest first
  std::optional<std::pair<std::string, GroupKind>> m_open;  // the oldest group read so far
  std::unordered_set<std::string> m_seen;
  bool m_exhausted = false;
  bool m_failed = false;
  bool m_scattered = false;
  std::optional<db::RepoError> m_failure;
};

// The group undo or redo acts on: walked backwards from the newest group, or replayed from the
// whole log when the walk cannot judge it.
std::expected<std::optional<std::string>, db::RepoError> target_group(db::Connection& connection,
                                                                      std::string_view session_id,
                                                                      Direction direction) {
  BackwardGroups groups(connection, session_id);
  auto top = stack_top_backwards(groups, direction == Direction::Redo);
  if (groups.failure()) return std::unexpected(*groups.failure());
  if (groups.usable()) return top ? std::optional<std::string>(std::move(top->first)) : std::nullopt;

  auto log = db::load_op_log_kinds(connection, session_id);
  if (!log) return std::unexpected(std::move(log.error()));
  GroupStacks stacks = replay_group_stacks(*log);
  std::vector<std::string>& stack = direction == Direction::Undo ? stacks.undo : stacks.redo;
  if (stack.empty()) return std::nullopt;
  return std::move(stack.back());
}

MutationResult move_last_group(db::Connection& connection, std::string_view session_id, std::uint64_t base_revision,
                               const app::Context& context, Direction direction) {
  const DirectionTexts& texts = direction == Direction::Undo ? UNDO_TEXTS : REDO_TEXTS;
  MutationOutcome outcome = run_change(
      connection, session_id, base_revision, context,
      [&](OpenChange& change) -> std::expected<std::int64_t, MutationOutcome> {
        // Only ids, groups and kinds are read to find the target; its group is then read in full.
        auto found = target_group(connection, change.session.id, direction);
        if (!found) return repository_failure(found.error());
        if (!*found) return std::unexpected(outcome::Domain{texts.nothing});
        const std::string& target = **found;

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
