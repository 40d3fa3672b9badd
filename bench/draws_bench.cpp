// The draw worker's pass when today's draw is stored (no fetch), the day summary, the calendar
// and the history list through the command table over ten years of daily sessions, and the risk
// split of 49 stakes. The day summary, the history list and the risk split run beside the bare
// SQL of the same reads; the figure that matters is the ratio of the two. Run from a Release build:
//   build/bench/draws_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/draws/lottery_scheduler.hpp"
#include "core/zodiac.hpp"
#include "infra/db/migrations.hpp"
#include "infra/db/open.hpp"
#include "support/dispatch.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono;
using kestrova::testing::CommandFixture;
namespace kd = kestrova::draws;

// A client that must never be asked: the pass under test has today's draw stored.
class NoFetch final : public kestrova::lottery::LotteryClient {
 public:
  std::expected<kestrova::lottery::FetchedDraw, std::string> fetch_latest_draw() override { std::abort(); }
};

// One statement prepared once and run to its end, every column of every row read by its storage
// class and nothing kept: the floor a reply of the same rows is held to.
class BareQuery {
 public:
  BareQuery(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) std::abort();
  }
  ~BareQuery() { sqlite3_finalize(m_stmt); }
  BareQuery(const BareQuery&) = delete;
  BareQuery& operator=(const BareQuery&) = delete;

  sqlite3_stmt* statement() { return m_stmt; }

  // Steps to the end; the number of rows.
  int run() {
    int rows = 0;
    int rc;
    while ((rc = sqlite3_step(m_stmt)) == SQLITE_ROW) {
      ++rows;
      for (int i = 0; i < sqlite3_column_count(m_stmt); ++i) {
        switch (sqlite3_column_type(m_stmt, i)) {
          case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(m_stmt, i)); break;
          case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(m_stmt, i)); break;
          case SQLITE_NULL: break;
          default:
            benchmark::DoNotOptimize(sqlite3_column_text(m_stmt, i));
            benchmark::DoNotOptimize(sqlite3_column_bytes(m_stmt, i));
        }
      }
    }
    if (rc != SQLITE_DONE) std::abort();
    sqlite3_reset(m_stmt);
    return rows;
  }

 private:
  sqlite3_stmt* m_stmt = nullptr;
};

void BM_SchedulerPassWithStoredDraw(benchmark::State& state) {
  kestrova::testing::TempDir dir;
  auto opened = kestrova::db::open_database(dir / "k.db");
  if (!opened || !kestrova::db::run_migrations(*opened, kestrova::db::program_migrations())) std::abort();
  if (!opened->execute("INSERT INTO lottery_draw VALUES ('2026-04-20','2026110',16,'c','2026-04-20 21:30:30','s',"
                       "1776691900)")) {
    std::abort();
  }
  auto connection = kd::make_worker_connection(std::move(*opened));
  // 22:00 in Beijing on 2026-04-20.
  kestrova::app::ManualClock clock(kestrova::beijing_time::Instant(sys_days(2026y / April / 20) + 14h));
  NoFetch client;
  kd::SharedDrawStatus status{kd::DrawFetching{0}};
  kd::SchedulerState scheduler;
  for (auto _ : state) {
    const kd::DrawStatus next = kd::run_scheduler_pass(*connection, clock, client, status, scheduler);
    if (!std::holds_alternative<kd::DrawKnown>(next)) std::abort();
  }
}
BENCHMARK(BM_SchedulerPassWithStoredDraw)->Unit(benchmark::kMicrosecond);

// Ten years of daily sessions from 2017-01-01, each with stakes on five numbers, and a draw on
// every day.
CommandFixture& ten_years() {
  static CommandFixture* fx = [] {
    auto* made = new CommandFixture;
    made->skip_reply_form_check();
    auto db = made->state().db.lock();
    const std::string mapping =
        kestrova::zodiac::write_snapshot_json(kestrova::zodiac::generate_by_rule(kestrova::zodiac::Zodiac::Horse));
    std::string sql = "BEGIN;";
    const auto first = sys_days(2017y / January / 1);
    for (int day = 0; day < 3650; ++day) {
      const year_month_day date(first + days(day));
      const std::string text = kestrova::beijing_time::date_text(kestrova::beijing_time::CivilDate{
          static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day())});
      const std::string id = std::string(1, 's').append(std::to_string(day));
      const std::string created = text + "T02:00:00.123Z";
      sql += "INSERT INTO session VALUES ('" + id + "','P','" + created + "',NULL,'" + text +
             "','47','0.00','500000.00',0.8,1.0,'马','" + mapping + "',0);";
      for (int k = 0; k < 5; ++k) {
        sql += "INSERT INTO bet_entry VALUES ('" + id + "'," + std::to_string((day + 7 * k) % 49 + 1) + ",'" +
               std::to_string(10 + k) + ".50','" + created + "');";
      }
      sql += "INSERT INTO lottery_draw VALUES ('" + text + "','e'," + std::to_string(day % 49 + 1) +
             ",'c','" + text + " 21:30:00','s',4102444800);";
    }
    sql += "COMMIT;";
    if (!db->execute(sql)) std::abort();
    return made;
  }();
  return *fx;
}

void BM_DaySummaryOverTenYears(benchmark::State& state) {
  CommandFixture& fx = ten_years();
  for (auto _ : state) {
    auto reply = fx.call("cmd_get_day_summary", R"({"date":"2021-06-15"})");
    if (!reply.ok || reply.json.find("profitLoss") == std::string::npos) std::abort();
    benchmark::DoNotOptimize(reply.json.data());
  }
}
BENCHMARK(BM_DaySummaryOverTenYears)->Unit(benchmark::kMicrosecond);

// What the day summary must read, by the cheapest sound means, in one read transaction: the
// stakes of the day's sessions (one pass serves the totals, the top numbers and the result),
// the day's draw and the default rate, each statement prepared once.
void BM_DaySummaryBaselineSql(benchmark::State& state) {
  CommandFixture& fx = ten_years();
  auto db = fx.state().db.lock();
  BareQuery begin(db->handle(), "BEGIN");
  BareQuery stakes(db->handle(),
                   "SELECT b.number, b.amount FROM session s INNER JOIN bet_entry b ON b.session_id = s.id "
                   "WHERE s.created_at >= '2021-06-14T16:00:00Z' AND s.created_at < '2021-06-15T16:00:00Z'");
  BareQuery draw(db->handle(),
                 "SELECT draw_date, expect, special_number, open_code, open_time, fetched_source, fetched_at "
                 "FROM lottery_draw WHERE draw_date = '2021-06-15'");
  BareQuery rate(db->handle(), "SELECT value FROM settings_kv WHERE key = 'default_rate'");
  BareQuery commit(db->handle(), "COMMIT");
  for (auto _ : state) {
    begin.run();
    if (stakes.run() != 5 || draw.run() != 1) std::abort();
    rate.run();
    commit.run();
  }
}
BENCHMARK(BM_DaySummaryBaselineSql)->Unit(benchmark::kMicrosecond);

// Not the reference: the command's own statements run bare, each prepared once, its rows read
// as the command reads them. The reference above reads less than the answer needs: it takes the
// day's sessions by their creation texts and reads only numbers and amounts, while the command
// places a session by its creation instant (a creation text is read and parsed per session,
// within a second of either bound too), tells the sessions apart, and also reads the sessions
// whose creation text is in no form the index of instants holds. What lies between this and the
// command is the command's own work; what lies between this and the reference, the reads of that
// rule.
void BM_DaySummaryOwnStatementsBare(benchmark::State& state) {
  CommandFixture& fx = ten_years();
  auto db = fx.state().db.lock();
  const std::string stakes_sql = fmt::format(
      "SELECT s.key, s.created_at, b.number, b.amount FROM ("
      "SELECT rowid AS key, id, created_at FROM session WHERE {0} >= ?1 AND {0} < ?2 "
      "UNION ALL SELECT rowid, id, created_at FROM session WHERE {0} IS NULL) s "
      "LEFT JOIN bet_entry b ON b.session_id = s.id",
      kestrova::db::SESSION_INSTANT_KEY);
  BareQuery begin(db->handle(), "BEGIN");
  BareQuery draw(db->handle(),
                 "SELECT draw_date, expect, special_number, open_code, open_time, fetched_source, fetched_at "
                 "FROM lottery_draw WHERE draw_date = ?1");
  BareQuery rate(db->handle(), "SELECT value FROM settings_kv WHERE key = ?1");
  BareQuery stakes(db->handle(), stakes_sql.c_str());
  BareQuery rollback(db->handle(), "ROLLBACK");
  // 2021-06-15 in Beijing, as Julian days with the command's second of room on either side.
  const double from = (1623686400.0 - 1) / 86400.0 + 2440587.5;
  const double to = (1623686400.0 + 86400 + 1) / 86400.0 + 2440587.5;
  for (auto _ : state) {
    begin.run();
    sqlite3_bind_text(draw.statement(), 1, "2021-06-15", -1, SQLITE_STATIC);
    if (draw.run() != 1) std::abort();
    sqlite3_bind_text(rate.statement(), 1, "default_rate", -1, SQLITE_STATIC);
    rate.run();
    sqlite3_bind_double(stakes.statement(), 1, from);
    sqlite3_bind_double(stakes.statement(), 2, to);
    if (stakes.run() != 5) std::abort();
    rollback.run();
  }
}
BENCHMARK(BM_DaySummaryOwnStatementsBare)->Unit(benchmark::kMicrosecond);

void BM_HistoryDatesOfAMonthOverTenYears(benchmark::State& state) {
  CommandFixture& fx = ten_years();
  // June 2021 in Beijing-time bounds.
  const std::string payload = R"({"fromUnix":1622476800,"toUnix":1625068800})";
  for (auto _ : state) {
    auto reply = fx.call("cmd_list_history_dates", payload);
    if (!reply.ok || nlohmann::json::parse(reply.json).size() != 30) std::abort();
    benchmark::DoNotOptimize(reply.json.data());
  }
}
BENCHMARK(BM_HistoryDatesOfAMonthOverTenYears)->Unit(benchmark::kMicrosecond);

// The page's first page of the history drawer (limit 20) and the default page (100).
void BM_HistoryPageThroughDispatch(benchmark::State& state) {
  CommandFixture& fx = ten_years();
  const std::string payload = R"({"limit":)" + std::to_string(state.range(0)) + R"(,"offset":0})";
  for (auto _ : state) {
    auto reply = fx.call("cmd_get_history", payload);
    if (!reply.ok || reply.json.find(R"([{"sessionId":"s3649")") != 0) std::abort();
    benchmark::DoNotOptimize(reply.json.data());
  }
}
BENCHMARK(BM_HistoryPageThroughDispatch)->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_HistoryPageBaselineSql(benchmark::State& state) {
  CommandFixture& fx = ten_years();
  auto db = fx.state().db.lock();
  BareQuery query(db->handle(),
                  "SELECT id, period_id, created_at, closed_at, effective_date, rate, balance, zodiac_year, revision "
                  "FROM session ORDER BY created_at DESC LIMIT ?1 OFFSET ?2");
  const auto limit = static_cast<int>(state.range(0));
  for (auto _ : state) {
    sqlite3_bind_int64(query.statement(), 1, limit);
    sqlite3_bind_int64(query.statement(), 2, 0);
    if (query.run() != limit) std::abort();
  }
}
BENCHMARK(BM_HistoryPageBaselineSql)->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond);

// A session with a stake on every number at a rate of three decimals.
struct RiskSession {
  CommandFixture fx;
  std::string id;

  RiskSession() {
    auto started = nlohmann::json::parse(
        fx.call("cmd_start_new_session", R"({"args":{"periodId":"B","balance":"500000.00","rate":"46.875"}})").json);
    id = started["snapshot"]["sessionId"];
    std::uint64_t revision = started["newRevision"];
    for (int number = 1; number <= 49; ++number) {
      auto placed = nlohmann::json::parse(
          fx.call("cmd_place_bet", R"({"args":{"sessionId":")" + id + R"(","number":)" + std::to_string(number) +
                                       R"(,"amount":")" + std::to_string(number * 37 % 500 + 1) +
                                       R"(.25","baseRevision":)" + std::to_string(revision) + "}}")
              .json);
      revision = placed["newRevision"];
    }
    fx.skip_reply_form_check();
  }
};

void BM_PreviewRiskSplitOf49Stakes(benchmark::State& state) {
  RiskSession session;
  const std::string payload = R"({"args":{"sessionId":")" + session.id + R"(","exposureCapital":"1000.00"}})";
  for (auto _ : state) {
    auto reply = session.fx.call("cmd_preview_risk_split", payload);
    if (!reply.ok) std::abort();
    benchmark::DoNotOptimize(reply.json.data());
  }
}
BENCHMARK(BM_PreviewRiskSplitOf49Stakes)->Unit(benchmark::kMicrosecond);

// The two reads of the split: the session's row and its stakes.
void BM_PreviewRiskSplitBaselineSql(benchmark::State& state) {
  RiskSession session;
  auto db = session.fx.state().db.lock();
  BareQuery row(db->handle(),
                "SELECT id, period_id, created_at, closed_at, effective_date, rate, total_cap, balance, warn_pct, "
                "exceed_pct, zodiac_year, zodiac_mapping_snapshot, revision FROM session WHERE id = ?1");
  BareQuery stakes(db->handle(),
                   "SELECT session_id, number, amount, updated_at FROM bet_entry WHERE session_id = ?1 ORDER BY number");
  for (auto _ : state) {
    sqlite3_bind_text(row.statement(), 1, session.id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stakes.statement(), 1, session.id.c_str(), -1, SQLITE_STATIC);
    if (row.run() != 1 || stakes.run() != 49) std::abort();
  }
}
BENCHMARK(BM_PreviewRiskSplitBaselineSql)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
