// A thin owner of SQLite handles: a move-only connection, prepared statements that check the
// storage class of every column they read, a write-transaction guard and a read-transaction
// guard. Connections are opened by infra/db/open.hpp, so all of them carry the same settings.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace kestrova::db {

// A failure reported by the database library: its (extended) result code and its own message.
struct SqliteError {
  int code = 0;
  std::string message;

  friend bool operator==(const SqliteError&, const SqliteError&) = default;
};

// "SqliteError { code: 5, message: \"database is locked\" }"; used where an error ends the process.
[[nodiscard]] std::string sqlite_error_debug(const SqliteError& error);

// The error of a call on `db` that returned `rc`: the handle's extended code and message, or
// the code's own text when there is no handle.
[[nodiscard]] SqliteError sqlite_error_of(sqlite3* db, int rc);

class StatementCache;

// The one answer to every change asked of a database file this process can only read.
inline constexpr std::string_view READ_ONLY_CHANGE_MESSAGE =
    "DB_READ_ONLY: the data file can only be read in this run; nothing was changed";
// What a connection closed at the program's end answers whatever is still asked of it.
inline constexpr std::string_view CLOSED_MESSAGE = "the database is closed: the program is ending";

// What every change on a connection waits for before it begins: the check of the whole file
// that runs beside the program once it has opened the file (infra/db/file_check.hpp). A change
// begins once the file is known to be sound, and is refused with the reason when it is not.
class ChangeGate {
 public:
  virtual ~ChangeGate() = default;
  [[nodiscard]] virtual std::expected<void, SqliteError> wait_until_open() = 0;
};

// State that a layer above keeps beside one connection and that goes away with it. What it holds
// of the file is its own to check against read_change_stamp before use.
class ConnectionExtension {
 public:
  virtual ~ConnectionExtension() = default;
};

class Connection {
 public:
  // Takes ownership of an open handle (may be null for a moved-from connection).
  explicit Connection(sqlite3* handle);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] sqlite3* handle() const noexcept { return m_handle; }

  // Runs one or more statements of text as a batch; rows they yield are discarded.
  [[nodiscard]] std::expected<void, SqliteError> execute(std::string_view sql);

  // True while a transaction is open (the connection is not in autocommit mode).
  [[nodiscard]] bool in_transaction() const noexcept;
  // True when the database was opened for reading only (a file this process cannot write).
  [[nodiscard]] bool read_only() const noexcept;

  // The program's end: what the write-ahead log holds is copied into the database file and the
  // log emptied, then the connection is closed, so that the file alone holds every committed
  // change. Whatever is asked of the connection afterwards fails with CLOSED_MESSAGE. The
  // failure of the copy (another program still reading an older state past the busy time-out)
  // is returned; the connection is closed either way.
  std::expected<void, SqliteError> close_after_checkpoint();
  [[nodiscard]] std::int64_t last_insert_rowid() const noexcept;
  [[nodiscard]] std::int64_t changes() const noexcept;
  // The connection's most recent error code and message.
  [[nodiscard]] SqliteError last_error() const;

  // Every change on this connection waits at `gate` from now on (Transaction::begin).
  void hold_changes_at(std::shared_ptr<ChangeGate> gate) { m_gate = std::move(gate); }
  [[nodiscard]] ChangeGate* change_gate() const noexcept { return m_gate.get(); }

  // The prepared statements kept for reuse; Statement::prepare takes from it.
  [[nodiscard]] StatementCache& statement_cache() { return *m_cache; }

  // The connection's one extension of type T (derived from ConnectionExtension), made empty on
  // first use.
  template <class T>
  [[nodiscard]] T& extension() {
    const std::type_index type(typeid(T));
    for (auto& [key, value] : m_extensions) {
      if (key == type) return static_cast<T&>(*value);
    }
    m_extensions.emplace_back(type, std::make_unique<T>());
    return static_cast<T&>(*m_extensions.back().second);
  }

 private:
  void close() noexcept;

  sqlite3* m_handle = nullptr;
  std::unique_ptr<StatementCache> m_cache;
  std::shared_ptr<ChangeGate> m_gate;
  std::vector<std::pair<std::type_index, std::unique_ptr<ConnectionExtension>>> m_extensions;
};

// What tells whether the database may have changed since it was last looked at through this
// connection: the rows the connection itself has inserted, changed or deleted so far (a count
// that only grows, rolled-back statements included), and the data version, which moves whenever
// another connection, of this program or another, commits. Read inside a transaction it stays
// true until that transaction ends; an equal stamp at the start of a later transaction means
// nothing has been written in between.
struct ChangeStamp {
  std::int64_t own_changes = -1;
  std::int64_t data_version = -1;

  friend bool operator==(const ChangeStamp&, const ChangeStamp&) = default;
};

[[nodiscard]] std::expected<ChangeStamp, SqliteError> read_change_stamp(Connection& connection);
// The stamp after this connection's own writes since `read`: only the change count moves.
[[nodiscard]] ChangeStamp own_writes_since(const Connection& connection, const ChangeStamp& read);

// Storage class of a column value in the current row.
enum class ColumnType { Integer, Float, Text, Blob, Null };

[[nodiscard]] std::string_view column_type_name(ColumnType type);

// A prepared statement. Statements are kept per connection by their text: prepare() hands out
// the kept one when it is idle (compiled once, reset and unbound when given back), and compiles
// a fresh one while the kept one is in use or the cache is full.
class Statement {
 public:
  [[nodiscard]] static std::expected<Statement, SqliteError> prepare(Connection& connection, std::string_view sql);

  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1, as ?1, ?2, … in the text.
  [[nodiscard]] std::expected<void, SqliteError> bind(int index, std::int64_t value);
  [[nodiscard]] std::expected<void, SqliteError> bind(int index, double value);
  [[nodiscard]] std::expected<void, SqliteError> bind(int index, std::string_view value);
  // The text bound where it lies, not copied: it must outlive the statement's use (until the
  // statement is released), as an argument of the function that runs the statement does.
  [[nodiscard]] std::expected<void, SqliteError> bind_unowned(int index, std::string_view value);
  [[nodiscard]] std::expected<void, SqliteError> bind(int index, const std::optional<std::string>& value);
  [[nodiscard]] std::expected<void, SqliteError> bind_null(int index);

  // true when a row is available, false when the statement has finished.
  [[nodiscard]] std::expected<bool, SqliteError> step();
  // Steps to the end, for statements that yield no row of interest.
  [[nodiscard]] std::expected<void, SqliteError> run();
  void reset();

  // Column reads of the current row, indexed from 0. Each refuses a value of another storage
  // class instead of letting SQLite convert it silently; the error names type, index and column.
  [[nodiscard]] int column_count() const;
  [[nodiscard]] ColumnType column_type(int index) const;
  [[nodiscard]] std::expected<std::string, SqliteError> column_text(int index) const;
  [[nodiscard]] std::expected<std::optional<std::string>, SqliteError> column_optional_text(int index) const;
  // The same check as column_text; the bytes stay the statement's, valid until it steps or resets.
  [[nodiscard]] std::expected<std::string_view, SqliteError> column_text_view(int index) const;
  [[nodiscard]] std::expected<std::optional<std::string_view>, SqliteError> column_optional_text_view(int index) const;
  [[nodiscard]] std::expected<std::int64_t, SqliteError> column_int64(int index) const;
  // A REAL value as it is, an INTEGER value converted; anything else is refused.
  [[nodiscard]] std::expected<double, SqliteError> column_double(int index) const;

  // The error for a stored value of the right storage class that does not convert to its type,
  // worded "Conversion error from type {type} at index: {index}, {cause}".
  [[nodiscard]] SqliteError conversion_error(int index, std::string_view cause) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* kept_in_use) noexcept
      : m_db(db), m_stmt(stmt), m_kept_in_use(kept_in_use) {}
  [[nodiscard]] sqlite3_value* column_value(int index) const;
  [[nodiscard]] static ColumnType value_type(sqlite3_value* value);
  [[nodiscard]] std::expected<std::string_view, SqliteError> text_value(int index, sqlite3_value* value) const;
  [[nodiscard]] SqliteError type_error(int index) const;
  [[nodiscard]] std::expected<void, SqliteError> check_bind(int rc) const;
  void release() noexcept;

  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_stmt = nullptr;
  bool* m_kept_in_use = nullptr;  // the cache's flag when the statement is a kept one
};

// "BEGIN IMMEDIATE" on construction; rolled back when the guard goes away uncommitted. A commit
// that fails leaves no transaction behind, so nothing is ever rolled back twice. On a connection
// that can only read, every write begins here and is refused here, with READ_ONLY_CHANGE_MESSAGE;
// on one with a change gate, it first waits there.
class Transaction {
 public:
  [[nodiscard]] static std::expected<Transaction, SqliteError> begin(Connection& connection);

  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  [[nodiscard]] std::expected<void, SqliteError> commit();
  void rollback();

 private:
  explicit Transaction(Connection& connection) noexcept : m_connection(&connection) {}

  Connection* m_connection = nullptr;  // null once committed or rolled back
};

// One state of the file for a run of reads that report figures together (stakes, totals and
// the profit worked out from them): a deferred BEGIN, so the first read fixes the snapshot that
// every later read of the run sees, whatever other connections or programs commit meanwhile.
// Inside a transaction already open it does nothing, as the reads already share that one. When
// the guard goes away the transaction it began ends, giving the read lock back; nothing is
// ever written under it.
class ReadTransaction {
 public:
  [[nodiscard]] static std::expected<ReadTransaction, SqliteError> begin(Connection& connection);

  ~ReadTransaction();
  ReadTransaction(ReadTransaction&& other) noexcept;
  ReadTransaction& operator=(ReadTransaction&&) = delete;
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  explicit ReadTransaction(Connection* began) noexcept : m_connection(began) {}

  Connection* m_connection = nullptr;  // null when it joined an open transaction
};

// Runs "ROLLBACK" when the connection is inside a transaction, and ignores its failure; does
// nothing otherwise. Used after every failure inside a transaction and right after a COMMIT.
void rollback_if_open(Connection& connection) noexcept;

// An unsigned count as an INTEGER column value; above the column's range it is a mismatch
// naming `what` and the value.
[[nodiscard]] std::expected<std::int64_t, SqliteError> to_db_integer(std::uint64_t value, std::string_view what);

}  // namespace kestrova::db
