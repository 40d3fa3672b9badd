// Profit or loss of a session, a day and a month against stored draws, the snapshot's result,
// and the history list, on a real database file with a fixed clock.
#include "ledger_fixture.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "app/ledger/history.hpp"
#include "app/ledger/profit_loss.hpp"
#include "app/ledger/snapshot.hpp"
#include "support/dispatch.hpp"

namespace kestrova::ledger::testing {
namespace {

using namespace beijing_time;

// Unix seconds of an RFC 3339 text, read through the fixture's at(). A text that does not parse
// fails the test and gives the seconds of a default Instant.
std::int64_t unix_of(std::string_view rfc3339) { return unix_seconds_of(at(rfc3339)); }

// Writes sessions, stakes and draws as raw rows rather than through the ledger's commands. This
// lets each test set creation instants, stakes and rates exactly, then call the report functions
// on those rows.
class LedgerProfit : public LedgerTest {
 protected:
  // A session created at `created_at` with the given stakes, written straight into the tables.
  std::string add_session(const std::string& id, const std::string& created_at,
                          std::initializer_list<std::pair<int, const char*>> stakes = {}, const char* rate = "47") {
    // Built on the first call and shared by every later call, so each session row carries the same
    // mapping text.
    static const std::string mapping = zodiac::write_snapshot_json(zodiac::generate_by_rule(zodiac::Zodiac::Horse));
    // effective_date is the first ten characters of created_at, its date as written.
    // "2026-05-01T17:00:00Z" stores "2026-05-01" even though that instant falls on 2 May at
    // +08:00. The tests below show that results follow the creation instant's +08:00 day.
    exec("INSERT INTO session (id, period_id, created_at, closed_at, effective_date, rate, total_cap, balance, "
         "warn_pct, exceed_pct, zodiac_year, zodiac_mapping_snapshot, revision) VALUES ('" + id + "', 'p', '" +
         created_at + "', NULL, '" + created_at.substr(0, 10) + "', '" + rate + "', '0.00', '500000.00', 0, 0, "
         "'丙午马年', '" + mapping + "', 0)");
    // Each stake becomes one bet_entry row stamped with the creation time. No bet_op_log row is
    // written, so these sessions have stakes but no logged changes.
    for (const auto& [number, amount] : stakes) {
      exec("INSERT INTO bet_entry (session_id, number, amount, updated_at) VALUES ('" + id + "', " +
           std::to_string(number) + ", '" + amount + "', '" + created_at + "')");
    }
    // The id comes back unchanged, so a call can stand where the id is needed.
    return id;
  }

  // The draw of a Beijing date, opened at 21:30 there and fetched a minute later.
  void add_draw(const std::string& date, int special) {
    // Beijing midnight of a "YYYY-MM-DD" text, read from fixed positions, plus 21:30. For
    // "2026-05-05" that is midnight at 2026-05-04T16:00Z plus 77400 s, which is 2026-05-05T13:30Z.
    const std::int64_t open = beijing_midnight(CivilDate{std::stoll(date.substr(0, 4)),
                                                         static_cast<unsigned>(std::stoi(date.substr(5, 2))),
                                                         static_cast<unsigned>(std::stoi(date.substr(8, 2)))}) +
                              21 * 3600 + 30 * 60;
    // open_time is stored as Beijing wall-clock text, while fetched_at is the open instant plus 60
    // as Unix seconds.
    insert_draw(date, special, date + " 21:30:00", open + 60);
  }
};

TEST_F(LedgerProfit, SessionResultKeepsTheStakesAndPaysTheSpecialNumber) {
  add_session("s", "2026-05-01T02:00:00Z", {{7, "100.00"}, {12, "50.00"}});
  add_session("cent", "2026-05-02T02:00:00Z", {{7, "0.01"}});
  add_session("empty", "2026-05-03T02:00:00Z");
  add_session("max", "2026-05-04T02:00:00Z", {{7, "99999999.99"}});
  struct Case {
    const char* session;
    std::uint8_t special;
    const char* rate;
    std::string want;  // the signed text, or the error text
  };
  // Session s holds 100 on 7 and 50 on 12, so its total is 150. With special 7: 150 - 100×47 =
  // -4550. With 30 nothing is paid: +150. With 12: 150 - 50×47 = -2200. For "max" at 48:
  // 99999999.99 - 99999999.99×48 = -4699999999.53. A payout that rounds to 0.00, or a special
  // number with no stake, leaves +99999999.99. A zero result is shown with ±.
  const Case cases[] = {
      {"s", 7, "47", "-4550.00"},
      {"s", 30, "47", "+150.00"},
      {"s", 12, "47", "-2200.00"},
      {"cent", 7, "47.5", "-0.47"},  // 0.475 pays 0.48
      {"empty", 7, "47", "±0.00"},
      // Payouts at a default rate above the session's pass the largest amount; the result is
      // still exact, rounded once to cents.
      {"max", 7, "48", "-4699999999.53"},
      {"max", 7, "79228162514264337593543950335", "-7922816250634152134211751657464560496.66"},
      {"max", 7, "7922816251426433759354395033.5", "-792281625063415213421175165656456049.68"},
      {"max", 7, "0.0000000000000000000000000001", "+99999999.99"},
      {"max", 8, "79228162514264337593543950335", "+99999999.99"},
      {"s", 7, "0", "default_rate `0` invalid: RATE_INVALID"},
      {"s", 7, "abc", "default_rate `abc` invalid: AMOUNT_FORMAT_INVALID: `abc`"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the session, special number and rate of the case.
    SCOPED_TRACE(std::string(c.session) + " " + std::to_string(c.special) + " " + c.rate);
    auto result = session_profit_loss(db(), c.session, c.special, c.rate);
    // A success is compared as its signed text and a failure as its error text, so one table
    // covers both.
    EXPECT_EQ(result ? signed_amount_text(*result) : result.error(), c.want);
  }
}

// The stake on the special number used to count as 0.00 when its read failed, which reported
// the whole stake as profit.
TEST_F(LedgerProfit, AFailedStakeReadIsAnErrorNotAProfit) {
  // Created at 10:00 Beijing on 5 May. The draw of 7 opens at 13:30Z that day, and the clock is
  // moved to the next day so the draw counts.
  add_session("s", "2026-05-05T02:00:00Z", {{7, "100.00"}, {12, "50.00"}});
  add_draw("2026-05-05", 7);
  set_now("2026-05-06T02:00:00Z");
  // The special-number lookup filters on bet_entry.number; refuse that read only.
  sqlite3_set_authorizer(
      db().handle(),
      [](void*, int action, const char* table, const char* column, const char*, const char*) {
        // Only a read of column number in bet_entry is refused. Every other column and table reads
        // as usual, so just the special-number lookup fails.
        const bool number_read = action == SQLITE_READ && table != nullptr && column != nullptr &&
                                 std::string_view(table) == "bet_entry" && std::string_view(column) == "number";
        // SQLITE_DENY on a read makes preparing any statement that reads this column fail.
        return number_read ? SQLITE_DENY : SQLITE_OK;
      },
      nullptr);

  // All three reports must return an error instead of a figure. The day window below is the +08:00
  // day of 5 May, from 4 May 16:00Z to 5 May 16:00Z.
  auto session = session_profit_loss(db(), "s", 7, "47");
  EXPECT_FALSE(session.has_value());
  auto month = month_profit_loss(db(), "2026-05", now());
  EXPECT_FALSE(month.has_value());
  auto day = day_profit_loss(db(), "2026-05-05", unix_of("2026-05-04T16:00:00Z"), unix_of("2026-05-05T16:00:00Z"), now());
  EXPECT_FALSE(day.has_value());
  // Removes the authorizer so any later statement on this connection may read the column again.
  sqlite3_set_authorizer(db().handle(), nullptr, nullptr);
}

// Creation times compared as text put "…16:00:00.5Z" before "…16:00:00Z", so a session made in
// the first second of a day fell to the previous day, and out of both months at a month start.
TEST_F(LedgerProfit, SessionsCountOnTheUtcPlusEightDayOfTheirCreationInstant) {
  add_session("first-second", "2026-04-30T16:00:00.5Z", {{1, "10.00"}});  // 00:00:00.5 on 1 May
  add_session("last-second", "2026-05-31T15:59:59.5Z", {{2, "20.00"}});   // 23:59:59.5 on 31 May
  add_session("offset", "2026-05-02T00:30:00+08:00", {{3, "40.00"}});     // 1 May 16:30Z
  // Every draw's special number is 49, which holds no stake, so each day's result is just the sum
  // of its stakes.
  add_draw("2026-04-30", 49);
  add_draw("2026-05-01", 49);
  add_draw("2026-05-02", 49);
  add_draw("2026-05-31", 49);
  // Set after every draw has opened, so all of them count.
  set_now("2026-07-01T00:00:00Z");

  struct DayCase {
    const char* date;
    const char* want;
  };
  // 30 April has a draw but no session, giving ±0.00. "first-second" falls on 1 May (+10),
  // "offset" on 2 May (+40), and "last-second" on 31 May (+20).
  const DayCase days[] = {{"2026-04-30", "±0.00"}, {"2026-05-01", "+10.00"}, {"2026-05-02", "+40.00"},
                          {"2026-05-31", "+20.00"}};
  for (const DayCase& c : days) {
    SCOPED_TRACE(c.date);
    // The window starts at Beijing midnight of the case's date and spans one day of seconds.
    const std::int64_t start = beijing_midnight(CivilDate{2026, static_cast<unsigned>(std::stoi(std::string(c.date).substr(5, 2))),
                                                          static_cast<unsigned>(std::stoi(std::string(c.date).substr(8, 2)))});
    auto result = day_profit_loss(db(), c.date, start, start + SECONDS_PER_DAY, now());
    ASSERT_TRUE(result.has_value()) << result.error();
    // The outer result succeeds, and the inner value is empty when no draw counts for the day;
    // "none" stands for that.
    EXPECT_EQ(result->value_or("none"), c.want);
  }

  // May sums 10 + 40 + 20 = 70 over its three session days. April has no session day, so both its
  // counts are 0 even though 30 April has a draw.
  auto may = month_profit_loss(db(), "2026-05", now());
  ASSERT_TRUE(may.has_value()) << may.error();
  EXPECT_EQ(may->total_profit_loss, "+70.00");
  EXPECT_EQ(may->days_with_draw, 3U);
  auto april = month_profit_loss(db(), "2026-04", now());
  ASSERT_TRUE(april.has_value());
  EXPECT_EQ(april->total_profit_loss, "±0.00");
  EXPECT_EQ(april->days_with_draw + april->days_without_draw, 0U);
}

TEST_F(LedgerProfit, MonthCountsDaysWithAndWithoutAPublishedDraw) {
  // The sessions fall on Beijing days 3, 5 and 31 May, plus 1 June for "early". May therefore has
  // three session days.
  add_session("a", "2026-05-03T02:00:00Z", {{7, "100.00"}});
  add_session("b", "2026-05-05T02:00:00Z", {{7, "100.00"}, {12, "50.00"}});
  add_session("c", "2026-05-05T03:00:00Z", {{1, "1.00"}});
  add_session("late", "2026-05-31T15:30:00Z", {{2, "3.00"}});    // 23:30 on 31 May: May
  add_session("early", "2026-05-31T16:10:00Z", {{2, "5.00"}});   // 00:10 on 1 June: June
  set_now("2026-06-01T05:00:00Z");
  // An unreadable default_rate, kept in place until a draw makes the month need a rate.
  exec("INSERT INTO settings_kv (key, value) VALUES ('default_rate', 'broken')");

  // No published draw: no total, and the broken rate setting is never read.
  auto without = month_profit_loss(db(), "2026-5", now());
  // A month written as "2026-5" is accepted and echoed as given. With no counted draw,
  // totalProfitLoss is left out of the JSON entirely.
  ASSERT_TRUE(without.has_value()) << without.error();
  EXPECT_EQ(write_month_profit_loss(*without), R"({"yearMonth":"2026-5","daysWithDraw":0,"daysWithoutDraw":3})");

  exec("UPDATE settings_kv SET value = '47' WHERE key = 'default_rate'");
  add_draw("2026-05-05", 7);
  add_draw("2026-05-20", 7);  // a draw on a day without sessions counts nowhere
  // The draw on the 20th has no session and the 3rd and 31st have no draw. The total is the 5th
  // alone: b keeps 150 and pays 100×47, giving -4550, and c gives +1, so -4549.
  auto with = month_profit_loss(db(), "2026-05", now());
  ASSERT_TRUE(with.has_value()) << with.error();
  // Only the 5th: b gives 150 - 4700, c gives +1.
  EXPECT_EQ(write_month_profit_loss(*with),
            R"({"yearMonth":"2026-05","totalProfitLoss":"-4549.00","daysWithDraw":1,"daysWithoutDraw":2})");

  // "early" is 00:10 on 1 June in Beijing, so June has one session day and no draw.
  auto june = month_profit_loss(db(), "2026-06", now());
  ASSERT_TRUE(june.has_value());
  EXPECT_EQ(june->days_without_draw, 1U);
}

TEST_F(LedgerProfit, TodaysDrawCountsOnlyOnceItsOpenTimeHasPassed) {
  add_session("s", "2026-05-05T02:00:00Z", {{7, "100.00"}});
  add_draw("2026-05-05", 30);  // opens 13:30Z
  // Beijing midnight of 5 May; every case below uses this same one-day window.
  const std::int64_t start = unix_of("2026-05-04T16:00:00Z");
  const struct {
    const char* now;
    const char* want;
  } cases[] = {{"2026-05-05T13:29:59Z", "none"}, {"2026-05-05T13:30:00Z", "+100.00"}, {"2026-05-06T03:00:00Z", "+100.00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    set_now(c.now);
    auto day = day_profit_loss(db(), "2026-05-05", start, start + SECONDS_PER_DAY, now());
    ASSERT_TRUE(day.has_value());
    EXPECT_EQ(day->value_or("none"), c.want);
    auto month = month_profit_loss(db(), "2026-05", now());
    ASSERT_TRUE(month.has_value());
    EXPECT_EQ(month->total_profit_loss.value_or("none"), c.want);
    // The current session's snapshot follows the same open-time rule as the day and month reports.
    auto snapshot = current_session_snapshot(db(), now());
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->session_profit_loss.value_or("none"), c.want);
  }
  // A date text in another form finds no draw.
  auto other_form = day_profit_loss(db(), "2026-5-5", start, start + SECONDS_PER_DAY, now());
  // The call succeeds but finds nothing, because the date is matched against the stored
  // "2026-05-05" text.
  ASSERT_TRUE(other_form.has_value());
  EXPECT_FALSE(other_form->has_value());
}

TEST_F(LedgerProfit, SnapshotResultUsesTheDrawOfTheSessionsOwnDayAtTheDefaultRate) {
  // 17:00Z on 1 May is 01:00 on 2 May at +08:00.
  add_session("s", "2026-05-01T17:00:00Z", {{7, "100.00"}}, "40");
  // Clock on 3 May, after both draws below have opened.
  set_now("2026-05-03T02:00:00Z");
  // The session's +08:00 day is 2 May, so a draw on 1 May gives it no result yet.
  add_draw("2026-05-01", 7);
  EXPECT_FALSE(current_session_snapshot(db(), now())->session_profit_loss.has_value());
  add_draw("2026-05-02", 7);
  auto snapshot = current_session_snapshot(db(), now());
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->session_profit_loss, "-4600.00");  // 100 - 100 x 47, not x 40
  // Index 6 is number 7, since entries are indexed number minus one. Its exposure is 100×40 =
  // 4000.00, using the session's own rate.
  EXPECT_EQ(snapshot->entries[6].payout, "4000.00");     // exposure keeps the session's rate

  // An invalid default_rate fails the whole snapshot; it does not merely drop the result.
  exec("INSERT INTO settings_kv (key, value) VALUES ('default_rate', '0')");
  auto broken = current_session_snapshot(db(), now());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text(), "threshold: default_rate `0` invalid: RATE_INVALID");

  // With every session gone, the snapshot reports its own error instead of an empty state.
  exec("DELETE FROM bet_entry; DELETE FROM bet_op_log; DELETE FROM session;");
  EXPECT_EQ(current_session_snapshot(db(), now()).error().text(), "no session yet");
}

// A stake the session's rate allows, 2127659.57 at 47 (a payout of 99999999.79), pays
// 102127659.36 at a default rate of 48. The results are figures of reports, not stored amounts:
// every change of the session still commits once and answers with its snapshot, and the day and
// month reports give the exact figure.
TEST(ProfitBeyondTheLargestAmount, EveryCommandAnswersWithTheExactFigure) {
  using Json = nlohmann::json;
  // Drives the program's commands by name with JSON payloads. Each reply carries an ok flag and
  // its JSON text.
  kestrova::testing::CommandFixture fx;
  // 14:00Z is after the 13:30Z opening of the draw stored below, so that draw counts at once.
  auto clock = std::make_shared<app::ManualClock>(at("2026-05-05T14:00:00Z"));  // 22:00 in Beijing
  // Replaces the fixture's clock so every command reads this one.
  fx.state().clock = clock;
  const auto sql = [&](const std::string& text) {
    auto db = fx.state().db.lock();
    auto done = db->execute(text);
    ASSERT_TRUE(done.has_value()) << text << ": " << done.error().message;
  };
  const auto count = [&](const std::string& text) {
    auto db = fx.state().db.lock();
    auto statement = db::Statement::prepare(*db, text);
    EXPECT_TRUE(statement.has_value()) << text;
    // -1 stands for a statement that fails to prepare or gives no row.
    if (!statement || !statement->step().value_or(false)) return std::int64_t{-1};
    return statement->column_int64(0).value_or(-1);
  };
  // Published: opened at 21:30 in Beijing, fetched a minute later.
  const auto store_draw = [&](const std::string& date, std::int64_t open_unix) {
    sql("INSERT INTO lottery_draw (draw_date, expect, special_number, open_code, open_time, fetched_source, "
        "fetched_at) VALUES ('" + date + "', '1', 7, '1,2,3,4,5,6+7', '" + date + " 21:30:00', 'test', " +
        std::to_string(open_unix + 60) + ")");
  };
  // Starts a session by command and returns its sessionId, or an empty text if the reply has none.
  const auto start = [&] {
    auto reply = fx.call("cmd_start_new_session", R"({"args":{"periodId":"P","balance":"99999999.99","rate":"47"}})");
    const Json value = Json::parse(reply.json);
    EXPECT_TRUE(value.value("ok", false)) << reply.json;
    return value["snapshot"].value("sessionId", std::string());
  };

  const std::string id = start();
  store_draw("2026-05-05", unix_of("2026-05-05T13:30:00Z"));
  const std::string first = R"({"args":{"sessionId":")" + id + R"(","number":7,"amount":"2127659.57","baseRevision":0}})";
  // The default rate is still 47 here: 2127659.57 - 2127659.57×47 = -46×2127659.57 = -97872340.22.
  ASSERT_EQ(Json::parse(fx.call("cmd_place_bet", first).json)["snapshot"]["sessionProfitLoss"], "-97872340.22");
  // At 48 the same stake gives -47×2127659.57 = -99999999.79, past the largest amount, while each
  // command must still succeed.
  ASSERT_TRUE(fx.call("cmd_update_settings", R"({"partial":{"defaultRate":"48"}})").ok);

  const auto session = R"("sessionId":")" + id + R"(")";
  struct Change {
    const char* command;
    std::string payload;  // "{base}" stands for the revision the change is based on
    const char* profit_loss;
  };
  // Trace from -99999999.79: a bet of 1.00 on number 1 adds 1.00, giving -99999998.79. The
  // threshold change leaves the figure alone. Clearing number 1 and undo or redo move it by 1.00.
  // The zodiac text raises it by 5.00 and the OCR item by 1.00. clear_all gives ±0.00, and the
  // last undo restores -99999993.79.
  const Change changes[] = {
      {"cmd_place_bet", R"({"args":{)" + session + R"(,"number":1,"amount":"1.00","baseRevision":{base}}})",
       "-99999998.79"},
      {"cmd_update_threshold", R"({"args":{)" + session + R"(,"balance":"99999999.99","baseRevision":{base}}})",
       "-99999998.79"},
      {"cmd_clear_number", "{" + session + R"(,"number":1,"baseRevision":{base}})", "-99999999.79"},
      {"cmd_undo", "{" + session + R"(,"baseRevision":{base}})", "-99999998.79"},
      {"cmd_redo", "{" + session + R"(,"baseRevision":{base}})", "-99999999.79"},
      {"cmd_apply_zodiac_text", "{" + session + R"(,"raw":"马 1","baseRevision":{base}})", "-99999994.79"},
      {"cmd_apply_ocr_result",
       "{" + session + R"(,"items":[{"number":2,"amount":"1.00"}],"requestId":"r-1","baseRevision":{base}})",
       "-99999993.79"},
      {"cmd_clear_all", "{" + session + R"(,"baseRevision":{base}})", "±0.00"},
      {"cmd_undo", "{" + session + R"(,"baseRevision":{base}})", "-99999993.79"},
  };
  // The first bet took the session from revision 0 to 1.
  std::uint64_t revision = 1;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.command);
    std::string payload = c.payload;
    // Each payload holds exactly one "{base}", which is replaced by the current revision.
    payload.replace(payload.find("{base}"), 6, std::to_string(revision));
    const std::int64_t rows_before = count("SELECT count(*) FROM bet_op_log");
    const kestrova::testing::Reply reply = fx.call(c.command, payload);
    ASSERT_TRUE(reply.ok) << reply.json;
    const Json value = Json::parse(reply.json);
    EXPECT_TRUE(value.value("ok", false)) << reply.json;
    // Every change must move the revision by exactly one.
    EXPECT_EQ(value.value("newRevision", std::uint64_t{0}), revision + 1) << reply.json;
    EXPECT_EQ(value["snapshot"].value("sessionProfitLoss", std::string()), c.profit_loss) << reply.json;
    EXPECT_EQ(value["snapshot"].value("defaultRate", std::string()), "48");
    // Committed once: one log group and one revision more, and the stake booked once.
    EXPECT_EQ(count("SELECT count(*) FROM bet_op_log"), rows_before + 1);
    EXPECT_EQ(count("SELECT revision FROM session WHERE id = '" + id + "'"), static_cast<std::int64_t>(revision + 1));
    ++revision;
  }
  // After clear_all and its undo, the OCR stake on number 2 is held in one row, not two.
  EXPECT_EQ(count("SELECT count(*) FROM bet_entry WHERE number = 2 AND amount = '1.00'"), 1);

  // Reads a member from the reply's snapshot when there is one, otherwise from the top level.
  // "<absent>" marks a missing member.
  const auto figure = [&](const char* command, const std::string& payload, const char* member) {
    const kestrova::testing::Reply reply = fx.call(command, payload);
    EXPECT_TRUE(reply.ok) << command << ": " << reply.json;
    const Json value = Json::parse(reply.json);
    const Json& holder = value.contains("snapshot") ? value["snapshot"] : value;
    return holder.value(member, std::string("<absent>"));
  };
  EXPECT_EQ(figure("cmd_get_session_snapshot", "{}", "sessionProfitLoss"), "-99999993.79");
  // Starting a session on a Beijing day that already has one answers with that session. The figure
  // is unchanged.
  EXPECT_EQ(figure("cmd_start_new_session", R"({"args":{"periodId":"P","balance":"1","rate":"47"}})",
                   "sessionProfitLoss"),
            "-99999993.79");
  EXPECT_EQ(figure("cmd_get_day_summary", R"({"date":"2026-05-05"})", "profitLoss"), "-99999993.79");
  EXPECT_EQ(figure("cmd_get_month_profit_loss", R"({"yearMonth":"2026-05"})", "totalProfitLoss"), "-99999993.79");

  // A second day of the month with the same stake, and a default rate at the decimal's limit:
  // each result and their sum far beyond any amount, still to the cent.
  clock->set(at("2026-05-06T14:00:00Z"));
  // 6 May at 22:00 Beijing is a new day, so a new session is created, as the next line checks.
  const std::string second = start();
  ASSERT_NE(second, id);
  store_draw("2026-05-06", unix_of("2026-05-06T13:30:00Z"));
  ASSERT_TRUE(Json::parse(fx.call("cmd_place_bet", R"({"args":{"sessionId":")" + second +
                                                       R"(","number":7,"amount":"2127659.57","baseRevision":0}})")
                              .json)
                  .value("ok", false));
  ASSERT_TRUE(fx.call("cmd_update_settings", R"({"partial":{"defaultRate":"79228162514264337593543950335"}})").ok);
  // The second session holds only the stake on 7.
  EXPECT_EQ(figure("cmd_get_session_snapshot", "{}", "sessionProfitLoss"),
            "-168570558186989779390614556143739796.38");
  // The first session differs from the second by +6.00, the 1.00 on number 2 and the 5.00 from the
  // zodiac text: -...796.38 + 6 = -...790.38.
  EXPECT_EQ(figure("cmd_get_day_summary", R"({"date":"2026-05-05"})", "profitLoss"),
            "-168570558186989779390614556143739790.38");
  // The month total is the sum of both days: -...796.38 + -...790.38 = -...586.76, still exact to
  // the cent.
  EXPECT_EQ(figure("cmd_get_month_profit_loss", R"({"yearMonth":"2026-05"})", "totalProfitLoss"),
            "-337141116373979558781229112287479586.76");
}

TEST_F(LedgerProfit, MonthTextsAreReadStrictly) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"2026", "invalid year_month `2026`: expected YYYY-MM"},
      {"2026-05-01", "invalid year_month `2026-05-01`: expected YYYY-MM"},
      {"2026-13", "invalid month 13 in `2026-13`"},
      {"2026-0", "invalid month 0 in `2026-0`"},
      {"2026-", "invalid month in `2026-`: cannot parse integer from empty string"},
      {"abcd-05", "invalid year in `abcd-05`: invalid digit found in string"},
      {"2026-256", "invalid month in `2026-256`: number too large to fit in target type"},
      {"2026--5", "invalid year_month `2026--5`: expected YYYY-MM"},
      {"2026-+", "invalid month in `2026-+`: invalid digit found in string"},
      {"99999999999-01", "invalid year in `99999999999-01`: number too large to fit in target type"},
      {"9999-12", "invalid next month from `9999-12`: year was not in range"},
      {"+10000-01", "invalid year_month `+10000-01`: year was not in range"},
      {"0000-01", "format RFC3339: The year component cannot be formatted into the requested format."},
  };
  // Each rejected text must fail with exactly its error text, including the parser's own wording.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = month_profit_loss(db(), c.text, now());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // These pass while close neighbours fail: "0000-02" passes but "0000-01" does not, and "9999-11"
  // passes but "9999-12" does not. The result echoes the text as given, so "26-5" stays "26-5".
  for (const char* valid : {"0000-02", "+2026-05", "26-5", "9999-11"}) {
    SCOPED_TRACE(valid);
    auto result = month_profit_loss(db(), valid, now());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->year_month, valid);
  }
}

TEST_F(LedgerProfit, HistoryPagesNewestFirstWithStoredTexts) {
  // Sessions s001 to s510 are created one second apart from 00:00:01, so s510 is newest. Rate
  // "047" is stored as text, and s510's stored revision is -3.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 510) "
       "INSERT INTO session (id, period_id, created_at, closed_at, effective_date, rate, total_cap, balance, warn_pct, "
       "exceed_pct, zodiac_year, zodiac_mapping_snapshot, revision) "
       "SELECT printf('s%03d', i), 'p', printf('2020-01-01T00:%02d:%02dZ', i / 60, i % 60), NULL, '2020-01-01', '047', "
       "'0.00', '500000.00', 0, 0, 'y', '{}', CASE WHEN i = 510 THEN -3 ELSE i END FROM n");
  exec("UPDATE session SET closed_at = '2020-01-02T00:00:00Z' WHERE id = 's509'");

  struct Case {
    std::optional<std::uint32_t> limit, offset;
    std::size_t count;
    const char* first;
  };
  // No limit gives 100 rows, and a limit of 1000 gives 500. Skipping 20 from s510 starts at s490.
  // A limit of 0, or an offset of 600 past the 510 rows, gives an empty list.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 100, "s510"}, {1000, std::nullopt, 500, "s510"}, {20, 20, 20, "s490"},
      {0, std::nullopt, 0, nullptr},             {10, 600, 0, nullptr},
  };
  for (const Case& c : cases) {
    // value_or(-1) on an unsigned 32-bit value shows 4294967295 for an absent limit or offset.
    SCOPED_TRACE(::testing::Message() << c.limit.value_or(-1) << "/" << c.offset.value_or(-1));
    auto rows = list_session_history(db(), c.limit, c.offset);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_EQ(rows->size(), c.count);
    if (c.first != nullptr) {
      EXPECT_EQ(rows->front().session_id, c.first);
    }
  }
  auto top = list_session_history(db(), 2, std::nullopt);
  ASSERT_TRUE(top.has_value());
  // Texts come back as stored, such as rate "047". createdAt for i = 510 is "00:08:30" from 510/60
  // and 510%60. s510's stored -3 is reported as revision 0.
  EXPECT_EQ(write_history_rows(*top),
            R"([{"sessionId":"s510","periodId":"p","createdAt":"2020-01-01T00:08:30Z","closedAt":null,)"
            R"("effectiveDate":"2020-01-01","zodiacYear":"y","rate":"047","balance":"500000.00","revision":0},)"
            R"({"sessionId":"s509","periodId":"p","createdAt":"2020-01-01T00:08:29Z","closedAt":"2020-01-02T00:00:00Z",)"
            R"("effectiveDate":"2020-01-01","zodiacYear":"y","rate":"047","balance":"500000.00","revision":509}])");

  // A value of the wrong storage class fails the whole list with the database layer's text.
  exec("UPDATE session SET balance = x'35' WHERE id = 's450'");
  // s450 now holds a blob balance, and one such row fails the whole list, not just that row.
  auto broken = list_session_history(db(), std::nullopt, std::nullopt);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "Invalid column type Blob at index: 6, name: balance");
}

}  // namespace
}  // namespace kestrova::ledger::testing
