// The window benches drive the GTK main loop themselves.
#pragma once

#include <glib.h>

#include <chrono>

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

}  // namespace kestrova::bench
