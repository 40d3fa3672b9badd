#include "app/draws/draw_status.hpp"

namespace kestrova::draws {

DrawStatus initial_draw_status(beijing_time::Instant now, const std::optional<db::LotteryDraw>& published_draw) {
  if (published_draw) {
    return DrawKnown{published_draw->draw_date, published_draw->expect, published_draw->special_number};
  }
  const beijing_time::Instant draw_time = beijing_time::beijing_draw_time(now);
  if (now < draw_time) {
    const std::int64_t next_open = beijing_time::unix_seconds_of(draw_time);
    const std::int64_t remaining = next_open - beijing_time::unix_seconds_of(now);
    return DrawCountdown{remaining > 0 ? remaining : 0, next_open};
  }
  return DrawFetching{0};
}

}  // namespace kestrova::draws
