/*
 * Reads and writes rows of bet_op_log, each session's log of operations, as OpLogEntry values.
 * Each op_type is stored as one of ten texts. op_type_text and parse_op_type convert by position
 * in OP_TYPE_TEXTS, and kind_at turns an unknown text into a conversion error for its column. Full
 * reads use FULL_COLUMNS with map_op_log_row; light reads take only id, op_group_id and op_type
 * through map_kind_row. read_rows binds text parameters, maps every row and returns the rows in id
 * order, while the single-row and ranged lookups step their own statements. Reads fail with
 * RepoError, and insert_op_log with a bare SqliteError.
 */
#include "infra/db/op_log_repo.hpp"

#include "infra/db/migrations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

namespace kestrova::db {
namespace {

// The position of each text is its OpType value: op_type_text indexes by the enum value, and
// parse_op_type casts the index back. The same ten texts appear in UNKNOWN_OP_KIND, which guards
// idx_bet_op_log_unknown_kind, so a change to one list needs the other.
constexpr std::array<std::string_view, 10> OP_TYPE_TEXTS = {
    "manual", "ocr", "zodiac", "clear_number", "clear_all", "threshold", "session_open", "import", "undo", "redo",
};

// The column positions here are the indexes map_op_log_row reads: 0 is id, 5 is op_type, 7 is
// request_id and 8 is created_at.
constexpr std::string_view FULL_COLUMNS =
    "id, session_id, revision_before, revision_after, op_group_id, op_type, payload_json, request_id, created_at";

// A negative stored revision reads as 0: for example, -5 gives 0.
std::uint64_t revision_of(std::int64_t stored) { return stored < 0 ? 0 : static_cast<std::uint64_t>(stored); }

// The kind at column `index`, as a conversion error of that column when it is none of the ten.
std::expected<OpType, SqliteError> kind_at(const Statement& row, int index) {
  auto text = row.column_text(index);
  if (!text) return std::unexpected(text.error());
  auto type = parse_op_type(*text);
  // The text is already read, so the error names the column and says, for example, "unknown
  // op_type `foo`".
  if (!type) return std::unexpected(row.conversion_error(index, fmt_op_type_error(type.error())));
  return *type;
}

// id, op_group_id, op_type.
std::expected<OpLogEntry, SqliteError> map_kind_row(const Statement& row) {
  // The kind is read first, so an unknown kind is reported before any other column. session_id,
  // the revisions, the payload, request_id and created_at keep their default values.
  OpLogEntry entry;
  auto type = kind_at(row, 2);
  if (!type) return std::unexpected(type.error());
  entry.op_type = *type;
  auto id = row.column_int64(0);
  if (!id) return std::unexpected(id.error());
  entry.id = *id;
  auto group = row.column_text(1);
  if (!group) return std::unexpected(group.error());
  entry.op_group_id = std::move(*group);
  return entry;
}

template <class Map>
std::expected<std::vector<OpLogEntry>, RepoError> read_rows(Connection& connection, const std::string& sql,
                                                            std::initializer_list<std::string_view> params, Map map) {
  // Parameters are bound in order from ?1. The first failing bind, step or mapping returns its
  // error, and rows already read are dropped.
  auto statement = Statement::prepare(connection, sql);
  if (!statement) return std::unexpected(RepoError{statement.error()});
  int index = 1;
  for (const std::string_view param : params) {
    if (auto b = statement->bind(index++, param); !b) return std::unexpected(RepoError{b.error()});
  }
  std::vector<OpLogEntry> rows;
  while (true) {
    auto step = statement->step();
    if (!step) return std::unexpected(RepoError{step.error()});
    if (!*step) break;
    auto entry = map(*statement);
    if (!entry) return std::unexpected(RepoError{entry.error()});
    rows.push_back(std::move(*entry));
  }
  // Sorted here rather than by ORDER BY: SQLite would sort the whole log in a temporary b-tree,
  // which on a long log costs several times the read itself.
  std::sort(rows.begin(), rows.end(), [](const OpLogEntry& a, const OpLogEntry& b) { return a.id < b.id; });
  return rows;
}

}  // namespace

// The enum value must lie between 0 and 9, since it indexes the ten-entry array directly.
std::string_view op_type_text(OpType type) { return OP_TYPE_TEXTS[static_cast<std::size_t>(type)]; }

// An exact, case-sensitive comparison with each text: "Manual" is refused, and the error keeps the
// text as it was found.
std::expected<OpType, OpTypeError> parse_op_type(std::string_view text) {
  for (std::size_t i = 0; i < OP_TYPE_TEXTS.size(); ++i) {
    if (OP_TYPE_TEXTS[i] == text) return static_cast<OpType>(i);
  }
  return std::unexpected(OpTypeError{std::string(text)});
}

std::string fmt_op_type_error(const OpTypeError& error) { return fmt::format("unknown op_type `{}`", error.text); }

// Revisions pass through revision_of. request_id is the only column read as optional, so a NULL
// there is not an error.
std::expected<OpLogEntry, SqliteError> map_op_log_row(const Statement& row) {
  OpLogEntry entry;
  auto type = kind_at(row, 5);
  if (!type) return std::unexpected(type.error());
  entry.op_type = *type;
  auto id = row.column_int64(0);
  if (!id) return std::unexpected(id.error());
  entry.id = *id;
  auto session = row.column_text(1);
  if (!session) return std::unexpected(session.error());
  entry.session_id = std::move(*session);
  auto before = row.column_int64(2);
  if (!before) return std::unexpected(before.error());
  entry.revision_before = revision_of(*before);
  auto after = row.column_int64(3);
  if (!after) return std::unexpected(after.error());
  entry.revision_after = revision_of(*after);
  auto group = row.column_text(4);
  if (!group) return std::unexpected(group.error());
  entry.op_group_id = std::move(*group);
  auto payload = row.column_text(6);
  if (!payload) return std::unexpected(payload.error());
  entry.payload_json = std::move(*payload);
  auto request = row.column_optional_text(7);
  if (!request) return std::unexpected(request.error());
  entry.request_id = std::move(*request);
  auto created = row.column_text(8);
  if (!created) return std::unexpected(created.error());
  entry.created_at = std::move(*created);
  return entry;
}

// The whole log of one session, every column, in id order.
std::expected<std::vector<OpLogEntry>, RepoError> load_op_log(Connection& connection, std::string_view session_id) {
  return read_rows(connection, fmt::format("SELECT {} FROM bet_op_log WHERE session_id = ?1", FULL_COLUMNS),
                   {session_id}, map_op_log_row);
}

// Only id, op_group_id and op_type per row, in id order, for callers that need just the kinds and
// groups.
std::expected<std::vector<OpLogEntry>, RepoError> load_op_log_kinds(Connection& connection,
                                                                  std::string_view session_id) {
  return read_rows(connection, "SELECT id, op_group_id, op_type FROM bet_op_log WHERE session_id = ?1", {session_id},
                   map_kind_row);
}

// Takes at most limit rows whose id lies from from_id to up_to_id, newest first; unlike read_rows,
// they are not re-sorted. With from 10, up to 50 and limit 3, it returns 50, 49 and 48 if those
// exist. With limit 0, or from_id above up_to_id, it returns nothing. The placeholders are
// numbered out of order: ?4 is from_id.
std::expected<std::vector<OpLogEntry>, RepoError> load_op_kinds_up_to(Connection& connection,
                                                                    std::string_view session_id, std::int64_t from_id,
                                                                    std::int64_t up_to_id, std::uint32_t limit) {
  // Down idx_bet_op_log_session_row: only the session's own rows are read, wherever they lie.
  auto statement = Statement::prepare(connection,
                                      "SELECT id, op_group_id, op_type FROM bet_op_log "
                                      "WHERE session_id = ?1 AND id BETWEEN ?4 AND ?2 ORDER BY id DESC LIMIT ?3");
  if (!statement) return std::unexpected(RepoError{statement.error()});
  if (auto b = statement->bind(1, session_id); !b) return std::unexpected(RepoError{b.error()});
  if (auto b = statement->bind(2, up_to_id); !b) return std::unexpected(RepoError{b.error()});
  if (auto b = statement->bind(3, static_cast<std::int64_t>(limit)); !b) return std::unexpected(RepoError{b.error()});
  if (auto b = statement->bind(4, from_id); !b) return std::unexpected(RepoError{b.error()});
  std::vector<OpLogEntry> rows;
  while (true) {
    auto step = statement->step();
    if (!step) return std::unexpected(RepoError{step.error()});
    if (!*step) break;
    auto entry = map_kind_row(*statement);
    if (!entry) return std::unexpected(RepoError{entry.error()});
    rows.push_back(std::move(*entry));
  }
  return rows;
}

std::expected<std::optional<std::int64_t>, RepoError> first_op_log_id(Connection& connection,
                                                                    std::string_view session_id) {
  auto statement = Statement::prepare(connection, "SELECT min(id) FROM bet_op_log WHERE session_id = ?1");
  if (!statement) return std::unexpected(RepoError{statement.error()});
  if (auto b = statement->bind(1, session_id); !b) return std::unexpected(RepoError{b.error()});
  auto step = statement->step();
  if (!step) return std::unexpected(RepoError{step.error()});
  // min() always yields one row, and it is NULL when the session has no rows, which gives an empty
  // optional rather than an error.
  if (!*step || statement->column_type(0) == ColumnType::Null) return std::optional<std::int64_t>{};
  auto id = statement->column_int64(0);
  if (!id) return std::unexpected(RepoError{id.error()});
  return std::optional<std::int64_t>(*id);
}

std::expected<void, RepoError> check_op_kinds(Connection& connection, std::string_view session_id) {
  // Through idx_bet_op_log_unknown_kind, which holds just such rows; the oldest one is reported,
  // as a read of the whole log in id order meets it first.
  auto statement = Statement::prepare(
      connection, fmt::format("SELECT {} FROM bet_op_log WHERE session_id = ?1 AND {}", FULL_COLUMNS, UNKNOWN_OP_KIND));
  if (!statement) return std::unexpected(RepoError{statement.error()});
  if (auto b = statement->bind(1, session_id); !b) return std::unexpected(RepoError{b.error()});
  // Matching rows may come in any order, so only the failing row with the smallest id is kept. For
  // example, failures at ids 40 and then 12 leave 12 as the one reported.
  std::optional<std::pair<std::int64_t, SqliteError>> oldest;
  while (true) {
    auto step = statement->step();
    if (!step) return std::unexpected(RepoError{step.error()});
    if (!*step) break;
    auto id = statement->column_int64(0);
    if (!id) return std::unexpected(RepoError{id.error()});
    // A row newer than the failure already kept cannot be reported, so it is not mapped at all.
    if (oldest && oldest->first < *id) continue;
    // A row the condition takes in is refused by the mapping too (a kind that is not text, or a
    // text none of the ten); a row it maps after all is no fault.
    auto mapped = map_op_log_row(*statement);
    if (!mapped) oldest.emplace(*id, std::move(mapped.error()));
  }
  if (oldest) return std::unexpected(RepoError{std::move(oldest->second)});
  return {};
}

std::expected<std::vector<OpLogEntry>, RepoError> load_op_group(Connection& connection, std::string_view session_id,
                                                              std::string_view group_id) {
  // One group's rows within the session, every column, in id order.
  return read_rows(connection,
                   fmt::format("SELECT {} FROM bet_op_log WHERE session_id = ?1 AND op_group_id = ?2", FULL_COLUMNS),
                   {session_id, group_id}, map_op_log_row);
}

std::expected<std::optional<OpLogEntry>, RepoError> find_op_by_request_id(Connection& connection,
                                                                        std::string_view session_id,
                                                                        std::string_view request_id) {
  // Without ORDER BY, when several rows share a request_id, which one comes back is SQLite's
  // choice. No match gives an empty optional.
  auto statement = Statement::prepare(
      connection, fmt::format("SELECT {} FROM bet_op_log WHERE session_id = ?1 AND request_id = ?2 LIMIT 1", FULL_COLUMNS));
  if (!statement) return std::unexpected(RepoError{statement.error()});
  if (auto b = statement->bind(1, session_id); !b) return std::unexpected(RepoError{b.error()});
  if (auto b = statement->bind(2, request_id); !b) return std::unexpected(RepoError{b.error()});
  auto step = statement->step();
  if (!step) return std::unexpected(RepoError{step.error()});
  if (!*step) return std::optional<OpLogEntry>{};
  auto entry = map_op_log_row(*statement);
  if (!entry) return std::unexpected(RepoError{entry.error()});
  return std::optional<OpLogEntry>(std::move(*entry));
}

// entry.id is not written, because the database assigns it. The revisions go through to_db_integer
// first, so a value it refuses fails before any bind. The new row's id comes from
// last_insert_rowid on the same connection, right after the insert.
std::expected<std::int64_t, SqliteError> insert_op_log(Connection& connection, const OpLogEntry& entry) {
  auto statement = Statement::prepare(connection,
                                      "INSERT INTO bet_op_log (session_id, revision_before, revision_after, op_group_id,\n"
                                      "  op_type, payload_json, request_id, created_at)\n"
                                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!statement) return std::unexpected(statement.error());
  auto before = to_db_integer(entry.revision_before, "revision_before");
  if (!before) return std::unexpected(before.error());
  auto after = to_db_integer(entry.revision_after, "revision_after");
  if (!after) return std::unexpected(after.error());
  if (auto b = statement->bind(1, std::string_view(entry.session_id)); !b) return std::unexpected(b.error());
  if (auto b = statement->bind(2, *before); !b) return std::unexpected(b.error());
  if (auto b = statement->bind(3, *after); !b) return std::unexpected(b.error());
  if (auto b = statement->bind(4, std::string_view(entry.op_group_id)); !b) return std::unexpected(b.error());
  if (auto b = statement->bind(5, op_type_text(entry.op_type)); !b) return std::unexpected(b.error());
  if (auto b = statement->bind(6, std::string_view(entry.payload_json)); !b) return std::unexpected(b.error());
  if (auto b = statement->bind(7, entry.request_id); !b) return std::unexpected(b.error());
  if (auto b = statement->bind(8, std::string_view(entry.created_at)); !b) return std::unexpected(b.error());
  if (auto ran = statement->run(); !ran) return std::unexpected(ran.error());
  return connection.last_insert_rowid();
}

}  // namespace kestrova::db
