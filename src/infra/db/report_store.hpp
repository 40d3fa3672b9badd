// The reads behind the day summary and the history calendar: every stake row of the sessions
// created within a span of time, found through the index of creation instants.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/db/connection.hpp"

namespace kestrova::db {

// One session with one of its stakes, or with none when it holds no bet_entry row.
struct SessionStakeRow {
  std::string session_id;
  std::string created_at;             // as stored
  std::optional<std::int64_t> number;  // none with no stake row
  std::optional<std::string> amount;   // the stored text; none with no stake row

  friend bool operator==(const SessionStakeRow&, const SessionStakeRow&) = default;
};

// The sessions created within [from_unix, to_unix) in Unix seconds (a second more on either
// side), each with its stake rows (or one row without a stake), in no order the callers may rely
// on; with them every session whose creation text is not in the program's own form, which the
// index of instants does not hold (there are none in the program's own files). The callers decide
// which sessions count by their parsed creation instant.
[[nodiscard]] std::expected<std::vector<SessionStakeRow>, SqliteError> list_session_stakes(Connection& connection,
                                                                                         std::int64_t from_unix,
                                                                                         std::int64_t to_unix);

}  // namespace kestrova::db
