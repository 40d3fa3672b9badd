// Cost of the session files on a real database file: exporting a session with all 49 stakes
// (the write flushed to disk and renamed into place), the dry run and the apply of a 49-row
// import into it, and the preview of a file of 1 MiB that is the session's export followed by
// blank lines (one warning each), reply written, beside reading that file and counting its
// lines, the least any reading of it must do.
#include "app/context.hpp"
#include "app/csv/export.hpp"
#include "app/csv/file_io.hpp"
#include "app/csv/import.hpp"
#include "app/ledger/session.hpp"
#include "core/beijing_time.hpp"
#include "infra/db/connection.hpp"
#include "infra/db/migrations.hpp"
#include "infra/db/open.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

using namespace kestrova;

void check(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "csv bench setup failed: {}\n", what);
    std::abort();
  }
}

app::ManualClock fixed_clock{beijing_time::Instant(std::chrono::seconds(1777600984))};
app::SequentialIds counted_ids;

struct Fixture {
  testing::TempDir dir;
  db::Connection connection;
  std::string session;
  std::uint64_t revision = 0;
  csv::PathRoots roots;

  Fixture() : connection(open()), roots{std::nullopt, dir / "csv-staging"} {
    const app::Context context{fixed_clock, counted_ids};
    const auto started = ledger::start_new_session(connection, {"bench", "500000.00", "47"}, context);
    check(started.ok, "start session");
    session = started.snapshot->session_id;
    for (std::uint8_t n = 1; n <= 49; ++n) {
      const auto placed = ledger::place_bet(connection, {session, n, "100.00", revision}, context);
      check(placed.ok, "bet");
      revision = *placed.new_revision;
    }
  }

  db::Connection open() {
    auto opened = db::open_database(dir / "bench.db");
    check(opened.has_value(), "open");
    check(db::run_migrations(*opened, db::program_migrations()).has_value(), "migrate");
    return std::move(*opened);
  }

  // A 49-row file of this session, one cent on every number.
  std::filesystem::path import_file() {
    const std::filesystem::path path = dir / "import.csv";
    const app::Context context{fixed_clock, counted_ids};
    check(csv::export_session_csv(connection, session, path, roots, context).has_value(), "export");
    std::string text = testing::read_file(path);
    text = text.substr(0, text.find("number,amount,zodiac"));
    for (int n = 1; n <= 49; ++n) text += fmt::format("'{:02},0.01,x\n", n);
    testing::write_file(path, text);
    return path;
  }
};

void BM_ExportFullSession(benchmark::State& state) {
  Fixture fx;
  const auto path = fx.dir / "export.csv";
  const app::Context context{fixed_clock, counted_ids};
  for (auto _ : state) {
    auto done = csv::export_session_csv(fx.connection, fx.session, path, fx.roots, context);
    check(done.has_value(), "export");
    benchmark::DoNotOptimize(done->bytes_written);
  }
}
BENCHMARK(BM_ExportFullSession)->Unit(benchmark::kMillisecond);

void BM_ImportDryRun49Rows(benchmark::State& state) {
  Fixture fx;
  const auto path = fx.import_file();
  const app::Context context{fixed_clock, counted_ids};
  for (auto _ : state) {
    auto result = csv::import_session_csv(fx.connection, {path, fx.revision, true, std::nullopt, false}, fx.roots, context);
    check(result.ok, "dry run");
    benchmark::DoNotOptimize(result.preview);
  }
}
BENCHMARK(BM_ImportDryRun49Rows)->Unit(benchmark::kMillisecond);

void BM_ImportApply49Rows(benchmark::State& state) {
  Fixture fx;
  const auto path = fx.import_file();
  const app::Context context{fixed_clock, counted_ids};
  for (auto _ : state) {
    auto result = csv::import_session_csv(fx.connection, {path, fx.revision, false, std::nullopt, false}, fx.roots, context);
    check(result.ok, "apply");
    fx.revision = *result.new_revision;
  }
}
BENCHMARK(BM_ImportApply49Rows)->Unit(benchmark::kMillisecond);

// The session's export padded with line feeds to exactly the largest file an import reads.
std::filesystem::path blank_lines_file(Fixture& fx) {
  const std::filesystem::path path = fx.dir / "blank.csv";
  const app::Context context{fixed_clock, counted_ids};
  check(csv::export_session_csv(fx.connection, fx.session, path, fx.roots, context).has_value(), "export");
  std::string text = testing::read_file(path);
  text.resize(csv::MAX_SESSION_FILE_BYTES, '\n');
  testing::write_file(path, text);
  return path;
}

void BM_PreviewOfAMebibyteOfBlankLines(benchmark::State& state) {
  Fixture fx;
  const auto path = blank_lines_file(fx);
  const app::Context context{fixed_clock, counted_ids};
  std::size_t reply_bytes = 0;
  for (auto _ : state) {
    auto result = csv::import_session_csv(fx.connection, {path, fx.revision, true, std::nullopt, false}, fx.roots, context);
    check(result.ok && result.preview->warnings_omitted > 0, "dry run");
    const std::string reply = csv::write_import_result(result);
    reply_bytes = reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}
BENCHMARK(BM_PreviewOfAMebibyteOfBlankLines)->Unit(benchmark::kMillisecond);

void BM_ReferenceReadAndCountLinesOfTheSameFile(benchmark::State& state) {
  Fixture fx;
  const auto path = blank_lines_file(fx);
  for (auto _ : state) {
    auto bytes = csv::read_session_file(path);
    check(bytes.has_value(), "read");
    benchmark::DoNotOptimize(std::count(bytes->begin(), bytes->end(), '\n'));
  }
}
BENCHMARK(BM_ReferenceReadAndCountLinesOfTheSameFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
