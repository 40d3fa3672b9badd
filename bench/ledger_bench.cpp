// Cost of the ledger's heavier reads: an undo on a short and on a long log, with nothing kept
// from the command before; undos and redos deep in a streak on a long log, against that single
// undo; the day's first undo and its snapshot behind a year of earlier sessions, against none;
// the start and the snapshot of the day's session behind one, ten and a hundred years of daily
// sessions, beside the newest session by its indexed creation text; the first undo in a
// session with 200,000 newer log rows above it, beside one in the newest session; a streak of
// undos alternating between two sessions, beside one in a single session; the history list
// and the month profit or loss on a database that holds ten years of daily sessions with stakes
// and draws; and a bet and the snapshot in the day's session, with the day's draw published
// (so each works out the session's result) and without. Run from a Release build:
//   build/bench/ledger_bench --benchmark_filter='Undo|Redo|Snapshot|Session' --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true
// The bet and snapshot figures are meant to be set beside those of another build of the same
// file, runs of the two alternating:
//   build/bench/ledger_bench --benchmark_filter='BetInTheDaysSession|SnapshotOfTheDaysBets'
#include "app/context.hpp"
#include "app/ledger/history.hpp"
#include "app/ledger/op_log.hpp"
#include "app/ledger/profit_loss.hpp"
#include "app/ledger/session.hpp"
#include "app/ledger/snapshot.hpp"
#include "core/beijing_time.hpp"
#include "app/ledger/undo.hpp"
#include "infra/db/connection.hpp"
#include "infra/db/migrations.hpp"
#include "infra/db/open.hpp"
#include "infra/db/session_repo.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace kestrova;

void check(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "ledger bench setup failed: {}\n", what);
    std::abort();
  }
}

db::Connection open_migrated(const std::filesystem::path& path) {
  auto opened = db::open_database(path);
  check(opened.has_value(), "open");
  check(db::run_migrations(*opened, db::program_migrations()).has_value(), "migrate");
  check(db::ensure_lookup_indexes(*opened).has_value(), "lookup indexes");
  return std::move(*opened);
}

// 2026-05-01T02:03:04Z and ids counted up.
app::ManualClock fixed_clock{beijing_time::Instant(std::chrono::seconds(1777600984))};
app::SequentialIds counted_ids;
app::Context fixed_context() { return app::Context{fixed_clock, counted_ids}; }

// A session whose log holds `rows` rows: its opening row and rows - 1 one-cent bets cycling
// over the 49 numbers, each a group of its own, as place bet would have written them.
std::string seed_log(db::Connection& connection, int rows, app::Context& context) {
  const ledger::MutationResult started = ledger::start_new_session(connection, {"bench", "500000", "47"}, context);
  check(started.ok, "start session");
  const std::string id = started.snapshot->session_id;
  check(connection.execute("BEGIN IMMEDIATE").has_value(), "begin");
  std::array<std::int64_t, 50> cents{};
  for (int i = 1; i < rows; ++i) {
    const auto number = static_cast<std::uint8_t>((i - 1) % 49 + 1);
    const auto before = money::Amount::from_cents(cents[number]).value();
    const auto after = money::Amount::from_cents(++cents[number]).value();
    check(db::upsert_bet_entry(connection, id, number, after, "2026-05-01T02:03:04Z").has_value(), "stake");
    const db::OpLogEntry entry{
        .id = 0,
        .session_id = id,
        .revision_before = static_cast<std::uint64_t>(i - 1),
        .revision_after = static_cast<std::uint64_t>(i),
        .op_group_id = context.new_uuid(),
        .op_type = db::OpType::Manual,
        .payload_json = ledger::manual_payload(number, before, money::Amount::from_cents(1).value(), after),
        .request_id = std::nullopt,
        .created_at = "2026-05-01T02:03:04Z",
    };
    check(db::insert_op_log(connection, entry).has_value(), "log row");
  }
  check(connection.execute(fmt::format("UPDATE session SET revision = {} WHERE id = '{}'", rows - 1, id)).has_value(),
        "revision");
  check(connection.execute("COMMIT").has_value(), "commit");
  return id;
}

// Undo of the newest bet of session `id`, whose log holds `rows` rows; between iterations the
// undo's row, the restored stake and the revision are put back, so every iteration sees the
// same log, and the kept stacks are forgotten, as after another connection's write.
void time_undo_of_newest_bet(benchmark::State& state, db::Connection& connection, app::Context& context,
                             const std::string& id, int rows) {
  const auto base = static_cast<std::uint64_t>(rows - 1);
  const int last_number = (rows - 2) % 49 + 1;
  const std::int64_t last_row = connection.last_insert_rowid();
  const std::string restore = fmt::format(
      "DELETE FROM bet_op_log WHERE id > {3}; UPDATE session SET revision = {0} WHERE id = '{1}'; "
      "INSERT OR REPLACE INTO bet_entry (session_id, number, amount, updated_at) "
      "SELECT '{1}', {2}, amount, updated_at FROM bench_saved",
      base, id, last_number, last_row);
  check(connection.execute(fmt::format("CREATE TEMP TABLE bench_saved AS SELECT amount, updated_at FROM bet_entry "
                                       "WHERE session_id = '{}' AND number = {}",
                                       id, last_number))
            .has_value(),
        "save stake");

  for (auto _ : state) {
    const ledger::MutationResult result = ledger::undo_last_group(connection, id, base, context);
    state.PauseTiming();
    check(result.ok, "undo");
    check(connection.execute(restore).has_value(), "restore");
    state.ResumeTiming();
  }
}

void BM_UndoLastGroup(benchmark::State& state) {
  kestrova::testing::TempDir dir;
  db::Connection connection = open_migrated(dir / "kestrova.db");
  app::Context context = fixed_context();
  const int rows = static_cast<int>(state.range(0));
  const std::string id = seed_log(connection, rows, context);
  time_undo_of_newest_bet(state, connection, context, id, rows);
  state.counters["log_rows"] = rows;
}
BENCHMARK(BM_UndoLastGroup)->Arg(10)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// One step of a streak on a 10,000-row log, at depth m = the argument: the first m - 1 undos
// (and, for redo, all m) are done untimed and their pages checkpointed, then each of the 300
// iterations times the next undo (redo) of the same streak, which so runs from depth m to
// m + 299; every run meets its checkpoints at the same points.
constexpr int STREAK_LOG_ROWS = 10'000;
constexpr int STREAK_STEPS = 300;

struct Streak {
  kestrova::testing::TempDir dir;
  db::Connection connection;
  app::Context context = fixed_context();
  std::string id;
  std::uint64_t base;

  Streak() : connection(open_migrated(dir / "kestrova.db")) {
    id = seed_log(connection, STREAK_LOG_ROWS, context);
    base = static_cast<std::uint64_t>(STREAK_LOG_ROWS - 1);
  }

  void undo() {
    check(ledger::undo_last_group(connection, id, base++, context).ok, "undo");
  }
  void redo() {
    check(ledger::redo_last_group(connection, id, base++, context).ok, "redo");
  }
  void checkpoint() { check(connection.execute("PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "checkpoint"); }
};

void BM_UndoInStreak(benchmark::State& state) {
  Streak streak;
  for (std::int64_t i = 1; i < state.range(0); ++i) streak.undo();
  streak.checkpoint();
  for (auto _ : state) streak.undo();
  state.counters["log_rows"] = STREAK_LOG_ROWS;
}
BENCHMARK(BM_UndoInStreak)->Arg(1)->Arg(1'000)->Arg(2'000)->Iterations(STREAK_STEPS)->Unit(benchmark::kMillisecond);

void BM_RedoAfterUndos(benchmark::State& state) {
  Streak streak;
  for (std::int64_t i = 0; i < state.range(0); ++i) streak.undo();
  streak.checkpoint();
  for (auto _ : state) streak.redo();
  state.counters["log_rows"] = STREAK_LOG_ROWS;
}
BENCHMARK(BM_RedoAfterUndos)->Arg(2'000)->Iterations(STREAK_STEPS)->Unit(benchmark::kMillisecond);

// A whole streak of m undos, timed as one: linear in m when every step costs the same.
void BM_UndoStreakOf(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto streak = std::make_unique<Streak>();
    streak->checkpoint();
    state.ResumeTiming();
    for (std::int64_t i = 0; i < state.range(0); ++i) streak->undo();
    state.PauseTiming();
    streak.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UndoStreakOf)->Arg(1'000)->Arg(2'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Ten years of one session a day (3,650), each with ten stakes, and a published draw every day.
struct TenYears {
  kestrova::testing::TempDir dir;
  db::Connection connection;

  TenYears() : connection(open_migrated(dir / "kestrova.db")) {
    const std::string mapping = zodiac::write_snapshot_json(zodiac::generate_by_rule(zodiac::Zodiac::Horse));
    check(connection.execute("BEGIN IMMEDIATE").has_value(), "begin");
    const std::int64_t first_day = beijing_time::days_from_civil(2016, 5, 1);
    for (int day = 0; day < 3650; ++day) {
      const std::int64_t noon_utc = (first_day + day) * beijing_time::SECONDS_PER_DAY + 4 * 3600;  // 12:00 at +08:00
      const std::string created_at = beijing_time::unix_to_rfc3339_z(noon_utc).value();
      const std::string date = beijing_time::beijing_date_text(noon_utc);
      const std::string id = fmt::format("session-{:05}", day);
      check(connection
                .execute(fmt::format(
                    "INSERT INTO session (id, period_id, created_at, closed_at, effective_date, rate, total_cap, "
                    "balance, warn_pct, exceed_pct, zodiac_year, zodiac_mapping_snapshot, revision) VALUES "
                    "('{}', 'p{}', '{}', NULL, '{}', '47', '0.00', '500000.00', 0, 0, '丙午马年', '{}', 10)",
                    id, day, created_at, created_at.substr(0, 10), mapping))
                .has_value(),
            "session");
      for (int k = 0; k < 10; ++k) {
        check(connection
                  .execute(fmt::format("INSERT INTO bet_entry (session_id, number, amount, updated_at) VALUES "
                                       "('{}', {}, '{}.00', '{}')",
                                       id, (day + k * 5) % 49 + 1, 10 + k, created_at))
                  .has_value(),
              "stake");
      }
      check(connection
                .execute(fmt::format("INSERT INTO lottery_draw (draw_date, expect, special_number, open_code, "
                                     "open_time, fetched_source, fetched_at) VALUES ('{0}', '{1}', {2}, '1,2,3,4,5,6+{2}', "
                                     "'{0} 21:30:00', 'bench', {3})",
                                     date, day, day % 49 + 1, noon_utc + 9 * 3600 + 31 * 60))
                .has_value(),
            "draw");
    }
    check(connection.execute("COMMIT").has_value(), "commit");
  }
};

// `sessions` earlier days (one a day, 1,000 one-cent bets each in the log), then the day's
// session with its opening row and one bet, 2026-05-01 at 02:03:04Z.
struct DayAfterSessions {
  kestrova::testing::TempDir dir;
  db::Connection connection;
  app::Context context = fixed_context();
  std::string today;

  explicit DayAfterSessions(int sessions) : connection(open_migrated(dir / "kestrova.db")) {
    const std::string mapping = zodiac::write_snapshot_json(zodiac::generate_by_rule(zodiac::Zodiac::Horse));
    check(connection.execute("BEGIN IMMEDIATE").has_value(), "begin");
    const std::int64_t first_day = beijing_time::days_from_civil(2026, 5, 1) - sessions;
    for (int day = 0; day < sessions; ++day) {
      const std::string created_at =
          beijing_time::unix_to_rfc3339_z((first_day + day) * beijing_time::SECONDS_PER_DAY + 4 * 3600).value();
      const std::string id = fmt::format("session-{:05}", day);
      check(connection
                .execute(fmt::format(
                    "INSERT INTO session (id, period_id, created_at, closed_at, effective_date, rate, total_cap, "
                    "balance, warn_pct, exceed_pct, zodiac_year, zodiac_mapping_snapshot, revision) VALUES "
                    "('{0}', 'p{1}', '{2}', NULL, '{3}', '47', '0.00', '500000.00', 0, 0, '丙午马年', '{4}', 999); "
                    "INSERT INTO bet_op_log (session_id, revision_before, revision_after, op_group_id, op_type, "
                    "payload_json, request_id, created_at) VALUES ('{0}', 0, 1, '{0}-open', 'session_open', '{{}}', "
                    "NULL, '{2}'); "
                    "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 999) "
                    "INSERT INTO bet_op_log (session_id, revision_before, revision_after, op_group_id, op_type, "
                    "payload_json, request_id, created_at) SELECT '{0}', i, i + 1, '{0}-' || i, 'manual', "
                    "'{{\"after\":\"0.01\",\"before\":\"0.00\",\"input\":\"0.01\",\"number\":1}}', NULL, '{2}' FROM r",
                    id, day, created_at, created_at.substr(0, 10), mapping))
                .has_value(),
            "earlier session");
    }
    check(connection.execute("COMMIT").has_value(), "commit");
    today = seed_log(connection, 2, context);
  }
};

// The first undo of the day (nothing kept from before), with a year of earlier sessions in the
// file against none: the walk back through the day's short log stops at its first row.
void BM_UndoInTheDayAfterSessions(benchmark::State& state) {
  DayAfterSessions data(static_cast<int>(state.range(0)));
  time_undo_of_newest_bet(state, data.connection, data.context, data.today, 2);
  state.counters["earlier_sessions"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_UndoInTheDayAfterSessions)->Arg(0)->Arg(365)->Unit(benchmark::kMillisecond);

// The snapshot of the day's working session, found past the sessions an import made, with a
// year of earlier sessions in the file against none.
void BM_SnapshotOfTheDayAfterSessions(benchmark::State& state) {
  DayAfterSessions data(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto snapshot = ledger::current_session_snapshot(data.connection, fixed_clock.now());
    check(snapshot.has_value() && snapshot->session_id == data.today, "snapshot");
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["earlier_sessions"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SnapshotOfTheDayAfterSessions)->Arg(0)->Arg(365)->Unit(benchmark::kMillisecond);

// A session `id` created at `created_at` whose log holds its opening row and `rows` - 1 one-cent
// bets on number 1, each a group of its own; `kind` names the opening row's kind (an import
// that created its session writes `import`, revision 0 to 0).
void add_session(db::Connection& connection, const std::string& id, const std::string& created_at, int rows,
                 std::string_view kind = "session_open") {
  static const std::string mapping = zodiac::write_snapshot_json(zodiac::generate_by_rule(zodiac::Zodiac::Horse));
  check(connection
            .execute(fmt::format(
                "INSERT INTO session (id, period_id, created_at, closed_at, effective_date, rate, total_cap, "
                "balance, warn_pct, exceed_pct, zodiac_year, zodiac_mapping_snapshot, revision) VALUES "
                "('{0}', 'p', '{1}', NULL, '{2}', '47', '0.00', '500000.00', 0, 0, '丙午马年', '{3}', {4}); "
                "INSERT INTO bet_op_log (session_id, revision_before, revision_after, op_group_id, op_type, "
                "payload_json, request_id, created_at) VALUES ('{0}', 0, 0, '{0}-open', '{5}', '{{}}', NULL, '{1}'); "
                "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < {4}) "
                "INSERT INTO bet_op_log (session_id, revision_before, revision_after, op_group_id, op_type, "
                "payload_json, request_id, created_at) SELECT '{0}', i - 1, i, '{0}-' || i, 'manual', "
                "'{{\"after\":\"0.01\",\"before\":\"0.00\",\"input\":\"0.01\",\"number\":1}}', NULL, '{1}' "
                "FROM r WHERE {4} > 0",
                id, created_at, created_at.substr(0, 10), mapping, rows - 1, kind))
            .has_value(),
        "session");
}

// ---- The day's working session behind years of earlier ones

// `sessions` days of one session each, up to the day before 2026-05-01 (at 12:00 +08:00, every
// other one with a fraction of its own width, as the program writes them), a session an import
// stamped at 00:00Z of 2026-05-02 (newest by time, never the working one), and the day's session
// at 01:00:00.25Z. The program's start-up indexes are made, as it makes them.
struct YearsOfSessions {
  kestrova::testing::TempDir dir;
  db::Connection connection;
  app::Context context = fixed_context();

  explicit YearsOfSessions(int sessions, int today_rows = 3) : connection(open_migrated(dir / "kestrova.db")) {
    check(connection.execute("BEGIN IMMEDIATE").has_value(), "begin");
    const std::int64_t first_day = beijing_time::days_from_civil(2026, 5, 1) - sessions;
    constexpr std::array<std::string_view, 4> FRACTIONS = {"", ".5", "", ".123456"};
    for (int day = 0; day < sessions; ++day) {
      std::string created_at =
          beijing_time::unix_to_rfc3339_z((first_day + day) * beijing_time::SECONDS_PER_DAY + 4 * 3600).value();
      created_at.insert(created_at.size() - 1, FRACTIONS[static_cast<std::size_t>(day) % FRACTIONS.size()]);
      add_session(connection, fmt::format("session-{:05}", day), created_at, 3);
    }
    add_session(connection, "imported", "2026-05-02T00:00:00Z", 1, "import");
    add_session(connection, "today", "2026-05-01T01:00:00.25Z", today_rows);
    check(connection.execute("COMMIT").has_value(), "commit");
  }
};

YearsOfSessions& years_of_sessions(int sessions) {
  static std::map<int, std::unique_ptr<YearsOfSessions>> kept;
  auto& data = kept[sessions];
  if (!data) data = std::make_unique<YearsOfSessions>(sessions);
  return *data;
}

// The start of the day's session when it exists: the newest session no import made is found and
// answered with its snapshot, nothing written.
void BM_StartOfTheDaysSession(benchmark::State& state) {
  YearsOfSessions& data = years_of_sessions(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const ledger::MutationResult result = ledger::start_new_session(data.connection, {"bench", "500000", "47"}, data.context);
    check(result.ok && result.snapshot->session_id == "today", "start");
    benchmark::DoNotOptimize(result);
  }
  state.counters["sessions"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_StartOfTheDaysSession)->Arg(365)->Arg(3'650)->Arg(36'500)->Unit(benchmark::kMillisecond);

void BM_SnapshotOfTheDaysSession(benchmark::State& state) {
  YearsOfSessions& data = years_of_sessions(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto snapshot = ledger::current_session_snapshot(data.connection, fixed_clock.now());
    check(snapshot.has_value() && snapshot->session_id == "today", "snapshot");
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["sessions"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SnapshotOfTheDaysSession)->Arg(365)->Arg(3'650)->Arg(36'500)->Unit(benchmark::kMillisecond);

// The same snapshot on a busy day: the day's session has 200,000 log rows of its own (its first
// row is looked up to tell it from an import's session), behind a year of sessions.
void BM_SnapshotOfABusyDaysSession(benchmark::State& state) {
  static YearsOfSessions data(365, 200'000);
  for (auto _ : state) {
    auto snapshot = ledger::current_session_snapshot(data.connection, fixed_clock.now());
    check(snapshot.has_value() && snapshot->session_id == "today", "snapshot");
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["day_log_rows"] = 200'000;
}
BENCHMARK(BM_SnapshotOfABusyDaysSession)->Unit(benchmark::kMillisecond);

// The reference: the newest session by the indexed creation text, its row mapped, on a kept
// statement (it takes the import's session, which the product passes over).
void BM_NewestSessionByIndexedText(benchmark::State& state) {
  YearsOfSessions& data = years_of_sessions(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto statement = db::Statement::prepare(
        data.connection, fmt::format("SELECT {} FROM session ORDER BY created_at DESC LIMIT 1", db::SESSION_COLUMNS));
    check(statement.has_value() && statement->step().value_or(false), "newest");
    auto session = db::map_session_row(*statement);
    check(session.has_value(), "map");
    benchmark::DoNotOptimize(session);
  }
  state.counters["sessions"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_NewestSessionByIndexedText)->Arg(365)->Arg(3'650)->Arg(36'500)->Unit(benchmark::kMillisecond);

// For comparison, what the newest-session read cost before: every session sorted by its instant.
void BM_NewestSessionBySortingEverySession(benchmark::State& state) {
  YearsOfSessions& data = years_of_sessions(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto statement = db::Statement::prepare(
        data.connection, fmt::format("SELECT {} FROM session ORDER BY julianday(created_at) DESC, created_at DESC, "
                                     "id DESC LIMIT 1",
                                     db::SESSION_COLUMNS));
    check(statement.has_value() && statement->step().value_or(false), "newest");
    auto session = db::map_session_row(*statement);
    check(session.has_value(), "map");
    benchmark::DoNotOptimize(session);
  }
  state.counters["sessions"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_NewestSessionBySortingEverySession)->Arg(365)->Arg(3'650)->Arg(36'500)->Unit(benchmark::kMillisecond);

// ---- Undo in a session that is not the newest

// Session "older" (1,000 log rows) at the bottom of the log, `NEWER_ROWS` rows of 200 later
// sessions above it, and session "newest" (1,000 rows) on top: the first undo in either, with
// nothing kept from before, should cost the same.
constexpr int NEWER_ROWS = 200'000;

struct UndoBelowNewerRows {
  kestrova::testing::TempDir dir;
  db::Connection connection;
  app::Context context = fixed_context();

  UndoBelowNewerRows() : connection(open_migrated(dir / "kestrova.db")) {
    check(connection.execute("BEGIN IMMEDIATE").has_value(), "begin");
    add_session(connection, "older", "2025-01-01T04:00:00Z", 1'000);
    for (int i = 0; i < 200; ++i) {
      add_session(connection, fmt::format("filler-{:03}", i), fmt::format("2025-02-01T04:{:02}:{:02}Z", i / 60, i % 60),
                  NEWER_ROWS / 200);
    }
    add_session(connection, "newest", "2026-05-01T01:00:00Z", 1'000);
    check(connection.execute("COMMIT").has_value(), "commit");
  }
};

UndoBelowNewerRows& undo_below_newer_rows() {
  static UndoBelowNewerRows data;
  return data;
}

// Undo of the newest bet of `id` (999 changes, revision 999); the undo's row and the revision are
// put back between iterations, a write of this connection's own, so nothing is kept across.
void time_first_undo(benchmark::State& state, UndoBelowNewerRows& data, const std::string& id) {
  const std::int64_t last_row = data.connection.last_insert_rowid();
  const std::string restore =
      fmt::format("DELETE FROM bet_op_log WHERE id > {}; UPDATE session SET revision = 999 WHERE id = '{}'", last_row, id);
  for (auto _ : state) {
    const ledger::MutationResult result = ledger::undo_last_group(data.connection, id, 999, data.context);
    state.PauseTiming();
    check(result.ok, "undo");
    check(data.connection.execute(restore).has_value(), "restore");
    state.ResumeTiming();
  }
  state.counters["newer_rows"] = id == "older" ? NEWER_ROWS : 0;
}

void BM_FirstUndoInTheNewestSession(benchmark::State& state) {
  time_first_undo(state, undo_below_newer_rows(), "newest");
}
BENCHMARK(BM_FirstUndoInTheNewestSession)->Unit(benchmark::kMillisecond);

void BM_FirstUndoBelowNewerRows(benchmark::State& state) {
  time_first_undo(state, undo_below_newer_rows(), "older");
}
BENCHMARK(BM_FirstUndoBelowNewerRows)->Unit(benchmark::kMillisecond);

// A streak of undos alternating between two sessions of 10,000 log rows each in one file (the
// first one's rows below the second's), against a streak in one of them: each iteration is one
// undo, the next step of its session's streak.
struct TwoStreaks {
  kestrova::testing::TempDir dir;
  db::Connection connection;
  app::Context context = fixed_context();
  std::array<std::uint64_t, 2> base{STREAK_LOG_ROWS - 1, STREAK_LOG_ROWS - 1};

  TwoStreaks() : connection(open_migrated(dir / "kestrova.db")) {
    check(connection.execute("BEGIN IMMEDIATE").has_value(), "begin");
    add_session(connection, "first", "2026-04-30T04:00:00Z", STREAK_LOG_ROWS);
    add_session(connection, "second", "2026-05-01T01:00:00Z", STREAK_LOG_ROWS);
    check(connection.execute("COMMIT").has_value(), "commit");
    check(connection.execute("PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "checkpoint");
  }

  void undo(int which) {
    const std::string id = which == 0 ? "first" : "second";
    check(ledger::undo_last_group(connection, id, base[static_cast<std::size_t>(which)]++, context).ok, "undo");
  }
};

void BM_UndoStreakAlternatingSessions(benchmark::State& state) {
  TwoStreaks streaks;
  int which = 0;
  for (auto _ : state) {
    streaks.undo(which);
    which = 1 - which;
  }
  state.counters["log_rows"] = STREAK_LOG_ROWS;
}
BENCHMARK(BM_UndoStreakAlternatingSessions)->Iterations(STREAK_STEPS)->Unit(benchmark::kMillisecond);

void BM_UndoStreakInOneOfTwoSessions(benchmark::State& state) {
  TwoStreaks streaks;
  for (auto _ : state) streaks.undo(0);
  state.counters["log_rows"] = STREAK_LOG_ROWS;
}
BENCHMARK(BM_UndoStreakInOneOfTwoSessions)->Iterations(STREAK_STEPS)->Unit(benchmark::kMillisecond);

TenYears& ten_years() {
  static TenYears data;
  return data;
}

void BM_ListSessionHistory(benchmark::State& state) {
  db::Connection& connection = ten_years().connection;
  const auto offset = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto rows = ledger::list_session_history(connection, std::nullopt, offset);
    check(rows.has_value() && rows->size() == 100, "history");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListSessionHistory)->Arg(0)->Arg(3'000)->Unit(benchmark::kMillisecond);

void BM_MonthProfitLoss(benchmark::State& state) {
  db::Connection& connection = ten_years().connection;
  const beijing_time::Instant now{std::chrono::seconds(1777600984)};
  for (auto _ : state) {
    auto month = ledger::month_profit_loss(connection, "2021-05", now);
    check(month.has_value() && month->days_with_draw == 31, "month");
    benchmark::DoNotOptimize(month);
  }
}
BENCHMARK(BM_MonthProfitLoss)->Unit(benchmark::kMillisecond);

// ---- A bet and the snapshot in the day's session

// The day's session at 22:00 Beijing on 2026-05-01 with a one-cent stake on every number and,
// with `with_draw`, that day's draw (7) published at 21:30, so every reply works out the result.
struct DaysBets {
  kestrova::testing::TempDir dir;
  db::Connection connection;
  app::ManualClock clock{beijing_time::Instant(std::chrono::seconds(1777644000))};
  app::SequentialIds ids;
  std::string id;
  std::uint64_t revision = 0;
  bool drawn = false;

  explicit DaysBets(bool with_draw) : connection(open_migrated(dir / "kestrova.db")) {
    const ledger::MutationResult started = ledger::start_new_session(connection, {"bench", "500000", "47"}, context());
    check(started.ok, "start session");
    id = started.snapshot->session_id;
    for (std::uint8_t number = 1; number <= 49; ++number) bet(number);
    if (with_draw) {
      check(connection
                .execute("INSERT INTO lottery_draw (draw_date, expect, special_number, open_code, open_time, "
                         "fetched_source, fetched_at) VALUES ('2026-05-01', '2026001', 7, '1,2,3,4,5,6+7', "
                         "'2026-05-01 21:30:00', 'bench', 1777642260)")
                .has_value(),
            "draw");
      drawn = true;
    }
  }

  app::Context context() { return app::Context{clock, ids}; }

  void bet(std::uint8_t number) {
    const ledger::MutationResult placed = ledger::place_bet(connection, {id, number, "0.01", revision}, context());
    check(placed.ok && placed.snapshot.has_value(), "bet");
    check(placed.snapshot->session_profit_loss.has_value() == drawn, "bet's result");
    ++revision;
  }
};

void BM_BetInTheDaysSession(benchmark::State& state) {
  DaysBets day(state.range(0) != 0);
  unsigned next = 0;
  for (auto _ : state) day.bet(static_cast<std::uint8_t>(next++ % 49 + 1));
  state.counters["drawn"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_BetInTheDaysSession)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SnapshotOfTheDaysBets(benchmark::State& state) {
  DaysBets day(state.range(0) != 0);
  for (auto _ : state) {
    auto snapshot = ledger::current_session_snapshot(day.connection, day.clock.now());
    check(snapshot.has_value() && snapshot->session_profit_loss.has_value() == (state.range(0) != 0), "snapshot");
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["drawn"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SnapshotOfTheDaysBets)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
