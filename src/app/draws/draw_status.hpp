// The state of the evening draw, written by the draw worker and read by the draw-status
// command.
#pragma once

#include <cstdint>
#include <string>
#include <optional>
#include <variant>

#include "core/beijing_time.hpp"
#include "core/poison_mutex.hpp"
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
  std::uint32_t attempt = 0;  // for the log; the page is not sent it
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

// The status as the page reads it: {"kind":"countdown","seconds_remaining":…,"next_open_at_unix":…},
// {"kind":"known","date":…,"expect":…,"special_number":…}, {"kind":"fetching","attempt":…} or
// {"kind":"failed","last_error":…,"next_attempt_at_unix":…}.
[[nodiscard]] std::string write_draw_status(const DrawStatus& status);

// One mutex-guarded draw status: the draw worker replaces it after every pass, the draw-status
// command copies it. Start-up hands one handle to the worker and registers another with the
// shell.
struct SharedDrawStatus {
  PoisonMutex<DrawStatus> status;

  explicit SharedDrawStatus(DrawStatus initial) : status(std::move(initial), "draw status mutex poisoned") {}

  [[nodiscard]] DrawStatus current() { return *status.lock(); }
  void publish(DrawStatus next) { *status.lock() = std::move(next); }
};

}  // namespace kestrova::draws
