// The native backend: real GTK windows, each a WebKitGTK view that loads the embedded page
// through the kestrova:// scheme, with the command bridge as a script message handler.
#pragma once

#include <functional>
#include <string>

#include "shell/app.hpp"
#include "shell/app_context.hpp"

namespace kestrova::shell::gtk {

// Creates the configured windows, runs `setup` once the loop has started and runs the
// event loop until the main window is closed. Returns the process exit code; a machine
// without a display gets a clear message on standard error and a non-zero code.
[[nodiscard]] int run(const AppContext& context, CommandHandler handler, AppHandle& app,
                      std::function<void(AppHandle&)> setup);

}  // namespace kestrova::shell::gtk
