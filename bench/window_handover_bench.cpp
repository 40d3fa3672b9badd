// What a command's payload costs the window's own thread: the real GTK shell (its bridge script,
// its script-message handler and its hand-over to the command thread) in a real window, with a
// page that sends cmd_run_ocr exactly as the page's bridge does, for an empty, a 1 MiB and a
// 10 MiB screenshot. The command thread answers at once, so only the hand-over is measured.
//
// The measure: the GLib main loop's poll function is wrapped, and the longest stretch the GTK
// thread spends between two polls (working, unable to draw or take input) from the moment the
// page is asked to send until the command thread has the request, is the iteration's time
// (manual time; "CPU" is the GTK thread's CPU time over the same iteration). The reference in the
// same run: the web view delivering the same message to a handler that does nothing with it.
// Needs a display:
// bench/window_handover.sh runs it under Xvfb, beside another build's copy for a before/after.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/app_context.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/page_assets.hpp"
#include "window_bench.hpp"

namespace {

using namespace kestrova;
using Clock = std::chrono::steady_clock;

constexpr std::string_view PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>hand-over</title><script src="/bench.js"></script></head>
<body>hand-over</body></html>)";

// The payload is built as bridge.ts builds it: JSON.stringify of the argument object, handed to
// the injected __kestrovaIpc with the command name.
constexpr std::string_view SCRIPT = R"(
const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const images = new Map();
function image(length) {
  if (!images.has(length)) images.set(length, ALPHABET.repeat(Math.ceil(length / 64)).slice(0, length));
  return images.get(length);
}
function payload(length) {
  return JSON.stringify({ sessionId: 'bench', imageBase64: image(length), imageMime: 'image/png' });
}
window.kestrovaBenchSend = function (length) {
  window.__kestrovaIpc('cmd_run_ocr', payload(length));
};
// The reference: the same message to a handler that takes nothing out of it.
window.kestrovaBenchFloor = function (length) {
  window.webkit.messageHandlers.kestrovaBenchFloor.postMessage({ command: 'cmd_run_ocr', payload: payload(length) });
};
window.__kestrovaIpc('cmd_get_app_version', '{}');
)";

// The GTK thread's longest run between two polls while armed.
struct Stalls {
  GPollFunc poll = nullptr;
  Clock::time_point left_poll = Clock::now();
  bool armed = false;
  Clock::duration longest{};
} stalls;

gint timed_poll(GPollFD* fds, guint count, gint timeout) {
  const auto entered = Clock::now();
  if (stalls.armed) stalls.longest = std::max(stalls.longest, entered - stalls.left_poll);
  const gint ready = stalls.poll(fds, count, timeout);
  stalls.left_poll = Clock::now();
  return ready;
}

std::atomic<bool> page_ready{false};
std::atomic<int> screenshots{0};  // requests the command thread got
std::atomic<int> delivered{0};    // messages the reference handler got
WebKitWebView* main_view = nullptr;

// The message is made a JavaScript value (what every handler gets first), and nothing more.
void on_floor_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  benchmark::DoNotOptimize(webkit_javascript_result_get_js_value(result));
  ++delivered;
}

// Runs the loop until `done` holds; false after 60 s.
template <class Done>
bool pump_until(Done done) {
  return kestrova::bench::pump_until(done, std::chrono::seconds(60));
}

// One screenshot per iteration, sent by the page's function `send`; done when `arrived` has grown.
void measure(benchmark::State& state, const char* send, std::atomic<int>& arrived) {
  const auto mebibytes = static_cast<std::size_t>(state.range(0));
  const std::size_t length = (mebibytes * 1024 * 1024 + 2) / 3 * 4;  // base64 of that many bytes
  const std::string call = std::string(send) + "(" + std::to_string(length) + ")";
  const auto send_one = [&] {
    const int before = arrived.load();
    webkit_web_view_evaluate_javascript(main_view, call.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return pump_until([&] { return arrived.load() > before; });
  };
  const auto settle = [] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  };
  // One untimed send first: the page builds its image, and both processes touch their buffers once.
  if (!send_one()) state.SkipWithError("the page sent nothing");
  settle();
  for (auto _ : state) {
    stalls.longest = {};
    stalls.left_poll = Clock::now();
    stalls.armed = true;
    const bool got = send_one();
    stalls.armed = false;
    if (!got) {
      state.SkipWithError("the message did not arrive");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(stalls.longest).count());
    settle();  // the reply goes back to the page before the next iteration
  }
  state.SetLabel(std::to_string(mebibytes) + " MiB");
}

// Through the shell's bridge, until the command thread has the request.
void BM_HandOverOfAScreenshot(benchmark::State& state) { measure(state, "kestrovaBenchSend", screenshots); }
BENCHMARK(BM_HandOverOfAScreenshot)->Arg(0)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(12);

// The floor of any hand-over: the web view delivering the same message, as a JavaScript value,
// to a handler of this program's own that takes nothing out of it.
void BM_WebViewDeliveryAlone(benchmark::State& state) { measure(state, "kestrovaBenchFloor", delivered); }
BENCHMARK(BM_WebViewDeliveryAlone)->Arg(0)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(12);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("window_handover_bench: no display (run bench/window_handover.sh)\n", stderr);
    return 1;
  }
  const testing::PageAssets assets({{"/index.html", PAGE}, {"/bench.js", SCRIPT}});
  auto context = shell::build_app_context(assets.table(), "0.1.2");
  if (!context) {
    std::fprintf(stderr, "window_handover_bench: %s\n", context.error().c_str());
    return 1;
  }
  context->windows = {shell::WindowConfig{"main", "hand-over", 800, 600, true, "/index.html"}};
  shell::AppHandle app(shell::PackageInfo{"kestrova", "0.1.2", "bench"});

  // On the command thread: note the request, answer at once.
  shell::CommandHandler handler = [](shell::Request& request, shell::AppHandle&) {
    if (request.command == "cmd_run_ocr") ++screenshots;
    if (request.command == "cmd_get_app_version") page_ready = true;
    request.responder.resolve("null");
    return true;
  };
  int status = 0;
  const int loop = shell::gtk::run(*context, handler, app, [&status](shell::AppHandle&) {
    GMainContext* loop_context = g_main_context_default();
    stalls.poll = g_main_context_get_poll_func(loop_context);
    g_main_context_set_poll_func(loop_context, timed_poll);
    main_view = kestrova::bench::main_web_view();
    if (main_view != nullptr) {
      WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(main_view);
      webkit_user_content_manager_register_script_message_handler(content, "kestrovaBenchFloor");
      g_signal_connect(content, "script-message-received::kestrovaBenchFloor", G_CALLBACK(on_floor_message), nullptr);
    }
    if (main_view == nullptr || !pump_until([] { return page_ready.load(); })) {
      std::fputs("window_handover_bench: the page did not start\n", stderr);
      status = 1;
    } else {
      benchmark::RunSpecifiedBenchmarks();
    }
    gtk_main_quit();
  });
  benchmark::Shutdown();
  return loop != 0 ? loop : status;
}
