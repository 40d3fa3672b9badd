// The draw worker: every 5 seconds it works out the status of the current Beijing day (a
// countdown to 21:30, today's known result, or from 21:30 on a fetch whose draw it stores) and
// publishes it for the page. One pass is a plain function of the clock, the client, the worker's
// own connection and the status holder; the thread only repeats it.
//
// The page is never shown an earlier day's draw as today's result: only a draw stored under
// today's Beijing date is published as known. When a source still serves yesterday's draw after
// 21:30, that draw is stored under its own date and the pass publishes failed, so the next pass,
// 5 seconds later, asks again and today's draw is picked up as soon as a source has it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "app/context.hpp"
#include "app/draws/draw_status.hpp"
#include "core/poison_mutex.hpp"
#include "infra/db/connection.hpp"
#include "infra/lottery/client.hpp"

namespace kestrova::draws {

inline constexpr std::string_view SCHEDULER_THREAD_NAME = "kestrova-lottery-scheduler";
inline constexpr std::chrono::seconds PASS_INTERVAL{5};

// The worker's own connection, beside the main one; a holder that failed ends the process with
// "db pool poisoned".
using WorkerConnection = PoisonMutex<db::Connection>;

[[nodiscard]] std::shared_ptr<WorkerConnection> make_worker_connection(db::Connection connection);

// Consecutive failed passes, carried from one pass to the next.
struct SchedulerState {
  std::uint32_t failures = 0;
};

// One pass: holds the connection for its reads, the fetch and the store, releases it, then
// publishes the new status. Returns what it published.
DrawStatus run_scheduler_pass(WorkerConnection& connection, const app::Clock& clock, lottery::LotteryClient& client,
                              SharedDrawStatus& status, SchedulerState& state);

struct SchedulerHandles {
  std::shared_ptr<WorkerConnection> connection;
  std::shared_ptr<lottery::LotteryClient> client;
  std::shared_ptr<const app::Clock> clock;
  std::shared_ptr<SharedDrawStatus> status;
};

// Runs a pass, waits PASS_INTERVAL, and again, until `stop` is requested (at the program's end).
void run_draw_scheduler(const SchedulerHandles& handles, std::stop_token stop);

// How the program's end reaches a running draw worker: asked to stop, the worker ends after the
// pass in progress (the wait between passes is cut short), and says when it has left its loop,
// after which it never touches its connection again.
class SchedulerControl {
 public:
  void request_stop() { m_stop.request_stop(); }
  [[nodiscard]] std::stop_token token() const { return m_stop.get_token(); }
  // The worker has left its loop.
  void mark_ended();
  // Waits until the worker has ended, at most until `deadline`; whether it has.
  [[nodiscard]] bool wait_ended(std::chrono::steady_clock::time_point deadline);

 private:
  std::stop_source m_stop;
  std::mutex m_mutex;
  std::condition_variable m_ended_signal;
  bool m_ended = false;
};

// Starts the thread "kestrova-lottery-scheduler" (the system shows its first 15 bytes) with a
// 2 MiB stack running run_draw_scheduler until the returned control asks it to stop; it is never
// joined. A thread that cannot be started ends the process with "spawn lottery scheduler thread".
[[nodiscard]] std::shared_ptr<SchedulerControl> spawn_draw_scheduler(SchedulerHandles handles);

}  // namespace kestrova::draws
