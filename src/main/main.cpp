// kestrova: the desktop program. Starts like the harness, then hands the main thread to the
// native window's event loop.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "app/ocr/recognition.hpp"
#include "frontend/assets.hpp"
#include "core/fatal.hpp"
#include "main/command_table.hpp"
#include "main/package_version.hpp"
#include "main/startup.hpp"
#include "shell/app_context.hpp"
#include "shell/gtk/clipboard.hpp"
#include "shell/gtk/gtk_shell.hpp"

// The window reads no clipboard image further than recognition would take it.
static_assert(kestrova::shell::gtk::CLIPBOARD_IMAGE_LIMIT == kestrova::ocr::MAX_IMAGE_BYTES);

namespace {

// The configuration is built on a thread of its own with an 8 MiB stack, joined at once.
std::expected<kestrova::shell::AppContext, std::string> build_context_on_large_stack() {
  std::expected<kestrova::shell::AppContext, std::string> result = std::unexpected(std::string("not built"));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* out = static_cast<std::expected<kestrova::shell::AppContext, std::string>*>(arg);
        *out = kestrova::shell::build_app_context(kestrova::frontend::frontend_assets(), kestrova::PACKAGE_VERSION);
        return nullptr;
      },
      &result);
  pthread_attr_destroy(&attr);
  if (rc != 0) kestrova::fatal("unable to create thread with 8MiB stack", std::strerror(rc));
  pthread_join(thread, nullptr);
  return result;
}

}  // namespace

int main(int, char** argv) {
  using namespace kestrova;
  startup::LaunchOptions options;
  // The operator sees why the program does not start before it ends.
  options.on_newer_schema = [](const std::filesystem::path& db_path, std::uint32_t version) {
    const startup::Notice notice = startup::newer_schema_notice(db_path, version);
    (void)shell::gtk::show_error_dialog_alone(notice.title, notice.message, notice.details, "关闭");
  };
  auto launched = startup::launch(startup::process_environment(), build_context_on_large_stack, options);
  // Runs once the windows exist: the silent updater starts, and a run that keeps its data only in
  // memory, or can change nothing of its file, says so before the first bet can be made; a file
  // the check finds damaged later says so once the check has ended.
  auto setup = [state = launched.state](shell::AppHandle& app) {
    startup::setup_app(app);
    if (auto notice = startup::storage_notice(state->storage)) {
      shell::gtk::show_error_dialog(notice->title, notice->message, notice->details, "关闭");
    } else if (state->file_check) {
      app.spawn([state] {
        auto notice = startup::storage_notice(state->storage, state->file_check->wait());
        if (notice) shell::gtk::post_error_dialog(notice->title, notice->message, notice->details, "关闭");
      });
    }
  };
  int code = shell::gtk::run(launched.context, command_table::dispatch_command, *launched.app, setup);
  // An installed update ended the loop: the new version takes this process's place.
  if (launched.app->restart_requested()) startup::restart_installed(launched, argv);
  // The window closed, or a signal (a logout, a shutdown) ended the loop.
  startup::close_databases(launched);
  startup::end_process(code);
}
