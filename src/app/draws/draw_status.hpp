// The state of the evening draw, written by the draw worker and read by the draw-status
// command.
#pragma once

#include <cstdint>
#include <string>
#include <optional>
#include <variant>

#include "core/beijing_time.hpp"
#include "infra/db/draw_store.hpp"

namespace kestrova::draws {

struct DrawCountdown {
  std::int64_t seconds_remaining = 0;
  std::int64_t next_open_at_unix = 0;
};

struct DrawFetching {
  std::uint32_t attempt = 0;
};

struct DrawFailed {
  std::uint32_t attempt = 0;
  std::string last_error;
  std::int64_t next_attempt_at_unix = 0;
};

struct DrawKnown {
  std::string date;
  std::string expect;
  std::uint8_t special_number = 0;
};

using DrawStatus = std::variant<DrawCountdown, DrawFetching, DrawFailed, DrawKnown>;

// Known from the day's published draw when there is one; else a countdown while now is before
// the day's draw time; else fetching with attempt 0.
[[nodiscard]] DrawStatus initial_draw_status(beijing_time::Instant now,
                                             const std::optional<db::LotteryDraw>& published_draw);

}  // namespace kestrova::draws
