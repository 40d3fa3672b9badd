// What the window benches share: they drive the GTK main loop themselves and watch the main
// window's page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string_view>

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

}  // namespace kestrova::bench
