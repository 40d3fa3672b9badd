#include "infra/db/open.hpp"

#include "core/fatal.hpp"
#include "infra/db/migrations.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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
// header, which a database newer than this program must not see before the migrations refuse
// it, and which a file opened for reading only cannot take. The other two are the connection's
// own and write nothing.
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

// A file name as the path of a URI: every byte but the unreserved ones and "/" percent-encoded,
// so that nothing in the name ("?", "#", "%") reads as a part of the URI.
std::string uri_of(const std::filesystem::path& file) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const unsigned char c : file.string()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += HEX[c >> 4];
      uri += HEX[c & 0xf];
    }
  }
  return uri;
}

// A file this process cannot write, opened for reading only. `immutable` is for a file in a
// folder that takes no new file (a read-only mount, another owner's folder) and has no
// write-ahead log beside it: no writer is at work on it then, since a writer's log would lie
// there, and SQLite could not otherwise read a write-ahead-logged file, for want of the
// shared-memory file it reads one through.
Connection open_read_only(const std::filesystem::path& file, bool immutable, int& rc) {
  std::string uri = uri_of(file) + "?mode=ro";
  if (immutable) uri += "&immutable=1";
  return open_handle(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, rc);
}

bool may_read_immutable(const std::filesystem::path& file) {
  std::error_code ec;
  return ::faccessat(AT_FDCWD, file.parent_path().c_str(), W_OK | X_OK, AT_EACCESS) != 0 &&
         !std::filesystem::exists(file.string() + "-wal", ec) && !ec;
}

// The first column of every row of `sql`, as text.
std::expected<std::vector<std::string>, SqliteError> texts_of(Connection& connection, std::string_view sql) {
  auto statement = Statement::prepare(connection, sql);
  if (!statement) return std::unexpected(statement.error());
  std::vector<std::string> out;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto text = statement->column_text(0);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
}

std::expected<std::vector<std::string>, SqliteError> table_names(Connection& connection) {
  return texts_of(connection,
                  "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
}

// Every table, index, view and trigger but SQLite's own, the tables first.
std::expected<std::vector<std::string>, SqliteError> schema_object_names(Connection& connection) {
  return texts_of(connection,
                  "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                  "ORDER BY type <> 'table', name");
}

// "ok", or the first problem SQLite's quick check finds in the file's pages.
std::expected<std::string, SqliteError> quick_check(Connection& connection) {
  auto found = texts_of(connection, "PRAGMA quick_check(1)");
  if (!found) return std::unexpected(found.error());
  return found->empty() ? std::string("no answer from the quick check") : found->front();
}

// The tables of this program's schema at each of its versions, from the migration scripts run
// once on a scratch database of their own.
const std::map<std::uint32_t, std::set<std::string>>& schema_tables() {
  static const auto tables = [] {
    std::map<std::uint32_t, std::set<std::string>> out;
    int rc = SQLITE_OK;
    Connection scratch = open_handle(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, rc);
    if (rc != SQLITE_OK) fatal("the schema's tables", sqlite_error_debug(sqlite_error_of(scratch.handle(), rc)));
    for (const Migration& migration : program_migrations()) {
      if (auto done = scratch.execute(migration.sql); !done) fatal("the schema's tables", sqlite_error_debug(done.error()));
      auto names = table_names(scratch);
      if (!names) fatal("the schema's tables", sqlite_error_debug(names.error()));
      out[migration.version] = std::set<std::string>(names->begin(), names->end());
    }
    return out;
  }();
  return tables;
}

// "a, b, c" of at most four names.
std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < 4; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > 4) out += ", …";
  return out;
}

// What the file is, read without writing to it: its schema version, once it is known to be
// this program's (or a newer program's, which the migrations refuse) and, when asked, sound.
std::expected<std::uint32_t, SqliteError> look_at(Connection& connection, const OpenOptions& options) {
  // One state of the file for every read: another program making the same fresh file commits its
  // tables and their version together, but between two reads of its own.
  auto reading = ReadTransaction::begin(connection);
  if (!reading) return std::unexpected(reading.error());
  auto version = read_user_version(connection);
  if (!version) return std::unexpected(version.error());
  if (*version > newest_schema_version(program_migrations())) return *version;
  auto objects = schema_object_names(connection);
  if (!objects) return std::unexpected(objects.error());
  if (*version == 0 && !objects->empty()) {
    return std::unexpected(SqliteError{
        SQLITE_NOTADB, fmt::format("not a data file of this program: it holds tables of another program ({}) and no "
                                   "schema version of this program's",
                                   listed(*objects))});
  }
  if (*version > 0) {
    std::vector<std::string> missing;
    const auto& wanted = schema_tables().at(*version);
    for (const std::string& table : wanted) {
      if (std::find(objects->begin(), objects->end(), table) == objects->end()) missing.push_back(table);
    }
    if (!missing.empty()) {
      return std::unexpected(SqliteError{
          SQLITE_NOTADB, fmt::format("not a data file of this program: schema version {} without its tables ({})",
                                     *version, listed(missing))});
    }
  }
  if (options.check_integrity) {
    auto found = quick_check(connection);
    if (!found) return std::unexpected(found.error());
    if (*found != "ok") {
      return std::unexpected(SqliteError{SQLITE_CORRUPT, "database disk image is malformed: " + *found});
    }
  }
  return *version;
}

}  // namespace

bool is_file_refusal(const SqliteError& error) {
  const int primary = error.code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

std::optional<std::string> write_refusal(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::absolute(path, ec);
  if (ec) return "the path cannot be resolved: " + ec.message();
  if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) {
    return fmt::format("the file cannot be written: {}", std::strerror(errno));
  }
  // A change needs a new file beside it: the rollback journal, or the write-ahead log.
  const std::filesystem::path folder = file.parent_path();
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return fmt::format("the file's folder cannot be written: {}", std::strerror(errno));
  }
  return std::nullopt;
}

std::expected<Connection, SqliteError> open_database(const std::filesystem::path& path, const OpenOptions& options) {
  // SQLite here takes a name that begins with "file:" as a URI, and ":memory:" as no file at
  // all; an absolute path is always the plain file name it looks like.
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(SqliteError{SQLITE_CANTOPEN, "unable to resolve the database path: " + ec.message()});
  // A file that is there already may be anybody's: nothing changes it before it has been looked
  // at. A missing one is made here, the program's own from the start.
  struct stat info {};
  const bool found = ::stat(file.c_str(), &info) == 0;
  if (!found) make_private(file, true);
  const bool read_only = found && write_refusal(file).has_value();

  int rc = SQLITE_OK;
  Connection connection =
      read_only ? open_read_only(file, false, rc) : open_handle(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, rc);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error_of(connection.handle(), rc));
  if (auto done = configure_handle(connection); !done) return std::unexpected(done.error());
  // Another program setting up the same fresh file can hold a lock that SQLite reports at once,
  // without its busy handler (the switch to write-ahead logging, the log's recovery): the look
  // and the settings are tried again for as long as the busy time-out allows.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
  bool immutable = false;
  while (true) {
    auto version = look_at(connection, options);
    const int failed = version ? SQLITE_OK : version.error().code & 0xff;
    if (read_only && !immutable && (failed == SQLITE_CANTOPEN || failed == SQLITE_READONLY) && may_read_immutable(file)) {
      immutable = true;
      connection = open_read_only(file, true, rc);
      if (rc != SQLITE_OK) return std::unexpected(sqlite_error_of(connection.handle(), rc));
      if (auto done = configure_handle(connection); !done) return std::unexpected(done.error());
      continue;
    }
    std::expected<void, SqliteError> done;
    if (!version) {
      done = std::unexpected(version.error());
    } else {
      // SQLite opens a file it cannot write read-only by itself, too.
      const bool writes = !connection.read_only();
      if (writes) make_private(file, false);
      done = set_pragmas(connection, writes && *version <= newest_schema_version(program_migrations()));
    }
    if (done) break;
    if ((done.error().code & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(done.error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!connection.read_only()) {
    for (const char* suffix : {"-wal", "-shm"}) make_private(file.string() + suffix, false);
  }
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
