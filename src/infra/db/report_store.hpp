// The reads behind the day summary and the history calendar: every stake row of the sessions
// created within a span of time, found through the index of creation instants.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "infra/db/connection.hpp"

namespace kestrova::db {

// The stake of a row.
struct Stake {
  std::int64_t number = 0;
  std::string_view amount;  // the stored text
};

// The sessions created within [from_unix, to_unix) in Unix seconds (a second more on either
// side), each with its stake rows (or one row without a stake), in no order the callers may rely
// on; with them every session whose creation text is not in the program's own form, which the
// index of instants does not hold (there are none in the program's own files). The callers decide
// which sessions count by their parsed creation instant.
//
// The rows are read one at a time from the statement and nothing is copied: the texts a row
// gives stay valid until the next call of next(). A session's creation text is the same on all
// of its rows, so it need only be read where the key changes.
class SpanStakes {
 public:
  [[nodiscard]] static std::expected<SpanStakes, SqliteError> read(Connection& connection, std::int64_t from_unix,
                                                                  std::int64_t to_unix);

  // Steps to the next row and gives its session: the same key for every row of one session, and
  // only for its rows. None after the last row.
  [[nodiscard]] std::expected<std::optional<std::int64_t>, SqliteError> next();

  // The creation text of the current row's session, as stored.
  [[nodiscard]] std::expected<std::string_view, SqliteError> created_at() const;
  // The current row's stake; none for a session without any.
  [[nodiscard]] std::expected<std::optional<Stake>, SqliteError> stake() const;

 private:
  explicit SpanStakes(Statement statement) : m_statement(std::move(statement)) {}

  Statement m_statement;
};

}  // namespace kestrova::db
