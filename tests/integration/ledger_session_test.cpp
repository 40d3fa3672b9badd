// Starting the day's session: reuse within one UTC+8 date, creation with its opening log row,
// and the refused arguments.
#include "ledger_fixture.hpp"

#include "app/ledger/zodiac.hpp"
#include "infra/db/session_repo.hpp"

namespace kestrova::ledger::testing {
namespace {

// Adds nothing to LedgerTest; the tests drive its clock with set_now and read the tables back
// through scalar_text and scalar_int.
class LedgerSession : public LedgerTest {};

TEST_F(LedgerSession, FirstStartCreatesTheSessionWithItsOpeningRow) {
  // 02:03:04.5Z is 10:03 on 1 May at +08:00, so the UTC date and the +08:00 date agree here. The
  // half second comes back as ".500Z" in created_at.
  set_now("2026-05-01T02:03:04.5Z");
  // The arguments are period id, balance and rate. The balance "500000" is stored as "500000.00",
  // while the rate "47.50" is kept as given.
  const MutationResult result = start_new_session(db(), {"2026-118", "500000", "47.50"}, context());
  ASSERT_TRUE(result.ok) << result.message.value_or("");
  // Creating a session does not raise the revision, so the opening row's revision_before and
  // revision_after are both 0.
  EXPECT_EQ(result.new_revision, 0U);
  const SessionSnapshot& snapshot = *result.snapshot;
  // The expected ids assume the session id is generated before the opening row's group id.
  EXPECT_EQ(snapshot.session_id, fmt_uuid(1));
  EXPECT_EQ(snapshot.created_at, "2026-05-01T02:03:04.500Z");
  EXPECT_EQ(snapshot.effective_date, "2026-05-01");
  EXPECT_EQ(snapshot.zodiac_year, "丙午马年");
  EXPECT_EQ(snapshot.rate, "47.50");
  EXPECT_EQ(snapshot.balance, "500000.00");
  // In a horse year the horse takes 1, 13, 25, 37 and 49: five numbers twelve apart, starting at
  // 1.
  EXPECT_EQ(snapshot.zodiac_mapping_snapshot.at("马"), (std::vector<std::uint8_t>{1, 13, 25, 37, 49}));
  ASSERT_EQ(snapshot.entries.size(), 49U);
  for (const SnapshotEntry& entry : snapshot.entries) {
    EXPECT_EQ(entry.amount, "0.00");
    EXPECT_EQ(entry.alert, evaluator::AlertLevel::Normal);
  }
  EXPECT_FALSE(snapshot.alert_banner.has_value());
  // The default rate is "47", whatever rate this session was given.
  EXPECT_EQ(snapshot.default_rate, "47");

  // total_cap starts at 0.00, apart from the balance.
  EXPECT_EQ(scalar_text("SELECT period_id || '|' || rate || '|' || total_cap || '|' || balance || '|' || revision || '|' "
                        "|| ifnull(closed_at, 'NULL') FROM session"),
            "2026-118|47.50|0.00|500000.00|0|NULL");
  EXPECT_EQ(scalar_int("SELECT count(*) FROM bet_op_log"), 1);
  EXPECT_EQ(scalar_text("SELECT op_type || '|' || revision_before || '|' || revision_after || '|' || op_group_id || '|' || "
                        "created_at || '|' || ifnull(request_id, 'NULL') FROM bet_op_log"),
            "session_open|0|0|" + fmt_uuid(2) + "|2026-05-01T02:03:04.500Z|NULL");
  EXPECT_EQ(scalar_text("SELECT payload_json FROM bet_op_log"),
            R"({"balance":"500000.00","periodId":"2026-118","rate":"47.50","zodiacYear":"丙午马年"})");
}

TEST_F(LedgerSession, ASecondStartOnTheSameDayReturnsTheSessionAndWritesNothing) {
  const std::string session = start_session();
  ASSERT_TRUE(bet(session, 7, "1", 0).ok);
  ASSERT_TRUE(bet(session, 8, "1", 1).ok);
  const std::string before = ledger_state();

  // 23:59:59 at +08:00, with arguments that would each be refused for a new session.
  set_now("2026-05-01T15:59:59Z");
  // With the same +08:00 date, the existing session is returned before any of these arguments are
  // checked. Its revision of 2 comes from the two bets placed at bases 0 and 1.
  const MutationResult again = start_new_session(db(), {"other", "-5", "0"}, context());
  ASSERT_TRUE(again.ok) << again.message.value_or("");
  EXPECT_EQ(again.snapshot->session_id, session);
  EXPECT_EQ(again.new_revision, 2U);
  EXPECT_EQ(again.snapshot->revision, 2U);
  EXPECT_EQ(ledger_state(), before);
}

// 15:00Z and 16:30Z fall on 1 and 2 May at +08:00, so a new session is made. 16:00Z on 1 May to
// 15:59:59.999Z on 2 May is all 2 May at +08:00, so the session is reused. With the clock set
// back, the newest session lies ahead of now.
TEST_F(LedgerSession, TheUtcPlusEightDateDecidesWhetherASessionIsReused) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    bool new_session;
  };
  const Case cases[] = {
      {"23:00 and 00:30 at +08:00", "2026-05-01T15:00:00Z", "2026-05-01T16:30:00Z", true},
      {"23:59 and 00:01 at +08:00", "2026-05-01T15:59:00Z", "2026-05-01T16:01:00Z", true},
      {"first and last instant of one day", "2026-05-01T16:00:00Z", "2026-05-02T15:59:59.999Z", false},
      {"the day's first second with a fraction", "2026-05-01T16:00:00.5Z", "2026-05-01T17:00:00Z", false},
      {"clock set back a day", "2026-05-02T02:00:00Z", "2026-05-01T02:00:00Z", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied so that each case starts with no session.
    exec("DELETE FROM bet_op_log; DELETE FROM session;");
    set_now(c.first);
    const std::string first = start_session();
    set_now(c.second);
    const std::string second = start_session();
    EXPECT_EQ(second != first, c.new_session);
    EXPECT_EQ(scalar_int("SELECT count(*) FROM session"), c.new_session ? 2 : 1);
  }

  // Both sessions of the first case carry the same UTC date as their effective date.
  exec("DELETE FROM bet_op_log; DELETE FROM session;");
  set_now("2026-05-01T15:00:00Z");
  start_session();
  set_now("2026-05-01T16:30:00Z");
  start_session();
  // 15:00Z and 16:30Z have different +08:00 dates, yet their UTC date is the same, 2026-05-01.
  EXPECT_EQ(scalar_text("SELECT group_concat(DISTINCT effective_date) FROM session"), "2026-05-01");

  // With the clock behind the newest session, every start creates another one.
  set_now("2026-04-30T02:00:00Z");
  start_session();
  start_session();
  // Two sessions from the last case plus two more from these starts.
  EXPECT_EQ(scalar_int("SELECT count(*) FROM session"), 4);
}

TEST_F(LedgerSession, AnEarlyMorningStartCarriesThePreviousUtcDate) {
  set_now("2026-03-01T23:00:00Z");  // 07:00 on 2 March at +08:00
  start_session();
  // A time with no fraction is stored without one, unlike the ".500Z" form a fractional time gets.
  EXPECT_EQ(scalar_text("SELECT created_at || '|' || effective_date FROM session"), "2026-03-01T23:00:00Z|2026-03-01");
}

TEST_F(LedgerSession, ANewestSessionWithAnUnreadableCreationTimeDoesNotBlock) {
  const std::string first = start_session();
  // Overwriting created_at with text that is not a timestamp must not make the newest session
  // count as today's.
  exec("UPDATE session SET created_at = 'yesterday'");
  const std::string second = start_session();
  EXPECT_NE(second, first);
  EXPECT_EQ(scalar_int("SELECT count(*) FROM session"), 2);
}

// Balance errors carry the code AmountOverflow and a "balance: " prefix; rate errors carry
// DomainError and no prefix.
TEST_F(LedgerSession, RefusedArgumentsWriteNothing) {
  struct Case {
    const char* balance;
    const char* rate;
    ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {"-5", "47", ErrorCode::AmountOverflow, "balance: AMOUNT_NEGATIVE"},
      {"1.005", "47", ErrorCode::AmountOverflow, "balance: AMOUNT_TOO_MANY_DECIMALS"},
      {"100000000", "47", ErrorCode::AmountOverflow, "balance: AMOUNT_OVERFLOW"},
      {"abc", "0", ErrorCode::AmountOverflow, "balance: AMOUNT_FORMAT_INVALID: `abc`"},  // balance before rate
      {"500000", "0", ErrorCode::DomainError, "RATE_INVALID"},
      {"500000", "abc", ErrorCode::DomainError, "AMOUNT_FORMAT_INVALID: `abc`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.balance) + " / " + c.rate);
    const MutationResult result = start_new_session(db(), {"p", c.balance, c.rate}, context());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    EXPECT_FALSE(result.snapshot.has_value());
    // Summing both counts shows that neither a session nor a log row was written.
    EXPECT_EQ(scalar_int("SELECT (SELECT count(*) FROM session) + (SELECT count(*) FROM bet_op_log)"), 0);
  }
}

// 15:59:59Z on 5 Feb 2027 is the last second of that day at +08:00, and 16:00:00Z is midnight
// starting 6 Feb. The year's own sign always takes 1, 13, 25, 37 and 49.
TEST_F(LedgerSession, ANewSessionTakesTheZodiacYearOfItsUtcPlusEightDate) {
  const std::vector<std::uint8_t> current = {1, 13, 25, 37, 49};
  struct Case {
    const char* name;
    const char* now;
    const char* label;
    const char* current_sign;
    const char* other_sign;
    std::vector<std::uint8_t> other_numbers;
  };
  const Case cases[] = {
      {"the last evening of the horse year", "2027-02-05T15:59:59Z", "丙午马年", "马", "羊", {12, 24, 36, 48}},
      {"the first hour of the goat year", "2027-02-05T16:00:00Z", "丁未羊年", "羊", "马", {2, 14, 26, 38}},
  };
  std::vector<std::string> sessions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_now(c.now);
    const MutationResult result = start_new_session(db(), {"P", "1000.00", "47"}, context());
    ASSERT_TRUE(result.ok) << result.message.value_or("");
    const SessionSnapshot& snapshot = *result.snapshot;
    EXPECT_EQ(snapshot.zodiac_year, c.label);
    EXPECT_EQ(snapshot.zodiac_mapping_snapshot.at(c.current_sign), current);
    EXPECT_EQ(snapshot.zodiac_mapping_snapshot.at(c.other_sign), c.other_numbers);
    EXPECT_EQ(scalar_text("SELECT json_extract(payload_json, '$.zodiacYear') FROM bet_op_log WHERE session_id = '" +
                          snapshot.session_id + "'"),
              c.label);
    // A bet on the year's sign covers its five numbers.
    auto numbers = preview_zodiac_text(db(), snapshot.session_id, std::string(c.current_sign) + "10");
    ASSERT_TRUE(numbers.has_value()) << numbers.error();
    EXPECT_EQ(*numbers, current);
    sessions.push_back(snapshot.session_id);
  }
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(sessions[0], sessions[1]);

  // The horse-year session keeps its frozen mapping after the new year has begun.
  auto stored = db::load_session_by_id(db(), sessions[0]);
  // The load can fail, or it can find no session; both layers are checked.
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->zodiac_year, "丙午马年");
  EXPECT_EQ((*stored)->zodiac_mapping_snapshot.current(), zodiac::Zodiac::Horse);
  // The stored mapping still reads as the horse year, even though the goat year session was opened
  // after it.
  EXPECT_EQ((*stored)->zodiac_mapping_snapshot.numbers_of(zodiac::Zodiac::Goat), (std::vector<std::uint8_t>{12, 24, 36, 48}));
}

TEST_F(LedgerSession, ADateBeyondTheKnownLunarYearsIsRefusedAndWritesNothing) {
  set_now("2050-03-01T04:00:00Z");
  const MutationResult result = start_new_session(db(), {"P", "1000.00", "47"}, context());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.code, ErrorCode::DomainError);
  EXPECT_EQ(result.message,
            "ZODIAC_YEAR_UNKNOWN: no lunar new year known for 2050-03-01 (known: 2019-02-05 to 2047-01-25)");
  EXPECT_EQ(scalar_int("SELECT (SELECT count(*) FROM session) + (SELECT count(*) FROM bet_op_log)"), 0);
}

}  // namespace
}  // namespace kestrova::ledger::testing
