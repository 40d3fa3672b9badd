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

// A native error message, modal over the main window so nothing can be done in the page until
// it is closed. Call it on the event loop's thread once the windows exist (from `setup`).
void show_error_dialog(const std::string& title, const std::string& message, const std::string& details,
                       const std::string& close_label);

// The same, asked from any thread: it is shown from the event loop's thread.
void post_error_dialog(std::string title, std::string message, std::string details, std::string close_label);

// The same message before any window exists (the program ends after it): GTK is set up, the
// dialog shown on its own, and the call returns once it is closed. False, with nothing shown,
// where there is no display.
bool show_error_dialog_alone(const std::string& title, const std::string& message, const std::string& details,
                             const std::string& close_label);

}  // namespace kestrova::shell::gtk
