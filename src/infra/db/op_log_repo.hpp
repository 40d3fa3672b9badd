// The operation log of a session (table bet_op_log): its kinds, one row mapper, the reads that
// undo, redo and the history need, and the insert. Like the session store it opens no
// transaction and never logs; callers wrap writes in their own BEGIN IMMEDIATE … COMMIT.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/connection.hpp"
#include "infra/db/session_repo.hpp"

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

// A row of the nine bet_op_log columns in table order (id first). The kind is read first: a
// text that is none of the ten fails the read as a conversion error of column op_type ("…
// unknown op_type `Manual`"), whatever else the row holds. A stored negative revision reads
// as 0, as a session's does.
[[nodiscard]] std::expected<OpLogEntry, SqliteError> map_op_log_row(const Statement& row);

// Every row of the session in ascending id.
[[nodiscard]] std::expected<std::vector<OpLogEntry>, RepoError> load_op_log(Connection& connection,
                                                                          std::string_view session_id);

// The same read cut down to what the replay looks at (id, op_group_id and op_type, the kind
// checked as above), for undo and redo, which then read only their target group in full.
[[nodiscard]] std::expected<std::vector<OpLogEntry>, RepoError> load_op_log_kinds(Connection& connection,
                                                                                std::string_view session_id);

// At most `limit` rows of the session with an id from `from_id` to `up_to_id`, newest first, cut
// down to id, op_group_id and op_type (the kind checked as above): undo and redo walk the log
// backwards page by page, down the log's (session_id, id) index, so that the rows of other
// sessions, above or among the session's own, are never read.
[[nodiscard]] std::expected<std::vector<OpLogEntry>, RepoError> load_op_kinds_up_to(Connection& connection,
                                                                                  std::string_view session_id,
                                                                                  std::int64_t from_id,
                                                                                  std::int64_t up_to_id,
                                                                                  std::uint32_t limit);

// Fails, as a read of the session's whole log in id order would, when any row of the session
// carries a kind that is none of the ten: the oldest such row, mapped as map_op_log_row maps
// it. Undo and redo read only part of the log; this holds them to the whole. Through the log's
// index of such rows it reads nothing in a sound file.
[[nodiscard]] std::expected<void, RepoError> check_op_kinds(Connection& connection, std::string_view session_id);

// The id of the session's first log row, none when it has none; read through the log's
// (session_id, id) index.
[[nodiscard]] std::expected<std::optional<std::int64_t>, RepoError> first_op_log_id(Connection& connection,
                                                                                  std::string_view session_id);

// Every row of one group of the session in ascending id, mapped as map_op_log_row maps them.
[[nodiscard]] std::expected<std::vector<OpLogEntry>, RepoError> load_op_group(Connection& connection,
                                                                            std::string_view session_id,
                                                                            std::string_view group_id);

// The session's row that carries the request id, or none.
[[nodiscard]] std::expected<std::optional<OpLogEntry>, RepoError> find_op_by_request_id(Connection& connection,
                                                                                      std::string_view session_id,
                                                                                      std::string_view request_id);

// Writes every field but `id`; gives the new row's id.
[[nodiscard]] std::expected<std::int64_t, SqliteError> insert_op_log(Connection& connection, const OpLogEntry& entry);

}  // namespace kestrova::db
