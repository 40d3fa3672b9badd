// kestrova: the desktop program. Starts like the harness, then hands the main thread to the
// native window's event loop.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "frontend/assets.hpp"
#include "infra/log/fatal.hpp"
#include "main/commands.hpp"
#include "main/startup.hpp"
#include "shell/app_context.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace {

// The configuration is built on a thread of its own with an 8 MiB stack, joined at once.
kestrova::shell::AppContext build_context_on_large_stack() {
  std::expected<kestrova::shell::AppContext, std::string> result = std::unexpected(std::string("not built"));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  struct Job {
    std::expected<kestrova::shell::AppContext, std::string>* out;
  } job{&result};
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        *j->out = kestrova::shell::build_app_context(kestrova::frontend::frontend_assets());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) kestrova::fatal("unable to create thread with 8MiB stack", std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!result) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", result.error().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*result);
}

}  // namespace

int main() {
  using namespace kestrova;
  auto env = startup::process_environment();
  startup::install_logging(env);
  auto started = startup::prepare(env);

  auto context = build_context_on_large_stack();
  shell::AppHandle app(shell::PackageInfo{context.identity.package_name, context.identity.version,
                                          context.identity.description});
  app.manage(started.state);
  app.manage(started.draw_status);

  return shell::gtk::run(context, commands::dispatch_command, app, [](shell::AppHandle&) {});
}
