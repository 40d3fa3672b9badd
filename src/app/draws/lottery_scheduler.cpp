/*
 * Decides, every PASS_INTERVAL, what the page shows about today's draw, and runs that work on its
 * own thread. Each pass reads today's stored draw on the worker connection and publishes it if it
 * is already open, returns the pre-draw status before the draw time, and otherwise fetches the
 * latest draw, upserts it and turns the stored outcome into a known or failed status.
 * run_scheduler_pass holds the connection only for that work, then updates the failure count and
 * publishes. spawn_draw_scheduler hands the handles to a detached thread, which reports through
 * SchedulerControl once its loop is over.
 */
#include "app/draws/lottery_scheduler.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "core/beijing_time.hpp"
#include "core/fatal.hpp"
#include "infra/db/draw_store.hpp"
#include "infra/log/log.hpp"

namespace kestrova::draws {
namespace {

using lottery::LOG_TARGET;

constexpr std::uint32_t MAX_COUNT = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t SCHEDULER_STACK_BYTES = 2 * 1024 * 1024;

// Counts up to the uint32 maximum and then stays there, so a worker that keeps failing never wraps
// back to attempt 0.
std::uint32_t saturating_next(std::uint32_t count) { return count == MAX_COUNT ? MAX_COUNT : count + 1; }

DrawKnown known_of(const db::LotteryDraw& draw) { return DrawKnown{draw.draw_date, draw.expect, draw.special_number}; }

// A failed status names its retry time as one PASS_INTERVAL after the pass: now 1000 gives 1005.
DrawFailed failed(std::uint32_t attempt, std::string error, std::int64_t now_unix) {
  return DrawFailed{attempt, std::move(error), now_unix + PASS_INTERVAL.count()};
}

// The status after a fetch brought `fetched`, stored as `stored`.
DrawStatus status_after_store(const lottery::FetchedDraw& fetched, const db::StoredDraw& stored,
                              const std::string& today, beijing_time::Instant now, std::uint32_t attempt) {
  const std::int64_t now_unix = beijing_time::unix_seconds_of(now);
  // KeptStored means the store already held a different draw for that date and kept it; the
  // mismatch is only logged here, and the kept row decides below.
  if (stored.write == db::DrawWrite::KeptStored) {
    const db::LotteryDraw& kept = *stored.kept;
    log::warn(LOG_TARGET, "fetched draw differs from the stored one; keeping the stored draw",
              {{"date", kept.draw_date},
               {"stored_expect", kept.expect},
               {"stored_special_number", std::to_string(kept.special_number)},
               {"fetched_expect", fetched.expect},
               {"fetched_special_number", std::to_string(fetched.special_number)},
               {"source", fetched.fetched_source}});
  }
  if (stored.draw_date != today) {
    // Yesterday's draw is no result for today: ask again on the next pass.
    std::string error = "the sources still serve the draw of " + stored.draw_date + " (" + fetched.expect +
                        "); today's draw is not out yet";
    log::warn(LOG_TARGET, "lottery sources serve an earlier day's draw, will retry",
              {{"attempt", std::to_string(attempt)}, {"error", error}});
    return failed(attempt, std::move(error), now_unix);
  }
  // The date check comes first, so even a freshly written draw of another day is never published
  // as today's; a draw newly written for today is published from the fetched values.
  if (stored.write != db::DrawWrite::KeptStored) {
    return DrawKnown{stored.draw_date, fetched.expect, fetched.special_number};
  }
  // A kept draw for today counts only once draw_is_published says it is open at `now`; until then
  // the pass fails and the next one asks again.
  if (db::draw_is_published(*stored.kept, now)) return known_of(*stored.kept);
  return failed(attempt, "db: today's stored draw differs from the fetched one and is not open yet", now_unix);
}

// Everything of one pass that needs the worker's connection.
DrawStatus pass_on_connection(db::Connection& connection, const app::Clock& clock, lottery::LotteryClient& client,
                              const SchedulerState& state) {
  const beijing_time::Instant now = clock.now();
  const std::string today = beijing_time::beijing_date_text(now);
  const std::int64_t now_unix = beijing_time::unix_seconds_of(now);

  std::optional<db::LotteryDraw> stored;
  // A failed read is only logged: the pass goes on as if nothing were stored, and the fetch and
  // upsert decide.
  if (auto read = db::get_draw_by_date(connection, today); read) {
    stored = std::move(*read);
  } else {
    log::warn(LOG_TARGET, "get_draw_by_date failed", {{"error", read.error().message}});
  }
  if (stored && db::draw_is_published(*stored, now)) return known_of(*stored);
  if (now < beijing_time::beijing_draw_time(now)) return initial_draw_status(now, std::nullopt);

  // The attempt number matches the count run_scheduler_pass stores if this pass fails: failures 2
  // gives attempt 3, and a failure then leaves failures at 3.
  const std::uint32_t attempt = saturating_next(state.failures);
  auto fetched = client.fetch_latest_draw();
  if (!fetched) {
    log::warn(LOG_TARGET, "lottery fetch failed, will retry",
              {{"attempt", std::to_string(attempt)}, {"error", fetched.error()}});
    return failed(attempt, "all lottery sources exhausted; last error: " + fetched.error(), now_unix);
  }
  auto written = db::upsert_draw(connection, *fetched, now_unix);
  if (!written) {
    log::warn(LOG_TARGET, "fetched lottery draw not stored, will retry",
              {{"attempt", std::to_string(attempt)}, {"error", written.error()}});
    return failed(attempt, "db: " + written.error(), now_unix);
  }
  return status_after_store(*fetched, *written, today, now, attempt);
}

}  // namespace

std::shared_ptr<WorkerConnection> make_worker_connection(db::Connection connection) {
  return std::make_shared<WorkerConnection>(std::move(connection), "db pool poisoned");
}

DrawStatus run_scheduler_pass(WorkerConnection& connection, const app::Clock& clock, lottery::LotteryClient& client,
                              SharedDrawStatus& status, SchedulerState& state) {
  DrawStatus next;
  {
    // The connection lock ends with this block, so publishing happens without holding the
    // connection.
    auto db = connection.lock();
    next = pass_on_connection(*db, clock, client, state);
  }
  state.failures = std::holds_alternative<DrawFailed>(next) ? saturating_next(state.failures) : 0;
  status.publish(next);
  return next;
}

void run_draw_scheduler(const SchedulerHandles& handles, std::stop_token stop) {
  SchedulerState state;
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    run_scheduler_pass(*handles.connection, *handles.clock, *handles.client, *handles.status, state);
    std::unique_lock lock(mutex);
    // The predicate never becomes true, so this waits the whole PASS_INTERVAL unless the stop
    // token fires, which ends the wait at once; the mutex and condition variable serve only this
    // wait.
    wake.wait_for(lock, stop, PASS_INTERVAL, [] { return false; });
  }
}

void SchedulerControl::mark_ended() {
  {
    std::lock_guard lock(m_mutex);
    m_ended = true;
  }
  // A waiter that arrives after this notification still sees m_ended through its predicate.
  m_ended_signal.notify_all();
}

bool SchedulerControl::wait_ended(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_mutex);
  return m_ended_signal.wait_until(lock, deadline, [this] { return m_ended; });
}

std::shared_ptr<SchedulerControl> spawn_draw_scheduler(SchedulerHandles handles) {
  struct Started {
    SchedulerHandles handles;
    std::shared_ptr<SchedulerControl> control;
  };
  auto control = std::make_shared<SchedulerControl>();
  auto owned = std::make_unique<Started>(Started{std::move(handles), control});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, SCHEDULER_STACK_BYTES);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        // The thread adopts the Started block and frees it when the function returns, after
        // mark_ended.
        const std::unique_ptr<Started> mine(static_cast<Started*>(arg));
        // The system keeps 15 bytes of a thread's name.
        const std::string name(SCHEDULER_THREAD_NAME.substr(0, 15));
        pthread_setname_np(pthread_self(), name.c_str());
        run_draw_scheduler(mine->handles, mine->control->token());
        mine->control->mark_ended();
        return nullptr;
      },
      owned.get());
  pthread_attr_destroy(&attr);
  // On failure the process ends here, before release, so the block is never handed to a thread
  // that was not started.
  if (rc != 0) fatal("spawn lottery scheduler thread", std::strerror(rc));
  (void)owned.release();  // the thread owns the handles now
  return control;
}

}  // namespace kestrova::draws
