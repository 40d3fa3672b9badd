/*
 * Builds the draw status used before the worker's first pass, and turns any status into the JSON
 * object the page reads.
 */
#include "app/draws/draw_status.hpp"

#include <nlohmann/json.hpp>

namespace kestrova::draws {

DrawStatus initial_draw_status(beijing_time::Instant now, const std::optional<db::LotteryDraw>& published_draw) {
  if (published_draw) {
    return DrawKnown{published_draw->draw_date, published_draw->expect, published_draw->special_number};
  }
  const beijing_time::Instant draw_time = beijing_time::beijing_draw_time(now);
  // Before today's draw time with nothing published, the status counts down in whole seconds to
  // the draw time; the remainder is clamped to zero.
  if (now < draw_time) {
    const std::int64_t next_open = beijing_time::unix_seconds_of(draw_time);
    const std::int64_t remaining = next_open - beijing_time::unix_seconds_of(now);
    return DrawCountdown{remaining > 0 ? remaining : 0, next_open};
  }
  // At or past the draw time with no published draw, the result is still being fetched; the
  // attempt count starts at 0.
  return DrawFetching{0};
}

std::string write_draw_status(const DrawStatus& status) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  // Each alternative writes "kind" first, and ordered_json keeps insertion order, so "kind" leads
  // the object. DrawFailed's attempt is not written.
  struct Writer {
    nlohmann::ordered_json& out;
    void operator()(const DrawCountdown& s) const {
      out["kind"] = "countdown";
      out["seconds_remaining"] = s.seconds_remaining;
      out["next_open_at_unix"] = s.next_open_at_unix;
    }
    void operator()(const DrawKnown& s) const {
      out["kind"] = "known";
      out["date"] = s.date;
      out["expect"] = s.expect;
      out["special_number"] = s.special_number;
    }
    void operator()(const DrawFetching& s) const {
      out["kind"] = "fetching";
      out["attempt"] = s.attempt;
    }
    void operator()(const DrawFailed& s) const {
      out["kind"] = "failed";
      out["last_error"] = s.last_error;
      out["next_attempt_at_unix"] = s.next_attempt_at_unix;
    }
  };
  std::visit(Writer{value}, status);
  // An error text from a source may hold bytes that are not UTF-8; they are replaced, not fatal.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kestrova::draws
