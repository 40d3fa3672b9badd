// Stored draw results (table lottery_draw): one row mapper, the reads by date and by range, the
// upsert of a fetched draw, and the rules that decide whether a stored row counts as a result.
// Time is always passed in; nothing here reads a clock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/beijing_time.hpp"
#include "infra/db/connection.hpp"
#include "infra/lottery/fetched_draw.hpp"

namespace kestrova::db {

// One row of lottery_draw.
struct LotteryDraw {
  std::string draw_date;  // Beijing date of the open time, "YYYY-MM-DD"
  std::string expect;
  std::uint8_t special_number = 0;  // 1 to 49
  std::string open_code;
  std::string open_time;  // as the source sent it, meant as Beijing time
  std::string fetched_source;
  std::int64_t fetched_at = 0;  // Unix seconds of the fetch

  friend bool operator==(const LotteryDraw&, const LotteryDraw&) = default;
};

// A row of draw_date, expect, special_number, open_code, open_time, fetched_source, fetched_at.
// A special number outside 1 to 49 is a read error.
[[nodiscard]] std::expected<LotteryDraw, SqliteError> map_draw_row(const Statement& row);

// The open time parses and the draw was fetched no earlier than it: a row that claims a fetch
// before the draw opened is not trusted as a result.
[[nodiscard]] bool draw_fetched_after_open(const LotteryDraw& draw);

// Trusted as above, and the open time is not later than now.
[[nodiscard]] bool draw_is_published(const LotteryDraw& draw, beijing_time::Instant now);

// The row of that date; none when there is none or when it is not trusted.
[[nodiscard]] std::expected<std::optional<LotteryDraw>, SqliteError> get_draw_by_date(Connection& connection,
                                                                                    std::string_view draw_date);

// The special number of that date's row when it counts as the day's result: trusted as above,
// and, with `published_by`, published by then. The row is checked as map_draw_row checks it,
// and none of its texts is copied.
[[nodiscard]] std::expected<std::optional<std::uint8_t>, SqliteError> special_number_by_date(
    Connection& connection, std::string_view draw_date, std::optional<beijing_time::Instant> published_by);

// Every row with from <= draw_date < to, as stored (trusted or not), in date order.
[[nodiscard]] std::expected<std::vector<LotteryDraw>, SqliteError> list_draws_between(Connection& connection,
                                                                                    std::string_view from,
                                                                                    std::string_view to);

// What storing a fetched draw did to its date's row.
enum class DrawWrite {
  Inserted,    // there was no row
  Refreshed,   // the stored result was the same; only the source and fetch time were written
  Replaced,    // the stored row was not trusted (fetched before it opened, or unreadable)
  KeptStored,  // the stored result differs from the fetched one and was kept as it is
};

struct StoredDraw {
  std::string draw_date;
  DrawWrite write = DrawWrite::Inserted;
  std::optional<LotteryDraw> kept;  // the row left in place, for KeptStored

  friend bool operator==(const StoredDraw&, const StoredDraw&) = default;
};

// Stores a fetched draw under the Beijing date of its own open time, in one transaction. A
// trusted stored result (expect and special number) is never replaced by a different one; the
// same result refreshes only the source and the fetch time. The reasons a draw is refused:
// "cannot derive draw_date from open_time `…`", "cannot parse open_time `…` as Beijing
// timestamp", "refuse future draw: …", or the database's message.
[[nodiscard]] std::expected<StoredDraw, std::string> upsert_draw(Connection& connection,
                                                                 const lottery::FetchedDraw& draw,
                                                                 std::int64_t now_unix);

}  // namespace kestrova::db
