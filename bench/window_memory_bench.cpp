// The window program's resident memory over 50 recognitions of a 3.3 MB screenshot: the program's
// start-up (its allocator settings included), the real GTK shell and bridge, the real command table
// and cmd_run_ocr against a recognition proxy on this machine that answers at once. The page is
//   the program's own (KESTROVA_BENCH_PAGE unset, or "program"), in its two windows: each
//     screenshot is chosen in the drop zone's file input, its preview awaited and cancelled;
//   or a bare page (KESTROVA_BENCH_PAGE=bare, the reference), in one window: the base64 of each
//     screenshot's bytes is made by the engine, the bytes let go, and sent through the injected
//     bridge function in parts, the base64 apart, as the page's bridge sends it, and the reply
//     awaited; nothing is drawn or kept;
//   or the program's own page sent the screenshots as the bare page sends them
//     (KESTROVA_BENCH_PAGE=program-bare): what the program's pages cost at rest without a preview.
// The VmRSS of this process, of its web and network processes and of the whole tree is read once
// the page has settled, before the first screenshot ("start": both windows' pages loaded and idle
// for 10 s), after each reply, and again once the windows have rested for 15 s after the last one;
// the tree's VmHWM at the end. The allocator is as the program sets it unless the
// environment says otherwise. Needs a display: bench/window_memory.sh runs it under Xvfb.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "frontend/assets.hpp"
#include "main/command_table.hpp"
#include "main/startup.hpp"
#include "shell/app.hpp"
#include "shell/app_context.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/page_assets.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"
#include "window_bench.hpp"

namespace {

using namespace kestrova;

constexpr int CALLS = 50;
constexpr std::size_t IMAGE_BYTES = 3'300'000;
constexpr int IDLE_SECONDS = 15;
constexpr int SETTLE_SECONDS = 10;

constexpr std::string_view BARE_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>memory</title></head><body>memory</body></html>)";

// The screenshot: a PNG signature, then bytes that do not compress, made once and kept for the run.
// `recognize` answers with the reply's first characters, or "error …".
constexpr std::string_view SCRIPT = R"JS(
window.kestrovaBench = (() => {
  const { done, until, fail } = window.kestrovaBenchKit;
  const bytes = new Uint8Array(__IMAGE_BYTES__);
  bytes.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  for (let i = 8, x = 2463534242; i < bytes.length; i++) {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
    bytes[i] = x & 0xff;
  }
  const screenshot = () => new File([bytes], 'screenshot.png', { type: 'image/png' });
  const dialog = () => document.querySelector('[role="dialog"][aria-label="OCR 预览"]');

  const program = async () => {
    const input = document.querySelector('[data-testid="ocr-file-input"]');
    const chosen = new DataTransfer();
    chosen.items.add(screenshot());
    input.files = chosen.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    await until(() => dialog() && dialog().textContent.includes('OCR 预览（识别 2 条）'));
    [...dialog().querySelectorAll('button')].find((b) => b.textContent.trim() === '取消').click();
    await until(() => !dialog());
    return 'ok';
  };
  const bare = async (sessionId) => {
    const buffer = await screenshot().arrayBuffer();
    const imageBase64 = new Uint8Array(buffer).toBase64();
    buffer.transfer(0);
    const payload = ['{"sessionId":' + JSON.stringify(sessionId) + ',"imageBase64":"', imageBase64, '","imageMime":"image/png"}'];
    const reply = await window.__kestrovaIpc('cmd_run_ocr', payload);
    return reply.startsWith('{"ok":true') ? 'ok' : 'error ' + reply.slice(0, 200);
  };
  return {
    ready: () =>
      (document.querySelector('[data-testid="ocr-file-input"]') || !document.getElementById('root')
        ? Promise.resolve()
        : until(() => document.querySelector('[data-testid="ocr-file-input"]'))
      ).then(() => done('ready')),
    recognize: (sessionId) => (sessionId ? bare(sessionId) : program()).then(done, fail),
  };
})();
)JS";

kestrova::bench::PageDriver* driver = nullptr;
bool bare_page = false;
// Whether the screenshots go straight through the bridge, as the bare page sends them.
bool bare_sends = false;
std::string session_id;

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// The counters "<kind>_<name>_MiB" of one reading, for each kind of process and the whole tree.
void record(benchmark::State& state, const std::string& name, const std::map<std::string, long>& rss) {
  long tree = 0;
  for (const auto& [kind, kib] : rss) tree += kib;
  for (const char* kind : {"main", "web", "network"}) state.counters[std::string(kind) + "_" + name + "_MiB"] = mib(rss.at(kind));
  state.counters["tree_" + name + "_MiB"] = mib(tree);
}

// Runs the loop for `seconds`.
void rest(int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  kestrova::bench::pump_until([&] { return std::chrono::steady_clock::now() > until; }, std::chrono::seconds(seconds + 5));
}

void BM_WindowMemoryOverRecognitions(benchmark::State& state) {
  const std::string call = "kestrovaBench.recognize(" + (bare_sends ? "'" + session_id + "'" : std::string("null")) + ")";
  rest(SETTLE_SECONDS);
  const auto start = kestrova::bench::tree_status_kib("VmRSS");
  std::vector<std::map<std::string, long>> after;
  for (auto _ : state) {
    for (int i = 0; i < CALLS; ++i) {
      const std::string reply = driver->run(call);
      if (reply != "ok") {
        state.SkipWithError(reply.empty() ? "no reply" : reply.c_str());
        return;
      }
      after.push_back(kestrova::bench::tree_status_kib("VmRSS"));
    }
  }
  record(state, "start", start);
  for (const int n : {1, 10, 20, 30, 40, 50}) record(state, "after_" + std::to_string(n), after[static_cast<std::size_t>(n - 1)]);
  // Then the windows rest: what the web process's collector and allocator give back meanwhile was
  // garbage, not kept by the page.
  rest(IDLE_SECONDS);
  record(state, "rested", kestrova::bench::tree_status_kib("VmRSS"));
  long hwm = 0;
  for (const auto& [kind, kib] : kestrova::bench::tree_status_kib("VmHWM")) hwm += kib;
  state.counters["tree_hwm_MiB"] = mib(hwm);
  std::string label = bare_page ? "bare page" : bare_sends ? "program's page, bare sends" : "program's page";
  if (const char* arenas = std::getenv("MALLOC_ARENA_MAX")) label += std::string(", MALLOC_ARENA_MAX=") + arenas;
  else if (std::getenv("GLIBC_TUNABLES") != nullptr) label += ", glibc defaults";
  state.SetLabel(label);
}
BENCHMARK(BM_WindowMemoryOverRecognitions)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A command run on this thread before the loop starts; its reply.
std::string run_command(shell::AppHandle& app, const std::string& command, const std::string& payload) {
  std::promise<std::string> reply;
  auto answer = reply.get_future();
  shell::Request request{command, shell::Payload(std::string_view(payload)),
                         shell::Responder([&reply](bool ok, std::string json) { reply.set_value((ok ? "ok " : "err ") + json); })};
  if (!command_table::dispatch_command(request, app)) return "err unknown";
  return answer.get();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("window_memory_bench: no display (run bench/window_memory.sh)\n", stderr);
    return 1;
  }
  const char* page = std::getenv("KESTROVA_BENCH_PAGE");
  bare_page = page != nullptr && std::string_view(page) == "bare";
  bare_sends = bare_page || (page != nullptr && std::string_view(page) == "program-bare");
  testing::TempDir dir;
  testing::RawHttpServer proxy(
      [](int socket, const std::string&) {
        const std::string reply = nlohmann::json{{"choices", {{{"message", {{"content", "01 50\n02 30"}}}}}}}.dump();
        testing::RawHttpServer::send_all(socket, testing::RawHttpServer::response(200, reply));
      },
      false);
  // The program's environment, with the database in a fresh folder, recognition on, and the
  // updater and draw sources pointed at a closed port on this machine.
  const startup::Environment env = kestrova::bench::environment_with({
      {"KESTROVA_DB_PATH", (dir.path() / "k.db").string()},
      {"KESTROVA_CLOUD_HTTP_OFFLINE", "0"},
      {"KESTROVA_UPDATER_ENDPOINT", "http://127.0.0.1:9/api/v1/updates/latest.json?target={{target}}"},
      {"KESTROVA_DRAW_SOURCES", std::string(KESTROVA_SOURCE_DIR) + "/tests/fixtures/draw_sources_loopback.json"},
  });
  const testing::PageAssets bare_assets({{"/index.html", BARE_PAGE}});
  auto launched = startup::launch(env, [&bare_assets]() -> std::expected<shell::AppContext, std::string> {
    if (!bare_page) return shell::build_app_context(frontend::frontend_assets(), "0.1.2");
    auto context = shell::build_app_context(bare_assets.table(), "0.1.2");
    if (context) context->windows = {shell::WindowConfig{"main", "Kestrova", 1280, 800, true, "/index.html"}};
    return context;
  });
  shell::AppHandle& app = *launched.app;

  const std::string settings = nlohmann::json{{"partial",
                                               {{"ocrEngine", "local"},
                                                {"gptProxyBaseUrl", proxy.url("/v1")},
                                                {"cloudApiKeyGptProxy", "sk-bench"}}}}
                                   .dump();
  const std::string saved = run_command(app, "cmd_update_settings", settings);
  const std::string started =
      run_command(app, "cmd_start_new_session", R"({"args":{"periodId":"UI-SMOKE-01","balance":"500000.00","rate":"47"}})");
  if (!saved.starts_with("ok ") || !started.starts_with("ok ")) {
    std::fprintf(stderr, "window_memory_bench: set-up failed: %s / %s\n", saved.c_str(), started.c_str());
    return 1;
  }
  session_id = nlohmann::json::parse(started.substr(3))["snapshot"]["sessionId"].get<std::string>();

  std::string script(SCRIPT);
  script.replace(script.find("__IMAGE_BYTES__"), 15, std::to_string(IMAGE_BYTES));
  int status = 0;
  const int loop = shell::gtk::run(launched.context, command_table::dispatch_command, app, [&](shell::AppHandle&) {
    status = kestrova::bench::run_benchmarks_in_page(script, driver, "window_memory_bench");
  });
  benchmark::Shutdown();
  return loop != 0 ? loop : status;
}
