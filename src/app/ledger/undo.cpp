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

// A session's groups newest first from a point of its log, read a page at a time as the walk
// needs them. A group whose rows are not next to each other cannot be judged from a window of
// the log, and a walk past MAX_GROUPS costs more than reading the whole log once; either way the
// walk gives up and the whole log is replayed instead.
class BackwardGroups {
 public:
  // A walk from where the kept stacks end mostly stops at the first group or two: its first
  // page is short, the later ones longer.
  static constexpr std::uint32_t FIRST_PAGE_ROWS = 8;
  static constexpr std::uint32_t PAGE_ROWS = 64;
  static constexpr std::size_t MAX_GROUPS = 256;

  // `first_row`: an id at or below the session's first log row, where the walk ends.
  BackwardGroups(db::Connection& connection, std::string_view session_id, std::int64_t first_row, const LogPoint& from)
      : m_connection(connection),
        m_session_id(session_id),
        m_first_row(first_row),
        m_up_to(from.newest_row),
        m_skip(from.group) {
    if (!m_skip.empty()) m_seen.insert(m_skip);
  }

  std::optional<WalkGroup> operator()(std::size_t k) {
    if (k >= MAX_GROUPS) m_too_long = true;
    while (m_groups.size() <= k && usable() && !m_failed) {
      if (m_exhausted) {
        if (!m_open) return std::nullopt;
        close_open_group();
        continue;
      }
      load_page();
    }
    if (!usable() || m_failed || m_groups.size() <= k) return std::nullopt;
    return m_groups[k];
  }

  [[nodiscard]] bool usable() const { return !m_scattered && !m_too_long; }
  [[nodiscard]] const std::optional<db::RepoError>& failure() const { return m_failure; }

 private:
  void close_open_group() {
    if (!m_seen.insert(m_open->id).second) m_scattered = true;
    m_groups.push_back(std::move(*m_open));
    m_open.reset();
  }

  void load_page() {
    const std::uint32_t limit = m_pages++ == 0 ? FIRST_PAGE_ROWS : PAGE_ROWS;
    auto rows = db::load_op_kinds_up_to(m_connection, m_session_id, m_first_row, m_up_to, limit);
    if (!rows) {
      m_failed = true;
      m_failure = std::move(rows.error());
      return;
    }
    if (rows->size() < limit) m_exhausted = true;
    for (db::OpLogEntry& row : *rows) {
      m_up_to = row.id - 1;
      // The rows of the group the walk starts before come first, and only there.
      if (m_skipping && row.op_group_id == m_skip) continue;
      m_skipping = false;
      const GroupKind kind = group_kind_of_row(row.op_type);
      if (m_open && m_open->id == row.op_group_id) {
        m_open->kind = combine_group_kinds(m_open->kind, kind);
        continue;
      }
      if (m_open) close_open_group();
      m_open = WalkGroup{std::move(row.op_group_id), kind, row.id};
    }
  }

  db::Connection& m_connection;
  std::string_view m_session_id;
  std::int64_t m_first_row;
  std::int64_t m_up_to;
  std::string m_skip;
  bool m_skipping = !m_skip.empty();
  std::uint32_t m_pages = 0;
  std::vector<WalkGroup> m_groups;   // complete groups, newest first
  std::optional<WalkGroup> m_open;   // the oldest group read so far
  std::unordered_set<std::string> m_seen;
  bool m_exhausted = false;
  bool m_failed = false;
  bool m_scattered = false;
  bool m_too_long = false;
  std::optional<db::RepoError> m_failure;
};

// The top of the undo stack (or the redo stack) as the log holds it, none when it is empty:
// known already, walked to from where the stack is known, or replayed from the whole log when
// the walk cannot judge. What is found stays known in `stacks`.
std::expected<std::optional<std::string>, db::RepoError> stack_top(db::Connection& connection,
                                                                   std::string_view session_id, KnownStacks& stacks,
                                                                   Direction direction) {
  const bool redo = direction == Direction::Redo;
  if (const std::optional<LogPoint> from = stacks.unknown_top(redo)) {
    auto first_row = connection.extension<UndoStacksCache>().first_row(connection, session_id);
    if (!first_row) return std::unexpected(std::move(first_row.error()));
    BackwardGroups groups(connection, session_id, *first_row, *from);
    auto top = stack_top_backwards(groups, redo);
    if (groups.failure()) return std::unexpected(*groups.failure());
    if (groups.usable()) {
      stacks.found(redo, std::move(top));
    } else {
      auto log = db::load_op_log_kinds(connection, session_id);
      if (!log) return std::unexpected(std::move(log.error()));
      stacks = KnownStacks(replay_group_stacks(*log));
    }
  }
  const std::string* top = stacks.top(redo);
  if (top == nullptr) return std::nullopt;
  return *top;
}

MutationResult move_last_group(db::Connection& connection, std::string_view session_id, std::uint64_t base_revision,
                               const app::Context& context, Direction direction) {
  const DirectionTexts& texts = direction == Direction::Undo ? UNDO_TEXTS : REDO_TEXTS;
  MutationOutcome outcome = run_change(
      connection, session_id, base_revision, context,
      [&](OpenChange& change) -> std::expected<std::int64_t, MutationOutcome> {
        // Only ids, groups and kinds are read to find the target, and only where the stacks kept
        // since the last change do not tell it; the target group is then read in full.
        // A row of a kind this program does not know fails the command wherever it lies in the
        // log, as a read of the whole log would, not only when the walk reaches it.
        if (auto checked = db::check_op_kinds(connection, change.session.id); !checked) {
          return repository_failure(checked.error());
        }
        KnownStacks& stacks = connection.extension<UndoStacksCache>().at(change.session.id, change.stamp);
        auto found = stack_top(connection, change.session.id, stacks, direction);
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
        change.stack_effect = direction == Direction::Undo ? GroupKind::Undo : GroupKind::Redo;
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
