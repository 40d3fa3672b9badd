/*
 * Imports a session CSV file into the database, either as a dry run that reports what would change
 * or as a committed change, and answers with a JSON reply. import_session_csv checks the path,
 * reads and parses the bytes, then dispatches on schema_version: version 1 goes to import_legacy,
 * which needs a session chosen by the caller, and the current version goes to import_current,
 * which finds a stored session by id or by period. Both end in apply_import_to_session, which adds
 * the file's stakes to the stored ones under ledger::run_change. When no session matches,
 * import_as_new_session inserts the session, its stakes and an op-log row in one transaction.
 * Either way a committed import is reloaded by committed_reply and written out by
 * write_import_result.
 */
#include "app/csv/import.hpp"

#include <fmt/format.h>

#include <array>

#include "app/csv/file_io.hpp"
#include "core/json_writer.hpp"
#include "app/ledger/mutation.hpp"
#include "app/ledger/op_log.hpp"
#include "core/beijing_time.hpp"
#include "core/text.hpp"
#include "infra/db/op_log_repo.hpp"

namespace kestrova::csv {
namespace {

using Stakes = std::array<money::Amount, money::MAX_NUMBER + 1>;

// The longest zodiac year label a file may give a new session.
constexpr std::size_t MAX_ZODIAC_YEAR_BYTES = 64;

// A failure reply: only code and message are set, and every other field keeps ImportResult's
// defaults, so write_import_result emits just those.
ImportResult failed(ErrorCode code, std::string message) {
  ImportResult result;
  result.code = code;
  result.message = std::move(message);
  return result;
}

// The reply for a total above the largest amount: such a session could never be shown again.
ImportResult total_overflow() {
  return failed(ErrorCode::AmountOverflow, std::string(ledger::TOTAL_OVERFLOW_MESSAGE));
}

// Each row is a positional three-element array [field, file value, database value], not an object.
void write_field_rows(json::Writer& out, const std::vector<FieldRow>& rows) {
  out.begin_array();
  for (const FieldRow& row : rows) out.begin_array().value(row.field).value(row.file_value).value(row.db_value).end_array();
  out.end_array();
}

// The snapshot and newRevision come only from committed_reply, and the diff only from
// dry_run_reply. The warnings array is left out when empty, and warningsOmitted appears only when
// it is above zero.
void write_preview(json::Writer& out, const ImportPreview& preview) {
  out.begin_object();
  if (preview.snapshot) ledger::write_snapshot(out.key("snapshot"), *preview.snapshot);
  if (preview.new_revision) out.member("newRevision", *preview.new_revision);
  out.member("schemaVersion", preview.schema_version);
  if (!preview.warnings.empty()) {
    out.key("warnings").begin_array();
    for (const std::string& warning : preview.warnings) out.value(warning);
    out.end_array();
  }
  if (preview.warnings_omitted > 0) out.member("warningsOmitted", preview.warnings_omitted);
  if (preview.diff) {
    out.key("diff").begin_object();
    out.member("willCreateSession", preview.diff->will_create_session);
    write_field_rows(out.key("immutableConflicts"), preview.diff->immutable_conflicts);
    write_field_rows(out.key("mutableOverrides"), preview.diff->mutable_overrides);
    out.key("betEntriesDiff").begin_array();
    for (const BetDiffRow& row : preview.diff->bet_entries_diff) {
      // Each stake change is written as [number, before, after], with both amounts as their text
      // form.
      out.begin_array().value(row.number).value(row.before).value(row.after).end_array();
    }
    out.end_array();
    const ImportTarget& target = preview.diff->target;
    out.key("target").begin_object();
    out.member("sessionId", target.session_id);
    out.member("periodId", target.period_id);
    out.member("effectiveDate", target.effective_date);
    out.member("beijingDate", target.beijing_date);
    out.end_object();
    out.end_object();
  }
  out.end_object();
}

// Indexed by the number itself, hence MAX_NUMBER + 1 slots. A number with no stored entry keeps
// its value-initialised amount.
Stakes stakes_of(const std::vector<db::BetEntry>& entries) {
  Stakes stakes{};
  for (const db::BetEntry& entry : entries) stakes[entry.number] = entry.amount;
  return stakes;
}

// A number the file does not name adds nothing.
money::Amount file_amount(const ImportNumbers& numbers, std::uint8_t number) {
  const auto found = numbers.find(number);
  return found == numbers.end() ? money::ZERO_AMOUNT : found->second;
}

// Accepts only the exact YYYY-MM-DD form. For example, 30 February passes the range check on month
// 2 and day 30, but the round trip through day numbers comes back as a day in March, so it is
// refused.
bool is_calendar_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  // Positions 4 and 7 are the hyphens checked above; every other position must be a digit.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const auto number = [&](std::size_t from, std::size_t count) {
    unsigned value = 0;
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
    return value;
  };
  const unsigned year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  // A day that does not exist (31 April, 29 February of a common year) comes back as another.
  const beijing_time::CivilDate back = beijing_time::civil_from_days(beijing_time::days_from_civil(year, month, day));
  return back.year == year && back.month == month && back.day == day;
}

// What a new session takes over from the file unchecked elsewhere: its date and year label.
std::expected<void, CsvError> check_new_session_fields(const ImportSource& source) {
  // Used only for a session the import creates. An existing session's date and label are compared
  // with the file rather than checked.
  if (!is_calendar_date(source.effective_date)) {
    return std::unexpected(CsvError::parse(fmt::format("effective_date: not a YYYY-MM-DD date: `{}`", source.effective_date)));
  }
  // The label must not be blank and may be at most 64 bytes long.
  if (text::is_blank(source.zodiac_year) || source.zodiac_year.size() > MAX_ZODIAC_YEAR_BYTES) {
    return std::unexpected(CsvError::parse(fmt::format("zodiac_year: not a zodiac year label: `{}`", source.zodiac_year)));
  }
  return {};
}

// Days since 1970-01-01 of the UTC date of a Unix second.
std::int64_t utc_day_number(std::int64_t unix_seconds) {
  // C++ integer division truncates toward zero, so a negative second needs one day less. For
  // example, -1 gives 0 with remainder -1, and the decrement makes it day -1, the last day before
  // 1970.
  std::int64_t day = unix_seconds / beijing_time::SECONDS_PER_DAY;
  if (unix_seconds % beijing_time::SECONDS_PER_DAY < 0) --day;
  return day;
}

// The UTC calendar date of an instant: the calendar a session's effective date belongs to.
std::string utc_date_text(std::int64_t unix_seconds) {
  return beijing_time::date_text(beijing_time::civil_from_days(utc_day_number(unix_seconds)));
}
std::string utc_date_text(beijing_time::Instant instant) { return utc_date_text(beijing_time::unix_seconds_of(instant)); }

// The creation instant of a session an import makes. Reports and the session's own result take
// its day from it: the file's own instant when it has one; otherwise the import's time for a
// file of today and 00:00 UTC of its effective date for a file of another day.
std::expected<std::string, std::string> imported_creation_time(const ImportSource& source, beijing_time::Instant now) {
  // A file instant that was accepted lies within the kept years, so its formatting is expected to
  // succeed.
  if (source.created_at) return beijing_time::format_rfc3339_utc(*source.created_at);
  // An effective date that is today's UTC date takes the import's own instant. Any other date,
  // such as a file from two days back, becomes that date followed by T00:00:00Z.
  if (source.effective_date == utc_date_text(now)) return beijing_time::format_rfc3339_utc(now);
  return source.effective_date + "T00:00:00Z";
}

// The Beijing day of a creation time as stored; `fallback` when it does not read.
std::string beijing_day_of(std::string_view created_at, std::string_view fallback) {
  // A stored time that does not read falls back to the given text, which the callers pass as the
  // effective date.
  const auto created = beijing_time::parse_rfc3339(created_at);
  if (!created) return std::string(fallback);
  return beijing_time::beijing_date_text(beijing_time::unix_seconds_of(*created));
}

// True when the file carries its creation instant and the session was created on that
// instant's Beijing day: both are then that day's, on which they count in every report.
bool same_beijing_day(const ImportSource& source, const db::Session& session) {
  // False without a file instant, and also when the stored creation time does not parse.
  if (!source.created_at) return false;
  const auto at = beijing_time::parse_rfc3339(session.created_at);
  return at && beijing_time::beijing_date_of(beijing_time::unix_seconds_of(*at)) ==
                   beijing_time::beijing_date_of(beijing_time::unix_seconds_of(*source.created_at));
}

// True when the two effective dates differ only as the UTC dates of two instants of one Beijing
// day do (one of them started before 08:00 there): each is its own creation instant's UTC date.
bool effective_dates_of_one_day(const ImportSource& source, const db::Session& session) {
  // UTC+8 puts a session started at 07:00 Beijing time on the previous UTC date, while one started
  // at 09:00 the same day is on the current one. Both effective dates must match their own
  // instant's UTC date for the difference to be accepted.
  if (!same_beijing_day(source, session)) return false;
  const auto at = beijing_time::parse_rfc3339(session.created_at);
  return source.effective_date == utc_date_text(*source.created_at) &&
         session.effective_date == utc_date_text(beijing_time::unix_seconds_of(*at));
}

// Failures inside the apply of an existing session, coded as every ledger change codes them;
// a stale revision carries no current state.
ImportResult outcome_reply(ledger::MutationOutcome& outcome) {
  // A visitor over every MutationOutcome alternative. The caller handles Committed before calling
  // this, so the Committed branch only keeps the visit complete.
  struct Reply {
    ImportResult operator()(ledger::outcome::Committed&) const { return failed(ErrorCode::DomainError, "committed"); }
    ImportResult operator()(ledger::outcome::Stale& stale) const {
      ImportResult result = failed(ErrorCode::StaleRevision, fmt::format("STALE_REVISION: base={}, server={}",
                                                                         stale.base_revision, stale.server_revision));
      result.server_revision = stale.server_revision;
      return result;
    }
    ImportResult operator()(ledger::outcome::SessionNotFound& missing) const {
      return failed(ErrorCode::SessionNotFound, fmt::format("SESSION_NOT_FOUND: `{}`", missing.session_id));
    }
    ImportResult operator()(ledger::outcome::Database& failure) const {
      return failed(ErrorCode::DbError, failure.error.message);
    }
    ImportResult operator()(ledger::outcome::Repository& failure) const {
      return failed(ErrorCode::DbError, db::fmt_repo_error(failure.error));
    }
    ImportResult operator()(ledger::outcome::Domain& failure) const {
      // A domain failure is told apart only by its text. The "AMOUNT_OVERFLOW: import" raised
      // inside the change lands here as AmountOverflow.
      const bool overflow = failure.message.find("AMOUNT_OVERFLOW") != std::string::npos;
      return failed(overflow ? ErrorCode::AmountOverflow : ErrorCode::DomainError, failure.message);
    }
  };
  return std::visit(Reply{}, outcome);
}

// After a committed apply, how a failed reload is told: an existing session's reload failure
// reads as the session vanished; a new session's tells the repository's own text.
enum class Reload { Existing, Created };

// The reply of a committed apply: the session as stored now.
ImportResult committed_reply(db::Connection& connection, std::string_view session_id, std::uint64_t new_revision,
                             WarningList warnings, const app::Context& context, Reload reload) {
  // The two texts let a reply tell a reload of an existing session from one of a session just
  // created.
  const std::string vanished = reload == Reload::Existing ? "session vanished after import"
                                                          : "session disappeared after import";
  // The session row and its stakes come from one state of the file, whatever another process
  // commits in between.
  auto reading = db::ReadTransaction::begin(connection);
  // Failing to begin the read transaction is reported as a database failure, like a failed load.
  if (!reading) return csv_error_to_outcome(CsvError::database(db::fmt_repo_error(db::RepoError{reading.error()})));
  auto stored = db::load_session_by_id(connection, session_id);
  if (!stored) {
    // For an existing session any load failure reads as "vanished"; for a created one the
    // repository's own error text is kept.
    return csv_error_to_outcome(
        CsvError::database(reload == Reload::Existing ? vanished : db::fmt_repo_error(stored.error())));
  }
  if (!*stored) return csv_error_to_outcome(CsvError::database(vanished));
  // The snapshot is built for the current time of the context, not the time of the change.
  auto snapshot = ledger::build_session_snapshot(connection, **stored, context.now());
  if (!snapshot) return csv_error_to_outcome(CsvError::database(snapshot.error().text()));
  ImportResult result;
  result.ok = true;
  result.new_revision = new_revision;
  // schema_version always reports the current version, even for an imported legacy file.
  result.preview = ImportPreview{.snapshot = std::move(*snapshot),
                                 .new_revision = new_revision,
                                 .schema_version = CURRENT_SCHEMA_VERSION,
                                 .warnings = std::move(warnings.listed),
                                 .warnings_omitted = warnings.omitted,
                                 .diff = std::nullopt};
  return result;
}

// Here the top-level newRevision is the revision the preview was made against: the target's own,
// or 0 for a new session. The preview itself carries no newRevision.
ImportResult dry_run_reply(std::uint64_t revision, WarningList warnings, ImportDiff diff) {
  ImportResult result;
  result.ok = true;
  result.new_revision = revision;
  result.preview = ImportPreview{.snapshot = std::nullopt,
                                 .new_revision = std::nullopt,
                                 .schema_version = CURRENT_SCHEMA_VERSION,
                                 .warnings = std::move(warnings.listed),
                                 .warnings_omitted = warnings.omitted,
                                 .diff = std::move(diff)};
  return result;
}

// The pointer points into parsed.header, so it stays valid only while that map is alive and
// unchanged.
const std::string* header_value(const ParsedSessionCsv& parsed, const std::string& key) {
  const auto found = parsed.header.find(key);
  return found == parsed.header.end() ? nullptr : &found->second;
}

std::expected<money::Rate, CsvError> read_rate(const std::string& text) {
  auto rate = money::parse_rate(text);
  // The prefix names the header, so a bad value reads as "rate: …" followed by the money parser's
  // error text.
  if (!rate) return std::unexpected(CsvError::parse("rate: " + money::fmt_money_error(rate.error())));
  return *rate;
}

std::expected<money::Amount, CsvError> read_balance(const std::string& text) {
  auto balance = money::parse_amount(text);
  if (!balance) return std::unexpected(CsvError::parse("balance: " + money::fmt_money_error(balance.error())));
  return *balance;
}

// The header's creation instant: RFC 3339 with any offset, within the kept years in UTC. A
// well-formed time outside them is refused as such, not as a text that does not read.
std::expected<beijing_time::Instant, CsvError> read_creation_instant(const std::string& text) {
  // The text is first required to parse as RFC 3339; only then is the year range checked, so each
  // failure gets its own message.
  const auto parsed = beijing_time::parse_rfc3339(text);
  if (!parsed) return std::unexpected(CsvError::parse(fmt::format("created_at: not an RFC 3339 time: `{}`", text)));
  const auto instant = instant_of(*parsed);
  if (!instant) {
    return std::unexpected(CsvError::parse(
        fmt::format("created_at: outside the times this program keeps (the years {} to {} in UTC): `{}`",
                    FIRST_KEPT_YEAR, LAST_KEPT_YEAR, text)));
  }
  return *instant;
}

// The stored session the file's period id names. A file that carries its creation instant
// matches the newest session of that period created on that instant's Beijing day, whatever its
// effective date: one period id serves every day, and the effective date is a UTC date, a day
// before the Beijing one for a session started before 08:00. A file without it keeps the match
// of period id and effective date.
std::expected<std::optional<db::Session>, CsvError> find_session_of_period(db::Connection& connection,
                                                                          const ImportSource& source) {
  // Every repository error is turned into a database CsvError through the same helper.
  const auto repo_failure = [](const db::RepoError& error) { return CsvError::database(db::fmt_repo_error(error)); };
  if (!source.created_at) {
    // Without an instant, both the period id and the effective date must match exactly.
    auto found = db::find_session_by_period(connection, source.period_id, source.effective_date);
    if (!found) return std::unexpected(repo_failure(found.error()));
    return std::move(*found);
  }
  // With an instant, the effective date is not used to narrow the search, and the first session in
  // the order the repository returns that shares the Beijing day is taken.
  auto found = db::find_sessions_by_period(connection, source.period_id, std::nullopt);
  if (!found) return std::unexpected(repo_failure(found.error()));
  for (db::Session& session : *found) {
    if (same_beijing_day(source, session)) return std::optional<db::Session>(std::move(session));
  }
  return std::optional<db::Session>{};
}

ImportResult import_current(db::Connection& connection, ParsedSessionCsv parsed, const ImportRequest& request,
                            const app::Context& context) {
  // A file missing any of these seven keys is refused, and the error names the first one missing.
  static const std::array<std::string, 7> required = {"session_id",     "period_id",   "rate",          "balance",
                                                      "effective_date", "zodiac_year", "zodiac_mapping"};
  for (const std::string& key : required) {
    if (header_value(parsed, key) == nullptr) {
      return csv_error_to_outcome(CsvError::of(CsvErrorKind::SchemaFieldMissing, key));
    }
  }
  const std::string& session_id = *header_value(parsed, "session_id");
  // An id that is present but not in UUID form is reported the same way as a missing one.
  if (!is_uuid_text(session_id)) return csv_error_to_outcome(CsvError::of(CsvErrorKind::SchemaFieldMissing, "session_id"));
  auto rate = read_rate(*header_value(parsed, "rate"));
  if (!rate) return csv_error_to_outcome(rate.error());
  auto balance = read_balance(*header_value(parsed, "balance"));
  if (!balance) return csv_error_to_outcome(balance.error());
  // The mapping is parsed from its JSON text, and a parse error is reported with the
  // "zodiac_mapping: " prefix.
  auto mapping = zodiac::read_snapshot_json(*header_value(parsed, "zodiac_mapping"));
  if (!mapping) return csv_error_to_outcome(CsvError::parse("zodiac_mapping: " + zodiac::fmt_snapshot_error(mapping.error())));

  // The values taken over as text: what export would refuse is never stored.
  for (const char* key : {"period_id", "effective_date", "zodiac_year"}) {
    if (auto checked = check_header_value(key, *header_value(parsed, key)); !checked) {
      return csv_error_to_outcome(checked.error());
    }
  }

  std::optional<beijing_time::Instant> created_at;
  // The creation instant is optional, but one that is present and fails to read refuses the whole
  // import.
  if (const std::string* text = header_value(parsed, "created_at")) {
    auto read = read_creation_instant(*text);
    if (!read) return csv_error_to_outcome(read.error());
    created_at = *read;
  }

  const ImportSource source{
      .session_id = session_id,
      .period_id = *header_value(parsed, "period_id"),
      .effective_date = *header_value(parsed, "effective_date"),
      .zodiac_year = *header_value(parsed, "zodiac_year"),
      .mapping = std::move(*mapping),
      .rate = *rate,
      .balance = *balance,
      .numbers = collect_import_numbers(parsed.rows),
      .created_at = created_at,
  };

  // The session id is tried first. Only when no session has that id does the period search run,
  // and then apply_import_to_session warns that the ids differ.
  auto target = db::load_session_by_id(connection, source.session_id);
  if (!target) return csv_error_to_outcome(CsvError::database(db::fmt_repo_error(target.error())));
  if (!*target) {
    auto by_period = find_session_of_period(connection, source);
    if (!by_period) return csv_error_to_outcome(by_period.error());
    *target = std::move(*by_period);
  }
  // A dry run skips this check, so its preview still shows the import applying to the session
  // found now.
  if (request.expects_new_session && !request.dry_run && *target) {
    // The preview promised a new session; the one found now was made after it.
    ImportResult stale = failed(ErrorCode::StaleRevision,
                                fmt::format("STALE_REVISION: base={}, server={}; session `{}` was created after the preview",
                                            request.base_revision, (*target)->revision, (*target)->id));
    stale.server_revision = (*target)->revision;
    return stale;
  }
  if (*target) {
    return apply_import_to_session(connection, **target, source, request.base_revision, request.dry_run, false,
                                   std::move(parsed.warnings), context);
  }
  return import_as_new_session(connection, source, std::move(parsed.warnings), request.dry_run, context);
}

ImportResult import_legacy(db::Connection& connection, ParsedSessionCsv parsed, const ImportRequest& request,
                           const app::Context& context) {
  // A version-1 file does not name its session, so the caller must choose one.
  if (!request.current_session_id) return csv_error_to_outcome(CsvError::of(CsvErrorKind::LegacyRequiresTarget));
  auto target = db::load_session_by_id(connection, *request.current_session_id);
  if (!target) return csv_error_to_outcome(CsvError::database(db::fmt_repo_error(target.error())));
  if (!*target) {
    return failed(ErrorCode::SessionNotFound, fmt::format("SESSION_NOT_FOUND: `{}`", *request.current_session_id));
  }
  // Only the rate and balance are read from a legacy file, and any other header keys are ignored.
  const std::string* rate_text = header_value(parsed, "rate");
  if (rate_text == nullptr) return csv_error_to_outcome(CsvError::of(CsvErrorKind::SchemaFieldMissing, "rate"));
  auto rate = read_rate(*rate_text);
  if (!rate) return csv_error_to_outcome(rate.error());
  const std::string* balance_text = header_value(parsed, "balance");
  if (balance_text == nullptr) return csv_error_to_outcome(CsvError::of(CsvErrorKind::SchemaFieldMissing, "balance"));
  auto balance = read_balance(*balance_text);
  if (!balance) return csv_error_to_outcome(balance.error());

  const db::Session& session = **target;
  // Every identity field is copied from the stored session, so only the rate and balance can
  // differ from it. With no creation instant, the effective date is always compared, and it
  // matches because it was copied.
  const ImportSource source{
      .session_id = session.id,
      .period_id = session.period_id,
      .effective_date = session.effective_date,
      .zodiac_year = session.zodiac_year,
      .mapping = session.zodiac_mapping_snapshot,
      .rate = *rate,
      .balance = *balance,
      .numbers = collect_import_numbers(parsed.rows),
      .created_at = std::nullopt,
  };
  // Passing true for legacy adds the "legacy_v1_upgraded" warning instead of any id-override
  // warning.
  return apply_import_to_session(connection, session, source, request.base_revision, request.dry_run, true,
                                 std::move(parsed.warnings), context);
}

}  // namespace

// The preview object is written under the key "snapshot". For a committed import it holds the
// session under its own "snapshot" key as well.
std::string write_import_result(const ImportResult& result) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.member("ok", result.ok);
  if (result.preview) write_preview(out.key("snapshot"), *result.preview);
  if (result.new_revision) out.member("newRevision", *result.new_revision);
  if (result.code) out.member("code", error_code_name(*result.code));
  if (result.message) out.member("message", *result.message);
  if (result.server_revision) out.member("serverRevision", *result.server_revision);
  out.end_object();
  return text;
}

// Every CsvError becomes a failure reply whose code comes from csv_error_code and whose message
// comes from fmt_csv_error.
ImportResult csv_error_to_outcome(const CsvError& error) { return failed(csv_error_code(error), fmt_csv_error(error)); }

ImportResult apply_import_to_session(db::Connection& connection, const db::Session& target, const ImportSource& source,
                                     std::uint64_t base_revision, bool dry_run, bool legacy,
                                     WarningList warnings, const app::Context& context) {
  ImportDiff diff;
  // The day it counts on; its effective date when its stored time does not read.
  diff.target = ImportTarget{target.id, target.period_id, target.effective_date,
                             beijing_day_of(target.created_at, target.effective_date)};
  // Only fields whose text differs are recorded, each as file value against database value.
  const auto compare = [&](const char* field, std::string file_value, std::string db_value) {
    if (file_value != db_value) diff.immutable_conflicts.push_back({field, std::move(file_value), std::move(db_value)});
  };
  compare("rate", source.rate.to_string(), target.rate.to_string());
  // Effective dates that differ only by the UTC split of one Beijing day are not treated as a
  // conflict.
  if (!effective_dates_of_one_day(source, target)) {
    compare("effective_date", source.effective_date, target.effective_date);
  }
  compare("period_id", source.period_id, target.period_id);
  compare("zodiac_year", source.zodiac_year, target.zodiac_year);
  // The mappings are compared as values, and a differing pair is shown as the JSON text of each
  // side.
  if (!(source.mapping == target.zodiac_mapping_snapshot)) {
    diff.immutable_conflicts.push_back({"zodiac_mapping", zodiac::write_snapshot_json(source.mapping),
                                        zodiac::write_snapshot_json(target.zodiac_mapping_snapshot)});
  }

  if (legacy) {
    warnings.add("legacy_v1_upgraded");
  } else if (source.session_id != target.id) {
    warnings.add(fmt::format("cross_device_session_id_override: file={} db={}", source.session_id, target.id));
  }
  // A dry run lists every conflict and goes on. A real import is refused on the first conflict, in
  // the order the fields were compared above.
  if (!dry_run && !diff.immutable_conflicts.empty()) {
    const FieldRow& first = diff.immutable_conflicts.front();
    return csv_error_to_outcome(CsvError::conflict(first.field, first.file_value, first.db_value));
  }
  // The balance may change freely. The old and new values are listed in the diff, but the warning
  // is added only when the change is really made.
  const bool balance_changes = source.balance != target.balance;
  if (balance_changes) {
    diff.mutable_overrides.push_back({"balance", source.balance.to_string(), target.balance.to_string()});
    if (!dry_run) {
      warnings.add(fmt::format("mutable_override: balance {} -> {}", target.balance.to_string(),
                               source.balance.to_string()));
    }
  }

  // The sums as they would be: every one an amount, every payout within bounds, and their
  // total too, or the session could never be shown again.
  auto stored = db::select_bet_entries(connection, target.id);
  if (!stored) return csv_error_to_outcome(CsvError::database(db::fmt_repo_error(stored.error())));
  const Stakes before = stakes_of(*stored);
  money::Amount total = money::ZERO_AMOUNT;
  bool total_fits = true;
  for (std::uint8_t number = money::MIN_NUMBER; number <= money::MAX_NUMBER; ++number) {
    auto after = money::add_amounts(before[number], file_amount(source.numbers, number));
    // An overflow on one number or its payout stops the import at once. An overflow of the total
    // is only noted and reported after the loop.
    if (!after) return csv_error_to_outcome(CsvError::parse(fmt::format("amount overflow accumulating number {}", number)));
    if (!money::check_payout(*after, source.rate)) {
      return csv_error_to_outcome(CsvError::parse(fmt::format("payout overflow on number {}", number)));
    }
    // Numbers that do not change, including any the file gives as 0.00, are left out of the diff.
    if (*after != before[number]) diff.bet_entries_diff.push_back({number, before[number].to_string(), after->to_string()});
    if (auto sum = money::add_amounts(total, *after)) {
      total = *sum;
    } else {
      total_fits = false;
    }
  }
  if (!total_fits) return total_overflow();
  // A dry run stops here with the target's current revision and writes nothing.
  if (dry_run) return dry_run_reply(target.revision, std::move(warnings), std::move(diff));

  // run_change decides whether base_revision is stale before the body runs. The body then reads
  // the stakes again, because another change may have been committed since the read above, and
  // redoes each sum on the values stored now.
  ledger::MutationOutcome outcome = ledger::run_change(
      connection, target.id, base_revision, context,
      [&](ledger::OpenChange& change) -> std::expected<std::int64_t, ledger::MutationOutcome> {
        auto current = db::select_bet_entries(connection, change.session.id);
        if (!current) return ledger::repository_failure(current.error());
        const Stakes now_stored = stakes_of(*current);
        std::vector<ledger::NumberChange> changes;
        changes.reserve(money::MAX_NUMBER);
        // Every number is written and listed in changes, even an unchanged one, so the import log
        // row carries all numbers.
        for (std::uint8_t number = money::MIN_NUMBER; number <= money::MAX_NUMBER; ++number) {
          auto after = money::add_amounts(now_stored[number], file_amount(source.numbers, number));
          if (!after) return std::unexpected(ledger::outcome::Domain{"AMOUNT_OVERFLOW: import"});
          if (auto written = ledger::restore_number_amount(connection, change.session.id, number, *after, change.time_text);
              !written) {
            return std::unexpected(std::move(written.error()));
          }
          changes.push_back({number, now_stored[number], *after});
        }
        // After all numbers are written, the stored total is checked again inside the same change.
        if (auto checked = ledger::check_stake_total(connection, change.session.id); !checked) {
          return std::unexpected(std::move(checked.error()));
        }
        // The new balance goes through the threshold update with a zero total cap. Its own
        // threshold log row comes before the import row and records the balance the change started
        // from.
        if (balance_changes) {
          if (auto written = db::update_session_threshold(connection, change.session.id, money::ZERO_AMOUNT, source.balance);
              !written) {
            return std::unexpected(ledger::outcome::Database{written.error()});
          }
          auto row = db::insert_op_log(connection, ledger::change_log_row(change, db::OpType::Threshold,
                                                                          ledger::threshold_payload(change.session.balance,
                                                                                                    source.balance)));
          if (!row) return std::unexpected(ledger::outcome::Database{row.error()});
        }
        // The import log row is written last, and the body returns its id.
        auto row = db::insert_op_log(
            connection, ledger::change_log_row(change, db::OpType::Import,
                                               ledger::import_payload(false, changes, change.session.balance,
                                                                      source.balance)));
        if (!row) return std::unexpected(ledger::outcome::Database{row.error()});
        return *row;
      });
  // Only a committed change is reloaded. Every other outcome becomes a failure reply through
  // outcome_reply.
  if (auto* committed = std::get_if<ledger::outcome::Committed>(&outcome)) {
    return committed_reply(connection, target.id, committed->new_revision, std::move(warnings), context,
                           Reload::Existing);
  }
  return outcome_reply(outcome);
}

ImportResult import_as_new_session(db::Connection& connection, const ImportSource& source,
                                   WarningList warnings, bool dry_run, const app::Context& context) {
  // Unlike an existing session, a new one takes the file's date and year label as they are, so
  // these are checked first.
  if (auto checked = check_new_session_fields(source); !checked) return csv_error_to_outcome(checked.error());
  ImportDiff diff;
  diff.will_create_session = true;
  // This creation time is used only for the preview's day. The stored one is worked out again
  // inside the transaction with a fresh instant.
  auto created_at = imported_creation_time(source, context.now());
  if (!created_at) return csv_error_to_outcome(CsvError::parse("created_at: " + created_at.error()));
  diff.target = ImportTarget{source.session_id, source.period_id, source.effective_date,
                             beijing_day_of(*created_at, source.effective_date)};
  money::Amount total = money::ZERO_AMOUNT;
  bool total_fits = true;
  // Every number the file names is listed, even at 0.00, because a new session starts from zero on
  // all of them.
  for (const auto& [number, amount] : source.numbers) {
    if (!money::check_payout(amount, source.rate)) {
      return csv_error_to_outcome(CsvError::parse(fmt::format("payout overflow on number {}", number)));
    }
    diff.bet_entries_diff.push_back({number, money::ZERO_AMOUNT.to_string(), amount.to_string()});
    if (auto sum = money::add_amounts(total, amount)) {
      total = *sum;
    } else {
      total_fits = false;
    }
  }
  if (!total_fits) return total_overflow();
  // Revision 0 stands for a session that a real import would create.
  if (dry_run) return dry_run_reply(0, std::move(warnings), std::move(diff));

  const auto database = [](const db::SqliteError& error) { return csv_error_to_outcome(CsvError::database(error.message)); };
  {
    auto transaction = db::Transaction::begin(connection);
    if (!transaction) return database(transaction.error());
    // The body returns a failure reply, or none once the commit has succeeded, so one rollback
    // path below serves every failure.
    auto failure = [&]() -> std::optional<ImportResult> {
      const beijing_time::Instant now = context.now();
      auto time_text = beijing_time::format_rfc3339_utc(now);
      if (!time_text) return csv_error_to_outcome(CsvError::parse(time_text.error()));
      auto created_at = imported_creation_time(source, now);
      if (!created_at) return csv_error_to_outcome(CsvError::parse("created_at: " + created_at.error()));
      const std::string group_id = context.new_uuid();
      // The new session starts at revision 0, with a zero total cap and default warning and excess
      // percentages.
      const db::Session session{
          .id = source.session_id,
          .period_id = source.period_id,
          .created_at = *created_at,
          .closed_at = std::nullopt,
          .effective_date = source.effective_date,
          .rate = source.rate,
          .total_cap = money::ZERO_AMOUNT,
          .balance = source.balance,
          .warn_pct = money::Decimal{},
          .exceed_pct = money::Decimal{},
          .zodiac_year = source.zodiac_year,
          .zodiac_mapping_snapshot = source.mapping,
          .revision = 0,
      };
      if (auto inserted = db::insert_session(connection, session); !inserted) {
        return csv_error_to_outcome(CsvError::database(db::fmt_repo_error(inserted.error())));
      }
      std::vector<ledger::NumberChange> changes;
      changes.reserve(money::MAX_NUMBER);
      for (std::uint8_t number = money::MIN_NUMBER; number <= money::MAX_NUMBER; ++number) {
        const money::Amount amount = file_amount(source.numbers, number);
        // Zero stakes get no bet-entry row, but every number still goes into changes for the log
        // payload.
        if (!amount.is_zero()) {
          if (auto written = db::upsert_bet_entry(connection, session.id, number, amount, *time_text); !written) {
            return database(written.error());
          }
        }
        changes.push_back({number, money::ZERO_AMOUNT, amount});
      }
      // A failed total check comes back as a mutation outcome, so it is coded the same way as in
      // an update.
      if (auto checked = ledger::check_stake_total(connection, session.id); !checked) return outcome_reply(checked.error());
      // The log row's revisions before and after are both 0, matching the new session's revision.
      const db::OpLogEntry row{
          .id = 0,
          .session_id = session.id,
          .revision_before = 0,
          .revision_after = 0,
          .op_group_id = group_id,
          .op_type = db::OpType::Import,
          .payload_json = ledger::import_payload(true, changes, money::ZERO_AMOUNT, source.balance),
          .request_id = std::nullopt,
          .created_at = *time_text,
      };
      if (auto logged = db::insert_op_log(connection, row); !logged) return database(logged.error());
      if (auto committed = transaction->commit(); !committed) return database(committed.error());
      return std::nullopt;
    }();
    // On failure the transaction is rolled back, and rollback_if_open covers anything the
    // connection still has open.
    if (failure) {
      transaction->rollback();
      db::rollback_if_open(connection);
      return std::move(*failure);
    }
  }
  // Leaves the connection with no open transaction before the reload starts its read transaction.
  db::rollback_if_open(connection);
  return committed_reply(connection, source.session_id, 0, std::move(warnings), context, Reload::Created);
}

// The path is admitted against the roots before any byte is read. Errors in reading or parsing are
// returned before the schema is looked at.
ImportResult import_session_csv(db::Connection& connection, const ImportRequest& request, const PathRoots& roots,
                                const app::Context& context) {
  if (auto admitted = check_csv_path(request.path, roots); !admitted) return csv_error_to_outcome(admitted.error());
  auto bytes = read_session_file(request.path);
  if (!bytes) return csv_error_to_outcome(bytes.error());
  auto parsed = parse_session_csv(*bytes);
  if (!parsed) return csv_error_to_outcome(parsed.error());

  // A file with no schema_version header cannot be classified and is refused.
  if (!parsed->schema_version) return csv_error_to_outcome(CsvError::of(CsvErrorKind::SchemaUnknown));
  switch (*parsed->schema_version) {
    // Version 0 is refused outright, and any version not handled here is reported as too new.
    case 0: return csv_error_to_outcome(CsvError::parse("unsupported schema: 0"));
    case 1: return import_legacy(connection, std::move(*parsed), request, context);
    case CURRENT_SCHEMA_VERSION: return import_current(connection, std::move(*parsed), request, context);
    default: return csv_error_to_outcome(CsvError::of(CsvErrorKind::SchemaTooNew));
  }
}

}  // namespace kestrova::csv
