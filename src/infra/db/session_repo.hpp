// The shared reads and writes over tables session, bet_entry and bet_op_log: rows become typed
// records with every money column through the money rules and the zodiac mapping through its
// JSON reader. The repository opens no transaction, takes no lock and never logs; callers wrap
// its writes in their own BEGIN IMMEDIATE … COMMIT and run rollback_if_open after a failure.
// The single-key settings read, get_setting, lives in settings_store.hpp.
#pragma once

#include "core/money.hpp"
#include "core/zodiac.hpp"
#include "infra/db/connection.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova::db {

// The kind of an operation-log row, stored as its text.
enum class OpType { Manual, Ocr, Zodiac, ClearNumber, ClearAll, Threshold, SessionOpen, Import, Undo, Redo };

// A stored kind text that is none of the ten.
struct OpTypeError {
  std::string text;

  friend bool operator==(const OpTypeError&, const OpTypeError&) = default;
};

// "manual", "ocr", "zodiac", "clear_number", "clear_all", "threshold", "session_open", "import",
// "undo", "redo".
[[nodiscard]] std::string_view op_type_text(OpType type);
// Exactly one of the ten texts: same case, no trimming.
[[nodiscard]] std::expected<OpType, OpTypeError> parse_op_type(std::string_view text);
// "unknown op_type `Manual`".
[[nodiscard]] std::string fmt_op_type_error(const OpTypeError& error);

struct Session {
  std::string id;
  std::string period_id;
  std::string created_at;  // RFC 3339 UTC, as stored
  std::optional<std::string> closed_at;
  std::string effective_date;  // YYYY-MM-DD
  money::Rate rate;
  money::Amount total_cap;
  money::Amount balance;
  money::Decimal warn_pct;
  money::Decimal exceed_pct;
  std::string zodiac_year;
  zodiac::ZodiacMapping zodiac_mapping_snapshot;
  std::uint64_t revision = 0;
};

struct BetEntry {
  std::string session_id;
  std::uint8_t number = 0;  // 1 to 49
  money::Amount amount;
  std::string updated_at;

  friend bool operator==(const BetEntry&, const BetEntry&) = default;
};

struct OpLogEntry {
  std::int64_t id = 0;  // assigned by the database; not written by insert_op_log
  std::string session_id;
  std::uint64_t revision_before = 0;
  std::uint64_t revision_after = 0;
  std::string op_group_id;
  OpType op_type = OpType::Manual;
  std::string payload_json;
  std::optional<std::string> request_id;
  std::string created_at;

  friend bool operator==(const OpLogEntry&, const OpLogEntry&) = default;
};

enum class RepoErrorKind { Amount, Number, Snapshot, OpType, Decimal, Sqlite };

// A failed repository operation, shown as a short prefix and the cause's text.
struct RepoError {
  std::variant<money::MoneyError, money::NumberError, zodiac::SnapshotError, OpTypeError, money::DecimalError, SqliteError> cause;

  [[nodiscard]] RepoErrorKind kind() const { return static_cast<RepoErrorKind>(cause.index()); }
};

// "amount parse: …", "number parse: …", "snapshot parse: …", "op_type parse: …",
// "decimal parse: …" or "sqlite: …".
[[nodiscard]] std::string fmt_repo_error(const RepoError& error);

// The thirteen session columns in table order, for statements that map rows with map_session_row.
inline constexpr std::string_view session_columns =
    "id, period_id, created_at, closed_at, effective_date, rate, total_cap, balance, warn_pct, exceed_pct, "
    "zodiac_year, zodiac_mapping_snapshot, revision";

// A row of the thirteen session columns in table order.
[[nodiscard]] std::expected<Session, RepoError> map_session_row(const Statement& row);
// A row of session_id, number, amount, updated_at. A number outside 1 to 49 or an amount that is
// no Amount is a conversion error of its column.
[[nodiscard]] std::expected<BetEntry, SqliteError> map_bet_entry_row(const Statement& row);
// A row of the nine bet_op_log columns in table order (id first).
[[nodiscard]] std::expected<OpLogEntry, RepoError> map_op_log_row(const Statement& row);

[[nodiscard]] std::expected<std::optional<Session>, RepoError> load_session_by_id(Connection& connection,
                                                                                std::string_view session_id);
// When several sessions share period and date, the most recently created one.
[[nodiscard]] std::expected<std::optional<Session>, RepoError> find_session_by_period(Connection& connection,
                                                                                    std::string_view period_id,
                                                                                    std::string_view effective_date);
// The session with the latest creation instant.
[[nodiscard]] std::expected<std::optional<Session>, RepoError> load_latest_session(Connection& connection);

[[nodiscard]] std::expected<void, RepoError> insert_session(Connection& connection, const Session& session);

// The stored stakes of a session in ascending number order; one bad row fails the whole read.
[[nodiscard]] std::expected<std::vector<BetEntry>, RepoError> select_bet_entries(Connection& connection,
                                                                               std::string_view session_id);
// Exactly 49 entries, numbers 1 to 49: the stored ones, and 0.00 with `missing_updated_at` for
// every number without a row.
[[nodiscard]] std::expected<std::vector<BetEntry>, RepoError> load_session_entries(Connection& connection,
                                                                                 std::string_view session_id,
                                                                                 std::string_view missing_updated_at);

// Inserts the stake or replaces amount and time of the existing row; the number's range is the
// caller's to check.
[[nodiscard]] std::expected<void, SqliteError> upsert_bet_entry(Connection& connection, std::string_view session_id,
                                                              std::uint8_t number, const money::Amount& amount,
                                                              std::string_view updated_at);

// Writes every field but `id`; gives the new row's id.
[[nodiscard]] std::expected<std::int64_t, SqliteError> insert_op_log(Connection& connection, const OpLogEntry& entry);

// Compare-and-set of the revision; the number of rows changed (0 when the stored revision is not
// `expected_revision` or the session is gone).
[[nodiscard]] std::expected<std::int64_t, SqliteError> bump_revision(Connection& connection, std::uint64_t new_revision,
                                                                   std::string_view session_id,
                                                                   std::uint64_t expected_revision);

}  // namespace kestrova::db
