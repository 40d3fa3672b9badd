// Place bet, threshold update, clear number and clear all on a real database file: the
// revision protocol, the logged payloads, the refusals that must write nothing, the snapshot
// and the reply envelope.
#include "ledger_fixture.hpp"

#include <nlohmann/json.hpp>

#include "app/ledger/clear.hpp"
#include "app/ledger/snapshot.hpp"
#include "app/ledger/zodiac.hpp"
#include "infra/db/open.hpp"

namespace kestrova::ledger::testing {
namespace {

using nlohmann::ordered_json;

// Adds nothing to LedgerTest, so each test below works through the inherited helpers
// (start_session, bet, ledger_state, scalar_text, exec, set_now) on one database file.
class LedgerBets : public LedgerTest {};

// Lists the top-level keys of a JSON object in the order they appear, because ordered_json keeps
// insertion order. The envelope test therefore checks the order of the fields and not just which
// ones are present. Malformed text throws, and the throw fails the calling test.
std::vector<std::string> member_names(const std::string& json_text) {
  const ordered_json value = ordered_json::parse(json_text);
  std::vector<std::string> names;
  for (const auto& member : value.items()) names.push_back(member.key());
  return names;
}

TEST_F(LedgerBets, ChainedBetsRaiseTheRevisionByOneAndLogEachAsItsOwnGroup) {
  const std::string session = start_session();
  // The second step shows that a bet adds to the stored stake: 100.00 + 0.50 = 100.50. Amounts are
  // logged with two decimals, "before" is read from the existing row, and the payload keys come
  // out in alphabetical order.
  const struct {
    std::uint8_t number;
    const char* amount;
    const char* payload;
  } chain[] = {
      {7, "100", R"({"after":"100.00","before":"0.00","input":"100.00","number":7})"},
      {7, "0.5", R"({"after":"100.50","before":"100.00","input":"0.50","number":7})"},
      {12, "0", R"({"after":"0.00","before":"0.00","input":"0.00","number":12})"},
  };
  // A new session starts at revision 0, so the first bet must name base 0.
  std::uint64_t revision = 0;
  for (const auto& step : chain) {
    SCOPED_TRACE(step.payload);
    // Each bet passes the revision the previous step produced as its base, so none of them is
    // stale.
    const MutationResult result = bet(session, step.number, step.amount, revision);
    ASSERT_TRUE(result.ok) << result.message.value_or("");
    EXPECT_EQ(result.new_revision, revision + 1);
    EXPECT_EQ(result.snapshot->revision, revision + 1);
    // The log row is picked by revision_before, which ties each row to the single step that wrote
    // it.
    EXPECT_EQ(scalar_text("SELECT payload_json FROM bet_op_log WHERE op_type = 'manual' AND revision_before = " +
                          std::to_string(revision)),
              step.payload);
    // Keeps the next base equal to the server revision; without it the next bet would be refused
    // as stale.
    ++revision;
  }
  EXPECT_EQ(scalar_text("SELECT amount FROM bet_entry WHERE number = 7"), "100.50");
  // A zero amount is a real change: the row exists and holds 0.00.
  EXPECT_EQ(scalar_text("SELECT amount FROM bet_entry WHERE number = 12"), "0.00");
  // Three distinct group ids for three manual bets means no two bets share a group.
  EXPECT_EQ(scalar_int("SELECT count(DISTINCT op_group_id) FROM bet_op_log WHERE op_type = 'manual'"), 3);
  EXPECT_EQ(scalar_int("SELECT count(*) FROM bet_op_log WHERE op_type = 'manual' AND revision_after <> revision_before + 1"), 0);
  // group_concat over DISTINCT values gives one value only when every row has the same updated_at.
  // That value is the time the fixture clock was set to.
  EXPECT_EQ(scalar_text("SELECT group_concat(DISTINCT updated_at) FROM bet_entry"), "2026-05-01T02:00:00Z");
}

TEST_F(LedgerBets, BetOnAStaleRevisionAnswersWithTheServerStateAndWritesNothing) {
  const std::string session = start_session();
  ASSERT_TRUE(bet(session, 7, "100", 0).ok);
  const std::string before = ledger_state();

  // Base 0 is one behind the server, whose revision became 1 after the first bet.
  const MutationResult stale = bet(session, 8, "5", 0);
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(stale.code, ErrorCode::StaleRevision);
  // The message names both revisions so the client can see how far behind it was.
  EXPECT_EQ(stale.message, "STALE_REVISION: base=0, server=1");
  EXPECT_EQ(stale.server_revision, 1U);
  ASSERT_TRUE(stale.cached.has_value());
  EXPECT_EQ(stale.cached->revision, 1U);
  // Entries are indexed by number minus one, so index 6 is number 7. The cached snapshot already
  // holds the committed 100.00.
  EXPECT_EQ(stale.cached->entries[6].amount, "100.00");
  EXPECT_FALSE(stale.snapshot.has_value());
  EXPECT_FALSE(stale.new_revision.has_value());
  // Comparing ledger_state before and after shows that the refusal wrote no row and did not move
  // the revision.
  EXPECT_EQ(ledger_state(), before);
}

TEST_F(LedgerBets, RefusedBetsNameTheirReasonAndWriteNothing) {
  // Two sessions with rates 47 and 1. The clock is moved between them so each gets its own start
  // time.
  const std::string at_47 = start_session("500000.00", "47");
  set_now("2026-05-02T02:00:00Z");
  const std::string at_1 = start_session("500000.00", "1");
  // Leaves 0.99 of room under 99999999.99 on number 9. The "stake above max" case and the accepted
  // bet at the end both rely on that.
  ASSERT_TRUE(bet(at_1, 9, "99999999.00", 0).ok);

  struct Case {
    const char* name;
    std::string session;
    std::uint8_t number;
    const char* amount;
    std::uint64_t base;
    ErrorCode code;
    std::string message;
  };
  // The first four cases use an unknown session and base 99. They still get their domain error, so
  // range and format checks run before the session lookup and the revision check.
  const Case cases[] = {
      // Checks that need no database win over a missing session and a stale revision.
      {"number zero", "no-such-session", 0, "1", 99, ErrorCode::DomainError, "number 0 out of range 1..=49"},
      {"number fifty", "no-such-session", 50, "1", 99, ErrorCode::DomainError, "number 50 out of range 1..=49"},
      {"too many decimals", "no-such-session", 7, "1.005", 99, ErrorCode::DomainError, "AMOUNT_TOO_MANY_DECIMALS"},
      {"not a number", "no-such-session", 7, "abc", 99, ErrorCode::DomainError, "AMOUNT_FORMAT_INVALID: `abc`"},
      {"negative", at_47, 7, "-1", 0, ErrorCode::DomainError, "AMOUNT_NEGATIVE"},
      {"amount too large", at_47, 7, "100000000", 0, ErrorCode::AmountOverflow,
       "AMOUNT_OVERFLOW: amount exceeds 99999999.99"},
      {"unknown session", "abc", 7, "1", 0, ErrorCode::SessionNotFound, "SESSION_NOT_FOUND: `abc`"},
      // 2127659.58 x 47 = 100000000.26, one cent above the largest payout.
      {"payout above max", at_47, 7, "2127659.58", 0, ErrorCode::AmountOverflow, "AMOUNT_OVERFLOW: payout exceeds max"},
      {"stake above max", at_1, 9, "1.00", 1, ErrorCode::AmountOverflow, "AMOUNT_OVERFLOW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ledger_state();
    // Every case is a refusal, so the same session and base stay valid for the next case.
    const MutationResult result = bet(c.session, c.number, c.amount, c.base);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    // Only staleness returns server state. The other refusals carry neither a cached snapshot nor
    // a server revision.
    EXPECT_FALSE(result.cached.has_value());
    EXPECT_FALSE(result.server_revision.has_value());
    EXPECT_EQ(ledger_state(), before);
  }

  // The limits themselves are accepted.
  EXPECT_TRUE(bet(at_47, 7, "2127659.57", 0).ok);
  // 99999999.00 + 0.99 is exactly 99999999.99 and is accepted. On the line above, 2127659.57 x 47
  // = 99999999.79 also stays within the maximum.
  EXPECT_TRUE(bet(at_1, 9, "0.99", 1).ok);
}

// Stakes that sum above 99999999.99 could be committed one number at a time, after which no
// snapshot of the session could be built and the page stayed stuck for the day.
TEST_F(LedgerBets, AChangeThatWouldLiftTheSessionTotalAboveTheMaximumIsRefused) {
  // With rate 1 each payout equals its stake, so no single payout comes near the limit and only
  // the session total is tested.
  const std::string session = start_session("500000.00", "1");
  ASSERT_TRUE(bet(session, 1, "60000000.00", 0).ok);
  // 60000000.00 + 39999999.99 = 99999999.99.
  ASSERT_TRUE(bet(session, 2, "39999999.99", 1).ok);  // exactly the maximum in total
  const std::string before = ledger_state();

  struct Case {
    const char* name;
    std::function<MutationResult()> change;
  };
  // Base 2 is current, so both refusals come from the total check and not from staleness. The
  // zodiac text stakes 0.01 on every number mapped to 鼠, and either change would lift the total by
  // at least 0.01.
  const Case cases[] = {
      {"place bet", [&] { return bet(session, 3, "0.01", 2); }},
      {"zodiac text", [&] { return apply_zodiac_text(db(), session, "鼠 0.01", 2, context()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MutationResult result = c.change();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, ErrorCode::AmountOverflow);
    EXPECT_EQ(result.message, "AMOUNT_OVERFLOW: total exceeds max");
    EXPECT_EQ(ledger_state(), before);
  }
  // The snapshot still builds because the refused changes left the total at exactly the maximum.
  auto snapshot = current_session_snapshot(db(), now());
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text();
  EXPECT_EQ(snapshot->total_amount, "99999999.99");
}

// What a bet reads of its session is what the file holds now, even when another connection has
// rewritten the row since the last bet read it: the mapping of another year, then a mapping
// text that no longer reads, which fails the bet as the stored row is.
TEST_F(LedgerBets, TheSessionIsReadAsStoredWhoeverWroteItLast) {
  const std::string session = start_session();
  const MutationResult first = bet(session, 1, "10", 0);
  ASSERT_TRUE(first.ok) << first.message.value_or("");
  // Under the session's starting mapping, number 1 belongs to 马 (Horse).
  EXPECT_EQ(first.snapshot->entries[0].zodiac, zodiac::Zodiac::Horse);

  // A second connection to the same file changes the session row behind the fixture's connection.
  auto other = db::open_database(m_dir / "kestrova.db");
  ASSERT_TRUE(other.has_value());
  const std::string rat_year = zodiac::write_snapshot_json(zodiac::generate_by_rule(zodiac::Zodiac::Rat));
  ASSERT_TRUE(other->execute("UPDATE session SET zodiac_mapping_snapshot = '" + rat_year + "', balance = '10.00'").has_value());
  // Base 1 is still current because the direct UPDATE did not touch the revision.
  const MutationResult second = bet(session, 1, "10", 1);
  ASSERT_TRUE(second.ok) << second.message.value_or("");
  EXPECT_EQ(second.snapshot->entries[0].zodiac, zodiac::Zodiac::Rat);
  // In a Rat-year mapping, number 1 belongs to 鼠, which then holds five numbers: 1, 13, 25, 37 and
  // 49.
  EXPECT_EQ(second.snapshot->zodiac_mapping_snapshot.at("鼠").size(), 5U);
  EXPECT_EQ(second.snapshot->balance, "10.00");

  // '{' is not valid JSON, so the stored mapping can no longer be parsed.
  ASSERT_TRUE(other->execute("UPDATE session SET zodiac_mapping_snapshot = '{'").has_value());
  const std::string before = ledger_state();
  const MutationResult third = bet(session, 1, "10", 2);
  EXPECT_EQ(third.code, ErrorCode::DbError);
  // rfind from position 0 matches only at the start, so this checks the message prefix and allows
  // any parser detail after it.
  EXPECT_EQ(third.message.value_or("").rfind("snapshot parse: snapshot JSON parse: ", 0), 0U) << third.message.value_or("");
  EXPECT_EQ(ledger_state(), before);
}

TEST_F(LedgerBets, SnapshotJsonOfABreachedSession) {
  // A stake of 50 at rate 47 pays 2350.00, which is above the 1000.00 balance, so the session is
  // in breach.
  const std::string session = start_session("1000.00", "47");
  ASSERT_TRUE(bet(session, 7, "50", 0).ok);
  auto snapshot = current_session_snapshot(db(), now());
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text();

  // Signs of the numbers 1 to 12 in the session's mapping; the cycle repeats up to 49.
  const std::string_view signs[] = {"马", "蛇", "龙", "兔", "虎", "牛", "鼠", "猪", "狗", "鸡", "猴", "羊"};
  std::string entries;
  for (int n = 1; n <= 49; ++n) {
    // Every entry carries the session's BalanceBreach alert, including unstaked numbers, while
    // breachedNumbers lists only 7.
    const bool staked = n == 7;
    entries += std::string(n == 1 ? "" : ",") + R"({"number":)" + std::to_string(n) + R"(,"amount":")" +
               (staked ? "50.00" : "0.00") + R"(","payout":")" + (staked ? "2350.00" : "0.00") + R"(","zodiac":")" +
               std::string(signs[(n - 1) % 12]) + R"(","alert":"BalanceBreach"})";
  }
  const std::string want =
      R"({"sessionId":"00000000-0000-4000-8000-000000000001","periodId":"2026001","createdAt":"2026-05-01T02:00:00Z",)"
      R"("effectiveDate":"2026-05-01","zodiacYear":"丙午马年","zodiacMappingSnapshot":{"兔":[4,16,28,40],)"
      R"("牛":[6,18,30,42],"狗":[9,21,33,45],"猪":[8,20,32,44],"猴":[11,23,35,47],"羊":[12,24,36,48],)"
      R"("虎":[5,17,29,41],"蛇":[2,14,26,38],"马":[1,13,25,37,49],"鸡":[10,22,34,46],"鼠":[7,19,31,43],)"
      R"("龙":[3,15,27,39]},"rate":"47","revision":1,"entries":[)" +
      entries +
      R"(],"totalAmount":"50.00","maxPayout":"2350.00","threshold":{"balance":"1000.00"},)"
      R"("alertBanner":{"level":"BalanceBreach","suggestedThrow":"0.00","breachedNumbers":[7]},"defaultRate":"47"})";
  // An exact string comparison pins down member order, the two-decimal formatting and the raw
  // UTF-8 signs, not just equal JSON values.
  EXPECT_EQ(write_session_snapshot(*snapshot), want);
}

TEST_F(LedgerBets, APayoutEqualToTheBalanceIsNoBreach) {
  // 100 x 47 = 4700.00. A balance of 4700.00 equals that payout and is no breach; 4699.99 is one
  // cent short and breaches.
  const struct {
    const char* balance;
    bool breached;
  } cases[] = {{"4700.00", false}, {"4699.99", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.balance);
    // Each case gets its own clock value, so the two start_session calls do not share a start
    // time.
    set_now(c.breached ? "2026-05-03T02:00:00Z" : "2026-05-04T02:00:00Z");
    const std::string session = start_session(c.balance, "47");
    const MutationResult result = bet(session, 7, "100", 0);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.snapshot->alert_banner.has_value(), c.breached);
    // entries[0] is number 1, which has no stake, yet it shows the session-wide alert level.
    EXPECT_EQ(result.snapshot->entries[0].alert,
              c.breached ? evaluator::AlertLevel::BalanceBreach : evaluator::AlertLevel::Normal);
    EXPECT_EQ(result.snapshot->max_payout, "4700.00");
  }
}

TEST_F(LedgerBets, ReplyEnvelopeLeavesOutWhatIsAbsent) {
  const std::string session = start_session();
  const MutationResult committed = bet(session, 7, "1", 0);
  EXPECT_EQ(member_names(write_mutation_result(committed)),
            (std::vector<std::string>{"ok", "snapshot", "newRevision"}));

  // Reusing base 0 after the commit makes this reply stale.
  const MutationResult stale = bet(session, 7, "1", 0);
  EXPECT_EQ(member_names(write_mutation_result(stale)),
            (std::vector<std::string>{"ok", "code", "message", "serverRevision", "cached"}));
  EXPECT_EQ(ordered_json::parse(write_mutation_result(stale))["code"], "STALE_REVISION");

  // A stored stake that no longer reads blocks every snapshot, so the stale reply has no cache.
  exec("INSERT INTO bet_entry (session_id, number, amount, updated_at) VALUES ('" + session +
       "', 8, 'junk', '2026-05-01T02:00:00Z')");
  const MutationResult blind = bet(session, 7, "1", 0);
  // The cache is left out of the reply rather than written as null.
  EXPECT_EQ(write_mutation_result(blind),
            R"({"ok":false,"code":"STALE_REVISION","message":"STALE_REVISION: base=0, server=1","serverRevision":1})");
}

TEST_F(LedgerBets, ThresholdUpdateStoresTheBalanceAndLogsBothSides) {
  const std::string session = start_session("500000.00", "47");
  ASSERT_TRUE(bet(session, 7, "100", 0).ok);
  ASSERT_TRUE(bet(session, 8, "17000", 1).ok);

  // Two bets have raised the revision to 2. The balance "800000" is stored as 800000.00.
  const MutationResult raised = update_threshold(db(), {session, 2, "800000"}, context());
  ASSERT_TRUE(raised.ok) << raised.message.value_or("");
  EXPECT_EQ(raised.new_revision, 3U);
  EXPECT_EQ(raised.snapshot->balance, "800000.00");
  EXPECT_FALSE(raised.snapshot->alert_banner.has_value());
  // The update stores total_cap as 0.00 next to the new balance.
  EXPECT_EQ(scalar_text("SELECT total_cap || '|' || balance FROM session"), "0.00|800000.00");
  EXPECT_EQ(scalar_text("SELECT payload_json FROM bet_op_log WHERE op_type = 'threshold'"),
            R"({"after":{"balance":"800000.00"},"before":{"balance":"500000.00"}})");

  // Lowering it below a payout (17000 x 47 = 799000) breaches without touching a stake.
  const MutationResult lowered = update_threshold(db(), {session, 3, "798999.99"}, context());
  ASSERT_TRUE(lowered.ok);
  ASSERT_TRUE(lowered.snapshot->alert_banner.has_value());
  EXPECT_EQ(lowered.snapshot->alert_banner->breached_numbers, (std::vector<std::uint8_t>{8}));
  EXPECT_EQ(lowered.snapshot->entries[6].alert, evaluator::AlertLevel::BalanceBreach);

  struct Case {
    const char* balance;
    std::uint64_t base;
    ErrorCode code;
    std::string message;
  };
  // Balance errors all use DomainError with a "balance: " prefix; even the out-of-range value gets
  // DomainError, not the AmountOverflow code a bet returns.
  const Case refused[] = {
      {"-1", 4, ErrorCode::DomainError, "balance: AMOUNT_NEGATIVE"},
      {"100000000", 4, ErrorCode::DomainError, "balance: AMOUNT_OVERFLOW"},
      {"1.005", 4, ErrorCode::DomainError, "balance: AMOUNT_TOO_MANY_DECIMALS"},
      // The revision is tested before the balance.
      {"abc", 3, ErrorCode::StaleRevision, "STALE_REVISION: base=3, server=4"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.balance);
    const std::string before = ledger_state();
    const MutationResult result = update_threshold(db(), {session, c.base, c.balance}, context());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(ledger_state(), before);
  }
}

// The stakes 5, 0 and 10 leave the revision at 3, and the zero stake still creates a row for
// number 3.
TEST_F(LedgerBets, ClearNumberAndClearAllDeleteRowsAndLogWhatTheyTook) {
  const std::string session = start_session();
  ASSERT_TRUE(bet(session, 2, "5", 0).ok);
  ASSERT_TRUE(bet(session, 3, "0", 1).ok);
  ASSERT_TRUE(bet(session, 7, "10", 2).ok);

  for (const std::uint8_t number : {0, 50}) {
    SCOPED_TRACE(number);
    const std::string before = ledger_state();
    // The range check runs before the session lookup and the revision check, since the session
    // does not exist and base 99 is wrong.
    const MutationResult result = clear_number(db(), "no-such-session", number, 99, context());
    EXPECT_EQ(result.code, ErrorCode::DomainError);
    EXPECT_EQ(result.message, "number " + std::to_string(number) + " out of range 1..=49");
    EXPECT_EQ(ledger_state(), before);
  }

  const MutationResult cleared = clear_number(db(), session, 7, 3, context());
  ASSERT_TRUE(cleared.ok);
  EXPECT_EQ(cleared.new_revision, 4U);
  // Clearing deletes the row rather than storing 0.00.
  EXPECT_EQ(scalar_int("SELECT count(*) FROM bet_entry WHERE number = 7"), 0);
  EXPECT_EQ(scalar_text("SELECT payload_json FROM bet_op_log WHERE op_type = 'clear_number'"),
            R"({"after":"0.00","before":"10.00","number":7})");

  // A number without a stake is cleared and logged all the same.
  const MutationResult empty = clear_number(db(), session, 40, 4, context());
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(scalar_text("SELECT payload_json FROM bet_op_log WHERE op_type = 'clear_number' AND revision_before = 4"),
            R"({"after":"0.00","before":"0.00","number":40})");

  ASSERT_TRUE(bet(session, 7, "10", 5).ok);
  // Base 5 is stale because the bet at base 5 moved the server to 6.
  EXPECT_EQ(clear_all(db(), session, 5, context()).code, ErrorCode::StaleRevision);
  const MutationResult all = clear_all(db(), session, 6, context());
  ASSERT_TRUE(all.ok);
  EXPECT_EQ(all.snapshot->total_amount, "0.00");
  // Clear all also deletes number 3's zero row.
  EXPECT_EQ(scalar_int("SELECT count(*) FROM bet_entry"), 0);
  // The stored 0.00 of number 3 is not listed.
  EXPECT_EQ(scalar_text("SELECT payload_json FROM bet_op_log WHERE op_type = 'clear_all'"),
            R"({"nonzero":[{"amount":"5.00","number":2},{"amount":"10.00","number":7}]})");

  // Clearing an empty ledger still succeeds, raises the revision and logs an empty list.
  const MutationResult nothing = clear_all(db(), session, 7, context());
  ASSERT_TRUE(nothing.ok);
  EXPECT_EQ(scalar_text("SELECT payload_json FROM bet_op_log WHERE op_type = 'clear_all' AND revision_before = 7"),
            R"({"nonzero":[]})");
}

}  // namespace
}  // namespace kestrova::ledger::testing
