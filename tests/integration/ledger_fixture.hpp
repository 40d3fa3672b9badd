// A migrated database file in a temporary folder, a clock the test sets, and ids counted up
// from one, for the ledger's integration tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "app/ledger/mutation.hpp"
#include "app/ledger/session.hpp"
#include "core/beijing_time.hpp"
#include "infra/db/connection.hpp"
#include "infra/db/migrations.hpp"
#include "infra/db/open.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::ledger::testing {

// The instant of an RFC 3339 text; the test fails on a text that does not read.
inline beijing_time::Instant at(std::string_view text) {
  const auto parsed = beijing_time::parse_rfc3339(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  if (!parsed) return beijing_time::Instant{};
  return beijing_time::Instant(std::chrono::seconds(parsed->unix_seconds) + std::chrono::nanoseconds(parsed->nanosecond));
}

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_database(m_dir / "kestrova.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    m_db.emplace(std::move(*opened));
    auto migrated = db::run_migrations(*m_db, db::program_migrations());
    ASSERT_TRUE(migrated.has_value());
    // The indexes the program makes at start-up.
    ASSERT_TRUE(db::ensure_lookup_indexes(*m_db).has_value());
  }

  db::Connection& db() { return *m_db; }

  void set_now(std::string_view text) { m_clock.set(at(text)); }
  beijing_time::Instant now() const { return m_clock.now(); }

  // The clock reads what set_now gave; every id drawn is "00000000-0000-4000-8000-" and a
  // 12-digit count.
  app::Context context() { return app::Context{m_clock, m_ids}; }

  static std::string fmt_uuid(int n) {
    std::string tail = std::to_string(n);
    return "00000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
  }

  // Starts a session at the current clock and returns its id.
  std::string start_session(std::string balance = "500000.00", std::string rate = "47") {
    const MutationResult result = start_new_session(db(), {"2026001", std::move(balance), std::move(rate)}, context());
    EXPECT_TRUE(result.ok) << result.message.value_or("");
    return result.snapshot ? result.snapshot->session_id : std::string();
  }

  MutationResult bet(const std::string& session, std::uint8_t number, std::string amount, std::uint64_t base) {
    return place_bet(db(), PlaceBetArgs{session, number, std::move(amount), base}, context());
  }

  void exec(const std::string& sql) {
    auto done = db().execute(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
  }

  std::int64_t scalar_int(const std::string& sql) {
    auto statement = db::Statement::prepare(db(), sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    if (!statement) return -1;
    EXPECT_TRUE(statement->step().value_or(false)) << sql;
    return statement->column_int64(0).value_or(-1);
  }

  std::string scalar_text(const std::string& sql) {
    auto statement = db::Statement::prepare(db(), sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    if (!statement) return "<no statement>";
    if (!statement->step().value_or(false)) return "<no row>";
    return statement->column_text(0).value_or("<not text>");
  }

  // Everything a failed change must leave untouched, as one comparable text.
  std::string ledger_state() {
    return scalar_text("SELECT (SELECT group_concat(id || ':' || revision || ':' || balance, ';') FROM session) || '|' || "
                       "(SELECT ifnull(group_concat(session_id || ':' || number || ':' || amount, ';'), '') "
                       " FROM bet_entry) || '|' || (SELECT count(*) FROM bet_op_log)");
  }

  // A stored draw: open time as Beijing text, fetched at the given Unix second.
  void insert_draw(const std::string& date, int special, const std::string& open_time, std::int64_t fetched_at) {
    exec("INSERT OR REPLACE INTO lottery_draw (draw_date, expect, special_number, open_code, open_time, fetched_source, "
         "fetched_at) VALUES ('" + date + "', '2026001', " + std::to_string(special) + ", '1,2,3,4,5,6+" +
         std::to_string(special) + "', '" + open_time + "', 'test', " + std::to_string(fetched_at) + ")");
  }

  kestrova::testing::TempDir m_dir;
  std::optional<db::Connection> m_db;
  app::ManualClock m_clock{at("2026-05-01T02:00:00Z")};
  app::SequentialIds m_ids;
};

}  // namespace kestrova::ledger::testing
