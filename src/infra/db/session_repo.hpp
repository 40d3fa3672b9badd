// The shared reads and writes over tables session and bet_entry: rows become typed
// records with every money column through the money rules and the zodiac mapping through its
// JSON reader. The repository opens no transaction, takes no lock and never logs; callers wrap
// its writes in their own BEGIN IMMEDIATE … COMMIT and run rollback_if_open after a failure.
// The single-key settings read, get_setting, lives in settings_store.hpp.
#pragma once

#include "core/money.hpp"
#include "core/zodiac.hpp"
#include "infra/db/connection.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova::db {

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

enum class RepoErrorKind { Amount, Number, Snapshot, Decimal, Sqlite };

// A failed repository operation, shown as a short prefix and the cause's text.
struct RepoError {
  std::variant<money::MoneyError, money::NumberError, zodiac::SnapshotError, money::DecimalError, SqliteError> cause;

  [[nodiscard]] RepoErrorKind kind() const { return static_cast<RepoErrorKind>(cause.index()); }
};

// "amount parse: …", "number parse: …", "snapshot parse: …", "decimal parse: …" or "sqlite: …".
[[nodiscard]] std::string fmt_repo_error(const RepoError& error);

// The thirteen session columns in table order, for statements that map rows with map_session_row.
inline constexpr std::string_view SESSION_COLUMNS =
    "id, period_id, created_at, closed_at, effective_date, rate, total_cap, balance, warn_pct, exceed_pct, "
    "zodiac_year, zodiac_mapping_snapshot, revision";

// A row of the thirteen session columns in table order.
[[nodiscard]] std::expected<Session, RepoError> map_session_row(const Statement& row);
// A row of session_id, number, amount, updated_at. A number outside 1 to 49 or an amount that is
// no Amount is a conversion error of its column.
[[nodiscard]] std::expected<BetEntry, SqliteError> map_bet_entry_row(const Statement& row);
[[nodiscard]] std::expected<std::optional<Session>, RepoError> load_session_by_id(Connection& connection,
                                                                                std::string_view session_id);
// When several sessions share period and date, the most recently created one.
[[nodiscard]] std::expected<std::optional<Session>, RepoError> find_session_by_period(Connection& connection,
                                                                                    std::string_view period_id,
                                                                                    std::string_view effective_date);
// Every session of that period, the most recently created first: of that effective date, or of
// every date without one (one period id may name a session on every day, as the page's does).
[[nodiscard]] std::expected<std::vector<Session>, RepoError> find_sessions_by_period(
    Connection& connection, std::string_view period_id, std::optional<std::string_view> effective_date);
// The session with the latest creation instant.
[[nodiscard]] std::expected<std::optional<Session>, RepoError> load_latest_session(Connection& connection);
// The newest session that no import created: the candidate for the day's working session. A
// session an import created (its first log row is that `import`, revision 0 to 0) never takes
// the operator's place, whatever its creation time.
[[nodiscard]] std::expected<std::optional<Session>, RepoError> load_latest_session_not_imported(Connection& connection);

[[nodiscard]] std::expected<void, RepoError> insert_session(Connection& connection, const Session& session);

// The stored stakes of a session in ascending number order; one bad row fails the whole read.
[[nodiscard]] std::expected<std::vector<BetEntry>, RepoError> select_bet_entries(Connection& connection,
                                                                               std::string_view session_id);
// A session's stakes by number, 1 to 49 (the slot 0 is unused); 0.00 for a number without a row.
using StakeAmounts = std::array<money::Amount, money::MAX_NUMBER + 1>;

// The amounts select_bet_entries reads, without copying the other columns out: every row is
// checked the same way and the first bad row fails the whole read with the same error.
[[nodiscard]] std::expected<StakeAmounts, RepoError> load_stake_amounts(Connection& connection,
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

// Compare-and-set of the revision; the number of rows changed (0 when the stored revision is not
// `expected_revision` or the session is gone).
[[nodiscard]] std::expected<std::int64_t, SqliteError> bump_revision(Connection& connection, std::uint64_t new_revision,
                                                                   std::string_view session_id,
                                                                   std::uint64_t expected_revision);

// ---- the single-purpose reads and writes of the ledger

// The stored stake text of one number, none without a row.
[[nodiscard]] std::expected<std::optional<std::string>, SqliteError> select_stake_text(Connection& connection,
                                                                                     std::string_view session_id,
                                                                                     std::uint8_t number);
// Every stored stake text of the session, in no particular order.
[[nodiscard]] std::expected<std::vector<std::string>, SqliteError> select_stake_texts(Connection& connection,
                                                                                    std::string_view session_id);
// Removes one number's row (absent is no error), or every stake row of the session.
[[nodiscard]] std::expected<void, SqliteError> delete_bet_entry(Connection& connection, std::string_view session_id,
                                                              std::uint8_t number);
[[nodiscard]] std::expected<void, SqliteError> delete_bet_entries(Connection& connection, std::string_view session_id);

// Writes the balance text unchanged.
[[nodiscard]] std::expected<void, SqliteError> update_session_balance(Connection& connection,
                                                                    std::string_view session_id,
                                                                    std::string_view balance);
// Writes total cap and balance together.
[[nodiscard]] std::expected<void, SqliteError> update_session_threshold(Connection& connection,
                                                                      std::string_view session_id,
                                                                      const money::Amount& total_cap,
                                                                      const money::Amount& balance);

// One session as the history list shows it; rate and balance are the stored texts.
struct SessionHistoryRow {
  std::string session_id;
  std::string period_id;
  std::string created_at;
  std::optional<std::string> closed_at;
  std::string effective_date;
  std::string zodiac_year;
  std::string rate;
  std::string balance;
  std::uint64_t revision = 0;  // a stored negative value reads as 0

  friend bool operator==(const SessionHistoryRow&, const SessionHistoryRow&) = default;
};

// At most `limit` sessions from `offset`, newest creation text first.
[[nodiscard]] std::expected<std::vector<SessionHistoryRow>, SqliteError> list_session_history_rows(
    Connection& connection, std::uint32_t limit, std::uint32_t offset);

struct SessionCreation {
  std::string id;
  std::string created_at;  // as stored
};

// Id and creation text of every session with from <= created_at < to as text, in creation-text
// order; callers decide membership on the parsed instant.
[[nodiscard]] std::expected<std::vector<SessionCreation>, SqliteError> list_session_creations(Connection& connection,
                                                                                            std::string_view from,
                                                                                            std::string_view to);

}  // namespace kestrova::db
