// The draw worker's pass on a real database file with a clock the test sets: the countdown,
// the fetch window, what is stored, what is published (never an earlier day's draw as today's),
// the failure count in the log; then the pass with the real client against an HTTPS server on
// 127.0.0.1, and the worker loop itself.
#include "app/draws/lottery_scheduler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "infra/db/draw_store.hpp"
#include "infra/db/migrations.hpp"
#include "infra/db/open.hpp"
#include "infra/log/log.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"

namespace kestrova::draws {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using lottery::FetchedDraw;

// The fixed test day; with beijing() below, every instant in this file is a Beijing wall-clock
// time on or after it.
constexpr year_month_day APRIL_20 = 2026y / April / 20;

// Turns a Beijing wall-clock time into its instant by subtracting the eight-hour offset. For
// example, 2026-04-20 21:30:00 in Beijing is 13:30 UTC, unix 1776691800, which is the
// next_open_at_unix the countdowns below expect.
beijing_time::Instant beijing(year_month_day date, hours h, minutes m, seconds s, milliseconds ms = 0ms) {
  return beijing_time::Instant(sys_days(date) + h + m + s + ms - hours(8));
}

// A fetched draw of source-1 whose open_time each test picks; expect and special_number default to
// 2026110 and 16, the values the known statuses below print.
FetchedDraw draw_of(std::string open_time, std::string expect = "2026110", std::uint8_t special = 16) {
  return FetchedDraw{"source-1", std::move(expect), "04,05,06,11,21,27+16", std::move(open_time), special};
}

// Answers with what the test queued, in order; counts the calls.
class ScriptedClient final : public lottery::LotteryClient {
 public:
  // Replies are handed out front first; each is moved out and popped, so a reply is used once.
  std::deque<std::expected<FetchedDraw, std::string>> replies;
  // Counts every call, scripted or not, so a test can show that a pass did not fetch.
  int calls = 0;

  std::expected<FetchedDraw, std::string> fetch_latest_draw() override {
    ++calls;
    // With the queue empty the fetch fails instead of blocking, so an unplanned fetch shows up as
    // a failed status rather than a hang.
    if (replies.empty()) return std::unexpected(std::string("nothing scripted"));
    auto next = std::move(replies.front());
    replies.pop_front();
    return next;
  }
};

// Each test gets a migrated database file in its own temporary directory and one scheduler state
// kept across its passes, so each pass_at call sees what earlier ones stored and counted.
class SchedulerPass : public ::testing::Test {
 protected:
  // Opens the file, runs the program's migrations, then wraps the connection for the worker; a
  // fatal ASSERT here stops the test body from running.
  void SetUp() override {
    auto opened = db::open_database(m_dir / "kestrova.db");
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(db::run_migrations(*opened, db::program_migrations()).has_value());
    // Both the pass and exec() go through this worker connection, while stored() reads through a
    // second one.
    m_connection = make_worker_connection(std::move(*opened));
  }

  // Sets the clock first, since the pass reads the time from it, and returns the status the pass
  // returned as the JSON the tests compare.
  std::string pass_at(beijing_time::Instant now) {
    m_clock.set(now);
    return write_draw_status(run_scheduler_pass(*m_connection, m_clock, m_client, m_status, m_state));
  }

  void exec(const std::string& sql) {
    // The lock is held for just this one statement, the same way the pass takes the connection.
    auto done = m_connection->lock()->execute(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  // The stored row of a date as seen through a second connection to the file.
  std::optional<db::LotteryDraw> stored(const std::string& date) {
    // Opening the file again shows what the pass committed, not only what its own connection
    // holds.
    auto other = db::open_database(m_dir / "kestrova.db");
    EXPECT_TRUE(other.has_value());
    auto row = db::get_draw_by_date(*other, date);
    EXPECT_TRUE(row.has_value());
    // A failed lookup has already been recorded as a test failure and reads as no row.
    return row ? *row : std::nullopt;
  }

  // Keeps only warn-level events of the kestrova::lottery target, formatted as the log prints
  // them, so messages from other targets do not change the counts.
  static std::vector<std::string> warnings(const log::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
      if (e.level == log::Level::warn && e.target == "kestrova::lottery") out.push_back(log::format_event(e));
    }
    return out;
  }

  kestrova::testing::TempDir m_dir;
  std::shared_ptr<WorkerConnection> m_connection;
  // Set before each pass, either by pass_at or directly.
  app::ManualClock m_clock{beijing_time::Instant{}};
  ScriptedClient m_client;
  // The status starts as fetching; the loop test below waits for it to leave that state.
  SharedDrawStatus m_status{DrawFetching{0}};
  // Carries the failure count and what earlier passes learned; the tests rely on it surviving from
  // one pass_at to the next.
  SchedulerState m_state;
};

TEST_F(SchedulerPass, BeforeTheDrawTimeACountdownAndNoFetch) {
  struct Case {
    std::string name;
    beijing_time::Instant now;
    std::string want;
  };
  // 10:00 is 11.5 h before 21:30, so 41400 s remain. At 21:29:59.5 the half second left shows as
  // 1, so the countdown rounds up. Just after midnight, 21.5 h or 77400 s remain. All three cases
  // point at the same opening, 1776691800.
  const Case cases[] = {
      {"10:00", beijing(APRIL_20, 10h, 0min, 0s),
       R"({"kind":"countdown","seconds_remaining":41400,"next_open_at_unix":1776691800})"},
      {"21:29:59.5", beijing(APRIL_20, 21h, 29min, 59s, 500ms),
       R"({"kind":"countdown","seconds_remaining":1,"next_open_at_unix":1776691800})"},
      {"just after midnight", beijing(APRIL_20, 0h, 0min, 0s),
       R"({"kind":"countdown","seconds_remaining":77400,"next_open_at_unix":1776691800})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pass_at(c.now), c.want);
    // The pass also publishes what it returns into the shared status.
    EXPECT_EQ(write_draw_status(m_status.current()), c.want);
  }
  // No pass before 21:30 asks the client.
  EXPECT_EQ(m_client.calls, 0);
}

TEST_F(SchedulerPass, FromTheDrawTimeItFetchesStoresAndPublishesToday) {
  m_client.replies.push_back(draw_of("2026-04-20 21:30:00"));
  // At exactly 21:30:00 the pass fetches; the stored fetched_at is the clock's time in unix
  // seconds, 1776691800.
  EXPECT_EQ(pass_at(beijing(APRIL_20, 21h, 30min, 0s)),
            R"({"kind":"known","date":"2026-04-20","expect":"2026110","special_number":16})");
  EXPECT_EQ(m_client.calls, 1);
  const auto row = stored("2026-04-20");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->fetched_at, 1776691800);
  EXPECT_EQ(row->fetched_source, "source-1");

  // Known from then on without asking again, until the day ends.
  EXPECT_EQ(pass_at(beijing(APRIL_20, 23h, 59min, 59s)),
            R"({"kind":"known","date":"2026-04-20","expect":"2026110","special_number":16})");
  EXPECT_EQ(m_client.calls, 1);
  // Five seconds after the next midnight, 77400 − 5 = 77395 s remain until 1776691800 + 86400 =
  // 1776778200, and nothing is fetched.
  EXPECT_EQ(pass_at(beijing(2026y / April / 21, 0h, 0min, 5s)),
            R"({"kind":"countdown","seconds_remaining":77395,"next_open_at_unix":1776778200})");
  EXPECT_EQ(m_client.calls, 1);
}

TEST_F(SchedulerPass, AnUntrustedRowForTodayIsFetchedAgain) {
  // Fetched before it opened: not a result.
  exec("INSERT INTO lottery_draw VALUES ('2026-04-20','2026110',16,'c','2026-04-20 21:30:30','old',1776691000)");
  m_client.replies.push_back(draw_of("2026-04-20 21:30:30", "2026110", 7));
  EXPECT_EQ(pass_at(beijing(APRIL_20, 21h, 31min, 0s)),
            R"({"kind":"known","date":"2026-04-20","expect":"2026110","special_number":7})");
  // The fetched draw replaces the stored row.
  EXPECT_EQ(stored("2026-04-20")->special_number, 7);
}

TEST_F(SchedulerPass, FailedPassesCountUpInTheLogAndStartAgainAfterACountdown) {
  log::ScopedCapture capture;
  // 21:31:00 is unix 1776691860. The three failing passes run 5 s apart, and each sets its next
  // attempt 5 s after its own time: 1776691865, 1776691870 and 1776691875.
  const auto first = beijing(APRIL_20, 21h, 31min, 0s);
  for (int n = 0; n < 3; ++n) {
    m_client.replies.push_back(std::unexpected(std::string("source-4 http 503")));
    EXPECT_EQ(pass_at(first + seconds(5 * n)),
              R"({"kind":"failed","last_error":"all lottery sources exhausted; last error: source-4 http 503",)"
              R"("next_attempt_at_unix":)" +
                  std::to_string(1776691860 + 5 * n + 5) + "}");
  }
  // A countdown pass the next morning; its first 22 characters are enough to show the kind.
  EXPECT_EQ(pass_at(beijing(2026y / April / 21, 10h, 0min, 0s)).substr(0, 22), R"({"kind":"countdown","s)");
  m_client.replies.push_back(std::unexpected(std::string("source-4 http 503")));
  (void)pass_at(beijing(2026y / April / 21, 21h, 31min, 0s));

  std::vector<std::string> attempts;
  for (const std::string& line : warnings(capture)) {
    EXPECT_NE(line.find("lottery fetch failed, will retry"), std::string::npos) << line;
    // Nine characters hold "attempt=" and a single digit, so this holds while the count stays
    // below ten.
    attempts.push_back(line.substr(line.find("attempt="), 9));
  }
  // The count rises with each consecutive failure and starts again from 1 once a countdown pass
  // has run between two failures.
  EXPECT_EQ(attempts, (std::vector<std::string>{"attempt=1", "attempt=2", "attempt=3", "attempt=1"}));
}

TEST_F(SchedulerPass, ADrawThatIsNotYetOpenIsRefusedAndNothingIsStored) {
  m_client.replies.push_back(draw_of("2026-04-20 21:30:30"));
  // At 21:30:10 (unix 1776691810), a draw opening at 21:30:30 (1776691830) is refused with both
  // times in the message, and the retry is set for 1776691815.
  EXPECT_EQ(pass_at(beijing(APRIL_20, 21h, 30min, 10s)),
            R"x({"kind":"failed","last_error":"db: refuse future draw: fetched_at 1776691810 < open_time 1776691830 )x"
            R"x((2026-04-20 21:30:30)","next_attempt_at_unix":1776691815})x");
  EXPECT_EQ(stored("2026-04-20"), std::nullopt);

  // Slashes in the open time leave no date to store the draw under, which also fails the pass.
  m_client.replies.push_back(draw_of("2026/04/20 21:30:30"));
  EXPECT_EQ(pass_at(beijing(APRIL_20, 21h, 31min, 0s)),
            R"({"kind":"failed","last_error":"db: cannot derive draw_date from open_time `2026/04/20 21:30:30`",)"
            R"("next_attempt_at_unix":1776691865})");
}

TEST_F(SchedulerPass, YesterdaysDrawIsNeverPublishedAsTodaysAndTodaysIsPickedUpOnTheNextPass) {
  log::ScopedCapture capture;
  m_client.replies.push_back(draw_of("2026-04-19 21:30:30", "2026109", 9));
  const auto at = beijing(APRIL_20, 21h, 31min, 0s);
  // Yesterday's draw seen at 21:31 counts as a failure for today, retried 5 s later at 1776691865.
  EXPECT_EQ(pass_at(at),
            R"({"kind":"failed","last_error":"the sources still serve the draw of 2026-04-19 (2026109); today's draw )"
            R"(is not out yet","next_attempt_at_unix":1776691865})");
  // Stored under its own day, where that day's reports find it.
  EXPECT_EQ(stored("2026-04-19")->special_number, 9);
  EXPECT_EQ(stored("2026-04-20"), std::nullopt);
  // Exactly one lottery warning is logged for this pass.
  ASSERT_EQ(warnings(capture).size(), 1u);

  // The source catches up; the very next pass publishes today's draw.
  m_client.replies.push_back(draw_of("2026-04-20 21:30:30", "2026110", 16));
  EXPECT_EQ(pass_at(at + 5s), R"({"kind":"known","date":"2026-04-20","expect":"2026110","special_number":16})");
  // Two calls in all: the second pass fetched again instead of trusting the earlier answer.
  EXPECT_EQ(m_client.calls, 2);
}

TEST_F(SchedulerPass, AStoredEarlierDrawIsKeptAgainstADifferentFetchWithAWarning) {
  exec("INSERT INTO lottery_draw VALUES ('2026-04-19','2026109',9,'c','2026-04-19 21:30:30','source-1',1776605500)");
  log::ScopedCapture capture;
  m_client.replies.push_back(draw_of("2026-04-19 21:30:30", "2026109", 12));
  // Fetching a draw for an earlier day still fails today's pass, whatever is stored for that day.
  EXPECT_NE(pass_at(beijing(APRIL_20, 21h, 31min, 0s)).find(R"("kind":"failed")"), std::string::npos);

  const auto kept = stored("2026-04-19");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->special_number, 9);
  // The stored fetched_at is also unchanged, so the row was not rewritten.
  EXPECT_EQ(kept->fetched_at, 1776605500);
  const auto lines = warnings(capture);
  // Two warnings; the first is the mismatch, logged with both versions and the source.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "WARN kestrova::lottery: fetched draw differs from the stored one; keeping the stored draw date=2026-04-19 "
            "stored_expect=2026109 stored_special_number=9 fetched_expect=2026109 fetched_special_number=12 "
            "source=source-1");
}

TEST_F(SchedulerPass, AStoredDrawOfTodayIsKnownWithoutAFetchAndAnUnreadableOneIsWarnedAbout) {
  // fetched_at 1776691900 lies after the 21:30:30 open time (1776691830), so this row is taken as
  // today's result without a fetch.
  exec("INSERT INTO lottery_draw VALUES ('2026-04-20','2026110',16,'c','2026-04-20 21:30:30','s',1776691900)");
  EXPECT_EQ(pass_at(beijing(APRIL_20, 22h, 0min, 0s)),
            R"({"kind":"known","date":"2026-04-20","expect":"2026110","special_number":16})");
  EXPECT_EQ(m_client.calls, 0);

  // With check constraints off, the update can write a special number the schema refuses, so the
  // later read of today's row fails.
  exec("PRAGMA ignore_check_constraints = ON");
  exec("UPDATE lottery_draw SET special_number = 50");
  log::ScopedCapture capture;
  // The row is read even before the draw time; the failed read still yields a countdown, with one
  // warning naming the failure.
  EXPECT_EQ(pass_at(beijing(APRIL_20, 10h, 0min, 0s)).substr(0, 20), R"({"kind":"countdown",)");
  const auto lines = warnings(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARN kestrova::lottery: get_draw_by_date failed error=")) << lines[0];
}

TEST_F(SchedulerPass, WithTheRealClientAgainstAnHttpsSource) {
  net::global_init();
  const auto certs = kestrova::testing::make_test_certificates(m_dir.path());
  kestrova::testing::LoopbackServer server(certs);
  // The source answers with a list holding one draw; the last of the seven numbers in openCode,
  // 44, becomes the special number.
  server.reply("/draw", 200,
               R"([{"expect":"2026110","openTime":"2026-04-20 21:30:30","openCode":"1,2,3,4,5,6,44"}])");
  // The table's base URL is on the .invalid domain, which never resolves. Its one listed source,
  // named loopback, points at the local server, and the test CA lets that server's certificate
  // verify.
  auto client = lottery::OnlineLotteryClient::create(
      lottery::DrawSourceTable{"https://draws-a.invalid/", {{"loopback", server.url("/draw"), 1}}},
      net::TlsOptions{certs.ca_file});
  ASSERT_TRUE(client.has_value());

  m_clock.set(beijing(APRIL_20, 21h, 31min, 0s));
  // The pass is called directly here because it takes the real client instead of m_client.
  const DrawStatus status = run_scheduler_pass(*m_connection, m_clock, **client, m_status, m_state);
  EXPECT_EQ(write_draw_status(status), R"({"kind":"known","date":"2026-04-20","expect":"2026110","special_number":44})");
  const auto row = stored("2026-04-20");
  ASSERT_TRUE(row.has_value());
  // The whole stored row: the open code as sent, the source's name, and fetched_at 1776691860,
  // which is the clock's 21:31:00.
  EXPECT_EQ(*row, (db::LotteryDraw{"2026-04-20", "2026110", 44, "1,2,3,4,5,6,44", "2026-04-20 21:30:30", "loopback",
                                   1776691860}));
}

TEST(DrawScheduler, TheLoopPublishesAtOnceAndStopsWithoutWaitingOutItsPause) {
  kestrova::testing::TempDir dir;
  auto opened = db::open_database(dir / "kestrova.db");
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(db::run_migrations(*opened, db::program_migrations()).has_value());
  auto client = std::make_shared<ScriptedClient>();
  // The handles hold the connection, client, clock and status by shared pointer, so the copy the
  // worker lambda captures publishes to the same status the test reads.
  SchedulerHandles handles{make_worker_connection(std::move(*opened)), client,
                           std::make_shared<app::ManualClock>(beijing(APRIL_20, 10h, 0min, 0s)),
                           std::make_shared<SharedDrawStatus>(DrawFetching{0})};

  // std::jthread passes its stop token to the lambda, which hands it to the loop.
  std::jthread worker([handles](std::stop_token stop) { run_draw_scheduler(handles, stop); });
  const auto deadline = steady_clock::now() + 5s;
  // Polls for at most 5 s until the first pass has replaced the initial fetching status.
  while (std::holds_alternative<DrawFetching>(handles.status->current()) && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(write_draw_status(handles.status->current()),
            R"({"kind":"countdown","seconds_remaining":41400,"next_open_at_unix":1776691800})");

  const auto stopping = steady_clock::now();
  worker.request_stop();
  // join returns only after the loop has returned following the stop request.
  worker.join();
  // Stopping cuts the 5 s wait short rather than waiting it out.
  EXPECT_LT(steady_clock::now() - stopping, 4s);
}

}  // namespace
}  // namespace kestrova::draws
