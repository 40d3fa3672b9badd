// Cost of opening the database at start-up (fresh file and up-to-date file) and of one
// settings load, which every recognition call and settings command pays.
#include "infra/db/connection.hpp"
#include "infra/db/migrations.hpp"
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

void migrate_or_die(db::Connection& connection) {
  if (!db::run_migrations(connection, db::program_migrations())) std::abort();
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
