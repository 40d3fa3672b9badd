// The managed state every command shares. Start-up builds it once; it lives until the
// process ends and is never replaced.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "app/context.hpp"
#include "app/draws/draw_status.hpp"
#include "app/ocr/recognition.hpp"
#include "infra/db/connection.hpp"
#include "infra/db/connection_shelf.hpp"
#include "infra/db/file_check.hpp"
#include "infra/net/net.hpp"
#include "infra/ocr/cloud/http.hpp"
#include "infra/vault/vault.hpp"
#include "core/poison_mutex.hpp"

namespace kestrova {

// Where the main connection keeps its data: the database file, or memory when the file could
// not be used, with the reason; or the file read as it stands when it cannot be written, with
// the reason, every change then refused. Fixed at start-up; the program warns the operator from
// it.
struct StorageStatus {
  bool persistent = true;
  bool read_only = false;
  std::filesystem::path db_path;  // absolute
  std::string reason;             // empty while persistent and writable
  // The file is there and not fit to be touched (another program's, damaged): nothing of this
  // process opens it.
  bool file_refused = false;
};

struct AppState {
  // The main connection: the database file, or the in-memory fallback. A ledger, report,
  // settings or CSV-export command holds this lock for its whole run.
  PoisonMutex<db::Connection> db;
  // The resolved database file path, kept also when `db` fell back to memory.
  std::filesystem::path db_path;
  // Connections of their own for recognitions, which read beside the command thread.
  db::ConnectionShelf recognition_connections;
  // Paths granted by the CSV dialogs; held only for one lookup, insertion or removal.
  PoisonMutex<std::set<std::filesystem::path>> allowed_csv_paths;
  // The paths the save dialog returned: the only ones an export may write to.
  PoisonMutex<std::set<std::filesystem::path>> save_dialog_paths;
  // "csv-staging" beside the database file; it may not exist.
  std::filesystem::path csv_staging_dir;
  // The key of the stored API keys, derived once at start-up from the device identity.
  vault::VaultKey vault_key;
  // Time and fresh ids for every command; the system's forms unless a test gives its own.
  std::shared_ptr<const app::Clock> clock;
  std::shared_ptr<app::IdSource> ids;
  // The trusted roots of every HTTPS client: the system's, plus a test's own authority in the
  // harness only.
  net::TlsOptions tls;
  // The recognition transport chosen at start-up (network or offline), never replaced; each
  // recognition takes its own reference. The offline one until start-up has chosen.
  std::shared_ptr<const cloud::HttpClient> cloud_http = std::make_shared<cloud::NoNetworkHttpClient>();
  // The cloud providers' API bases: the build's, or a test's in the harness.
  ocr::CloudEndpoints cloud_endpoints;
  // Whether `db` is the file or the in-memory fallback.
  StorageStatus storage;
  // The check of the whole file that runs beside the first commands, every change of the file's
  // connections waiting for its verdict; none for memory and a file made in this run. A file it
  // finds damaged is read as it stands, and every change is refused.
  std::shared_ptr<db::FileCheck> file_check;

  AppState(db::Connection connection, std::filesystem::path path, std::filesystem::path staging,
           const vault::VaultKey& key, std::shared_ptr<const app::Clock> clock = std::make_shared<app::SystemClock>(),
           std::shared_ptr<app::IdSource> ids = std::make_shared<app::RandomIds>())
      : db(std::move(connection), "db mutex poisoned"),
        db_path(std::move(path)),
        allowed_csv_paths({}, "allowed_csv_paths mutex poisoned"),
        save_dialog_paths({}, "save_dialog_paths mutex poisoned"),
        csv_staging_dir(std::move(staging)),
        vault_key(key),
        clock(std::move(clock)),
        ids(std::move(ids)) {}

  [[nodiscard]] app::Context context() const { return app::Context{*clock, *ids}; }
};

// The draw status shared by the draw worker and the draw-status command.
using SharedDrawStatus = draws::SharedDrawStatus;

}  // namespace kestrova
