/*
 * Wraps one SQLite connection together with its prepared statements and its transactions.
 * Statement::prepare first looks in the connection's StatementCache. A free kept statement is lent
 * out by setting its in_use flag, and Statement::release resets it and clears that flag. Any other
 * text is compiled, and it is kept only when it is one whole statement and the cache has room.
 * Transaction::begin waits on the connection's change gate when there is one, then runs BEGIN
 * IMMEDIATE through the kept statements. Commit, rollback and the destructors all end in
 * rollback_if_open. The column readers check the index and the type before reading, and do no
 * coercion between types except integer to double.
 */
#include "infra/db/connection.hpp"

#include "core/text.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <array>
#include <climits>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

namespace kestrova::db {

// With no handle only the result code's generic text is available. With a handle, the connection's
// extended code and latest message are used instead, and `rc` is not consulted.
SqliteError sqlite_error_of(sqlite3* db, int rc) {
  if (db == nullptr) return SqliteError{rc, sqlite3_errstr(rc)};
  return SqliteError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

// The doubled braces are fmt's escape for literal braces. The message is quoted by
// text::debug_quoted.
std::string sqlite_error_debug(const SqliteError& error) {
  std::string out = fmt::format("SqliteError {{ code: {}, message: ", error.code);
  out += text::debug_quoted(error.message);
  out += " }";
  return out;
}

// ---- the kept statements ------------------------------------------------------------------

// Statements by their text. A program runs a few dozen distinct texts; past the limit a text
// is compiled afresh each time rather than kept.
class StatementCache {
 public:
  // Nothing is evicted: once 128 texts are kept, keep refuses and every new text is compiled per
  // use.
  static constexpr std::size_t MAX_KEPT = 128;

  // Only one Statement may hold a kept entry at a time. While in_use is set, prepare compiles a
  // separate copy of the same text.
  struct Kept {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };

  // The transparent hash together with std::equal_to<> lets find look up a string_view without
  // building a std::string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };

  ~StatementCache() { finalize_all(); }

  // The kept entry of the text, or null when there is none. Most texts are the program's own
  // constants, asked for again and again from one place: the entry last found for the text's
  // address is tried first, the texts compared whole.
  Kept* find(std::string_view sql) {
    // The slot comes from the text's address. The low three bits are dropped, then the rest is
    // taken mod 16. For example, address 0x1000 >> 3 = 512, and 512 % 16 = 0, so slot 0.
    Recent& recent = m_recent[(reinterpret_cast<std::uintptr_t>(sql.data()) >> 3) % m_recent.size()];
    // A matching address is not enough. The stored key is compared with `sql` as well, so a buffer
    // reused for another text falls through to the map lookup.
    if (recent.data == sql.data() && recent.entry != nullptr && recent.entry->first == sql) {
      return &recent.entry->second;
    }
    auto it = m_kept.find(sql);
    if (it == m_kept.end()) return nullptr;
    // The node address stays valid across later inserts and rehashes, and only finalize_all clears
    // both the map and these slots.
    recent = Recent{sql.data(), &*it};
    return &it->second;
  }

  // Keeps a freshly compiled statement when there is room; null when there is not.
  Kept* keep(std::string_view sql, sqlite3_stmt* stmt) {
    // On refusal the statement stays with the caller, which hands it to a Statement that finalizes
    // it on release.
    if (m_kept.size() >= MAX_KEPT) return nullptr;
    // prepare calls keep only after find returned null, so emplace always meets a new key here.
    return &m_kept.emplace(std::string(sql), Kept{stmt, false}).first->second;
  }

  void finalize_all() noexcept {
    for (auto& [sql, kept] : m_kept) sqlite3_finalize(kept.stmt);
    m_kept.clear();
    // The recent slots point into nodes just destroyed, so they are cleared along with the map.
    m_recent = {};
  }

 private:
  struct Recent {
    const char* data = nullptr;
    std::pair<const std::string, Kept>* entry = nullptr;
  };

  // Node-based: an entry's address stays put while others are added.
  std::unordered_map<std::string, Kept, Hash, std::equal_to<>> m_kept;
  std::array<Recent, 16> m_recent{};
};

// ---- Connection --------------------------------------------------------------------------

Connection::Connection(sqlite3* handle) : m_handle(handle), m_cache(std::make_unique<StatementCache>()) {}

// Extensions are dropped first, then the kept statements are finalized, then the handle is closed.
// m_cache is null after a move, hence the check.
void Connection::close() noexcept {
  m_extensions.clear();
  if (m_cache) m_cache->finalize_all();
  if (m_handle != nullptr) sqlite3_close_v2(m_handle);
  m_handle = nullptr;
}

Connection::~Connection() { close(); }

// The moved-from connection is left with a null handle and a null cache, so its own close only
// clears its extensions.
Connection::Connection(Connection&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)),
      m_cache(std::move(other.m_cache)),
      m_gate(std::move(other.m_gate)),
      m_extensions(std::move(other.m_extensions)) {}

// close runs first, so this connection's statements and handle are released before it takes over
// those of `other`.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    m_handle = std::exchange(other.m_handle, nullptr);
    m_cache = std::move(other.m_cache);
    m_gate = std::move(other.m_gate);
    m_extensions = std::move(other.m_extensions);
  }
  return *this;
}

// sqlite3_exec needs a NUL-terminated text, hence the copy. exec may run several
// semicolon-separated statements. Exec's own message is preferred and freed with sqlite3_free.
std::expected<void, SqliteError> Connection::execute(std::string_view sql) {
  if (m_handle == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, std::string(CLOSED_MESSAGE)});
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(m_handle, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  SqliteError error{sqlite3_extended_errcode(m_handle), message != nullptr ? message : sqlite3_errmsg(m_handle)};
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

// SQLite reports autocommit 0 while a transaction is open. A closed connection reports false.
bool Connection::in_transaction() const noexcept {
  return m_handle != nullptr && sqlite3_get_autocommit(m_handle) == 0;
}

bool Connection::read_only() const noexcept {
  // sqlite3_db_readonly gives 1 for read-only, 0 for read-write and -1 when "main" is not
  // attached. Only 1 counts.
  return m_handle != nullptr && sqlite3_db_readonly(m_handle, "main") == 1;
}

// A truncating checkpoint copies the write-ahead log into the database file and empties the log.
// The connection is closed whether or not the checkpoint succeeded, and the checkpoint's error is
// returned afterwards.
std::expected<void, SqliteError> Connection::close_after_checkpoint() {
  if (m_handle == nullptr) return {};
  std::expected<void, SqliteError> copied;
  // A file read only has nothing of this process's in its log; memory has no log.
  if (!read_only()) {
    if (int rc = sqlite3_wal_checkpoint_v2(m_handle, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        rc != SQLITE_OK) {
      copied = std::unexpected(sqlite_error_of(m_handle, rc));
    }
  }
  close();
  return copied;
}

std::int64_t Connection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(m_handle); }

// This is the count of rows changed by the most recent INSERT, UPDATE or DELETE on this
// connection.
std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(m_handle); }

SqliteError Connection::last_error() const { return SqliteError{sqlite3_extended_errcode(m_handle), sqlite3_errmsg(m_handle)}; }

// ---- Statement ---------------------------------------------------------------------------

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "Integer";
    // "Real" is SQLite's own name for the type, and it appears in type_error messages.
    case ColumnType::Float: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  // This is reached only for a value outside the enumerators.
  return "Null";
}

std::expected<Statement, SqliteError> Statement::prepare(Connection& connection, std::string_view sql) {
  sqlite3* db = connection.handle();
  if (db == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, std::string(CLOSED_MESSAGE)});
  StatementCache& cache = connection.statement_cache();
  StatementCache::Kept* kept = cache.find(sql);
  if (kept != nullptr && !kept->in_use) {
    kept->in_use = true;
    return Statement(db, kept->stmt, &kept->in_use);
  }
  // sqlite3_prepare_v2 takes the length as an int.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(SqliteError{SQLITE_TOOBIG, "statement text too long"});
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // `tail` points just past the first statement. Any non-blank rest means the text held more than
  // one statement, and only the first was compiled.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(sqlite_error_of(db, rc));
  }
  // A text of only white space or comments compiles with SQLITE_OK but yields no statement.
  if (stmt == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, "statement text holds no statement"});
  // Only a text that is one whole statement is kept; a second copy in use is never kept.
  if (kept == nullptr && (tail == nullptr || text::is_blank(std::string_view(tail)))) {
    if (StatementCache::Kept* fresh = cache.keep(sql, stmt)) {
      fresh->in_use = true;
      return Statement(db, stmt, &fresh->in_use);
    }
  }
  // A statement that is not kept is finalized when it is released.
  return Statement(db, stmt, nullptr);
}

// A kept statement is reset, and its parameters are cleared when it has any, so the next borrower
// starts clean. Then it is marked free. Any other statement is finalized.
void Statement::release() noexcept {
  if (m_stmt == nullptr) return;
  if (m_kept_in_use != nullptr) {
    sqlite3_reset(m_stmt);
    if (sqlite3_bind_parameter_count(m_stmt) > 0) sqlite3_clear_bindings(m_stmt);
    *m_kept_in_use = false;
  } else {
    sqlite3_finalize(m_stmt);
  }
  m_stmt = nullptr;
  m_kept_in_use = nullptr;
}

Statement::~Statement() { release(); }

// The in_use flag pointer moves with the statement, so only the new owner releases or frees the
// kept entry.
Statement::Statement(Statement&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)),
      m_stmt(std::exchange(other.m_stmt, nullptr)),
      m_kept_in_use(std::exchange(other.m_kept_in_use, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    m_db = std::exchange(other.m_db, nullptr);
    m_stmt = std::exchange(other.m_stmt, nullptr);
    m_kept_in_use = std::exchange(other.m_kept_in_use, nullptr);
  }
  return *this;
}

std::expected<void, SqliteError> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(sqlite_error_of(m_db, rc));
}

std::expected<void, SqliteError> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(m_stmt, index, value));
}

std::expected<void, SqliteError> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(m_stmt, index, value));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns.
std::expected<void, SqliteError> Statement::bind(int index, std::string_view value) {
  return check_bind(sqlite3_bind_text64(m_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, SqliteError> Statement::bind_unowned(int index, std::string_view value) {
  // With SQLITE_STATIC SQLite keeps only the pointer, so `value` must outlive the binding, through
  // the steps that read it.
  return check_bind(sqlite3_bind_text64(m_stmt, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

std::expected<void, SqliteError> Statement::bind(int index, const std::optional<std::string>& value) {
  if (!value) return bind_null(index);
  return bind(index, std::string_view(*value));
}

std::expected<void, SqliteError> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(m_stmt, index)); }

// Each call yields true per row, and false once the statement is done.
std::expected<bool, SqliteError> Statement::step() {
  int rc = sqlite3_step(m_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error_of(m_db, rc));
}

// Steps to the end and discards any rows. The first failing step decides the error.
std::expected<void, SqliteError> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(m_stmt);
  sqlite3_clear_bindings(m_stmt);
}

int Statement::column_count() const { return sqlite3_column_count(m_stmt); }

// The column's value, taken once: its type, text and length are then read from it without the
// connection's mutex being taken for each (a statement is only ever used by one thread at a time).
sqlite3_value* Statement::column_value(int index) const { return sqlite3_column_value(m_stmt, index); }

ColumnType Statement::column_type(int index) const { return value_type(column_value(index)); }

// Any type code other than the four known ones reads as Null.
ColumnType Statement::value_type(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

// For example: "Invalid column type Null at index: 2, name: amount".
SqliteError Statement::type_error(int index) const {
  const char* name = sqlite3_column_name(m_stmt, index);
  return SqliteError{SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}",
                                                  column_type_name(column_type(index)), index,
                                                  name != nullptr ? name : "?")};
}

SqliteError Statement::conversion_error(int index, std::string_view cause) const {
  return SqliteError{SQLITE_MISMATCH, fmt::format("Conversion error from type {} at index: {}, {}",
                                                  column_type_name(column_type(index)), index, cause)};
}

std::expected<std::string, SqliteError> Statement::column_text(int index) const {
  auto text = column_text_view(index);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

// The view points into SQLite's memory. It lasts only until the statement steps, resets or is
// released, so column_text copies it when the text must outlive that.
std::expected<std::string_view, SqliteError> Statement::column_text_view(int index) const {
  if (index < 0 || index >= column_count()) {
    return std::unexpected(SqliteError{SQLITE_RANGE, fmt::format("Invalid column index: {}", index)});
  }
  return text_value(index, column_value(index));
}

std::expected<std::string_view, SqliteError> Statement::text_value(int index, sqlite3_value* value) const {
  if (value_type(value) != ColumnType::Text) return std::unexpected(type_error(index));
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  // A null pointer for a value whose type is Text is taken as an allocation failure.
  if (text == nullptr) return std::unexpected(sqlite_error_of(m_db, SQLITE_NOMEM));
  // The length comes from sqlite3_value_bytes after the text is fetched, so embedded NUL bytes are
  // kept.
  return std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

std::expected<std::optional<std::string>, SqliteError> Statement::column_optional_text(int index) const {
  auto text = column_optional_text_view(index);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<std::string>{};
  return std::optional<std::string>(std::in_place, **text);
}

std::expected<std::optional<std::string_view>, SqliteError> Statement::column_optional_text_view(int index) const {
  if (index < 0 || index >= column_count()) {
    return std::unexpected(SqliteError{SQLITE_RANGE, fmt::format("Invalid column index: {}", index)});
  }
  sqlite3_value* value = column_value(index);
  // SQL NULL gives an empty optional. Integer, real or blob values are still type errors.
  if (value_type(value) == ColumnType::Null) return std::optional<std::string_view>{};
  auto text = text_value(index, value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string_view>(*text);
}

std::expected<std::int64_t, SqliteError> Statement::column_int64(int index) const {
  if (index < 0 || index >= column_count()) {
    return std::unexpected(SqliteError{SQLITE_RANGE, fmt::format("Invalid column index: {}", index)});
  }
  sqlite3_value* value = column_value(index);
  // There is no coercion: a real or text column is refused even when it holds digits.
  if (value_type(value) != ColumnType::Integer) return std::unexpected(type_error(index));
  return static_cast<std::int64_t>(sqlite3_value_int64(value));
}

std::expected<double, SqliteError> Statement::column_double(int index) const {
  if (index < 0 || index >= column_count()) {
    return std::unexpected(SqliteError{SQLITE_RANGE, fmt::format("Invalid column index: {}", index)});
  }
  sqlite3_value* value = column_value(index);
  ColumnType type = value_type(value);
  if (type == ColumnType::Float) return sqlite3_value_double(value);
  // An integer is widened to a double, and magnitudes beyond 2^53 may round.
  if (type == ColumnType::Integer) return static_cast<double>(sqlite3_value_int64(value));
  return std::unexpected(type_error(index));
}

// ---- Transaction -------------------------------------------------------------------------

namespace {

// One of the transaction statements, through the kept statements: they run on every change.
std::expected<void, SqliteError> run_kept(Connection& connection, std::string_view sql) {
  // The transaction texts are constants, so after the first use they are found in the cache rather
  // than compiled again.
  auto statement = Statement::prepare(connection, sql);
  if (!statement) return std::unexpected(statement.error());
  return statement->run();
}

}  // namespace

std::expected<Transaction, SqliteError> Transaction::begin(Connection& connection) {
  // The read-only check comes first, so a read-only connection fails without waiting on the gate.
  if (connection.read_only()) return std::unexpected(SqliteError{SQLITE_READONLY, std::string(READ_ONLY_CHANGE_MESSAGE)});
  if (ChangeGate* gate = connection.change_gate()) {
    if (auto open = gate->wait_until_open(); !open) return std::unexpected(open.error());
  }
  // IMMEDIATE takes the write lock at BEGIN rather than at the first write inside the transaction.
  if (auto done = run_kept(connection, "BEGIN IMMEDIATE"); !done) return std::unexpected(done.error());
  return Transaction(connection);
}

// A transaction dropped without commit or rollback is rolled back.
Transaction::~Transaction() {
  if (m_connection != nullptr) rollback_if_open(*m_connection);
}

Transaction::Transaction(Transaction&& other) noexcept : m_connection(std::exchange(other.m_connection, nullptr)) {}

std::expected<void, SqliteError> Transaction::commit() {
  // The connection is detached first, so a second commit gets the misuse error and the destructor
  // does nothing.
  Connection* connection = std::exchange(m_connection, nullptr);
  if (connection == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, "transaction already finished"});
  auto done = run_kept(*connection, "COMMIT");
  // A failed COMMIT can leave the transaction open; close it so the connection is usable again.
  rollback_if_open(*connection);
  return done;
}

void Transaction::rollback() {
  if (Connection* connection = std::exchange(m_connection, nullptr)) rollback_if_open(*connection);
}

std::expected<ReadTransaction, SqliteError> ReadTransaction::begin(Connection& connection) {
  // Inside an already open transaction this returns a holder with no connection. Its destructor
  // then leaves the outer transaction to its owner.
  if (connection.in_transaction()) return ReadTransaction(nullptr);
  if (auto done = run_kept(connection, "BEGIN"); !done) return std::unexpected(done.error());
  return ReadTransaction(&connection);
}

ReadTransaction::~ReadTransaction() {
  if (m_connection != nullptr) rollback_if_open(*m_connection);
}

ReadTransaction::ReadTransaction(ReadTransaction&& other) noexcept
    : m_connection(std::exchange(other.m_connection, nullptr)) {}

// A failing ROLLBACK is ignored, which keeps this usable from noexcept destructors.
void rollback_if_open(Connection& connection) noexcept {
  if (!connection.in_transaction()) return;
  (void)run_kept(connection, "ROLLBACK");
}

// data_version changes when another connection commits to the file. The total change count tracks
// this connection's own writes, and the two together form the stamp.
std::expected<ChangeStamp, SqliteError> read_change_stamp(Connection& connection) {
  auto statement = Statement::prepare(connection, "PRAGMA data_version");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(SqliteError{SQLITE_MISUSE, "data_version gave no row"});
  auto version = statement->column_int64(0);
  if (!version) return std::unexpected(version.error());
  return ChangeStamp{sqlite3_total_changes64(connection.handle()), *version};
}

ChangeStamp own_writes_since(const Connection& connection, const ChangeStamp& read) {
  return ChangeStamp{sqlite3_total_changes64(connection.handle()), read.data_version};
}

std::expected<std::int64_t, SqliteError> to_db_integer(std::uint64_t value, std::string_view what) {
  // For example, 9223372036854775807 passes, while 9223372036854775808 is refused with "<what>
  // 9223372036854775808 out of range for an INTEGER column".
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(SqliteError{SQLITE_MISMATCH, fmt::format("{} {} out of range for an INTEGER column", what, value)});
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace kestrova::db
