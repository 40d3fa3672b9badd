// Zodiac text bets, and undo and redo over the operation log: the replay into stacks, the
// write-back of every kind of row, and the failures that must leave the session as it was.
#include "ledger_fixture.hpp"

#include <map>
#include <random>
#include <sstream>

#include "app/ledger/clear.hpp"
#include "app/ledger/op_log.hpp"
#include "app/ledger/undo.hpp"
#include "app/ledger/zodiac.hpp"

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

// The backward walk that undo and redo use finds the same tops as the full replay for every log
// the commands can write: random chains of changes, undos (only when one is possible) and redos.
TEST(LedgerUndoWalk, BackwardWalkAgreesWithTheReplay) {
  std::mt19937 random(20261216);
  for (int chain = 0; chain < 400; ++chain) {
    std::vector<db::OpLogEntry> rows;
    std::vector<std::pair<std::string, GroupKind>> groups;  // oldest first
    std::size_t undoable = 0, redoable = 0;
    const auto add = [&](std::string id, OpType type, GroupKind kind) {
      db::OpLogEntry row;
      row.id = static_cast<std::int64_t>(rows.size()) + 1;
      row.op_group_id = id;
      row.op_type = type;
      rows.push_back(row);
      groups.emplace_back(std::move(id), kind);
    };
    add("open", OpType::SessionOpen, GroupKind::Skip);
    const int length = 1 + static_cast<int>(random() % 40);
    for (int step = 0; step < length; ++step) {
      const std::string id = "g" + std::to_string(step);
      const unsigned pick = random() % 3;
      if (pick == 1 && undoable > 0) {
        add(id, OpType::Undo, GroupKind::Undo);
        --undoable;
        ++redoable;
      } else if (pick == 2 && redoable > 0) {
        add(id, OpType::Redo, GroupKind::Redo);
        ++undoable;
        --redoable;
      } else {
        add(id, OpType::Manual, GroupKind::Change);
        ++undoable;
        redoable = 0;
      }
    }
    const GroupStacks stacks = replay_group_stacks(rows);
    const auto NEWEST_FIRST = [&](std::size_t k) -> std::optional<std::pair<std::string, GroupKind>> {
      if (k >= groups.size()) return std::nullopt;
      return groups[groups.size() - 1 - k];
    };
    const auto undo_top = stack_top_backwards(NEWEST_FIRST, false);
    const auto redo_top = stack_top_backwards(NEWEST_FIRST, true);
    SCOPED_TRACE(chain);
    EXPECT_EQ(undo_top ? undo_top->first : "", stacks.undo.empty() ? "" : stacks.undo.back());
    EXPECT_EQ(redo_top ? redo_top->first : "", stacks.redo.empty() ? "" : stacks.redo.back());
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
