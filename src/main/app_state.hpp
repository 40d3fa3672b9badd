// The managed state every command shares. Start-up builds it once; it lives until the
// process ends and is never replaced.
#pragma once

#include <filesystem>
#include <memory>
#include <set>

#include "infra/lottery/draw_status.hpp"
#include "infra/db/connection.hpp"
#include "main/poison_mutex.hpp"

namespace kestrova {

struct AppState {
  // The main connection: the database file, or the in-memory fallback. A ledger, report,
  // settings or CSV-export command holds this lock for its whole run.
  PoisonMutex<db::Connection> db;
  // The resolved database file path, kept also when `db` fell back to memory.
  std::filesystem::path db_path;
  // Paths granted by the CSV dialogs; held only for one lookup, insertion or removal.
  PoisonMutex<std::set<std::filesystem::path>> allowed_csv_paths;
  // "csv-staging" beside the database file; it may not exist.
  std::filesystem::path csv_staging_dir;

  AppState(db::Connection connection, std::filesystem::path path, std::filesystem::path staging)
      : db(std::move(connection), "db mutex poisoned"),
        db_path(std::move(path)),
        allowed_csv_paths({}, "allowed_csv_paths mutex poisoned"),
        csv_staging_dir(std::move(staging)) {}
};

// One mutex-guarded draw status; start-up hands one handle to the draw worker and registers
// the other with the shell.
struct SharedDrawStatus {
  PoisonMutex<lottery::DrawStatus> status;

  explicit SharedDrawStatus(lottery::DrawStatus initial) : status(std::move(initial), "draw status mutex poisoned") {}
};

}  // namespace kestrova
