// Stored draws on a real, migrated database file, and the Beijing-time rules around them:
// open-time parsing, publication, and the draw status the program starts with.
#include "infra/db/connection.hpp"
#include "infra/db/migrations.hpp"
#include "app/draws/draw_status.hpp"
#include "core/beijing_time.hpp"
#include "infra/db/draw_store.hpp"
#include "infra/db/open.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace kestrova::db {
namespace {

using namespace std::chrono;
using namespace beijing_time;
using namespace draws;
using lottery::FetchedDraw;
using kestrova::testing::TempDir;

// Beijing time is UTC+8 with no daylight saving, so one fixed offset converts every wall-clock
// time in these tests.
constexpr seconds BEIJING_OFFSET = hours(8);

// A Beijing wall-clock time as the instant a clock would give.
Instant beijing(year_month_day date, hours h, minutes m, seconds s, nanoseconds fraction = nanoseconds(0)) {
  // Subtracting the offset turns Beijing wall-clock time into UTC: 2026-04-20 21:30:30 in Beijing
  // becomes 13:30:30 UTC on the same day.
  return Instant(sys_days(date) + h + m + s + fraction - BEIJING_OFFSET);
}

constexpr year_month_day APRIL_20 = 2026y / April / 20;

// Flattens a DrawStatus into one line so each start-up case can be compared as a single string,
// such as "countdown 41400 1776691800".
std::string describe(const DrawStatus& status) {
  if (const auto* c = std::get_if<DrawCountdown>(&status)) {
    return "countdown " + std::to_string(c->seconds_remaining) + " " + std::to_string(c->next_open_at_unix);
  }
  if (const auto* k = std::get_if<DrawKnown>(&status)) {
    return "known " + k->date + " " + k->expect + " " + std::to_string(k->special_number);
  }
  if (const auto* f = std::get_if<DrawFetching>(&status)) return "fetching " + std::to_string(f->attempt);
  // A status that is none of the three checked above is read as DrawFailed; std::get throws if it
  // is not.
  const auto& failed = std::get<DrawFailed>(status);
  return "failed " + failed.last_error;
}

// Every draw field is fixed except open_time and fetched_at, the two that decide publication.
LotteryDraw stored_draw(std::string open_time, std::int64_t fetched_at) {
  return LotteryDraw{"2026-04-20", "2026110", 16, "04,05,06,11,21,27+16", std::move(open_time), "source-a", fetched_at};
}

TEST(BeijingTimestamp, ParseTable) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // Surrounding whitespace is dropped, Unicode spaces such as U+3000 and U+00A0 included. The rest
  // must be exactly YYYY-MM-DD HH:MM:SS, with ASCII digits and a single space. Dates and times are
  // range-checked: 2026 has no February 29, and second 60 is refused. Because the text is Beijing
  // time, 1970-01-01 08:00:00 gives 0 and one second earlier gives -1.
  const Case cases[] = {
      {"2026-04-20 21:30:30", 1776691830},
      {" 2026-04-20 21:30:30 ", 1776691830},
      {"\u3000\t2026-04-20 21:30:30\r\n\u00A0", 1776691830},
      {"1970-01-01 08:00:00", 0},
      {"1970-01-01 07:59:59", -1},
      {"2024-02-29 00:00:00", 1709136000},
      {"9999-12-31 23:59:59", 253402271999},
      {"2026-04-20T21:30:30", std::nullopt},
      {"2026-4-20 21:30:30", std::nullopt},
      {"2026-04-20 21:30", std::nullopt},
      {"2026-04-20 21:30:30.5", std::nullopt},
      {"2026-04-20 21:30:30+08:00", std::nullopt},
      {"2026-04-20  21:30:30", std::nullopt},
      {"2026-04-20\t21:30:30", std::nullopt},
      {"2026/04/20 21:30:30", std::nullopt},
      {"2026-02-29 00:00:00", std::nullopt},
      {"2026-04-31 00:00:00", std::nullopt},
      {"2026-13-01 00:00:00", std::nullopt},
      {"2026-00-10 00:00:00", std::nullopt},
      {"2026-04-00 00:00:00", std::nullopt},
      {"2026-04-20 24:00:00", std::nullopt},
      {"2026-04-20 23:60:00", std::nullopt},
      {"2026-04-20 23:59:60", std::nullopt},
      {"2026-04-20 -1:30:30", std::nullopt},
      {"２０２６-04-20 21:30:30", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_beijing_timestamp(c.text), c.want);
  }
}

TEST(BeijingTime, DatesAndSecondsOfInstants) {
  struct Case {
    std::string name;
    Instant instant;
    std::string date;
    std::int64_t unix_seconds;
  };
  // The first two cases straddle Beijing midnight: 15:59:59 UTC on April 20 is 23:59:59 in
  // Beijing, while 16:00 UTC is already April 21 there. Seconds are floored, so half a second
  // before the epoch gives -1, whose Beijing date is still 1970-01-01.
  const Case cases[] = {
      {"last second of a Beijing day", Instant(sys_days(APRIL_20) + hours(15) + minutes(59) + seconds(59)),
       "2026-04-20", 1776700799},
      {"Beijing midnight is 16:00 UTC the day before", Instant(sys_days(APRIL_20) + hours(16)), "2026-04-21",
       1776700800},
      {"a fraction is dropped", beijing(APRIL_20, hours(21), minutes(29), seconds(59), milliseconds(999)),
       "2026-04-20", 1776691799},
      {"before 1970 the fraction is dropped towards the past", Instant(sys_days(1970y / January / 1) - milliseconds(500)),
       "1970-01-01", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(beijing_date_text(c.instant), c.date);
    EXPECT_EQ(unix_seconds_of(c.instant), c.unix_seconds);
  }

  // Five minutes past 16:00 UTC is already the next Beijing day; one minute short of it is not.
  EXPECT_EQ(beijing_date_text(Instant(sys_days(APRIL_20) + hours(16) + minutes(5))), "2026-04-21");
  EXPECT_EQ(beijing_date_text(Instant(sys_days(APRIL_20) + hours(15) + minutes(59))), "2026-04-20");
}

TEST(DrawPublication, PublishedTable) {
  // A draw counts as published only when three things hold: its open_time parses, it was fetched
  // no earlier than that time, and now has reached it. Half a second before the opening second
  // still counts as before it.
  const std::int64_t open = 1776691830;  // 2026-04-20 21:30:30 Beijing time
  struct Case {
    std::string name;
    LotteryDraw draw;
    Instant now;
    bool published;
  };
  const Instant at_open = beijing(APRIL_20, hours(21), minutes(30), seconds(30));
  const Case cases[] = {
      {"fetched after it opened", stored_draw("2026-04-20 21:30:30", open + 40), at_open + minutes(5), true},
      {"fetched and read in the opening second", stored_draw("2026-04-20 21:30:30", open), at_open, true},
      {"read half a second before it opens", stored_draw("2026-04-20 21:30:30", open), at_open - milliseconds(500),
       false},
      {"fetched before it opened", stored_draw("2026-04-20 21:30:30", open - 1), at_open + hours(1), false},
      {"open time in the future", stored_draw("2026-04-20 21:40:00", open + 1000), at_open, false},
      {"open time that does not parse", stored_draw("2026-04-20T21:30:30", open + 40), at_open + hours(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(draw_is_published(c.draw, c.now), c.published);
  }
}

// The daily draw time is 21:30:00 Beijing, 1776691800 on April 20, thirty seconds before the open
// time in the stored rows. Before that time the status is a countdown in whole seconds rounded up,
// so 0.5 s or 1 ns left both show 1. From that time on, with no published draw, the status is
// fetching at attempt 0. Counting from 10:00, the wait is 11.5 h = 41400 s.
TEST(InitialDrawStatus, StartUpTable) {
  struct Case {
    std::string name;
    Instant now;
    std::optional<LotteryDraw> stored;  // today's stored draw, before the publication test
    std::string want;
  };
  const std::int64_t open = 1776691830;
  // Days follow the Beijing date. At 07:00 on April 21, still April 20 in UTC, the countdown runs
  // 14.5 h = 52200 s to April 21's draw at 1776691800 + 86400 = 1776778200. A stored draw that is
  // not published counts as no draw, so time alone decides between countdown and fetching.
  const Case cases[] = {
      {"morning, nothing stored", beijing(APRIL_20, hours(10), minutes(0), seconds(0)), std::nullopt,
       "countdown 41400 1776691800"},
      {"half a second before the draw", beijing(APRIL_20, hours(21), minutes(29), seconds(59), milliseconds(500)),
       std::nullopt, "countdown 1 1776691800"},
      {"a nanosecond before the draw",
       beijing(APRIL_20, hours(21), minutes(29), seconds(59), nanoseconds(999'999'999)), std::nullopt,
       "countdown 1 1776691800"},
      {"exactly at the draw time", beijing(APRIL_20, hours(21), minutes(30), seconds(0)), std::nullopt, "fetching 0"},
      {"late evening", beijing(APRIL_20, hours(23), minutes(59), seconds(59)), std::nullopt, "fetching 0"},
      {"Beijing morning is still the previous UTC day", beijing(2026y / April / 21, hours(7), minutes(0), seconds(0)),
       std::nullopt, "countdown 52200 1776778200"},
      {"Beijing midnight", beijing(2026y / April / 21, hours(0), minutes(0), seconds(0)), std::nullopt,
       "countdown 77400 1776778200"},
      {"published draw", beijing(APRIL_20, hours(22), minutes(0), seconds(0)),
       stored_draw("2026-04-20 21:30:30", open + 60), "known 2026-04-20 2026110 16"},
      {"open time in the future, before the draw time", beijing(APRIL_20, hours(21), minutes(0), seconds(0)),
       stored_draw("2026-04-20 21:30:30", open + 60), "countdown 1800 1776691800"},
      {"open time in the future, after the draw time", beijing(APRIL_20, hours(21), minutes(30), seconds(10)),
       stored_draw("2026-04-20 21:30:30", open + 60), "fetching 0"},
      {"fetched before its open time", beijing(APRIL_20, hours(22), minutes(0), seconds(0)),
       stored_draw("2026-04-20 21:30:30", open - 5), "fetching 0"},
      {"open time that does not parse", beijing(APRIL_20, hours(22), minutes(0), seconds(0)),
       stored_draw("21:30:30", open + 60), "fetching 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start-up keeps the stored draw only when it is published.
    std::optional<LotteryDraw> published;
    // initial_draw_status receives only the filtered draw, so these cases check publication and
    // status together.
    if (c.stored && draw_is_published(*c.stored, c.now)) published = c.stored;
    EXPECT_EQ(describe(initial_draw_status(c.now, published)), c.want);
  }
}

// Each test gets a fresh database file in its own temporary directory with the program's
// migrations applied, so lottery_draw starts empty.
class DrawStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_database(m_dir / "kestrova.db");
    // A fatal failure in SetUp stops the test before its body runs, so a test body never sees m_db
    // unset.
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    m_db.emplace(std::move(*opened));
    ASSERT_TRUE(db::run_migrations(*m_db, db::program_migrations()).has_value());
  }

  // A failed ASSERT here leaves only this helper, but it still marks the test failed and shows the
  // database's message.
  void exec(const std::string& sql) {
    const auto done = m_db->execute(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  // EXPECT is used because ASSERT cannot appear in a function that returns a value; -1 stands for
  // a count that could not be read.
  std::int64_t row_count() {
    auto statement = db::Statement::prepare(*m_db, "SELECT count(*) FROM lottery_draw");
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE(statement->step().value_or(false));
    return statement->column_int64(0).value_or(-1);
  }

  // Declared before m_db, so the directory object is destroyed only after the connection.
  TempDir m_dir;
  // Optional because the connection is only obtained in SetUp, after the fixture is constructed.
  std::optional<db::Connection> m_db;
};

TEST_F(DrawStore, ReadingRowsAsStored) {
  struct Case {
    std::string name;
    std::string values;  // the VALUES of one row for 2026-04-20, or empty for no row
    std::string want;    // "none", "row", or "error"
  };
  // Values follow the column order draw_date, expect, special_number, open_code, open_time,
  // fetched_source, fetched_at. For a row fetched before its open time, or one whose open time
  // does not parse, the reader returns no row rather than an error. A special number of 0 or 50 is
  // an error, and so is a value of the wrong type in special_number, fetched_at or expect.
  const Case cases[] = {
      {"no row", "", "none"},
      {"a good row", "('2026-04-20','2026110',16,'04,05,06,11,21,27+16','2026-04-20 21:30:30','src',1776691900)", "row"},
      {"fetched in its opening second", "('2026-04-20','e',1,'c','2026-04-20 21:30:30','src',1776691830)", "row"},
      {"fetched before its open time", "('2026-04-20','e',16,'c','2026-04-20 21:30:30','src',1776691829)", "none"},
      {"open time that does not parse", "('2026-04-20','e',16,'c','2026-04-20T21:30:30','src',1776691900)", "none"},
      {"special number above 49", "('2026-04-20','e',50,'c','2026-04-20 21:30:30','src',1776691900)", "error"},
      {"special number 0", "('2026-04-20','e',0,'c','2026-04-20 21:30:30','src',1776691900)", "error"},
      {"special number that is no integer", "('2026-04-20','e','16th','c','2026-04-20 21:30:30','src',1776691900)",
       "error"},
      {"fetched_at that is no integer", "('2026-04-20','e',16,'c','2026-04-20 21:30:30','src','soon')", "error"},
      {"expect stored as a blob", "('2026-04-20',X'31',16,'c','2026-04-20 21:30:30','src',1776691900)", "error"},
  };
  // Rows the schema would refuse are how a damaged or foreign file looks to the reader.
  exec("PRAGMA ignore_check_constraints = ON");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the table each round keeps one case's row from answering the next.
    exec("DELETE FROM lottery_draw");
    if (!c.values.empty()) {
      exec("INSERT INTO lottery_draw(draw_date, expect, special_number, open_code, open_time, fetched_source, "
           "fetched_at) VALUES " + c.values);
    }
    const auto got = get_draw_by_date(*m_db, "2026-04-20");
    // The result is an expected holding an optional row: no value is an error, and an empty
    // optional is no usable row.
    const std::string outcome = !got ? "error" : *got ? "row" : "none";
    EXPECT_EQ(outcome, c.want) << (got ? "" : got.error().message);
  }
}

TEST_F(DrawStore, OutOfRangeSpecialNumberNamesItsColumn) {
  exec("PRAGMA ignore_check_constraints = ON");
  exec("INSERT INTO lottery_draw VALUES ('2026-04-20','e',50,'c','2026-04-20 21:30:30','src',1776691900)");
  const auto got = get_draw_by_date(*m_db, "2026-04-20");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message.find("50"), std::string::npos) << got.error().message;
  // In the inserted row special_number is the third value, zero-based index 2, and the message
  // must carry both the bad value and that index.
  EXPECT_NE(got.error().message.find("index: 2"), std::string::npos) << got.error().message;
}

TEST_F(DrawStore, UpsertStoresUnderTheOpenTimesDate) {
  // The open time has spaces on both sides. The draw date comes from the trimmed text, yet the
  // stored open_time keeps the spaces, as the read-back row shows.
  const FetchedDraw first{"source-a", "2026110", "04,05,06,11,21,27+16", " 2026-04-20 21:30:30 ", 16};
  const auto stored = upsert_draw(*m_db, first, 1776691900);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  // The table was empty, so the draw is Inserted and no kept draw is reported.
  EXPECT_EQ(*stored, (StoredDraw{"2026-04-20", DrawWrite::Inserted, std::nullopt}));

  const auto read = get_draw_by_date(*m_db, "2026-04-20");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, (LotteryDraw{"2026-04-20", "2026110", 16, "04,05,06,11,21,27+16", " 2026-04-20 21:30:30 ",
                                 "source-a", 1776691900}));
  EXPECT_EQ(get_draw_by_date(*m_db, "2026-04-21").value(), std::nullopt);

  // Another connection to the same file sees the stored draw.
  auto other = db::open_database(m_dir / "kestrova.db");
  ASSERT_TRUE(other.has_value());
  // A second connection seeing the row shows that the write reached the file, not just the first
  // connection.
  const auto seen = get_draw_by_date(*other, "2026-04-20");
  ASSERT_TRUE(seen.has_value() && seen->has_value());
  EXPECT_EQ((*seen)->special_number, 16);
}

TEST_F(DrawStore, AStoredResultIsNeverReplacedByADifferentOne) {
  const LotteryDraw original{"2026-04-20", "2026110", 16, "04,05,06,11,21,27+16", "2026-04-20 21:30:30", "source-a",
                             1776691900};
  struct Case {
    std::string name;
    FetchedDraw fetched;
    DrawWrite write;
    LotteryDraw after;
  };
  // A stored row with the same expect and special number is Refreshed. Only fetched_source and
  // fetched_at change, and the stored open_code and open_time stay even though the fetched ones
  // differ. A different special number or expect gives KeptStored and leaves the row exactly as it
  // was.
  const Case cases[] = {
      {"the same result refreshes only the source and the fetch time",
       {"source-b", "2026110", "4,5,6,11,21,27,16", "2026-04-20 21:30:31", 16},
       DrawWrite::Refreshed,
       {"2026-04-20", "2026110", 16, "04,05,06,11,21,27+16", "2026-04-20 21:30:30", "source-b", 1776700000}},
      {"another special number is refused",
       {"source-b", "2026110", "04,05,06,11,21,27+17", "2026-04-20 21:30:30", 17},
       DrawWrite::KeptStored,
       original},
      {"another issue is refused",
       {"source-b", "2026111", "04,05,06,11,21,27+16", "2026-04-20 21:30:30", 16},
       DrawWrite::KeptStored,
       original},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM lottery_draw");
    exec("INSERT INTO lottery_draw VALUES ('2026-04-20','2026110',16,'04,05,06,11,21,27+16','2026-04-20 21:30:30',"
         "'source-a',1776691900)");
    const auto stored = upsert_draw(*m_db, c.fetched, 1776700000);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(stored->write, c.write);
    // kept carries the stored row that was left in place.
    if (c.write == DrawWrite::KeptStored) {
      EXPECT_EQ(stored->kept, original);
    }
    EXPECT_EQ(get_draw_by_date(*m_db, "2026-04-20").value(), c.after);
    // Whatever the outcome, no second row appears for the date.
    EXPECT_EQ(row_count(), 1);
  }
}

TEST_F(DrawStore, AnUntrustedRowIsReplacedWhole) {
  // Claims a fetch before its own open time: no result anyone was shown.
  exec("INSERT INTO lottery_draw VALUES ('2026-04-20','bogus',1,'c','2026-04-20 21:30:30','old',1776691000)");
  const FetchedDraw fetched{"source-b", "2026110", "01,02,03,04,05,06+07", "2026-04-20 21:30:31", 7};
  const auto stored = upsert_draw(*m_db, fetched, 1776692000);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  // The stored row was fetched at 1776691000, before its open time 1776691830, so it counts as
  // untrusted. Every column, expect and special number included, is overwritten, and the write
  // reports Replaced rather than KeptStored.
  EXPECT_EQ(stored->write, DrawWrite::Replaced);
  EXPECT_EQ(get_draw_by_date(*m_db, "2026-04-20").value(),
            (LotteryDraw{"2026-04-20", "2026110", 7, "01,02,03,04,05,06+07", "2026-04-20 21:30:31", "source-b",
                         1776692000}));
}

TEST_F(DrawStore, UpsertRefusalsWriteNothing) {
  struct Case {
    std::string open_time;
    std::int64_t now_unix;
    std::string want;
  };
  // The messages show which check refused each draw. A date must first be read from the open time;
  // slashes, a bare month and full-width digits fail there. Next the full timestamp must parse;
  // the T form yields a date but fails here. Last, fetched_at must not be earlier than the open
  // time, and 1776691810 is 20 s before 1776691830.
  const Case cases[] = {
      {"2026/04/20 21:30:30", 1776691900, "cannot derive draw_date from open_time `2026/04/20 21:30:30`"},
      {"2026-04", 1776691900, "cannot derive draw_date from open_time `2026-04`"},
      {"２０２６-04-20 21:30:30", 1776691900, "cannot derive draw_date from open_time `２０２６-04-20 21:30:30`"},
      {"2026-04-20T21:30:30", 1776691900, "cannot parse open_time `2026-04-20T21:30:30` as Beijing timestamp"},
      {"2026-04-20 21:30:30", 1776691810,
       "refuse future draw: fetched_at 1776691810 < open_time 1776691830 (2026-04-20 21:30:30)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open_time);
    const FetchedDraw draw{"source-a", "2026110", "04,05,06,11,21,27+16", c.open_time, 16};
    const auto stored = upsert_draw(*m_db, draw, c.now_unix);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error(), c.want);
    // Each refusal leaves the table empty.
    EXPECT_EQ(row_count(), 0);
  }
}

TEST_F(DrawStore, UpsertReportsTheDatabasesRefusal) {
  const FetchedDraw draw{"source-a", "2026110", "c", "2026-04-20 21:30:30", 50};
  const auto stored = upsert_draw(*m_db, draw, 1776691900);
  ASSERT_FALSE(stored.has_value());
  // Special number 50 passes upsert_draw's own checks and reaches the table, where the CHECK
  // constraint refuses it. This test leaves ignore_check_constraints unset, so the database's
  // message comes back in the error and no row is written.
  EXPECT_NE(stored.error().find("CHECK constraint failed"), std::string::npos) << stored.error();
  EXPECT_EQ(row_count(), 0);
}

}  // namespace
}  // namespace kestrova::db
