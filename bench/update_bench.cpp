// The update paths' costs: the start-up check against a manifest on 127.0.0.1 that names no
// newer release (its own request and the updater's, both over HTTPS), and the verification of
// a 20 MB package. Run from a Release build:
//   build/bench/update_bench
#include <benchmark/benchmark.h>

#include <random>

#include "app/update/checks.hpp"
#include "core/text.hpp"
#include "infra/net/net.hpp"
#include "infra/update/minisign.hpp"
#include "support/release_site.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kestrova;

// Argument 0: the server keeps the connection open between requests; 1: it closes it after
// every reply, so each check makes two TLS handshakes.
void BM_StartupCheckNoUpdate(benchmark::State& state) {
  testing::TempDir site;
  std::filesystem::create_directories(site.path() / "api/v1/updates");
  testing::write_file(site / "api/v1/updates/latest.json", R"({"version":"0.1.2","minSupportedVersion":"0.1.0"})");
  testing::SiteServer https(site.path(), {}, state.range(0) == 0);
  testing::ReleaseKeys keys;

  update::UpdateServices services;
  const std::string endpoint = https.origin() + "/api/v1/updates/latest.json?target={{target}}";
  services.env = [&](const char*) -> std::optional<std::string> { return endpoint; };
  services.updater = update::UpdaterConfig{true, {endpoint}, keys.public_key(), ""};
  services.runtime = std::make_shared<update::UpdaterRuntime>();
  services.runtime->current_version = "0.1.2";
  services.runtime->tls = https.tls();

  for (auto _ : state) {
    auto status = update::run_startup_update_check(services, [](std::function<void()> task) { task(); });
    if (status.status != update::StartupStatus::UpToDate) state.SkipWithError(status.message.c_str());
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_StartupCheckNoUpdate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_VerifyPackage20MB(benchmark::State& state) {
  testing::TempDir dir;
  std::string package(20 * 1000 * 1000, '\0');
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= package.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(package.data() + i, &word, 8);
  }
  testing::write_file(dir / "package", package);
  testing::ReleaseKeys keys;
  auto signature = update::parse_minisign_signature(keys.sign(dir / "package", "version:1.0.0 target:linux-x86_64"));
  auto key = update::parse_minisign_public_key(keys.public_key());
  if (!signature || !key) {
    state.SkipWithError("no signature");
    return;
  }
  for (auto _ : state) {
    auto verified = update::verify_minisign(*key, *signature, text::as_bytes(package));
    if (!verified) state.SkipWithError(verified.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(package.size()));
}
BENCHMARK(BM_VerifyPackage20MB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
