/*
 * Builds the page's view of a session from the database and turns it into JSON.
 * current_session_snapshot and refresh_snapshot find a session, build_session_snapshot loads its
 * stakes, and snapshot_of_stakes does the work: it evaluates the exposure, gives each number its
 * sign and alert, reads the default rate and works out the result against the day's draw. Each
 * entry point holds a read transaction for as long as its local `reading` lives, so the reads made
 * under it see one state. write_session_snapshot and write_snapshot serialize the finished record,
 * with append_entries writing the 49 entries as one prebuilt text.
 */
#include "app/ledger/snapshot.hpp"

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "app/ledger/ledger_json.hpp"
#include "app/ledger/profit_loss.hpp"
#include "core/beijing_time.hpp"
#include "infra/db/settings_store.hpp"
#include "infra/db/draw_store.hpp"

namespace kestrova::ledger {

using namespace beijing_time;
namespace {


SnapshotBuildError build_error(SnapshotBuildErrorKind kind, std::string detail) {
  return SnapshotBuildError{kind, std::move(detail)};
}

// The reads of one snapshot (the session, its stakes, the settings, the draw) share one state
// of the file, so its revision, totals and result belong together.
std::expected<db::ReadTransaction, SnapshotBuildError> read_one_state(db::Connection& connection) {
  // The transaction is returned, not kept here, so it lasts as long as the caller's variable;
  // reads made after that variable ends are no longer in the same state.
  auto reading = db::ReadTransaction::begin(connection);
  if (!reading) {
    return std::unexpected(build_error(SnapshotBuildErrorKind::Repository, db::fmt_repo_error(db::RepoError{reading.error()})));
  }
  return std::move(*reading);
}

// The result of the stakes shown against the draw of the session's own UTC+8 day; none until
// that draw is published, and none for a creation time that cannot be read.
std::expected<std::optional<std::string>, SnapshotBuildError> profit_loss_of(db::Connection& connection,
                                                                           const db::Session& session,
                                                                           const db::StakeAmounts& stakes,
                                                                           const std::string& default_rate,
                                                                           beijing_time::Instant now) {
  // A creation time that will not parse yields no result instead of an error, so the rest of the
  // snapshot is still built.
  const auto created = parse_rfc3339(session.created_at);
  if (!created) return std::optional<std::string>{};
  const std::string session_day = beijing_date_text(unix_seconds_of(*created));
  // A database failure here is reported with the Threshold kind, so its text reads "threshold: "
  // plus the cause.
  auto draw = db::get_draw_by_date(connection, session_day);
  if (!draw) return std::unexpected(build_error(SnapshotBuildErrorKind::Threshold, sqlite_error_text(draw.error())));
  if (!*draw) return std::optional<std::string>{};
  // Publication is checked against `now` only for a session of today. A session of an earlier day
  // whose draw is stored gets its result without that check.
  if (session_day == beijing_date_text(unix_seconds_of(now)) && !db::draw_is_published(**draw, now)) {
    return std::optional<std::string>{};
  }
  // The result comes from the stakes passed in, not from a fresh read, together with the default
  // rate the snapshot shows.
  auto result = stakes_profit_loss(stakes, (*draw)->special_number, default_rate);
  if (!result) return std::unexpected(build_error(SnapshotBuildErrorKind::Threshold, result.error()));
  return std::optional<std::string>(signed_amount_text(*result));
}

// A JSON string of a fixed text, as the writer writes it.
std::string quoted(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

void append_unsigned(std::string& out, std::uint64_t number) {
  // 24 bytes hold the 20 digits of the largest uint64, so to_chars cannot run out of room. The
  // text appended runs from the buffer start to the returned ptr.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

// The entries array as JSON text, put together directly: its keys and the texts of signs and
// alerts are fixed, and only the amounts and payouts go through the writer's string rule. Every
// snapshot writes 49 of them; the bytes are those the writer gives member by member.
void append_entries(std::string& out, std::span<const SnapshotEntry> entries) {
  // Built once, on the first call. Each sign text goes through the writer's string rule, so the
  // bytes match what member-by-member writing would give; the table is indexed by zodiac_index.
  static const auto SIGNS = [] {
    std::array<std::string, zodiac::ZODIAC_COUNT> texts;
    for (const zodiac::Zodiac sign : zodiac::ALL_ZODIACS) texts[zodiac::zodiac_index(sign)] = quoted(zodiac::fmt_zodiac(sign));
    return texts;
  }();
  static const auto ALERTS = [] {
    // Indexed by each level's numeric value cast to size_t, the same cast the lookup below uses.
    std::array<std::string, 4> texts;
    for (const auto level : {evaluator::AlertLevel::Normal, evaluator::AlertLevel::Warning, evaluator::AlertLevel::Exceeded,
                             evaluator::AlertLevel::BalanceBreach}) {
      texts[static_cast<std::size_t>(level)] = quoted(evaluator::alert_level_text(level));
    }
    return texts;
  }();
  out.push_back('[');
  for (const SnapshotEntry& entry : entries) {
    // A comma goes before every entry except the first, which is recognized by its address.
    if (&entry != entries.data()) out.push_back(',');
    out.append(R"({"number":)");
    append_unsigned(out, entry.number);
    out.append(R"(,"amount":)");
    // Amount and payout are the only variable texts, so only they are escaped at write time.
    json::append_string(out, entry.amount);
    out.append(R"(,"payout":)");
    json::append_string(out, entry.payout);
    out.append(R"(,"zodiac":)");
    out.append(SIGNS[zodiac::zodiac_index(entry.zodiac)]);
    out.append(R"(,"alert":)");
    out.append(ALERTS[static_cast<std::size_t>(entry.alert)]);
    out.push_back('}');
  }
  out.push_back(']');
}

}  // namespace

// Members follow the record's order. Mapping keys come in std::map byte order, and each key's
// numbers keep their stored order.
void write_snapshot(json::Writer& out, const SessionSnapshot& snapshot) {
  out.begin_object();
  out.member("sessionId", snapshot.session_id);
  out.member("periodId", snapshot.period_id);
  out.member("createdAt", snapshot.created_at);
  out.member("effectiveDate", snapshot.effective_date);
  out.member("zodiacYear", snapshot.zodiac_year);
  out.key("zodiacMappingSnapshot").begin_object();
  for (const auto& [sign, numbers] : snapshot.zodiac_mapping_snapshot) {
    out.key(sign).begin_array();
    for (const std::uint8_t number : numbers) out.value(number);
    out.end_array();
  }
  out.end_object();
  out.member("rate", snapshot.rate);
  out.member("revision", snapshot.revision);
  std::string entries;
  // The reservation only affects allocation; the text is complete however long the entries turn
  // out.
  entries.reserve(snapshot.entries.size() * 84);
  append_entries(entries, snapshot.entries);
  // The prebuilt array is inserted unchanged as the value of "entries".
  out.key("entries").raw(entries);
  out.member("totalAmount", snapshot.total_amount);
  out.member("maxPayout", snapshot.max_payout);
  // The balance is nested as {"threshold":{"balance":...}}, not as a top-level member.
  out.key("threshold").begin_object().member("balance", snapshot.balance).end_object();
  if (snapshot.alert_banner) {
    out.key("alertBanner").begin_object();
    out.member("level", evaluator::alert_level_text(snapshot.alert_banner->level));
    out.member("suggestedThrow", snapshot.alert_banner->suggested_throw);
    out.key("breachedNumbers").begin_array();
    for (const std::uint8_t number : snapshot.alert_banner->breached_numbers) out.value(number);
    out.end_array();
    out.end_object();
  }
  out.member("defaultRate", snapshot.default_rate);
  // When there is no profit or loss the member is left out entirely rather than written as null.
  if (snapshot.session_profit_loss) out.member("sessionProfitLoss", *snapshot.session_profit_loss);
  out.end_object();
}

// The final return handles a kind value outside the four named ones by returning its detail
// unprefixed.
std::string SnapshotBuildError::text() const {
  switch (kind) {
    case SnapshotBuildErrorKind::Repository: return detail;
    case SnapshotBuildErrorKind::Money: return "amount: " + detail;
    case SnapshotBuildErrorKind::Threshold: return "threshold: " + detail;
    case SnapshotBuildErrorKind::NoSession: return "no session yet";
  }
  return detail;
}

std::expected<SessionSnapshot, SnapshotBuildError> build_session_snapshot(db::Connection& connection,
                                                                        const db::Session& session, beijing_time::Instant now) {
  // The read stays open across the stakes load and the whole snapshot_of_stakes call.
  auto reading = read_one_state(connection);
  if (!reading) return std::unexpected(std::move(reading.error()));
  auto stakes = db::load_stake_amounts(connection, session.id);
  if (!stakes) return std::unexpected(build_error(SnapshotBuildErrorKind::Repository, db::fmt_repo_error(stakes.error())));
  return snapshot_of_stakes(connection, session, *stakes, now);
}

std::expected<SessionSnapshot, SnapshotBuildError> snapshot_of_stakes(db::Connection& connection,
                                                                    const db::Session& session,
                                                                    const db::StakeAmounts& stakes,
                                                                    beijing_time::Instant now) {
  // After a change's commit the settings and the draw are read in one state too.
  auto reading = read_one_state(connection);
  if (!reading) return std::unexpected(std::move(reading.error()));
  // Exposure is indexed from 0 (number minus 1), while stakes are indexed by the number itself, 1
  // to 49.
  std::array<evaluator::ExposureEntry, money::MAX_NUMBER> exposure;
  for (std::uint8_t number = money::MIN_NUMBER; number <= money::MAX_NUMBER; ++number) {
    exposure[number - 1] = {number, stakes[number]};
  }
  // Gives the session-wide alert level, the breached numbers, the suggested throw, and the total
  // and maximum payout shown below.
  auto evaluation = evaluator::evaluate_exposure(exposure, session.rate, session.balance);
  if (!evaluation) {
    return std::unexpected(build_error(SnapshotBuildErrorKind::Money, money::fmt_money_error(evaluation.error())));
  }

  // One slot more than the highest number, so a number indexes its own slot and slot 0 stays
  // unused.
  std::array<bool, money::MAX_NUMBER + 1> breached{};
  for (const std::uint8_t number : evaluation->breached_numbers) breached[number] = true;
  // The sign of every number in one pass over the mapping, which covers 1 to 49 once.
  std::array<zodiac::Zodiac, money::MAX_NUMBER + 1> sign_of{};
  for (const auto& [sign, numbers] : session.zodiac_mapping_snapshot.mapping()) {
    for (const std::uint8_t number : numbers) sign_of[number] = sign;
  }

  SessionSnapshot snapshot;
  snapshot.entries.reserve(money::MAX_NUMBER);
  for (std::uint8_t number = money::MIN_NUMBER; number <= money::MAX_NUMBER; ++number) {
    const money::Amount& amount = stakes[number];
    // Each payout is worked out again from the stored rate. One failing number fails the whole
    // snapshot, not just its entry.
    auto payout = money::check_payout(amount, session.rate);
    if (!payout) return std::unexpected(build_error(SnapshotBuildErrorKind::Money, money::fmt_money_error(payout.error())));
    // A breached number shows BalanceBreach; every other number shows the session-wide level. For
    // example, an overall Warning with 7 breached gives 7 BalanceBreach and 48 Warning.
    snapshot.entries.push_back(SnapshotEntry{
        .number = number,
        .amount = amount.to_string(),
        .payout = payout->to_string(),
        .zodiac = sign_of[number],
        .alert = breached[number] ? evaluator::AlertLevel::BalanceBreach : evaluation->level,
    });
  }
  // The banner exists only when the overall level is above Normal, so a Normal snapshot writes no
  // alertBanner.
  if (evaluation->level != evaluator::AlertLevel::Normal) {
    snapshot.alert_banner = AlertBanner{evaluation->level, evaluation->suggested_throw.to_string(),
                                        evaluation->breached_numbers};
  }
  // Keys become the sign's text; emplace keeps the first entry if two signs ever gave the same
  // text.
  for (const auto& [sign, numbers] : session.zodiac_mapping_snapshot.mapping()) {
    snapshot.zodiac_mapping_snapshot.emplace(zodiac::fmt_zodiac(sign), numbers);
  }

  // A missing setting falls back to DEFAULT_RATE_VALUE. Only a database failure stops the build,
  // and it is reported with the Threshold kind.
  auto default_rate = db::get_setting(connection, db::setting_keys::DEFAULT_RATE);
  if (!default_rate) {
    return std::unexpected(build_error(SnapshotBuildErrorKind::Threshold, sqlite_error_text(default_rate.error())));
  }
  snapshot.default_rate = default_rate->value_or(std::string(db::DEFAULT_RATE_VALUE));

  // Takes the default rate after that fallback, so the result and the shown default rate agree.
  auto profit_loss = profit_loss_of(connection, session, stakes, snapshot.default_rate, now);
  if (!profit_loss) return std::unexpected(profit_loss.error());
  snapshot.session_profit_loss = std::move(*profit_loss);

  snapshot.session_id = session.id;
  snapshot.period_id = session.period_id;
  snapshot.created_at = session.created_at;
  snapshot.effective_date = session.effective_date;
  snapshot.zodiac_year = session.zodiac_year;
  snapshot.rate = session.rate.to_string();
  snapshot.revision = session.revision;
  snapshot.total_amount = evaluation->total_amount.to_string();
  snapshot.max_payout = evaluation->max_payout.to_string();
  snapshot.balance = session.balance.to_string();
  return snapshot;
}

// Errors come back as plain text: the build error's text, the repository text, or the vanished
// message.
std::expected<SessionSnapshot, std::string> refresh_snapshot(db::Connection& connection, std::string_view session_id,
                                                           beijing_time::Instant now) {
  auto reading = read_one_state(connection);
  if (!reading) return std::unexpected(reading.error().text());
  auto session = db::load_session_by_id(connection, session_id);
  if (!session) return std::unexpected(db::fmt_repo_error(session.error()));
  if (!*session) return std::unexpected("session `" + std::string(session_id) + "` vanished");
  auto snapshot = build_session_snapshot(connection, **session, now);
  if (!snapshot) return std::unexpected(snapshot.error().text());
  return std::move(*snapshot);
}

// Skips imported sessions, the same choice start_new_session makes. An empty table gives NoSession
// with an empty detail.
std::expected<SessionSnapshot, SnapshotBuildError> current_session_snapshot(db::Connection& connection, beijing_time::Instant now) {
  auto reading = read_one_state(connection);
  if (!reading) return std::unexpected(std::move(reading.error()));
  auto session = db::load_latest_session_not_imported(connection);
  if (!session) return std::unexpected(build_error(SnapshotBuildErrorKind::Repository, db::fmt_repo_error(session.error())));
  if (!*session) return std::unexpected(build_error(SnapshotBuildErrorKind::NoSession, {}));
  return build_session_snapshot(connection, **session, now);
}

std::string write_session_snapshot(const SessionSnapshot& snapshot) {
  std::string out;
  // This too is only an allocation hint; the output grows past it if needed.
  out.reserve(4608);
  json::Writer writer(out);
  write_snapshot(writer, snapshot);
  return out;
}

}  // namespace kestrova::ledger
