// Zodiac text bets, and undo and redo over the operation log: the replay into stacks, the
// write-back of every kind of row, and the failures that must leave the session as it was.
#include "ledger_fixture.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <random>
#include <sstream>

#include "app/ledger/clear.hpp"
#include "app/ledger/op_log.hpp"
#include "app/ledger/undo.hpp"
#include "app/ledger/zodiac.hpp"
#include "infra/db/open.hpp"

namespace kestrova::ledger::testing {
namespace {

using db::OpType;

class LedgerUndo : public LedgerTest {
 protected:
  // "number:amount" of every stored stake, ascending.
  std::string stakes() {
    return scalar_text("SELECT ifnull(group_concat(number || ':' || amount, ' '), '') FROM "
                       "(SELECT number, amount FROM bet_entry ORDER BY number)");
  }
  std::uint64_t revision(const std::string& session) {
    return static_cast<std::uint64_t>(scalar_int("SELECT revision FROM session WHERE id = '" + session + "'"));
  }
};

// Rows of one group each unless a group lists several kinds.
struct GroupSpec {
  std::string id;
  std::vector<OpType> kinds;
};

TEST(LedgerReplay, GroupsMoveBetweenTheStacksInLogOrder) {
  struct Case {
    const char* name;
    std::vector<GroupSpec> groups;
    std::vector<std::string> undo;
    std::vector<std::string> redo;
  };
  const GroupSpec open{"S", {OpType::SessionOpen}};
  const auto change = [](std::string id) { return GroupSpec{std::move(id), {OpType::Manual}}; };
  const auto undo = [](std::string id) { return GroupSpec{std::move(id), {OpType::Undo}}; };
  const auto redo = [](std::string id) { return GroupSpec{std::move(id), {OpType::Redo}}; };
  const Case cases[] = {
      {"fresh session", {open}, {}, {}},
      {"two changes, two undos", {open, change("A"), change("B"), undo("u1"), undo("u2")}, {}, {"B", "A"}},
      {"then a redo", {open, change("A"), change("B"), undo("u1"), undo("u2"), redo("r1")}, {"A"}, {"B"}},
      {"a change empties redo", {open, change("A"), change("B"), undo("u1"), change("C")}, {"A", "C"}, {}},
      {"undo with nothing to undo", {open, undo("u1")}, {}, {}},
      {"redo with nothing to redo", {open, change("A"), redo("r1")}, {"A"}, {}},
      {"redo beyond the stack", {change("A"), undo("u1"), redo("r1"), redo("r2")}, {"A"}, {}},
      {"threshold and import in one group", {open, {"G", {OpType::Threshold, OpType::Import}}}, {"G"}, {}},
      {"undo and redo rows in one group count as undo", {change("A"), {"X", {OpType::Undo, OpType::Redo}}}, {}, {"A"}},
      {"an import that opened its session", {{"I", {OpType::SessionOpen, OpType::Import}}}, {"I"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<db::OpLogEntry> rows;
    for (const GroupSpec& group : c.groups) {
      for (const OpType kind : group.kinds) {
        db::OpLogEntry row;
        row.id = static_cast<std::int64_t>(rows.size()) + 1;
        row.op_group_id = group.id;
        row.op_type = kind;
        rows.push_back(row);
      }
    }
    EXPECT_EQ(replay_group_stacks(rows), (GroupStacks{c.undo, c.redo}));
  }
}

// A log held in memory, one or two rows per group, and the backward walk over it from a point.
struct MemoryLog {
  std::vector<db::OpLogEntry> rows;
  std::vector<WalkGroup> groups;  // oldest first

  void add(const std::string& id, std::vector<OpType> kinds) {
    GroupKind kind = GroupKind::Skip;
    for (const OpType type : kinds) {
      db::OpLogEntry row;
      row.id = static_cast<std::int64_t>(rows.size()) + 1;
      row.op_group_id = id;
      row.op_type = type;
      rows.push_back(row);
      kind = combine_group_kinds(kind, group_kind_of_row(type));
    }
    groups.push_back(WalkGroup{id, kind, rows.back().id});
  }

  // The groups newest first from `from`; past `budget` groups the walk gives up, as the one over
  // the database does past its limit.
  struct Walk {
    const MemoryLog* log;
    std::size_t start;  // groups before the point
    std::size_t budget;
    bool gave_up = false;

    std::optional<WalkGroup> operator()(std::size_t k) {
      if (k >= budget) gave_up = true;
      if (gave_up || k >= start) return std::nullopt;
      return log->groups[start - 1 - k];
    }
  };

  Walk walk_from(const LogPoint& from, std::size_t budget) const {
    std::size_t start = groups.size();
    if (!from.at_end()) {
      start = 0;
      while (start < groups.size() && groups[start].id != from.group) ++start;
      EXPECT_LT(start, groups.size()) << from.group;
      if (start < groups.size()) {
        EXPECT_EQ(groups[start].newest_row, from.newest_row);
      }
    }
    return Walk{this, start, budget};
  }

  // The stack's top as the kept stacks give it, walking (or replaying) where they do not know.
  std::string top_of(KnownStacks& kept, bool redo, std::size_t budget) const {
    if (const auto from = kept.unknown_top(redo)) {
      Walk walk = walk_from(*from, budget);
      auto top = stack_top_backwards(walk, redo);
      if (walk.gave_up) {
        kept = KnownStacks(replay_group_stacks(rows));
      } else {
        kept.found(redo, std::move(top));
      }
    }
    const std::string* top = kept.top(redo);
    return top ? *top : "";
  }
};

std::string top_of(const std::vector<std::string>& stack) { return stack.empty() ? "" : stack.back(); }

// Builds a log step by step as the commands would, keeping the stacks as a connection does, and
// checks at every step that the backward walk from the log's end and the kept stacks (walking only
// where they do not know) name the tops the full replay names.
struct ReplayCheck {
  MemoryLog log;
  KnownStacks kept;
  std::size_t budget = 100'000;  // groups a walk may pass before it gives way to the replay
  std::size_t undoable = 0, redoable = 0;
  int next_group = 0;

  ReplayCheck() { log.add("open", {OpType::SessionOpen}); }

  // Checks the tops before the step (the stack it acts on; with `both`, the other one too), then
  // adds its group. An undo or redo with nothing to move is a change instead.
  void step(GroupKind kind, bool both, bool two_rows = false) {
    if ((kind == GroupKind::Undo && undoable == 0) || (kind == GroupKind::Redo && redoable == 0)) kind = GroupKind::Change;
    const GroupStacks want = replay_group_stacks(log.rows);
    for (const bool redo : {false, true}) {
      MemoryLog::Walk walk = log.walk_from(LogPoint{}, 100'000);
      const auto top = stack_top_backwards(walk, redo);
      ASSERT_EQ(top ? top->group : "", top_of(redo ? want.redo : want.undo)) << "from the end, redo " << redo;
    }
    const bool redo = kind == GroupKind::Redo;
    ASSERT_EQ(log.top_of(kept, redo, budget), top_of(redo ? want.redo : want.undo)) << "kept, redo " << redo;
    if (both) {
      ASSERT_EQ(log.top_of(kept, !redo, budget), top_of(redo ? want.undo : want.redo)) << "kept, redo " << !redo;
    }

    const std::string id = std::string(1, 'g').append(std::to_string(next_group++));
    if (kind == GroupKind::Change) {
      // Two rows in one group, as an import that also changes the balance writes them.
      log.add(id, two_rows ? std::vector{OpType::Threshold, OpType::Import} : std::vector{OpType::Manual});
      ++undoable;
      redoable = 0;
    } else {
      const bool undo = kind == GroupKind::Undo;
      log.add(id, {undo ? OpType::Undo : OpType::Redo});
      undoable = undo ? undoable - 1 : undoable + 1;
      redoable = undo ? redoable + 1 : redoable - 1;
    }
    kept.appended(kind, id, log.rows.back().id);
  }

  // Nothing kept, as after another connection wrote: everything is looked up afresh.
  void forget() { kept = KnownStacks(); }
};

const GroupKind STEP_KINDS[] = {GroupKind::Change, GroupKind::Undo, GroupKind::Redo};

// Many short random chains of changes, undos (only when one is possible) and redos; then, with
// nothing kept, every redo that can be done and every undo, one after another.
TEST(LedgerUndoWalk, KeptStacksLookedUpAfreshAgreeWithTheReplay) {
  std::mt19937 random(20261216);
  for (int chain = 0; chain < 300; ++chain) {
    SCOPED_TRACE(chain);
    ReplayCheck check;
    const int length = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) {
      ASSERT_NO_FATAL_FAILURE(check.step(STEP_KINDS[random() % 3], false, random() % 6 == 0));
    }
    check.forget();
    while (check.redoable > 0) ASSERT_NO_FATAL_FAILURE(check.step(GroupKind::Redo, random() % 2 == 0));
    check.forget();
    while (check.undoable > 0) ASSERT_NO_FATAL_FAILURE(check.step(GroupKind::Undo, random() % 2 == 0));
  }
}

// Long chains in streaks of up to a few hundred steps of one kind, redos mostly after undos; the
// kept stacks are now and then forgotten, and in some chains a walk may pass so few groups that
// it must give way to the replay.
TEST(LedgerUndoWalk, KeptStacksAgreeWithTheReplayOverLongStreaks) {
  std::mt19937 random(61216);
  for (int chain = 0; chain < 12; ++chain) {
    SCOPED_TRACE(chain);
    ReplayCheck check;
    if (chain % 4 == 0) check.budget = 6;
    int steps = 300 + static_cast<int>(random() % 300);
    unsigned pick = 0;
    while (steps > 0) {
      pick = pick == 1 && random() % 2 == 0 ? 2 : random() % 3;
      const int streak = 1 + static_cast<int>(random() % (random() % 4 == 0 ? 300 : 12));
      for (int i = 0; i < streak && steps > 0; ++i, --steps) {
        ASSERT_NO_FATAL_FAILURE(check.step(STEP_KINDS[pick], random() % 5 == 0, random() % 6 == 0));
        if (random() % 8 == 0) check.forget();
      }
    }
  }
}

TEST_F(LedgerUndo, SequencesOfBetsUndosAndRedosEndInTheRightStakes) {
  // A, B, C bet 10 on 1, 20 on 2 and 30 on 3; U undoes, R redoes, X clears all.
  struct Case {
    const char* steps;
    const char* stakes;
    const char* last_error;  // of the last step, "" when it succeeded
  };
  const Case cases[] = {
      {"A B U", "1:10.00", ""},
      {"A B U U", "", ""},
      {"A B U U R", "1:10.00", ""},
      {"A B U U R R", "1:10.00 2:20.00", ""},
      {"A B U U R R R", "1:10.00 2:20.00", "REDO_NOTHING_TO_REDO"},
      {"A B U C R", "1:10.00 3:30.00", "REDO_NOTHING_TO_REDO"},
      {"A A U", "1:10.00", ""},
      {"A B X U", "1:10.00 2:20.00", ""},
      {"A B X U R", "", ""},
      {"U", "", "UNDO_NOTHING_TO_UNDO"},
      {"R", "", "REDO_NOTHING_TO_REDO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    exec("DELETE FROM bet_entry; DELETE FROM bet_op_log; DELETE FROM session;");
    const std::string session = start_session();
    std::istringstream steps(c.steps);
    std::string step;
    MutationResult result;
    while (steps >> step) {
      const std::uint64_t base = revision(session);
      if (step == "A") result = bet(session, 1, "10", base);
      if (step == "B") result = bet(session, 2, "20", base);
      if (step == "C") result = bet(session, 3, "30", base);
      if (step == "X") result = clear_all(db(), session, base, context());
      if (step == "U") result = undo_last_group(db(), session, base, context());
      if (step == "R") result = redo_last_group(db(), session, base, context());
      if (result.ok) {
        EXPECT_EQ(result.new_revision, base + 1);
      } else {
        EXPECT_EQ(revision(session), base);  // a refused step raises nothing
      }
    }
    EXPECT_EQ(stakes(), c.stakes);
    EXPECT_EQ(result.message.value_or(""), c.last_error);
    if (!result.ok) {
      EXPECT_EQ(result.code, ErrorCode::DomainError);
    }
  }
}

// The stakes a replay of the log leaves, as "number:amount" by number: the bets of the groups
// still on its undo stack (`bet_of_group`: group -> number and cents it added).
std::string stakes_of_undo_stack(const auto& log, const std::map<std::string, std::pair<int, int>>& bet_of_group) {
  std::map<int, int> cents;
  for (const std::string& group : replay_group_stacks(log).undo) {
    const auto [number, added] = bet_of_group.at(group);
    cents[number] += added;
  }
  std::string want;
  for (const auto& [number, total] : cents) {
    want += fmt::format("{}{}:{}.{:02}", want.empty() ? "" : " ", number, total / 100, total % 100);
  }
  return want;
}

// The same through the commands on a real file: long streaks of bets, undos and redos, each undo
// and redo acting on the group the replay of the stored log names, while now and then a second
// connection bets on the same session, or this connection writes a row the ledger did not.
TEST_F(LedgerUndo, StreaksThroughTheCommandsActOnTheGroupsTheReplayNames) {
  const std::string session = start_session();
  auto second = db::open_database(m_dir / "kestrova.db");
  ASSERT_TRUE(second.has_value());
  std::mt19937 random(161226);
  std::map<std::string, std::pair<int, int>> bet_of_group;  // group -> (number, cents added)
  int steps = 450;
  while (steps > 0) {
    const unsigned pick = random() % 3;
    const int streak = 1 + static_cast<int>(random() % (pick == 0 ? 30 : 200));
    for (int i = 0; i < streak && steps > 0; ++i, --steps) {
      SCOPED_TRACE(steps);
      const std::uint64_t base = revision(session);
      auto log = db::load_op_log(db(), session);
      ASSERT_TRUE(log.has_value());
      const GroupStacks want = replay_group_stacks(*log);
      const unsigned foreign = random() % 40;
      if (foreign == 0) {
        // Another connection's change: the stacks this connection keeps are out of date.
        const int number = 1 + static_cast<int>(random() % 49);
        const MutationResult placed = place_bet(*second, PlaceBetArgs{session, static_cast<std::uint8_t>(number), "0.01", base},
                                                context());
        ASSERT_TRUE(placed.ok) << placed.message.value_or("");
        bet_of_group[scalar_text("SELECT op_group_id FROM bet_op_log ORDER BY id DESC LIMIT 1")] = {number, 1};
        continue;
      }
      if (foreign == 1) exec("UPDATE settings_kv SET value = value WHERE key = 'none'; "
                             "INSERT OR REPLACE INTO settings_kv (key, value) VALUES ('sound_enabled', 'true')");
      if (pick == 0 || (pick == 1 && want.undo.empty() && random() % 4 != 0) ||
          (pick == 2 && want.redo.empty() && random() % 4 != 0)) {
        const int number = 1 + static_cast<int>(random() % 49);
        const int cents = 1 + static_cast<int>(random() % 500);
        const MutationResult placed =
            bet(session, static_cast<std::uint8_t>(number), fmt::format("{}.{:02}", cents / 100, cents % 100), base);
        ASSERT_TRUE(placed.ok) << placed.message.value_or("");
        bet_of_group[scalar_text("SELECT op_group_id FROM bet_op_log ORDER BY id DESC LIMIT 1")] = {number, cents};
        continue;
      }
      const bool redo = pick == 2;
      const std::vector<std::string>& stack = redo ? want.redo : want.undo;
      const MutationResult moved = redo ? redo_last_group(db(), session, base, context())
                                        : undo_last_group(db(), session, base, context());
      if (stack.empty()) {
        EXPECT_FALSE(moved.ok);
        EXPECT_EQ(moved.message, redo ? "REDO_NOTHING_TO_REDO" : "UNDO_NOTHING_TO_UNDO");
        continue;
      }
      ASSERT_TRUE(moved.ok) << moved.message.value_or("");
      const auto payload = nlohmann::json::parse(scalar_text("SELECT payload_json FROM bet_op_log ORDER BY id DESC LIMIT 1"));
      ASSERT_EQ(payload.at(redo ? "redoneGroup" : "undoneGroup"), stack.back());
    }
  }
  // The stakes are those of the bets still on the undo stack.
  auto log = db::load_op_log(db(), session);
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(stakes(), stakes_of_undo_stack(*log, bet_of_group));
}

// The same with two sessions in one file, the older one's log rows below and among the newer
// one's: streaks that stay in one session and steps that alternate between them, each undo and
// redo acting on the group the replay of its own session's log names, while now and then a
// second connection bets on either.
TEST_F(LedgerUndo, StepsAlternatingBetweenTwoSessionsActOnEachSessionsOwnStacks) {
  std::array<std::string, 2> sessions;
  set_now("2026-04-30T02:00:00Z");
  sessions[0] = start_session();
  set_now("2026-05-01T02:00:00Z");
  sessions[1] = start_session();
  ASSERT_NE(sessions[0], sessions[1]);
  auto second = db::open_database(m_dir / "kestrova.db");
  ASSERT_TRUE(second.has_value());
  std::mt19937 random(20261217);
  std::map<std::string, std::pair<int, int>> bet_of_group;  // group -> (number, cents added)
  const auto newest_group = [&] { return scalar_text("SELECT op_group_id FROM bet_op_log ORDER BY id DESC LIMIT 1"); };
  std::size_t which = 0;
  int run = 0;
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(step);
    if (run-- <= 0) {
      // Runs of one session, or of steps that alternate.
      run = static_cast<int>(random() % 30);
      which = random() % 2;
    }
    if (run % 2 == 1 && random() % 3 != 0) which = 1 - which;
    const std::string& session = sessions[which];
    const std::uint64_t base = revision(session);
    auto log = db::load_op_log(db(), session);
    ASSERT_TRUE(log.has_value());
    const GroupStacks want = replay_group_stacks(*log);
    const unsigned pick = random() % 10;
    const int number = 1 + static_cast<int>(random() % 49);
    if (pick == 0) {
      ASSERT_TRUE(place_bet(*second, PlaceBetArgs{session, static_cast<std::uint8_t>(number), "0.01", base}, context()).ok);
      bet_of_group[newest_group()] = {number, 1};
    } else if (pick < 4) {
      const int cents = 1 + static_cast<int>(random() % 500);
      ASSERT_TRUE(bet(session, static_cast<std::uint8_t>(number), fmt::format("{}.{:02}", cents / 100, cents % 100), base).ok);
      bet_of_group[newest_group()] = {number, cents};
    } else {
      const bool redo = pick >= 8;
      const std::vector<std::string>& stack = redo ? want.redo : want.undo;
      const MutationResult moved = redo ? redo_last_group(db(), session, base, context())
                                        : undo_last_group(db(), session, base, context());
      if (stack.empty()) {
        EXPECT_EQ(moved.message, redo ? "REDO_NOTHING_TO_REDO" : "UNDO_NOTHING_TO_UNDO");
        continue;
      }
      ASSERT_TRUE(moved.ok) << moved.message.value_or("");
      const auto payload = nlohmann::json::parse(scalar_text("SELECT payload_json FROM bet_op_log ORDER BY id DESC LIMIT 1"));
      ASSERT_EQ(payload.at(redo ? "redoneGroup" : "undoneGroup"), stack.back());
    }
  }
  for (const std::string& session : sessions) {
    auto log = db::load_op_log(db(), session);
    ASSERT_TRUE(log.has_value());
    const std::string want = stakes_of_undo_stack(*log, bet_of_group);
    EXPECT_EQ(scalar_text("SELECT ifnull(group_concat(number || ':' || amount, ' '), '') FROM (SELECT number, amount "
                          "FROM bet_entry WHERE session_id = '" + session + "' ORDER BY number)"),
              want);
  }
}

// A row whose kind is none of the ten fails undo and redo with DB_ERROR wherever it lies in the
// session's log, also where their walk from the log's end never comes (the bottom of a 30-row
// log, below the group they act on), and also with stacks kept from the command before; the
// oldest such row is the one reported, as a read of the whole log meets it first. It holds in a
// file that has not got the lookup indexes yet.
TEST_F(LedgerUndo, UnknownKindAnywhereInTheLogFailsUndoAndRedo) {
  const std::string session = start_session();
  for (std::uint64_t base = 0; base < 29; ++base) {
    ASSERT_TRUE(bet(session, static_cast<std::uint8_t>(base % 49 + 1), "1", base).ok);
  }
  const std::int64_t first_row = scalar_int("SELECT min(id) FROM bet_op_log");
  const std::int64_t last_row = scalar_int("SELECT max(id) FROM bet_op_log");
  ASSERT_EQ(last_row - first_row, 29);
  // A bet of another session that is fine does not count.
  set_now("2026-05-02T02:00:00Z");
  const std::string other = start_session();
  ASSERT_TRUE(bet(other, 5, "1", 0).ok);

  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, const char*>> rows;  // id, kind set as SQL
    const char* message;
  };
  const char* manual = "sqlite: Conversion error from type Text at index: 5, unknown op_type `Manual`";
  const Case cases[] = {
      {"the opening row", {{first_row, "'Manual'"}}, manual},
      {"the first bet, at the bottom", {{first_row + 1, "'Manual'"}}, manual},
      {"in the middle", {{first_row + 15, "'Manual'"}}, manual},
      {"the newest row", {{last_row, "'Manual'"}}, manual},
      {"two rows: the oldest is reported", {{first_row + 20, "'clear-all'"}, {first_row + 2, "'Manual'"}}, manual},
      {"a trailing space", {{first_row + 1, "'manual '"}},
       "sqlite: Conversion error from type Text at index: 5, unknown op_type `manual `"},
      {"the kind as bytes", {{first_row + 1, "CAST('manual' AS BLOB)"}}, "sqlite: Invalid column type Blob at index: 5, name: op_type"},
  };
  std::uint64_t base = 29;
  std::uint64_t other_base = 1;
  // Stacks kept from a command before: an undo, so that redo has something too.
  ASSERT_TRUE(undo_last_group(db(), session, base++, context()).ok);
  for (const bool indexed : {true, false}) {
    if (!indexed) {
      exec("DROP INDEX idx_bet_op_log_unknown_kind; DROP INDEX idx_bet_op_log_session_row; "
           "DROP INDEX idx_session_created_instant");
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", indexed " << indexed);
      for (const auto& [id, kind] : c.rows) exec(fmt::format("UPDATE bet_op_log SET op_type = {} WHERE id = {}", kind, id));
      for (const bool redo : {false, true}) {
        const std::string before = ledger_state();
        const MutationResult result =
            redo ? redo_last_group(db(), session, base, context()) : undo_last_group(db(), session, base, context());
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.code, ErrorCode::DbError);
        EXPECT_EQ(result.message.value_or(""), c.message);
        EXPECT_EQ(ledger_state(), before);
      }
      // Another session's log is not this one's.
      ASSERT_TRUE(undo_last_group(db(), other, other_base++, context()).ok);
      ASSERT_TRUE(redo_last_group(db(), other, other_base++, context()).ok);
      exec(fmt::format("UPDATE bet_op_log SET op_type = 'manual' WHERE id BETWEEN {} AND {}", first_row + 1, last_row));
      exec(fmt::format("UPDATE bet_op_log SET op_type = 'session_open' WHERE id = {}", first_row));
      // The log sound again: both work, and undo is taken back by redo.
      ASSERT_TRUE(undo_last_group(db(), session, base++, context()).ok);
      ASSERT_TRUE(redo_last_group(db(), session, base++, context()).ok);
    }
  }
}

// Stacks this connection keeps are not trusted once anything else has written: another
// connection's bet empties what could be redone and is itself what an undo takes back, and a row
// this connection writes outside the ledger counts as much.
TEST_F(LedgerUndo, WritesByOthersAreSeenByTheNextUndoAndRedo) {
  const std::string session = start_session();
  ASSERT_TRUE(bet(session, 1, "10", 0).ok);
  ASSERT_TRUE(bet(session, 2, "20", 1).ok);
  ASSERT_TRUE(undo_last_group(db(), session, 2, context()).ok);
  EXPECT_EQ(stakes(), "1:10.00");

  auto second = db::open_database(m_dir / "kestrova.db");
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(place_bet(*second, PlaceBetArgs{session, 3, "30", 3}, context()).ok);
  EXPECT_EQ(redo_last_group(db(), session, 4, context()).message, "REDO_NOTHING_TO_REDO");
  ASSERT_TRUE(undo_last_group(db(), session, 4, context()).ok);
  EXPECT_EQ(stakes(), "1:10.00");
  ASSERT_TRUE(redo_last_group(db(), session, 5, context()).ok);
  EXPECT_EQ(stakes(), "1:10.00 3:30.00");

  // An undo row that some other writer on this connection added moves the bet on 3 to the redo
  // stack: undo now takes back the bet on 1, and redo brings back 3.
  exec("INSERT INTO bet_op_log (session_id, revision_before, revision_after, op_group_id, op_type, payload_json, "
       "request_id, created_at) VALUES ('" + session + "', 6, 7, 'written-elsewhere', 'undo', '{}', NULL, "
       "'2026-05-01T02:00:00Z'); DELETE FROM bet_entry WHERE number = 3; UPDATE session SET revision = 7");
  ASSERT_TRUE(undo_last_group(db(), session, 7, context()).ok);
  EXPECT_EQ(stakes(), "");
  ASSERT_TRUE(redo_last_group(db(), session, 8, context()).ok);
  EXPECT_EQ(stakes(), "1:10.00");
  ASSERT_TRUE(redo_last_group(db(), session, 9, context()).ok);
  EXPECT_EQ(stakes(), "1:10.00 3:30.00");
}

TEST_F(LedgerUndo, ZodiacTextBetIsUndoneAndRedoneAsOneGroup) {
  const std::string session = start_session();
  const MutationResult applied = apply_zodiac_text(db(), session, "鼠 100", 0, context());
  ASSERT_TRUE(applied.ok) << applied.message.value_or("");
  EXPECT_EQ(applied.new_revision, 1U);
  EXPECT_EQ(stakes(), "7:100.00 19:100.00 31:100.00 43:100.00");
  EXPECT_EQ(scalar_text("SELECT payload_json FROM bet_op_log WHERE op_type = 'zodiac'"),
            R"({"items":[{"delta":"100.00","raw":"鼠 100","zodiac":"鼠"}],"numbers":[)"
            R"({"after":"100.00","before":"0.00","number":7},{"after":"100.00","before":"0.00","number":19},)"
            R"({"after":"100.00","before":"0.00","number":31},{"after":"100.00","before":"0.00","number":43}],)"
            R"("raw":"鼠 100"})");
  const std::string group = scalar_text("SELECT op_group_id FROM bet_op_log WHERE op_type = 'zodiac'");

  set_now("2026-05-01T03:00:00Z");
  const MutationResult undone = undo_last_group(db(), session, 1, context());
  ASSERT_TRUE(undone.ok) << undone.message.value_or("");
  EXPECT_EQ(stakes(), "");
  EXPECT_EQ(scalar_text("SELECT payload_json FROM bet_op_log WHERE op_type = 'undo'"), R"({"undoneGroup":")" + group + R"("})");

  set_now("2026-05-01T04:00:00Z");
  const MutationResult redone = redo_last_group(db(), session, 2, context());
  ASSERT_TRUE(redone.ok) << redone.message.value_or("");
  EXPECT_EQ(stakes(), "7:100.00 19:100.00 31:100.00 43:100.00");
  EXPECT_EQ(scalar_text("SELECT group_concat(DISTINCT updated_at) FROM bet_entry"), "2026-05-01T04:00:00Z");
  EXPECT_EQ(scalar_text("SELECT payload_json FROM bet_op_log WHERE op_type = 'redo'"), R"({"redoneGroup":")" + group + R"("})");

  ASSERT_TRUE(undo_last_group(db(), session, 3, context()).ok);
  ASSERT_TRUE(bet(session, 8, "5", 4).ok);
  const MutationResult after_new_bet = redo_last_group(db(), session, 5, context());
  EXPECT_EQ(after_new_bet.code, ErrorCode::DomainError);
  EXPECT_EQ(after_new_bet.message, "REDO_NOTHING_TO_REDO");
}

TEST_F(LedgerUndo, ZodiacTextSumsItemsPerNumberAndKeepsTheWholeText) {
  const std::string session = start_session();
  const std::string raw = "  鼠 100\n马 50\n鼠 50\nhello";
  const MutationResult applied = apply_zodiac_text(db(), session, raw, 0, context());
  ASSERT_TRUE(applied.ok) << applied.message.value_or("");
  EXPECT_EQ(stakes(), "1:50.00 7:150.00 13:50.00 19:150.00 25:50.00 31:150.00 37:50.00 43:150.00 49:50.00");
  const auto payload = nlohmann::json::parse(scalar_text("SELECT payload_json FROM bet_op_log WHERE op_type = 'zodiac'"));
  EXPECT_EQ(payload["raw"], raw);
  EXPECT_EQ(payload["items"].size(), 3U);
  EXPECT_EQ(payload["numbers"].size(), 9U);

  auto preview = preview_zodiac_text(db(), session, "鼠 100\n马 50");
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(*preview, (std::vector<std::uint8_t>{1, 7, 13, 19, 25, 31, 37, 43, 49}));
  EXPECT_EQ(preview_zodiac_text(db(), session, "7 100").value(), std::vector<std::uint8_t>{});
  EXPECT_EQ(preview_zodiac_text(db(), "abc", "鼠 100").error(), "SESSION_NOT_FOUND: `abc`");
}

TEST_F(LedgerUndo, RefusedZodiacTextWritesNothing) {
  const std::string session = start_session("500000.00", "47");
  ASSERT_TRUE(bet(session, 7, "2127659", 0).ok);  // 0.57 below the largest stake at rate 47
  struct Case {
    const char* raw;
    std::string session;
    std::uint64_t base;
    ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {"", "no-such", 9, ErrorCode::DomainError, "ZODIAC_PARSE_EMPTY: no zodiac item recognized"},
      {"7 100", session, 1, ErrorCode::DomainError, "ZODIAC_PARSE_EMPTY: no zodiac item recognized"},
      {"鼠 0.58", session, 1, ErrorCode::AmountOverflow, "AMOUNT_OVERFLOW: payout exceeds max"},
      {"鼠 1", "abc", 1, ErrorCode::SessionNotFound, "SESSION_NOT_FOUND: `abc`"},
      {"鼠 1", session, 0, ErrorCode::StaleRevision, "STALE_REVISION: base=0, server=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::string before = ledger_state();
    const MutationResult result = apply_zodiac_text(db(), c.session, c.raw, c.base, context());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(ledger_state(), before);
  }
  // Exactly the largest stake is accepted.
  EXPECT_TRUE(apply_zodiac_text(db(), session, "鼠 0.57", 1, context()).ok);
  EXPECT_EQ(scalar_text("SELECT amount FROM bet_entry WHERE number = 7"), "2127659.57");
}

TEST_F(LedgerUndo, UndoWritesBackBalancesAndClearedStakesAsLogged) {
  const std::string session = start_session("500000.00", "47");
  ASSERT_TRUE(update_threshold(db(), {session, 0, "800000"}, context()).ok);
  ASSERT_TRUE(undo_last_group(db(), session, 1, context()).ok);
  EXPECT_EQ(scalar_text("SELECT balance FROM session"), "500000.00");
  ASSERT_TRUE(redo_last_group(db(), session, 2, context()).ok);
  EXPECT_EQ(scalar_text("SELECT balance FROM session"), "800000.00");

  ASSERT_TRUE(bet(session, 2, "5", 3).ok);
  ASSERT_TRUE(clear_all(db(), session, 4, context()).ok);
  // A stake the clear's payload does not list: redo of the clear removes it all the same.
  exec("INSERT INTO bet_entry (session_id, number, amount, updated_at) VALUES ('" + session +
       "', 9, '1.00', 'x')");
  ASSERT_TRUE(undo_last_group(db(), session, 5, context()).ok);
  EXPECT_EQ(stakes(), "2:5.00 9:1.00");
  ASSERT_TRUE(redo_last_group(db(), session, 6, context()).ok);
  EXPECT_EQ(stakes(), "");
}

TEST_F(LedgerUndo, FailedUndoLeavesEverythingAsItWas) {
  const std::string session = start_session();
  ASSERT_TRUE(bet(session, 7, "50", 0).ok);
  ASSERT_TRUE(bet(session, 8, "60", 1).ok);

  struct Case {
    const char* name;
    std::string corruption;  // applied to the newest manual row
    std::uint64_t base;
    ErrorCode code;
    std::string message_start;
  };
  const auto corrupt = [](const std::string& set) {
    return "UPDATE bet_op_log SET " + set + " WHERE id = (SELECT max(id) FROM bet_op_log)";
  };
  const Case cases[] = {
      {"stale base", "", 1, ErrorCode::StaleRevision, "STALE_REVISION: base=1, server=2"},
      {"payload not JSON", corrupt("payload_json = 'not json'"), 2, ErrorCode::DomainError, "undo: malformed payload: "},
      {"number as a float", corrupt(R"(payload_json = '{"after":"60.00","before":"0.00","number":8.0}')"), 2,
       ErrorCode::DomainError, "payload.number missing"},
      {"amount with three decimals", corrupt(R"(payload_json = '{"after":"60.00","before":"1.234","number":8}')"), 2,
       ErrorCode::DomainError, "AMOUNT_TOO_MANY_DECIMALS"},
      {"side missing", corrupt(R"(payload_json = '{"after":"60.00","number":8}')"), 2, ErrorCode::DomainError,
       "payload.before missing"},
      {"unknown kind", corrupt("op_type = 'Manual'"), 2, ErrorCode::DbError, "sqlite: "},
  };
  const std::string pristine = scalar_text("SELECT payload_json FROM bet_op_log WHERE id = (SELECT max(id) FROM bet_op_log)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(corrupt("op_type = 'manual', payload_json = '" + pristine + "'"));
    if (!c.corruption.empty()) exec(c.corruption);
    const std::string before = ledger_state();
    const MutationResult result = undo_last_group(db(), session, c.base, context());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message.value_or("").rfind(c.message_start, 0), 0U) << result.message.value_or("");
    EXPECT_EQ(ledger_state(), before);
  }
  exec(corrupt("op_type = 'Manual'"));
  EXPECT_NE(undo_last_group(db(), session, 2, context()).message.value_or("").find("unknown op_type `Manual`"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrova::ledger::testing
