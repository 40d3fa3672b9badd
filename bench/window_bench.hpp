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

// A /proc status line in KiB ("VmRSS", "VmHWM") summed over this process and every process below
// it, by kind: "main" (this process), "web" and "network" (WebKit's), "other" (anything else, such
// as a sandbox between them).
inline std::map<std::string, long> tree_status_kib(std::string_view field) {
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
  std::map<std::string, long> kib = {{"main", 0}, {"web", 0}, {"network", 0}, {"other", 0}};
  for (const auto& [pid, up] : parent) {
    int at = pid;
    while (at != self && at > 1 && parent.contains(at)) at = parent[at];
    if (at != self) continue;
    const std::string& comm = name[pid];
    const char* kind = pid == self                          ? "main"
                       : comm.starts_with("WebKitWebProc")  ? "web"
                       : comm.starts_with("WebKitNetwork")  ? "network"
                                                            : "other";
    kib[kind] += std::max(0L, status_kib(field, std::to_string(pid)));
  }
  return kib;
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
// once `test` holds after a change of the page (or at once), `frame()` at the next frame, and
// `fail` answers "error …" for a thrown failure.
constexpr std::string_view PAGE_HELPERS = R"JS(
window.kestrovaBenchKit = (() => {
  const done = (value) => window.webkit.messageHandlers.kestrovaBenchDone.postMessage(String(value));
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
  return { done, until, frame, fail };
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
  }
  ~PageDriver() {
    if (m_signal != 0) g_signal_handler_disconnect(webkit_web_view_get_user_content_manager(m_view), m_signal);
  }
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

  WebKitWebView* m_view;
  gulong m_signal = 0;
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
