// The three paths that bring updates in: the start-up check with its minimum-version gate,
// the manual check of the settings dialog, and the silent updater started once per process.
// All three share the process's updater runtime, so downloads and installs never overlap.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/update/endpoint.hpp"
#include "infra/update/updater.hpp"

namespace kestrova::update {

// What the update paths need; start-up registers one as managed state.
struct UpdateServices {
  Environment env;  // KESTROVA_UPDATER_ENDPOINT is read on every call
  UpdaterConfig updater;
  std::shared_ptr<UpdaterRuntime> runtime;  // running version, trusted roots, install target
  // How long the start-up check of a version that is still supported waits for an install: a
  // slow download then goes on in the background, and the page with it.
  std::chrono::milliseconds startup_install_wait{30'000};
};

// Runs a task beside the caller (the shell's task runtime).
using Background = std::function<void(std::function<void()>)>;

enum class StartupStatus { UpToDate, Blocked, UpdateInstalled };

struct StartupUpdateStatus {
  StartupStatus status = StartupStatus::UpToDate;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> min_supported_version;
  std::string message;
};

struct UpdateCheckResult {
  std::string current_version;
  bool update_available = false;
  std::optional<std::string> latest_version;
  std::string message;
};

// The updater over the resolved endpoint, or over the configured endpoints when there is none,
// it does not parse or the updater refuses it. `log_events` logs each branch as the silent
// updater does.
[[nodiscard]] std::expected<Updater, std::string> build_updater(const UpdateServices& services,
                                                                       bool log_events);

// Reads the manifest, lets the updater find and install a newer release, and answers whether
// the running version may be used. Never fails: a manifest that cannot be read lets it pass,
// and so does a minimum that names no version numbers. An install that another path finished
// counts as this check's own.
// Below the minimum it waits for the whole install; otherwise the install runs on `background`
// and is waited for at most `startup_install_wait`.
[[nodiscard]] StartupUpdateStatus run_startup_update_check(const UpdateServices& services,
                                                           const Background& background);

// Finds and installs a newer release; the error is the user's text.
[[nodiscard]] std::expected<UpdateCheckResult, std::string> check_for_updates(const UpdateServices& services);

// One silent attempt; every outcome is only logged.
void run_silent_update(const UpdateServices& services);

[[nodiscard]] std::string write_startup_update_status(const StartupUpdateStatus& status);
[[nodiscard]] std::string write_update_check_result(const UpdateCheckResult& result);

}  // namespace kestrova::update
