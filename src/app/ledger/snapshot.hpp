// The session as the page sees it: identity, rate, revision, the 49 numbers with stake, payout,
// sign and alert, the totals, the balance, the alert banner, the default rate and, once the
// evening draw of the session's day is published, its profit or loss. Always built from the
// database inside the call, every read of one snapshot in one read transaction (one state of
// the file, whatever other programs commit meanwhile); nothing is cached.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "core/evaluator.hpp"
#include "core/json_writer.hpp"
#include "core/zodiac.hpp"
#include "infra/db/connection.hpp"
#include "infra/db/session_repo.hpp"

namespace kestrova::ledger {

struct SnapshotEntry {
  std::uint8_t number = 0;
  std::string amount;  // two decimals
  std::string payout;  // amount x session rate, rounded to cents
  zodiac::Zodiac zodiac = zodiac::Zodiac::Rat;
  evaluator::AlertLevel alert = evaluator::AlertLevel::Normal;

  friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

struct AlertBanner {
  evaluator::AlertLevel level = evaluator::AlertLevel::BalanceBreach;
  std::string suggested_throw;
  std::vector<std::uint8_t> breached_numbers;  // ascending

  friend bool operator==(const AlertBanner&, const AlertBanner&) = default;
};

struct SessionSnapshot {
  std::string session_id;
  std::string period_id;
  std::string created_at;
  std::string effective_date;
  std::string zodiac_year;
  // Sign character -> its numbers; std::map orders the keys by their UTF-8 bytes.
  std::map<std::string, std::vector<std::uint8_t>> zodiac_mapping_snapshot;
  std::string rate;  // with the decimal places it was stored with
  std::uint64_t revision = 0;
  std::vector<SnapshotEntry> entries;  // 49, numbers 1 to 49
  std::string total_amount;
  std::string max_payout;
  std::string balance;  // written as threshold.balance
  std::optional<AlertBanner> alert_banner;
  std::string default_rate;
  std::optional<std::string> session_profit_loss;

  friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};

enum class SnapshotBuildErrorKind { Repository, Money, Threshold, NoSession };

struct SnapshotBuildError {
  SnapshotBuildErrorKind kind = SnapshotBuildErrorKind::NoSession;
  std::string detail;  // the cause's own text; empty for NoSession

  // The repository text as is, "amount: " + money text, "threshold: " + cause, "no session yet".
  [[nodiscard]] std::string text() const;
};

// The snapshot of the given session, its profit or loss judged at `now`.
[[nodiscard]] std::expected<SessionSnapshot, SnapshotBuildError> build_session_snapshot(db::Connection& connection,
                                                                                      const db::Session& session,
                                                                                      beijing_time::Instant now);

// The same from the session's stakes as the caller already holds them, for a change that has
// just written them; its result is worked out from these stakes.
[[nodiscard]] std::expected<SessionSnapshot, SnapshotBuildError> snapshot_of_stakes(db::Connection& connection,
                                                                                  const db::Session& session,
                                                                                  const db::StakeAmounts& stakes,
                                                                                  beijing_time::Instant now);

// Reloads the session and builds its snapshot; "session `{id}` vanished" when the row is gone,
// otherwise the build error's text.
[[nodiscard]] std::expected<SessionSnapshot, std::string> refresh_snapshot(db::Connection& connection,
                                                                         std::string_view session_id, beijing_time::Instant now);

// The body of cmd_get_session_snapshot: the snapshot of the newest session that no import
// created, or "no session yet".
[[nodiscard]] std::expected<SessionSnapshot, SnapshotBuildError> current_session_snapshot(db::Connection& connection,
                                                                                        beijing_time::Instant now);

// One compact JSON object, members in the order of the record; an absent banner or profit or
// loss is left out. Text that is not valid UTF-8 is written with U+FFFD in its place.
[[nodiscard]] std::string write_session_snapshot(const SessionSnapshot& snapshot);
// The same object through a writer, as a value of whatever the writer is inside.
void write_snapshot(json::Writer& out, const SessionSnapshot& snapshot);

}  // namespace kestrova::ledger
