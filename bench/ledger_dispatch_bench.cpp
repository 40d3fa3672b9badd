// One bet through the whole command path (JSON in, argument reading, lock, ledger rules,
// snapshot, JSON out) against the bare SQL of one bet with its statements kept prepared, in the
// same run and on the same schema; the figure that matters is the ratio of the two. Both count
// the pages each bet adds to the write-ahead log. Run from a Release build:
//   build/bench/ledger_dispatch_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <utility>

#include "support/dispatch.hpp"

namespace {

using kestrova::testing::CommandFixture;

std::string start_session(CommandFixture& fx) {
  auto reply = fx.call("cmd_start_new_session", R"({"args":{"periodId":"BENCH","balance":"500000.00","rate":"47"}})");
  return nlohmann::json::parse(reply.json).at("snapshot").at("sessionId").get<std::string>();
}

// Pages each commit adds to the write-ahead log, counted by a hook that checkpoints at 1000
// pages as SQLite's own hook does, so that what is measured goes on as it would.
class WalPages {
 public:
  explicit WalPages(sqlite3* db) { sqlite3_wal_hook(db, &WalPages::hook, this); }

  void report(benchmark::State& state) const {
    state.counters["wal_pages_per_bet"] = m_commits == 0 ? 0.0 : static_cast<double>(m_pages) / static_cast<double>(m_commits);
  }

 private:
  static int hook(void* self, sqlite3* db, const char* name, int frames) {
    auto& counter = *static_cast<WalPages*>(self);
    counter.m_pages += frames >= counter.m_last ? frames - counter.m_last : frames;
    counter.m_last = frames;
    ++counter.m_commits;
    if (frames >= 1000) {
      sqlite3_wal_checkpoint(db, name);
      counter.m_last = 0;
    }
    return SQLITE_OK;
  }

  int m_last = 0;
  std::int64_t m_pages = 0;
  std::int64_t m_commits = 0;
};

WalPages count_wal_pages(CommandFixture& fx) { return WalPages(fx.state().db.lock()->handle()); }

void BM_PlaceBetThroughDispatch(benchmark::State& state) {
  CommandFixture fx;
  fx.skip_reply_form_check();
  std::string id = start_session(fx);
  const WalPages pages = count_wal_pages(fx);
  std::uint64_t revision = 0;
  int number = 1;
  for (auto _ : state) {
    auto reply = fx.call("cmd_place_bet", R"({"args":{"sessionId":")" + id + R"(","number":)" +
                                              std::to_string(number) + R"(,"amount":"1","baseRevision":)" +
                                              std::to_string(revision) + "}}");
    if (reply.json.find(R"({"ok":true)") != 0) std::abort();
    ++revision;
    number = number % 49 + 1;
    benchmark::DoNotOptimize(reply.json.data());
  }
  pages.report(state);
}
BENCHMARK(BM_PlaceBetThroughDispatch)->Unit(benchmark::kMicrosecond);

// The bare SQL of one bet, every statement prepared once and reset between uses: inside one
// BEGIN IMMEDIATE the session read, the number's stake, the upsert of the stake plus 1.00, the
// log row (a group id of its own and the time of the bet, as every bet has; its payload put
// together with snprintf) and the revision compare-and-set, then COMMIT and the reads the
// snapshot needs: the session and its stakes again, the default rate and the day's draw. Every
// column of every row is read as text. The rows written hold what a bet writes: a stake that
// has grown and a time that has moved, so that no write is skipped as unchanged. No JSON, no
// rules: the floor a bet through the command table is held to.
struct Baseline {
  sqlite3* db;
  std::string id;
  std::map<const char*, sqlite3_stmt*> kept;
  std::uint64_t group_seed = 0x9e3779b97f4a7c15ULL;

  ~Baseline() {
    for (auto& [sql, stmt] : kept) sqlite3_finalize(stmt);
  }

  template <class Bind, class Row>
  void run(const char* sql, Bind&& bind, Row&& row) {
    sqlite3_stmt*& stmt = kept[sql];
    if (stmt == nullptr && sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
    bind(stmt);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) benchmark::DoNotOptimize(sqlite3_column_text(stmt, i));
      row(stmt);
    }
    if (rc != SQLITE_DONE) std::abort();
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }

  template <class Bind>
  void run(const char* sql, Bind&& bind) {
    run(sql, std::forward<Bind>(bind), [](sqlite3_stmt*) {});
  }

  void bind_id(sqlite3_stmt* stmt, int index) { sqlite3_bind_text(stmt, index, id.c_str(), -1, SQLITE_TRANSIENT); }

  // A distinct version-4 shaped id per bet, spread over the key space as random ids are, drawn
  // without the random-number generator the program uses.
  std::string next_group_id() {
    const auto mix = [](std::uint64_t z) {
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      return z ^ (z >> 31);
    };
    group_seed += 0x9e3779b97f4a7c15ULL;
    const std::uint64_t hi = mix(group_seed), lo = mix(group_seed ^ 0x5555);
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xfff),
                  static_cast<unsigned>(lo >> 52), static_cast<unsigned long long>(lo & 0xffffffffffffULL));
    return text;
  }

  // Now as RFC 3339 UTC text with nanoseconds, as a bet's time is written.
  static std::string time_text() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
    const std::time_t whole = seconds.count();
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count()));
    return text;
  }

  void one_bet(int number, std::int64_t revision) {
    static const char* const select_session =
        "SELECT id, period_id, created_at, closed_at, effective_date, rate, total_cap, balance, warn_pct, "
        "exceed_pct, zodiac_year, zodiac_mapping_snapshot, revision FROM session WHERE id = ?1";
    const std::string group = next_group_id();
    const std::string time = time_text();
    run("BEGIN IMMEDIATE", [](sqlite3_stmt*) {});
    run(select_session, [&](sqlite3_stmt* s) { bind_id(s, 1); });
    long long before_cents = 0;
    run(
        "SELECT amount FROM bet_entry WHERE session_id = ?1 AND number = ?2",
        [&](sqlite3_stmt* s) {
          bind_id(s, 1);
          sqlite3_bind_int(s, 2, number);
        },
        [&](sqlite3_stmt* s) {
          long long whole = 0;
          unsigned fraction = 0;
          std::sscanf(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "%lld.%u", &whole, &fraction);
          before_cents = whole * 100 + fraction;
        });
    const long long after_cents = before_cents + 100;
    char after[32];
    std::snprintf(after, sizeof after, "%lld.%02lld", after_cents / 100, after_cents % 100);
    char payload[128];
    std::snprintf(payload, sizeof payload, R"({"after":"%s","before":"%lld.%02lld","input":"1.00","number":%d})", after,
                  before_cents / 100, before_cents % 100, number);
    run("INSERT INTO bet_entry (session_id, number, amount, updated_at) VALUES (?1, ?2, ?3, ?4) ON CONFLICT("
        "session_id, number) DO UPDATE SET amount = excluded.amount, updated_at = excluded.updated_at",
        [&](sqlite3_stmt* s) {
          bind_id(s, 1);
          sqlite3_bind_int(s, 2, number);
          sqlite3_bind_text(s, 3, after, -1, SQLITE_STATIC);
          sqlite3_bind_text(s, 4, time.c_str(), -1, SQLITE_STATIC);
        });
    run("INSERT INTO bet_op_log (session_id, revision_before, revision_after, op_group_id, op_type, payload_json, "
        "request_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7)",
        [&](sqlite3_stmt* s) {
          bind_id(s, 1);
          sqlite3_bind_int64(s, 2, revision);
          sqlite3_bind_int64(s, 3, revision + 1);
          sqlite3_bind_text(s, 4, group.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(s, 5, "manual", -1, SQLITE_STATIC);
          sqlite3_bind_text(s, 6, payload, -1, SQLITE_STATIC);
          sqlite3_bind_text(s, 7, time.c_str(), -1, SQLITE_STATIC);
        });
    run("UPDATE session SET revision = ?1 WHERE id = ?2 AND revision = ?3", [&](sqlite3_stmt* s) {
      sqlite3_bind_int64(s, 1, revision + 1);
      bind_id(s, 2);
      sqlite3_bind_int64(s, 3, revision);
    });
    run("COMMIT", [](sqlite3_stmt*) {});
    run(select_session, [&](sqlite3_stmt* s) { bind_id(s, 1); });
    run("SELECT session_id, number, amount, updated_at FROM bet_entry WHERE session_id = ?1 ORDER BY number",
        [&](sqlite3_stmt* s) { bind_id(s, 1); });
    run("SELECT value FROM settings_kv WHERE key = ?1",
        [&](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, "default_rate", -1, SQLITE_STATIC); });
    run("SELECT draw_date, expect, special_number, open_code, open_time, fetched_source, fetched_at FROM "
        "lottery_draw WHERE draw_date = ?1",
        [&](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, "2026-12-16", -1, SQLITE_STATIC); });
  }
};

void BM_PlaceBetBaselineSql(benchmark::State& state) {
  CommandFixture fx;
  std::string id = start_session(fx);
  const WalPages pages = count_wal_pages(fx);
  auto db = fx.state().db.lock();
  Baseline baseline{db->handle(), id, {}};
  std::int64_t revision = 0;
  int number = 1;
  for (auto _ : state) {
    baseline.one_bet(number, revision);
    ++revision;
    number = number % 49 + 1;
  }
  pages.report(state);
}
BENCHMARK(BM_PlaceBetBaselineSql)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
