// The command table as the page meets it: names matched exactly, arguments read by kind
// before anything runs, and the reply style of each command.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "support/dispatch.hpp"

using kestrova::testing::CommandFixture;
using Json = nlohmann::json;

namespace {

// Every row of every table, as text: equal before and after means nothing was written.
std::string database_content(const std::filesystem::path& path) {
  // Opens the file read-only through a separate handle, so taking the dump cannot itself change
  // the database.
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string out;
  // A table that cannot be read is reported as a test failure and skipped, so the dump of the
  // remaining tables still goes on.
  const char* tables[] = {"session", "bet_entry", "bet_op_log", "ocr_history", "settings_kv", "zodiac_year", "lottery_draw"};
  for (const char* table : tables) {
    sqlite3_stmt* stmt = nullptr;
    // Ordering by rowid makes two dumps of unchanged tables produce identical text.
    std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY rowid";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "no table " << table;
      continue;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out += table;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        // sqlite3_column_text gives null for SQL NULL, which is written as the word NULL; every
        // other value, numbers included, is written in its text form.
        const unsigned char* text = sqlite3_column_text(stmt, i);
        out += '|';
        out += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out += '\n';
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

// The id of a started session and its revision at that point, which the next write must name as
// its base revision.
struct Session {
  std::string id;
  std::uint64_t revision;
};

// Checks both layers of the reply: reply.ok says the bridge accepted the arguments, while the "ok"
// member says the command itself succeeded.
Session start_session(CommandFixture& fx) {
  auto reply = fx.call("cmd_start_new_session", R"({"args":{"periodId":"P-1","balance":"1000.00","rate":"47"}})");
  EXPECT_TRUE(reply.ok) << reply.json;
  auto value = Json::parse(reply.json);
  EXPECT_TRUE(value.at("ok").get<bool>()) << reply.json;
  return {value.at("snapshot").at("sessionId").get<std::string>(), value.at("newRevision").get<std::uint64_t>()};
}

// Wraps the argument text as the value of an "args" member, the shape cmd_place_bet is read from.
std::string bet_payload(const std::string& args) { return R"({"args":)" + args + "}"; }

}  // namespace

// handled reports whether a command of that name exists; no case folding or trimming is applied,
// so a changed letter case, a trailing space or newline, an empty name or an extra suffix all
// miss.
TEST(Dispatcher, NamesMatchExactly) {
  CommandFixture fx;
  struct Case {
    const char* name;
    bool handled;
  } cases[] = {
      {"cmd_get_app_version", true}, {"cmd_get_App_version", false}, {"cmd_get_app_version ", false},
      {"cmd_place_bet", true},       {"CMD_PLACE_BET", false},       {"cmd_place_bet\n", false},
      {"", false},                   {"cmd_run_ocr_x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fx.handled(c.name, "{}"), c.handled);
  }
}

// Each case is refused either by the bridge while reading the arguments (reply.ok false, a quoted
// error text) or by the command body (reply.ok true, an error object); 300 fails the unsigned-byte
// reading, while 60 fits a byte and is refused only by the body's 1 to 49 check.
TEST(Dispatcher, PlaceBetArgumentReading) {
  CommandFixture fx;
  auto session = start_session(fx);
  const std::string id = session.id;
  struct Case {
    const char* name;
    std::string args;
    bool resolved;           // false: the bridge rejected the arguments
    std::string want_start;  // beginning of the reply value
  } cases[] = {
      {"number out of byte range", R"({"sessionId":")" + id + R"(","number":300,"amount":"1","baseRevision":0})", false,
       R"("invalid args `args` for command `cmd_place_bet`: invalid value: integer `300`, expected u8")"},
      {"number outside 1..49 is the body's", R"({"sessionId":")" + id + R"(","number":60,"amount":"1","baseRevision":0})",
       true, R"({"ok":false,"code":"DOMAIN_ERROR","message":"number 60 out of range 1..=49")"},
      {"three-element array", R"([")" + id + R"(",7,"1"])", false,
       R"("invalid args `args` for command `cmd_place_bet`: invalid length 3, expected struct PlaceBetArgs with 4 elements")"},
      {"five-element array", R"([")" + id + R"(",7,"1",0,0])", false,
       R"("invalid args `args` for command `cmd_place_bet`: invalid length 5, expected struct PlaceBetArgs with 4 elements")"},
      {"args not a record", R"("x")", false,
       R"("invalid args `args` for command `cmd_place_bet`: invalid type: string \"x\", expected struct PlaceBetArgs")"},
      {"revision as a string", R"({"sessionId":")" + id + R"(","number":7,"amount":"1","baseRevision":"0"})", false,
       R"("invalid args `args` for command `cmd_place_bet`: invalid type: string \"0\", expected u64")"},
      {"revision with a fraction", R"({"sessionId":")" + id + R"(","number":7,"amount":"1","baseRevision":0.0})", false,
       R"("invalid args `args` for command `cmd_place_bet`: invalid type: floating point)"},
      {"negative revision", R"({"sessionId":")" + id + R"(","number":7,"amount":"1","baseRevision":-1})", false,
       R"("invalid args `args` for command `cmd_place_bet`: invalid value: integer `-1`, expected u64")"},
      {"missing field", R"({"sessionId":")" + id + R"(","number":7,"baseRevision":0})", false,
       R"("invalid args `args` for command `cmd_place_bet`: missing field `amount`")"},
      {"amount as a number", R"({"sessionId":")" + id + R"(","number":7,"amount":1,"baseRevision":0})", false,
       R"("invalid args `args` for command `cmd_place_bet`: invalid type: integer `1`, expected a string")"},
  };
  // The dump taken before the loop and compared after it shows that no refusal, from either layer,
  // wrote anything.
  std::string before = database_content(fx.db_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = fx.call("cmd_place_bet", bet_payload(c.args));
    EXPECT_EQ(reply.ok, c.resolved);
    // Only the start of the reply is compared, since some reader messages continue past the part
    // fixed here.
    EXPECT_TRUE(reply.json.starts_with(c.want_start)) << reply.json;
  }
  EXPECT_EQ(database_content(fx.db_path()), before);
}

TEST(Dispatcher, ArrayFormEqualsObjectFormAndUnknownMembersAreIgnored) {
  CommandFixture fx;
  auto session = start_session(fx);
  // The object form carries an extra requestId member, which the reader ignores; the array gives
  // the same four fields by position.
  auto by_object = fx.call("cmd_place_bet", bet_payload(R"({"sessionId":")" + session.id +
                                                        R"(","number":7,"amount":"100","baseRevision":)" +
                                                        std::to_string(session.revision) + R"(,"requestId":"x"})"));
  // Based on revision + 1 because the first placement, if it succeeded, advanced the revision by
  // one.
  auto by_array = fx.call("cmd_place_bet", bet_payload(R"([")" + session.id + R"(",8,"100",)" +
                                                       std::to_string(session.revision + 1) + "]"));
  ASSERT_TRUE(by_object.ok);
  ASSERT_TRUE(by_array.ok);
  auto a = Json::parse(by_object.json), b = Json::parse(by_array.json);
  EXPECT_TRUE(a.at("ok").get<bool>()) << by_object.json;
  EXPECT_TRUE(b.at("ok").get<bool>()) << by_array.json;
  // Entries are indexed by number minus one, so index 6 is number 7 and index 7 is number 8; the
  // amount sent as "100" comes back with two decimals.
  EXPECT_EQ(a.at("snapshot").at("entries").at(6).at("amount"), "100.00");
  EXPECT_EQ(b.at("snapshot").at("entries").at(7).at("amount"), "100.00");
  // Two successful writes: a session started at revision r replies with r + 2.
  EXPECT_EQ(b.at("newRevision").get<std::uint64_t>(), session.revision + 2);
}

TEST(Dispatcher, HistoryLimitAndOffset) {
  CommandFixture fx;
  {
    // 600 sessions written directly: more than the largest page.
    auto db = fx.state().db.lock();
    ASSERT_TRUE(db->execute("BEGIN").has_value());
    for (int i = 0; i < 600; ++i) {
      char sql[512];
      // Session i is created at minute i / 60 and second i % 60 of the same hour; i = 599 gives
      // 00:09:59, the latest, so newest-first ordering puts s599 first.
      std::snprintf(sql, sizeof sql,
                    "INSERT INTO session (id, period_id, created_at, effective_date, rate, total_cap, balance, "
                    "warn_pct, exceed_pct, zodiac_year, zodiac_mapping_snapshot, revision) VALUES ('s%03d', 'P', "
                    "'2026-01-01T00:%02d:%02dZ', '2026-01-01', '47', '0.00', '1000.00', 0, 0, '丙午马年', '{}', 0)",
                    i, i / 60, i % 60);
      ASSERT_TRUE(db->execute(sql).has_value()) << sql;
    }
    ASSERT_TRUE(db->execute("COMMIT").has_value());
  }
  struct Case {
    const char* name;
    const char* payload;
    std::size_t want_rows;
    const char* want_first;
  } cases[] = {
      {"defaults", "{}", 100, "s599"},
      {"nulls as absent", R"({"limit":null,"offset":null})", 100, "s599"},
      {"limit capped", R"({"limit":1000})", 500, "s599"},
      {"offset", R"({"limit":2,"offset":10})", 2, "s589"},
  };
  // With 600 rows stored, no limit gives 100 rows, null counts as absent, a limit of 1000 is cut
  // to 500, and offset 10 skips the ten newest so the first row is s589.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = fx.call("cmd_get_history", c.payload);
    ASSERT_TRUE(reply.ok) << reply.json;
    auto rows = Json::parse(reply.json);
    EXPECT_EQ(rows.size(), c.want_rows);
    EXPECT_EQ(rows.at(0).at("sessionId"), c.want_first);
  }
  // A negative limit is refused by the bridge while reading the arguments, before any query runs.
  auto negative = fx.call("cmd_get_history", R"({"limit":-1})");
  EXPECT_FALSE(negative.ok);
  EXPECT_TRUE(negative.json.starts_with(R"("invalid args `limit` for command `cmd_get_history`)")) << negative.json;
}

// These commands refuse with a plain quoted text rather than an error object and succeed with the
// bare value; a month with no draws still answers with zero counts, and cmd_get_app_version
// ignores whatever members it is sent.
TEST(Dispatcher, QueryCommandsRejectWithText) {
  CommandFixture fx;
  struct Case {
    const char* command;
    const char* payload;
    bool ok;
    std::string want;
  } cases[] = {
      {"cmd_get_session_snapshot", "{}", false, R"("no session yet")"},
      {"cmd_get_month_profit_loss", R"({"yearMonth":"2026-13"})", false, R"("invalid month)"},
      {"cmd_get_month_profit_loss", R"({"yearMonth":"2026-05"})", true,
       R"({"yearMonth":"2026-05","daysWithDraw":0,"daysWithoutDraw":0})"},
      {"cmd_preview_zodiac", R"({"sessionId":"nope","raw":"鼠 10"})", false, R"("SESSION_NOT_FOUND: `nope`")"},
      {"cmd_get_app_version", R"({"ignored":1})", true, R"("0.1.2")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto reply = fx.call(c.command, c.payload);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_TRUE(reply.json.starts_with(c.want)) << reply.json;
  }
}

// Every case has an argument of the wrong kind, shape or presence, so each is refused while the
// arguments are read and the database dump stays the same.
TEST(Dispatcher, MalformedPayloadsChangeNothing) {
  CommandFixture fx;
  auto session = start_session(fx);
  const std::string id = session.id;
  struct Case {
    const char* command;
    std::string payload;
  } cases[] = {
      {"cmd_start_new_session", "{}"},
      {"cmd_start_new_session", R"({"args":["P","1000.00"]})"},
      {"cmd_place_bet", R"({"args":null})"},
      {"cmd_place_bet", "[]"},
      {"cmd_clear_number", R"({"sessionId":")" + id + R"(","number":"7","baseRevision":1})"},
      {"cmd_clear_number", R"({"sessionId":")" + id + R"(","baseRevision":1})"},
      {"cmd_clear_all", R"({"sessionId":7,"baseRevision":1})"},
      {"cmd_undo", R"({"sessionId":")" + id + R"(","baseRevision":1.5})"},
      {"cmd_redo", R"({"sessionId":")" + id + R"("})"},
      {"cmd_update_threshold", R"({"args":{"sessionId":")" + id + R"(","baseRevision":1}})"},
      {"cmd_update_settings", R"({"partial":{"defaultRate":[]}})"},
      {"cmd_get_history", R"({"offset":"1"})"},
      {"cmd_get_month_profit_loss", R"({"yearMonth":202605})"},
      {"cmd_apply_zodiac_text", R"({"sessionId":")" + id + R"(","raw":null,"baseRevision":1})"},
      {"cmd_preview_zodiac", R"({"sessionId":")" + id + R"("})"},
  };
  std::string before = database_content(fx.db_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.payload);
    auto reply = fx.call(c.command, c.payload);
    EXPECT_FALSE(reply.ok) << reply.json;
    EXPECT_TRUE(reply.json.starts_with("\"invalid args `")) << reply.json;
  }
  EXPECT_EQ(database_content(fx.db_path()), before);
}

TEST(Dispatcher, ReplyStringsUseTheStandardEscapes) {
  // Quote and backslash escaped, control characters as their short forms or \u00xx in lower
  // case, the solidus and Chinese text as they are.
  CommandFixture fx;
  // A session id that names no session comes back in the refusal's message as it was sent.
  const std::string text = R"(a\"b\\c/d\ne\tf\b\f\r\u0001\u001fg中)";
  // The sent text is already in escaped form: the reader decodes it to raw characters, and writing
  // them back with these escape choices gives the same text again, which is why the expected reply
  // embeds text unchanged.
  auto reply = fx.call("cmd_place_bet",
                       R"({"args":{"sessionId":")" + text + R"(","number":1,"amount":"1","baseRevision":0}})");
  // reply.ok is true because the arguments were read; the refusal is the command's own error
  // object.
  ASSERT_TRUE(reply.ok);
  // The whole reply, compact: no white space between tokens.
  EXPECT_EQ(reply.json, R"({"ok":false,"code":"SESSION_NOT_FOUND","message":"SESSION_NOT_FOUND: `)" + text + R"(`"})");
}

// The status is set on the shared state and written back as the reply; readOnly is always written
// and is false when not given, reason appears only when non-empty, and a path byte that is not
// UTF-8 comes back replaced by another byte sequence rather than copied.
TEST(Dispatcher, StorageStatusTellsThePageWhetherTheRunKeepsItsData) {
  CommandFixture fx;
  struct Case {
    const char* name;
    kestrova::StorageStatus status;
    std::string want;
  } cases[] = {
      {"the file", {.persistent = true, .db_path = "/data/k.db", .reason = ""},
       R"({"persistent":true,"readOnly":false,"dbPath":"/data/k.db"})"},
      {"memory only", {.persistent = false, .db_path = "/data/k.db", .reason = "file is not a database"},
       R"({"persistent":false,"readOnly":false,"dbPath":"/data/k.db","reason":"file is not a database"})"},
      {"the file, read only",
       {.persistent = true, .read_only = true, .db_path = "/data/k.db", .reason = "the file cannot be written: Permission denied"},
       R"({"persistent":true,"readOnly":true,"dbPath":"/data/k.db","reason":"the file cannot be written: Permission denied"})"},
      {"a path that is not UTF-8", {.persistent = false, .db_path = "/data/\xff.db", .reason = "unable to open database file"},
       "{\"persistent\":false,\"readOnly\":false,\"dbPath\":\"/data/\xEF\xBF\xBD.db\",\"reason\":\"unable to open database file\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the fixture's status for this case, so the reply reflects only the case's values.
    fx.state().storage = c.status;
    // The page sends an empty object; anything else in it is ignored.
    for (const char* payload : {"{}", R"({"extra":1})"}) {
      auto reply = fx.call("cmd_get_storage_status", payload);
      EXPECT_TRUE(reply.ok);
      EXPECT_EQ(reply.json, c.want);
    }
  }
}
