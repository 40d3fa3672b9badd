// A 49-number bet in the program's window: the program's start-up, the real GTK shell and bridge,
// the real command table and the program's own page in its two windows. Two benchmarks, timed in
// the page's script (wall time):
//   BM_PagePress: all 49 cells ticked, then one press of "提交下注", from the press until the
//     header shows the revision of the 49th booking with nothing ticked, and the next frame;
//   BM_BareBridgeRoundTrips (the reference): the same 49 chained cmd_place_bet calls sent straight
//     to the injected bridge function, each on the revision the previous reply gave, nothing drawn.
// The ticking and the amount are set before the clock starts. After the bare calls the page is
// behind the core; a press of "撤销" (refused as stale, nothing undone) brings the stored state
// back on screen. "drawn" is the time until the page's text shows the result, before its frame.
// From a Release build, under Xvfb (bench/window_page.sh):
//   bench/window_page.sh build-rel/bench/window_page_bench
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "frontend/assets.hpp"
#include "main/command_table.hpp"
#include "main/startup.hpp"
#include "shell/app.hpp"
#include "shell/app_context.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/temp_dir.hpp"
#include "window_bench.hpp"

namespace {

using namespace kestrova;

// The bench's helpers in the page; each answers through the bench's message handler.
constexpr std::string_view SCRIPT = R"JS(
window.kestrovaBench = (() => {
  const { done, until, frame, fail } = window.kestrovaBenchKit;
  const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  const cell = (n) => document.querySelector(`[aria-label="号码 ${String(n).padStart(2, '0')}"]`);
  const revisionShown = () => {
    const label = [...document.querySelectorAll('span')].find((s) => s.textContent === '版本：');
    return label ? Number(label.nextElementSibling.textContent.slice(1)) : NaN;
  };
  const tickedShown = () => {
    const label = [...document.querySelectorAll('main span')].find((s) => s.textContent.startsWith('已选 '));
    return label ? Number(label.textContent.slice(3)) : NaN;
  };
  const call = async (command, payload) => JSON.parse(await window.__kestrovaIpc(command, JSON.stringify(payload)));
  const setAmount = (text) => {
    const input = [...document.querySelectorAll('label')].find((l) => l.textContent.includes('金额（Decimal 字符串）')).querySelector('input');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };

  return {
    ready: () => until(() => cell(49) && button('提交下注') && !Number.isNaN(revisionShown())).then(() => done('ready')),
    press: (amount) =>
      (async () => {
        for (let n = 1; n <= 49; n++) if (cell(n).getAttribute('aria-pressed') !== 'true') cell(n).click();
        setAmount(amount);
        await until(() => tickedShown() === 49 && !button('提交下注').disabled);
        await frame();
        const want = revisionShown() + 49;
        const start = performance.now();
        button('提交下注').click();
        await until(() => revisionShown() === want && tickedShown() === 0);
        const drawn = performance.now() - start;
        await frame();
        done(JSON.stringify({ ms: performance.now() - start, drawn }));
      })().catch(fail),
    bare: () =>
      (async () => {
        const { sessionId, revision } = (await call('cmd_get_session_snapshot', {})).value;
        let base = revision;
        const start = performance.now();
        for (let number = 1; number <= 49; number++) {
          const reply = await call('cmd_place_bet', { args: { sessionId, number, amount: '1', baseRevision: base } });
          if (!reply.ok || !reply.value.ok) throw new Error('bet refused: ' + JSON.stringify(reply).slice(0, 200));
          base = reply.value.newRevision;
        }
        const ms = performance.now() - start;
        // The page is behind now: its undo is refused as stale and puts the stored state on screen.
        await until(() => !button('撤销').disabled);
        button('撤销').click();
        await until(() => revisionShown() === base);
        done(JSON.stringify({ ms }));
      })().catch(fail),
  };
})();
)JS";

kestrova::bench::PageDriver* driver = nullptr;

// Runs one timed step of the page: its "ms" are the iteration's time, its other figures counters.
void run_step(benchmark::State& state, const std::string& call) {
  for (auto _ : state) {
    const std::string reply = driver->run(call);
    if (reply.empty() || reply.starts_with("error")) {
      state.SkipWithError(reply.empty() ? "no answer from the page" : reply.c_str());
      return;
    }
    const auto figures = nlohmann::json::parse(reply);
    state.SetIterationTime(figures["ms"].get<double>() / 1000.0);
    for (const auto& [name, value] : figures.items()) {
      if (name != "ms") state.counters[name + "_ms"] = value.get<double>();
    }
  }
}

int g_press = 0;
// The first amount pressed; KESTROVA_BENCH_AMOUNT=20000 puts every payout above the balance, so
// the cells are drawn breached (pulsing, with their glow) from the first press on.
const long g_amount = std::getenv("KESTROVA_BENCH_AMOUNT") != nullptr ? std::atol(std::getenv("KESTROVA_BENCH_AMOUNT")) : 1;

void BM_PagePress(benchmark::State& state) {
  // Another amount each time, so that every press changes all 49 cells.
  run_step(state, "kestrovaBench.press('" + std::to_string(g_amount + g_press++ % 9) + "')");
}
BENCHMARK(BM_PagePress)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareBridgeRoundTrips(benchmark::State& state) { run_step(state, "kestrovaBench.bare()"); }
BENCHMARK(BM_BareBridgeRoundTrips)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("window_page_bench: no display (run bench/window_page.sh)\n", stderr);
    return 1;
  }
  testing::TempDir dir;
  // The program's environment, with the database in a fresh folder, recognition offline, and the
  // updater and draw sources pointed at a closed port on this machine.
  const std::map<std::string, std::string> own = {
      {"KESTROVA_DB_PATH", (dir.path() / "k.db").string()},
      {"KESTROVA_CLOUD_HTTP_OFFLINE", "1"},
      {"KESTROVA_UPDATER_ENDPOINT", "http://127.0.0.1:9/api/v1/updates/latest.json?target={{target}}"},
      {"KESTROVA_DRAW_SOURCES", std::string(KESTROVA_SOURCE_DIR) + "/tests/fixtures/draw_sources_loopback.json"},
  };
  const startup::Environment env = kestrova::bench::environment_with(own);
  auto launched = startup::launch(env, [] { return shell::build_app_context(frontend::frontend_assets(), "0.1.2"); });
  shell::AppHandle& app = *launched.app;

  int status = 0;
  const int loop = shell::gtk::run(launched.context, command_table::dispatch_command, app, [&status](shell::AppHandle&) {
    status = kestrova::bench::run_benchmarks_in_page(SCRIPT, driver, "window_page_bench");
  });
  benchmark::Shutdown();
  return loop != 0 ? loop : status;
}
