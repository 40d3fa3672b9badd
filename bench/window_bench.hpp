// What the window benches share: they drive the GTK main loop themselves and watch the main
// window's page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "main/startup.hpp"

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

// The process's environment with `own` in front of it.
inline startup::Environment environment_with(const std::map<std::string, std::string>& own) {
  return [own](const char* name) -> std::optional<std::string> {
    if (auto it = own.find(name); it != own.end()) return it->second;
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
  };
}

// Drives a page of a web view from the bench: a script of the bench's own evaluated in it, and
// calls whose answer the page posts to the message handler "kestrovaBenchDone".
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
    const std::string text = std::string(script) + "\n;0;";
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

}  // namespace kestrova::bench
