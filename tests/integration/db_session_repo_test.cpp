// The session repository on a real, migrated database file, with fixtures of bad rows written
// straight into the tables.
#include "infra/db/connection.hpp"
#include "infra/db/migrations.hpp"
#include "infra/db/op_log_repo.hpp"
#include "infra/db/open.hpp"
#include "infra/db/session_repo.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kestrova::db {
namespace {

using testing::TempDir;

// Builds the Horse mapping's snapshot JSON once per process and returns the same string each time,
// so raw fixtures and the round-trip check compare against identical text.
const std::string& horse_mapping_text() {
  static const std::string text = zodiac::write_snapshot_json(zodiac::generate_by_rule(zodiac::Zodiac::Horse));
  return text;
}

// Every field gets a value the repository accepts. Revision 3 and the two-place rate "47.50" let
// the round trip tell a real read from a default or a reformatted value.
Session make_session(std::string id, std::string created_at) {
  return Session{
      .id = std::move(id),
      .period_id = "2026041",
      .created_at = std::move(created_at),
      .closed_at = std::nullopt,
      .effective_date = "2026-04-20",
      .rate = money::parse_rate("47.50").value(),
      .total_cap = money::ZERO_AMOUNT,
      .balance = money::parse_amount("500000").value(),
      .warn_pct = money::Decimal::parse("0.8").value(),
      .exceed_pct = money::Decimal::parse("1").value(),
      .zodiac_year = "丙午马年",
      .zodiac_mapping_snapshot = zodiac::generate_by_rule(zodiac::Zodiac::Horse),
      .revision = 3,
  };
}

// Each test gets its own temporary directory and a freshly opened, migrated database file. m_db is
// optional because a Connection exists only once open_database has succeeded.
class DbSessionRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(m_dir / "kestrova.db");
    ASSERT_TRUE(opened.has_value());
    m_db.emplace(std::move(*opened));
    // Migrations run before any fixture, so the session, bet_entry and bet_op_log tables and their
    // key and foreign-key constraints already exist when a test body starts.
    ASSERT_TRUE(run_migrations(*m_db, program_migrations()).has_value());
  }

  // Runs fixture SQL that must succeed. On failure the report shows the statement itself with the
  // connection's message.
  void exec(const std::string& sql) {
    auto done = m_db->execute(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
  }

  // A session row that maps cleanly, with one SET clause applied on top.
  void insert_raw_session(const std::string& id, const std::string& set_clause = "") {
    // The base row reads cleanly: rate '47' without places, both fractions 0, revision 0, period
    // 'p1'. A case then breaks exactly the columns it names, instead of building a whole bad row.
    exec("INSERT INTO session (id, period_id, created_at, closed_at, effective_date, rate, total_cap, balance, warn_pct, "
         "exceed_pct, zodiac_year, zodiac_mapping_snapshot, revision) VALUES ('" + id +
         "', 'p1', '2026-04-20T01:00:00Z', NULL, '2026-04-20', '47', '0.00', '500000.00', 0, 0, 'y', '" +
         horse_mapping_text() + "', 0)");
    // An empty clause keeps the base row. Otherwise the clause may set several columns at once,
    // e.g. "rate = '0', period_id = x'00'" breaks two columns of one row.
    if (!set_clause.empty()) exec("UPDATE session SET " + set_clause + " WHERE id = '" + id + "'");
  }

  // Reads column 0 of the first row as text. "<not text>" stands in when column_text yields no
  // value, so the comparison fails with a visible value.
  std::string scalar_text(const std::string& sql) {
    auto statement = Statement::prepare(*m_db, sql);
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE(statement->step().value_or(false));
    return statement->column_text(0).value_or("<not text>");
  }

  // m_db is declared after m_dir, so it is destroyed first and the connection closes before
  // m_dir's destructor runs.
  TempDir m_dir;
  std::optional<Connection> m_db;
};

// Writes through insert_session and inspects the stored columns with plain SQL. It then reads back
// through load_session_by_id and checks a missing id and a duplicate key.
TEST_F(DbSessionRepo, SessionRoundTripsThroughItsStoredForm) {
  const Session written = make_session("s-1", "2026-04-20T01:02:03Z");
  ASSERT_TRUE(insert_session(*m_db, written).has_value());

  // Money as decimal text with its own places, fractions as REAL, the mapping as compact JSON.
  EXPECT_EQ(scalar_text("SELECT rate || '|' || total_cap || '|' || balance || '|' || typeof(warn_pct) || ':' || warn_pct "
                        "|| '|' || exceed_pct || '|' || typeof(closed_at) || '|' || revision FROM session"),
            "47.50|0.00|500000.00|real:0.8|1.0|null|3");
  // The stored snapshot is byte-for-byte the text write_snapshot_json produces for the same
  // mapping.
  EXPECT_EQ(scalar_text("SELECT zodiac_mapping_snapshot FROM session"), horse_mapping_text());

  // The result is an expected wrapping an optional: the outer error is a failed read, and an empty
  // inner value means no such row.
  auto loaded = load_session_by_id(*m_db, "s-1");
  ASSERT_TRUE(loaded.has_value()) << fmt_repo_error(loaded.error());
  ASSERT_TRUE(loaded->has_value());
  const Session& s = **loaded;
  EXPECT_EQ(s.id, "s-1");
  EXPECT_EQ(s.period_id, "2026041");
  EXPECT_EQ(s.created_at, "2026-04-20T01:02:03Z");
  EXPECT_EQ(s.closed_at, std::nullopt);
  EXPECT_EQ(s.effective_date, "2026-04-20");
  EXPECT_EQ(s.rate.to_string(), "47.50");
  EXPECT_EQ(s.balance.to_string(), "500000.00");
  EXPECT_EQ(s.warn_pct.to_string(), "0.8");
  // The REAL that printed "1.0" in SQL loads as the decimal "1", so the loaded form drops that
  // trailing zero.
  EXPECT_EQ(s.exceed_pct.to_string(), "1");
  EXPECT_EQ(s.zodiac_year, "丙午马年");
  EXPECT_EQ(s.zodiac_mapping_snapshot, written.zodiac_mapping_snapshot);
  EXPECT_EQ(s.revision, 3u);

  // An unknown id is a successful read with no session, not an error.
  auto missing = load_session_by_id(*m_db, "no-such-id");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // The id is the key: a second insert fails and changes nothing.
  auto again = insert_session(*m_db, make_session("s-1", "2026-04-21T00:00:00Z"));
  ASSERT_FALSE(again.has_value());
  // The SQLite constraint message comes through with the "sqlite: " prefix fmt_repo_error adds.
  EXPECT_EQ(fmt_repo_error(again.error()), "sqlite: UNIQUE constraint failed: session.id");
}

// Each case writes one raw column value and states the warn_pct text and revision it must load as.
TEST_F(DbSessionRepo, StoredColumnsMapThroughTheirRules) {
  struct Case {
    const char* name;
    std::string set_clause;
    const char* want_warn_pct;
    std::uint64_t want_revision;
  };
  // 0.1 + 0.2 is stored as the double 0.30000000000000004, and the decimal keeps that exact text
  // instead of rounding it to 0.3. A stored revision of -3 loads as 0. 9007199254740993 is 2^53 +
  // 1, which no double holds exactly, so the expected value shows revision is read as an integer.
  const Case cases[] = {
      {"fraction 0.8", "warn_pct = 0.8", "0.8", 0},
      {"integer fraction", "warn_pct = 1", "1", 0},
      {"zero fraction", "warn_pct = 0", "0", 0},
      {"fraction with many digits", "warn_pct = 0.1 + 0.2", "0.30000000000000004", 0},
      {"negative revision reads as 0", "revision = -3", "0", 0},
      {"large revision", "revision = 9007199254740993", "0", 9007199254740993u},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids m1, m2, … keep each case's row apart, because earlier rows are not deleted.
    const std::string id = "m" + std::to_string(++n);
    insert_raw_session(id, c.set_clause);
    auto loaded = load_session_by_id(*m_db, id);
    ASSERT_TRUE(loaded.has_value()) << fmt_repo_error(loaded.error());
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->warn_pct.to_string(), c.want_warn_pct);
    EXPECT_EQ((*loaded)->revision, c.want_revision);
  }
}

// SQLite converts stored values silently on request; the repository must refuse a bad row instead.
TEST_F(DbSessionRepo, BadSessionRowsFailWithTheirError) {
  // Each case breaks a fresh row and expects load_session_by_id to fail with the given error kind
  // and message start.
  struct Case {
    const char* name;
    std::string set_clause;
    RepoErrorKind want_kind;
    std::string want_text;  // a prefix where the cause's wording is another module's
  };
  // Column indexes in the sqlite messages follow the order the base INSERT lists the columns:
  // period_id 1, rate 5, warn_pct 8, zodiac_year 10, revision 12. A zero rate fails as
  // RATE_INVALID while "abc" fails as a format error. 1e300 reads as a REAL, but the decimal
  // refuses it.
  const Case cases[] = {
      {"rate zero", "rate = '0'", RepoErrorKind::Amount, "amount parse: RATE_INVALID"},
      {"rate no number", "rate = 'abc'", RepoErrorKind::Amount, "amount parse: AMOUNT_FORMAT_INVALID: `abc`"},
      {"balance with three decimals", "balance = '12.345'", RepoErrorKind::Amount, "amount parse: AMOUNT_TOO_MANY_DECIMALS"},
      {"negative total cap", "total_cap = '-1'", RepoErrorKind::Amount, "amount parse: AMOUNT_NEGATIVE"},
      {"rate as a blob", "rate = x'3437'", RepoErrorKind::Sqlite, "sqlite: Invalid column type Blob at index: 5, name: rate"},
      {"fraction as text", "warn_pct = 'abc'", RepoErrorKind::Sqlite, "sqlite: Invalid column type Text at index: 8, name: warn_pct"},
      {"fraction too large for a decimal", "exceed_pct = 1e300", RepoErrorKind::Decimal, "decimal parse: "},
      {"revision as text", "revision = 'x'", RepoErrorKind::Sqlite, "sqlite: Invalid column type Text at index: 12, name: revision"},
      {"year as a blob", "zodiac_year = x'00'", RepoErrorKind::Sqlite, "sqlite: Invalid column type Blob at index: 10, name: zodiac_year"},
      {"mapping not JSON", "zodiac_mapping_snapshot = '{'", RepoErrorKind::Snapshot, "snapshot parse: snapshot JSON parse: "},
      {"mapping without a sign", "zodiac_mapping_snapshot = '{\"mapping\":{},\"currentZodiac\":\"马\"}'", RepoErrorKind::Snapshot,
       "snapshot parse: snapshot invariants: ZODIAC_MAPPING_MISSING_KEY: zodiac Rat not in mapping"},
      // The first failure in reading order decides: text columns, then money, then the rest.
      {"bad money and bad mapping", "balance = '1.234', zodiac_mapping_snapshot = '{'", RepoErrorKind::Amount,
       "amount parse: AMOUNT_TOO_MANY_DECIMALS"},
      {"rate before balance", "rate = '-2', balance = '1.234'", RepoErrorKind::Amount, "amount parse: RATE_INVALID"},
      {"unreadable text column before bad money", "rate = '0', period_id = x'00'", RepoErrorKind::Sqlite,
       "sqlite: Invalid column type Blob at index: 1, name: period_id"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "bad" + std::to_string(++n);
    insert_raw_session(id, c.set_clause);
    auto loaded = load_session_by_id(*m_db, id);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), c.want_kind);
    EXPECT_TRUE(fmt_repo_error(loaded.error()).starts_with(c.want_text)) << fmt_repo_error(loaded.error());
    // Removing the row keeps one bad row in the table at a time.
    exec("DELETE FROM session WHERE id = '" + id + "'");
  }
}

// Two sessions, with one entry of another session, show that reads are limited to the requested
// session id.
TEST_F(DbSessionRepo, EntriesFillAllFortyNineNumbers) {
  insert_raw_session("s");
  insert_raw_session("other");
  // Values follow bet_entry's column order: session id, number, amount, updated_at. This matches
  // the indexes 1 to 3 named in the stake error messages below.
  exec("INSERT INTO bet_entry VALUES ('s', 49, '10.50', 't49'), ('s', 3, '2.00', 't3'), ('other', 7, '1.00', 'tx')");

  // Only stored rows come back, ordered by number: 3 before 49 even though 49 was inserted first.
  auto stored = select_bet_entries(*m_db, "s");
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].number, 3);
  EXPECT_EQ((*stored)[1].number, 49);

  // All 49 numbers come back in order. Numbers without a row get a zero amount and the updated_at
  // text passed in, here "created".
  auto entries = load_session_entries(*m_db, "s", "created");
  ASSERT_TRUE(entries.has_value()) << fmt_repo_error(entries.error());
  ASSERT_EQ(entries->size(), 49u);
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const BetEntry& e = (*entries)[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e.number, i + 1);
    EXPECT_EQ(e.session_id, "s");
    if (e.number == 3) {
      EXPECT_EQ(e.amount.to_string(), "2.00");
      EXPECT_EQ(e.updated_at, "t3");
    } else if (e.number == 49) {
      EXPECT_EQ(e.amount.to_string(), "10.50");
      EXPECT_EQ(e.updated_at, "t49");
    } else {
      EXPECT_EQ(e.amount, money::ZERO_AMOUNT);
      EXPECT_EQ(e.updated_at, "created");
    }
  }

  // A session with no rows, even one that does not exist, still yields the full 49 filled entries.
  auto empty = load_session_entries(*m_db, "nobody", "t0");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 49u);

  // The stakes alone: the same amounts by number, nothing of the other session.
  auto stakes = load_stake_amounts(*m_db, "s");
  ASSERT_TRUE(stakes.has_value()) << fmt_repo_error(stakes.error());
  // Stakes are indexed by number and must equal the filled entries, including the zeros.
  for (const BetEntry& e : *entries) {
    SCOPED_TRACE(e.number);
    EXPECT_EQ((*stakes)[e.number], e.amount);
  }
  auto none = load_stake_amounts(*m_db, "nobody");
  ASSERT_TRUE(none.has_value());
  // With no rows at all, every number from MIN_NUMBER to MAX_NUMBER reads zero.
  for (std::uint8_t number = money::MIN_NUMBER; number <= money::MAX_NUMBER; ++number) {
    EXPECT_EQ((*none)[number], money::ZERO_AMOUNT);
  }
}

// One good row (number 1) plus one bad row. All three readers must fail with the same message, so
// a bad row is neither skipped nor read as zero.
TEST_F(DbSessionRepo, OneBadStakeRowFailsTheWholeRead) {
  struct Case {
    const char* name;
    const char* row;
    const char* want;
  };
  // Numbers outside 1..49 and amounts that fail money parsing are conversion errors naming the
  // stored type. A value of the wrong storage class is an invalid column type naming the column.
  const Case cases[] = {
      {"number 50", "('s', 50, '1.00', 't')", "sqlite: Conversion error from type Integer at index: 1, number 50 out of range 1..=49"},
      {"number 0", "('s', 0, '1.00', 't')", "sqlite: Conversion error from type Integer at index: 1, number 0 out of range 1..=49"},
      {"three decimals", "('s', 9, '1.234', 't')", "sqlite: Conversion error from type Text at index: 2, AMOUNT_TOO_MANY_DECIMALS"},
      {"amount no number", "('s', 9, 'ten', 't')", "sqlite: Conversion error from type Text at index: 2, AMOUNT_FORMAT_INVALID: `ten`"},
      {"number as text", "('s', 'x', '1.00', 't')", "sqlite: Invalid column type Text at index: 1, name: number"},
      {"amount as a blob", "('s', 9, x'31', 't')", "sqlite: Invalid column type Blob at index: 2, name: amount"},
      {"time as a blob", "('s', 9, '1.00', x'35')", "sqlite: Invalid column type Blob at index: 3, name: updated_at"},
  };
  insert_raw_session("s");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is emptied for each case, so only that case's bad row is present.
    exec("DELETE FROM bet_entry");
    // The good row comes first, so the failure is not simply the first row read.
    exec(std::string("INSERT INTO bet_entry VALUES ('s', 1, '5.00', 't'), ") + c.row);
    auto stored = select_bet_entries(*m_db, "s");
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(fmt_repo_error(stored.error()), c.want);
    auto filled = load_session_entries(*m_db, "s", "t");
    ASSERT_FALSE(filled.has_value());
    EXPECT_EQ(fmt_repo_error(filled.error()), c.want);
    auto stakes = load_stake_amounts(*m_db, "s");
    ASSERT_FALSE(stakes.has_value());
    EXPECT_EQ(fmt_repo_error(stakes.error()), c.want);
  }
}

// A second upsert on the same session and number replaces amount and time, and "12.5" is stored as
// "12.50".
TEST_F(DbSessionRepo, UpsertKeepsOneRowPerNumber) {
  insert_raw_session("s");
  ASSERT_TRUE(upsert_bet_entry(*m_db, "s", 7, money::parse_amount("5").value(), "t1").has_value());
  ASSERT_TRUE(upsert_bet_entry(*m_db, "s", 7, money::parse_amount("12.5").value(), "t2").has_value());
  EXPECT_EQ(scalar_text("SELECT group_concat(number || '=' || amount || '@' || updated_at) FROM bet_entry"), "7=12.50@t2");

  // The session must exist: the foreign key from bet_entry refuses an unknown session id.
  auto orphan = upsert_bet_entry(*m_db, "nobody", 7, money::ZERO_AMOUNT, "t");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
}

// Covers the op log's uniqueness on session and request id, growing ids, NULL request ids, exact
// read-back, and refusal of an op_type text.
TEST_F(DbSessionRepo, OperationLogRowsAndRequestIds) {
  insert_raw_session("a");
  insert_raw_session("b");
  OpLogEntry entry{.id = 0,
                   .session_id = "a",
                   .revision_before = 4,
                   .revision_after = 5,
                   .op_group_id = "g-1",
                   .op_type = OpType::Ocr,
                   .payload_json = "{\"requestId\":\"r-1\"}",
                   .request_id = "r-1",
                   .created_at = "2026-04-20T01:00:00Z"};
  auto first = insert_op_log(*m_db, entry);
  ASSERT_TRUE(first.has_value()) << first.error().message;

  // The same session with the same request id breaks the unique pair.
  auto reused = insert_op_log(*m_db, entry);
  ASSERT_FALSE(reused.has_value());
  EXPECT_EQ(reused.error().message, "UNIQUE constraint failed: bet_op_log.session_id, bet_op_log.request_id");

  // The same request id under another session is accepted and gets a larger id than the first row.
  OpLogEntry elsewhere = entry;
  elsewhere.session_id = "b";
  auto second = insert_op_log(*m_db, elsewhere);
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(*second, *first);

  OpLogEntry manual = entry;
  manual.op_type = OpType::Manual;
  // With no request id the column is NULL, and SQLite treats NULLs as distinct in a UNIQUE
  // constraint.
  manual.request_id.reset();
  ASSERT_TRUE(insert_op_log(*m_db, manual).has_value());
  ASSERT_TRUE(insert_op_log(*m_db, manual).has_value());  // rows without request id never collide

  // SELECT * hands map_op_log_row the table's own column order, in which op_type is index 5.
  auto statement = Statement::prepare(*m_db, "SELECT * FROM bet_op_log WHERE id = ?1");
  ASSERT_TRUE(statement.has_value());
  ASSERT_TRUE(statement->bind(1, *first).has_value());
  ASSERT_TRUE(statement->step().value_or(false));
  auto read = map_op_log_row(*statement);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // The read must equal the written entry once it carries the id the insert returned.
  entry.id = *first;
  EXPECT_EQ(*read, entry);

  // Stored op types are lower case, so 'Manual' must be refused when the row is mapped.
  exec("UPDATE bet_op_log SET op_type = 'Manual' WHERE id = " + std::to_string(*first));
  // Reset then rebind reruns the same prepared statement against the changed row.
  statement->reset();
  ASSERT_TRUE(statement->bind(1, *first).has_value());
  ASSERT_TRUE(statement->step().value_or(false));
  auto bad = map_op_log_row(*statement);
  ASSERT_FALSE(bad.has_value());
  // The same conversion error the ledger's undo reports: the kind of column op_type.
  EXPECT_NE(bad.error().message.find("at index: 5"), std::string::npos) << bad.error().message;
  EXPECT_NE(bad.error().message.find("unknown op_type `Manual`"), std::string::npos) << bad.error().message;
}

// Each OpType has one exact snake_case text and parses back from it. Parsing neither folds case
// nor trims spaces, and refuses a hyphen or an empty text.
TEST(DbOpType, TextsAreExact) {
  const std::pair<OpType, const char*> kinds[] = {
      {OpType::Manual, "manual"},       {OpType::Ocr, "ocr"},          {OpType::Zodiac, "zodiac"},
      {OpType::ClearNumber, "clear_number"}, {OpType::ClearAll, "clear_all"}, {OpType::Threshold, "threshold"},
      {OpType::SessionOpen, "session_open"}, {OpType::Import, "import"},     {OpType::Undo, "undo"},
      {OpType::Redo, "redo"},
  };
  for (const auto& [type, text] : kinds) {
    SCOPED_TRACE(text);
    EXPECT_EQ(op_type_text(type), text);
    EXPECT_EQ(parse_op_type(text).value(), type);
  }
  for (const char* refused : {"Manual", "manual ", " manual", "", "clear-all"}) {
    SCOPED_TRACE(refused);
    auto parsed = parse_op_type(refused);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(fmt_op_type_error(parsed.error()), std::string("unknown op_type `") + refused + "`");
  }
}

// bump_revision sets revision to next only where the row's id matches and its revision equals
// expected, and returns the number of rows changed.
TEST_F(DbSessionRepo, BumpRevisionIsACompareAndSet) {
  insert_raw_session("s", "revision = 4");
  struct Case {
    const char* name;
    const char* id;
    std::uint64_t next;
    std::uint64_t expected;
    std::int64_t want_changed;
    const char* want_stored;
  };
  // Starting at 4: expected 3 changes nothing, and an unknown id changes nothing. Expected 4 moves
  // it to 5, after which expected 4 is stale. UINT64_MAX matches nothing, giving 0 rather than an
  // error.
  const Case cases[] = {
      {"stale base", "s", 4, 3, 0, "4"},
      {"unknown session", "t", 5, 4, 0, "4"},
      {"matching base", "s", 5, 4, 1, "5"},
      {"same base again is stale", "s", 5, 4, 0, "5"},
      {"base beyond the column's range", "s", 6, UINT64_MAX, 0, "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = bump_revision(*m_db, c.next, c.id, c.expected);
    ASSERT_TRUE(changed.has_value()) << changed.error().message;
    EXPECT_EQ(*changed, c.want_changed);
    // CAST to TEXT shows the stored integer exactly.
    EXPECT_EQ(scalar_text("SELECT CAST(revision AS TEXT) FROM session WHERE id = 's'"), c.want_stored);
  }
}

// Text order is not time order when fractions differ in width ("…30Z" sorts after "…30.5Z").
TEST_F(DbSessionRepo, LatestSessionIsTheLatestInstant) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> sessions;  // id, created_at
    const char* want_latest;
  };
  // With an offset, a at 09:00+08:00 is 01:00Z, an hour before b at 02:00Z, though its text sorts
  // later. For equal instants b wins every time.
  const Case cases[] = {
      {"same width", {{"a", "2026-04-20T01:00:00Z"}, {"b", "2026-04-21T01:00:00Z"}}, "b"},
      {"fraction after a whole second", {{"a", "2026-04-20T13:30:30Z"}, {"b", "2026-04-20T13:30:30.5Z"}}, "b"},
      {"whole second after a fraction", {{"a", "2026-04-20T13:30:29.999Z"}, {"b", "2026-04-20T13:30:30Z"}}, "b"},
      {"offset other than Z", {{"a", "2026-04-20T09:00:00+08:00"}, {"b", "2026-04-20T02:00:00Z"}}, "b"},
      {"equal instants pick the same row every time", {{"a", "2026-04-20T01:00:00Z"}, {"b", "2026-04-20T01:00:00Z"}}, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty table gives a successful read with no session.
    exec("DELETE FROM session");
    auto none = load_latest_session(*m_db);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    for (const auto& [id, created_at] : c.sessions) insert_raw_session(id, std::string("created_at = '") + created_at + "'");

    auto latest = load_latest_session(*m_db);
    ASSERT_TRUE(latest.has_value()) << fmt_repo_error(latest.error());
    ASSERT_TRUE(latest->has_value());
    EXPECT_EQ((*latest)->id, c.want_latest);

    // Every fixture row has period 'p1' and the base effective date, so this lookup sees all of
    // them and must pick the same row as the latest.
    auto by_period = find_session_by_period(*m_db, "p1", "2026-04-20");
    ASSERT_TRUE(by_period.has_value());
    ASSERT_TRUE(by_period->has_value());
    EXPECT_EQ((*by_period)->id, c.want_latest);
  }
  // A different date or period finds no session.
  auto other_date = find_session_by_period(*m_db, "p1", "2026-04-21");
  ASSERT_TRUE(other_date.has_value());
  EXPECT_FALSE(other_date->has_value());
  auto other_period = find_session_by_period(*m_db, "p2", "2026-04-20");
  ASSERT_TRUE(other_period.has_value());
  EXPECT_FALSE(other_period->has_value());
}

// The newest session, and the newest one no import made, are the first in the order of the
// instant as SQLite reads it (julianday), then the text, then the id, whatever forms the stored
// texts take: fractions of every width (also below a millisecond, which that instant rounds),
// imports' 00:00Z stamps, other offsets and separators, texts that are no time at all. It holds
// with the lookup indexes the program makes at start-up and without them, as in an older file.
TEST_F(DbSessionRepo, NewestSessionsComeInTheOrderOfTheirInstantForEveryText) {
  const std::vector<std::string> texts = {
      "2026-04-20T13:30:30Z", "2026-04-20T13:30:30.5Z", "2026-04-20T13:30:30.25Z", "2026-04-20T13:30:29.9996Z",
      "2026-04-20T13:30:30.0004Z", "2026-04-20T13:30:30.000Z", "2026-04-20T13:30:30.123456789Z",
      "2026-04-20T00:00:00Z", "2026-04-21T00:00:00Z", "2026-04-20T23:59:59.999999Z", "2026-04-21T05:30:30+08:00",
      "2026-04-20 23:30:31", "2026-04-20T24:00:00Z", "2026-04-19T31:00:00Z", "2026-02-31T00:00:00Z", "2026-04-21",
      "2026-04-20T13:30:30z", "yesterday", "now", "NOW", " 2461151.9", "2461151.1", "", "9999-12-31T23:59:59Z",
      "0000-01-01T00:00:00Z", "-0001-01-01T00:00:00Z", "2026-13-01T00:00:00Z", "2026-04-21T05:30:30.5+08:00",
  };
  // Computes the expected winner directly in SQL. julianday gives NULL for text it cannot read,
  // and NULL sorts below every value under DESC, so such rows rank after real instants and are
  // ordered by text, then id.
  const auto reference = [&](bool skip_imported) {
    auto statement = Statement::prepare(
        *m_db, "SELECT id, (SELECT op_type = 'import' AND revision_before = 0 AND revision_after = 0 FROM bet_op_log "
               "WHERE session_id = session.id ORDER BY id LIMIT 1) FROM session "
               "ORDER BY julianday(created_at) DESC, created_at DESC, id DESC");
    EXPECT_TRUE(statement.has_value());
    while (statement->step().value_or(false)) {
      // A true flag marks a session whose first log row is an import from revision 0 to 0; when
      // skipping imports, the next row in order is taken.
      if (skip_imported && statement->column_int64(1).value_or(0) != 0) continue;
      return statement->column_text(0).value_or("?");
    }
    return std::string("<none>");
  };
  // Runs the two repository readers under test on the same fixture.
  const auto product = [&](bool skip_imported) {
    auto found = skip_imported ? load_latest_session_not_imported(*m_db) : load_latest_session(*m_db);
    EXPECT_TRUE(found.has_value()) << fmt_repo_error(found.error());
    return found.has_value() && found->has_value() ? (*found)->id : std::string("<none>");
  };

  // A fixed seed makes all 600 rounds reproducible.
  std::mt19937 random(20261216);
  // The same rounds run first without the lookup indexes and then with them, so adding an index
  // must not change which row wins.
  for (const bool indexed : {false, true}) {
    if (indexed) {
      ASSERT_TRUE(ensure_lookup_indexes(*m_db).has_value());
    }
    for (int round = 0; round < 300; ++round) {
      SCOPED_TRACE(::testing::Message() << "indexed " << indexed << ", round " << round);
      exec("DELETE FROM bet_op_log; DELETE FROM session");
      // Each round holds 1 to 8 sessions.
      const int count = 1 + static_cast<int>(random() % 8);
      std::string listed;
      for (int i = 0; i < count; ++i) {
        const std::string& text = texts[random() % texts.size()];
        // The position keeps ids unique within a round, while the random letter varies their
        // order, so the id tie-break is exercised when texts are equal.
        const std::string id = std::string(1, static_cast<char>('a' + random() % 6)) + std::to_string(i);
        const bool imported = random() % 3 == 0;
        insert_raw_session(id, "created_at = '" + text + "'");
        // Each session gets one log row from revision 0 to 0: an import for about one in three,
        // otherwise session_open.
        exec("INSERT INTO bet_op_log (session_id, revision_before, revision_after, op_group_id, op_type, payload_json, "
             "request_id, created_at) VALUES ('" + id + "', 0, 0, 'g', '" + (imported ? "import" : "session_open") +
             "', '{}', NULL, 't')");
        // The listed fixture goes into the trace, so a failing round shows its data.
        listed += id + "=" + text + (imported ? " (import)" : "") + "; ";
      }
      SCOPED_TRACE(listed);
      EXPECT_EQ(product(false), reference(false));
      EXPECT_EQ(product(true), reference(true));
    }
  }
}

// The newest row has a zero rate. load_latest_session reports that row's error rather than falling
// back to the older session.
TEST_F(DbSessionRepo, LatestSessionThatDoesNotMapIsAnError) {
  insert_raw_session("old");
  insert_raw_session("new", "created_at = '2026-05-01T00:00:00Z', rate = '0'");
  auto latest = load_latest_session(*m_db);
  ASSERT_FALSE(latest.has_value());
  EXPECT_EQ(fmt_repo_error(latest.error()), "amount parse: RATE_INVALID");
}

}  // namespace
}  // namespace kestrova::db
