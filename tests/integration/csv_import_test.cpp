// Importing session files: the target each file finds, the dry-run diff that shows every
// change before it is made, the apply in one revision, and files that are refused with the
// database left exactly as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/csv/file_io.hpp"
#include "app/draws/history_calendar.hpp"
#include "app/ledger/profit_loss.hpp"
#include "app/ledger/undo.hpp"
#include "integration/csv_fixture.hpp"

namespace fs = std::filesystem;
using namespace kestrova;
using kestrova::testing::read_file;
using kestrova::testing::write_file;
using Json = nlohmann::json;

namespace {

class CsvImport : public csv::testing::CsvTest {
 protected:
  // The session's own export, as text.
  std::string exported(const std::string& session) {
    const fs::path path = file("export-" + session + ".csv");
    auto done = export_to(session, path);
    EXPECT_TRUE(done.has_value()) << csv::fmt_csv_error(done.error());
    return read_file(path);
  }

  fs::path write(const std::string& name, const std::string& text) {
    write_file(file(name), text);
    return file(name);
  }

  static std::string replace(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  }

  static Json reply(const csv::ImportResult& result) { return Json::parse(csv::write_import_result(result)); }

  // The text with the value of the header line `key` replaced.
  static std::string with_header(std::string text, const std::string& key, const std::string& value) {
    const std::string head = "\n# " + key + "=";
    const auto at = text.find(head);
    EXPECT_NE(at, std::string::npos) << key;
    if (at == std::string::npos) return text;
    const auto end = text.find('\n', at + head.size());
    text.replace(at + head.size(), end - at - head.size(), value);
    return text;
  }
};

// A version 2 header for a session that the database does not hold.
std::string foreign_header(const std::string& id = "11111111-2222-4333-8444-555555555555",
                           const std::string& date = "2026-04-30") {
  return "# schema_version=2\n# session_id=" + id +
         "\n# period_id=FOREIGN\n# rate=47\n# balance=1000.00\n# effective_date=" + date +
         "\n# zodiac_year=丙午马年\n# zodiac_mapping=" + zodiac::write_snapshot_json(zodiac::generate_by_rule(zodiac::Zodiac::Horse)) +
         "\n";
}

std::string all_numbers(const std::string& amount) {
  std::string rows;
  for (int n = 1; n <= 49; ++n) rows += std::to_string(n) + "," + amount + "\n";
  return rows;
}

}  // namespace

TEST_F(CsvImport, AnEditedExportMergesIntoItsSessionOnce) {
  const std::string session = start_session();
  ASSERT_TRUE(bet(session, 7, "100", 0).ok);
  const fs::path path = write("edited.csv", replace(exported(session), "'05,0.00,", "'05,300.00,"));

  const std::string before = ledger_state();
  const csv::ImportResult dry = import_file(path, 1, true, session);
  EXPECT_EQ(csv::write_import_result(dry),
            R"({"ok":true,"snapshot":{"schemaVersion":2,"diff":{"willCreateSession":false,"immutableConflicts":[],)"
            R"("mutableOverrides":[],"betEntriesDiff":[[5,"0.00","300.00"],[7,"100.00","200.00"]],)"
            R"("target":{"sessionId":")" + session + R"(","periodId":"2026001","effectiveDate":"2026-05-01","beijingDate":"2026-05-01"}}},"newRevision":1})");
  EXPECT_EQ(ledger_state(), before);

  const csv::ImportResult applied = import_file(path, 1, false, session);
  ASSERT_TRUE(applied.ok) << applied.message.value_or("");
  EXPECT_EQ(applied.new_revision, 2u);
  EXPECT_EQ(applied.preview->new_revision, 2u);
  EXPECT_EQ(applied.preview->snapshot->entries[4].amount, "300.00");
  EXPECT_EQ(applied.preview->snapshot->revision, 2u);
  EXPECT_TRUE(applied.preview->warnings.empty());
  EXPECT_EQ(stake_of(session, 5), "300.00");
  EXPECT_EQ(stake_of(session, 7), "200.00");
  EXPECT_EQ(revision_of(session), 2);
  // One import row with all 49 numbers, and no threshold row (the balance did not change).
  EXPECT_EQ(scalar_text("SELECT group_concat(op_type || ':' || revision_before || '->' || revision_after) FROM "
                        "bet_op_log WHERE op_type NOT IN ('session_open', 'manual')"),
            "import:1->2");
  const Json payload = Json::parse(scalar_text("SELECT payload_json FROM bet_op_log WHERE op_type = 'import'"));
  EXPECT_EQ(payload["numbers"].size(), 49u);
  EXPECT_EQ(payload["numbers"][4], (Json{{"after", "300.00"}, {"before", "0.00"}, {"number", 5}}));
  EXPECT_EQ(payload["createdSession"], false);

  // Undo takes the whole import back at once.
  ASSERT_TRUE(ledger::undo_last_group(db(), session, 2, context()).ok);
  EXPECT_EQ(stake_of(session, 5), "<no row>");
  EXPECT_EQ(stake_of(session, 7), "100.00");
}

TEST_F(CsvImport, ReimportingTheOwnExportDoublesAndTheDryRunShowsItFirst) {
  const std::string session = start_session();
  ASSERT_TRUE(bet(session, 7, "100", 0).ok);
  ASSERT_TRUE(bet(session, 12, "5.50", 1).ok);
  const fs::path path = write("own.csv", exported(session));

  const std::string before = ledger_state();
  const csv::ImportResult dry = import_file(path, 2, true);
  ASSERT_TRUE(dry.ok);
  EXPECT_EQ(dry.preview->diff->bet_entries_diff,
            (std::vector<csv::BetDiffRow>{{7, "100.00", "200.00"}, {12, "5.50", "11.00"}}));
  EXPECT_TRUE(dry.preview->diff->immutable_conflicts.empty());
  EXPECT_EQ(ledger_state(), before);

  ASSERT_TRUE(import_file(path, 2, false).ok);
  EXPECT_EQ(stake_of(session, 7), "200.00");
  EXPECT_EQ(stake_of(session, 12), "11.00");
}

TEST_F(CsvImport, ABalanceFromTheFileIsAnOverrideInTheSameRevision) {
  const std::string session = start_session();
  const fs::path path = write("balance.csv", replace(exported(session), "# balance=500000.00", "# balance=300000"));

  const csv::ImportResult dry = import_file(path, 0, true);
  EXPECT_EQ(dry.preview->diff->mutable_overrides,
            (std::vector<csv::FieldRow>{{"balance", "300000.00", "500000.00"}}));
  EXPECT_TRUE(dry.preview->warnings.empty());

  const csv::ImportResult applied = import_file(path, 0, false);
  ASSERT_TRUE(applied.ok);
  EXPECT_EQ(applied.preview->warnings, (std::vector<std::string>{"mutable_override: balance 500000.00 -> 300000.00"}));
  EXPECT_EQ(revision_of(session), 1);
  EXPECT_EQ(scalar_text("SELECT balance || ' ' || total_cap FROM session"), "300000.00 0.00");
  EXPECT_EQ(scalar_text("SELECT group_concat(op_type, ',') FROM (SELECT op_type FROM bet_op_log WHERE op_type <> "
                        "'session_open' ORDER BY id)"),
            "threshold,import");
  EXPECT_EQ(scalar_int("SELECT count(DISTINCT op_group_id) FROM bet_op_log WHERE op_type <> 'session_open'"), 1);
  ASSERT_TRUE(ledger::undo_last_group(db(), session, 1, context()).ok);
  EXPECT_EQ(scalar_text("SELECT balance FROM session"), "500000.00");
}

TEST_F(CsvImport, FixedSettingsThatDifferAreConflictsAndTheApplyWritesNothing) {
  const std::string session = start_session();  // 10:00 in Beijing on 2026-05-01
  const std::string own = exported(session);
  struct Case {
    const char* name;
    std::string text;
    csv::FieldRow conflict;
  } cases[] = {
      {"a rate written otherwise", replace(own, "# rate=47\n", "# rate=47.0\n"), {"rate", "47.0", "47"}},
      // Of the same Beijing day, but the date is not the UTC date of the file's creation instant.
      {"another date", with_header(own, "effective_date", "2026-04-30"), {"effective_date", "2026-04-30", "2026-05-01"}},
      {"another date from another device",
       with_header(with_header(own, "effective_date", "2026-04-30"), "session_id", "AAAAAAAA-0000-4000-8000-000000000000"),
       {"effective_date", "2026-04-30", "2026-05-01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write("fixed.csv", c.text);
    const csv::ImportResult dry = import_file(path, 0, true);
    ASSERT_TRUE(dry.ok) << dry.message.value_or("");
    EXPECT_EQ(dry.preview->diff->target.session_id, session);
    EXPECT_EQ(dry.preview->diff->immutable_conflicts, std::vector<csv::FieldRow>{c.conflict});

    const std::string before = ledger_state();
    const nlohmann::ordered_json refusal{
        {"ok", false},
        {"code", "SCHEMA_FIELD_CONFLICT"},
        {"message", "SCHEMA_FIELD_CONFLICT: `" + c.conflict.field + "` file=`" + c.conflict.file_value + "` db=`" +
                        c.conflict.db_value + "`"}};
    EXPECT_EQ(csv::write_import_result(import_file(path, 0, false)), refusal.dump());
    EXPECT_EQ(ledger_state(), before);
  }
}

TEST_F(CsvImport, AStaleApplyIsRefusedWithoutCurrentState) {
  const std::string session = start_session();
  const fs::path path = write("stale.csv", exported(session));
  ASSERT_TRUE(bet(session, 1, "1", 0).ok);
  const std::string before = ledger_state();
  EXPECT_EQ(csv::write_import_result(import_file(path, 0, false)),
            R"({"ok":false,"code":"STALE_REVISION","message":"STALE_REVISION: base=0, server=1","serverRevision":1})");
  EXPECT_EQ(ledger_state(), before);
}

TEST_F(CsvImport, AFileOfAnUnknownSessionCreatesItAtRevisionZero) {
  start_session();
  std::string text = foreign_header() + "number,amount,zodiac\n'03,0.00,x\n'01,25.00,x\n";
  const fs::path path = write("foreign.csv", text);

  const std::string before = ledger_state();
  const csv::ImportResult dry = import_file(path, 0, true);
  ASSERT_TRUE(dry.ok) << dry.message.value_or("");
  EXPECT_EQ(dry.new_revision, 0u);
  EXPECT_TRUE(dry.preview->diff->will_create_session);
  EXPECT_EQ(dry.preview->diff->bet_entries_diff,
            (std::vector<csv::BetDiffRow>{{1, "0.00", "25.00"}, {3, "0.00", "0.00"}}));
  EXPECT_EQ(dry.preview->diff->target,
            (csv::ImportTarget{"11111111-2222-4333-8444-555555555555", "FOREIGN", "2026-04-30", "2026-04-30"}));
  EXPECT_EQ(ledger_state(), before);

  set_now("2026-05-01T05:00:00Z");
  const csv::ImportResult applied = import_file(path, 0, false);
  ASSERT_TRUE(applied.ok) << applied.message.value_or("");
  EXPECT_EQ(applied.new_revision, 0u);
  EXPECT_EQ(applied.preview->snapshot->session_id, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(applied.preview->snapshot->effective_date, "2026-04-30");
  // A file of the day before is stamped on that day, not at the time of the import.
  EXPECT_EQ(scalar_text("SELECT created_at || ' ' || revision || ' ' || balance FROM session WHERE period_id = "
                        "'FOREIGN'"),
            "2026-04-30T00:00:00Z 0 1000.00");
  const Json payload = Json::parse(scalar_text(
      "SELECT payload_json FROM bet_op_log WHERE op_type = 'import' AND revision_before = 0 AND revision_after = 0"));
  EXPECT_EQ(payload["createdSession"], true);
  EXPECT_EQ(payload["threshold"], (Json{{"after", {{"balance", "1000.00"}}}, {"before", {{"balance", "0.00"}}}}));
}

TEST_F(CsvImport, AnotherDevicesFileOfTheSamePeriodAndDayMergesWithANote) {
  const std::string session = start_session();
  const fs::path path = write(
      "other-device.csv",
      replace(exported(session), "# session_id=" + session, "# session_id=AAAAAAAA-0000-4000-8000-000000000000"));
  const csv::ImportResult dry = import_file(path, 0, true);
  ASSERT_TRUE(dry.ok);
  EXPECT_FALSE(dry.preview->diff->will_create_session);
  EXPECT_EQ(dry.preview->diff->target, (csv::ImportTarget{session, "2026001", "2026-05-01", "2026-05-01"}));
  EXPECT_EQ(dry.preview->warnings,
            (std::vector<std::string>{"cross_device_session_id_override: file=AAAAAAAA-0000-4000-8000-000000000000 db=" +
                                      session}));
}

TEST_F(CsvImport, ALegacyFileMergesOnlyIntoTheNamedSession) {
  const std::string session = start_session();
  const fs::path path = write("v1.csv", "# schema_version=1\n# rate=47\n# balance=500000.00\n# session_id=ignored\n7,10\n");
  const csv::ImportResult dry = import_file(path, 0, true, session);
  ASSERT_TRUE(dry.ok) << dry.message.value_or("");
  EXPECT_EQ(dry.preview->warnings, (std::vector<std::string>{"legacy_v1_upgraded"}));
  EXPECT_EQ(dry.preview->schema_version, 2u);
  EXPECT_EQ(dry.preview->diff->bet_entries_diff, (std::vector<csv::BetDiffRow>{{7, "0.00", "10.00"}}));

  const fs::path other_rate = write("v1-rate.csv", "# schema_version=1\n# rate=46\n# balance=1\n7,10\n");
  EXPECT_EQ(import_file(other_rate, 0, false, session).message,
            "SCHEMA_FIELD_CONFLICT: `rate` file=`46` db=`47`");
  ASSERT_TRUE(import_file(path, 0, false, session).ok);
  EXPECT_EQ(stake_of(session, 7), "10.00");
}

TEST_F(CsvImport, RefusedFilesLeaveTheDatabaseAsItWas) {
  const std::string session = start_session();
  ASSERT_TRUE(bet(session, 9, "2127659.57", 0).ok);
  const std::string own = exported(session);
  const std::string rows = "number,amount,zodiac\n'01,1.00,x\n";
  const std::string mapping = zodiac::write_snapshot_json(zodiac::generate_by_rule(zodiac::Zodiac::Horse));

  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> target;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"no schema line", "# rate=47\n" + rows, session, ErrorCode::SchemaUnknown,
       "SCHEMA_UNKNOWN: missing schema_version header"},
      {"schema 0", "# schema_version=0\n" + rows, session, ErrorCode::DbError, "CSV_PARSE: unsupported schema: 0"},
      {"schema 3", "# schema_version=3\n" + rows, session, ErrorCode::SchemaTooNew, "SCHEMA_TOO_NEW: schema_version > 2"},
      {"schema not a number", "# schema_version=abc\n" + rows, session, ErrorCode::DbError,
       "CSV_PARSE: schema_version not u32 at line 0: invalid digit found in string"},
      {"v1 without a target", "# schema_version=1\n# rate=47\n# balance=1\n" + rows, std::nullopt,
       ErrorCode::LegacyRequiresTarget, "LEGACY_REQUIRES_TARGET: v1 file must merge into a current session"},
      {"v1 with an unknown target", "# schema_version=1\n# rate=47\n# balance=1\n" + rows, "nope",
       ErrorCode::SessionNotFound, "SESSION_NOT_FOUND: `nope`"},
      {"v1 without a balance", "# schema_version=1\n# rate=47\n" + rows, session, ErrorCode::SchemaFieldMissing,
       "SCHEMA_FIELD_MISSING: `balance`"},
      {"v2 without a period", replace(own, "# period_id=2026001\n", ""), session, ErrorCode::SchemaFieldMissing,
       "SCHEMA_FIELD_MISSING: `period_id`"},
      {"v2 id not a uuid", replace(own, "# session_id=" + session, "# session_id=abc"), session,
       ErrorCode::SchemaFieldMissing, "SCHEMA_FIELD_MISSING: `session_id`"},
      {"bad rate", replace(own, "# rate=47", "# rate=0"), session, ErrorCode::DbError, "CSV_PARSE: rate: RATE_INVALID"},
      {"bad balance", replace(own, "# balance=500000.00", "# balance=1.001"), session, ErrorCode::DbError,
       "CSV_PARSE: balance: AMOUNT_TOO_MANY_DECIMALS"},
      {"bad mapping", replace(own, "\"currentZodiac\":\"马\"", "\"currentZodiac\":\"馬\""), session, ErrorCode::DbError,
       "CSV_PARSE: zodiac_mapping: unknown zodiac in snapshot: 馬"},
      {"a sum above the largest amount", replace(own, "'09,2127659.57,", "'09,99999999.00,"), session, ErrorCode::DbError,
       "CSV_PARSE: amount overflow accumulating number 9"},
      {"a payout above the largest amount", replace(own, "'09,2127659.57,", "'09,0.00,") + "1,2127660\n", session,
       ErrorCode::DbError, "CSV_PARSE: payout overflow on number 1"},
      {"a new session with a payout above the largest amount", foreign_header() + "number,amount,zodiac\n'01,2127660.00,x\n",
       session, ErrorCode::DbError, "CSV_PARSE: payout overflow on number 1"},
      {"a new session with a made-up date", foreign_header("11111111-2222-4333-8444-555555555555", "2026-02-30") + rows,
       session, ErrorCode::DbError, "CSV_PARSE: effective_date: not a YYYY-MM-DD date: `2026-02-30`"},
      {"a new session without a year label",
       replace(foreign_header(), "# zodiac_year=丙午马年", "# zodiac_year=") + rows, session, ErrorCode::DbError,
       "CSV_PARSE: zodiac_year: not a zodiac year label: ``"},
      // Each of the 49 stakes pays out within bounds, but together they pass the largest amount:
      // such a session's snapshot could never be built again.
      {"a new session whose total overflows", foreign_header() + all_numbers("2127659.57"), session,
       ErrorCode::AmountOverflow, "AMOUNT_OVERFLOW: total exceeds max"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write("bad.csv", c.text);
    const std::string before = ledger_state();
    for (const bool dry_run : {true, false}) {
      const csv::ImportResult result = import_file(path, 1, dry_run, c.target);
      const nlohmann::ordered_json refusal{{"ok", false}, {"code", std::string(error_code_name(c.code))}, {"message", c.message}};
      EXPECT_EQ(csv::write_import_result(result), refusal.dump())
          << (dry_run ? "dry run" : "apply");
      EXPECT_EQ(ledger_state(), before);
    }
  }
}

TEST_F(CsvImport, AnExistingSessionWhoseTotalWouldOverflowIsRefused) {
  const std::string session = start_session();
  const fs::path path = write("total.csv", exported(session) + all_numbers("2127659.57"));
  const std::string before = ledger_state();
  for (const bool dry_run : {true, false}) {
    EXPECT_EQ(csv::write_import_result(import_file(path, 0, dry_run)),
              R"({"ok":false,"code":"AMOUNT_OVERFLOW","message":"AMOUNT_OVERFLOW: total exceeds max"})");
    EXPECT_EQ(ledger_state(), before);
  }
}

TEST_F(CsvImport, WhatCannotBeReadIsRefusedBeforeTheDatabase) {
  start_session();
  fs::create_directory(file("dir.csv"));
  const std::string too_long = foreign_header() + std::string(csv::MAX_SESSION_FILE_BYTES, '#');
  struct Case {
    fs::path path;
    std::string message;
  } cases[] = {
      {"relative.csv", "UNAUTHORIZED_PATH: `not absolute: `relative.csv``"},
      {file("missing.csv"), "CSV_IO: No such file or directory"},
      {file("dir.csv"), "UNAUTHORIZED_PATH: `not a regular file: `" + file("dir.csv").string() + "``"},
      {write("long.csv", too_long), "CSV_IO: file is longer than 1048576 bytes"},
      {write("latin1.csv", "# schema_version=2\n# period_id=caf\xE9\n"), "CSV_PARSE: utf8: invalid utf-8 sequence of 1 bytes from index 34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(import_file(c.path, 0, true).message, c.message);
  }
}

// A line of this process's status in KiB: "VmRSS:" (resident now), "VmHWM:" (its peak since the
// last reset).
long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

TEST(CsvFileRead, AFileIsReadIntoRoomOfItsOwnSizeWhateverTheCap) {
  kestrova::testing::TempDir dir;
  const fs::path small = dir / "small.csv";
  write_file(small, "# schema_version=2\nnumber,amount,zodiac\n7,10.00,马\n");
  const fs::path at_cap = dir / "at-cap.csv";
  write_file(at_cap, std::string(4096, '#'));

  // A cap of 256 MiB: a buffer of the cap's size, filled, would raise the peak by that much.
  constexpr std::size_t cap = 256u << 20;
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before = status_kib("VmRSS:");
  auto read = csv::read_session_file(small, cap);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, read_file(small));
  EXPECT_LT(status_kib("VmHWM:") - before, 32 * 1024) << "KiB more at the peak";

  // The cap still holds exactly: a file of the cap's length is read whole, one byte more is not.
  auto whole = csv::read_session_file(at_cap, 4096);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 4096u);
  auto longer = csv::read_session_file(at_cap, 4095);
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(csv::fmt_csv_error(longer.error()), "CSV_IO: file is longer than 4095 bytes");
}

TEST_F(CsvImport, AHeaderValueThatExportRefusesIsNeverStored) {
  const std::string session = start_session();
  const std::string own = exported(session);
  const std::string controls[] = {"\t", "\r", std::string(1, '\0'), "\x01", "\x1f", "\x7f"};
  const struct {
    const char* key;
    std::string valid;
    std::size_t cut;  // where the byte goes: inside the value, never inside a character
  } keys[] = {{"period_id", "2026001", 4}, {"effective_date", "2026-05-01", 4}, {"zodiac_year", "丙午马年", 6}};
  auto stored = db::load_session_by_id(db(), session);
  ASSERT_TRUE(stored.has_value() && stored->has_value());

  for (const auto& key : keys) {
    for (const std::string& control : controls) {
      const std::string value = key.valid.substr(0, key.cut) + control + key.valid.substr(key.cut);
      SCOPED_TRACE(std::string(key.key) + " with byte " + std::to_string(static_cast<unsigned char>(control[0])));
      // Export refuses a session holding the value...
      db::Session holding = **stored;
      if (std::string_view(key.key) == "period_id") holding.period_id = value;
      if (std::string_view(key.key) == "effective_date") holding.effective_date = value;
      if (std::string_view(key.key) == "zodiac_year") holding.zodiac_year = value;
      auto written = csv::write_session_csv(holding, {}, "2026-05-01T02:00:00Z");
      ASSERT_FALSE(written.has_value());
      const std::string message = csv::fmt_csv_error(written.error());
      EXPECT_EQ(message, "CSV_HEADER: `" + std::string(key.key) +
                             "` holds a control character and cannot be written to a session file");

      // ...and import refuses to store it, into the stored session or as a new one.
      const nlohmann::ordered_json refusal{{"ok", false}, {"code", "DOMAIN_ERROR"}, {"message", message}};
      const std::string foreign = foreign_header("11111111-2222-4333-8444-555555555555", "2026-05-01") +
                                  "number,amount,zodiac\n'01,1.00,x\n";
      for (const std::string& file : {own, foreign}) {
        const fs::path path = write("control.csv", with_header(file, key.key, value));
        const std::string before = ledger_state();
        for (const bool dry_run : {true, false}) {
          EXPECT_EQ(csv::write_import_result(import_file(path, 0, dry_run)), refusal.dump())
              << (dry_run ? "dry run" : "apply");
          EXPECT_EQ(ledger_state(), before);
        }
      }
    }
  }
}

namespace {

// A file of one session, not stored, of the day `date`, holding 10.00 on number 7; imported at
// 22:01 in Beijing on 2026-11-21, after that day's draw (8) and the one before (7 on 2026-11-20).
struct DayCase {
  const char* name;
  std::string date;
  std::string created_at;                   // as the import stamps it
  std::optional<std::string> own_result;    // its profit or loss against the draw of its day
  std::optional<std::string> month_total;   // November with the working session's +1.00
  std::uint32_t days_with_draw;
  std::uint32_t days_without_draw;
};

void PrintTo(const DayCase& c, std::ostream* out) { *out << c.name; }

class CsvImportOfADay : public CsvImport, public ::testing::WithParamInterface<DayCase> {};

constexpr const char* IMPORTED_ID = "11111111-2222-4333-8444-555555555555";

}  // namespace

TEST_P(CsvImportOfADay, CountsOnItsOwnDayAndNeverBecomesTheWorkingSession) {
  const DayCase& c = GetParam();
  set_now("2026-11-21T14:00:00Z");
  insert_draw("2026-11-20", 7, "2026-11-20 21:30:00", 1795181460);
  insert_draw("2026-11-21", 8, "2026-11-21 21:30:00", 1795267860);
  const std::string working = start_session();
  ASSERT_TRUE(bet(working, 20, "1", 0).ok);

  set_now("2026-11-21T14:01:00Z");
  const fs::path path = write("day.csv", foreign_header(IMPORTED_ID, c.date) + "number,amount,zodiac\n'07,10.00,x\n");
  const csv::ImportResult dry = import_file(path, 0, true);
  ASSERT_TRUE(dry.ok) << dry.message.value_or("");
  EXPECT_EQ(dry.preview->diff->target, (csv::ImportTarget{IMPORTED_ID, "FOREIGN", c.date, c.date}));
  const csv::ImportResult applied = import_file(path, 0, false);
  ASSERT_TRUE(applied.ok) << applied.message.value_or("");
  EXPECT_EQ(scalar_text(std::string("SELECT created_at || ' ' || effective_date FROM session WHERE id = '") +
                        IMPORTED_ID + "'"),
            c.created_at + " " + c.date);
  EXPECT_EQ(applied.preview->snapshot->session_profit_loss, c.own_result);

  // After a restart the page starts the day's session again: the one it worked in.
  set_now("2026-11-21T14:05:00Z");
  const ledger::MutationResult restarted = ledger::start_new_session(db(), {"UI-SMOKE-01", "500000.00", "47"}, context());
  ASSERT_TRUE(restarted.ok) << restarted.message.value_or("");
  EXPECT_EQ(restarted.snapshot->session_id, working);
  EXPECT_EQ(restarted.new_revision, 1u);
  auto current = ledger::current_session_snapshot(db(), now());
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->session_id, working);
  EXPECT_EQ(scalar_int("SELECT count(*) FROM session"), 2);

  // The reports count it on its own day.
  auto day = draws::day_summary(db(), c.date, now());
  ASSERT_TRUE(day.has_value()) << day.error();
  EXPECT_NE(std::find(day->top_numbers.begin(), day->top_numbers.end(), draws::TopNumber{7, "10.00"}),
            day->top_numbers.end())
      << draws::write_day_summary(*day);
  if (c.date != "2026-11-21") {
    auto today = draws::day_summary(db(), "2026-11-21", now());
    ASSERT_TRUE(today.has_value());
    EXPECT_EQ(draws::write_day_summary(*today),
              R"({"date":"2026-11-21","totalAmount":"1.00","totalEntries":1,"topNumbers":[{"number":20,"amount":"1.00"}],)"
              R"("profitLoss":"+1.00"})");
  }
  auto calendar = draws::list_history_dates(db(), 1793462400, 1796054400);  // November in Beijing
  ASSERT_TRUE(calendar.has_value()) << calendar.error();
  const auto listed = std::find_if(calendar->begin(), calendar->end(), [&](const draws::HistoryDay& d) { return d.date == c.date; });
  ASSERT_NE(listed, calendar->end()) << draws::write_history_days(*calendar);
  auto month = ledger::month_profit_loss(db(), "2026-11", now());
  ASSERT_TRUE(month.has_value()) << month.error();
  EXPECT_EQ(*month, (ledger::MonthProfitLoss{"2026-11", c.month_total, c.days_with_draw, c.days_without_draw}));
}

INSTANTIATE_TEST_SUITE_P(
    Days, CsvImportOfADay,
    ::testing::Values(DayCase{"TheDayBefore", "2026-11-20", "2026-11-20T00:00:00Z", "-460.00", "-459.00", 2, 0},
                      DayCase{"Today", "2026-11-21", "2026-11-21T14:01:00Z", "+10.00", "+11.00", 1, 0},
                      DayCase{"ALaterDay", "2026-11-25", "2026-11-25T00:00:00Z", std::nullopt, "+1.00", 1, 1}),
    [](const ::testing::TestParamInfo<DayCase>& info) { return std::string(info.param.name); });

namespace {

// Two databases: this test's, where sessions are made and exported, and another machine's.
class CsvImportElsewhere : public CsvImport {
 protected:
  void SetUp() override {
    CsvImport::SetUp();
    auto opened = db::open_database(m_dir / "other.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    m_other.emplace(std::move(*opened));
    ASSERT_TRUE(db::run_migrations(*m_other, db::program_migrations()).has_value());
  }

  db::Connection& other() { return *m_other; }

  csv::ImportResult import_elsewhere(const fs::path& path, std::uint64_t base, bool dry_run) {
    return csv::import_session_csv(other(), csv::ImportRequest{path, base, dry_run, std::nullopt, false}, roots(),
                                   context());
  }

  std::string other_text(const std::string& sql) {
    auto statement = db::Statement::prepare(other(), sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    if (!statement || !statement->step().value_or(false)) return "<no row>";
    return statement->column_text(0).value_or("<not text>");
  }

  std::int64_t other_int(const std::string& sql) {
    auto statement = db::Statement::prepare(other(), sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    if (!statement || !statement->step().value_or(false)) return -1;
    return statement->column_int64(0).value_or(-1);
  }

  // The session the page starts on a machine: every day's is named alike.
  std::string start_day_session(db::Connection& machine) {
    const ledger::MutationResult started =
        ledger::start_new_session(machine, {"UI-SMOKE-01", "500000.00", "47"}, context());
    EXPECT_TRUE(started.ok) << started.message.value_or("");
    return started.snapshot ? started.snapshot->session_id : std::string();
  }

  std::optional<db::Connection> m_other;
};

}  // namespace

TEST_F(CsvImportElsewhere, ASessionCountsOnTheSameBeijingDayOnTheMachineItIsImportedOn) {
  // Started and bet on at 04:50 in Beijing on 2026-12-17: its effective date is the UTC 12-16.
  set_now("2026-12-16T20:50:00Z");
  const std::string session = start_session();
  ASSERT_TRUE(bet(session, 7, "10", 0).ok);
  const std::string text = exported(session);
  EXPECT_NE(text.find("\n# effective_date=2026-12-16\n# created_at=2026-12-16T20:50:00Z\n# zodiac_year="),
            std::string::npos);
  const fs::path path = write("early.csv", text);

  // Imported later that day on another machine, whatever the hour there.
  set_now("2026-12-17T03:00:00Z");
  const csv::ImportResult dry = import_elsewhere(path, 0, true);
  ASSERT_TRUE(dry.ok) << dry.message.value_or("");
  EXPECT_EQ(dry.preview->diff->target, (csv::ImportTarget{session, "2026001", "2026-12-16", "2026-12-17"}));
  ASSERT_TRUE(import_elsewhere(path, 0, false).ok);
  EXPECT_EQ(other_text("SELECT created_at || ' ' || effective_date FROM session"), "2026-12-16T20:50:00Z 2026-12-16");
  for (db::Connection* machine : {&db(), &other()}) {
    auto day = draws::day_summary(*machine, "2026-12-17", now());
    ASSERT_TRUE(day.has_value()) << day.error();
    EXPECT_EQ(day->total_amount, "10.00") << draws::write_day_summary(*day);
    auto before = draws::day_summary(*machine, "2026-12-16", now());
    ASSERT_TRUE(before.has_value()) << before.error();
    EXPECT_EQ(before->total_amount, "0.00") << draws::write_day_summary(*before);
  }
}

namespace {

// The same period on two machines on one Beijing day, 2026-12-17: one session started at 07:59
// there (its effective date the UTC 12-16), the other at 09:00 (12-17).
struct OneDayCase {
  const char* name;
  const char* file_made_at;      // when the exported session was started
  const char* file_date;
  const char* day_session_at;    // when the importing machine's session was started
  const char* day_session_date;
};

void PrintTo(const OneDayCase& c, std::ostream* out) { *out << c.name; }

class CsvImportOfOneDay : public CsvImportElsewhere, public ::testing::WithParamInterface<OneDayCase> {};

}  // namespace

TEST_P(CsvImportOfOneDay, APeriodOnOneBeijingDayIsOneSessionWhateverItsEffectiveDate) {
  const OneDayCase& c = GetParam();
  set_now(c.file_made_at);
  const std::string made = start_day_session(db());
  ASSERT_TRUE(bet(made, 7, "10", 0).ok);
  const std::string text = exported(made);
  EXPECT_NE(text.find(std::string("\n# effective_date=") + c.file_date + "\n"), std::string::npos);
  const fs::path path = write("made-elsewhere.csv", text);

  set_now(c.day_session_at);
  const std::string day = start_day_session(other());
  ASSERT_TRUE(ledger::place_bet(other(), {day, 3, "5", 0}, context()).ok);

  set_now("2026-12-17T03:00:00Z");
  const csv::ImportResult dry = import_elsewhere(path, 1, true);
  ASSERT_TRUE(dry.ok) << dry.message.value_or("");
  EXPECT_FALSE(dry.preview->diff->will_create_session);
  EXPECT_EQ(dry.preview->diff->target, (csv::ImportTarget{day, "UI-SMOKE-01", c.day_session_date, "2026-12-17"}));
  EXPECT_TRUE(dry.preview->diff->immutable_conflicts.empty());
  EXPECT_EQ(dry.preview->diff->bet_entries_diff, (std::vector<csv::BetDiffRow>{{7, "0.00", "10.00"}}));
  EXPECT_EQ(dry.preview->warnings,
            (std::vector<std::string>{"cross_device_session_id_override: file=" + made + " db=" + day}));

  const csv::ImportResult applied = import_elsewhere(path, 1, false);
  ASSERT_TRUE(applied.ok) << applied.message.value_or("");
  EXPECT_EQ(applied.preview->snapshot->session_id, day);
  EXPECT_EQ(applied.new_revision, 2u);

  // Importing again is one more merge into the same session, which adds the file's stakes once
  // more; the dry run shows it first, and undo takes it back whole.
  const csv::ImportResult again = import_elsewhere(path, 2, true);
  ASSERT_TRUE(again.ok) << again.message.value_or("");
  EXPECT_EQ(again.preview->diff->target.session_id, day);
  EXPECT_EQ(again.preview->diff->bet_entries_diff, (std::vector<csv::BetDiffRow>{{7, "10.00", "20.00"}}));
  ASSERT_TRUE(import_elsewhere(path, 2, false).ok);
  EXPECT_EQ(other_text("SELECT amount FROM bet_entry WHERE number = 7"), "20.00");
  ASSERT_TRUE(ledger::undo_last_group(other(), day, 3, context()).ok);

  EXPECT_EQ(other_int("SELECT count(*) FROM session"), 1);
  EXPECT_EQ(other_text("SELECT group_concat(number || ':' || amount, ' ') FROM (SELECT * FROM bet_entry ORDER BY number)"),
            "3:5.00 7:10.00");
  // The page started again lands on that one session, and the day counts its stakes once.
  const ledger::MutationResult restarted = ledger::start_new_session(other(), {"UI-SMOKE-01", "500000.00", "47"}, context());
  ASSERT_TRUE(restarted.ok) << restarted.message.value_or("");
  EXPECT_EQ(restarted.snapshot->session_id, day);
  auto summary = draws::day_summary(other(), "2026-12-17", now());
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->total_amount, "15.00") << draws::write_day_summary(*summary);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, CsvImportOfOneDay,
    ::testing::Values(OneDayCase{"TheFileWasMadeBeforeEightInBeijing", "2026-12-16T23:59:00Z", "2026-12-16",
                                 "2026-12-17T01:00:00Z", "2026-12-17"},
                      OneDayCase{"TheDaysSessionWasStartedBeforeEightInBeijing", "2026-12-17T01:00:00Z", "2026-12-17",
                                 "2026-12-16T23:59:00Z", "2026-12-16"}),
    [](const ::testing::TestParamInfo<OneDayCase>& info) { return std::string(info.param.name); });

TEST_F(CsvImport, WithoutItsCreationTimeAFileOfTodayIsJudgedOnTheCalendarOfItsDate) {
  struct Case {
    const char* name;
    const char* now;
    const char* date;
    const char* created_at;  // as the import stamps it
    const char* beijing_date;
  } cases[] = {
      // 05:00 in Beijing on 12-17 is still 12-16 in UTC: the day's own file is today's.
      {"the day's own file before 08:00 in Beijing", "2026-12-16T21:00:00Z", "2026-12-16", "2026-12-16T21:00:00Z",
       "2026-12-17"},
      {"the day's own file after 08:00 in Beijing", "2026-12-17T02:00:00Z", "2026-12-17", "2026-12-17T02:00:00Z",
       "2026-12-17"},
      {"the file of the day before", "2026-12-17T02:00:00Z", "2026-12-16", "2026-12-16T00:00:00Z", "2026-12-16"},
      {"a file of the next UTC day", "2026-12-16T21:00:00Z", "2026-12-17", "2026-12-17T00:00:00Z", "2026-12-17"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "11111111-2222-4333-8444-" + std::string(11, '0') + std::to_string(++n);
    const fs::path path = write("no-time.csv", replace(foreign_header(id, c.date), "FOREIGN", "P-" + std::to_string(n)) +
                                                   "number,amount,zodiac\n'07,10.00,x\n");
    set_now(c.now);
    const csv::ImportResult dry = import_file(path, 0, true);
    ASSERT_TRUE(dry.ok) << dry.message.value_or("");
    EXPECT_TRUE(dry.preview->diff->will_create_session);
    EXPECT_EQ(dry.preview->diff->target.beijing_date, c.beijing_date);
    ASSERT_TRUE(import_file(path, 0, false).ok);
    EXPECT_EQ(scalar_text("SELECT created_at FROM session WHERE id = '" + id + "'"), c.created_at);
  }
}

TEST_F(CsvImport, ACreationTimeReadsWithinTheKeptYearsAndIsRefusedForWhatItIsOtherwise) {
  const std::string session = start_session();
  const std::string own = exported(session);
  const std::string unreadable = "CSV_PARSE: created_at: not an RFC 3339 time: `";
  const std::string outside = "CSV_PARSE: created_at: outside the times this program keeps (the years 1678 to 2261 in UTC): `";
  struct Case {
    const char* value;
    std::optional<std::string> stored;  // as a new session keeps it; none: refused
    std::string refusal;
  } cases[] = {
      {"yesterday", std::nullopt, unreadable},
      {"2026-12-16", std::nullopt, unreadable},
      {"2026-12-16T25:00:00Z", std::nullopt, unreadable},
      // Well-formed, but no instant the program keeps.
      {"9999-12-31T15:59:59Z", std::nullopt, outside},
      {"9999-12-31T23:00:00-02:00", std::nullopt, outside},  // the year 10000 in UTC
      {"0000-01-01T00:00:00Z", std::nullopt, outside},
      {"1677-12-31T23:59:59.999999999Z", std::nullopt, outside},
      {"1678-01-01T07:59:59+08:00", std::nullopt, outside},
      {"2262-01-01T00:00:00Z", std::nullopt, outside},
      // The edges of the kept years, judged in UTC.
      {"1678-01-01T00:00:00Z", "1678-01-01T00:00:00Z", ""},
      {"2262-01-01T07:59:59.5+08:00", "2261-12-31T23:59:59.500Z", ""},
      {"2261-12-31T23:59:59.999999999Z", "2261-12-31T23:59:59.999999999Z", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string id = "11111111-2222-4333-8444-" + fmt_uuid(++n).substr(24);
    const std::string foreign = replace(foreign_header(id), "FOREIGN", "P-" + std::to_string(n)) + "# created_at=" + c.value +
                                "\nnumber,amount,zodiac\n'01,1.00,x\n";
    for (const std::string& text : {with_header(own, "created_at", c.value), foreign}) {
      const fs::path path = write("time.csv", text);
      const std::string before = ledger_state();
      for (const bool dry_run : {true, false}) {
        const csv::ImportResult result = import_file(path, static_cast<std::uint64_t>(revision_of(session)), dry_run);
        if (c.stored) {
          EXPECT_TRUE(result.ok) << result.message.value_or("");
        } else {
          EXPECT_EQ(result.message, c.refusal + c.value + "`");
          EXPECT_EQ(ledger_state(), before);
        }
      }
    }
    if (!c.stored) continue;
    // The new session keeps the instant, and its own file carries it again.
    EXPECT_EQ(scalar_text("SELECT created_at FROM session WHERE id = '" + id + "'"), *c.stored);
    EXPECT_NE(exported(id).find("\n# created_at=" + *c.stored + "\n"), std::string::npos);
  }

  // A stored time outside the kept years is left out of the file, which then reads as untimed.
  exec("UPDATE session SET created_at = '2262-01-01T00:00:00Z' WHERE id = '" + session + "'");
  const std::string untimed = exported(session);
  EXPECT_EQ(untimed.find("# created_at="), std::string::npos);
  EXPECT_TRUE(import_file(write("untimed.csv", untimed), 1, true).ok);
}

TEST_F(CsvImport, APeriodIdIsMatchedOnlyWithinTheBeijingDayTheFileWasMadeOn) {
  // The page names every day's session alike; these two share the UTC date 2026-12-16.
  set_now("2026-12-16T02:00:00Z");  // 10:00 on 12-16 in Beijing
  const std::string yesterday = start_session();
  set_now("2026-12-16T21:13:00Z");  // 05:13 on 12-17 in Beijing
  const std::string today = start_session();
  ASSERT_NE(yesterday, today);
  const std::string own = exported(yesterday);
  const std::string other_device = replace(own, "# session_id=" + yesterday, "# session_id=AAAAAAAA-0000-4000-8000-000000000000");

  struct Case {
    const char* created_at;
    std::optional<std::string> target;  // none: the file finds no session and makes its own
    const char* beijing_date;
  } cases[] = {
      {"2026-12-16T02:30:00Z", yesterday, "2026-12-16"},
      {"2026-12-16T15:59:59.999Z", yesterday, "2026-12-16"},  // the last instant of 12-16 in Beijing
      {"2026-12-16T16:00:00Z", today, "2026-12-17"},          // the first of 12-17
      {"2026-12-17T05:40:00+08:00", today, "2026-12-17"},
      // A session of 12-15 in Beijing with the same effective date was never made here.
      {"2026-12-15T15:00:00Z", std::nullopt, "2026-12-15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created_at);
    const fs::path path = write("same-name.csv", with_header(other_device, "created_at", c.created_at));
    const csv::ImportResult dry = import_file(path, 0, true);
    ASSERT_TRUE(dry.ok) << dry.message.value_or("");
    EXPECT_EQ(dry.preview->diff->will_create_session, !c.target.has_value());
    EXPECT_EQ(dry.preview->diff->target.session_id, c.target.value_or("AAAAAAAA-0000-4000-8000-000000000000"));
    EXPECT_EQ(dry.preview->diff->target.beijing_date, c.beijing_date);
  }

  // A file without the line keeps the look-up by period id and date alone: the newest.
  std::string untimed = other_device;
  const auto line = untimed.find("# created_at=");
  ASSERT_NE(line, std::string::npos);
  untimed.erase(line, untimed.find('\n', line) + 1 - line);
  const csv::ImportResult dry = import_file(write("untimed.csv", untimed), 0, true);
  ASSERT_TRUE(dry.ok) << dry.message.value_or("");
  EXPECT_EQ(dry.preview->diff->target.session_id, today);

  // The apply goes where the dry run said: yesterday's stakes stay in yesterday's session.
  const fs::path path = write("apply.csv", replace(with_header(other_device, "created_at", "2026-12-16T02:30:00Z"),
                                                   "'09,0.00,", "'09,4.00,"));
  ASSERT_TRUE(import_file(path, 0, false).ok);
  EXPECT_EQ(stake_of(yesterday, 9), "4.00");
  EXPECT_EQ(stake_of(today, 9), "<no row>");
}

TEST_F(CsvImport, AnApplyPromisedANewSessionIsStaleOnceThatSessionExists) {
  start_session();
  const fs::path path = write("new.csv", foreign_header() + "number,amount,zodiac\n'07,10.00,x\n");
  // Two previews of the same file, both before either apply.
  for (int preview = 0; preview < 2; ++preview) {
    const csv::ImportResult dry = import_file(path, 0, true);
    ASSERT_TRUE(dry.ok);
    EXPECT_TRUE(dry.preview->diff->will_create_session);
    EXPECT_EQ(dry.new_revision, 0u);
  }
  ASSERT_TRUE(import_file(path, 0, false, std::nullopt, true).ok);
  const std::string created = "11111111-2222-4333-8444-555555555555";
  EXPECT_EQ(stake_of(created, 7), "10.00");

  const std::string before = ledger_state();
  EXPECT_EQ(csv::write_import_result(import_file(path, 0, false, std::nullopt, true)),
            R"({"ok":false,"code":"STALE_REVISION","message":"STALE_REVISION: base=0, server=0; session `)" + created +
                R"(` was created after the preview","serverRevision":0})");
  EXPECT_EQ(ledger_state(), before);
  EXPECT_EQ(stake_of(created, 7), "10.00");

  // An apply of a preview that found the session merges as before.
  ASSERT_TRUE(import_file(path, 0, false).ok);
  EXPECT_EQ(stake_of(created, 7), "20.00");
}

TEST_F(CsvImport, AFileOfManyBadLinesListsTheFirstWarningsAndCountsTheRest) {
  const std::string session = start_session();
  // The session's own export with 63,000 blank lines, and a balance that changes.
  const std::string text = replace(exported(session), "# balance=500000.00", "# balance=400000.00") +
                           std::string(63'000, '\n');
  const fs::path path = write("blank.csv", text);
  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "apply");
    const csv::ImportResult result = import_file(path, 0, dry_run);
    ASSERT_TRUE(result.ok) << result.message.value_or("");
    ASSERT_EQ(result.preview->warnings.size(), csv::MAX_LISTED_WARNINGS);
    EXPECT_EQ(result.preview->warnings.back(), "ignored_malformed_row: ``");
    // The apply's balance note comes after them all and is counted with them.
    EXPECT_EQ(result.preview->warnings_omitted, dry_run ? 62'900u : 62'901u);
    const Json written = reply(result);
    EXPECT_EQ(written["snapshot"]["warningsOmitted"], result.preview->warnings_omitted);
    EXPECT_LT(csv::write_import_result(result).size(), 16'384u);
  }
  EXPECT_EQ(scalar_text("SELECT balance FROM session"), "400000.00");
}
