// The four draw and report commands through the command table: where they sit, their reply
// styles (plain value, error text, error object), argument refusals, and that nothing is written.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "main/command_table.hpp"
#include "support/dispatch.hpp"

namespace kestrova::draws {
namespace {

using kestrova::testing::CommandFixture;
using Json = nlohmann::json;

// Every stored row the reports read, as text.
std::string stored_rows(const std::filesystem::path& path) {
  // Reads only what these commands could change: session ids, revisions and balances, each stake,
  // and the row counts of the log, draw and settings tables.
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string out;
  for (const char* sql : {"SELECT id || revision || balance FROM session ORDER BY id",
                          "SELECT session_id || number || amount FROM bet_entry ORDER BY 1",
                          "SELECT count(*) FROM bet_op_log", "SELECT count(*) FROM lottery_draw",
                          "SELECT count(*) FROM settings_kv"}) {
    sqlite3_stmt* stmt = nullptr;
    // Each query yields one text column per row, joined with || where needed, and each row becomes
    // one line.
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + "\n";
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

// A session with 100.00 on 8 and 18 and 50.00 on 12, placed through the table.
std::string session_with_stakes(CommandFixture& fx) {
  // Starts a session with a large balance and places three stakes, each based on the revision the
  // previous reply returned.
  auto started = Json::parse(fx.call("cmd_start_new_session", R"({"args":{"periodId":"P","balance":"500000.00","rate":"47"}})").json);
  const std::string id = started["snapshot"]["sessionId"];
  std::uint64_t revision = started["newRevision"];
  // The amounts "100", "50" and "100.00" cover both whole and two-decimal input.
  for (const auto& [number, amount] : {std::pair{8, "100"}, {12, "50"}, {18, "100.00"}}) {
    auto placed = Json::parse(fx.call("cmd_place_bet", Json{{"args", {{"sessionId", id}, {"number", number},
                                                                      {"amount", amount}, {"baseRevision", revision}}}}.dump())
                                  .json);
    EXPECT_TRUE(placed["ok"].get<bool>()) << placed.dump();
    revision = placed["newRevision"];
  }
  return id;
}

// The names must stand next to each other in this order; each check compares an index with its
// neighbour's index plus one.
TEST(DrawCommands, SitInTheTableInItsOrder) {
  const auto names = command_table::command_names();
  const auto position = [&](std::string_view name) {
    // find gives the end when a name is absent, so a missing name takes the table's size as its
    // position.
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  EXPECT_EQ(position("cmd_list_history_dates"), position("cmd_get_session_snapshot") + 1);
  EXPECT_EQ(position("cmd_get_day_summary"), position("cmd_list_history_dates") + 1);
  EXPECT_EQ(position("cmd_get_month_profit_loss"), position("cmd_get_day_summary") + 1);
  EXPECT_EQ(position("cmd_get_draw_status"), position("cmd_get_month_profit_loss") + 1);
  EXPECT_EQ(position("cmd_apply_zodiac_text"), position("cmd_get_draw_status") + 1);
  EXPECT_EQ(position("cmd_preview_risk_split"), position("cmd_preview_zodiac") + 1);
}

// Before anything is published the status reads as fetching at attempt 0; after publish, the next
// call returns the published failure with its members named as shown.
TEST(DrawCommands, TheDrawStatusIsAPlainValueCopiedFromTheSharedHolder) {
  CommandFixture fx;
  // The payload is ignored, so an unrelated member causes no refusal.
  EXPECT_EQ(fx.call("cmd_get_draw_status", R"({"ignored":true})").json, R"({"kind":"fetching","attempt":0})");
  fx.app().state<SharedDrawStatus>()->publish(DrawFailed{3, "all lottery sources exhausted; last error: x", 1776691865});
  const auto reply = fx.call("cmd_get_draw_status", "{}");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.json,
            R"({"kind":"failed","last_error":"all lottery sources exhausted; last error: x","next_attempt_at_unix":1776691865})");
}

// Three reply styles: a plain value on success, a quoted error text from the calendar and the day
// summary, and an error object with code and message from the risk split; refusals while reading
// the arguments are quoted texts beginning "invalid args".
TEST(DrawCommands, ReplyStylesAndRefusals) {
  CommandFixture fx;
  const std::string id = session_with_stakes(fx);
  struct Case {
    std::string name;
    std::string command;
    std::string payload;
    bool ok;
    std::string want;  // the reply, or its beginning when it ends in "…"
  };
  // 31622401 seconds is one second over 366 days of 86400; in the escaped date the reader turns \/
  // into /, which then fails as a day; with the date given twice the later text wins and other
  // members are ignored; the split figures match the worked example in the risk split tests.
  const Case cases[] = {
      {"calendar of an empty span", "cmd_list_history_dates", R"({"fromUnix":10,"toUnix":10})", true, "[]"},
      {"calendar span too long", "cmd_list_history_dates", R"({"fromUnix":0,"toUnix":31622401})", false,
       R"("RangeTooLarge")"},
      {"calendar bound with a fraction", "cmd_list_history_dates", R"({"fromUnix":1.5,"toUnix":2})", false,
       "\"invalid args `fromUnix` for command `cmd_list_history_dates`…"},
      {"calendar bound missing", "cmd_list_history_dates", R"({"fromUnix":1})", false,
       "\"invalid args `toUnix` for command `cmd_list_history_dates`…"},
      {"summary of a bad date", "cmd_get_day_summary", R"({"date":"2026/01/05"})", false,
       R"("invalid date `2026/01/05`: expected YYYY-MM-DD")"},
      {"summary date that is no text", "cmd_get_day_summary", R"({"date":20260105})", false,
       "\"invalid args `date` for command `cmd_get_day_summary`…"},
      {"summary of a quiet day", "cmd_get_day_summary", R"({"date":"2020-01-01"})", true,
       R"({"date":"2020-01-01","totalAmount":"0.00","totalEntries":0,"topNumbers":[]})"},
      // The page's form is read without a tree; every other form as a JSON reader reads it.
      {"summary date with escapes", "cmd_get_day_summary", R"({"date":"2020-01-01\/"})", false,
       R"("invalid day in `2020-01-01/`: invalid digit found in string")"},
      {"summary date given twice", "cmd_get_day_summary", R"({"date":5,"date":"2020-01-01","other":[1]})", true,
       R"({"date":"2020-01-01","totalAmount":"0.00","totalEntries":0,"topNumbers":[]})"},
      {"summary date missing", "cmd_get_day_summary", R"({"day":"2020-01-01"})", false,
       "\"invalid args `date` for command `cmd_get_day_summary`…"},
      {"summary payload that is not JSON", "cmd_get_day_summary", R"({"date":"2020-01-01")", false,
       "\"invalid payload for command cmd_get_day_summary: …"},
      {"split of the session", "cmd_preview_risk_split",
       R"({"args":{"sessionId":")" + id + R"(","exposureCapital":"1000"}})", true,
       R"({"rate":"47","exposureCapital":"1000.00","retainCap":"22.72","retainTotalAmount":"68.16",)"
       R"("reportTotalAmount":"181.84","worstCaseProfit":"-999.68","worstCaseNumbers":[8,12,18],"numbers":[…)"},
      {"split arguments as an array", "cmd_preview_risk_split", R"({"args":[")" + id + R"(","1000.00"]})", true,
       R"({"rate":"47","exposureCapital":"1000.00","retainCap":"22.72",…)"},
      {"split of no session", "cmd_preview_risk_split", R"({"args":{"sessionId":"nope","exposureCapital":"1"}})", false,
       R"({"code":"SESSION_NOT_FOUND","message":"SESSION_NOT_FOUND: `nope`"})"},
      {"capital with three decimals", "cmd_preview_risk_split",
       R"({"args":{"sessionId":")" + id + R"(","exposureCapital":"100.001"}})", false,
       R"({"code":"DOMAIN_ERROR","message":"invalid exposureCapital `100.001`: AMOUNT_TOO_MANY_DECIMALS"})"},
      {"negative capital", "cmd_preview_risk_split", R"({"args":{"sessionId":")" + id + R"(","exposureCapital":"-5"}})",
       false, R"({"code":"DOMAIN_ERROR","message":"invalid exposureCapital `-5`: AMOUNT_NEGATIVE"})"},
      {"capital that is no number", "cmd_preview_risk_split",
       R"({"args":{"sessionId":")" + id + R"(","exposureCapital":"abc"}})", false,
       R"({"code":"DOMAIN_ERROR","message":"invalid exposureCapital `abc`: AMOUNT_FORMAT_INVALID: `abc`"})"},
      {"split arguments too short", "cmd_preview_risk_split", R"({"args":["x"]})", false,
       "\"invalid args `args` for command `cmd_preview_risk_split`…"},
      {"split arguments missing", "cmd_preview_risk_split", "{}", false,
       "\"invalid args `args` for command `cmd_preview_risk_split`…"},
  };
  // Taken after the stakes are placed, so the comparison at the end shows that none of the cases,
  // successful or refused, wrote anything.
  const std::string before = stored_rows(fx.db_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = fx.call(c.command, c.payload);
    EXPECT_EQ(reply.ok, c.ok) << reply.json;
    // A trailing ellipsis marks a prefix: it is cut off by its encoded length, three bytes in
    // UTF-8, and only the start of the reply is compared.
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(reply.json.starts_with(c.want.substr(0, c.want.size() - std::string_view("…").size()))) << reply.json;
    } else {
      EXPECT_EQ(reply.json, c.want);
    }
  }
  // The full message for the one-element array, cut short in the table above, names the two fields
  // the arguments need.
  EXPECT_NE(fx.call("cmd_preview_risk_split", R"({"args":["x"]})").json.find("struct PreviewRiskSplitArgs with 2 elements"),
            std::string::npos);
  EXPECT_EQ(stored_rows(fx.db_path()), before);
}

}  // namespace
}  // namespace kestrova::draws
