// A 49-number bet in the program's window: the program's start-up, the real GTK shell and bridge,
// the real command table and the program's own page in its two windows. Two benchmarks, timed in
// the page's script (wall time):
//   BM_PagePress: all 49 cells ticked, then one press of "提交下注", from the press until the
//     header shows the revision of the 49th booking with nothing ticked, and the next frame;
//   BM_BareBridgeRoundTrips (the reference): the same 49 chained cmd_place_bet calls sent straight
//     to the injected bridge function, each on the revision the previous reply gave, nothing drawn.
// The ticking and the amount are set, and drawn, before the clock starts. After the bare calls the
// page is behind the core; a press of "撤销" (refused as stale, nothing undone) brings the stored
// state back on screen. Counters: "drawn", the time until the page's text shows the result, before
// its frame; "frame_wait", from there to the frame's callbacks, where the clock stops (the web
// view draws at the display's pace, so this is mostly the wait for its next refresh, whatever the
// frame costs); "frame_work", that frame's own style, layout and painting after its callbacks,
// outside the timed part; the calls' waits and the page's time between them, and the longest wait,
// where a frame drawn during the batch shows (see `calls` below); and the CPU
// time each part of the process tree and the X server used over the timed part (tree_cpu_ms in
// window_bench.hpp), where a change the page draws shows: the web process's main thread ("web")
// does its script, style, layout and painting, and the replies wait for it.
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
  const { done, until, frame, mark, fail } = window.kestrovaBenchKit;
  const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  const cell = (n) => document.querySelector(`[aria-label="号码 ${String(n).padStart(2, '0')}"]`);
  // The header's revision and the batch bar's ticked count, as numbers.
  const revisionNode = () => [...document.querySelectorAll('span')].find((s) => s.textContent === '版本：')?.nextElementSibling;
  const tickedNode = () => [...document.querySelectorAll('main span')].find((s) => s.textContent.startsWith('已选 '))?.firstElementChild;
  const shown = (node) => (node ? Number(node.textContent.replace(/^r/, '')) : NaN);
  const call = async (command, payload) => JSON.parse(await window.__kestrovaIpc(command, JSON.stringify(payload)));
  const setAmount = (text) => {
    const input = [...document.querySelectorAll('label')].find((l) => l.textContent.includes('金额（Decimal 字符串）')).querySelector('input');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  // What the page drew before the clock starts is on screen and done with: the frame that draws
  // it and a moment after. Then the bench takes the CPU times.
  const settle = async () => {
    await frame();
    await new Promise((resolve) => setTimeout(resolve, 100));
    await mark();
  };

  // When each bridge request left the page (through the bridge script's message handler) and
  // when the page read each reply (its envelope's JSON.parse).
  const sent = [];
  const read = [];
  const handler = window.webkit.messageHandlers.kestrova;
  const post = handler.postMessage;
  handler.postMessage = function (message) {
    sent.push(performance.now());
    return post.call(this, message);
  };
  const parse = JSON.parse;
  JSON.parse = function (text, reviver) {
    if (typeof text === 'string' && text.startsWith('{"ok":')) read.push(performance.now());
    return parse.call(this, text, reviver);
  };
  // The 49 calls from `start` to `end`: the time to the first send; for the first call, the second
  // and the others but the last together, from the send to the reply's read ("wait") and from the
  // read to the next send ("page"); for the last, its wait and from its read to `end`; and the
  // longest wait of all. The page's clock counts in whole milliseconds.
  const calls = (start, end) => {
    const s = sent.slice(-49), r = read.slice(-49);
    const wait = s.map((t, i) => r[i] - t);
    const page = r.map((t, i) => (i + 1 < s.length ? s[i + 1] : end) - t);
    const sum = (list) => list.reduce((a, b) => a + b, 0);
    return {
      to_first: s[0] - start,
      first_wait: wait[0], first_page: page[0], second_wait: wait[1], second_page: page[1],
      others_wait: sum(wait.slice(2, -1)), others_page: sum(page.slice(2, -1)),
      last_wait: wait[48], last_page: page[48], longest_wait: Math.max(...wait),
    };
  };

  return {
    ready: () => until(() => cell(49) && button('提交下注') && !Number.isNaN(shown(revisionNode()))).then(() => done('ready')),
    press: (amount) =>
      (async () => {
        for (let n = 1; n <= 49; n++) if (cell(n).getAttribute('aria-pressed') !== 'true') cell(n).click();
        setAmount(amount);
        const submit = button('提交下注');
        const ticked = tickedNode();
        await until(() => shown(ticked) === 49 && !submit.disabled);
        await settle();
        const revision = revisionNode();
        const want = shown(revision) + 49;
        const start = performance.now();
        submit.click();
        await until(() => shown(revision) === want && shown(ticked) === 0);
        const drawn = performance.now();
        await frame();
        const framed = performance.now();
        mark();
        // The frame's own work (style, layout and painting) follows its callbacks in the same task.
        await new Promise((resolve) => setTimeout(resolve, 0));
        const frameWork = performance.now() - framed;
        const frames = { frame_wait: framed - drawn, frame_work: frameWork };
        done(JSON.stringify({ ms: framed - start, drawn: drawn - start, ...frames, ...calls(start, drawn) }));
      })().catch(fail),
    bare: () =>
      (async () => {
        const { sessionId, revision } = (await call('cmd_get_session_snapshot', {})).value;
        let base = revision;
        await settle();
        const start = performance.now();
        for (let number = 1; number <= 49; number++) {
          const reply = await call('cmd_place_bet', { args: { sessionId, number, amount: '1', baseRevision: base } });
          if (!reply.ok || !reply.value.ok) throw new Error('bet refused: ' + JSON.stringify(reply).slice(0, 200));
          base = reply.value.newRevision;
        }
        const ms = performance.now() - start;
        mark();
        const figures = calls(start, start + ms);
        // The page is behind now: its undo is refused as stale and puts the stored state on screen.
        await until(() => !button('撤销').disabled);
        button('撤销').click();
        await until(() => shown(revisionNode()) === base);
        done(JSON.stringify({ ms, ...figures }));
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
    // The CPU each part of the tree used between the step's two marks, around its timed part.
    if (driver->marks.size() == 2) {
      for (const auto& [kind, ms] : driver->marks[1]) state.counters["cpu_" + kind + "_ms"] = ms - driver->marks[0].at(kind);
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
