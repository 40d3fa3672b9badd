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
// header, which a file opened for reading only cannot take, and which a file that is there already
// takes at start-up only once it has passed its check. The other two are the connection's own
// and write nothing.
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

// One row of the schema as SQLite keeps it.
struct SchemaObject {
  std::string type;
  std::string name;
  std::string table;
  std::optional<std::string> sql;  // none for the indexes of a key

  friend bool operator==(const SchemaObject&, const SchemaObject&) = default;
};

// Every object of the schema, SQLite's own included, the tables first.
std::expected<std::vector<SchemaObject>, SqliteError> schema_objects(Connection& connection) {
  auto statement =
      Statement::prepare(connection, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type <> 'table', name");
  if (!statement) return std::unexpected(statement.error());
  std::vector<SchemaObject> out;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    SchemaObject object;
    for (auto [index, field] : {std::pair{0, &object.type}, std::pair{1, &object.name}, std::pair{2, &object.table}}) {
      auto text = statement->column_text(index);
      if (!text) return std::unexpected(text.error());
      *field = std::move(*text);
    }
    auto sql = statement->column_optional_text(3);
    if (!sql) return std::unexpected(sql.error());
    object.sql = std::move(*sql);
    out.push_back(std::move(object));
  }
}

bool is_sqlites_own(const SchemaObject& object) { return object.name.starts_with("sqlite_"); }

// This program's schema at each of its versions, every object as SQLite keeps it, from the
// migration scripts run once on a scratch database of their own.
const std::map<std::uint32_t, std::vector<SchemaObject>>& program_schemas() {
  static const auto schemas = [] {
    std::map<std::uint32_t, std::vector<SchemaObject>> out;
    int rc = SQLITE_OK;
    Connection scratch = open_handle(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, rc);
    if (rc != SQLITE_OK) fatal("the program's schema", sqlite_error_debug(sqlite_error_of(scratch.handle(), rc)));
    for (const Migration& migration : program_migrations()) {
      if (auto done = scratch.execute(migration.sql); !done) fatal("the program's schema", sqlite_error_debug(done.error()));
      auto objects = schema_objects(scratch);
      if (!objects) fatal("the program's schema", sqlite_error_debug(objects.error()));
      out[migration.version] = std::move(*objects);
    }
    return out;
  }();
  return schemas;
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

std::unexpected<SqliteError> not_ours(std::string why) {
  return std::unexpected(SqliteError{SQLITE_NOTADB, "not a data file of this program: " + std::move(why)});
}

// What the file is, as far as its schema tells.
struct FileLook {
  std::uint32_t version = 0;
  // Marked as this program's, or holding its schema at its version: nothing in it is another's.
  bool ours = false;
};

// Why the schema of a file at `version` is not this program's at that version, or none.
std::optional<std::string> schema_difference(const std::vector<SchemaObject>& found, std::uint32_t version) {
  const std::vector<SchemaObject>& wanted = program_schemas().at(version);
  const auto named = [](const std::vector<SchemaObject>& objects, const std::string& name) {
    return std::find_if(objects.begin(), objects.end(), [&](const SchemaObject& o) { return o.name == name; });
  };
  std::vector<std::string> missing;
  std::vector<std::string> other;
  for (const SchemaObject& object : wanted) {
    const auto there = named(found, object.name);
    if (there == found.end()) {
      if (object.type == "table" && !is_sqlites_own(object)) missing.push_back(object.name);
      else other.push_back(object.name);
    } else if (*there != object) {
      other.push_back(object.name);
    }
  }
  if (!missing.empty()) return fmt::format("schema version {} without its tables ({})", version, listed(missing));
  if (!other.empty()) {
    return fmt::format("schema version {} with objects that differ from this program's ({})", version, listed(other));
  }
  return std::nullopt;
}

// What the file is, read without writing to it: refused when it is another program's (marked
// as another application's, or a schema that is not this program's at its version, the whole
// schema compared), else its version (above this program's only for a file marked as ours).
std::expected<FileLook, SqliteError> look_at(Connection& connection) {
  // One state of the file for every read: another program making the same fresh file commits its
  // tables and their version together, but between two reads of its own.
  auto reading = ReadTransaction::begin(connection);
  if (!reading) return std::unexpected(reading.error());
  auto version = read_user_version(connection);
  if (!version) return std::unexpected(version.error());
  auto application = read_application_id(connection);
  if (!application) return std::unexpected(application.error());
  const bool marked = *application == KESTROVA_APPLICATION_ID;
  if (*application != 0 && !marked) {
    return not_ours(fmt::format("it is marked as another application's (application_id {:#010x})", *application));
  }
  const std::uint32_t newest = newest_schema_version(program_migrations());
  if (*version > newest) {
    if (marked) return FileLook{*version, true};
    return not_ours(fmt::format("schema version {} is above this program's {}, and the file is not marked as this "
                                "program's",
                                *version, newest));
  }
  auto objects = schema_objects(connection);
  if (!objects) return std::unexpected(objects.error());
  if (*version == 0) {
    std::vector<std::string> others;
    for (const SchemaObject& object : *objects) {
      if (!is_sqlites_own(object)) others.push_back(object.name);
    }
    if (!others.empty()) {
      return not_ours(fmt::format("it holds tables of another program ({}) and no schema version of this program's",
                                  listed(others)));
    }
    return FileLook{0, marked};
  }
  if (auto difference = schema_difference(*objects, *version)) return not_ours(std::move(*difference));
  return FileLook{*version, true};
}

// Whether `path` holds anything: a journal or write-ahead log that SQLite would act on.
bool holds_data(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

// The file's own handle in SQLite's file layer, or none.
sqlite3_file* file_handle(Connection& connection) {
  sqlite3_file* handle = nullptr;
  if (sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &handle) != SQLITE_OK ||
      handle == nullptr || handle->pMethods == nullptr) {
    return nullptr;
  }
  return handle;
}

// A shared lock on the file, taken by hand on a connection whose pager takes none: while it is
// held no writer can put a change into the file, so the look reads one state of it, and a
// journal beside it belongs to a writer that is at work (and holds its reserved lock) or to one
// that is gone. A writer finishing a change holds the file for a moment; the lock is tried again
// for as long as the busy time-out allows.
class SharedLock {
 public:
  explicit SharedLock(sqlite3_file* handle) : handle_(handle) {}
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;
  ~SharedLock() {
    if (held_) handle_->pMethods->xUnlock(handle_, SQLITE_LOCK_NONE);
  }

  std::expected<void, SqliteError> take() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
    while (true) {
      const int rc = handle_->pMethods->xLock(handle_, SQLITE_LOCK_SHARED);
      if (rc == SQLITE_OK) {
        held_ = true;
        return {};
      }
      if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(SqliteError{rc, "the file is held by another program's change"});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Whether a writer holds the file's reserved lock: its journal is its change in progress.
  bool writer_at_work() const {
    int reserved = 0;
    return handle_->pMethods->xCheckReservedLock(handle_, &reserved) != SQLITE_OK || reserved != 0;
  }

 private:
  sqlite3_file* handle_;
  bool held_ = false;
};

// Whether the file begins as every SQLite database does. SQLite itself takes a file shorter than
// one page for an empty database and would make it one. The bytes are read through SQLite's own
// file layer: locks on a file belong to the process, and a descriptor of the file closed by hand
// would let go of those that the process's open connections hold, so that another program could
// take itself for the file's last user and remove its write-ahead log under them. SQLite keeps
// such a descriptor open until the process's last lock on the file is gone.
bool begins_as_database(const std::filesystem::path& file) {
  static constexpr std::string_view MAGIC("SQLite format 3\0", 16);
  int rc = SQLITE_OK;
  Connection connection = open_read_only(file, true, rc);
  sqlite3_file* handle = rc == SQLITE_OK ? file_handle(connection) : nullptr;
  if (handle == nullptr) return true;  // what cannot be read is SQLite's to report
  char head[16] = {};
  // A file shorter than the header reads short (its missing bytes as zeros): not a database.
  return handle->pMethods->xRead(handle, head, sizeof head, 0) == SQLITE_OK && std::string_view(head, sizeof head) == MAGIC;
}

// The file as it lies on disk, opened so that SQLite neither recovers nor looks at a journal or
// write-ahead log beside it: nothing is rolled back, recovered or made before the file is known
// to be this program's. A journal with data beside a file that is not known to be ours, and that
// no writer at work holds, is another program's unfinished change, which SQLite would roll back
// into the file at its first read. The journal of a writer at work (another start of this
// program making the same fresh file) is left to the open, which waits for the writer and looks
// at what it committed.
std::expected<std::pair<Connection, FileLook>, SqliteError> look_without_recovery(const std::filesystem::path& file) {
  int rc = SQLITE_OK;
  Connection connection = open_read_only(file, true, rc);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error_of(connection.handle(), rc));
  if (auto done = configure_handle(connection); !done) return std::unexpected(done.error());
  sqlite3_file* handle = file_handle(connection);
  if (handle == nullptr) return std::unexpected(SqliteError{SQLITE_CANTOPEN, "the file cannot be read"});
  SharedLock lock(handle);
  if (auto taken = lock.take(); !taken) return std::unexpected(taken.error());
  auto look = look_at(connection);
  if (!look) {
    // SQLite's own word for bytes that are no database at all.
    if (look.error().code == SQLITE_NOTADB && !look.error().message.starts_with("not a data file")) {
      return not_ours("it is not an SQLite database (" + look.error().message + ")");
    }
    return std::unexpected(look.error());
  }
  if (!look->ours && holds_data(file.string() + "-journal") && !lock.writer_at_work()) {
    return not_ours("beside it lies the journal of an unfinished change of another program");
  }
  return std::pair{std::move(connection), *look};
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
  const std::uint32_t newest = newest_schema_version(program_migrations());
  // A file that is there already may be anybody's: nothing changes it before it has been looked
  // at. A missing one is made here, the program's own from the start.
  struct stat info {};
  const bool found = ::stat(file.c_str(), &info) == 0;
  // What a write-ahead log with data holds can only be read through a connection that reads the
  // log; the file is looked at through one then, which copies nothing of the log into the file at
  // its close until the file is known to be this program's.
  const bool log_holds_data = holds_data(file.string() + "-wal");
  if (found && info.st_size > 0 && !begins_as_database(file)) return not_ours("it is not an SQLite database");
  if (found && info.st_size > 0 && !log_holds_data) {
    // Before SQLite may act on anything beside the file (roll a journal back into it, switch its
    // journal), the file as it lies tells whose it is.
    auto first = look_without_recovery(file);
    if (!first) return std::unexpected(first.error());
    // A newer version's file is opened no further: the caller reads its version and ends.
    if (first->second.version > newest) return std::move(first->first);
  }
  if (!found) make_private(file, true);
  const bool read_only = found && write_refusal(file).has_value();

  int rc = SQLITE_OK;
  const auto keep_log_at_close = [&](Connection& connection, bool keep) {
    if (log_holds_data) sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, keep ? 1 : 0, nullptr);
  };
  Connection connection =
      read_only ? open_read_only(file, false, rc) : open_handle(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, rc);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error_of(connection.handle(), rc));
  keep_log_at_close(connection, true);
  if (auto done = configure_handle(connection); !done) return std::unexpected(done.error());
  // Another program setting up the same fresh file can hold a lock that SQLite reports at once,
  // without its busy handler (the switch to write-ahead logging, the log's recovery): the look
  // and the settings are tried again for as long as the busy time-out allows.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
  bool immutable = false;
  while (true) {
    auto look = look_at(connection);
    const int failed = look ? SQLITE_OK : look.error().code & 0xff;
    if (read_only && !immutable && (failed == SQLITE_CANTOPEN || failed == SQLITE_READONLY) && may_read_immutable(file)) {
      immutable = true;
      connection = open_read_only(file, true, rc);
      if (rc != SQLITE_OK) return std::unexpected(sqlite_error_of(connection.handle(), rc));
      if (auto done = configure_handle(connection); !done) return std::unexpected(done.error());
      continue;
    }
    std::expected<void, SqliteError> done;
    if (!look) {
      done = std::unexpected(look.error());
    } else if (look->version > newest) {
      // Written by a newer version of this program: nothing is set, nothing is written.
      return connection;
    } else {
      // SQLite opens a file it cannot write read-only by itself, too.
      const bool writes = !connection.read_only();
      if (writes) make_private(file, false);
      done = set_pragmas(connection, writes && !(options.keep_journal_mode && found && info.st_size > 0));
    }
    if (done) break;
    if ((done.error().code & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(done.error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  keep_log_at_close(connection, false);
  if (!connection.read_only()) {
    for (const char* suffix : {"-wal", "-shm"}) make_private(file.string() + suffix, false);
  }
  return connection;
}

std::expected<void, SqliteError> use_write_ahead_log(Connection& connection) { return connection.execute(WAL_PRAGMA); }

std::expected<bool, SqliteError> writes_ahead(Connection& connection) {
  auto statement = Statement::prepare(connection, "PRAGMA journal_mode");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  auto mode = statement->column_text(0);
  if (!mode) return std::unexpected(mode.error());
  return *mode == "wal";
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
