// The window program's resident memory over 30 screenshots of 10 MiB: the program's start-up
// (its allocator settings included), the real GTK shell and bridge, the real command table and
// cmd_run_ocr against a recognition proxy on this machine that answers at once. A page of the
// bench's own sends each screenshot as the page's bridge does and waits for its reply; VmRSS of
// this process after each reply and VmHWM at the end are the counters. The allocator is as the
// program sets it unless the environment says otherwise, so the reference is the same program
// run with MALLOC_ARENA_MAX=1, and glibc's defaults are a run with a neutral GLIBC_TUNABLES.
// Needs a display: bench/window_memory.sh runs the three under Xvfb.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "main/command_table.hpp"
#include "main/startup.hpp"
#include "shell/app.hpp"
#include "shell/app_context.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/page_assets.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"
#include "window_bench.hpp"
#include "proc_status.hpp"

namespace {

using namespace kestrova;
using Clock = std::chrono::steady_clock;

constexpr std::string_view PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>memory</title><script src="/bench.js"></script></head>
<body>memory</body></html>)";

// A 10 MiB image in base64 (a PNG signature, then any bytes; `length` counts the padding), sent
// as bridge.ts sends it:
// JSON.stringify of the argument object through the injected __kestrovaIpc; the reply's
// arrival is told to the bench.
constexpr std::string_view SCRIPT = R"(
const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
let image = null;
window.kestrovaBenchSend = function (session, length) {
  if (image === null || image.length !== length) {
    image = ('iVBORw0KGgoA' + ALPHABET.repeat(Math.ceil(length / 64))).slice(0, length - 4) + 'AA==';
  }
  const payload = JSON.stringify({ sessionId: session, imageBase64: image, imageMime: 'image/png' });
  window.__kestrovaIpc('cmd_run_ocr', payload).then(
    (reply) => window.webkit.messageHandlers.kestrovaBenchDone.postMessage(String(reply).slice(0, 200)),
    (error) => window.webkit.messageHandlers.kestrovaBenchDone.postMessage('rejected ' + String(error).slice(0, 200)));
};
// Ready once the bridge has answered and the bench's handler is there.
function ready() {
  const done = window.webkit.messageHandlers.kestrovaBenchDone;
  if (done) done.postMessage('ready');
  else setTimeout(ready, 50);
}
window.__kestrovaIpc('cmd_get_app_version', '{}').then(ready);
)";

std::atomic<int> replies{0};
std::string last_reply;
WebKitWebView* main_view = nullptr;
std::string session_id;

void on_done(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  last_reply = text != nullptr ? text : "";
  g_free(text);
  ++replies;
}

using kestrova::bench::status_kib;

// Runs the loop until `done` holds; false after 120 s.
template <class Done>
bool pump_until(Done done) {
  return kestrova::bench::pump_until(done, std::chrono::seconds(120));
}

std::string allocator_label() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return std::string("MALLOC_ARENA_MAX=") + std::getenv("MALLOC_ARENA_MAX");
  if (std::getenv("GLIBC_TUNABLES") != nullptr) return "glibc defaults";
  return "program settings";
}

void BM_WindowResidentMemoryOverScreenshots(benchmark::State& state) {
  constexpr int CALLS = 30;
  const std::size_t length = ((10u << 20) + 2) / 3 * 4;  // 10 MiB, the largest image, and its "=="
  const std::string call = "kestrovaBenchSend('" + session_id + "', " + std::to_string(length) + ")";
  std::vector<long> after(CALLS, 0);
  for (auto _ : state) {
    for (int i = 0; i < CALLS; ++i) {
      const int before = replies.load();
      webkit_web_view_evaluate_javascript(main_view, call.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      if (!pump_until([&] { return replies.load() > before; })) {
        state.SkipWithError("no reply");
        return;
      }
      if (!last_reply.starts_with(R"({"ok":true)")) {
        state.SkipWithError(("recognition failed: " + last_reply).c_str());
        return;
      }
      after[static_cast<std::size_t>(i)] = status_kib("VmRSS");
    }
  }
  const auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
  state.counters["rss_after_1_MiB"] = mib(after[0]);
  state.counters["rss_after_10_MiB"] = mib(after[9]);
  state.counters["rss_after_30_MiB"] = mib(after[CALLS - 1]);
  state.counters["rss_max_MiB"] = mib(*std::max_element(after.begin(), after.end()));
  state.counters["hwm_MiB"] = mib(status_kib("VmHWM"));
  state.SetLabel(allocator_label());
}
BENCHMARK(BM_WindowResidentMemoryOverScreenshots)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A command run on this thread before the loop starts; its reply.
shell::Request request_of(std::string command, std::string payload, std::promise<std::string>& reply) {
  return shell::Request{std::move(command), shell::Payload(std::string_view(payload)),
                        shell::Responder([&reply](bool ok, std::string json) { reply.set_value((ok ? "ok " : "err ") + json); })};
}

std::string run_command(shell::AppHandle& app, const std::string& command, const std::string& payload) {
  std::promise<std::string> reply;
  auto answer = reply.get_future();
  auto request = request_of(command, payload, reply);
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
  testing::TempDir dir;
  testing::RawHttpServer proxy(
      [](int socket, const std::string&) {
        const std::string reply = nlohmann::json{{"choices", {{{"message", {{"content", "01 50\n02 30"}}}}}}}.dump();
        testing::RawHttpServer::send_all(socket, testing::RawHttpServer::response(200, reply));
      },
      false);
  // The program's environment, with the database in a fresh folder, recognition on, and the
  // updater and draw sources pointed at a closed port on this machine.
  const std::map<std::string, std::string> own = {
      {"KESTROVA_DB_PATH", (dir.path() / "k.db").string()},
      {"KESTROVA_CLOUD_HTTP_OFFLINE", "0"},
      {"KESTROVA_UPDATER_ENDPOINT", "http://127.0.0.1:9/api/v1/updates/latest.json?target={{target}}"},
      {"KESTROVA_DRAW_SOURCES", std::string(KESTROVA_SOURCE_DIR) + "/tests/fixtures/draw_sources_loopback.json"},
  };
  const startup::Environment env = [&own](const char* name) -> std::optional<std::string> {
    if (auto it = own.find(name); it != own.end()) return it->second;
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
  };
  const testing::PageAssets assets({{"/index.html", PAGE}, {"/bench.js", SCRIPT}});
  auto launched = startup::launch(env, [&assets]() -> std::expected<shell::AppContext, std::string> {
    auto context = shell::build_app_context(assets.table(), "0.1.2");
    if (context) context->windows = {shell::WindowConfig{"main", "memory", 800, 600, true, "/index.html"}};
    return context;
  }, startup::LaunchOptions{.start_draw_worker = false});
  shell::AppHandle& app = *launched.app;

  const std::string settings = nlohmann::json{{"partial",
                                               {{"ocrEngine", "local"},
                                                {"gptProxyBaseUrl", proxy.url("/v1")},
                                                {"cloudApiKeyGptProxy", "sk-bench"}}}}
                                   .dump();
  const std::string saved = run_command(app, "cmd_update_settings", settings);
  const std::string started =
      run_command(app, "cmd_start_new_session", R"({"args":{"periodId":"B","balance":"500000.00","rate":"47"}})");
  if (!saved.starts_with("ok ") || !started.starts_with("ok ")) {
    std::fprintf(stderr, "window_memory_bench: set-up failed: %s / %s\n", saved.c_str(), started.c_str());
    return 1;
  }
  session_id = nlohmann::json::parse(started.substr(3))["snapshot"]["sessionId"].get<std::string>();

  int status = 0;
  const int loop = shell::gtk::run(launched.context, command_table::dispatch_command, app, [&status](shell::AppHandle&) {
    main_view = kestrova::bench::main_web_view();
    if (main_view != nullptr) {
      WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(main_view);
      webkit_user_content_manager_register_script_message_handler(content, "kestrovaBenchDone");
      g_signal_connect(content, "script-message-received::kestrovaBenchDone", G_CALLBACK(on_done), nullptr);
    }
    if (main_view == nullptr || !pump_until([] { return replies.load() > 0; })) {
      std::fputs("window_memory_bench: the page did not start\n", stderr);
      status = 1;
    } else {
      benchmark::RunSpecifiedBenchmarks();
    }
    gtk_main_quit();
  });
  benchmark::Shutdown();
  return loop != 0 ? loop : status;
}
