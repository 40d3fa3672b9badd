// Cost of opening the database at start-up (fresh file, up-to-date file, the first start on a
// large file an older version left, which makes the lookup indexes once, and a later start on it
// with and without the quick check the program makes of its file) and of one settings
// load, which every recognition call and settings command pays. Run from a Release build:
//   build/bench/storage_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include "infra/db/connection.hpp"
#include "infra/db/file_check.hpp"
#include "infra/db/migrations.hpp"
#include "infra/db/open.hpp"
#include "infra/db/settings_store.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace kestrova;

db::Connection open_or_die(const std::filesystem::path& path) {
  auto opened = db::open_database(path);
  if (!opened) std::abort();
  return std::move(*opened);
}

// As start-up does it: the migrations, then the lookup indexes beside the schema.
void migrate_or_die(db::Connection& connection) {
  if (!db::run_migrations(connection, db::program_migrations())) std::abort();
  if (!db::ensure_lookup_indexes(connection)) std::abort();
}

void remove_database(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
}

void BM_OpenAndMigrateFreshFile(benchmark::State& state) {
  testing::TempDir dir;
  const auto path = dir / "kestrova.db";
  for (auto _ : state) {
    {
      db::Connection connection = open_or_die(path);
      migrate_or_die(connection);
    }
    state.PauseTiming();
    remove_database(path);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenAndMigrateFreshFile)->Unit(benchmark::kMicrosecond);

void BM_OpenAndMigrateUpToDateFile(benchmark::State& state) {
  testing::TempDir dir;
  const auto path = dir / "kestrova.db";
  {
    db::Connection connection = open_or_die(path);
    migrate_or_die(connection);
  }
  for (auto _ : state) {
    db::Connection connection = open_or_die(path);
    migrate_or_die(connection);
  }
}
BENCHMARK(BM_OpenAndMigrateUpToDateFile)->Unit(benchmark::kMicrosecond);

// The first start of this version on a file an older one left: 36,500 sessions (a hundred years
// of days) and 365,000 log rows, without the lookup indexes, which the start makes once; beside
// a start on that same file once they exist.
struct OlderFile {
  testing::TempDir dir;
  std::filesystem::path path = dir / "kestrova.db";

  OlderFile() {
    db::Connection connection = open_or_die(path);
    if (!db::run_migrations(connection, db::program_migrations())) std::abort();
    const std::string sql =
        "BEGIN IMMEDIATE;"
        "WITH RECURSIVE d(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM d WHERE i < 36499) "
        "INSERT INTO session SELECT 'session-' || i, 'p', strftime('%Y-%m-%dT%H:%M:%S', 2440000.5 + i) || "
        "CASE i % 2 WHEN 0 THEN '' ELSE '.5' END || 'Z', NULL, date(2440000.5 + i), '47', '0.00', '500000.00', 0, 0, "
        "'y', '{}', 9 FROM d;"
        "WITH RECURSIVE r(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM r WHERE i < 364999) "
        "INSERT INTO bet_op_log (session_id, revision_before, revision_after, op_group_id, op_type, payload_json, "
        "request_id, created_at) SELECT 'session-' || (i / 10), i % 10, i % 10 + 1, 'g' || i, 'manual', '{}', NULL, "
        "'2026-05-01T00:00:00Z' FROM r;"
        "COMMIT;";
    if (!connection.execute(sql)) std::abort();
  }

  void drop_lookup_indexes(db::Connection& connection) {
    if (!connection.execute("DROP INDEX idx_session_created_instant; DROP INDEX idx_bet_op_log_session_row; "
                            "DROP INDEX idx_bet_op_log_unknown_kind")) {
      std::abort();
    }
  }
};

void BM_FirstStartOnAnOlderFile(benchmark::State& state) {
  OlderFile file;
  for (auto _ : state) {
    {
      db::Connection connection = open_or_die(file.path);
      migrate_or_die(connection);
    }
    state.PauseTiming();
    {
      db::Connection connection = open_or_die(file.path);
      file.drop_lookup_indexes(connection);
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstStartOnAnOlderFile)->Unit(benchmark::kMillisecond);

void BM_LaterStartOnThatFile(benchmark::State& state) {
  OlderFile file;
  {
    db::Connection connection = open_or_die(file.path);
    migrate_or_die(connection);
  }
  for (auto _ : state) {
    db::Connection connection = open_or_die(file.path);
    migrate_or_die(connection);
  }
}
BENCHMARK(BM_LaterStartOnThatFile)->Unit(benchmark::kMillisecond);

// The check of the whole file that every start runs beside the first commands (SQLite's
// integrity check on a connection of its own): how long a change waits at most, on this file.
void BM_WholeFileCheckOfThatFile(benchmark::State& state) {
  OlderFile file;
  {
    db::Connection connection = open_or_die(file.path);
    migrate_or_die(connection);
  }
  for (auto _ : state) {
    auto check = db::FileCheck::run(open_or_die(file.path));
    if (check->verdict().state != db::FileCheck::State::Sound) std::abort();
  }
}
BENCHMARK(BM_WholeFileCheckOfThatFile)->Unit(benchmark::kMillisecond);

void BM_LoadSettings(benchmark::State& state) {
  testing::TempDir dir;
  db::Connection connection = open_or_die(dir / "kestrova.db");
  migrate_or_die(connection);
  for (const auto& [key, value] : {std::pair{"default_rate", "47"}, std::pair{"ocr_engine", "cloud"},
                                   std::pair{"cloud_ocr_provider", "qwen-vl"},
                                   std::pair{"cloud_api_key_qwen_vl_enc", "c29tZS1lbmNyeXB0ZWQta2V5"}}) {
    if (!db::put_setting(connection, key, value)) std::abort();
  }
  for (auto _ : state) {
    auto settings = db::load_settings(connection);
    if (!settings) std::abort();
    benchmark::DoNotOptimize(settings);
  }
}
BENCHMARK(BM_LoadSettings)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
