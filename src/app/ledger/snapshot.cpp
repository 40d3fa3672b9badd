#include "app/ledger/snapshot.hpp"

#include <array>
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

// The session's result against the draw of its own UTC+8 day; none until that draw is
// published, and none for a creation time that cannot be read.
std::expected<std::optional<std::string>, SnapshotBuildError> profit_loss_of(db::Connection& connection,
                                                                           const db::Session& session,
                                                                           const std::string& default_rate,
                                                                           beijing_time::Instant now) {
  const auto created = parse_rfc3339(session.created_at);
  if (!created) return std::optional<std::string>{};
  const std::string session_day = beijing_date_text(unix_seconds_of(*created));
  auto draw = db::get_draw_by_date(connection, session_day);
  if (!draw) return std::unexpected(build_error(SnapshotBuildErrorKind::Threshold, sqlite_error_text(draw.error())));
  if (!*draw) return std::optional<std::string>{};
  if (session_day == beijing_date_text(unix_seconds_of(now)) && !db::draw_is_published(**draw, now)) {
    return std::optional<std::string>{};
  }
  auto result = session_profit_loss(connection, session.id, (*draw)->special_number, default_rate);
  if (!result) return std::unexpected(build_error(SnapshotBuildErrorKind::Threshold, result.error()));
  return std::optional<std::string>(signed_amount_text(*result));
}

}  // namespace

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
  out.key("entries").begin_array();
  for (const SnapshotEntry& entry : snapshot.entries) {
    out.begin_object();
    out.member("number", entry.number);
    out.member("amount", entry.amount);
    out.member("payout", entry.payout);
    out.member("zodiac", zodiac::fmt_zodiac(entry.zodiac));
    out.member("alert", evaluator::alert_level_text(entry.alert));
    out.end_object();
  }
  out.end_array();
  out.member("totalAmount", snapshot.total_amount);
  out.member("maxPayout", snapshot.max_payout);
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
  if (snapshot.session_profit_loss) out.member("sessionProfitLoss", *snapshot.session_profit_loss);
  out.end_object();
}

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
  auto stakes = db::load_session_entries(connection, session.id, session.created_at);
  if (!stakes) return std::unexpected(build_error(SnapshotBuildErrorKind::Repository, db::fmt_repo_error(stakes.error())));
  return snapshot_of_stakes(connection, session, *stakes, now);
}

std::expected<SessionSnapshot, SnapshotBuildError> snapshot_of_stakes(db::Connection& connection,
                                                                    const db::Session& session,
                                                                    std::span<const db::BetEntry> stakes,
                                                                    beijing_time::Instant now) {
  std::vector<evaluator::ExposureEntry> exposure;
  exposure.reserve(stakes.size());
  for (const db::BetEntry& entry : stakes) exposure.push_back({entry.number, entry.amount});
  auto evaluation = evaluator::evaluate_exposure(exposure, session.rate, session.balance);
  if (!evaluation) {
    return std::unexpected(build_error(SnapshotBuildErrorKind::Money, money::fmt_money_error(evaluation.error())));
  }

  std::array<bool, money::MAX_NUMBER + 1> breached{};
  for (const std::uint8_t number : evaluation->breached_numbers) breached[number] = true;

  SessionSnapshot snapshot;
  snapshot.entries.reserve(stakes.size());
  for (const db::BetEntry& entry : stakes) {
    auto payout = money::check_payout(entry.amount, session.rate);
    if (!payout) return std::unexpected(build_error(SnapshotBuildErrorKind::Money, money::fmt_money_error(payout.error())));
    snapshot.entries.push_back(SnapshotEntry{
        .number = entry.number,
        .amount = entry.amount.to_string(),
        .payout = payout->to_string(),
        .zodiac = zodiac::zodiac_of_number(session.zodiac_mapping_snapshot, entry.number),
        .alert = breached[entry.number] ? evaluator::AlertLevel::BalanceBreach : evaluation->level,
    });
  }
  if (evaluation->level != evaluator::AlertLevel::Normal) {
    snapshot.alert_banner = AlertBanner{evaluation->level, evaluation->suggested_throw.to_string(),
                                        evaluation->breached_numbers};
  }
  for (const auto& [sign, numbers] : session.zodiac_mapping_snapshot.mapping()) {
    snapshot.zodiac_mapping_snapshot[std::string(zodiac::fmt_zodiac(sign))] = numbers;
  }

  auto default_rate = db::get_setting(connection, db::setting_keys::DEFAULT_RATE);
  if (!default_rate) {
    return std::unexpected(build_error(SnapshotBuildErrorKind::Threshold, sqlite_error_text(default_rate.error())));
  }
  snapshot.default_rate = default_rate->value_or(std::string(db::DEFAULT_RATE_VALUE));

  auto profit_loss = profit_loss_of(connection, session, snapshot.default_rate, now);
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

std::expected<SessionSnapshot, std::string> refresh_snapshot(db::Connection& connection, std::string_view session_id,
                                                           beijing_time::Instant now) {
  auto session = db::load_session_by_id(connection, session_id);
  if (!session) return std::unexpected(db::fmt_repo_error(session.error()));
  if (!*session) return std::unexpected("session `" + std::string(session_id) + "` vanished");
  auto snapshot = build_session_snapshot(connection, **session, now);
  if (!snapshot) return std::unexpected(snapshot.error().text());
  return std::move(*snapshot);
}

std::expected<SessionSnapshot, SnapshotBuildError> current_session_snapshot(db::Connection& connection, beijing_time::Instant now) {
  auto session = db::load_latest_session_not_imported(connection);
  if (!session) return std::unexpected(build_error(SnapshotBuildErrorKind::Repository, db::fmt_repo_error(session.error())));
  if (!*session) return std::unexpected(build_error(SnapshotBuildErrorKind::NoSession, {}));
  return build_session_snapshot(connection, **session, now);
}

std::string write_session_snapshot(const SessionSnapshot& snapshot) {
  std::string out;
  out.reserve(4608);
  json::Writer writer(out);
  write_snapshot(writer, snapshot);
  return out;
}

}  // namespace kestrova::ledger
