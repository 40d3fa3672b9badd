// The process start shared by the program and the test harness: logging, the database file
// and its fallbacks, the staging folder, the vault key, the managed state and the application
// handle.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <expected>
#include <string>
#include <system_error>

#include "app/draws/lottery_scheduler.hpp"
#include "infra/db/file_check.hpp"
#include "infra/lottery/client.hpp"
#include "main/app_state.hpp"
#include "shell/app.hpp"
#include "shell/app_context.hpp"

namespace kestrova::startup {

// Reads one environment variable; none when it is not present. Tests pass their own.
using Environment = std::function<std::optional<std::string>(const char* name)>;

[[nodiscard]] Environment process_environment();

// The database file: KESTROVA_DB_PATH when set and not empty; else kestrova/kestrova.db under
// LOCALAPPDATA, then APPDATA, then the platform's user data folder (XDG_DATA_HOME when it is
// an absolute path, else ~/.local/share); else kestrova.db in the working folder.
[[nodiscard]] std::filesystem::path resolve_db_path(const Environment& env);

// "csv-staging" in the database file's folder ("." when the path has none).
[[nodiscard]] std::filesystem::path staging_dir_for(const std::filesystem::path& db_path);

// Creates the folder and every missing ancestor readable by the owner only; folders that exist
// are left as they are (the parent of a chosen database path may be anybody's).
[[nodiscard]] std::error_code create_private_directories(const std::filesystem::path& dir);

// The staging folder, as start-up and the import dialog make it: created for the owner only, and
// closed to group and others when it already stood there.
[[nodiscard]] std::error_code prepare_staging_dir(const std::filesystem::path& staging);

// Installs the log subscriber (filter from KESTROVA_LOG, no colour when NO_COLOR is not
// empty); a failure ends the process.
void install_logging(const Environment& env);

struct Started {
  std::shared_ptr<AppState> state;
};

// The draw source table: the file KESTROVA_DRAW_SOURCES names when it is set and usable, else
// (with a warning when it was set) the table this build was configured with.
[[nodiscard]] lottery::DrawSourceTable draw_sources(const Environment& env);

// What the draw worker runs with, and the status it starts from.
struct DrawWorker {
  std::shared_ptr<draws::WorkerConnection> connection;
  std::shared_ptr<lottery::LotteryClient> client;
  std::shared_ptr<const app::Clock> clock;
  std::shared_ptr<SharedDrawStatus> status;
};

// The worker's own connection to the database file (memory, with a warning, when it cannot be
// opened, or with `refusal` as the warning's error when start-up refused the file), its changes
// waiting at `check` as the main connection's do, the draw-result client, and the initial status
// from the clock and today's stored draw when it is published.
[[nodiscard]] DrawWorker prepare_draw_worker(const Environment& env, const std::filesystem::path& db_path,
                                             const net::TlsOptions& tls, std::shared_ptr<const app::Clock> clock,
                                             std::optional<db::SqliteError> refusal = std::nullopt,
                                             std::shared_ptr<db::FileCheck> check = nullptr);

// What differs between the program and the harness at start-up.
struct LaunchOptions {
  // The harness trusts the extra roots that KESTROVA_TEST_CA_FILE names; the program never does.
  bool honour_test_ca = false;
  // The harness verifies updates against the minisign public-key file that
  // KESTROVA_TEST_RELEASE_KEY_FILE names, in place of the build's release key; the program never
  // does.
  bool honour_test_release_key = false;
  // The draw worker thread; a one-shot harness run that answers one command and exits has none.
  bool start_draw_worker = true;
  // The harness takes the cloud providers' API bases from KESTROVA_TEST_QWEN_VL_BASE_URL and
  // KESTROVA_TEST_CLAUDE_BASE_URL; the program uses the build's.
  bool honour_test_endpoints = false;
  // When the check of the whole file begins: at once beside the first screen, or, for a run that
  // answers one command and ends, only once a change waits for it.
  db::FileCheck::Begin file_check = db::FileCheck::Begin::Now;
  // Told the file and its schema version when the file was written by a newer version of this
  // program, before the start ends (exit 101); the program shows a dialog.
  std::function<void(const std::filesystem::path& db_path, std::uint32_t version)> on_newer_schema = nullptr;
};

// Resolves and opens the database (falling back to memory), migrates it, prepares the
// staging folder, moves legacy API keys into the vault and builds the managed state. A
// migration failure ends the process; so does a file of a newer schema, after `options` was
// told of it.
[[nodiscard]] Started prepare(const Environment& env, const LaunchOptions& options = {});

// The recognition transport: the offline one when KESTROVA_CLOUD_HTTP_OFFLINE is exactly "1"
// or the network one cannot be built (logged), else the network one with `tls`.
[[nodiscard]] std::shared_ptr<const cloud::HttpClient> build_cloud_http(const Environment& env,
                                                                       const net::TlsOptions& tls);

// The build's API bases of the cloud providers, or the test variables' where `options` honours
// them.
[[nodiscard]] ocr::CloudEndpoints cloud_endpoints(const Environment& env, const LaunchOptions& options);

// Builds the application configuration; the program does it on a thread with a large stack.
using ContextBuilder = std::function<std::expected<shell::AppContext, std::string>()>;

struct Launched {
  shell::AppContext context;
  std::unique_ptr<shell::AppHandle> app;  // with AppState and SharedDrawStatus managed
  std::shared_ptr<AppState> state;
  std::shared_ptr<draws::WorkerConnection> draw_connection;
  std::shared_ptr<draws::SchedulerControl> draw_scheduler;  // none when no worker runs
};

// The allocator's settings for a process that handles payloads of megabytes on many threads:
// what a finished call freed serves the next one, whichever thread runs it, so resident memory
// levels off. Called first by launch(); a setting the environment makes (MALLOC_ARENA_MAX,
// GLIBC_TUNABLES, ...) leaves the allocator as that says.
void tune_allocator(const Environment& env);

// The start-up both executables share: the allocator's settings, logging, prepare(), the configuration (a failure prints
// its reason and exits 101) and the application handle with the managed state registered
// (AppState, SharedDrawStatus and the update services).
[[nodiscard]] Launched launch(const Environment& env, const ContextBuilder& build_context,
                              const LaunchOptions& options = {});

// What the program tells the operator in a native dialog about the data file.
struct Notice {
  std::string title;
  std::string message;
  std::string details;
};

// A file written by a newer version of the program: it names the file and its schema version.
[[nodiscard]] Notice newer_schema_notice(const std::filesystem::path& db_path, std::uint32_t version);
// A run whose data go to memory, a file that can only be read, or one the check found damaged;
// none while the data go to a sound file that takes changes.
[[nodiscard]] std::optional<Notice> storage_notice(const StorageStatus& storage,
                                                   const std::optional<db::FileCheck::Verdict>& verdict = std::nullopt);

// The setup hook both backends run once their loop has started: the silent updater, as a task
// nobody waits for.
void setup_app(shell::AppHandle& app);

// Every way out of the program ends here, once the backend's loop has ended: the draw worker is
// stopped, and each connection of the process (its, the recognitions', then the main one, once
// the command holding it has finished) is checkpointed and closed, so that the database file
// alone holds every change. A copy that cannot be made is logged; the write-ahead log beside
// the file then keeps the rest, as SQLite always reads it.
void close_databases(const Launched& launched);

// The end of a program whose loop has ended and whose databases close_databases has closed: the
// process ends at once with `code`. Tasks still at work (a download of an update, a dialog's
// copy) are not waited for, since a logout's SIGTERM must not wait minutes for a download, and
// none of them can change the database any more; what they leave is cleared at the next start.
[[noreturn]] void end_process(int code);

// After the loop has ended for an installed update: closes the databases as close_databases
// does, then replaces the process by the installed program with the same arguments. Does not
// return; a failure ends the process.
[[noreturn]] void restart_installed(const Launched& launched, char** argv);

}  // namespace kestrova::startup
