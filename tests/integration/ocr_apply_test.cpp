// Applying confirmed recognition items on a real database file: the stakes and the logged
// payload, the request id that makes an apply happen once, the refusals that write nothing,
// and undo and redo of the recorded change.
#include "ledger_fixture.hpp"

#include "app/ledger/undo.hpp"
#include "app/ocr/apply.hpp"

namespace kestrova::ledger::testing {
namespace {

using ocr::BetItemInput;

// Wraps apply_ocr_result with the fixture's database and context; the context supplies the time
// written to created_at and updated_at.
class OcrApply : public LedgerTest {
 protected:
  // base is the revision the caller last saw, and the apply checks it against the session's
  // current revision.
  MutationResult apply(const std::string& session, std::vector<BetItemInput> items, const std::string& request_id,
                       std::uint64_t base) {
    return ocr::apply_ocr_result(db(), session, items, request_id, base, context());
  }
};

TEST_F(OcrApply, ItemsAddUpPerNumberInOneLoggedChange) {
  const std::string session = start_session();
  // One bet moves the session to revision 1, so the apply below goes from base 1 to revision 2.
  ASSERT_TRUE(bet(session, 7, "1", 0).ok);
  // Items of one number add up: 10 + 2.50 = 12.50 on number 5, and 1 more on top of the earlier 1
  // on number 7 gives 2.00.
  const MutationResult result = apply(session, {{5, "10"}, {5, "2.50"}, {7, "1"}}, "req-1", 1);
  ASSERT_TRUE(result.ok) << result.message.value_or("");
  EXPECT_EQ(result.new_revision, 2U);
  EXPECT_TRUE(result.warnings.empty());
  // entries is indexed by number − 1, so index 4 is number 5 and index 6 is number 7.
  EXPECT_EQ(result.snapshot->entries[4].amount, "12.50");
  EXPECT_EQ(result.snapshot->entries[6].amount, "2.00");
  // One log row holds the items as sent and each touched number's before and after amounts, with
  // keys in alphabetical order.
  EXPECT_EQ(scalar_text("SELECT payload_json FROM bet_op_log WHERE op_type = 'ocr'"),
            R"({"items":[{"amount":"10","number":5},{"amount":"2.50","number":5},{"amount":"1","number":7}],)"
            R"("numbers":[{"after":"12.50","before":"0.00","number":5},{"after":"2.00","before":"1.00","number":7}],)"
            R"("requestId":"req-1"})");
  EXPECT_EQ(scalar_text("SELECT request_id || ' ' || revision_before || ' ' || revision_after || ' ' || created_at "
                        "FROM bet_op_log WHERE op_type = 'ocr'"),
            "req-1 1 2 2026-05-01T02:00:00Z");
  EXPECT_EQ(scalar_text("SELECT group_concat(updated_at) FROM bet_entry WHERE number = 5"), "2026-05-01T02:00:00Z");

  // Undo puts every number back as it was; redo writes the recognised stakes again.
  const MutationResult undone = undo_last_group(db(), session, 2, context());
  ASSERT_TRUE(undone.ok) << undone.message.value_or("");
  EXPECT_EQ(undone.snapshot->entries[4].amount, "0.00");
  EXPECT_EQ(undone.snapshot->entries[6].amount, "1.00");
  const MutationResult redone = redo_last_group(db(), session, 3, context());
  ASSERT_TRUE(redone.ok) << redone.message.value_or("");
  EXPECT_EQ(redone.snapshot->entries[4].amount, "12.50");
}

TEST_F(OcrApply, ARequestIdIsAppliedOncePerSessionAndTheRevisionIsCheckedFirst) {
  const std::string session = start_session();
  ASSERT_TRUE(apply(session, {{3, "50.00"}}, "req-1", 0).ok);
  const std::string before = ledger_state();

  // The same id at the current revision returns the first result as cached instead of applying
  // again, and gives no fresh snapshot.
  const MutationResult again = apply(session, {{3, "50.00"}}, "req-1", 1);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.code, ErrorCode::IdempotentHit);
  EXPECT_EQ(again.message, "IDEMPOTENT_HIT: request_id=req-1");
  EXPECT_EQ(again.server_revision, 1U);
  ASSERT_TRUE(again.cached.has_value());
  EXPECT_EQ(again.cached->entries[2].amount, "50.00");
  EXPECT_FALSE(again.snapshot.has_value());

  // The same id with an old base reports a stale revision, not a repeat, so the revision is
  // checked before the request id.
  const MutationResult stale = apply(session, {{3, "50.00"}}, "req-1", 0);
  EXPECT_EQ(stale.code, ErrorCode::StaleRevision);
  EXPECT_EQ(stale.message, "STALE_REVISION: base=0, server=1");
  EXPECT_EQ(ledger_state(), before);

  // The same id in another session is another request.
  set_now("2026-05-02T02:00:00Z");
  const std::string other = start_session();
  // base 0 is the new session's own revision.
  EXPECT_TRUE(apply(other, {{3, "1"}}, "req-1", 0).ok);
}

TEST_F(OcrApply, BadItemsAreRefusedBeforeAnythingIsWritten) {
  const std::string session = start_session();
  const std::string before = ledger_state();
  struct Case {
    std::vector<BetItemInput> items;
    ErrorCode code;
    std::string message;
  };
  // Numbers must lie in 1..=49, and amounts must be unsigned decimals with at most two places and
  // no blanks; one item may not reach 100000000. Where a good item comes first, nothing of it is
  // written either.
  const Case cases[] = {
      {{{1, "5"}, {50, "5"}}, ErrorCode::DomainError, "number 50 out of range 1..=49"},
      {{{0, "5"}}, ErrorCode::DomainError, "number 0 out of range 1..=49"},
      {{{255, "5"}}, ErrorCode::DomainError, "number 255 out of range 1..=49"},
      {{{1, "5"}, {2, "abc"}}, ErrorCode::DomainError, "AMOUNT_FORMAT_INVALID: `abc`"},
      {{{1, " 5"}}, ErrorCode::DomainError, "AMOUNT_FORMAT_INVALID: ` 5`"},
      {{{1, "-1"}}, ErrorCode::DomainError, "AMOUNT_NEGATIVE"},
      {{{1, "1.234"}}, ErrorCode::DomainError, "AMOUNT_TOO_MANY_DECIMALS"},
      {{{1, "100000000"}}, ErrorCode::AmountOverflow, "AMOUNT_OVERFLOW: item amount exceeds max"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Reusing one id in every case works only because a refusal records nothing.
    const MutationResult result = apply(session, c.items, "req-bad", 0);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    // These refusals carry no server revision.
    EXPECT_FALSE(result.server_revision.has_value());
  }
  EXPECT_EQ(ledger_state(), before);
}

TEST_F(OcrApply, NoStakePayoutOrSessionTotalMayPassTheMaximum) {
  // Two sessions at rates 47 and 1; the second is started on a later date.
  const std::string at_47 = start_session("500000.00", "47");
  set_now("2026-05-02T02:00:00Z");
  const std::string at_1 = start_session("500000.00", "1");
  const std::string before = ledger_state();
  struct Case {
    std::string name;
    std::string session;
    std::vector<BetItemInput> items;
    std::string message;
  };
  std::vector<BetItemInput> eleven_full;
  for (std::uint8_t n = 1; n <= 11; ++n) eleven_full.push_back({n, "9999999.99"});
  // 60000000 + 60000000 on number 5 passes each item check but not their sum. 2200000 × 47 =
  // 103400000 is too large a payout. Eleven stakes of 9999999.99, 109999999.89 together, each fit
  // at rate 1 but not as one session's total.
  const Case cases[] = {
      {"two items of one number", at_1, {{5, "60000000.00"}, {5, "60000000.00"}}, "AMOUNT_OVERFLOW"},
      {"payout at the session's rate", at_47, {{5, "2200000"}}, "AMOUNT_OVERFLOW: payout exceeds max"},
      // Each stake and payout fits; together the session would hold more than any total can.
      {"the session's total", at_1, eleven_full, "AMOUNT_OVERFLOW: total exceeds max"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MutationResult result = apply(c.session, c.items, "req-" + c.name, 0);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, ErrorCode::AmountOverflow);
    EXPECT_EQ(result.message, c.message);
  }
  EXPECT_EQ(ledger_state(), before);
  // A refusal found during the apply leaves no transaction open.
  EXPECT_FALSE(db().in_transaction());
  // The refused total leaves a session whose snapshot still builds.
  EXPECT_TRUE(apply(at_1, {{1, "1"}}, "req-after", 0).ok);
}

TEST_F(OcrApply, AnEmptyListStillRecordsTheRequest) {
  const std::string session = start_session();
  // An empty list still moves the revision from 0 to 1 and logs its request, but writes no stake
  // rows.
  const MutationResult result = apply(session, {}, "req-empty", 0);
  ASSERT_TRUE(result.ok) << result.message.value_or("");
  EXPECT_EQ(result.new_revision, 1U);
  EXPECT_EQ(scalar_text("SELECT payload_json FROM bet_op_log WHERE op_type = 'ocr'"),
            R"({"items":[],"numbers":[],"requestId":"req-empty"})");
  EXPECT_EQ(scalar_int("SELECT count(*) FROM bet_entry"), 0);
}

TEST_F(OcrApply, AMissingSessionIsNamed) {
  const MutationResult result = apply("no-such-session", {{1, "1"}}, "req-1", 0);
  EXPECT_EQ(result.code, ErrorCode::SessionNotFound);
  EXPECT_EQ(result.message, "SESSION_NOT_FOUND: `no-such-session`");
  // The failed lookup leaves no transaction open.
  EXPECT_FALSE(db().in_transaction());
}

}  // namespace
}  // namespace kestrova::ledger::testing
