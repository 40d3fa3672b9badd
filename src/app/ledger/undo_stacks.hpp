// The undo and redo stacks of a session, kept beside the connection between commands, so that
// the thousandth undo of a streak, and a redo after it, cost what the first one does. Only what
// a command needs is looked up: the part of a stack not known yet is that same stack as the log
// stood at an earlier point, found by walking the log backwards from there. Every change checks
// the connection's change stamp when it starts and forgets what it kept when anything else has
// written since; the log stays the only record of what can be undone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/db/connection.hpp"
#include "infra/db/op_log_repo.hpp"

namespace kestrova::ledger {

// Group ids; the last element of each list is its top.
struct GroupStacks {
  std::vector<std::string> undo;
  std::vector<std::string> redo;

  friend bool operator==(const GroupStacks&, const GroupStacks&) = default;
};

// What the replay makes of one group: a change, an undo, a redo, or nothing (session_open only).
enum class GroupKind { Change, Undo, Redo, Skip };

[[nodiscard]] GroupKind group_kind_of_row(db::OpType type);
// A group's kind from its rows' kinds: a change when any row is one, else an undo when any row
// is one, else a redo when any row is one, else nothing.
[[nodiscard]] GroupKind combine_group_kinds(GroupKind a, GroupKind b);

// A place in a session's log: just before the rows of `group`, the newest of which has the id
// `newest_row` (the rows of one group lie next to each other); with no group, after the newest
// row the log holds.
struct LogPoint {
  std::string group;
  std::int64_t newest_row = std::numeric_limits<std::int64_t>::max();

  [[nodiscard]] bool at_end() const { return group.empty(); }

  friend bool operator==(const LogPoint&, const LogPoint&) = default;
};

// One group as the backward walk meets it.
struct WalkGroup {
  std::string id;
  GroupKind kind = GroupKind::Skip;
  std::int64_t newest_row = 0;
};

// The top of a stack as the log stood at some point, and where the rest of that stack is: below
// the undo stack's top lies the undo stack as it stood just before the change that made the top
// group; below the redo stack's top, the redo stack as it stood just before the undo that put
// the top there.
struct StackTop {
  std::string group;
  LogPoint rest;

  friend bool operator==(const StackTop&, const StackTop&) = default;
};

// The top of the undo stack (`redo` false) or of the redo stack, found walking the groups
// backwards: `at(k)` gives the k-th group back from the point the walk starts at, none past the
// oldest. Every undo and redo group of the log moved something (the commands write one only
// then), so the walk ends at the first group that decides the answer instead of replaying the
// whole log; for such logs the result is replay_group_stacks' top.
template <class At>
[[nodiscard]] std::optional<StackTop> stack_top_backwards(At&& at, bool redo) {
  // Looking for the undo top, `pending` counts undos still to be matched by older pushes; looking
  // for the redo top just before a group, it counts redos still to be matched by older undos.
  bool want_undo_top = !redo;
  std::size_t pending = 0;
  std::optional<LogPoint> redo_rest;
  for (std::size_t k = 0;; ++k) {
    std::optional<WalkGroup> group = at(k);
    if (!group) return std::nullopt;
    const GroupKind kind = group->kind;
    if (kind == GroupKind::Skip) continue;
    if (want_undo_top) {
      if (kind == GroupKind::Undo) {
        ++pending;
      } else if (pending > 0) {
        --pending;
      } else if (kind == GroupKind::Change) {
        LogPoint before{group->id, group->newest_row};
        if (redo) return StackTop{std::move(group->id), std::move(*redo_rest)};
        return StackTop{std::move(group->id), std::move(before)};
      } else {
        // This redo pushed back the redo stack's top as it stood just before it.
        want_undo_top = false;
      }
    } else {
      if (kind == GroupKind::Change) return std::nullopt;  // a change empties the redo stack
      if (kind == GroupKind::Redo) {
        ++pending;
      } else if (pending > 0) {
        --pending;
      } else {
        // This undo pushed the undo stack's top as it stood just before it.
        if (!redo_rest) redo_rest = LogPoint{group->id, group->newest_row};
        want_undo_top = true;
      }
    }
  }
}

// One stack as far as it is known: `known` from the bottom up (its last element is the top),
// and below it, when `rest` holds a point, the same stack as the log stood there.
struct PartialStack {
  std::vector<std::string> known;
  std::optional<LogPoint> rest;

  friend bool operator==(const PartialStack&, const PartialStack&) = default;
};

// Both stacks of one session, as far as they are known.
class KnownStacks {
 public:
  // Nothing known yet: each stack is what the log says at its end.
  KnownStacks();
  // Everything known, from a replay of the whole log.
  explicit KnownStacks(GroupStacks replayed);

  // Where to walk from when the stack's top is neither known nor known to be missing.
  [[nodiscard]] std::optional<LogPoint> unknown_top(bool redo) const;
  // The known top; null for a stack known to be empty or whose top is still unknown.
  [[nodiscard]] const std::string* top(bool redo) const;
  // What the walk from unknown_top found there: the top and the point of the rest, or none.
  void found(bool redo, std::optional<StackTop> top);

  // The group `group`, whose newest row is `row`, has been added to the log: a change pushes it
  // on the undo stack and empties the redo stack; an undo moves the undo stack's known top onto
  // the redo stack, a redo the other way back. A rest still to be read at the log's end is from
  // now on read just before this group, so that a later walk need not pass over it.
  void appended(GroupKind kind, const std::string& group, std::int64_t row);

  [[nodiscard]] const PartialStack& undo() const { return m_undo; }
  [[nodiscard]] const PartialStack& redo() const { return m_redo; }

 private:
  PartialStack& stack(bool redo) { return redo ? m_redo : m_undo; }
  [[nodiscard]] const PartialStack& stack(bool redo) const { return redo ? m_redo : m_undo; }

  PartialStack m_undo;
  PartialStack m_redo;
};

// The stacks of the few sessions a connection last changed or undid, with the stamp at which
// they are all true; one per connection (db::Connection::extension).
class UndoStacksCache final : public db::ConnectionExtension {
 public:
  // Sessions kept at most; the one used longest ago gives way.
  static constexpr std::size_t MAX_SESSIONS = 4;

  // The stacks of `session_id` as the log stands at `stamp`, read at the start of the current
  // change: those kept when they were true at exactly that stamp, otherwise nothing known (and
  // every other session's stacks are forgotten too).
  [[nodiscard]] KnownStacks& at(std::string_view session_id, const db::ChangeStamp& stamp);

  // After a committed change whose transaction began at `before` and whose writes brought the
  // stamp to `after`: the group it added to `session_id`'s log moves the stacks, which are then
  // true at `after`. Its writes touched no other session's log, so the stacks kept for other
  // sessions stay true as well.
  void committed(std::string_view session_id, const db::ChangeStamp& before, const db::ChangeStamp& after,
                 GroupKind kind, const std::string& group, std::int64_t row);

  // An id at or below the first row of `session_id`'s log, where a backward walk can stop: that
  // row's id, read once and kept whatever else is written, since the log's rows are never moved
  // and a row added later always has a larger id; 0 while the log is empty.
  [[nodiscard]] std::expected<std::int64_t, db::RepoError> first_row(db::Connection& connection,
                                                                     std::string_view session_id);

 private:
  struct Kept {
    std::string session;
    KnownStacks stacks;
  };

  db::ChangeStamp m_stamp;  // the stamp the stacks are true at; never a real one before the first use
  std::vector<Kept> m_kept;  // the session used last at the back
  std::string m_first_session;
  std::int64_t m_first_row = 0;
};

}  // namespace kestrova::ledger
