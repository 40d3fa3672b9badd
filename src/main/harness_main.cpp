// kestrova-harness: the same start-up, command table and page as the program, served on
// 127.0.0.1 for browser tests and checks from the shell.
//
//   kestrova-harness [--port N]                      serve until killed
//   kestrova-harness --invoke <command> '<payload>'  run one command, print its envelope
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/json_reader.hpp"
#include "frontend/assets.hpp"
#include "main/command_table.hpp"
#include "main/package_version.hpp"
#include "main/startup.hpp"
#include "shell/app_context.hpp"
#include "shell/http/http_shell.hpp"
#include "shell/http/scripted_dialogs.hpp"

namespace {

// A dialog answers with the variable's path; unset or empty, it counts as dismissed.
std::optional<std::filesystem::path> scripted_choice(const kestrova::startup::Environment& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

// SIGTERM, SIGINT and SIGHUP end the serving as the program's window closing ends its loop, so
// that the databases are closed before the process goes. They are blocked in every thread from
// the start and taken by one thread of their own; once one has come, a second one ends the
// process at once, as it would without this.
class EndSignals {
 public:
  EndSignals() : m_shared(std::make_shared<Shared>()) {
    sigemptyset(&m_shared->set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&m_shared->set, signal);
    pthread_sigmask(SIG_BLOCK, &m_shared->set, nullptr);
  }

  // Stops `server` on the first signal, as soon as it serves, until stop_serving().
  void watch(kestrova::shell::http::HttpShell& server) {
    m_shared->server = &server;
    // The thread keeps what it uses for as long as the process runs.
    std::thread([shared = m_shared] {
      int signal = 0;
      sigwait(&shared->set, &signal);
      {
        std::lock_guard lock(shared->mutex);
        shared->ended = true;
        if (shared->server != nullptr && shared->listening) shared->server->stop();
      }
      pthread_sigmask(SIG_UNBLOCK, &shared->set, nullptr);
      for (;;) pause();
    }).detach();
  }

  // Called once the server listens; a signal that came before stops it now.
  void listening() {
    std::lock_guard lock(m_shared->mutex);
    m_shared->listening = true;
    if (m_shared->ended && m_shared->server != nullptr) m_shared->server->stop();
  }

  void stop_serving() {
    std::lock_guard lock(m_shared->mutex);
    m_shared->server = nullptr;
  }

 private:
  struct Shared {
    sigset_t set;
    std::mutex mutex;
    kestrova::shell::http::HttpShell* server = nullptr;
    bool listening = false;
    bool ended = false;
  };
  std::shared_ptr<Shared> m_shared;
};

int usage() {
  std::fputs("usage: kestrova-harness [--port N] | --invoke <command> '<payload json>'\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrova;
  std::uint16_t port = 0;
  const char* invoke_command = nullptr;
  const char* invoke_payload = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      std::string_view value = argv[++i];
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc{} || ptr != value.data() + value.size()) return usage();
    } else if (arg == "--invoke" && i + 2 < argc) {
      invoke_command = argv[++i];
      invoke_payload = argv[++i];
    } else {
      return usage();
    }
  }

  // Before any thread starts, so that every thread inherits the mask.
  std::optional<EndSignals> end_signals;
  if (invoke_command == nullptr) end_signals.emplace();
  auto launched = startup::launch(startup::process_environment(),
                                  [] { return shell::build_app_context(frontend::frontend_assets(), PACKAGE_VERSION); },
                                  startup::LaunchOptions{.honour_test_ca = true,
                                                         .honour_test_release_key = true,
                                                         .start_draw_worker = invoke_command == nullptr,
                                                         .honour_test_endpoints = true,
                                                         // One command and the end: the whole file is
                                                         // read only when a change waits for it.
                                                         .file_check = invoke_command == nullptr
                                                                           ? db::FileCheck::Begin::Now
                                                                           : db::FileCheck::Begin::WhenAsked});
  shell::AppHandle& app = *launched.app;
  const auto env = startup::process_environment();
  app.manage(std::static_pointer_cast<shell::FileDialogs>(std::make_shared<shell::http::ScriptedDialogs>(
      scripted_choice(env, "KESTROVA_HARNESS_SAVE_DIALOG"), scripted_choice(env, "KESTROVA_HARNESS_OPEN_DIALOG"))));

  if (invoke_command != nullptr) {
    std::promise<std::string> reply;
    auto answer = reply.get_future();
    shell::Request request{invoke_command, {},
                           shell::Responder([&reply](bool ok, std::string json) {
                             reply.set_value(shell::envelope(ok, json));
                           })};
    int status = 0;
    request.payload = shell::Payload(std::string_view(invoke_payload));
    // Told without a tree: the command reads its payload as it needs.
    if (auto checked = json_reader::check(request.payload.text()); !checked) {
      request.responder.reject_text(shell::bad_payload_text(invoke_command, checked.error()));
      status = 2;
    }
    if (status == 0 && !command_table::dispatch_command(request, app)) {
      request.responder.reject_text(shell::unknown_command_text(invoke_command));
      status = 2;
    }
    std::cout << answer.get() << std::endl;
    startup::close_databases(launched);
    return status;
  }

  shell::http::HttpShell server(launched.context, command_table::dispatch_command, app);
  if (auto bound = server.bind(port); !bound) {
    std::fprintf(stderr, "kestrova-harness: %s\n", bound.error().c_str());
    return 1;
  }
  std::cout << "KESTROVA_HARNESS_URL=" << server.url() << std::endl;
  end_signals->watch(server);
  server.serve([&](shell::AppHandle& handle) {
    end_signals->listening();
    startup::setup_app(handle);
  });
  end_signals->stop_serving();
  // An installed update ended the loop: the new version takes this process's place.
  if (app.restart_requested()) startup::restart_installed(launched, argv);
  // A signal ended the serving.
  startup::close_databases(launched);
  startup::end_process(0);
}
