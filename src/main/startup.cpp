#include "main/startup.hpp"

#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "app/draws/lottery_scheduler.hpp"
#include "app/csv/file_io.hpp"
#include "app/settings/settings.hpp"
#include "app/update/checks.hpp"
#include "core/fatal.hpp"
#include "infra/db/draw_store.hpp"
#include "infra/db/file_check.hpp"
#include "infra/db/migrations.hpp"
#include "infra/db/open.hpp"
#include "infra/log/log.hpp"
#include "infra/vault/device_identity.hpp"

namespace kestrova::startup {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view LOG_TARGET = "kestrova";
constexpr auto STALE_STAGED_COPY_AGE = std::chrono::hours(24);
constexpr int ARENA_MAX = 1;
// How long the program's end waits for the draw worker's pass in progress.
constexpr auto DRAW_WORKER_END_WAIT = std::chrono::seconds(2);

std::optional<std::string> non_empty(const Environment& env, const char* name) {
  auto value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

struct MainConnection {
  db::Connection connection;
  std::optional<std::string> fallback_reason;  // set when the data go to memory
  // Set when the file is there and not fit to be touched (another program's, damaged): nothing
  // of this process opens it then.
  std::optional<db::SqliteError> refusal;
  // The check of the whole file, every change of the file's connections waiting for it; none
  // for memory and for a file the program has just made.
  std::shared_ptr<db::FileCheck> check;
};

MainConnection in_memory(const fs::path& path, std::string reason, std::optional<db::SqliteError> refusal = {}) {
  log::error(LOG_TARGET, "!!! failed to open persistent db; falling back to in-memory db.",
             {{"db_path", path.string()}, {"error", reason}});
  return {db::open_memory_database(), std::move(reason), std::move(refusal), nullptr};
}

// What start-up writes to a file that is there already before the first command: the switch
// to write-ahead logging, the migrations, the lookup indexes, the program's mark. Each is done
// once in a file's life; a file that needs none is written only by the commands.
std::expected<bool, db::SqliteError> needs_start_up_writes(db::Connection& connection, std::uint32_t version) {
  if (version < db::newest_schema_version(db::program_migrations())) return true;
  auto ahead = db::writes_ahead(connection);
  if (!ahead) return std::unexpected(ahead.error());
  auto mark = db::read_application_id(connection);
  if (!mark) return std::unexpected(mark.error());
  auto missing = db::lookup_indexes_missing(connection);
  if (!missing) return std::unexpected(missing.error());
  return !*ahead || *mark != db::KESTROVA_APPLICATION_ID || *missing;
}

MainConnection open_main_connection(const fs::path& path, const LaunchOptions& options) {
  // 3a: the folder first; when it cannot be made the file is not tried.
  if (path.has_parent_path()) {
    if (std::error_code ec = create_private_directories(path.parent_path())) {
      log::error(LOG_TARGET, "!!! failed to create db parent dir; falling back to in-memory db.",
                 {{"db_path", path.string()}, {"parent", path.parent_path().string()}, {"error", ec.message()}});
      return {db::open_memory_database(), "cannot create the folder " + path.parent_path().string() + ": " + ec.message(), {}, nullptr};
    }
  }
  // The file's journal stays as it is until the file has passed its check.
  const db::OpenOptions keep_journal{.keep_journal_mode = true};
  auto opened = db::open_database(path, keep_journal);
  if (!opened) {
    std::optional<db::SqliteError> refusal;
    if (db::is_file_refusal(opened.error())) refusal = opened.error();
    return in_memory(path, opened.error().message, std::move(refusal));
  }
  auto version = db::read_user_version(*opened);
  if (!version) return in_memory(path, version.error().message);
  const std::uint32_t newest = db::newest_schema_version(db::program_migrations());
  if (*version > newest) {
    // A newer version's file: closed unwritten, the operator told, and the start ends.
    *opened = db::Connection(nullptr);
    if (options.on_newer_schema) options.on_newer_schema(path, *version);
    fatal("run migrations",
          db::migration_error_debug(db::MigrationError{db::MigrationError::DbNewerThanApp{*version, newest}}));
  }
  if (opened->read_only()) {
    // A file of an older schema cannot be brought up to date where it cannot be written.
    if (*version < newest) {
      return in_memory(path, db::write_refusal(path).value_or("the file can only be read") +
                                 "; it was written by an older version of this program and cannot be brought up "
                                 "to date");
    }
    log::info(LOG_TARGET, "kestrova persistent db opened read-only",
              {{"db_path", path.string()}, {"reason", db::write_refusal(path).value_or("")}});
  } else {
    log::info(LOG_TARGET, "kestrova persistent db opened", {{"db_path", path.string()}});
  }
  // A file the program has just made (or an empty one) holds nothing to check.
  if (*version == 0) return {std::move(*opened), std::nullopt, {}, nullptr};

  // The whole file is checked at every start, damage that arose while the program was closed
  // included, on a connection of its own. Start-up's own writes wait for it here; otherwise the
  // first commands read beside it and every change waits for its verdict (Transaction::begin).
  auto own = db::open_database(path, keep_journal);
  if (!own) return in_memory(path, own.error().message);
  auto writes = opened->read_only() ? std::expected<bool, db::SqliteError>(false) : needs_start_up_writes(*opened, *version);
  if (!writes) return in_memory(path, writes.error().message);
  std::shared_ptr<db::FileCheck> check;
  if (*writes) {
    check = db::FileCheck::run(std::move(*own));
    const db::FileCheck::Verdict verdict = check->verdict();
    if (verdict.state != db::FileCheck::State::Sound) {
      return in_memory(path, verdict.reason, db::SqliteError{SQLITE_CORRUPT, verdict.reason});
    }
  } else {
    check = db::FileCheck::start(std::move(*own), options.file_check);
  }
  opened->hold_changes_at(check);
  return {std::move(*opened), std::nullopt, {}, std::move(check)};
}

}  // namespace

std::error_code create_private_directories(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return {};
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto failed = create_private_directories(parent)) return failed;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  if (!fs::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code prepare_staging_dir(const fs::path& staging) {
  std::error_code ec = create_private_directories(staging);
  if (!ec) {
    // The folder is always the program's own: one found open to others is closed again.
    std::error_code ignored;
    fs::permissions(staging, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ignored);
  }
  return ec;
}

Environment process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

fs::path resolve_db_path(const Environment& env) {
  // An empty KESTROVA_DB_PATH counts as unset: SQLite would open a private temporary
  // database for an empty name and every bet would vanish at exit.
  if (auto path = non_empty(env, "KESTROVA_DB_PATH")) return fs::path(*path);
  if (auto dir = env("LOCALAPPDATA")) return fs::path(*dir) / "kestrova" / "kestrova.db";
  if (auto dir = env("APPDATA")) return fs::path(*dir) / "kestrova" / "kestrova.db";
  if (auto dir = non_empty(env, "XDG_DATA_HOME"); dir && fs::path(*dir).is_absolute()) {
    return fs::path(*dir) / "kestrova" / "kestrova.db";
  }
  if (auto home = non_empty(env, "HOME"); home && fs::path(*home).is_absolute()) {
    return fs::path(*home) / ".local" / "share" / "kestrova" / "kestrova.db";
  }
  return fs::path("kestrova.db");
}

fs::path staging_dir_for(const fs::path& db_path) {
  fs::path parent = db_path.has_parent_path() ? db_path.parent_path() : fs::path(".");
  return parent / "csv-staging";
}

void install_logging(const Environment& env) {
  std::string directives = env("KESTROVA_LOG").value_or("");
  bool colour = non_empty(env, "NO_COLOR") == std::nullopt;
  if (auto installed = log::install_subscriber(directives, colour); !installed) {
    fatal("Unable to install global subscriber", installed.error());
  }
}

Started prepare(const Environment& env, const LaunchOptions& options) {
  fs::path db_path = resolve_db_path(env);
  auto [connection, fallback_reason, refusal, check] = open_main_connection(db_path, options);
  const bool read_only = connection.read_only();

  if (!read_only) {
    // Writes ahead from here on, as every connection the program opens later does.
    if (auto ahead = db::use_write_ahead_log(connection); !ahead) {
      log::warn(LOG_TARGET, "write-ahead log not switched on", {{"error", ahead.error().message}});
    }
  }
  if (auto migrated = db::run_migrations(connection, db::program_migrations()); !migrated) {
    fatal("run migrations", db::migration_error_debug(migrated.error()));
  }
  // A file that can only be read keeps what it has; its statements work without them, slower.
  if (!read_only) {
    if (auto missing = db::lookup_indexes_missing(connection); !missing || *missing) {
      if (auto indexed = db::ensure_lookup_indexes(connection); !indexed) {
        log::warn(LOG_TARGET, "lookup indexes not made; lookups read more of the file", {{"error", indexed.error().message}});
      }
    }
    // The file is this program's (or was made just now) and sound: it carries the program's mark.
    if (auto mark = db::read_application_id(connection); mark && *mark != db::KESTROVA_APPLICATION_ID) {
      if (auto marked = db::mark_as_ours(connection); !marked) {
        log::warn(LOG_TARGET, "data file not marked as this program's", {{"error", marked.error().message}});
      }
    }
  }

  fs::path staging = staging_dir_for(db_path);
  {
    if (std::error_code ec = prepare_staging_dir(staging)) {
      log::warn(LOG_TARGET, "csv staging dir create failed; import dialog will retry lazily",
                {{"dir", staging.string()}, {"error", ec.message()}});
    }
    // Copies of dry runs that were never applied; only an apply removes its own copy.
    csv::remove_stale_staged_copies(staging, fs::file_time_type::clock::now() - STALE_STAGED_COPY_AGE);
  }

  // The vault key is derived once; every settings command gets it from the managed state.
  const device_identity::SystemIdentitySource identity_source;
  const vault::VaultKey vault_key = vault::derive_vault_key(device_identity::collect_device_identity(identity_source));
  if (!read_only) {
    if (auto moved = settings::migrate_legacy_api_keys(connection, vault_key); !moved) {
      log::warn(LOG_TARGET, "cloud api key startup migration failed; continuing boot", {{"error", moved.error().message}});
    }
  }

  Started started;
  started.state = std::make_shared<AppState>(std::move(connection), db_path, staging, vault_key);
  std::error_code ec;
  fs::path absolute = fs::absolute(db_path, ec);
  StorageStatus& storage = started.state->storage;
  storage.persistent = !fallback_reason;
  storage.db_path = ec ? db_path : absolute;
  storage.read_only = read_only;
  if (fallback_reason) {
    storage.reason = *fallback_reason;
  } else if (read_only) {
    storage.reason = db::write_refusal(db_path).value_or("the file can only be read");
  }
  storage.file_refused = refusal.has_value();
  started.state->file_check = std::move(check);
  // A recognition reads through connections of its own: never to a file refused here.
  if (refusal) started.state->recognition_connections.refuse_files(*refusal);
  return started;
}

lottery::DrawSourceTable draw_sources(const Environment& env) {
  auto path = non_empty(env, "KESTROVA_DRAW_SOURCES");
  if (!path) return lottery::builtin_draw_sources();
  auto table = lottery::load_draw_sources(*path);
  if (!table) {
    log::warn(lottery::LOG_TARGET, "KESTROVA_DRAW_SOURCES not usable; using the built-in draw sources",
              {{"path", *path}, {"error", table.error()}});
    return lottery::builtin_draw_sources();
  }
  return std::move(*table);
}

DrawWorker prepare_draw_worker(const Environment& env, const fs::path& db_path, const net::TlsOptions& tls,
                               std::shared_ptr<const app::Clock> clock, std::optional<db::SqliteError> refusal,
                               std::shared_ptr<db::FileCheck> check) {
  // 7: a connection of its own to the same file; memory when the file cannot be opened, or when
  // start-up found it not fit to be touched.
  auto opened = refusal ? std::expected<db::Connection, db::SqliteError>(std::unexpected(std::move(*refusal)))
                        : db::open_database(db_path);
  if (!opened) {
    log::warn(LOG_TARGET, "lottery scheduler: failed to open dedicated db connection; using in-memory fallback",
              {{"db_path", db_path.string()}, {"error", opened.error().message}});
  }
  if (opened && check) opened->hold_changes_at(std::move(check));
  DrawWorker worker;
  worker.connection = draws::make_worker_connection(opened ? std::move(*opened) : db::open_memory_database());
  // 8: the draw-result client.
  worker.client = lottery::build_lottery_client(draw_sources(env), tls);
  worker.clock = std::move(clock);
  // 9: one reading of the clock and today's stored draw when it is published (a failed read
  // counts as none).
  const beijing_time::Instant now = worker.clock->now();
  std::optional<db::LotteryDraw> today;
  {
    auto connection = worker.connection->lock();
    if (auto row = db::get_draw_by_date(*connection, beijing_time::beijing_date_text(now)); row && *row) {
      if (db::draw_is_published(**row, now)) today = std::move(**row);
    }
  }
  worker.status = std::make_shared<SharedDrawStatus>(draws::initial_draw_status(now, today));
  return worker;
}

std::shared_ptr<const cloud::HttpClient> build_cloud_http(const Environment& env, const net::TlsOptions& tls) {
  if (env("KESTROVA_CLOUD_HTTP_OFFLINE") == "1") {
    log::info(LOG_TARGET, "KESTROVA_CLOUD_HTTP_OFFLINE=1; using NoNetworkHttpClient");
    return std::make_shared<cloud::NoNetworkHttpClient>();
  }
  auto client = cloud::NetworkHttpClient::create(tls);
  if (!client) {
    log::warn(LOG_TARGET, "cloud HTTP client could not be built; using NoNetworkHttpClient instead",
              {{"error", client.error().display()}});
    return std::make_shared<cloud::NoNetworkHttpClient>();
  }
  log::info(LOG_TARGET, "cloud HTTP transport: NetworkHttpClient",
            {{"default_timeout_secs", std::to_string(cloud::DEFAULT_TIMEOUT.count())}});
  return std::move(*client);
}

ocr::CloudEndpoints cloud_endpoints(const Environment& env, const LaunchOptions& options) {
  ocr::CloudEndpoints endpoints{KESTROVA_QWEN_VL_BASE_URL, KESTROVA_CLAUDE_BASE_URL};
  if (options.honour_test_endpoints) {
    if (auto url = non_empty(env, "KESTROVA_TEST_QWEN_VL_BASE_URL")) endpoints.qwen_vl_base_url = *url;
    if (auto url = non_empty(env, "KESTROVA_TEST_CLAUDE_BASE_URL")) endpoints.claude_base_url = *url;
  }
  return endpoints;
}

void tune_allocator(const Environment& env) {
  // Settings of the allocator made for this process by hand stay as they were given; tunables
  // of other parts of the C library do not count.
  for (const char* name : {"MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_"}) {
    if (env(name)) return;
  }
  if (const auto tunables = env("GLIBC_TUNABLES"); tunables && tunables->find("glibc.malloc.") != std::string::npos) {
    return;
  }
  // One heap for every thread. A payload's buffers (up to 16 MiB, freed when its call ends) are
  // then reused by the next call whichever thread serves it; with a heap per thread, each of
  // the many threads kept the last ones it had freed (about 14 MB more for every screenshot).
  (void)mallopt(M_ARENA_MAX, ARENA_MAX);
}

Launched launch(const Environment& env, const ContextBuilder& build_context, const LaunchOptions& options) {
  tune_allocator(env);
  install_logging(env);
  Started started = prepare(env, options);
  if (options.honour_test_ca) {
    if (auto file = non_empty(env, "KESTROVA_TEST_CA_FILE")) started.state->tls.extra_ca_file = *file;
  }
  std::optional<db::SqliteError> refusal;
  if (started.state->storage.file_refused) {
    refusal = db::SqliteError{0, "start-up refused the file: " + started.state->storage.reason};
  }
  DrawWorker worker = prepare_draw_worker(env, started.state->db_path, started.state->tls, started.state->clock,
                                          std::move(refusal), started.state->file_check);
  // 10: the worker runs until the program ends.
  std::shared_ptr<draws::SchedulerControl> scheduler;
  if (options.start_draw_worker) {
    scheduler =
        draws::spawn_draw_scheduler(draws::SchedulerHandles{worker.connection, worker.client, worker.clock, worker.status});
  }
  started.state->cloud_http = build_cloud_http(env, started.state->tls);
  started.state->cloud_endpoints = cloud_endpoints(env, options);
  auto context = build_context();
  if (!context) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", context.error().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  if (options.honour_test_release_key) {
    if (auto file = non_empty(env, "KESTROVA_TEST_RELEASE_KEY_FILE")) {
      std::ifstream in(*file, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      context->updater.pubkey = text.str();
    }
  }
  Launched launched{std::move(*context), nullptr, started.state, worker.connection, std::move(scheduler)};
  launched.app = std::make_unique<shell::AppHandle>(shell::PackageInfo{
      launched.context.identity.package_name, launched.context.identity.version, launched.context.identity.description});
  launched.app->manage(started.state);
  launched.app->manage(worker.status);

  // One updater runtime per process: the installed program is the file this process runs.
  auto runtime = std::make_shared<update::UpdaterRuntime>();
  runtime->current_version = launched.context.identity.version;
  runtime->tls = started.state->tls;
  std::error_code ec;
  runtime->executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) runtime->executable.clear();
  // Downloads that a kill or crash left beside the program; one another instance is still
  // writing stays.
  update::remove_abandoned_downloads(runtime->executable);
  shell::AppHandle* app = launched.app.get();
  runtime->restart = [app] { app->request_restart(); };
  launched.app->manage(std::make_shared<update::UpdateServices>(
      update::UpdateServices{env, launched.context.updater, std::move(runtime)}));
  return launched;
}

Notice newer_schema_notice(const fs::path& db_path, std::uint32_t version) {
  std::error_code ec;
  const fs::path shown = fs::absolute(db_path, ec);
  return Notice{
      "数据文件版本较新",
      "数据文件由较新版本的程序写入，本程序无法打开",
      fmt::format("文件：{}\n数据版本：{}（本程序只能打开 {} 及以下的版本）\n\n文件没有被改动。请安装较新版本的程序后再打开它。",
                  (ec ? db_path : shown).string(), version, db::newest_schema_version(db::program_migrations())),
  };
}

std::optional<Notice> storage_notice(const StorageStatus& storage, const std::optional<db::FileCheck::Verdict>& verdict) {
  const std::string where = "文件：" + storage.db_path.string() + "\n原因：";
  if (!storage.persistent) {
    return Notice{"数据文件无法打开", "数据文件无法打开，本次运行的数据不会被保存",
                  where + storage.reason + "\n\n本次运行的下注只保存在内存中，退出程序后全部丢失。请关闭程序，修复或更换数据文件后再启动。"};
  }
  if (verdict && verdict->state == db::FileCheck::State::Damaged) {
    return Notice{"数据文件已损坏", "数据文件已损坏，本次运行不能保存任何更改",
                  where + verdict->reason +
                      "\n\n文件中的数据仍可查看，但可能不准确；下注、清除、撤销、设置和导入都会被拒绝，文件不会被改动。"
                      "请关闭程序，换用数据文件的备份后再启动。"};
  }
  if (storage.read_only) {
    return Notice{"数据文件只读", "数据文件只读，本次运行不能保存任何更改",
                  where + storage.reason + "\n\n文件中的数据可以查看，但下注、清除、撤销、设置和导入都会被拒绝。请关闭程序，让这个文件可写后再启动。"};
  }
  return std::nullopt;
}

void setup_app(shell::AppHandle& app) {
  app.spawn([&app] {
    if (auto services = app.state<update::UpdateServices>()) update::run_silent_update(*services);
  });
}

void close_databases(const Launched& launched) {
  const auto not_copied = [](std::string_view connection, const db::SqliteError& error) {
    log::warn(LOG_TARGET, "database not checkpointed at the end; its write-ahead log keeps the rest",
              {{"connection", std::string(connection)}, {"error", error.message}});
  };
  // The file's check is not waited for: a change waiting for it is refused, and its connection
  // closes.
  if (launched.state->file_check) launched.state->file_check->stop();
  // The draw worker first: it ends after the pass in progress, or is left to the process's end
  // when a fetch holds it longer (it holds no read of the file meanwhile).
  bool worker_ended = true;
  if (launched.draw_scheduler) {
    launched.draw_scheduler->request_stop();
    worker_ended = launched.draw_scheduler->wait_ended(std::chrono::steady_clock::now() + DRAW_WORKER_END_WAIT);
    if (!worker_ended) log::warn(LOG_TARGET, "draw worker still busy at the end; its connection closes with the process");
  }
  if (launched.draw_connection && worker_ended) {
    auto connection = launched.draw_connection->lock();
    if (auto closed = connection->close_after_checkpoint(); !closed) not_copied("draw worker", closed.error());
  }
  if (auto closed = launched.state->recognition_connections.close_all(); !closed) not_copied("recognition", closed.error());
  // The main connection last, once the command that holds it has finished.
  auto db = launched.state->db.lock();
  if (auto closed = db->close_after_checkpoint(); !closed) not_copied("main", closed.error());
}

void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void restart_installed(const Launched& launched, char** argv) {
  auto services = launched.app->state<update::UpdateServices>();
  if (!services || services->runtime->executable.empty()) fatal("restart after update", "the program's path is unknown");
  // No command is halfway through a change while the process is replaced, and the file alone
  // holds every change.
  close_databases(launched);
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(services->runtime->executable.c_str(), argv);
  fatal("restart after update", std::strerror(errno));
}

}  // namespace kestrova::startup
