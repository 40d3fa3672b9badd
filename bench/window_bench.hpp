// What the window benches share: they drive the GTK main loop themselves and watch the main
// window's page.
#pragma once

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/startup.hpp"
#include "proc_status.hpp"

namespace kestrova::bench {

// Runs the loop until `done` holds; false once `limit` has passed.
template <class Done>
bool pump_until(Done done, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// The web view of the window whose role is "main"; null when there is none.
inline WebKitWebView* main_web_view() {
  WebKitWebView* view = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    const char* role = gtk_window_get_role(GTK_WINDOW(it->data));
    if (role != nullptr && std::string_view(role) == "main") view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(it->data)));
  }
  g_list_free(windows);
  return view;
}

// This process and every process below it, each with its kind: "main" (this process), "web" and
// "network" (WebKit's), "other" (anything else, such as a sandbox between them).
inline std::map<int, std::string> tree_processes() {
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid …; the name may hold spaces and parentheses.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
    parent[std::stoi(pid)] = std::atoi(line.c_str() + line.find(' ', close + 2) + 1);
    name[std::stoi(pid)] = line.substr(open + 1, close - open - 1);
  }
  const int self = static_cast<int>(getpid());
  std::map<int, std::string> kinds;
  for (const auto& [pid, up] : parent) {
    int at = pid;
    while (at != self && at > 1 && parent.contains(at)) at = parent[at];
    if (at != self) continue;
    const std::string& comm = name[pid];
    kinds[pid] = pid == self                         ? "main"
                 : comm.starts_with("WebKitWebProc") ? "web"
                 : comm.starts_with("WebKitNetwork") ? "network"
                                                     : "other";
  }
  return kinds;
}

// A /proc status line in KiB ("VmRSS", "VmHWM") summed over the tree's processes by kind.
inline std::map<std::string, long> tree_status_kib(std::string_view field) {
  std::map<std::string, long> kib = {{"main", 0}, {"web", 0}, {"network", 0}, {"other", 0}};
  for (const auto& [pid, kind] : tree_processes()) kib[kind] += std::max(0L, status_kib(field, std::to_string(pid)));
  return kib;
}

// The CPU time in ms that a process's threads have run so far (the scheduler's count, in ns), with
// `loop` its main thread's alone.
inline double cpu_ms(int pid, double* loop = nullptr) {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    if (!(schedstat >> ns)) continue;
    total += ns / 1e6;
    if (loop != nullptr && task.path().filename() == std::to_string(pid)) *loop = ns / 1e6;
  }
  return total;
}

// The CPU time in ms so far of this process's main loop ("loop": the GTK loop, which carries every
// bridge message and reply and draws the window), of its other threads ("threads": the command
// thread among them), of the web process's main thread ("web": the pages' script, style, layout
// and painting) and its other threads ("web_threads"), of the network process, and of the X server
// whose pid KESTROVA_BENCH_XVFB_PID names ("x", which takes and shows what the window draws).
inline std::map<std::string, double> tree_cpu_ms() {
  std::map<std::string, double> ms = {{"loop", 0}, {"threads", 0}, {"web", 0}, {"web_threads", 0}, {"network", 0}, {"x", 0}};
  for (const auto& [pid, kind] : tree_processes()) {
    if (kind == "main") {
      ms["threads"] += cpu_ms(pid, &ms["loop"]);
    } else if (kind == "web") {
      ms["web_threads"] += cpu_ms(pid, &ms["web"]);
    } else if (kind != "other") {
      ms[kind] += cpu_ms(pid);
    }
  }
  ms["threads"] -= ms["loop"];
  ms["web_threads"] -= ms["web"];
  if (const char* xvfb = std::getenv("KESTROVA_BENCH_XVFB_PID")) ms["x"] = cpu_ms(std::atoi(xvfb));
  return ms;
}

// The process's environment with `own` in front of it.
inline startup::Environment environment_with(const std::map<std::string, std::string>& own) {
  return [own](const char* name) -> std::optional<std::string> {
    if (auto it = own.find(name); it != own.end()) return it->second;
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
  };
}

// What every bench script in a page starts from: `done` answers the bench, `until(test)` resolves
// once `test` holds after a change of the page (or at once), `frame()` at the next frame, `mark()`
// has the bench take the tree's CPU times (PageDriver::on_mark) and resolves once it has, and
// `fail` answers "error …" for a thrown failure.
constexpr std::string_view PAGE_HELPERS = R"JS(
window.kestrovaBenchKit = (() => {
  const done = (value) => window.webkit.messageHandlers.kestrovaBenchDone.postMessage(String(value));
  // The bench reads /proc on its loop as the message comes; 20 ms is ample for it.
  const mark = () => {
    window.webkit.messageHandlers.kestrovaBenchMark.postMessage('');
    return new Promise((resolve) => setTimeout(resolve, 20));
  };
  const until = (test) =>
    new Promise((resolve) => {
      if (test()) return resolve();
      const observer = new MutationObserver(() => {
        if (!test()) return;
        observer.disconnect();
        resolve();
      });
      observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  const fail = (e) => done('error ' + (e && e.message ? e.message : String(e)));
  return { done, until, frame, mark, fail };
})();
)JS";

// Drives a page of a web view from the bench: a script of the bench's own evaluated in it, after
// PAGE_HELPERS, and calls whose answer the page posts to the message handler "kestrovaBenchDone".
class PageDriver {
 public:
  explicit PageDriver(WebKitWebView* view) : m_view(view) {
    if (m_view == nullptr) return;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(m_view);
    webkit_user_content_manager_register_script_message_handler(content, "kestrovaBenchDone");
    m_signal = g_signal_connect(content, "script-message-received::kestrovaBenchDone", G_CALLBACK(on_done), this);
    webkit_user_content_manager_register_script_message_handler(content, "kestrovaBenchMark");
    m_mark_signal = g_signal_connect(content, "script-message-received::kestrovaBenchMark", G_CALLBACK(on_mark_message), this);
  }
  ~PageDriver() {
    WebKitUserContentManager* content = m_view != nullptr ? webkit_web_view_get_user_content_manager(m_view) : nullptr;
    if (m_signal != 0) g_signal_handler_disconnect(content, m_signal);
    if (m_mark_signal != 0) g_signal_handler_disconnect(content, m_mark_signal);
  }

  // The tree's CPU times (tree_cpu_ms) at each of the page's marks since the last call of run().
  std::vector<std::map<std::string, double>> marks;
  PageDriver(const PageDriver&) = delete;
  PageDriver& operator=(const PageDriver&) = delete;

  // Waits for the page to load, then evaluates `script` in it; false when either fails.
  bool load(std::string_view script) {
    if (m_view == nullptr) return false;
    if (!pump_until([this] { return webkit_web_view_get_uri(m_view) != nullptr && !webkit_web_view_is_loading(m_view); },
                    std::chrono::seconds(60))) {
      return false;
    }
    int state = 0;  // 0 running, 1 done, 2 failed
    // Its value is not asked for: a script may end on any object.
    const std::string text = std::string(PAGE_HELPERS) + std::string(script) + "\n;0;";
    webkit_web_view_evaluate_javascript(
        m_view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          *static_cast<int*>(data) = value != nullptr ? 1 : 2;
          if (value != nullptr) g_object_unref(value);
          if (error != nullptr) {
            std::fprintf(stderr, "bench script: %s\n", error->message);
            g_error_free(error);
          }
        },
        &state);
    return pump_until([&state] { return state != 0; }, std::chrono::seconds(30)) && state == 1;
  }

  // Evaluates `call` and waits for the page's answer; empty after `limit` without one.
  std::string run(const std::string& call, std::chrono::seconds limit = std::chrono::seconds(180)) {
    const int before = m_answers;
    marks.clear();
    webkit_web_view_evaluate_javascript(m_view, call.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!pump_until([&] { return m_answers > before; }, limit)) return {};
    return m_last;
  }

 private:
  static void on_done(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* driver = static_cast<PageDriver*>(self);
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    driver->m_last = text != nullptr ? text : "";
    g_free(text);
    ++driver->m_answers;
  }

  static void on_mark_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
    static_cast<PageDriver*>(self)->marks.push_back(tree_cpu_ms());
  }

  WebKitWebView* m_view;
  gulong m_signal = 0;
  gulong m_mark_signal = 0;
  int m_answers = 0;
  std::string m_last;
};

// For the loop's start-up callback: loads `script` into the main window's page, waits for its
// `kestrovaBench.ready()`, runs the benchmarks with `driver` on that page, then ends the loop.
// The exit status: 1 when the page did not start.
inline int run_benchmarks_in_page(std::string_view script, PageDriver*& driver, const char* program) {
  PageDriver page(main_web_view());
  driver = &page;
  const bool loaded = page.load(script);
  const std::string ready = loaded ? page.run("kestrovaBench.ready()", std::chrono::seconds(60)) : "";
  int status = 0;
  if (ready != "ready") {
    std::fprintf(stderr, "%s: the page did not start (%s)\n", program, loaded ? ready.c_str() : "its script did not load");
    status = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  driver = nullptr;
  gtk_main_quit();
  return status;
}

}  // namespace kestrova::bench
