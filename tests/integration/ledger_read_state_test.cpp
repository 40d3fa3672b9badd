// Every reply that reports figures shows one state of the file while another connection (as a
// second copy of the program would) commits a bet on the drawn number after each statement the
// replying connection runs: its revision, its stakes, its totals and its profit or loss must
// all belong to that one state.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/csv/import.hpp"
#include "app/draws/history_calendar.hpp"
#include "app/ledger/profit_loss.hpp"
#include "app/ledger/snapshot.hpp"
#include "infra/db/open.hpp"
#include "integration/ledger_fixture.hpp"

namespace kestrova::ledger::testing {
namespace {

constexpr std::uint8_t DRAWN = 7;

// "N.00" for N whole units.
std::string units_text(std::int64_t units) { return std::to_string(units) + ".00"; }

// Whole units of an "N.00" text, -1 for any other text.
std::int64_t units_of(const std::string& text) {
  if (!text.ends_with(".00") || text.size() < 4) return -1;
  return std::stoll(text.substr(0, text.size() - 3));
}

// Every bet is 1.00 on the drawn number, paid at 47: a session holding T keeps T and pays 47 T.
std::string result_of_total(std::int64_t units) {
  if (units == 0) return "±0.00";
  std::string text(1, '-');
  text += units_text(46 * units);
  return text;
}

class LedgerReadState : public LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // 22:00 Beijing on 2026-05-01; that day's draw (7) was published at 21:30 and fetched at 21:31.
    set_now("2026-05-01T14:00:00Z");
    m_session = start_session();
    insert_draw("2026-05-01", DRAWN, "2026-05-01 21:30:00", 1777642260);
    auto other = db::open_database(m_dir / "kestrova.db");
    ASSERT_TRUE(other.has_value());
    m_writer.emplace(std::move(*other));
    sqlite3_trace_v2(db().handle(), SQLITE_TRACE_PROFILE, &LedgerReadState::after_statement, this);
  }

  void TearDown() override { sqlite3_trace_v2(db().handle(), 0, nullptr, nullptr); }

  // After each finished statement of the replying connection, unless it holds the write lock
  // (which the other connection would wait for), the other one commits one more bet.
  static int after_statement(unsigned, void* self, void*, void*) {
    auto& test = *static_cast<LedgerReadState*>(self);
    const bool writing = sqlite3_txn_state(test.db().handle(), "main") == SQLITE_TXN_WRITE;
    if (writing) test.m_quiet_until_write = false;
    if (test.m_paused || test.m_quiet_until_write || writing) return 0;
    test.commit_other_bet();
    return 0;
  }

  void commit_other_bet() {
    auto session = db::load_session_by_id(*m_writer, m_session);
    ASSERT_TRUE(session.has_value() && session->has_value());
    const MutationResult placed =
        place_bet(*m_writer, PlaceBetArgs{m_session, DRAWN, "1", (*session)->revision}, context());
    ASSERT_TRUE(placed.ok) << placed.message.value_or("");
    ++m_other_commits;
  }

  std::uint64_t current_revision() {
    m_paused = true;
    auto session = db::load_session_by_id(db(), m_session);
    m_paused = false;
    EXPECT_TRUE(session.has_value() && session->has_value());
    return session && *session ? (*session)->revision : 0;
  }

  // The session's revision counts its bets, each 1.00 on the drawn number; the total, that
  // number's stake and the result must be those of the same count.
  static void expect_one_state(const SessionSnapshot& snapshot) {
    const auto bets = static_cast<std::int64_t>(snapshot.revision);
    EXPECT_EQ(snapshot.total_amount, units_text(bets));
    EXPECT_EQ(snapshot.entries.at(DRAWN - 1).amount, units_text(bets));
    EXPECT_EQ(snapshot.session_profit_loss, result_of_total(bets));
  }

  std::string m_session;
  std::optional<db::Connection> m_writer;
  bool m_paused = false;
  // Quiet until the replying connection takes the write lock: a change that reads before its
  // transaction would otherwise always be stale.
  bool m_quiet_until_write = false;
  int m_other_commits = 0;
};

TEST_F(LedgerReadState, EveryReplyShowsOneStateWhileAnotherConnectionCommits) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    struct Reply {
      const char* name;
      std::function<void()> ask_and_check;
    };
    const Reply replies[] = {
        {"cmd_get_session_snapshot",
         [&] {
           auto snapshot = current_session_snapshot(db(), now());
           ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text();
           expect_one_state(*snapshot);
         }},
        {"the day's session at its start",
         [&] {
           const MutationResult started = start_new_session(db(), {"2026001", "500000", "47"}, context());
           ASSERT_TRUE(started.ok && started.snapshot) << started.message.value_or("");
           EXPECT_EQ(started.snapshot->session_id, m_session);
           expect_one_state(*started.snapshot);
         }},
        {"a bet's own reply",
         [&] {
           const std::uint64_t base = current_revision();
           const MutationResult placed = place_bet(db(), PlaceBetArgs{m_session, DRAWN, "1", base}, context());
           ASSERT_TRUE(placed.ok && placed.snapshot) << placed.message.value_or("");
           EXPECT_EQ(placed.snapshot->revision, base + 1);
           expect_one_state(*placed.snapshot);
         }},
        {"a stale bet's cached snapshot",
         [&] {
           const MutationResult stale = place_bet(db(), PlaceBetArgs{m_session, DRAWN, "1", 0}, context());
           ASSERT_EQ(stale.code, ErrorCode::StaleRevision);
           ASSERT_TRUE(stale.cached.has_value());
           expect_one_state(*stale.cached);
           // The revision it names is the one its cached copy shows.
           EXPECT_EQ(stale.server_revision, stale.cached->revision);
           EXPECT_EQ(stale.message, "STALE_REVISION: base=0, server=" + std::to_string(stale.cached->revision));
         }},
        {"an import's reply",
         [&] {
           // The file holds 1.00 on the drawn number, as every other change does.
           m_paused = true;
           auto stored = db::load_session_by_id(db(), m_session);
           m_paused = false;
           ASSERT_TRUE(stored.has_value() && stored->has_value());
           const db::Session& target = **stored;
           m_quiet_until_write = true;
           csv::ImportSource source{target.id, target.period_id, target.effective_date, target.zodiac_year,
                                    target.zodiac_mapping_snapshot, target.rate, target.balance,
                                    {{DRAWN, money::Amount::from_cents_literal(100)}}, std::nullopt};
           const csv::ImportResult imported = csv::apply_import_to_session(
               db(), target, source, target.revision, false, false, {}, context());
           ASSERT_TRUE(imported.ok && imported.preview && imported.preview->snapshot)
               << imported.message.value_or("");
           expect_one_state(*imported.preview->snapshot);
         }},
        {"cmd_get_day_summary",
         [&] {
           auto summary = draws::day_summary(db(), "2026-05-01", now());
           ASSERT_TRUE(summary.has_value()) << summary.error();
           const std::int64_t total = units_of(summary->total_amount);
           ASSERT_GT(total, 0);
           ASSERT_EQ(summary->top_numbers.size(), 1U);
           EXPECT_EQ(summary->top_numbers[0], (draws::TopNumber{DRAWN, units_text(total)}));
           EXPECT_EQ(summary->profit_loss, result_of_total(total));
         }},
        {"cmd_get_month_profit_loss",
         [&] {
           auto month = month_profit_loss(db(), "2026-05", now());
           ASSERT_TRUE(month.has_value()) << month.error();
           EXPECT_EQ(month->days_with_draw, 1U);
           // Only the result is shown; it is -46 T of some total T exactly when one state was read.
           ASSERT_TRUE(month->total_profit_loss.has_value());
           const std::int64_t loss = units_of(month->total_profit_loss->substr(1));
           EXPECT_EQ(month->total_profit_loss->front(), '-');
           EXPECT_TRUE(loss > 0 && loss % 46 == 0) << *month->total_profit_loss;
         }},
    };
    for (const Reply& reply : replies) {
      SCOPED_TRACE(reply.name);
      const int before = m_other_commits;
      reply.ask_and_check();
      // The other connection did commit while the reply was being read.
      EXPECT_GE(m_other_commits - before, 2);
    }
  }
}

// Three other connections, as three more copies of the program would, bet on the session as
// fast as they can while this one keeps sending a bet based on a revision long gone: every stale
// reply names the revision of the state its cached copy shows, and that copy is one state. The
// replying connection lingers a millisecond after each statement it runs outside the write
// lock, as a loaded machine makes it, so the others commit in between.
TEST_F(LedgerReadState, StaleRepliesShowOneStateWhileThreeOtherWritersCommit) {
  sqlite3_trace_v2(
      db().handle(), SQLITE_TRACE_PROFILE,
      [](unsigned, void* self, void*, void*) {
        auto* connection = static_cast<sqlite3*>(self);
        if (sqlite3_txn_state(connection, "main") != SQLITE_TXN_WRITE) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
      },
      db().handle());
  std::atomic<bool> done{false};
  std::atomic<int> commits{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      auto opened = db::open_database(m_dir / "kestrova.db");
      if (!opened) return;
      app::ManualClock clock{now()};
      app::RandomIds ids;
      const app::Context own{clock, ids};
      while (!done.load()) {
        auto session = db::load_session_by_id(*opened, m_session);
        if (!session || !*session) return;
        if (place_bet(*opened, PlaceBetArgs{m_session, DRAWN, "1", (*session)->revision}, own).ok) ++commits;
      }
    });
  }
  int stale_replies = 0;
  while (stale_replies < 200 || commits.load() < 200) {
    const MutationResult stale = place_bet(db(), PlaceBetArgs{m_session, DRAWN, "1", 0}, context());
    if (stale.code != ErrorCode::StaleRevision) continue;  // a busy file: nothing to compare
    ++stale_replies;
    ASSERT_TRUE(stale.cached.has_value());
    ASSERT_EQ(stale.server_revision, stale.cached->revision) << "after " << stale_replies << " stale replies";
    expect_one_state(*stale.cached);
  }
  done = true;
  for (auto& writer : writers) writer.join();
  EXPECT_GE(commits.load(), 200);
}

}  // namespace
}  // namespace kestrova::ledger::testing
