/*
 * Classifies log rows and groups for the undo and redo replay, keeps each session's partly known
 * stacks, and caches them per connection against a change stamp. A fresh KnownStacks knows nothing
 * and points both stacks at the log's end. A backward walk fills in a top through found(), and
 * each committed group moves the stacks through appended(). UndoStacksCache::committed applies the
 * new group under the stamp the change started at, then moves the kept stamp to the one after its
 * writes, so the next change's at() still matches.
 */
#include "app/ledger/undo_stacks.hpp"

#include <algorithm>
#include <initializer_list>

namespace kestrova::ledger {

GroupKind group_kind_of_row(db::OpType type) {
  switch (type) {
    case db::OpType::SessionOpen: return GroupKind::Skip;
    case db::OpType::Undo: return GroupKind::Undo;
    case db::OpType::Redo: return GroupKind::Redo;
    default: return GroupKind::Change;
  }
}

// The loop order sets the precedence Change, then Undo, then Redo: Redo with Undo gives Undo, Undo
// with Change gives Change, and only Skip with Skip gives Skip.
GroupKind combine_group_kinds(GroupKind a, GroupKind b) {
  for (const GroupKind kind : {GroupKind::Change, GroupKind::Undo, GroupKind::Redo}) {
    if (a == kind || b == kind) return kind;
  }
  return GroupKind::Skip;
}

// ---- KnownStacks

KnownStacks::KnownStacks() : m_undo{{}, LogPoint{}}, m_redo{{}, LogPoint{}} {}

// A replayed stack has no rest, since everything below its top is in `known`; an empty `known`
// then means the stack is known to be empty.
KnownStacks::KnownStacks(GroupStacks replayed)
    : m_undo{std::move(replayed.undo), std::nullopt}, m_redo{std::move(replayed.redo), std::nullopt} {}

// An empty `known` with no rest is a stack known to be empty, so no point is returned and no walk
// happens.
std::optional<LogPoint> KnownStacks::unknown_top(bool redo) const {
  const PartialStack& s = stack(redo);
  if (!s.known.empty()) return std::nullopt;
  return s.rest;
}

const std::string* KnownStacks::top(bool redo) const {
  const PartialStack& s = stack(redo);
  return s.known.empty() ? nullptr : &s.known.back();
}

void KnownStacks::found(bool redo, std::optional<StackTop> top) {
  PartialStack& s = stack(redo);
  if (!s.known.empty()) return;
  // A walk that found no top leaves the stack known to be empty by clearing its rest.
  if (!top) {
    s.rest.reset();
    return;
  }
  s.known.push_back(std::move(top->group));
  s.rest = std::move(top->rest);
}

void KnownStacks::appended(GroupKind kind, const std::string& group, std::int64_t row) {
  // A rest at the log's end would otherwise take in the group just added; it is pinned to just
  // before that group.
  for (PartialStack* s : {&m_undo, &m_redo}) {
    if (s->rest && s->rest->at_end()) s->rest = LogPoint{group, row};
  }
  const auto move_top = [&](PartialStack& from, PartialStack& to) {
    if (from.known.empty()) {
      // The command acts on the top it looked up; without one, what the log now says at its end
      // is all that is certain.
      *this = KnownStacks();
      return;
    }
    to.known.push_back(std::move(from.known.back()));
    from.known.pop_back();
  };
  switch (kind) {
    case GroupKind::Change:
      m_undo.known.push_back(group);
      // PartialStack{} has no rest, so the redo stack becomes known to be empty rather than
      // unknown.
      m_redo = PartialStack{};
      break;
    case GroupKind::Undo: move_top(m_undo, m_redo); break;
    case GroupKind::Redo: move_top(m_redo, m_undo); break;
    case GroupKind::Skip: break;
  }
}

// ---- UndoStacksCache

KnownStacks& UndoStacksCache::at(std::string_view session_id, const db::ChangeStamp& stamp) {
  // A stamp that could not be read (data_version below zero) matches nothing.
  if (stamp.data_version < 0 || stamp != m_stamp) {
    m_kept.clear();
    m_stamp = stamp;
  }
  // A linear search, over at most MAX_SESSIONS entries.
  auto kept = std::find_if(m_kept.begin(), m_kept.end(), [&](const Kept& k) { return k.session == session_id; });
  if (kept == m_kept.end()) {
    // The front entry is the one used longest ago.
    if (m_kept.size() >= MAX_SESSIONS) m_kept.erase(m_kept.begin());
    m_kept.push_back(Kept{std::string(session_id), KnownStacks()});
  } else if (kept + 1 != m_kept.end()) {
    // Moves the found entry to the back, keeping most recently used last, so back() below is
    // always the requested session.
    std::rotate(kept, kept + 1, m_kept.end());
  }
  return m_kept.back().stacks;
}

void UndoStacksCache::committed(std::string_view session_id, const db::ChangeStamp& before,
                                const db::ChangeStamp& after, GroupKind kind, const std::string& group,
                                std::int64_t row) {
  // If something else wrote before this change began, at() forgets everything and the group is
  // applied to a fresh KnownStacks.
  at(session_id, before).appended(kind, group, row);
  m_stamp = after;
}

std::expected<std::int64_t, db::RepoError> UndoStacksCache::first_row(db::Connection& connection,
                                                                      std::string_view session_id) {
  // Only one session's first row is kept; asking for another replaces it.
  if (session_id == m_first_session) return m_first_row;
  auto first = db::first_op_log_id(connection, session_id);
  if (!first) return std::unexpected(std::move(first.error()));
  // An empty log is not cached, so the next call reads again.
  if (!*first) return 0;
  m_first_session.assign(session_id);
  m_first_row = **first;
  return m_first_row;
}

}  // namespace kestrova::ledger
