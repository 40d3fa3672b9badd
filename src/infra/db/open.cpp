#include "infra/db/open.hpp"

#include "core/fatal.hpp"
#include "infra/db/migrations.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

namespace kestrova::db {
namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

// Values are given as quoted literals; the order matters: WAL first, so the other two apply to
// a connection that already writes ahead.
constexpr const char* WAL_PRAGMA = "PRAGMA journal_mode = 'WAL'";
constexpr const char* CONNECTION_PRAGMAS[] = {
    WAL_PRAGMA,
    "PRAGMA synchronous = 'NORMAL'",
    "PRAGMA foreign_keys = 'ON'",
};

// Extended result codes and the busy timeout, before anything is read: a second program
// opening the same file while the first one sets it up waits instead of failing.
std::expected<void, SqliteError> configure_handle(Connection& connection) {
  sqlite3* db = connection.handle();
  if (int rc = sqlite3_extended_result_codes(db, 1); rc != SQLITE_OK) return std::unexpected(sqlite_error_of(db, rc));
  if (int rc = sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS); rc != SQLITE_OK) return std::unexpected(sqlite_error_of(db, rc));
  return {};
}

// `write_journal_mode` false leaves the journal mode as found: switching it rewrites the file
// header, which a database newer than this program must not see before the migrations refuse it.
std::expected<void, SqliteError> set_pragmas(Connection& connection, bool write_journal_mode) {
  for (const char* pragma : CONNECTION_PRAGMAS) {
    if (pragma == WAL_PRAGMA && !write_journal_mode) continue;
    if (auto done = connection.execute(pragma); !done) return std::unexpected(done.error());
  }
  return {};
}

Connection open_handle(const std::string& name, int flags, int& rc) {
  sqlite3* raw = nullptr;
  rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  // A failed open may still hand out a handle; the Connection closes it either way.
  return Connection(raw);
}

// The database and its -wal and -shm files hold the stored API keys: readable by their owner
// only. A missing file is created 0600 (SQLite gives the side files the mode of the main file);
// a file found looser is tightened, when it is ours to change. What cannot be done here is left
// to SQLite's own open, which then reports the failure in its words.
void make_private(const std::filesystem::path& file, bool create) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    if (errno != ENOENT || !create) return;
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    return;
  }
  if (S_ISREG(info.st_mode) && (info.st_mode & 077) != 0) (void)::chmod(file.c_str(), info.st_mode & 0700);
}

}  // namespace

std::expected<Connection, SqliteError> open_database(const std::filesystem::path& path) {
  // SQLite here takes a name that begins with "file:" as a URI, and ":memory:" as no file at
  // all; an absolute path is always the plain file name it looks like.
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(SqliteError{SQLITE_CANTOPEN, "unable to resolve the database path: " + ec.message()});
  make_private(file, true);

  int rc = SQLITE_OK;
  Connection connection = open_handle(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, rc);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error_of(connection.handle(), rc));
  if (auto done = configure_handle(connection); !done) return std::unexpected(done.error());
  // The version is read before anything can write to the file. Another program setting up the
  // same fresh file can hold a lock that SQLite reports at once, without its busy handler (the
  // switch to write-ahead logging, the log's recovery): both steps are tried again for as long
  // as the busy time-out allows.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
  while (true) {
    auto version = read_user_version(connection);
    std::expected<void, SqliteError> done;
    if (!version) {
      done = std::unexpected(version.error());
    } else {
      const bool known_schema = *version <= newest_schema_version(program_migrations());
      done = set_pragmas(connection, known_schema);
    }
    if (done) break;
    if ((done.error().code & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(done.error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const char* suffix : {"-wal", "-shm"}) make_private(file.string() + suffix, false);
  return connection;
}

Connection open_memory_database() {
  int rc = SQLITE_OK;
  Connection connection =
      open_handle(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, rc);
  if (rc != SQLITE_OK) fatal("open in-memory sqlite (fallback)", sqlite_error_debug(sqlite_error_of(connection.handle(), rc)));
  if (auto done = configure_handle(connection); !done) fatal("open in-memory sqlite (fallback)", sqlite_error_debug(done.error()));
  if (auto done = set_pragmas(connection, true); !done) fatal("open in-memory sqlite (fallback)", sqlite_error_debug(done.error()));
  auto migrated = run_migrations(connection, program_migrations());
  if (!migrated) fatal("run migrations on in-memory fallback", migration_error_debug(migrated.error()));
  return connection;
}

}  // namespace kestrova::db
